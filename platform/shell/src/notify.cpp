// Change notification: folder watchers and the volume poll, delivered as
// posted window messages.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "shell/shell.h"
#include "shell_internal.h"
#include "vcl/messages.h"

namespace shell {
namespace {

// The two lists a notification carries; the handler sees the array.
struct TNotifyLists {
  LPITEMIDLIST lists[2] = {nullptr, nullptr};
  ~TNotifyLists() {
    ILFree(lists[0]);
    ILFree(lists[1]);
  }
};

struct Registration {
  HWND window;
  LONG events;
  UINT message;
  QString root;       // file-system root of the entry ("" for Desktop/Computer)
  bool recursive;
  bool volumes;       // receives drive and media events
  ULONG group = 0;    // the id SHChangeNotifyRegister returned
};

const QStringList kOpticalTypes = {QStringLiteral("iso9660"), QStringLiteral("udf")};

std::mutex g_logLock;
std::function<void(const QString &)> g_log;
std::function<void(const QString &)> g_lookHook;  // tests; under g_logLock too

void Log(const QString &line) {
  std::function<void(const QString &)> log;
  {
    std::lock_guard<std::mutex> guard(g_logLock);
    log = g_log;
  }
  if (log) log(line);
  else qWarning("%s", qPrintable(line));
}

// The folder at a path (a link followed).
TIdentity FolderIdentity(const QString &path) {
  struct stat st {};
  const QByteArray name = QFile::encodeName(path);
  if (::stat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return IdentityAt(AT_FDCWD, name.constData(), true);
}

// An entry of a folder: a folder (or a link to one) or any other item, and
// who it is (a link itself, not what it points to); of any other item also
// its size and last write, which tell that its content changed.
struct TEntry {
  bool folder;
  TIdentity who;
  qint64 size = -1;
  qint64 written = 0;  // ns
  bool operator==(const TEntry &) const = default;
};

// The size and last write of a file (a link itself); false when it is gone.
bool StampAt(int dir, const char *name, TEntry &entry) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  entry.size = st.st_size;
  entry.written = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}
using TListing = std::map<QString, TEntry>;
// A listing shared with a look that compares its folder with it on another
// thread: never changed while shared, replaced.
using TSharedListing = std::shared_ptr<TListing>;

// Calls each(dir, entry, is a folder) for the entries of a folder until it
// answers false.
template <typename Each>
void ForEachEntry(const QString &path, Each each) {
  DIR *dir = ::opendir(QFile::encodeName(path).constData());
  if (!dir) return;
  const int fd = ::dirfd(dir);
  while (const dirent *e = ::readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!each(fd, e->d_name, folder)) break;
  }
  ::closedir(dir);
}

// Whether an entry whose name was read has gone since.
bool GoneSince(int dir, const char *name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A folder's entries. One gone between its name being read and its being
// asked about (removed, or renamed: its new name may have been passed)
// makes the folder be read again, a few times at most, then it is left out:
// kept without an identity it would be another item at its name (told
// made, then removed again). Tests: each(entry's path) is called before
// an entry is asked about.
TListing ListingOf(const QString &path, const std::function<void(const QString &)> &each = {}) {
  for (int tries = 1;; ++tries) {
    TListing out;
    bool went = false;
    ForEachEntry(path, [&](int dir, const char *name, bool folder) {
      const QString decoded = QFile::decodeName(name);
      if (each) each(QDir(path).filePath(decoded));
      TEntry entry{folder, IdentityAt(dir, name, false)};
      const bool stamped = folder || StampAt(dir, name, entry);
      if ((entry.who.isEmpty() || !stamped) && GoneSince(dir, name)) went = true;
      else out[decoded] = entry;
      return true;
    });
    if (!went || tries == 3) return out;
  }
}

// Whether a folder has a sub-folder a tree would show (not a hidden one).
bool HasSubfolders(const QString &path) {
  bool found = false;
  ForEachEntry(path, [&](int, const char *name, bool folder) {
    found = folder && name[0] != '.';
    return !found;
  });
  return found;
}

bool Below(const QString &path, const QString &folder) {
  return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// The mount table's escapes (a space is "\040").
QString Unescaped(const QByteArray &field) {
  QByteArray out;
  for (int i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool ok = false;
      const int code = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        out += static_cast<char>(code);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return QFile::decodeName(out);
}

// The mount table as the kernel keeps it: reading it asks no file system.
std::vector<TMountEntry> SystemMountTable() {
  std::vector<TMountEntry> out;
  QFile file(QStringLiteral("/proc/self/mounts"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray &line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 3) continue;
    out.push_back({Unescaped(fields[0]), Unescaped(fields[1]), QString::fromLatin1(fields[2])});
  }
  return out;
}

// Does the volume answer: the file system of its mount point is asked (this
// is what hangs on a device that has gone).
bool SystemAnswers(const QString &path) {
  struct statvfs st {};
  return ::statvfs(QFile::encodeName(path).constData(), &st) == 0;
}

// The label of a device ("/dev/disk/by-label", with its "\x20" escapes);
// empty without one.
QString DeviceLabel(const QString &device) {
  const QString real = QFileInfo(device).canonicalFilePath();
  if (real.isEmpty()) return {};
  const QDir labels(QStringLiteral("/dev/disk/by-label"));
  for (const QFileInfo &entry : labels.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    if (entry.canonicalFilePath() != real) continue;
    const QByteArray name = QFile::encodeName(entry.fileName());
    QByteArray label;
    for (int i = 0; i < name.size(); ++i) {
      bool ok = false;
      const int code = i + 3 < name.size() && name[i] == '\\' && name[i + 1] == 'x' ? name.mid(i + 2, 2).toInt(&ok, 16) : 0;
      if (ok) {
        label += static_cast<char>(code);
        i += 3;
      } else {
        label += name[i];
      }
    }
    return QString::fromUtf8(label);
  }
  return {};
}

// The volumes the tree shows: the mounts of devices (and discs) in the
// mount table, each asked whether it answers. Nothing else is asked, so a
// network or FUSE mount that hangs is never touched. A mount in skip (a poll
// before this one still waits for it) is not asked and is left out; asking
// tells which mount is being asked now.
std::vector<TVolume> ListVolumes(const std::function<std::vector<TMountEntry>()> &table,
                                 const std::function<bool(const QString &)> &answers, const std::set<QString> &skip,
                                 const std::function<void(const QString &)> &asking) {
  std::vector<TVolume> out;
  for (const TMountEntry &m : table ? table() : SystemMountTable()) {
    const QString &path = m.path, &device = m.device, &type = m.fsType;
    const bool optical = kOpticalTypes.contains(type);
    // Real devices only, not the root itself and not the system's own mounts.
    if (path == QLatin1String("/") || (!device.startsWith(QLatin1String("/dev/")) && !optical)) continue;
    if (path.startsWith(QLatin1String("/boot")) || path.startsWith(QLatin1String("/proc")) ||
        path.startsWith(QLatin1String("/sys")) || path.startsWith(QLatin1String("/dev")) ||
        (path.startsWith(QLatin1String("/run")) && !path.startsWith(QLatin1String("/run/media"))) ||
        path.startsWith(QLatin1String("/snap")) || path.startsWith(QLatin1String("/etc")))
      continue;
    // A later mount on the same point hides the earlier one.
    std::erase_if(out, [&](const TVolume &v) { return v.path == path; });
    if (skip.count(path)) continue;
    if (asking) asking(path);
    const bool answered = answers ? answers(path) : SystemAnswers(path);
    if (asking) asking(QString());
    if (!answered) continue;
    QString name = DeviceLabel(device);
    if (name.isEmpty()) name = QDir(path).dirName();
    out.push_back({path, name, type, optical});
  }
  return out;
}

class TNotifier : public QObject {
 public:
  static TNotifier &Instance() {
    static TNotifier *notifier = new TNotifier;
    return *notifier;
  }

  std::recursive_mutex lock;
  std::function<std::vector<TVolume>()> volumeSource;
  std::function<std::vector<TMountEntry>()> mountTable;
  std::function<bool(const QString &)> mountAnswers;
  std::vector<TVolume> volumes;
  bool volumesKnown = false;

  ULONG Register(const Registration &r) {
    if (r.volumes) Volumes();  // the first listing, waited for without the lock
    std::lock_guard<std::recursive_mutex> guard(lock);
    ULONG id = ++m_nextId;
    m_registrations[id] = r;
    if (!m_registrations[id].group) m_registrations[id].group = id;
    if (!r.root.isEmpty()) Watch(r.root, true);
    if (r.volumes && !m_poll->isActive()) m_poll->start(2000);
    return id;
  }

  bool Deregister(ULONG id, Qt::ConnectionType release = Qt::AutoConnection) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (std::erase_if(m_registrations, [id](const auto &r) { return r.second.group == id; }) == 0) return false;
    // Watchers and the poll timer belong to the notifier's thread.
    QMetaObject::invokeMethod(this, [this] { ReleaseUncovered(); }, release);
    return true;
  }

  // Folders that no registration covers any more are watched no longer. A
  // watch kept would stand in the way of a folder removed and made again
  // under the same name, which the old watch does not see, when a
  // registration asks for that name again. With nobody left to tell, the
  // volumes are not polled either.
  void ReleaseUncovered() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto it = m_watches.begin(); it != m_watches.end();) {
      if (Covered(it->first)) {
        ++it;
        continue;
      }
      if (!it->second.waiting) RemoveWatch(it->first);
      it = m_watches.erase(it);
    }
    if (std::none_of(m_registrations.begin(), m_registrations.end(), [](const auto &r) { return r.second.volumes; }))
      m_poll->stop();
  }

  bool Covered(const QString &path) const {
    for (const auto &[id, r] : m_registrations)
      if (r.root.isEmpty() ? r.recursive : (path == r.root || (r.recursive && path.startsWith(r.root + QLatin1Char('/')))))
        return true;
    return false;
  }

  // The first listing is asked on a worker thread like every poll and
  // waited for a moment only: a mount that hangs at start-up must not hang
  // the program. When it answers late, its volumes arrive as drive events.
  std::vector<TVolume> Volumes() {
    std::shared_future<std::vector<TVolume>> first;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      if (volumesKnown) return volumes;
      if (!m_firstListing.valid()) m_firstListing = ListInBackground();
      first = m_firstListing;
    }
    const bool answered = first.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!volumesKnown) {
      if (answered) volumes = first.get();
      volumesKnown = true;
    }
    return volumes;
  }

  // A new source: the next use lists afresh, and answers the old one still
  // owes are dropped. Until it answers, the last list stands.
  void SetMountSource(std::function<std::vector<TMountEntry>()> table, std::function<bool(const QString &)> answers) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    mountTable = std::move(table);
    mountAnswers = std::move(answers);
    Restart();
  }

  void SetSource(std::function<std::vector<TVolume>()> source) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    volumeSource = std::move(source);
    Restart();
  }

  void FolderEnumerated(const QString &path) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto &[id, r] : m_registrations)
      if (r.recursive && (r.root.isEmpty() || path == r.root || path.startsWith(r.root + QLatin1Char('/')))) {
        // Watchers belong to the notifier's thread.
        QMetaObject::invokeMethod(this, [this, path] { WatchListed(path); }, Qt::AutoConnection);
        return;
      }
  }

  void PollVolumes() {
    std::function<std::vector<TVolume>()> source;
    std::function<std::vector<TMountEntry>()> table;
    std::function<bool(const QString &)> answers;
    std::set<QString> skip;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      source = volumeSource;
      table = mountTable;
      answers = mountAnswers;
      skip = m_hung;
      // A background poll still under way read the mounts before this one:
      // its answer is older and must not undo this one's.
      ++m_volumeGeneration;
    }
    ApplyVolumes(source ? source() : ListVolumes(table, answers, skip, {}));
  }

  // The timer's poll: a device that has gone can hang the question whether
  // its volume answers, so a worker thread asks and the result comes back
  // to this object's thread. A poll still out when the timer comes is let
  // be; still out at the second time, it hangs: the mount it waits for is
  // not asked again, and the next poll goes without it. So each mount that
  // hangs holds one thread, and polls go on however many hang; a poll that
  // hangs on no mount (the mount table) holds the polls back until it is
  // back. The thread that hung, when it comes back, frees its mount.
  void PollVolumesInBackground() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (m_current) {
      if (++m_current->ticks < 2) return;
      if (!m_current->asking.isEmpty()) {
        m_current->hungOn = m_current->asking;
        m_hung.insert(m_current->asking);
      }
      // Every thread out waits for a mount of its own, left out from now on.
      if (m_outstanding > static_cast<int>(m_hung.size())) return;
    }
    ListInBackground();
  }

  void LookNow() {
    if (m_inotify < 0) LookAtFolders();
  }

 private:
  // A background poll, while its thread is out.
  struct TPoll {
    unsigned generation = 0;
    int ticks = 0;    // timer polls that found it still out
    QString asking;   // the mount it waits for now
    QString hungOn;   // the mount it was found hanging on
  };

  // A new source of volumes: the next use lists afresh, answers the old one
  // still owes are dropped, and nothing is known to hang.
  void Restart() {
    volumesKnown = false;
    m_firstListing = {};
    m_current.reset();
    m_hung.clear();
    ++m_volumeGeneration;
  }

  // Lists the volumes on a worker thread; the answer is applied on this
  // object's thread (unless a newer poll or source came meanwhile) and is
  // also the returned future's value.
  std::shared_future<std::vector<TVolume>> ListInBackground() {
    std::function<std::vector<TVolume>()> source;
    std::function<std::vector<TMountEntry>()> table;
    std::function<bool(const QString &)> answers;
    std::set<QString> skip;
    auto poll = std::make_shared<TPoll>();
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      source = volumeSource;
      table = mountTable;
      answers = mountAnswers;
      skip = m_hung;
      // An older poll still out (one that hangs) must not undo this one's answer.
      poll->generation = ++m_volumeGeneration;
      m_current = poll;
      ++m_outstanding;
    }
    auto promise = std::make_shared<std::promise<std::vector<TVolume>>>();
    std::shared_future<std::vector<TVolume>> answer = promise->get_future().share();
    std::thread([this, source, table, answers, skip, poll, promise] {
      auto asking = [this, poll](const QString &path) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        poll->asking = path;
      };
      std::vector<TVolume> now = source ? source() : ListVolumes(table, answers, skip, asking);
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        --m_outstanding;
        if (m_current == poll) m_current.reset();
        if (!poll->hungOn.isEmpty()) m_hung.erase(poll->hungOn);  // it answered after all
      }
      promise->set_value(now);
      QMetaObject::invokeMethod(
          this,
          [this, now, poll] {
            if (poll->generation == m_volumeGeneration) ApplyVolumes(now);
          },
          Qt::QueuedConnection);
    }).detach();  // the notifier lives as long as the process
    return answer;
  }

  void ApplyVolumes(const std::vector<TVolume> &now) {
    std::vector<TVolume> before;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      before = volumes;
      volumes = now;
      volumesKnown = true;
    }
    auto has = [](const std::vector<TVolume> &list, const QString &path) {
      for (const TVolume &v : list)
        if (v.path == path) return true;
      return false;
    };
    for (const TVolume &v : now)
      if (!has(before, v.path)) Volume(v, true);
    for (const TVolume &v : before)
      if (!has(now, v.path)) Volume(v, false);
  }

  // Made on first use, from whatever thread; it lives on the
  // user-interface thread, where its watches and timers run.
  TNotifier() {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify >= 0) {
      m_inotifyReady = new QSocketNotifier(m_inotify, QSocketNotifier::Read, this);
      connect(m_inotifyReady, &QSocketNotifier::activated, this, [this] { ReadEvents(); });
    } else {
      m_noInotify = errno;
    }
    m_look = new QTimer(this);
    m_look->setInterval(kLookEvery);
    connect(m_look, &QTimer::timeout, this, [this] { LookAtFolders(); });
    m_poll = new QTimer(this);
    connect(m_poll, &QTimer::timeout, this, [this] { PollVolumesInBackground(); });
    m_writing = new QTimer(this);
    m_writing->setSingleShot(true);
    m_writing->setInterval(kWritingEvery);
    connect(m_writing, &QTimer::timeout, this, [this] { WritingSeen(); });
    m_release = new QTimer(this);
    m_release->setSingleShot(true);
    connect(m_release, &QTimer::timeout, this, [this] { ReleaseHeld(); });
    if (QCoreApplication::instance()) moveToThread(QCoreApplication::instance()->thread());
  }

  // The system's watches (inotify). The system keeps one watch per folder,
  // however many names it is watched under (a link to it, a folder reached
  // through a link): each of its events goes to every name. Light watches
  // ask for the folder's entries only, full ones also for the content of
  // its files (written, and closed after writing); a folder watched both
  // ways gets both.
  static constexpr uint32_t kEntryEvents = IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  static constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE;
  // A file's content change is told at most this often (ms): the thumbnail
  // of a file being written follows without a decode at every write.
  static constexpr int kWritingEvery = 2000;

  // Without an inotify instance (the user's limit of them reached) the
  // watched folders are read again this often (ms) and what changed is told.
  static constexpr int kLookEvery = 3000;

  bool AddWatch(const QString &path, bool full) {
    if (m_inotify < 0) {
      static bool told = false;
      if (!std::exchange(told, true))
        Log(QStringLiteral("Folders are looked at every %1 s for changes: the system gives no inotify instance (%2; "
                           "fs.inotify.max_user_instances may be reached)")
                .arg(kLookEvery / 1000)
                .arg(QString::fromLocal8Bit(std::strerror(m_noInotify))));
      if (!m_look->isActive()) m_look->start();
      return true;
    }
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(path).constData(),
                                       kEntryEvents | (full ? kContentEvents : 0) | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) {
      // Past the system's limit no folder is followed any more: said once.
      static bool told = false;
      if (errno == ENOSPC && !std::exchange(told, true))
        Log(QStringLiteral("Folders are no longer followed: the system's limit of watches (fs.inotify.max_user_watches) is reached"));
      return false;
    }
    if (const auto known = m_wdOf.find(path); known != m_wdOf.end() && known->second != wd) RemoveWatch(path);
    m_wdOf[path] = wd;
    m_namesOf[wd].insert(path);
    return true;
  }

  // A folder to look at, as its watch knows it.
  struct TLookAt {
    QString path;
    bool full;
    TIdentity who;
    std::shared_ptr<const TListing> listing;  // full
    bool hasSubfolders;                       // light
  };

  // What a look found of a folder: who is there (a link followed, and the
  // item at the name itself), and its entries (a full watch, or another
  // folder there now) or whether it has sub-folders (light).
  struct TReading {
    TIdentity who, self;
    TSharedListing listing;
    bool hasSubfolders = false;
  };

  // A look, while its thread is out.
  struct TLook {
    QString reading;  // the folder it reads now
    QString atTimer;  // the folder it read when the timer last found it out
    QString hungOn;   // the folder it was found hanging on
  };

  // The watched folders read again, for want of the system's events. They
  // are read on a worker thread, which compares each with what was told of
  // it: only a folder that changed comes back, to be told here as an event
  // on it would have it. A folder that does not answer (a mount gone) must
  // not hold the window, nor the looks at the others: a look still out at
  // the timer is let be while it goes on from folder to folder (many large
  // folders take their time); found at the same folder twice in a row, it
  // hangs on that folder, which is left out from then on until that look
  // comes back, and the next look goes without it. So each folder that
  // hangs holds one thread, which nobody waits for. A look overtaken by a
  // newer one ends after the folder it reads.
  void LookAtFolders() {
    if (m_watches.empty()) {
      m_look->stop();
      return;
    }
    auto look = std::make_shared<TLook>();
    std::set<QString> skip;
    {
      std::lock_guard<std::mutex> guard(m_lookLock);
      if (m_looking) {
        TLook &out = *m_looking;
        const bool stuck = !out.reading.isEmpty() && out.reading == std::exchange(out.atTimer, out.reading);
        if (!stuck) return;
        if (out.hungOn.isEmpty()) {
          out.hungOn = out.reading;
          m_lookHung.insert(out.reading);
        }
        // Every look out waits for a folder of its own, left out from now on.
        if (m_looksOut > static_cast<int>(m_lookHung.size())) return;
      }
      skip = m_lookHung;
      m_looking = look;
      ++m_looksOut;
    }
    std::vector<TLookAt> folders;
    for (const auto &[path, w] : m_watches)
      if (!w.waiting && !skip.count(path)) folders.push_back({path, w.full, w.who, w.listing, w.hasSubfolders});
    // The notifier lives as long as the process; nothing waits for a look.
    std::thread([this, look, folders = std::move(folders)] { LookAt(look, folders); }).detach();
  }

  // A look's thread.
  void LookAt(const std::shared_ptr<TLook> &look, const std::vector<TLookAt> &folders) {
    std::function<void(const QString &)> hook;
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      hook = g_lookHook;
    }
    for (const TLookAt &folder : folders) {
      {
        std::lock_guard<std::mutex> guard(m_lookLock);
        if (m_looking != look) break;
        look->reading = folder.path;
      }
      if (hook) hook(folder.path);
      std::optional<TReading> read = Read(folder, hook);
      {
        std::lock_guard<std::mutex> guard(m_lookLock);
        look->reading.clear();
      }
      if (read)
        QMetaObject::invokeMethod(
            this, [this, folder, read = std::move(*read)] { Looked(folder, read); }, Qt::QueuedConnection);
    }
    std::lock_guard<std::mutex> guard(m_lookLock);
    --m_looksOut;
    if (!look->hungOn.isEmpty()) m_lookHung.erase(look->hungOn);  // it answered after all
    if (m_looking == look) m_looking.reset();
  }

  // A folder as a look finds it (on its thread); nothing when it is as the
  // watch knew it.
  static std::optional<TReading> Read(const TLookAt &folder, const std::function<void(const QString &)> &hook) {
    TReading read;
    read.who = FolderIdentity(folder.path);
    if (read.who != folder.who) {
      read.self = IdentityAt(AT_FDCWD, QFile::encodeName(folder.path).constData(), false);
      if (!read.who.isEmpty()) read.listing = std::make_shared<TListing>(ListingOf(folder.path, hook));
      return read;
    }
    if (!folder.full) {
      read.hasSubfolders = HasSubfolders(folder.path);
      if (read.hasSubfolders == folder.hasSubfolders) return std::nullopt;
      return read;
    }
    read.listing = std::make_shared<TListing>(ListingOf(folder.path, hook));
    if (*read.listing == *folder.listing) return std::nullopt;
    return read;
  }

  // A look's answer, taken against what the watch held when it was asked
  // only: a watch gone or listed again since waits for the next look.
  void Looked(const TLookAt &folder, const TReading &read) {
    const auto it = m_watches.find(folder.path);
    if (it == m_watches.end()) return;
    const TWatch &w = it->second;
    if (w.waiting || w.full != folder.full || w.who != folder.who ||
        (w.full ? w.listing != folder.listing : w.hasSubfolders != folder.hasSubfolders))
      return;
    Changed(folder.path, false, &read);
  }

  void RemoveWatch(const QString &path) {
    const auto known = m_wdOf.find(path);
    if (known == m_wdOf.end()) return;
    const int wd = known->second;
    m_wdOf.erase(known);
    const auto names = m_namesOf.find(wd);
    if (names == m_namesOf.end()) return;
    names->second.erase(path);
    if (!names->second.empty()) return;
    m_namesOf.erase(names);
    ::inotify_rm_watch(m_inotify, wd);
  }

  // What the system told since the last read: folders whose entries (or
  // which themselves) changed, and files written (closed or not). After an
  // overflow of its queue (events were lost) every watched folder is read
  // again.
  void ReadEvents() {
    std::set<QString> changed;
    std::map<std::pair<QString, QString>, bool> written;  // (folder, name) -> closed
    bool overflow = false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        const auto names = m_namesOf.find(e->wd);
        if (names == m_namesOf.end()) continue;
        const QString name = e->len ? QFile::decodeName(e->name) : QString();
        for (const QString &folder : names->second) {
          if ((e->mask & kContentEvents) && !(e->mask & IN_ISDIR) && !name.isEmpty()) {
            bool &closed = written[{folder, name}];
            closed = closed || (e->mask & IN_CLOSE_WRITE);
          } else {
            changed.insert(folder);
          }
        }
        // The system ended the watch (the folder went): its names are
        // watched no longer.
        if (e->mask & IN_IGNORED) {
          for (const QString &folder : names->second)
            if (const auto known = m_wdOf.find(folder); known != m_wdOf.end() && known->second == e->wd) m_wdOf.erase(known);
          m_namesOf.erase(names);
        }
      }
    }
    if (overflow)
      for (const auto &[path, w] : m_watches) changed.insert(path);
    for (const QString &path : changed) Changed(path);
    for (const auto &[file, closed] : written) Written(file.first, file.second, closed);
  }

  // A file of a watched folder written: told when its writer closed it, and
  // while it is being written now and then; only when what it holds changed
  // since it was last told (a file made and written at once is told by its
  // creation).
  void Written(const QString &folder, const QString &name, bool closed) {
    if (!closed) {
      m_writingNow.insert({folder, name});
      if (!m_writing->isActive()) m_writing->start();
      return;
    }
    m_writingNow.erase({folder, name});
    const auto it = m_watches.find(folder);
    if (it == m_watches.end() || it->second.waiting || !it->second.full) return;
    TSharedListing &listing = it->second.listing;
    const auto entry = listing->find(name);
    if (entry == listing->end() || entry->second.folder) return;
    TEntry now = entry->second;
    if (!StampAt(AT_FDCWD, QFile::encodeName(QDir(folder).filePath(name)).constData(), now)) return;
    if (now.size == entry->second.size && now.written == entry->second.written) return;
    if (listing.use_count() > 1) listing = std::make_shared<TListing>(*listing);  // a look compares with the old one
    (*listing)[name] = now;
    ContentChanged(folder, name);
  }

  void WritingSeen() {
    for (const auto &[folder, name] : std::exchange(m_writingNow, {})) Written(folder, name, true);
  }

  static qint64 Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A file's content changed (seen written, closed, or in a folder read
  // again). Told at once unless it was told less than kWritingEvery ago;
  // then once that time is up, however often it changes meanwhile and
  // whatever else its folder lists again: a file written beside busy side
  // files is not told, and decoded, at every change of theirs.
  void ContentChanged(const QString &folder, const QString &name) {
    const std::pair<QString, QString> file{folder, name};
    if (m_held.count(file)) return;
    const qint64 now = Now();
    const auto told = m_toldAt.find(file);
    if (told != m_toldAt.end() && now - told->second < kWritingEvery) {
      m_held.insert(file);
      ReleaseLater();
      return;
    }
    // Files told long enough ago are free again: the table stays small.
    if (m_toldAt.size() > 256)
      std::erase_if(m_toldAt, [&](const auto &t) { return now - t.second >= kWritingEvery && !m_held.count(t.first); });
    m_toldAt[file] = now;
    Send(SHCNE_UPDATEITEM, QDir(folder).filePath(name), {});
  }

  // Tells the held files whose time is up, while they are still files of a
  // followed folder.
  void ReleaseHeld() {
    const qint64 now = Now();
    std::vector<std::pair<QString, QString>> due;
    for (const auto &file : m_held)
      if (now - m_toldAt[file] >= kWritingEvery) due.push_back(file);
    for (const auto &file : due) {
      m_held.erase(file);
      const auto it = m_watches.find(file.first);
      if (it == m_watches.end() || it->second.waiting || !it->second.full) continue;
      const auto entry = it->second.listing->find(file.second);
      if (entry == it->second.listing->end() || entry->second.folder) continue;
      m_toldAt[file] = now;
      Send(SHCNE_UPDATEITEM, QDir(file.first).filePath(file.second), {});
    }
    ReleaseLater();
  }

  // The timer for the first held file whose time comes.
  void ReleaseLater() {
    if (m_held.empty()) {
      m_release->stop();
      return;
    }
    qint64 first = std::numeric_limits<qint64>::max();
    for (const auto &file : m_held) first = std::min(first, m_toldAt[file] + kWritingEvery);
    m_release->start(static_cast<int>(std::max<qint64>(0, first - Now())));
  }

  // A watched folder. A full watch follows the folder's entries (a folder
  // a registration names, or one enumerated through the shell below a
  // recursive one); a light one only whether it has sub-folders (a folder a
  // tree lists but has not opened: its expand button).
  struct TWatch {
    TIdentity who;  // the folder watched
    bool full = false;
    TSharedListing listing = std::make_shared<TListing>();  // full: the entries as told
    bool hasSubfolders = false;  // light
    bool waiting = false;        // gone or replaced: its parent's listing tells whether it was renamed
  };

  bool IsRoot(const QString &path) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return std::any_of(m_registrations.begin(), m_registrations.end(), [&](const auto &r) { return r.second.root == path; });
  }

  bool InRecursiveEntry(const QString &path) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return std::any_of(m_registrations.begin(), m_registrations.end(), [&](const auto &r) {
      return r.second.recursive && (r.second.root.isEmpty() || Below(path, r.second.root));
    });
  }

  // Watches a folder (a light watch becomes full when asked so). A folder
  // watched under another name that is no longer its own was renamed before
  // its parent told: its watches move to this name.
  void Watch(const QString &path, bool full) {
    if (auto it = m_watches.find(path); it != m_watches.end()) {
      if (full && !it->second.full && !it->second.waiting && AddWatch(path, true)) {
        it->second.full = true;
        it->second.listing = std::make_shared<TListing>(ListingOf(path));
      }
      return;
    }
    const TIdentity who = FolderIdentity(path);
    if (who.isEmpty()) return;
    for (const auto &[other, w] : m_watches)
      if (w.who == who && FolderIdentity(other) != who) {
        Rekey(other, path);
        if (full) Watch(path, true);
        return;
      }
    // A folder this user cannot read lists no sub-folders and cannot be
    // watched: asking would only fill the log, again at each listing.
    if (!full && ::access(QFile::encodeName(path).constData(), R_OK | X_OK) != 0) return;
    if (!AddWatch(path, full)) return;
    // Listed after the watch is set: nothing made meanwhile goes unseen.
    TWatch &w = m_watches[path];
    w.who = who;
    w.full = full;
    if (full)
      w.listing = std::make_shared<TListing>(ListingOf(path));
    else
      w.hasSubfolders = HasSubfolders(path);
  }

  // A folder enumerated below a recursive entry: watched, and the
  // sub-folders a tree lists from it watched lightly.
  void WatchListed(const QString &path) {
    Watch(path, true);
    const auto it = m_watches.find(path);
    if (it == m_watches.end() || !it->second.full) return;
    const TSharedListing listing = it->second.listing;  // watching may take watches away
    for (const auto &[name, e] : *listing)
      if (e.folder && !name.startsWith(QLatin1Char('.'))) Watch(QDir(path).filePath(name), false);
  }

  // Stops the watches of a folder and of every folder below it.
  std::map<QString, TWatch> TakeWatches(const QString &folder) {
    std::map<QString, TWatch> taken;
    for (auto it = m_watches.begin(); it != m_watches.end();) {
      if (Below(it->first, folder)) {
        if (!it->second.waiting) RemoveWatch(it->first);
        taken.insert(m_watches.extract(it++));
      } else {
        ++it;
      }
    }
    return taken;
  }

  // A folder renamed: its watches, and those below it, go with it. What
  // changed in them while they were between names is told afterwards.
  void Rekey(const QString &from, const QString &to) {
    for (auto &[path, w] : TakeWatches(from)) {
      const QString now = to + path.mid(from.size());
      if (m_watches.count(now) || !AddWatch(now, w.full)) continue;
      w.waiting = false;
      m_watches[now] = std::move(w);
      // Without inotify the next look tells it, off this thread.
      if (m_inotify >= 0) QMetaObject::invokeMethod(this, [this, now] { Changed(now, true); }, Qt::QueuedConnection);
    }
  }

  // The folder at a path is gone or is another one: its watches and those
  // below it end. A folder a registration names (and with again, the folder
  // itself), where one is again, is watched afresh, and what it holds now
  // against what it held is told.
  // A look's reading of the folder, when given, stands for reading it again.
  void Drop(const QString &folder, bool again, const TReading *read = nullptr) {
    for (auto &[path, w] : TakeWatches(folder)) {
      if (!(IsRoot(path) || (again && path == folder))) continue;
      const TReading *here = read && path == folder ? read : nullptr;
      const TIdentity who = here ? here->who : FolderIdentity(path);
      if (who.isEmpty() || !AddWatch(path, true)) continue;
      TWatch &fresh = m_watches[path];
      fresh.who = who;
      fresh.full = true;
      fresh.listing = here && here->listing ? here->listing : std::make_shared<TListing>(ListingOf(path));
      // Held here: what is told may end the watch (a window gone without
      // deregistering loses its registration).
      const TSharedListing now = fresh.listing;
      Report(path, *w.listing, *now, true);
    }
  }

  void Send(LONG event, const QString &a, const QString &b, LPITEMIDLIST listA = nullptr) {
    std::vector<Registration> targets;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      for (auto &[id, r] : m_registrations) {
        if (!(r.events & event)) continue;
        bool inside;
        if (listA) inside = r.volumes;
        else {
          // A folder updated is news for those who watch it; an item, for
          // those who watch its folder.
          const QString parent = event == SHCNE_UPDATEDIR ? a : QFileInfo(a).path();
          inside = r.root.isEmpty() ? r.recursive : (parent == r.root || (r.recursive && parent.startsWith(r.root + QLatin1Char('/'))));
        }
        if (inside) targets.push_back(r);
      }
    }
    for (const Registration &r : targets) {
      auto lists = std::make_shared<TNotifyLists>();
      lists->lists[0] = listA ? ILClone(listA) : ListFromPathOrParent(a);
      if (!b.isEmpty()) lists->lists[1] = ListFromPathOrParent(b);
      // A window that has gone without deregistering loses its registration;
      // the folders no one follows any more are released afterwards, not in
      // the middle of telling what became of one.
      if (!vcl::PostMessageWithPayloadW(r.window, r.message, lists, event)) Deregister(r.group, Qt::QueuedConnection);
    }
  }

  // A deleted item has no list of its own any more: build it from its
  // parent's list and its name.
  static LPITEMIDLIST ListFromPathOrParent(const QString &path) {
    if (LPITEMIDLIST list = ListFromPath(path)) return list;
    LPITEMIDLIST parent = ListFromPath(QFileInfo(path).path());
    if (!parent) return nullptr;
    QByteArray name = QFileInfo(path).fileName().toUtf8();
    std::vector<BYTE> item(3 + name.size() + 2, 0);
    USHORT cb = static_cast<USHORT>(3 + name.size());
    std::memcpy(item.data(), &cb, 2);
    item[2] = 'F';
    std::memcpy(item.data() + 3, name.constData(), name.size());
    LPITEMIDLIST full = ILCombine(parent, reinterpret_cast<LPCITEMIDLIST>(item.data()));
    ILFree(parent);
    return full;
  }

  // The watcher's word that a folder's entries changed, or that it went. A
  // catch-up (a folder renamed) says nothing when nothing changed. A look's
  // reading of the folder, when given, stands for reading it here.
  void Changed(const QString &path, bool catchUp = false, const TReading *read = nullptr) {
    const auto it = m_watches.find(path);
    if (it == m_watches.end() || it->second.waiting) return;
    if ((read ? read->who : FolderIdentity(path)) != it->second.who) {
      Lost(path, read);
      return;
    }
    TWatch &w = it->second;
    if (!w.full) {
      const bool has = read ? read->hasSubfolders : HasSubfolders(path);
      if (has == w.hasSubfolders) return;
      w.hasSubfolders = has;
      Send(SHCNE_UPDATEDIR, path, {});
      return;
    }
    const TSharedListing before =
        std::exchange(w.listing, read ? read->listing : std::make_shared<TListing>(ListingOf(path)));
    const TSharedListing after = w.listing;
    Report(path, *before, *after, catchUp);
  }

  // A watched folder gone, or another one at its name. Where its parent is
  // watched and still lists it as it was, the parent's listing will tell
  // whether it was renamed (its watches go with it) or removed: it waits
  // for that. Otherwise it ends here.
  void Lost(const QString &path, const TReading *read = nullptr) {
    const auto parent = m_watches.find(QFileInfo(path).path());
    if (parent != m_watches.end() && parent->second.full && !parent->second.waiting) {
      const auto entry = parent->second.listing->find(QFileInfo(path).fileName());
      if (entry != parent->second.listing->end() &&
          entry->second.who != (read ? read->self : IdentityAt(AT_FDCWD, QFile::encodeName(path).constData(), false))) {
        RemoveWatch(path);
        m_watches[path].waiting = true;
        return;
      }
    }
    Drop(path, true, read);
  }

  // Tells what became of a folder's entries, in an order that holds when the
  // events are applied one after another to the folder as it was: first
  // what went (a name now holding another item counts as gone), then the
  // renames (an item gone from one name and come under another), each only
  // once its new name is free (of renames that go round in a ring, one is
  // told as gone and made again), then what came, then the files that
  // stayed (under their name or another) and whose content changed.
  void Report(const QString &path, const TListing &before, const TListing &after, bool quiet) {
    const QDir dir(path);
    auto same = [](const TEntry &a, const TEntry &b) { return a.folder == b.folder && a.who == b.who; };
    std::vector<QString> gone, made;
    for (const auto &[name, e] : before)
      if (!after.count(name) || !same(after.at(name), e)) gone.push_back(name);
    for (const auto &[name, e] : after)
      if (!before.count(name) || !same(before.at(name), e)) made.push_back(name);
    struct TMove {
      QString from, to;
      bool folder;
    };
    std::vector<TMove> moves;
    std::set<QString> movedFrom, movedTo;
    std::map<QString, QString> renamedFrom;
    std::multimap<TIdentity, QString> goneByWho;
    for (const QString &name : gone)
      if (!before.at(name).who.isEmpty()) goneByWho.insert({before.at(name).who, name});
    for (const QString &name : made) {
      const TEntry &e = after.at(name);
      const auto [first, last] = goneByWho.equal_range(e.who);
      for (auto m = first; m != last; ++m)
        if (before.at(m->second).folder == e.folder) {
          moves.push_back({m->second, name, e.folder});
          renamedFrom[name] = m->second;
          movedFrom.insert(m->second);
          movedTo.insert(name);
          goneByWho.erase(m);
          break;
        }
    }
    bool told = false;
    std::set<QString> present;  // the names as the events told so far leave them
    for (const auto &[name, e] : before) present.insert(name);
    auto remove = [&](const QString &name, bool folder) {
      present.erase(name);
      Send(folder ? SHCNE_RMDIR : SHCNE_DELETE, dir.filePath(name), {});
      if (folder) Drop(dir.filePath(name), false);
      told = true;
    };
    for (const QString &name : gone)
      if (!movedFrom.count(name)) remove(name, before.at(name).folder);
    std::vector<QString> comeLast;
    while (!moves.empty()) {
      auto ready = std::find_if(moves.begin(), moves.end(), [&](const TMove &m) { return !present.count(m.to); });
      if (ready == moves.end()) {
        const TMove ring = moves.front();
        moves.erase(moves.begin());
        remove(ring.from, ring.folder);
        comeLast.push_back(ring.to);
        continue;
      }
      const TMove m = *ready;
      moves.erase(ready);
      present.erase(m.from);
      present.insert(m.to);
      Send(m.folder ? SHCNE_RENAMEFOLDER : SHCNE_RENAMEITEM, dir.filePath(m.from), dir.filePath(m.to));
      if (m.folder) Rekey(dir.filePath(m.from), dir.filePath(m.to));
      told = true;
    }
    for (const QString &name : made)
      if (!movedTo.count(name)) comeLast.push_back(name);
    for (const QString &name : comeLast) {
      Send(after.at(name).folder ? SHCNE_MKDIR : SHCNE_CREATE, dir.filePath(name), {});
      told = true;
    }
    const std::set<QString> madeNow(comeLast.begin(), comeLast.end());
    for (const auto &[name, e] : after) {
      if (e.folder || madeNow.count(name)) continue;
      const auto renamed = renamedFrom.find(name);
      const QString was = renamed != renamedFrom.end() ? renamed->second : name;
      if (renamed == renamedFrom.end() && (!before.count(name) || !same(before.at(name), e))) continue;
      const TEntry &old = before.at(was);
      if (old.size == e.size && old.written == e.written) continue;
      ContentChanged(path, name);
      told = true;
    }
    // The folders a tree lists from here now.
    if (InRecursiveEntry(path))
      for (const QString &name : made)
        if (after.at(name).folder && !name.startsWith(QLatin1Char('.'))) Watch(dir.filePath(name), false);
    if (!told && !quiet) Send(SHCNE_UPDATEDIR, path, {});
  }

  void Volume(const TVolume &v, bool arrived) {
    LPITEMIDLIST list = VolumeList(v.path);
    LONG event = v.optical ? (arrived ? SHCNE_MEDIAINSERTED : SHCNE_MEDIAREMOVED) : (arrived ? SHCNE_DRIVEADD : SHCNE_DRIVEREMOVED);
    Send(event, v.path, {}, list);
    ILFree(list);
  }

  int m_inotify = -1;
  int m_noInotify = 0;  // why there is no inotify instance
  QSocketNotifier *m_inotifyReady = nullptr;
  QTimer *m_look;       // reads the watched folders again without inotify
  std::mutex m_lookLock;              // the looks' state below, which their threads update
  std::shared_ptr<TLook> m_looking;   // the latest look, while out
  int m_looksOut = 0;                 // looks whose thread is out
  std::set<QString> m_lookHung;       // folders a look hangs on
  std::map<int, std::set<QString>> m_namesOf;  // a system watch -> the folders watched through it
  std::map<QString, int> m_wdOf;
  QTimer *m_poll;
  QTimer *m_writing;                                   // files being written are looked at again
  std::set<std::pair<QString, QString>> m_writingNow;  // (folder, name) written since last looked at
  std::map<std::pair<QString, QString>, qint64> m_toldAt;  // (folder, name) -> when its content was last told (ms)
  std::set<std::pair<QString, QString>> m_held;            // files whose content change waits for its time
  QTimer *m_release;                                       // tells the held files
  std::map<QString, TWatch> m_watches;
  std::map<ULONG, Registration> m_registrations;
  ULONG m_nextId = 0;
  std::atomic<unsigned> m_volumeGeneration{0};  // bumped by each poll and each new source
  std::shared_ptr<TPoll> m_current;             // the latest background poll, while out
  int m_outstanding = 0;                        // background polls whose thread is out
  std::set<QString> m_hung;                     // mounts a poll hangs on
  std::shared_future<std::vector<TVolume>> m_firstListing;
};

}  // namespace

std::vector<TVolume> CurrentVolumes() { return TNotifier::Instance().Volumes(); }
std::vector<TVolume> MountedVolumes() { return CurrentVolumes(); }
void FolderEnumerated(const QString &path) { TNotifier::Instance().FolderEnumerated(path); }

void SetVolumeSource(std::function<std::vector<TVolume>()> source) { TNotifier::Instance().SetSource(std::move(source)); }

void SetMountSource(std::function<std::vector<TMountEntry>()> table, std::function<bool(const QString &path)> answers) {
  TNotifier::Instance().SetMountSource(std::move(table), std::move(answers));
}

void PollVolumesNow() { TNotifier::Instance().PollVolumes(); }
void PollVolumesInBackground() { TNotifier::Instance().PollVolumesInBackground(); }

void SetNotifyLog(std::function<void(const QString &line)> log) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log = std::move(log);
}

void SetFolderLookHook(std::function<void(const QString &folder)> hook) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_lookHook = std::move(hook);
}

void LookAtFoldersNow() { TNotifier::Instance().LookNow(); }

TIdentity IdentityAt(int dir, const char *name, bool followLink) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto *handle = reinterpret_cast<file_handle *>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(dir, name, handle, &mount, followLink ? AT_SYMLINK_FOLLOW : 0) == 0) {
    TIdentity who(reinterpret_cast<const char *>(&mount), sizeof mount);
    who.append(reinterpret_cast<const char *>(&handle->handle_type), sizeof handle->handle_type);
    who.append(reinterpret_cast<const char *>(handle->f_handle), static_cast<qsizetype>(handle->handle_bytes));
    return who;
  }
  struct stat st {};
  if (::fstatat(dir, name, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return {};
  TIdentity who("i");
  who.append(reinterpret_cast<const char *>(&st.st_dev), sizeof st.st_dev);
  who.append(reinterpret_cast<const char *>(&st.st_ino), sizeof st.st_ino);
  return who;
}

}  // namespace shell

ULONG SHChangeNotifyRegister(HWND window, int, LONG events, UINT message, int count,
                             const SHChangeNotifyEntry *entries) {
  if (!vcl::IsWindow(window) || count < 1 || !entries) return 0;
  ULONG first = 0;
  // One registration per entry, all answering to the first id.
  shell::TNotifier &n = shell::TNotifier::Instance();
  for (int i = 0; i < count; ++i) {
    shell::Registration r{window, events, message, shell::PathFromList(entries[i].pidl), entries[i].fRecursive != FALSE,
                          false};
    r.volumes = r.recursive && shell::ListIsComputerOrDesktop(entries[i].pidl);
    if (r.root.isEmpty() && !shell::ListIsComputerOrDesktop(entries[i].pidl)) continue;
    r.group = first;
    ULONG id = n.Register(r);
    if (!first) first = id;
  }
  return first;
}

BOOL SHChangeNotifyDeregister(ULONG id) { return shell::TNotifier::Instance().Deregister(id) ? TRUE : FALSE; }

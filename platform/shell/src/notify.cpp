// Change notification: folder watchers and the volume poll, delivered as
// posted window messages.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <QFileSystemWatcher>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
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
    if (!r.root.isEmpty()) Watch(r.root);
    if (r.volumes && !m_poll->isActive()) m_poll->start(2000);
    return id;
  }

  bool Deregister(ULONG id) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (std::erase_if(m_registrations, [id](const auto &r) { return r.second.group == id; }) == 0) return false;
    // Watchers and the poll timer belong to the notifier's thread.
    QMetaObject::invokeMethod(this, [this] { ReleaseUncovered(); }, Qt::AutoConnection);
    return true;
  }

  // Folders that no registration covers any more are watched no longer. A
  // watch kept would stand in the way of a folder removed and made again
  // under the same name, which the old watch does not see, when a
  // registration asks for that name again. With nobody left to tell, the
  // volumes are not polled either.
  void ReleaseUncovered() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<QString> uncovered;
    for (const auto &[path, listing] : m_snapshots)
      if (!Covered(path)) uncovered.push_back(path);
    for (const QString &path : uncovered) Unwatch(path);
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
        QMetaObject::invokeMethod(this, [this, path] { Watch(path); }, Qt::AutoConnection);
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
  // not asked again, and one more poll goes while it hangs, never more than
  // that (two threads out at most). The thread that hung, when it comes
  // back, frees its place and its mount.
  void PollVolumesInBackground() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (m_current) {
      if (++m_current->ticks < 2) return;
      if (!m_current->asking.isEmpty()) {
        m_current->hungOn = m_current->asking;
        m_hung.insert(m_current->asking);
      }
      if (m_outstanding >= 2) return;
    }
    ListInBackground();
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
  // user-interface thread, where its watcher and timer run.
  TNotifier() {
    m_watcher = new QFileSystemWatcher(this);
    m_poll = new QTimer(this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &p) { Changed(p); });
    connect(m_poll, &QTimer::timeout, this, [this] { PollVolumesInBackground(); });
    if (QCoreApplication::instance()) moveToThread(QCoreApplication::instance()->thread());
  }

  void Watch(const QString &path) {
    if (m_snapshots.count(path)) return;
    struct stat st{};
    const bool known = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    // The watcher keeps one watch per folder, shared by all its names: a
    // folder renamed and watched under its new name would lose the watch
    // when its old name goes. The old name goes first.
    if (known) {
      std::vector<QString> renamed;
      for (const auto &[other, id] : m_folderIds)
        if (id == std::make_pair(st.st_dev, st.st_ino) && other != path && !QDir(other).exists()) renamed.push_back(other);
      for (const QString &other : renamed) Unwatch(other);
    }
    if (!m_watcher->addPath(path)) return;
    m_snapshots[path] = Listing(path);
    if (known) m_folderIds[path] = {st.st_dev, st.st_ino};
  }

  void Unwatch(const QString &path) {
    m_snapshots.erase(path);
    m_folderIds.erase(path);
    m_watcher->removePath(path);
  }

  static std::pair<std::set<QString>, std::set<QString>> Listing(const QString &path) {
    QDir dir(path);
    QStringList folders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    return {std::set<QString>(folders.begin(), folders.end()), std::set<QString>(files.begin(), files.end())};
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
          QString parent = QFileInfo(a).path();
          inside = r.root.isEmpty() ? r.recursive : (parent == r.root || (r.recursive && parent.startsWith(r.root + QLatin1Char('/'))));
        }
        if (inside) targets.push_back(r);
      }
    }
    for (const Registration &r : targets) {
      auto lists = std::make_shared<TNotifyLists>();
      lists->lists[0] = listA ? ILClone(listA) : ListFromPathOrParent(a);
      if (!b.isEmpty()) lists->lists[1] = ListFromPathOrParent(b);
      // A window that has gone without deregistering loses its registration.
      if (!vcl::PostMessageWithPayloadW(r.window, r.message, lists, event)) Deregister(r.group);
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

  void Changed(const QString &path) {
    auto before = m_snapshots[path];
    if (!QDir(path).exists()) {
      Unwatch(path);
      return;  // the parent's watcher reports its removal
    }
    auto now = Listing(path);
    m_snapshots[path] = now;
    std::vector<QString> goneDirs, newDirs;
    for (const QString &n : before.first)
      if (!now.first.count(n)) goneDirs.push_back(n);
    for (const QString &n : now.first)
      if (!before.first.count(n)) newDirs.push_back(n);
    QDir dir(path);
    if (goneDirs.size() == 1 && newDirs.size() == 1) {
      Send(SHCNE_RENAMEFOLDER, dir.filePath(goneDirs[0]), dir.filePath(newDirs[0]));
      m_snapshots.erase(dir.filePath(goneDirs[0]));
    } else {
      for (const QString &n : goneDirs) {
        m_snapshots.erase(dir.filePath(n));
        Send(SHCNE_RMDIR, dir.filePath(n), {});
      }
      for (const QString &n : newDirs) Send(SHCNE_MKDIR, dir.filePath(n), {});
    }
    std::vector<QString> goneFiles, newFiles;
    for (const QString &n : before.second)
      if (!now.second.count(n)) goneFiles.push_back(n);
    for (const QString &n : now.second)
      if (!before.second.count(n)) newFiles.push_back(n);
    if (goneFiles.size() == 1 && newFiles.size() == 1) {
      Send(SHCNE_RENAMEITEM, dir.filePath(goneFiles[0]), dir.filePath(newFiles[0]));
    } else {
      for (const QString &n : goneFiles) Send(SHCNE_DELETE, dir.filePath(n), {});
      for (const QString &n : newFiles) Send(SHCNE_CREATE, dir.filePath(n), {});
    }
    if (goneDirs.empty() && newDirs.empty() && goneFiles.empty() && newFiles.empty()) Send(SHCNE_UPDATEDIR, path + QStringLiteral("/."), {});
  }

  void Volume(const TVolume &v, bool arrived) {
    LPITEMIDLIST list = VolumeList(v.path);
    LONG event = v.optical ? (arrived ? SHCNE_MEDIAINSERTED : SHCNE_MEDIAREMOVED) : (arrived ? SHCNE_DRIVEADD : SHCNE_DRIVEREMOVED);
    Send(event, v.path, {}, list);
    ILFree(list);
  }

  QFileSystemWatcher *m_watcher;
  QTimer *m_poll;
  std::map<QString, std::pair<std::set<QString>, std::set<QString>>> m_snapshots;
  std::map<QString, std::pair<dev_t, ino_t>> m_folderIds;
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

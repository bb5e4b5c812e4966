// Change notification: folder watchers and the volume poll, delivered as
// posted window messages.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <QFileSystemWatcher>
#include <QStorageInfo>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <sys/stat.h>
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

std::vector<TVolume> SystemVolumes() {
  std::vector<TVolume> out;
  for (const QStorageInfo &s : QStorageInfo::mountedVolumes()) {
    if (!s.isValid() || !s.isReady()) continue;
    QString path = s.rootPath();
    QString device = QString::fromLocal8Bit(s.device());
    QString type = QString::fromLatin1(s.fileSystemType());
    bool optical = kOpticalTypes.contains(type);
    // Real devices only, not the root itself and not the system's own mounts.
    if (path == QLatin1String("/") || (!device.startsWith(QLatin1String("/dev/")) && !optical)) continue;
    if (path.startsWith(QLatin1String("/boot")) || path.startsWith(QLatin1String("/proc")) ||
        path.startsWith(QLatin1String("/sys")) || path.startsWith(QLatin1String("/dev")) ||
        (path.startsWith(QLatin1String("/run")) && !path.startsWith(QLatin1String("/run/media"))) ||
        path.startsWith(QLatin1String("/snap")) || path.startsWith(QLatin1String("/etc")))
      continue;
    QString name = s.name().isEmpty() ? QDir(path).dirName() : s.name();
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
    // Watchers belong to the notifier's thread.
    QMetaObject::invokeMethod(this, [this] { ReleaseUncovered(); }, Qt::AutoConnection);
    return true;
  }

  // Folders that no registration covers any more are watched no longer. A
  // watch kept would stand in the way of a folder removed and made again
  // under the same name, which the old watch does not see, when a
  // registration asks for that name again.
  void ReleaseUncovered() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<QString> uncovered;
    for (const auto &[path, listing] : m_snapshots)
      if (!Covered(path)) uncovered.push_back(path);
    for (const QString &path : uncovered) Unwatch(path);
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
  void SetSource(std::function<std::vector<TVolume>()> source) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    volumeSource = std::move(source);
    volumesKnown = false;
    m_firstListing = {};
    ++m_volumeGeneration;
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
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      source = volumeSource;
    }
    // A background poll still under way read the mounts before this one:
    // its answer is older and must not undo this one's.
    ++m_volumeGeneration;
    ApplyVolumes(source ? source() : SystemVolumes());
  }

  // The timer's poll: reading the mounts asks every file system (statfs),
  // and a hung network or FUSE mount would hang the asker, so a worker
  // thread asks and the result comes back to this object's thread. One
  // poll at a time: a hung one holds back only the polls after it.
  void PollVolumesInBackground() {
    if (m_polling.exchange(true)) return;
    ListInBackground();
  }

 private:
  // Lists the volumes on a worker thread; the answer is applied on this
  // object's thread (unless a newer poll or source came meanwhile) and is
  // also the returned future's value.
  std::shared_future<std::vector<TVolume>> ListInBackground() {
    m_polling = true;
    std::function<std::vector<TVolume>()> source;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      source = volumeSource;
    }
    const unsigned generation = m_volumeGeneration;
    auto promise = std::make_shared<std::promise<std::vector<TVolume>>>();
    std::shared_future<std::vector<TVolume>> answer = promise->get_future().share();
    std::thread([this, source, generation, promise] {
      std::vector<TVolume> now = source ? source() : SystemVolumes();
      promise->set_value(now);
      QMetaObject::invokeMethod(
          this,
          [this, now, generation] {
            if (generation == m_volumeGeneration) ApplyVolumes(now);
            m_polling = false;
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
  std::atomic<bool> m_polling{false};
  std::atomic<unsigned> m_volumeGeneration{0};  // bumped by each poll on the caller's thread and each new source
  std::shared_future<std::vector<TVolume>> m_firstListing;
};

}  // namespace

std::vector<TVolume> CurrentVolumes() { return TNotifier::Instance().Volumes(); }
std::vector<TVolume> MountedVolumes() { return CurrentVolumes(); }
void FolderEnumerated(const QString &path) { TNotifier::Instance().FolderEnumerated(path); }

void SetVolumeSource(std::function<std::vector<TVolume>()> source) { TNotifier::Instance().SetSource(std::move(source)); }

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

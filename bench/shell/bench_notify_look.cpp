// Looks at many watched folders without inotify (the process refuses itself
// inotify instances, as the user's limit of them does) and reports: the
// longest stall of the user-interface thread's event loop (a 2 ms timer's
// largest gap) over the looks, the time the looks take, and what was told:
// nothing while nothing changed, then a creation per folder once a file is
// made in each.
//
// Usage: bench_notify_look FOLDERS FILES [LOOKS]
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shell/shell.h"
#include "tests/support/refuse_inotify.h"
#include "vcl/messages.h"

namespace {

constexpr UINT kNotifyMessage = 0x800F;

using trellant::test::RefuseInotify;

bool MakeFile(const QString &path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  return fd >= 0 && ::close(fd) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_notify_look FOLDERS FILES [LOOKS]\n");
    return 2;
  }
  const int folders = std::atoi(argv[1]), files = std::atoi(argv[2]), looks = argc > 3 ? std::atoi(argv[3]) : 5;
  if (!RefuseInotify()) {
    std::fprintf(stderr, "cannot refuse inotify: %s\n", std::strerror(errno));
    return 1;
  }
  QApplication app(argc, argv);
  QTemporaryDir base;
  std::vector<QString> paths;
  // The last folder in the notifier's order, read last: once its look
  // begins, every other folder has been read.
  for (int f = 0; f <= folders; ++f) {
    const QString name =
        f < folders ? QStringLiteral("folder%1").arg(f, 4, 10, QLatin1Char('0')) : QStringLiteral("~last");
    const QString path = QDir(base.path()).filePath(name);
    QDir().mkpath(path);
    for (int i = 0; f < folders && i < files; ++i)
      if (!MakeFile(QDir(path).filePath(QStringLiteral("clip%1.mpg").arg(i)))) return 1;
    paths.push_back(path);
  }

  std::atomic<int> lastLooked{0};
  const QString last = paths.back();
  shell::SetFolderLookHook([&](const QString &folder) {
    if (folder == last) ++lastLooked;
  });
  QWidget window;
  int told = 0;
  vcl::HandleFromHwnd(vcl::HandleOf(&window))->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != kNotifyMessage) return false;
    ++told;
    return true;
  });
  std::vector<LPITEMIDLIST> lists;
  std::vector<SHChangeNotifyEntry> entries;
  for (const QString &path : paths) {
    lists.push_back(shell::ListFromPath(path));
    entries.push_back({lists.back(), FALSE});
  }
  QElapsedTimer registering;
  registering.start();
  const ULONG id = SHChangeNotifyRegister(vcl::HandleOf(&window), SHCNRF_ShellLevel, SHCNE_ALLEVENTS, kNotifyMessage,
                                          static_cast<int>(entries.size()), entries.data());
  const qint64 registerMs = registering.elapsed();
  if (!id) return 1;

  // Runs the event loop through one look (started now) and what it tells;
  // returns the look's time, and the loop's longest gap in longest.
  auto look = [&](int toldBefore, int expected, qint64 &longest, qint64 &callMs) {
    QElapsedTimer clock, gap, call;
    const int before = lastLooked.load();
    longest = 0;
    QTimer ticker;
    ticker.setInterval(2);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longest = std::max(longest, gap.restart());
      if (lastLooked.load() > before && told - toldBefore >= expected) app.quit();
    });
    clock.start();
    gap.start();
    ticker.start();
    call.start();
    shell::LookAtFoldersNow();
    callMs = call.elapsed();
    app.exec();
    return clock.elapsed();
  };
  qint64 worstStall = 0, worstLook = 0, worstCall = 0;
  for (int i = 0; i < looks; ++i) {
    qint64 stall = 0, call = 0;
    worstLook = std::max(worstLook, look(told, 0, stall, call));
    worstStall = std::max(worstStall, stall);
    worstCall = std::max(worstCall, call);
  }
  std::printf("%d folders of %d files: registered in %lld ms; unchanged: %d looks, longest %lld ms, call %lld ms, "
              "stall %lld ms, told %d\n",
              folders, files, static_cast<long long>(registerMs), looks, static_cast<long long>(worstLook),
              static_cast<long long>(worstCall), static_cast<long long>(worstStall), told);
  for (int f = 0; f < folders; ++f) MakeFile(QDir(paths[f]).filePath(QStringLiteral("new.mpg")));
  const int before = told;
  qint64 stall = 0, call = 0;
  const qint64 changed = look(told, folders, stall, call);
  std::printf("%d folders of %d files: one file made in each: look and telling %lld ms, call %lld ms, stall %lld ms, "
              "told %d\n",
              folders, files, static_cast<long long>(changed), static_cast<long long>(call),
              static_cast<long long>(stall), told - before);
  SHChangeNotifyDeregister(id);
  for (LPITEMIDLIST list : lists) ILFree(list);
  shell::SetFolderLookHook(nullptr);
  return 0;
}

// Fills the thumbnail strip from a folder and reports: the time from
// selecting the folder to the last thumbnail shown, the number shown, the
// longest stall of the user-interface thread's event loop while the strip
// filled (a 2 ms timer's largest gap), and the peak resident memory.
//
// Usage: bench_browser FOLDER   (registered filters in TRELLANT_REGISTRY_DIR)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

#include "Fmmpegvideobar.h"
#include "ProgramUtilities.h"
#include "com/com.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_browser FOLDER\n");
    return 2;
  }
  QApplication app(argc, argv);
  CoInitialize(nullptr);
  LoadCustomCursors();
  QWidget host;
  host.resize(1200, 140);
  auto *strip = new TMpegVideoBar(&host);
  strip->setGeometry(0, 0, 1200, strip->height());
  host.show();
  QApplication::processEvents();

  QElapsedTimer clock, gap;
  qint64 lastShown = 0, longest = 0, longestAt = 0;
  int shown = 0;
  QTimer ticker;
  ticker.setInterval(2);
  gap.start();
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 g = gap.restart();
    if (g > longest) longest = g, longestAt = clock.elapsed();
    const int count = strip->ImageCount();
    if (count != shown) {
      shown = count;
      lastShown = clock.elapsed();
    }
  });
  strip->OnFillComplete = [&] {
    shown = strip->ImageCount();
    lastShown = clock.elapsed();
    ticker.stop();
    QTimer::singleShot(0, &app, &QApplication::quit);
  };
  clock.start();
  ticker.start();
  gap.restart();
  strip->SetFolder(QString::fromLocal8Bit(argv[1]));
  app.exec();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("shown=%d last_ms=%lld stall_ms=%lld stall_at_ms=%lld peak_kb=%ld\n", shown,
              static_cast<long long>(lastShown), static_cast<long long>(longest), static_cast<long long>(longestAt),
              usage.ru_maxrss);
  delete strip;
  CoUninitialize();
  return 0;
}

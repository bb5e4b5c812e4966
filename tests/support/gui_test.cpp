// main() of the GUI tests: a QApplication on the offscreen platform (unless
// QT_QPA_PLATFORM says otherwise) with private XDG and temporary folders.
#include "gui_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QThreadPool>
#include <QWidget>
#include <cstdlib>

namespace gui {
namespace {
QString g_home;
}

QString TestHome() { return g_home; }

QString SaveScreenshot(QWidget *widget, const QString &suffix) {
  const char *dir = std::getenv("TRELLANT_SCREENSHOTS");
  if (!dir || !*dir || !widget) return {};
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  QString name = info ? QStringLiteral("%1_%2").arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()))
                      : QStringLiteral("screenshot");
  if (!suffix.isEmpty()) name += QLatin1Char('_') + suffix;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  QDir().mkpath(QString::fromLocal8Bit(dir));
  QString path = QDir(QString::fromLocal8Bit(dir)).filePath(name + QStringLiteral(".png"));
  if (!widget->isVisible()) widget->show();
  return widget->grab().save(path, "PNG") ? path : QString();
}

}  // namespace gui

int main(int argc, char **argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QString home = QString::fromLocal8Bit(std::getenv("TRELLANT_TEST_HOME"));
  if (home.isEmpty()) home = QDir::temp().filePath(QStringLiteral("trellant-gui-test-%1").arg(getpid()));
  QDir(home).removeRecursively();
  for (const char *sub : {"config", "data", "cache", "state", "runtime", "tmp"}) QDir().mkpath(home + QLatin1Char('/') + QLatin1String(sub));
  QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  setenv("XDG_CONFIG_HOME", QString(home + QStringLiteral("/config")).toLocal8Bit().constData(), 1);
  setenv("XDG_DATA_HOME", QString(home + QStringLiteral("/data")).toLocal8Bit().constData(), 1);
  setenv("XDG_CACHE_HOME", QString(home + QStringLiteral("/cache")).toLocal8Bit().constData(), 1);
  setenv("XDG_STATE_HOME", QString(home + QStringLiteral("/state")).toLocal8Bit().constData(), 1);  // the trace log
  setenv("XDG_RUNTIME_DIR", QString(home + QStringLiteral("/runtime")).toLocal8Bit().constData(), 1);
  setenv("TMPDIR", QString(home + QStringLiteral("/tmp")).toLocal8Bit().constData(), 1);
  gui::g_home = home;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Qt's raster engine fills large areas on the global thread pool: its
  // threads end here, not while the process exits under the leak check.
  QThreadPool::globalInstance()->waitForDone();
  return result;
}

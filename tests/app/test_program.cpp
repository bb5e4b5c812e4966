// The real program, as a user starts it: under xvfb-run when there is one
// (else the offscreen platform), on a folder of fixtures. It must fill the
// strip, save its screenshot, quit cleanly on SIGTERM and leave no
// sanitizer report. Sessions a user has with it run through its own start-up
// and end with a scripted user (orvex_session): the end must be clean and
// the exit status true.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "media.h"

namespace {
QString Env(const char *name, const char *fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? QString::fromLatin1(fallback) : QString::fromLocal8Bit(value);
}

QString ReadLog(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
}
}  // namespace

TEST(Program, FillsTheStripAndQuitsCleanly) {
  const QString bin = Env("TRELLANT_BIN_DIR", "build/bin"), lib = Env("TRELLANT_LIB_DIR", "build/lib");
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath("clips");
  QDir().mkpath(folder);
  const char *fixtures[] = {"vcd.mpg", "svcd.mpg", "dvd_ac3.vob", "mpeg2_progressive.m2v", "mp2_48000.mp2",
                            "pcm_44100.wav"};
  for (const char *f : fixtures) {
    ASSERT_TRUE(trellant::test::HaveMedia(f)) << f << " missing (scripts/make-media.sh)";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(trellant::test::MediaPath(f)), folder + "/" + f));
  }
  QFile junk(folder + "/broken.mpg");  // not a media file: left out
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write(QByteArray(5000, '\x42'));
  junk.close();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_STATE_HOME", home.filePath("state"));
  env.insert("TMPDIR", home.path());
  env.insert("ORVEX_START_FOLDER", folder);
  const QString shots = env.contains("TRELLANT_SCREENSHOTS") ? env.value("TRELLANT_SCREENSHOTS") : home.filePath("shots");
  env.insert("TRELLANT_SCREENSHOTS", shots);
  QFile::remove(shots + "/Orvex_main.png");
  const QString lsan = env.value("LSAN_OPTIONS");
  env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") + "suppressions=" TRELLANT_PROGRAM_LSAN_SUPP);

  // The filter libraries go into this test's registry.
  QProcess reg;
  reg.setProcessEnvironment(env);
  reg.start(bin + "/regsvr", {lib + "/Quartzite.so", lib + "/Nerithon.so", lib + "/Ostrilane.so"});
  ASSERT_TRUE(reg.waitForFinished(30000));
  ASSERT_EQ(0, reg.exitCode()) << reg.readAllStandardError().toStdString();

  QProcess program;
  const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
  if (xvfb.isEmpty()) env.insert("QT_QPA_PLATFORM", "offscreen");
  else env.remove("QT_QPA_PLATFORM");
  program.setProcessEnvironment(env);
  program.setStandardErrorFile(home.filePath("stderr.txt"));
  if (xvfb.isEmpty())
    program.start(bin + "/Orvex", {});
  else
    program.start(xvfb, {"-a", bin + "/Orvex"});
  ASSERT_TRUE(program.waitForStarted(10000));

  const QString log = home.filePath("state/trellant/Trellant Orvex.log");
  QElapsedTimer timer;
  timer.start();
  QString text;
  while (timer.elapsed() < 90000 && program.state() == QProcess::Running) {
    text = ReadLog(log);
    if (text.contains("Screenshot saved")) break;
    QThread::msleep(100);
  }
  ASSERT_TRUE(text.contains("Screenshot saved")) << "no complete fill; log:\n" << text.right(3000).toStdString();
  EXPECT_EQ(6, text.count("TDecodeImageThread::AddControlList end"));
  EXPECT_TRUE(QFile::exists(shots + "/Orvex_main.png"));

  // Quit as the session would: SIGTERM to the program itself.
  const QRegularExpressionMatch pid = QRegularExpression("ProcessID:([0-9A-F]+)").match(text);
  ASSERT_TRUE(pid.hasMatch());
  ASSERT_EQ(0, kill(pid.captured(1).toInt(nullptr, 16), SIGTERM));
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(QProcess::NormalExit, program.exitStatus());
  EXPECT_EQ(0, program.exitCode());
  QFile err(home.filePath("stderr.txt"));
  ASSERT_TRUE(err.open(QIODevice::ReadOnly));
  const QString errors = QString::fromLocal8Bit(err.readAll());
  EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
  EXPECT_FALSE(errors.contains("runtime error")) << errors.toStdString();
  // The private temporary folder went with the program.
  EXPECT_TRUE(QDir(home.path()).entryList({"orvex-*"}, QDir::Dirs).isEmpty());
}

namespace {
// A private home with a folder of fixtures, the environment a user's run
// has there, and the filter libraries registered in this test's registry.
struct TUserHome {
  const QString bin = Env("TRELLANT_BIN_DIR", "build/bin"), lib = Env("TRELLANT_LIB_DIR", "build/lib");
  QTemporaryDir home;
  QString folder;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

  void Make(std::initializer_list<const char *> fixtures) {
    ASSERT_TRUE(home.isValid());
    folder = home.filePath("clips");
    QDir().mkpath(folder);
    for (const char *f : fixtures) {
      ASSERT_TRUE(trellant::test::HaveMedia(f)) << f << " missing (scripts/make-media.sh)";
      ASSERT_TRUE(QFile::copy(QString::fromStdString(trellant::test::MediaPath(f)), folder + "/" + f));
    }
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_STATE_HOME", home.filePath("state"));
    env.insert("TMPDIR", home.path());
    env.insert("ORVEX_START_FOLDER", folder);
    const QString lsan = env.value("LSAN_OPTIONS");
    env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") + "suppressions=" TRELLANT_PROGRAM_LSAN_SUPP);
    QProcess reg;
    reg.setProcessEnvironment(env);
    QStringList servers;
    for (const char *name : {"Quartzite", "Nerithon", "Calvadex", "Ostrilane", "Bendimar"})
      servers << lib + "/" + name + ".so";
    reg.start(bin + "/regsvr", servers);
    ASSERT_TRUE(reg.waitForFinished(30000));
    ASSERT_EQ(0, reg.exitCode()) << reg.readAllStandardError().toStdString();
  }

  // Starts a program of the build, under xvfb-run when there is one; its
  // standard error goes to stderr.txt.
  void Start(QProcess &program, const QString &name, const QStringList &arguments) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    QProcessEnvironment run = env;
    if (xvfb.isEmpty()) run.insert("QT_QPA_PLATFORM", "offscreen");
    else run.remove("QT_QPA_PLATFORM");
    program.setProcessEnvironment(run);
    program.setStandardErrorFile(home.filePath("stderr.txt"));
    if (xvfb.isEmpty())
      program.start(bin + "/" + name, arguments);
    else
      program.start(xvfb, QStringList{"-a", bin + "/" + name} + arguments);
  }

  QString Errors() const {
    QFile err(home.filePath("stderr.txt"));
    return err.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(err.readAll()) : QString();
  }
};
}  // namespace

// Sessions through the program's own start-up and end (orvex_session):
// "windows": the viewer with its snapshot dialog cancelled, a square-sample
// stream shown at its coded width to height in the viewer and the multiplex
// preview, the preview full screen and back, then Exit (the end used to
// crash tearing down the multiplex preview); "escape": Esc on the main
// window leaves it open, and Exit then ends with 0; "failure": a start-up
// that fails ends with a failure status.
TEST(Program, SessionsEndCleanlyWithTheirStatus) {
  struct Case {
    const char *session;
    int status;
  } cases[] = {{"windows", 0}, {"escape", 0}, {"failure", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.session);
    TUserHome user;
    ASSERT_NO_FATAL_FAILURE(user.Make({"svcd.mpg", "mpeg2_progressive.m2v", "mp2_48000.mp2"}));
    user.env.insert("TRELLANT_AUDIO_DEVICE", "null");
    QProcess program;
    user.Start(program, "orvex_session", {c.session});
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(program.waitForFinished(180000)) << user.Errors().toStdString();
    const QString errors = user.Errors();
    EXPECT_EQ(QProcess::NormalExit, program.exitStatus());
    EXPECT_EQ(c.status, program.exitCode()) << errors.toStdString();
    EXPECT_FALSE(errors.contains("session: FAILED")) << errors.toStdString();
    EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
    EXPECT_FALSE(errors.contains("runtime error")) << errors.toStdString();
    EXPECT_TRUE(QDir(user.home.path()).entryList({"orvex-*"}, QDir::Dirs).isEmpty());
  }
}

// The program's keys with a scripted user (orvex_session keys): a file that
// sorts last copied into a folder of 30, while the user's pick is the first:
// when the strip's scroll to it ends, Return opens it; Home and Down in the
// folder tree go on from its first row, and the strip follows.
TEST(Program, ReturnOpensTheNewFileAndHomeMovesTheTreesKeyboard) {
  TUserHome user;
  ASSERT_NO_FATAL_FAILURE(user.Make({}));
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(QFile::copy(QString::fromStdString(trellant::test::MediaPath("mp2_48000.mp2")),
                            user.folder + QStringLiteral("/m%1.mp2").arg(i, 2, 10, QChar('0'))));
  user.env.insert("TRELLANT_AUDIO_DEVICE", "null");
  QProcess program;
  user.Start(program, "orvex_session", {"keys"});
  ASSERT_TRUE(program.waitForStarted(10000));
  ASSERT_TRUE(program.waitForFinished(180000)) << user.Errors().toStdString();
  const QString errors = user.Errors();
  EXPECT_EQ(QProcess::NormalExit, program.exitStatus());
  EXPECT_EQ(0, program.exitCode()) << errors.toStdString();
  EXPECT_FALSE(errors.contains("session: FAILED")) << errors.toStdString();
  EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
  EXPECT_FALSE(errors.contains("runtime error")) << errors.toStdString();
}

// The real program showing a folder: a file another program makes there
// empty and writes afterwards (the strip heard of it while it could not be
// read) appears once its writer has closed it, decoded.
TEST(Program, AFileWrittenAfterItWasMadeAppears) {
  TUserHome user;
  ASSERT_NO_FATAL_FAILURE(user.Make({"vcd.mpg"}));
  QProcess program;
  user.Start(program, "Orvex", {});
  ASSERT_TRUE(program.waitForStarted(10000));
  const QString log = user.home.filePath("state/trellant/Trellant Orvex.log");
  auto waitFor = [&](const std::function<bool(const QString &)> &done) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 90000 && program.state() == QProcess::Running) {
      if (done(ReadLog(log))) return true;
      QThread::msleep(100);
    }
    return false;
  };
  const QString decoded = QStringLiteral("IID_IMpegInformation ok");
  ASSERT_TRUE(waitFor([&](const QString &text) { return text.contains("TDecodeImageThread::Execute Decode complete"); }))
      << ReadLog(log).right(3000).toStdString();
  ASSERT_EQ(1, ReadLog(log).count(decoded));
  const QString later = user.folder + "/later.mpg";
  QFile file(later);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_TRUE(waitFor([&](const QString &text) { return text.contains("TMpegImage::Decode " + later); }))
      << "the strip never looked at the new file";
  QFile source(QString::fromStdString(trellant::test::MediaPath("vcd.mpg")));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  ASSERT_GT(file.write(source.readAll()), 0);
  file.close();
  EXPECT_TRUE(waitFor([&](const QString &text) { return text.count(decoded) >= 2; }))
      << ReadLog(log).right(3000).toStdString();

  const QRegularExpressionMatch pid = QRegularExpression("ProcessID:([0-9A-F]+)").match(ReadLog(log));
  ASSERT_TRUE(pid.hasMatch());
  ASSERT_EQ(0, kill(pid.captured(1).toInt(nullptr, 16), SIGTERM));
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(0, program.exitCode());
  const QString errors = user.Errors();
  EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
  EXPECT_FALSE(errors.contains("runtime error")) << errors.toStdString();
}

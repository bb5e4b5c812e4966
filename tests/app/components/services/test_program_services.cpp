// Version block, shell file operations, screen saver and the small helpers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <string>

#include "ProgramServices.h"
#include "SmallServices.h"
#include "gui_test.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"

namespace {

QString Home() { return gui::TestHome(); }

void MakeFile(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

QByteArray Contents(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

std::u16string W(const QString &s) { return s.toStdU16String(); }

TEST(VersionBlock, TheProgramHasTheGeneratedBlockOtherModulesNone) {
  LPWSTR legal = reinterpret_cast<LPWSTR>(1), product = nullptr, company = nullptr;
  ULONGLONG version = GetModuleVersionInfo(GetModulePath(nullptr).c_str(), &legal, &product, &company);
  EXPECT_NE(0u, version);
  ASSERT_NE(nullptr, product);
  EXPECT_EQ(u"Trellant Orvex", std::u16string(product));
  EXPECT_NE(nullptr, legal);
  EXPECT_NE(nullptr, company);
  LocalFree(legal);
  LocalFree(product);
  LocalFree(company);
  EXPECT_EQ(0u, GetModuleVersionInfo(u"/usr/lib/libsomething.so", nullptr, &product, nullptr));
  EXPECT_EQ(nullptr, product);
  EXPECT_EQ(0u, GetModuleFileFlags(u"/usr/lib/libsomething.so"));

  TVersionBlock debug;
  debug.productVersion = 5;
  debug.fileFlags = VS_FF_DEBUG;
  debug.productName = u"Trellant Orvex";
  SetProgramVersionBlock(debug);
  EXPECT_EQ(VS_FF_DEBUG, GetModuleFileFlags(nullptr) & VS_FF_DEBUG);
  GetModuleVersionInfo(nullptr, &legal, nullptr, nullptr);
  EXPECT_EQ(nullptr, legal);  // an empty string is not copied
  ResetProgramVersionBlock();
}

// Each test starts with an empty folder: files an earlier test (or an
// earlier repetition of this one) left would be collisions it did not make.
class ShellOperations : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QDir(Home() + QStringLiteral("/shellops")).removeRecursively()); }
};

TEST_F(ShellOperations, CopyAsksAndPicksANewNameOnCollision) {
  const QString source = Home() + QStringLiteral("/shellops/a.mpg");
  const QString target = Home() + QStringLiteral("/shellops/out/a.mpg");
  MakeFile(source, "source");
  MakeFile(target, "existing");
  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDCANCEL);
  EXPECT_FALSE(ShellCopyFile(W(target).c_str(), W(source).c_str()));
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("Confirm copy file"), prompts.Asked()[0].caption);
  EXPECT_EQ(QStringLiteral("From %1\n  To %2 ?").arg(source, target), prompts.Asked()[0].text);
  EXPECT_EQ(QByteArray("existing"), Contents(target));

  prompts.AnswerMessageBox(IDOK);
  EXPECT_TRUE(ShellCopyFile(W(target).c_str(), W(source).c_str()));
  EXPECT_EQ(QByteArray("existing"), Contents(target));
  EXPECT_EQ(QByteArray("source"), Contents(Home() + QStringLiteral("/shellops/out/Copy of a.mpg")));
}

// The copy's question in the real box names a long file whole: wrapped
// within the box, the end of the name (its extension) shown, at the usual
// font and at a larger one.
TEST_F(ShellOperations, ConfirmationShowsALongNameWhole) {
  const QString name = QString(200, QLatin1Char('n')) + QStringLiteral("_the_tail.mpg");
  const QString source = Home() + QStringLiteral("/shellops/") + name;
  const QString target = Home() + QStringLiteral("/shellops/out/") + name;
  MakeFile(source, "source");
  gui::TRealPrompts real;
  gui::AtUsualAndLargerFont([&](const QString &suffix) {
    gui::TMessageBoxText box;
    QTimer::singleShot(0, [&] { box = gui::ReadAndCloseMessageBox(suffix, false); });
    EXPECT_FALSE(ShellCopyFile(W(target).c_str(), W(source).c_str()));
    EXPECT_EQ("", box.cut.toStdString());
    EXPECT_TRUE(box.inside);
    // Only line breaks were added: every character of the question is shown.
    QString whole = QStringLiteral("From %1\n  To %2 ?").arg(source, target);
    EXPECT_EQ(whole.remove(QLatin1Char('\n')).toStdString(), box.shown.remove(QLatin1Char('\n')).toStdString());
  });
  EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(ShellOperations, DeleteGoesToTheTrashSilentlyAndRenameRenames) {
  const QString file = Home() + QStringLiteral("/shellops/del.mpg");
  MakeFile(file, "bytes");
  vcl::TScriptedPrompts prompts;
  EXPECT_TRUE(ShellDeleteFile(nullptr, W(file).c_str(), true, false));
  EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_EQ(0u, prompts.Asked().size());
  EXPECT_TRUE(QFileInfo::exists(Home() + QStringLiteral("/data/Trash/files/del.mpg")));

  // With confirmation, a No keeps the file.
  MakeFile(file, "bytes");
  prompts.AnswerMessageBox(IDNO);
  EXPECT_FALSE(ShellDeleteFile(nullptr, W(file).c_str(), true, true));
  EXPECT_TRUE(QFileInfo::exists(file));

  const QString renamed = Home() + QStringLiteral("/shellops/renamed.mpg");
  EXPECT_TRUE(ShellRenameFile(W(renamed).c_str(), W(file).c_str()));
  EXPECT_EQ(QByteArray("bytes"), Contents(renamed));
  EXPECT_FALSE(QFileInfo::exists(file));
}

// Threads of this process whose name starts with prefix.
int ThreadsNamed(const std::string &prefix) {
  int n = 0;
  for (const QFileInfo &task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(task.filePath() + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(QByteArray::fromStdString(prefix))) ++n;
  }
  return n;
}

TEST(ScreenSaver, WithoutASessionBusNothingIsAsked) {
  // No bus address and no bus socket in the runtime folder (the test
  // environment's own): no bus to ask, so Qt's bus thread must not start;
  // a thread left running at exit is what the leak check then reports.
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")));
  ASSERT_EQ(0, ThreadsNamed("QDBusConnection")) << "an earlier test asked the bus";
  {
    TActiveScreenSaver saver;
    saver.Suspend();
    EXPECT_FALSE(saver.Active());
    EXPECT_FALSE(saver.Suspended());
    saver.Resume();
    EXPECT_FALSE(saver.Suspended());
  }
  EXPECT_EQ(0, ThreadsNamed("QDBusConnection"));
  if (!address.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}

TEST(SmallHelpers, RectanglesPathsFontsAndTexts) {
  RECT r{0, 0, 400, 300};
  FitRectToAspect(r, 0.5625);
  EXPECT_EQ(0, r.left);
  EXPECT_EQ(37, r.top);
  EXPECT_EQ(400, r.right - r.left);
  EXPECT_EQ(225, r.bottom - r.top);
  RECT s{0, 0, 720, 576};
  StretchRectToAspect(s, 0.75);
  EXPECT_EQ(768, s.right);
  EXPECT_EQ(576, s.bottom);
  RECT wide{10, 10, 410, 110};  // wider than 3:4 -> width shrinks, centred
  FitRectToAspect(wide, 0.75);
  EXPECT_EQ(133, wide.right - wide.left);
  EXPECT_EQ(100, wide.bottom - wide.top);
  EXPECT_EQ(10 + (400 - 133) / 2, wide.left);

  EXPECT_EQ(QStringLiteral("/a/b/"), IncludePathBackslash(QStringLiteral("/a/b")));
  EXPECT_EQ(QStringLiteral("/a/b/"), IncludePathBackslash(QStringLiteral("/a/b/")));
  EXPECT_EQ(QStringLiteral("clip.part"), ExtractFileTitle(QStringLiteral("/x/y/clip.part.mpg")));

  EXPECT_EQ(nullptr, CreateSystemFont(0));
  EXPECT_EQ(nullptr, CreateSystemFont(6));
  for (int kind = 1; kind <= 5; ++kind) EXPECT_NE(nullptr, CreateSystemFont(kind));

  EXPECT_EQ(MK_SHIFT | MK_CONTROL | MK_LBUTTON | MK_RBUTTON | MK_MBUTTON,
            ShiftStateToMouseKeys(ssShift | ssCtrl | ssLeft | ssRight | ssMiddle | ssAlt | ssDouble));
  EXPECT_EQ(0u, ShiftStateToMouseKeys(ssAlt | ssDouble));

  EXPECT_EQ(u"NULL", WideTextOrNull(static_cast<LPCWSTR>(nullptr)));
  EXPECT_EQ(u"NULL", WideTextOrNull(static_cast<LPCSTR>(nullptr)));
  EXPECT_EQ(u"x", WideTextOrNull("x"));
  LPWSTR copy = LocalCopyText(u"ab");
  EXPECT_EQ(u'a', copy[0]);
  EXPECT_EQ(0, copy[2]);
  EXPECT_EQ(0, copy[3]);
  LocalFree(copy);
}

TEST(SmallHelpers, QueryControlResizeAsksTheControl) {
  QWidget control;
  vcl::TWindowHandle *handle = vcl::HandleFromHwnd(vcl::HandleOf(&control));
  handle->SetHandler([](vcl::TMessage &m) {
    if (m.Msg != WM_WINDOWPOSCHANGING) return false;
    auto *pos = reinterpret_cast<WINDOWPOS *>(m.LParam);
    if (pos->cx > 500) pos->flags |= SWP_NOSIZE;
    pos->cy = 40;  // a fixed height
    return true;
  });
  int w = 300, h = 100;
  EXPECT_TRUE(QueryControlResize(&control, &w, &h));
  EXPECT_EQ(300, w);
  EXPECT_EQ(40, h);
  w = 600;
  EXPECT_FALSE(QueryControlResize(&control, &w, &h));
}

TEST(SmallServices, LanguagesAndRounding) {
  EXPECT_EQ(136, DvdLanguageCount());
  const char de[] = {0, 0, 'd', 'e'};
  EXPECT_STREQ("Deutsch(German)", FindLanguageName(de));
  const char xx[] = {0, 0, 'X', 'X'};
  EXPECT_EQ(nullptr, FindLanguageName(xx));
  struct {
    const char *code, *name;
  } rows[] = {{"AB", "Abkhazian"}, {"AA", "Afar"}, {"EN", "English"}, {"ZU", "Zulu"}, {"IW", "Hebrew"},
              {"OM", "Afan(Oromo)"}, {"SH", "Serbo-Crotain"}, {"VO", "Volapuk"}, {"sv", "Svenska(Swedish)"}};
  for (const auto &row : rows) {
    const char attributes[] = {0, 0, row.code[0], row.code[1]};
    EXPECT_STREQ(row.name, FindLanguageName(attributes)) << row.code;
  }
  EXPECT_STREQ("AB", DvdLanguageCode(0));
  EXPECT_STREQ("ZU", DvdLanguageCode(135));

  struct {
    float in;
    int out;
  } rounding[] = {{0.49f, 0}, {0.5f, 1}, {-0.5f, -1}, {2.5f, 3}, {-2.5f, -3}, {-0.49f, 0}, {7.0f, 7}};
  for (const auto &row : rounding) EXPECT_EQ(row.out, RoundToInt(row.in)) << row.in;

  // The stream records' memory: one implementation with the stream library.
  MPEGSTREAMS none{};
  FreeMpegStreams(&none);
  FreeMpegStreams(&none);
  EXPECT_EQ(0u, none.dwStreamCount);
}

}  // namespace

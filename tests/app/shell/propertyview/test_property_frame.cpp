// The stream property view's frame: the list of a DVD file, the clipboard,
// writing a stream by clicking its heading (save dialog scripted, the real
// render window), the layout of player and panel, the sliding panel, the
// wheel over the panel and thumbnails dropped on the frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <climits>

#include <unistd.h>

#include "Fmrender.h"
#include "Movieimage.h"
#include "Mpegproperty.h"
#include "RenderWindowRunner.h"
#include "SafeSave.h"
#include "dialog_test.h"
#include "gui_test.h"
#include "media.h"
#include "register_servers.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

namespace {

class PropertyFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  // Opens a fixture in the frame and shows it.
  static void OpenAndShow(TfmMpegProperty &frame, const char *file) {
    ASSERT_EQ(1, frame.OpenPropertyFile(QString::fromStdString(MediaPath(file))));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  }
  QTemporaryDir dir;
};

TEST_F(PropertyFrame, ListsADvdFileAndCopiesItsText) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  const QString path = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  ASSERT_EQ(1, frame.OpenPropertyFile(path));
  ASSERT_EQ(2u, frame.Headings().size());
  EXPECT_EQ("MPEG Video Stream [0xe0]", frame.Headings()[0]->WideCaption());
  EXPECT_EQ("AC3 Stream [0x80]", frame.Headings()[1]->WideCaption());
  EXPECT_EQ("Demultiplex AC3 Stream [0x80] to new file", frame.Headings()[1]->toolTip());
  EXPECT_TRUE(frame.sbSourceRun->isEnabled());

  propview::TFileStreams streams;
  ASSERT_EQ(S_OK, propview::ReadFileStreams(path, &streams));
  EXPECT_EQ(propview::PropertyClipboardText(path, propview::BuildPropertyLines(path, streams)), frame.PropertyText());
  frame.sbCopyClipboard->click();
  EXPECT_EQ(QString::fromStdString(frame.PropertyText()), QApplication::clipboard()->text());
  // Every line is the path, a heading, "name:value" or empty: no line
  // without a name before its colon.
  const QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.endsWith("\r\n\r\n")) << copied.right(20).toStdString();
  for (const QString &l : copied.split("\r\n")) EXPECT_FALSE(l.trimmed().startsWith(':')) << l.toStdString();

  frame.resize(700, 420);
  frame.show();
  QTest::qWait(300);  // the player shows its first picture
  gui::SaveScreenshot(&frame);

  EXPECT_EQ(0, frame.OpenPropertyFile(QString::fromStdString(MediaPath("random.bin"))));
  // The viewer passes the hub's message on.
  const std::u16string es = QString::fromStdString(MediaPath("mp2_48000.mp2")).toStdU16String();
  EXPECT_EQ(1, vcl::SendMessageW(vcl::HandleOf(&frame), DM_SHOWFILEPROPERTY, reinterpret_cast<WPARAM>(es.c_str()), 0));
  ASSERT_EQ(1u, frame.Headings().size());
  EXPECT_EQ("MPEG Audio Stream [0xc0]", frame.Headings()[0]->WideCaption());
}

TEST_F(PropertyFrame, ClickingAHeadingWritesTheStream) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  const QString path = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  ASSERT_EQ(1, frame.OpenPropertyFile(path));
  const QString raw = dir.filePath("out.ac3"), wav = dir.filePath("out.wav");
  QString proposed;
  prompts.AnswerSaveFile(raw, 1, [&](vcl::TFileDialog &d) { proposed = d.FileName; });
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  EXPECT_TRUE(proposed.endsWith("dvd_ac3_ac3_0") || proposed.endsWith("dvd_ac3_ac3_0.ac3")) << proposed.toStdString();
  const auto expected = [&] {
    const std::string out = dir.filePath("ffmpeg.ac3").toStdString();
    trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
                               " -map 0:a:0 -c copy -f ac3 " + trellant::test::ShellQuote(out));
    return apptest::ReadBytes(out);
  }();
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(expected == apptest::ReadBytes(raw.toStdString()));

  // The second filter entry decodes to WAV.
  prompts.AnswerSaveFile(wav, 2);
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  const auto file = apptest::ReadBytes(wav.toStdString());
  ASSERT_GT(file.size(), 44u);
  EXPECT_EQ("RIFF", std::string(file.begin(), file.begin() + 4));
  EXPECT_GT(apptest::WavData(file).size(), 500000u);  // 3 s of 48 kHz stereo
}

// A write that completes but cannot take the target's place (a folder of
// that name appeared meanwhile) says so; a cancel says nothing.
TEST_F(PropertyFrame, AWriteThatCannotReplaceTheTargetSaysSo) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_EQ(1, frame.OpenPropertyFile(QString::fromStdString(MediaPath("dvd_ac3.vob"))));
  const QString target = dir.filePath("out.ac3");
  frame.Runner = [&](TRenderJob &job) {
    QDir().mkpath(target + "/taken");
    return RenderWindowRunner(&frame)(job);
  };
  prompts.AnswerSaveFile(target, 1);
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ(vcl::TScriptedPrompts::kMessageBox, prompts.Asked()[1].kind);
  EXPECT_EQ("Operation stoped", prompts.Asked()[1].caption);
  EXPECT_TRUE(prompts.Asked()[1].text.contains("Can not overwrite")) << prompts.Asked()[1].text.toStdString();
  EXPECT_EQ(QStringList{"out.ac3"}, QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

  frame.Runner = [](TRenderJob &) { return 2; };
  prompts.AnswerSaveFile(dir.filePath("cancelled.ac3"), 1);
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  EXPECT_EQ(3u, prompts.Asked().size());
}

// Cancel counts up to the moment the target is replaced: pressed once the
// stream is written, while the file goes to the disk, it keeps the old file,
// leaves nothing beside it and says nothing.
TEST_F(PropertyFrame, CancelAtTheEndOfWritingKeepsTheOldFile) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_EQ(1, frame.OpenPropertyFile(QString::fromStdString(MediaPath("dvd_ac3.vob"))));
  const QString target = dir.filePath("out.ac3");
  {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the old file");
  }
  static int clicks;
  clicks = 0;
  const auto flush = g_safeSaveFlush;
  g_safeSaveFlush = [](int fd) {
    if (fmRender) {
      fmRender->btCancel->click();
      ++clicks;
    }
    return ::fsync(fd);
  };
  frame.Runner = [&](TRenderJob &job) { return RenderWindowRunner(&frame)(job); };
  prompts.AnswerSaveFile(target, 1);
  prompts.AnswerMessageBox(IDYES);  // the overwrite question
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  g_safeSaveFlush = flush;
  EXPECT_EQ(1, clicks);
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray("the old file"), kept.readAll());
  EXPECT_EQ(QStringList{"out.ac3"}, QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  // The name and the overwrite question, nothing after.
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ("Duplicate Filename", prompts.Asked()[1].caption);
}

// A source whose name nearly fills the file system's limit on a name (250
// bytes): Qt's real save dialog proposes the stream's file within the limit
// (the stem gives way in its middle, the stream's suffix and the extension
// stay) and Save takes it; a name typed longer than the folder takes greys
// Save and the dialog says why, at the usual font and at a larger one.
TEST_F(PropertyFrame, ALongSourceNameGetsAStreamNameWithinTheLimit) {
  const QString source = dir.filePath(QString(246, QLatin1Char('n')) + ".vob");
  ASSERT_EQ(250, QFile::encodeName(QFileInfo(source).fileName()).size());
  ASSERT_TRUE(QFile::copy(QString::fromStdString(MediaPath("dvd_ac3.vob")), source));
  const long limit = ::pathconf(QFile::encodeName(dir.path()).constData(), _PC_NAME_MAX);
  ASSERT_GT(limit, 0);
  gui::TRealPrompts real;
  TfmMpegProperty frame;
  ASSERT_EQ(1, frame.OpenPropertyFile(source));
  gui::AtUsualAndLargerFont([&](const QString &suffix) {
    QString chosen;
    frame.Runner = [&](TRenderJob &job) {
      chosen = QString::fromStdU16String(job.fileName);
      return 2;  // as if cancelled: nothing is written
    };
    QString proposed, message, cut = QStringLiteral("no message");
    bool okAtProposal = false, quietAtProposal = false, okWhenLong = true, messageWhenLong = false, okAgain = false,
         quietAgain = false;
    auto *poll = new QTimer(&frame);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
      auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      QAbstractButton *save = gui::AcceptButton(dialog);
      auto *note = dialog->findChild<QLabel *>(QStringLiteral("lbNameTooLong"));
      if (!edit || !save) return dialog->reject();
      proposed = edit->text();
      okAtProposal = save->isEnabled();
      quietAtProposal = !note || !note->isVisible();
      gui::SaveScreenshot(dialog, QStringLiteral("proposal") + suffix);
      edit->selectAll();
      QTest::keyClicks(edit, QString(limit - 4 + 1, QLatin1Char('x')));  // with ".ac3" one byte too many
      okWhenLong = save->isEnabled();
      messageWhenLong = note && note->isVisible();
      if (note) {
        message = note->text();
        cut = gui::CutText(note);
      }
      gui::SaveScreenshot(dialog, QStringLiteral("too_long") + suffix);
      edit->selectAll();
      QTest::keyClicks(edit, proposed);
      okAgain = save->isEnabled();
      quietAgain = !note || !note->isVisible();
      if (okAgain) QTest::mouseClick(save, Qt::LeftButton);
      else dialog->reject();
    });
    poll->start();
    gui::TDialogWatchdog watchdog(60000);
    frame.Headings()[1]->OnClick(frame.Headings()[1]);
    watchdog.Stop();

    const QString saved = proposed.endsWith(".ac3") ? proposed : proposed + ".ac3";
    EXPECT_LE(QFile::encodeName(saved).size(), limit) << saved.toStdString();
    EXPECT_TRUE(saved.startsWith("nnnnnnnnnn")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith("nnnnnnnnnn_ac3_0.ac3")) << saved.toStdString();
    EXPECT_TRUE(okAtProposal);
    EXPECT_TRUE(quietAtProposal);
    EXPECT_FALSE(okWhenLong);
    EXPECT_TRUE(messageWhenLong);
    EXPECT_TRUE(message.contains("too long")) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::number(limit))) << message.toStdString();
    EXPECT_EQ("", cut.toStdString());
    EXPECT_TRUE(okAgain);
    EXPECT_TRUE(quietAgain);
    EXPECT_EQ(dir.filePath(saved).toStdString(), chosen.toStdString());
  });
}

// The area is the player's own size (at least two thirds of the panel's
// height), the player centred in it; the panel beside a narrow area, over a
// wide one at its home place near the area's right and bottom edges (both
// limited by the screen).
TEST_F(PropertyFrame, PanelBesideANarrowAreaAndOverAWideOne) {
  vcl::TScriptedPrompts prompts;
  struct Case {
    const char *file;
    bool overlaid;
  };
  for (const Case &c : {Case{"vcd.mpg", false}, Case{"dvd_ac3.vob", true}}) {
    SCOPED_TRACE(c.file);
    TfmMpegProperty frame;
    ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, c.file));
    const QRect area = frame.PlayerArea();
    const QRect player = frame.mpPlayer->geometry();
    const int panelWidth = frame.sbProperty->width();
    EXPECT_EQ(frame.plControl->height(), area.top());
    EXPECT_EQ(player.width(), area.width());
    EXPECT_GE(area.height(), player.height());
    EXPECT_LE(std::abs(player.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(player.center().y() - area.center().y()), 1);
    EXPECT_EQ(c.overlaid, frame.PanelOverlaid());
    EXPECT_EQ(c.overlaid, area.width() > 2 * panelWidth);
    EXPECT_EQ(frame.PanelHome(), frame.sbProperty->geometry());
    if (!c.overlaid) {
      EXPECT_EQ(QRect(area.right() + 1, area.top(), panelWidth, area.height()), frame.sbProperty->geometry());
      EXPECT_EQ(QFrame::NoFrame, frame.sbProperty->frameShape());
      EXPECT_EQ(QSize(area.width() + panelWidth, area.bottom() + 1), frame.size());
    } else {
      const QSize screen = frame.screen()->geometry().size();
      const int right = std::min(area.right() + 1, screen.width());
      const int bottom = std::min(area.bottom() + 1, screen.height());
      EXPECT_EQ(right - 20, frame.PanelHome().right() + 1);
      EXPECT_EQ(bottom / 2, frame.PanelHome().top());
      EXPECT_EQ(bottom - 20, frame.PanelHome().bottom() + 1);
      EXPECT_NE(QFrame::NoFrame, frame.sbProperty->frameShape());
      EXPECT_EQ(QSize(area.width(), area.bottom() + 1), frame.size());
      EXPECT_GT(frame.sbProperty->y(), player.top());  // over the player
    }
    gui::SaveScreenshot(&frame, c.overlaid ? "overlaid" : "beside");
  }
  // Without video: no player, the area as wide as the control panel needs
  // beside the panel.
  TfmMpegProperty audio;
  ASSERT_EQ(1, audio.OpenPropertyFile(QString::fromStdString(MediaPath("mp2_48000.mp2"))));
  EXPECT_FALSE(audio.mpPlayer->isVisibleTo(&audio));
  EXPECT_FALSE(audio.PanelOverlaid());
  EXPECT_EQ(std::max(0, audio.ControlPanelMinWidth() - audio.sbProperty->width()), audio.PlayerArea().width());
  EXPECT_GE(audio.width(), audio.ControlPanelMinWidth());
  // Every transport control and a usable position bar fit in it.
  audio.show();
  QCoreApplication::processEvents();
  EXPECT_LE(audio.aaCapture->geometry().right() + 1, audio.tbSource->x());
  EXPECT_EQ(audio.width() - 5, audio.tbSource->geometry().right() + 1);
  EXPECT_GE(audio.tbSource->width(), 60);
}

// The information panel at its default size and with a larger font: every
// name and value whole inside the panel and the frame, rows apart.
TEST_F(PropertyFrame, InformationPanelShowsEveryValueWhole) {
  vcl::TScriptedPrompts prompts;
  for (const double scale : {1.0, 1.6}) {
    for (const char *file : {"dvd_ac3.vob", "vcd.mpg", "mp2_48000.mp2"}) {
      SCOPED_TRACE(std::string(file) + (scale > 1 ? " large font" : ""));
      TfmMpegProperty frame;
      QFont font = frame.font();
      font.setPointSizeF(font.pointSizeF() * scale);
      frame.setFont(font);
      ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, file));
      QWidget *content = frame.sbProperty->widget();
      ASSERT_NE(nullptr, content);
      EXPECT_EQ("", gui::LayoutFaults(content).join(u'\n').toStdString());
      EXPECT_LE(content->width(), frame.sbProperty->viewport()->width());
      EXPECT_LE(frame.sbProperty->geometry().right(), frame.rect().right());
      ASSERT_FALSE(frame.ValueLabels().empty());
      gui::SaveScreenshot(&frame, QString::fromLatin1(file).replace('.', '_') + (scale > 1 ? "_large" : ""));
    }
  }
}

// At the default size, where the panel lies over the picture, every value
// of a DVD file with AC-3 audio shows its whole text; where the frame's edge
// comes into the panel (the panel sliding out, a frame narrower than its
// layout) a value shows as much of its start as fits, elided, never nothing;
// a panel at rest in a narrowed frame stays whole inside it.
TEST_F(PropertyFrame, NoValueIsCutAway) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, "dvd_ac3.vob"));
  ASSERT_TRUE(frame.PanelOverlaid());
  frame.tmSource->stop();
  frame.tmPropertyPanelShift->stop();
  QCoreApplication::processEvents();
  std::vector<QString> whole;
  for (const QLabel *l : frame.ValueLabels()) whole.push_back(l->text());
  // What shows of the values (every second label; the others are names).
  auto faults = [&](bool elisionAllowed) {
    QStringList out;
    const QWidget *view = frame.sbProperty->viewport();
    const int right = std::min(frame.width(), view->mapTo(&frame, QPoint(view->width(), 0)).x());
    for (size_t i = 1; i < frame.ValueLabels().size(); i += 2) {
      const QLabel *value = frame.ValueLabels()[i];
      if (whole[i].trimmed().isEmpty()) continue;
      const QString what = frame.ValueLabels()[i - 1]->text() + QStringLiteral(" \"") + whole[i] + QStringLiteral("\"");
      const QString text = value->text();
      if (!value->isVisibleTo(&frame) || text.isEmpty()) out << what + QStringLiteral(" is not shown");
      else if (text != whole[i] && !(elisionAllowed && text.size() > 1 && text.endsWith(QChar(0x2026)) &&
                                    whole[i].startsWith(text.chopped(1))))
        out << what + QStringLiteral(" shows \"%1\"").arg(text);
      else if (value->sizeHint().width() > value->width())
        out << what + QStringLiteral(" needs %1 px, has %2").arg(value->sizeHint().width()).arg(value->width());
      else if (value->mapTo(&frame, QPoint(value->width(), 0)).x() > right)
        out << what + QStringLiteral(" runs past the panel's edge");
    }
    return out.join(u'\n').toStdString();
  };
  EXPECT_EQ("", faults(false)) << "at home";

  // Out by 60 px: the widest values reach past the frame's edge.
  const int home = frame.sbProperty->x();
  while (frame.sbProperty->x() < home + 60) QMetaObject::invokeMethod(frame.tmPropertyPanelShift, "timeout");
  EXPECT_EQ("", faults(true)) << "sliding";
  gui::SaveScreenshot(&frame, "sliding");
  frame.ShowPropertyPanel();
  EXPECT_EQ("", faults(false)) << "back home";

  // The frame held 60 px narrower than its layout.
  frame.resize(frame.width() - 60, frame.height());
  QCoreApplication::processEvents();
  EXPECT_EQ("", faults(true)) << "narrower";
  gui::SaveScreenshot(&frame, "narrower");

  // The window narrowed by the user as far as it goes: the panel at rest
  // comes in with the frame's edge, every value whole.
  frame.resize(frame.minimumWidth(), frame.height());
  QCoreApplication::processEvents();
  ASSERT_LT(frame.width(), frame.PlayerArea().width() - 200);
  EXPECT_EQ("", faults(false)) << "narrowest";
  EXPECT_EQ(frame.width() - 20, frame.sbProperty->geometry().right() + 1);
  EXPECT_EQ(frame.PanelHome(), frame.sbProperty->geometry());
  gui::SaveScreenshot(&frame, "narrowest");
}

// The control panel: the volume bar 5 px from the right edge, the duration
// 5 px left of it, the position bar stretched to 5 px from the edge.
TEST_F(PropertyFrame, ControlPanelFollowsItsWidth) {
  TfmMpegProperty frame;
  frame.show();
  for (int width : {700, 1000}) {
    frame.resize(width, 400);
    EXPECT_EQ(width, frame.plControl->width());
    EXPECT_EQ(width - 5, frame.tbVolume->geometry().right() + 1);
    EXPECT_EQ(frame.tbVolume->x() - 5, frame.lbSourceDuration->geometry().right() + 1);
    EXPECT_EQ(width - 5, frame.tbSource->geometry().right() + 1);
  }
  // Room for the second row's labels and volume bar, and for the first row's
  // buttons with a usable position bar.
  EXPECT_GE(frame.ControlPanelMinWidth(), frame.lbSourceTime->sizeHint().width() +
                                              frame.lbSourceDuration->sizeHint().width() + frame.tbVolume->width() + 15);
  EXPECT_GE(frame.ControlPanelMinWidth(), frame.aaCapture->geometry().right() + 1 + 3 + 60 + 5);
  // Narrower is refused.
  frame.resize(frame.ControlPanelMinWidth() - 50, 400);
  EXPECT_EQ(frame.ControlPanelMinWidth(), frame.width());
}

// While the player runs, the fifth tick after the last pointer activity
// starts the slide; the panel moves 5 px a step until its left edge reaches
// the area's right edge, and comes back at once when the pointer moves into
// the band at its right edge (also over the player) or into the panel.
TEST_F(PropertyFrame, OverlaidPanelSlidesOutAndComesBack) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, "dvd_ac3.vob"));
  ASSERT_TRUE(frame.PanelOverlaid());
  QTRY_COMPARE(frame.mpPlayer->Status(), 2);
  frame.tmSource->stop();  // ticks come from the test
  const QRect home = frame.PanelHome();
  const int edge = frame.PlayerArea().right() + 1;
  auto tick = [&] { QMetaObject::invokeMethod(frame.tmSource, "timeout"); };
  // The clip is 3 s long; a loaded machine gets to its end before the test is
  // through, and a stop there would end the countdown: it plays in a loop.
  frame.mpPlayer->OnComplete = [](TMpegPlayer *player) { player->SetPosition(0); };
  auto slideOut = [&] {
    EXPECT_EQ(10, frame.PanelCountdown());
    for (int n = 1; n <= 4; ++n) tick();
    EXPECT_FALSE(frame.tmPropertyPanelShift->isActive());
    tick();
    EXPECT_TRUE(frame.tmPropertyPanelShift->isActive());
    EXPECT_EQ(50, frame.tmPropertyPanelShift->interval());
    QMetaObject::invokeMethod(frame.tmPropertyPanelShift, "timeout");
    EXPECT_EQ(home.x() + 5, frame.sbProperty->x());
    EXPECT_EQ(home.y(), frame.sbProperty->y());
    // The remaining steps come from the test too: a busy machine's video
    // repaints can hold the timer back for seconds.
    for (int n = 0; n < 1000 && frame.tmPropertyPanelShift->isActive(); ++n)
      QMetaObject::invokeMethod(frame.tmPropertyPanelShift, "timeout");
    EXPECT_EQ(edge, frame.sbProperty->x());
    EXPECT_FALSE(frame.tmPropertyPanelShift->isActive());
  };
  slideOut();
  // A move over the player away from the band changes nothing.
  QTest::mouseMove(frame.mpPlayer, QPoint(10, 10));
  QCoreApplication::processEvents();
  EXPECT_EQ(edge, frame.sbProperty->x());
  // Into the band, over the player: back home at once.
  const QPoint band(home.right() + 1 - 5, frame.PlayerArea().top() + 20);
  QTest::mouseMove(frame.mpPlayer, frame.mpPlayer->mapFrom(&frame, band));
  QTRY_COMPARE(frame.sbProperty->pos(), home.topLeft());
  EXPECT_EQ(10, frame.PanelCountdown());

  // Pointer moves into the panel stop a slide under way.
  slideOut();
  frame.PointerMoved(QPoint(edge + 2, home.y() + 5));  // in the band, right of the slid panel
  EXPECT_EQ(home.topLeft(), frame.sbProperty->pos());
  for (int n = 1; n <= 5; ++n) tick();
  QMetaObject::invokeMethod(frame.tmPropertyPanelShift, "timeout");
  ASSERT_EQ(home.x() + 5, frame.sbProperty->x());
  frame.PointerMoved(frame.sbProperty->geometry().center());
  EXPECT_EQ(home.topLeft(), frame.sbProperty->pos());
  EXPECT_FALSE(frame.tmPropertyPanelShift->isActive());

  // A paused player counts nothing down.
  frame.mpPlayer->Pause();
  QTRY_COMPARE(frame.mpPlayer->Status(), 1);
  for (int n = 1; n <= 6; ++n) tick();
  EXPECT_EQ(10, frame.PanelCountdown());
  EXPECT_FALSE(frame.tmPropertyPanelShift->isActive());
}

// While the overlaid panel slides out past the frame's right edge, no value,
// name, heading or button of it is shown cut at that edge: a value is elided
// to what fits, anything else that would be cut is not shown until the panel
// is back.
TEST_F(PropertyFrame, SlidingPanelShowsNoTextCutAtTheEdge) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, "dvd_ac3.vob"));
  ASSERT_TRUE(frame.PanelOverlaid());
  frame.tmSource->stop();
  frame.tmPropertyPanelShift->stop();
  QWidget *content = frame.sbProperty->widget();
  ASSERT_NE(nullptr, content);
  std::vector<QWidget *> texts{frame.sbCopyClipboard};
  for (QLabel *l : frame.ValueLabels()) texts.push_back(l);
  for (QWidget *h : frame.Headings()) texts.push_back(h);
  // What shows of the panel's texts at the frame's right edge, and how many show.
  auto cut = [&](int &shown) {
    QStringList faults;
    shown = 0;
    for (QWidget *w : texts) {
      if (!w->isVisibleTo(&frame)) continue;
      ++shown;
      const int right = w->mapTo(&frame, QPoint(w->width(), 0)).x();
      if (right > frame.width()) faults << QStringLiteral("%1 \"%2\" ends at %3, the frame at %4")
                                               .arg(QString::fromLatin1(w->metaObject()->className()))
                                               .arg(w->property("text").toString())
                                               .arg(right)
                                               .arg(frame.width());
    }
    return faults.join(u'\n').toStdString();
  };
  int all = 0, shown = 0;
  EXPECT_EQ("", cut(all));
  EXPECT_EQ(static_cast<int>(texts.size()), all);
  const int edge = frame.PlayerArea().right() + 1;
  int steps = 0;
  frame.tmPropertyPanelShift->start();
  while (frame.tmPropertyPanelShift->isActive() && steps++ < 1000) {
    QMetaObject::invokeMethod(frame.tmPropertyPanelShift, "timeout");
    EXPECT_EQ("", cut(shown)) << "at " << frame.sbProperty->x();
    if (frame.sbProperty->x() == edge - 60) gui::SaveScreenshot(&frame, "sliding");
  }
  EXPECT_EQ(edge, frame.sbProperty->x());
  frame.tmPropertyPanelShift->stop();
  // Back home: everything shows again.
  frame.ShowPropertyPanel();
  EXPECT_EQ("", cut(shown));
  EXPECT_EQ(all, shown);
}

// A notch scrolls the desktop's number of lines of the list (delta / 120
// notches), a turn away from the user towards the top.
TEST_F(PropertyFrame, WheelOverThePanelScrollsLinesANotch) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(frame, "dvd_ac3.vob"));
  QScrollBar *bar = frame.sbProperty->verticalScrollBar();
  // The list's line pitch: the least distance between two labels' rows.
  int pitch = INT_MAX;
  const auto &labels = frame.ValueLabels();
  for (size_t i = 1; i < labels.size(); ++i)
    if (const int d = labels[i]->y() - labels[i - 1]->y(); d > 0) pitch = std::min(pitch, d);
  ASSERT_LT(pitch, INT_MAX);
  const int notch = pitch * QApplication::wheelScrollLines();
  ASSERT_GE(bar->maximum(), 2 * notch) << "the list must scroll two notches";
  int expected = bar->maximum() / 2;
  bar->setValue(expected);
  auto wheel = [&](QWidget *target, int delta) {
    const QPoint at(5, 5);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  struct Step {
    int delta, notches;  // notches towards the top
  };
  // Parts of a notch (touchpads, fine-grained wheels) add up to whole ones.
  for (const Step &s : {Step{120, 1}, Step{-240, -2}, Step{40, 0}, Step{40, 0}, Step{40, 1}, Step{-100, 0},
                        Step{-139, -1}, Step{359, 2}}) {
    wheel(frame.sbProperty->viewport(), s.delta);
    expected = std::clamp(expected - s.notches * notch, 0, bar->maximum());
    EXPECT_EQ(expected, bar->value()) << s.delta;
  }
  // Over a label of the list as well.
  ASSERT_FALSE(labels.empty());
  wheel(labels.front(), -120);
  EXPECT_EQ(std::min(expected + notch, bar->maximum()), bar->value());
}

// A thumbnail with a stream kind opens its file; one without is refused.
TEST_F(PropertyFrame, DroppedThumbnailOpensItsFile) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  const QString dvd = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  ASSERT_EQ(1, frame.OpenPropertyFile(dvd));
  frame.show();
  TMpegImage audio, random, undecoded;
  audio.SetFileName(QString::fromStdString(MediaPath("mp2_48000.mp2")));
  audio.Decode();
  ASSERT_NE(0u, audio.KindFlags());
  random.SetFileName(QString::fromStdString(MediaPath("random.bin")));
  random.Decode();
  ASSERT_EQ(0u, random.KindFlags());
  undecoded.SetFileName(QString::fromStdString(MediaPath("vcd.mpg")));
  auto &drag = vcl::TDragManager::Instance();
  QObject other;
  for (QObject *refused : {static_cast<QObject *>(&random), static_cast<QObject *>(&undecoded), &other}) {
    drag.BeginDrag(refused);
    EXPECT_FALSE(drag.Over(frame.sbProperty->viewport(), QPoint(5, 5)));
    EXPECT_FALSE(drag.Drop(&frame, QPoint(5, 5)));
    EXPECT_EQ(dvd, frame.FileName());
  }
  // Anywhere on the frame, also over its player and its list.
  drag.BeginDrag(&audio);
  EXPECT_TRUE(drag.Over(frame.mpPlayer, QPoint(5, 5)));
  EXPECT_TRUE(drag.Drop(frame.sbProperty->viewport(), QPoint(5, 5)));
  EXPECT_EQ(audio.FileName(), frame.FileName());
  ASSERT_EQ(1u, frame.Headings().size());
  EXPECT_EQ("MPEG Audio Stream [0xc0]", frame.Headings()[0]->WideCaption());
}

}  // namespace

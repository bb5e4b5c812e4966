// The multiplex front end's frame: entries with their stream lists, the
// file-in-use answer, clearing, and a write through the save dialog
// (scripted) and the real render window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QTest>
#include <QTemporaryDir>

#include "Bendimar.h"
#include "Movieimage.h"
#include "RenderWindowRunner.h"
#include "filters/common/GraphHelpers.h"
#include "../save_support.h"
#include "dialog_test.h"
#include "gui_test.h"
#include "media.h"
#include "register_servers.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

class MultiplexFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so", "Bendimar.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  static QString Media(const char *name) { return QString::fromStdString(MediaPath(name)); }
  QTemporaryDir dir;
};

LRESULT InUse(TfmBendimar &frame, const QString &path) {
  const std::u16string wide = path.toStdU16String();
  return vcl::SendMessageW(vcl::HandleOf(&frame), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(wide.c_str()), 0);
}

TEST_F(MultiplexFrame, ThreeFilesWrittenThroughTheDialog) {
  vcl::TScriptedPrompts prompts;
  TfmBendimar frame;
  frame.resize(760, 460);
  frame.show();
  ASSERT_TRUE(frame.AddFile(Media("mpeg2_progressive.m2v")));
  ASSERT_TRUE(frame.AddFile(Media("pcm_48000.wav")));
  ASSERT_TRUE(frame.AddFile(Media("ac3_stereo.ac3")));
  EXPECT_FALSE(frame.AddFile(Media("random.bin")));
  ASSERT_EQ(3, frame.EntryCount());
  EXPECT_EQ("pcm_48000.wav", frame.NameLabel(1)->WideCaption());
  EXPECT_FALSE(frame.btMultiplex->isEnabled());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, frame.StreamList(i)->count());
    frame.SetStreamChecks(i, {true});
    EXPECT_EQ(std::vector<bool>{true}, frame.StreamList(i)->Checks());
  }
  EXPECT_TRUE(frame.btMultiplex->isEnabled());
  EXPECT_EQ(3, frame.Graph().ConnectedInputs());
  EXPECT_NE("00:00:00", frame.lbRenderDuration->text());
  QTest::qWait(300);  // the paused preview shows its first picture
  gui::SaveScreenshot(&frame);

  EXPECT_EQ(1, InUse(frame, Media("pcm_48000.wav")));
  EXPECT_EQ(0, InUse(frame, Media("pcm_44100.wav")));

  const QString target = dir.filePath("combined.mpg");
  vcl::TFileDialog seen;
  prompts.AnswerSaveFile(target, 1, [&](vcl::TFileDialog &d) { seen = d; });
  frame.btMultiplexClick();
  EXPECT_EQ("Save Mpeg File as...", seen.Title);
  EXPECT_EQ("mpeg2_progressive_new", QFileInfo(seen.FileName).fileName());
  EXPECT_TRUE(seen.Filter.startsWith("Mpeg Files (*.mpg;*.mpeg)")) << seen.Filter.toStdString();
  std::string codecs;
  for (char c : RunCapture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           ShellQuote(target.toStdString())))
    if (c != ',' && !(c == '\n' && (codecs.empty() || codecs.back() == '\n'))) codecs += c;
  EXPECT_EQ("mpeg2video\npcm_dvd\nac3\n", codecs);
  // The preview is back after the write.
  CComPtr<IPin> packets;
  ASSERT_EQ(S_OK, frame.Graph().Multiplexer()->FindPin(u"Video Preview Out", &packets));
  EXPECT_EQ(S_OK, IsPinConnected(packets));

  // Removing the middle entry moves the third into its place.
  const int secondTop = frame.Thumbnail(1)->y();
  frame.RemoveEntry(1);
  ASSERT_EQ(2, frame.EntryCount());
  EXPECT_EQ(secondTop, frame.Thumbnail(1)->y());
  EXPECT_EQ(2, frame.Graph().ConnectedInputs());

  prompts.AnswerMessageBox(IDNO);
  EXPECT_FALSE(frame.ClearProject(true));
  EXPECT_EQ(2, frame.EntryCount());
  prompts.AnswerMessageBox(IDYES);
  EXPECT_TRUE(frame.ClearProject(true));
  EXPECT_EQ(0, frame.EntryCount());
  EXPECT_FALSE(frame.btClear->isEnabled());
  EXPECT_FALSE(frame.btMultiplex->isEnabled());
}

// A write that completes but cannot take the target's place (a folder of
// that name appeared meanwhile) says so; a cancel says nothing.
TEST_F(MultiplexFrame, AWriteThatCannotReplaceTheTargetSaysSo) {
  vcl::TScriptedPrompts prompts;
  TfmBendimar frame;
  frame.show();
  ASSERT_TRUE(frame.AddFile(Media("mpeg2_progressive.m2v")));
  frame.SetStreamChecks(0, {true});
  const QString target = dir.filePath("out.mpg");
  frame.Runner = [&](TRenderJob &job) {
    QDir().mkpath(target + "/taken");
    return RenderWindowRunner(&frame)(job);
  };
  prompts.AnswerSaveFile(target, 1);
  frame.btMultiplexClick();
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ(vcl::TScriptedPrompts::kMessageBox, prompts.Asked()[1].kind);
  EXPECT_TRUE(prompts.Asked()[1].text.contains("Can not overwrite")) << prompts.Asked()[1].text.toStdString();
  EXPECT_TRUE(QFileInfo(target).isDir());
  EXPECT_EQ(QStringList{"out.mpg"}, QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

  frame.Runner = [](TRenderJob &) { return 2; };
  prompts.AnswerSaveFile(dir.filePath("cancelled.mpg"), 1);
  frame.btMultiplexClick();
  EXPECT_EQ(3u, prompts.Asked().size());
}

// Alt+Enter reaches the visible frame as DM_TOGGLEFULLSCREEN: the preview
// goes full screen and back.
TEST_F(MultiplexFrame, ToggleFullScreenSwitchesThePreview) {
  TfmBendimar frame;
  frame.show();
  ASSERT_TRUE(frame.AddFile(Media("mpeg2_progressive.m2v")));
  frame.SetStreamChecks(0, {true});
  ASSERT_FALSE(frame.mpRender->GetFullScreen());
  EXPECT_EQ(1, vcl::SendMessageW(vcl::HandleOf(&frame), DM_TOGGLEFULLSCREEN, 0, 0));
  EXPECT_TRUE(frame.mpRender->GetFullScreen());
  EXPECT_EQ(1, vcl::SendMessageW(vcl::HandleOf(&frame), DM_TOGGLEFULLSCREEN, 0, 0));
  EXPECT_FALSE(frame.mpRender->GetFullScreen());
}

TEST_F(MultiplexFrame, ThumbnailsDropOntoTheBoxOrAnEntry) {
  TfmBendimar frame;
  frame.show();
  TMpegImage video, audio, random;
  video.SetFileName(Media("mpeg2_progressive.m2v"));
  audio.SetFileName(Media("ac3_stereo.ac3"));
  random.SetFileName(Media("random.bin"));
  auto &drag = vcl::TDragManager::Instance();
  drag.BeginDrag(&video);
  EXPECT_TRUE(drag.Over(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  EXPECT_TRUE(drag.Drop(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  ASSERT_EQ(1, frame.EntryCount());
  // Onto the first entry's list: added like a drop onto the box.
  drag.BeginDrag(&audio);
  drag.Drop(frame.StreamList(0), QPoint(5, 5));
  ASSERT_EQ(2, frame.EntryCount());
  EXPECT_EQ("ac3_stereo.ac3", frame.NameLabel(1)->WideCaption());
  EXPECT_GT(frame.Thumbnail(1)->y(), frame.StreamList(0)->geometry().bottom());
  // A file that opens neither way adds nothing.
  drag.BeginDrag(&random);
  drag.Drop(frame.MultiplexScrollBox->viewport(), QPoint(20, 300));
  EXPECT_EQ(2, frame.EntryCount());
  // Something that is not a thumbnail is refused.
  QObject other;
  drag.BeginDrag(&other);
  EXPECT_FALSE(drag.Over(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  drag.Cancel();
}

// An entry's picture is drawn for the entry's small thumbnail, whole: the
// audio picture of a WAV file and a video picture both fill it without being
// cut at its right or bottom edge.
TEST_F(MultiplexFrame, EntryPicturesAreWhole) {
  TfmBendimar frame;
  frame.show();
  ASSERT_TRUE(frame.AddFile(Media("pcm_44100.wav")));
  ASSERT_TRUE(frame.AddFile(Media("vcd.mpg")));
  QApplication::processEvents();
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    QWidget *thumb = frame.Thumbnail(n);
    ASSERT_NE(nullptr, thumb);
    EXPECT_EQ(QSize(52, 39), thumb->size());
    const QImage shot = thumb->grab().toImage();
    if (n == 0) {
      // The WAV picture's coloured ground, scaled into the thumbnail: it
      // stops short of every edge and spans most of the picture.
      QRect ground;
      for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
          const QColor c = shot.pixelColor(x, y);
          if (c.red() > 0x60 && c.red() < 0xA0 && c.green() < 0x60 && c.blue() > 0x80) ground |= QRect(x, y, 1, 1);
        }
      ASSERT_FALSE(ground.isEmpty());
      EXPECT_GT(ground.left(), 0);
      EXPECT_GT(ground.top(), 0);
      EXPECT_LT(ground.right(), shot.width() - 1);
      EXPECT_LT(ground.bottom(), shot.height() - 1);
      EXPECT_GT(ground.width(), shot.width() * 2 / 3);
      EXPECT_GT(ground.height(), shot.height() * 2 / 3);
    } else {
      // The picture reaches the bottom right corner (not cut to its top left).
      const auto *image = dynamic_cast<TMovieImage *>(thumb);
      ASSERT_NE(nullptr, image);
      EXPECT_EQ(thumb->size(), image->Picture().size());
    }
  }
  gui::SaveScreenshot(&frame);
}

TEST_F(MultiplexFrame, ViewPostsACopyOfTheFileName) {
  vcl::TScriptedPrompts prompts;
  QObject main;
  QString received;
  vcl::TWindowHandle handle(&main, [&](vcl::TMessage &m) {
    if (m.Msg != DM_SHOWFILEPROPERTY) return false;
    received = QString::fromUtf16(reinterpret_cast<const char16_t *>(m.WParam));
    return true;
  });
  TfmBendimar frame;
  frame.MainWindow = handle.Handle();
  ASSERT_TRUE(frame.AddFile(Media("ac3_stereo.ac3")));
  QTest::mouseDClick(frame.Thumbnail(0), Qt::LeftButton);
  // The entry goes before the message arrives: the message has its own copy.
  frame.RemoveEntry(0);
  QTRY_COMPARE(received, Media("ac3_stereo.ac3"));
}

using savetest::NavigationPacks;

// A frame showing an entry of a DVD file with all its streams checked.
void ShowDvdEntry(TfmBendimar &frame, const QString &file) {
  frame.resize(760, 460);
  frame.show();
  ASSERT_TRUE(frame.AddFile(file));
  frame.SetStreamChecks(0, std::vector<bool>(static_cast<size_t>(frame.StreamList(0)->count()), true));
  ASSERT_TRUE(frame.Graph().HasDvdCompliance());
}

// The box on the left, the player right of it (the frame less 50, at most
// 350), the panel under the player with its right-hand controls 4 pixels
// from its right edge; a panel never narrower than lbRenderTime's right edge.
TEST_F(MultiplexFrame, LayoutOfAWideAndANarrowFrame) {
  TfmBendimar frame;
  frame.show();
  struct Case {
    int width, box, player;
  } cases[] = {{760, 410, 350}, {400, 50, 350}, {300, 50, 250}, {80, 50, 30}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    frame.resize(c.width, 460);
    QApplication::processEvents();
    EXPECT_EQ(QRect(0, 0, c.box, 460), frame.MultiplexScrollBox->geometry());
    // The player keeps its own minimum width.
    const int player = std::max(c.player, frame.mpRender->minimumWidth());
    EXPECT_EQ(QRect(c.box, 0, player, 460 - frame.plRenderControl->height()), frame.mpRender->geometry());
    const QRect panel = frame.plRenderControl->geometry();
    EXPECT_EQ(c.box, panel.left());
    EXPECT_EQ(460, panel.bottom() + 1);
    EXPECT_EQ(41, panel.height());
    EXPECT_EQ(std::max(player, frame.lbRenderTime->geometry().right() + 1), panel.width());
    EXPECT_EQ(panel.width() - 4, frame.btMultiplex->geometry().right() + 1);
    EXPECT_EQ(panel.width() - 4, frame.lbRenderDuration->geometry().right() + 1);
    EXPECT_EQ(frame.btMultiplex->x() - 4, frame.imgResultNowLabel->geometry().right() + 1);
    for (QWidget *w : {static_cast<QWidget *>(frame.sbRenderRun), static_cast<QWidget *>(frame.sbRenderStop),
                       static_cast<QWidget *>(frame.btClear), static_cast<QWidget *>(frame.btMultiplex)})
      EXPECT_LE(w->geometry().bottom() + 1, panel.height()) << w->objectName().toStdString();
    if (c.width == 760) gui::SaveScreenshot(&frame, "wide");
  }
  // No panel narrower than lbRenderTime's right edge, and always its height.
  int width = 1, height = 200;
  EXPECT_TRUE(frame.plRenderControlCanResize(width, height));
  EXPECT_EQ(frame.lbRenderTime->geometry().right() + 1, width);
  EXPECT_EQ(41, height);
}

// What a stream item draws right of its check box's left edge, besides the
// box: nothing, when every field stays whole in the room left of the box.
// One line per item that draws there.
QStringList DrawnBesideTheCheckBoxes(TRightCheckListBox *list) {
  QStringList faults;
  const QImage shot = list->grab().toImage();
  const QColor ground = list->palette().color(QPalette::Button);
  for (int row = 0; row < list->count(); ++row) {
    const QRect item = list->visualItemRect(list->item(row)).adjusted(1, 1, -1, -1);  // inside the bevel
    const QRect box = list->CheckBoxRect(row);
    if (!item.contains(box)) faults << QStringLiteral("row %1: the check box leaves its item").arg(row);
    const QRect pen = box.adjusted(-1, -1, 1, 1);
    int drawn = 0;
    for (int y = item.top(); y <= item.bottom(); ++y)
      for (int x = std::max(item.left(), pen.left() - 1); x <= item.right(); ++x)
        if (!pen.contains(x, y) && shot.pixelColor(x, y) != ground) ++drawn;
    if (drawn) faults << QStringLiteral("row %1: %2 pixels of text beside or under the check box").arg(row).arg(drawn);
    if (list->visualItemRect(list->item(row)).bottom() >= list->height())
      faults << QStringLiteral("row %1: below the list's bottom").arg(row);
  }
  return faults;
}

// The stream items of a box as narrow as the main window's default gives it,
// also with a larger font: each field whole, left of the check box (a field
// longer than the room wraps), every item inside its list.
TEST_F(MultiplexFrame, StreamTextsStayWholeLeftOfTheirCheckBoxes) {
  for (const double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale > 1 ? "large font" : "default font");
    TfmBendimar frame;
    QFont font = frame.font();
    font.setPointSizeF(font.pointSizeF() * scale);
    frame.setFont(font);
    frame.resize(618, 420);
    frame.show();
    for (const char *file : {"mpeg2_progressive.m2v", "mp2_44100.mp2", "ac3_stereo.ac3", "dvd_ac3.vob"})
      ASSERT_TRUE(frame.AddFile(Media(file))) << file;
    QApplication::processEvents();
    for (int n = 0; n < frame.EntryCount(); ++n) {
      TRightCheckListBox *list = frame.StreamList(n);
      EXPECT_EQ("", DrawnBesideTheCheckBoxes(list).join(u'\n').toStdString()) << n;
      EXPECT_EQ(list->ContentHeight(), list->height()) << n;
    }
    EXPECT_EQ("", gui::LayoutFaults(frame.MultiplexScrollBox->widget()).join(u'\n').toStdString());
    gui::SaveScreenshot(&frame, scale > 1 ? "large" : "default");
  }
}

// Entries made before the frame grows (the main window maximised) or shrinks
// take the box's new width as entries made after it do, and stay one below
// the other.
TEST_F(MultiplexFrame, EntriesFollowTheBoxWidth) {
  TfmBendimar frame;
  frame.resize(618, 420);
  frame.show();
  for (const char *file : {"mpeg2_progressive.m2v", "mp2_44100.mp2"}) ASSERT_TRUE(frame.AddFile(Media(file))) << file;
  for (const int width : {1100, 560, 900}) {
    SCOPED_TRACE(width);
    frame.resize(width, 420);
    QApplication::processEvents();
    QWidget *box = frame.MultiplexScrollBox->widget();
    ASSERT_TRUE(frame.AddFile(Media("ac3_stereo.ac3")));
    const int last = frame.EntryCount() - 1;
    for (int n = 0; n < last; ++n) {
      EXPECT_EQ(frame.StreamList(last)->width(), frame.StreamList(n)->width()) << n;
      EXPECT_EQ(frame.NameLabel(last)->width(), frame.NameLabel(n)->width()) << n;
      EXPECT_EQ(frame.StreamList(n)->ContentHeight(), frame.StreamList(n)->height()) << n;
      EXPECT_EQ("", DrawnBesideTheCheckBoxes(frame.StreamList(n)).join(u'\n').toStdString()) << n;
    }
    EXPECT_EQ(box->width() - frame.StreamList(last)->x() - 25, frame.StreamList(last)->width());
    EXPECT_EQ("", gui::LayoutFaults(box).join(u'\n').toStdString());
    EXPECT_EQ(frame.StreamList(last)->geometry().bottom() + 10, box->height());
  }
}

// The buttons carry the style's pictures, as in the other workspaces; the
// run button shows its second picture (pause) while the player runs.
TEST_F(MultiplexFrame, ButtonPicturesAndTheRunButtonsSecondPicture) {
  TfmBendimar frame;
  frame.resize(760, 460);
  frame.show();
  auto picture = [&](QStyle::StandardPixmap kind) { return frame.style()->standardIcon(kind).pixmap(16).toImage(); };
  auto shown = [](QToolButton *b) { return b->icon().pixmap(16).toImage(); };
  EXPECT_EQ(picture(QStyle::SP_MediaPlay), shown(frame.sbRenderRun));
  EXPECT_EQ(picture(QStyle::SP_MediaPause), shown(frame.sbRenderPause));
  EXPECT_EQ(picture(QStyle::SP_MediaStop), shown(frame.sbRenderStop));
  EXPECT_EQ(picture(QStyle::SP_DialogDiscardButton), shown(frame.btClear));
  EXPECT_EQ(picture(QStyle::SP_DialogSaveButton), shown(frame.btMultiplex));
  for (QToolButton *b : {frame.sbRenderRun, frame.sbRenderStop, frame.btClear, frame.btMultiplex})
    EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();

  ASSERT_TRUE(frame.AddFile(Media("mpeg2_progressive.m2v")));
  frame.SetStreamChecks(0, {true});
  ASSERT_TRUE(frame.sbRenderRun->isEnabled());
  frame.sbRenderRun->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown(frame.sbRenderRun) == picture(QStyle::SP_MediaPause); }, 5000));
  frame.sbRenderRun->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown(frame.sbRenderRun) == picture(QStyle::SP_MediaPlay); }, 5000));
  frame.ClearProject(false);
}

// The save dialog (scripted): "Option" on its panel, a ".vob" first file
// preselecting the ".vob" type, and the type last chosen deciding DVD
// packing of the written file; the preview runs without it afterwards.
TEST_F(MultiplexFrame, TheChosenTypeDecidesDvdPacking) {
  vcl::TScriptedPrompts prompts;
  TfmBendimar frame;
  ShowDvdEntry(frame, Media("dvd_ac3.vob"));
  int shownType = 0;
  bool option = false, chosenShown = false, chosenMpg = true;
  // Shown with ".vob"; "Mpeg Files" chosen, then ".vob" again.
  prompts.AnswerSaveFile(dir.filePath("dvd.mpg"), 0, [&](vcl::TFileDialog &d) {
    option = d.ExtraPanel && d.ExtraPanel->findChild<QPushButton *>("btOption");
    shownType = d.FilterIndex;
    chosenShown = frame.DvdPackingChosen();
    vcl::TScriptedPrompts::ChooseType(d, 1);
    chosenMpg = frame.DvdPackingChosen();
    vcl::TScriptedPrompts::ChooseType(d, 2);
  });
  frame.btMultiplexClick();
  EXPECT_TRUE(option);
  EXPECT_EQ(2, shownType);
  EXPECT_TRUE(chosenShown);
  EXPECT_FALSE(chosenMpg);
  EXPECT_EQ(nullptr, frame.btOption);
  EXPECT_GT(NavigationPacks(dir.filePath("dvd.vob")), 0);  // the name follows the type
  EXPECT_FALSE(frame.Graph().DvdPacking()) << "the preview runs without DVD packing";

  // "Mpeg Files" chosen: a program stream without navigation packs.
  prompts.AnswerSaveFile(dir.filePath("program.mpg"), 1);
  frame.btMultiplexClick();
  EXPECT_FALSE(frame.DvdPackingChosen());
  EXPECT_EQ(0, NavigationPacks(dir.filePath("program.mpg")));

  // Cancelled after choosing ".vob": nothing written, packing off.
  prompts.AnswerSaveFile(std::nullopt, 2);
  frame.btMultiplexClick();
  EXPECT_FALSE(frame.Graph().DvdPacking());
  frame.ClearProject(false);
}

// The real dialog: the ".vob" type preselected, "Option" under the OK
// button's left edge, and a choice in the type box switching DVD packing.
TEST_F(MultiplexFrame, RealSaveDialogPlacesOptionAndFollowsTheTypeBox) {
  gui::TRealPrompts real;  // Qt's own dialog
  TfmBendimar frame;
  ShowDvdEntry(frame, Media("dvd_ac3.vob"));
  QString filter;
  bool packingShown = false, packingMpg = true;
  int okLeft = -1, optionLeft = -2, okWidth = -1, optionWidth = -2;
  QPointer<QFileDialog> file;
  bool seen = false;
  // Answered from the dialog's own event loop once it shows.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (file) return;
    file = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!file || !file->isVisible()) return;
    poll.stop();
    seen = true;
    filter = file->selectedNameFilter();
    packingShown = frame.DvdPackingChosen();
    QAbstractButton *ok = gui::AcceptButton(file);
    auto *option = file->findChild<QPushButton *>("btOption");
    if (ok && option) {
      okLeft = ok->mapToGlobal(QPoint(0, 0)).x();
      okWidth = ok->width();
      optionLeft = option->mapToGlobal(QPoint(0, 0)).x();
      optionWidth = option->width();
    }
    gui::SaveScreenshot(file, "dialog");
    if (auto *types = file->findChild<QComboBox *>("fileTypeCombo")) QTest::keyClick(types, Qt::Key_Up);
    packingMpg = frame.DvdPackingChosen();
    file->reject();
  });
  poll.start(10);
  gui::TDialogWatchdog watchdog;
  frame.btMultiplexClick();
  watchdog.Stop();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(filter.startsWith("DVD VOB Files")) << filter.toStdString();
  EXPECT_TRUE(packingShown);
  EXPECT_FALSE(packingMpg);
  EXPECT_EQ(okLeft, optionLeft);
  EXPECT_EQ(okWidth, optionWidth);
  EXPECT_FALSE(frame.Graph().DvdPacking());
  frame.ClearProject(false);
}

}  // namespace

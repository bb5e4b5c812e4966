// The thumbnail strip over a temporary folder of fixtures: the file search,
// every kind's thumbnail against ffmpeg's first picture, disc cursors,
// changes by other processes, switching folders while the worker decodes,
// delete to the trash, rename, and the image bar's scrolling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Fmmpegvideobar.h"
#include "Folderexplorer.h"
#include "PrivateMessages.h"
#include "ProgramUtilities.h"
#include "com/com.h"
#include "servers.h"
#include "gui_test.h"
#include "media.h"
#include "vcl/prompt.h"
#include "win32/win32.h"
#include "prompts_with_events.h"

namespace {

using trellant::test::MediaPath;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

// Runs a command line of quoted words (no QProcess: its fork is not
// supported under ThreadSanitizer); its exit status.
int RunCommand(const QStringList &words) {
  std::string line;
  for (const QString &w : words) line += ShellQuote(w.toStdString()) + " ";
  int status = -1;
  RunCapture(line + "2>&1", &status);
  return status;
}

// The file size a thumbnail was decoded from (-1 without a thumbnail): it
// grows as the thumbnail of a file being written follows it.
qint64 DecodedSize(const TMpegVideoBar *strip, const QString &path) {
  const TMpegImage *image = strip->FindImage(path);
  return image ? image->Streams().llFileSize : -1;
}

bool WaitUntil(const std::function<bool()> &done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  return true;
}

// PSNR of two images of the same size (RGB).
double Psnr(const QImage &a, const QImage &b) {
  if (a.size() != b.size() || a.isNull()) return 0;
  const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
  double sum = 0;
  for (int r = 0; r < x.height(); ++r) {
    const uchar *p = x.constScanLine(r), *q = y.constScanLine(r);
    for (int i = 0; i < x.width() * 3; ++i) sum += (p[i] - q[i]) * (p[i] - q[i]);
  }
  const double mse = sum / (x.width() * x.height() * 3.0);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ffmpeg's first picture of a file, as RGB.
QImage FfmpegFirstPicture(const QString &path) {
  const std::string probe = RunCapture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                       ShellQuote(path.toStdString()));
  int w = 0, h = 0;
  if (std::sscanf(probe.c_str(), "%d,%d", &w, &h) != 2) return {};
  const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path.toStdString()) +
                                     " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  if (raw.size() < static_cast<size_t>(w) * h * 3) return {};
  QImage image(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y) std::memcpy(image.scanLine(y), raw.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
  return image;
}

// The main window's part: answers DM_ISFILEINUSE from a set, records counts
// and View requests.
class Host : public QWidget {
 public:
  Host() {
    vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &m) {
      switch (m.Msg) {
        case DM_ISFILEINUSE:
          m.Result = inUse.count(QString::fromUtf16(reinterpret_cast<const char16_t *>(m.WParam))) ? 1 : 0;
          return true;
        case DM_IMAGECOUNTNOTIFY:
          counts.push_back(static_cast<int>(m.LParam));
          return true;
        case DM_SHOWFILEPROPERTY:
          views << QString::fromUtf16(reinterpret_cast<const char16_t *>(m.WParam));
          return true;
        default:
          return false;
      }
    });
    resize(900, 120);
    strip = new TMpegVideoBar(this);
    strip->setGeometry(0, 0, 900, strip->height());
    strip->SetHubWindow(vcl::HandleOf(this));
    show();
  }
  TMpegVideoBar *strip;
  std::set<QString> inUse;
  std::vector<int> counts;
  QStringList views;
};

class Strip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    ASSERT_EQ(S_OK, trellant::test::RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, trellant::test::RegisterServer("Nerithon.so"));
    ASSERT_EQ(S_OK, trellant::test::RegisterServer("Ostrilane.so"));
    LoadCustomCursors();
  }
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    folder = QDir(dir.path()).absolutePath();
  }
  void Copy(const char *fixture, const QString &as = {}) {
    ASSERT_TRUE(trellant::test::HaveMedia(fixture)) << fixture << " missing (scripts/make-media.sh)";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(MediaPath(fixture)), folder + "/" + (as.isEmpty() ? fixture : as)));
  }
  void Fill(const QString &path) {
    host.strip->SetFolder(path);
    ASSERT_TRUE(WaitUntil([&] { return !host.strip->Filling(); }));
  }
  QStringList Shown() const {
    QStringList names;
    for (int i = 1; i < host.strip->ControlCount(); ++i)
      if (TMpegImage *image = host.strip->Image(i); image && !image->FileName().isEmpty())
        names << QFileInfo(image->FileName()).fileName();
    return names;
  }

  QTemporaryDir dir;
  QString folder;
  Host host;
};

}  // namespace

TEST(FileSearch, MasksHiddenDuplicatesAndOrder) {
  QTemporaryDir dir;
  const QString root = dir.path();
  for (const char *name : {"a.MP4", "b.mpg", "c.m2v", "clip.mpa", ".hidden.mpg", "Upper.MPG", "x.txt", "d.vob",
                           "e.ts", "f.dat", "g.wav", "h.ac3", "i.dts", "j.pes", "k.mp4"}) {
    QFile f(root + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  QDir(root).mkdir("folder.mpg");
  QStringList list;
  EXPECT_EQ(11, TMpegVideoBar::FindMediaFiles(root, list));
  QStringList names;
  for (const QString &p : list) names << QFileInfo(p).fileName();
  const QStringList expected = {"b.mpg", "c.m2v", "clip.mpa", "d.vob", "e.ts", "f.dat", "g.wav", "h.ac3", "i.dts",
                                "j.pes", "Upper.MPG"};
  EXPECT_EQ(expected, names);
}

// Every kind of file: video files show their first picture (as ffmpeg
// decodes it, within the decoder's bound), audio-only files their icon,
// files of no known kind nothing.
TEST_F(Strip, EveryKindGetsItsThumbnail) {
  struct Case {
    const char *fixture;
    unsigned kinds;  // the flags that must be set
    const char *icon;  // null: a picture
  } cases[] = {
      {"mpeg1.m1v", kKindVideo, nullptr},
      {"mpeg2_interlaced.m2v", kKindVideo, nullptr},
      {"vcd.mpg", kKindVideo | kKindMpegAudio, nullptr},
      {"svcd.mpg", kKindVideo | kKindMpegAudio, nullptr},
      {"dvd_ac3.vob", kKindVideo | kKindAc3, nullptr},
      {"dvd_lpcm.vob", kKindVideo | kKindLpcm, nullptr},
      {"ts_one_program.ts", kKindVideo, nullptr},
      {"mp2_48000.mp2", kKindMpegAudio, "MPEGAUDIOICON"},
      {"pcm_44100.wav", kKindLpcm, "WAVEICON"},
  };
  for (const Case &c : cases) Copy(c.fixture);
  // A picture whose rows need padding (94 x 3 = 282 bytes, stored in 284).
  ASSERT_EQ(0, RunCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=94x64:rate=25", "-frames:v",
                                            "3", "-c:v", "mpeg1video", "-q:v", "2", "-f", "mpeg1video",
                                            folder + "/narrow.m1v"}));
  // Files of no known kind are left out (noise, nothing, a few bytes); the
  // first 3000 bytes of a DVD file are still a program stream with video.
  Copy("random.bin", "junk.mpg");
  Copy("empty.bin", "empty.vob");
  Copy("tiny.bin", "tiny.m2v");
  {
    QFile whole(QString::fromStdString(MediaPath("dvd_ac3.vob")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QFile cut(folder + "/cut.dat");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(whole.read(3000));
  }
  Fill(folder);
  QStringList expected;
  for (const Case &c : cases) expected << c.fixture;
  expected << "narrow.m1v" << "cut.dat";
  expected.sort(Qt::CaseInsensitive);
  EXPECT_EQ(expected, Shown());
  EXPECT_EQ(expected.size(), host.strip->ImageCount());
  ASSERT_FALSE(host.counts.empty());
  EXPECT_EQ(expected.size(), host.counts.back());

  auto check = [&](const char *name, unsigned kinds, const char *icon) {
    SCOPED_TRACE(name);
    TMpegImage *image = host.strip->FindImage(folder + "/" + name);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(kinds, image->KindFlags() & kinds);
    EXPECT_TRUE(image->isEnabled());
    TMovieImage reference;
    reference.setFont(image->font());  // the same caption band, so the same picture area
    reference.resize(image->size());
    if (icon) {
      reference.SetWhiteCanvas(true);
      reference.SetStretch(false);
      reference.DrawDIB(AudioIcon(QString::fromLatin1(icon)));
      EXPECT_EQ(reference.Picture(), image->Picture());
    } else {
      const QImage ffmpeg = FfmpegFirstPicture(folder + "/" + name);
      ASSERT_FALSE(ffmpeg.isNull());
      reference.DrawDIB(ffmpeg);
      EXPECT_GT(Psnr(reference.Picture(), image->Picture()), 25.0);
    }
  };
  for (const Case &c : cases) check(c.fixture, c.kinds, c.icon);
  check("narrow.m1v", kKindVideo, nullptr);
  gui::SaveScreenshot(&host);
}

// The disc cursor follows the highest format the file complies with.
TEST_F(Strip, DiscCursorByCompliance) {
  for (const char *f : {"vcd.mpg", "svcd.mpg", "dvd_ac3.vob", "mpeg2_interlaced.m2v"}) Copy(f);
  Fill(folder);
  for (const char *f : {"vcd.mpg", "svcd.mpg", "dvd_ac3.vob", "mpeg2_interlaced.m2v"}) {
    SCOPED_TRACE(f);
    TMpegImage *image = host.strip->FindImage(folder + "/" + f);
    ASSERT_NE(nullptr, image);
    const DWORD mask = image->DiscComplianceMask();
    const int expected = (mask & 4) ? crDvd : (mask & 2) ? crSvcd : (mask & 1) ? crVcd : 0;
    EXPECT_EQ(expected, image->DiscCursor());
  }
  EXPECT_EQ(crVcd, host.strip->FindImage(folder + "/vcd.mpg")->DiscCursor());
  EXPECT_EQ(crDvd, host.strip->FindImage(folder + "/dvd_ac3.vob")->DiscCursor());
}

// Files that another process creates, renames or deletes show up on their own.
TEST_F(Strip, FollowsAnotherProcess) {
  Copy("vcd.mpg");
  Fill(folder);
  ASSERT_EQ(QStringList({"vcd.mpg"}), Shown());
  ASSERT_NE(0u, host.strip->NotifyId());
  ASSERT_EQ(0, RunCommand({"cp", QString::fromStdString(MediaPath("mpeg1.m1v")), folder + "/new.m1v"}));
  EXPECT_TRUE(WaitUntil([&] { return Shown() == QStringList({"new.m1v", "vcd.mpg"}); })) << Shown().join(',').toStdString();
  ASSERT_EQ(0, RunCommand({"mv", folder + "/new.m1v", folder + "/zz.m1v"}));
  EXPECT_TRUE(WaitUntil([&] { return Shown().contains("zz.m1v") && !Shown().contains("new.m1v"); }))
      << Shown().join(',').toStdString();
  ASSERT_EQ(0, RunCommand({"rm", folder + "/vcd.mpg"}));
  EXPECT_TRUE(WaitUntil([&] { return Shown() == QStringList({"zz.m1v"}); })) << Shown().join(',').toStdString();
  EXPECT_TRUE(WaitUntil([&] { return !host.counts.empty() && host.counts.back() == 1; }));
}

// Files another program writes into the shown folder appear with their
// thumbnails: one made empty and written later (the strip heard of it while
// it could not be read), one written in pieces and still open (shown while
// it is written, from what it holds so far), and a plain copy.
TEST_F(Strip, FilesWrittenByAnotherProgramAppearWithTheirThumbnails) {
  Copy("vcd.mpg");
  Fill(folder);
  ASSERT_EQ(QStringList({"vcd.mpg"}), Shown());
  ASSERT_NE(0u, host.strip->NotifyId());
  // Registered after the strip: once it hears of a file, so has the strip.
  QWidget witness;
  QStringList heard;
  vcl::HandleFromHwnd(vcl::HandleOf(&witness))->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != DM_SHELLNOTIFY) return false;
    heard << QFileInfo(PidlToPath(reinterpret_cast<LPITEMIDLIST *>(m.WParam)[0])).fileName();
    return true;
  });
  LPITEMIDLIST list = PathToPidl(folder);
  SHChangeNotifyEntry entries[] = {{list, FALSE}};
  const ULONG witnessId =
      SHChangeNotifyRegister(vcl::HandleOf(&witness), SHCNRF_ShellLevel, SHCNE_CREATE, DM_SHELLNOTIFY, 1, entries);
  FreePidl(list);
  ASSERT_NE(0u, witnessId);
  QFile source(QString::fromStdString(MediaPath("mpeg1_system.mpg")));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray content = source.readAll();
  ASSERT_GT(content.size(), 8 * 4096);
  auto thumbnail = [&](const QString &name) {
    TMpegImage *image = host.strip->FindImage(folder + "/" + name);
    return image && TMpegVideoBar::KindTest(image) && !image->Picture().isNull();
  };

  // Made empty; written and closed once the strip has heard of it.
  QFile later(folder + "/later.mpg");
  ASSERT_TRUE(later.open(QIODevice::WriteOnly));
  ASSERT_TRUE(WaitUntil([&] { return heard.contains("later.mpg"); }));
  ASSERT_EQ(content.size(), later.write(content));
  later.close();
  EXPECT_TRUE(WaitUntil([&] { return thumbnail("later.mpg"); })) << Shown().join(',').toStdString();

  // Written in pieces over time (whole packs, as a multiplexer writes them),
  // still open: shown once the first half is there.
  QFile growing(folder + "/growing.mpg");
  ASSERT_TRUE(growing.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  ASSERT_TRUE(WaitUntil([&] { return heard.contains("growing.mpg"); }));
  auto cut = [&](qsizetype from) {
    const qsizetype next = content.indexOf(QByteArray("\x00\x00\x01\xba", 4), from + content.size() / 16);
    return next < 0 ? content.size() : next;
  };
  qsizetype at = 0;
  while (at < content.size() / 2) {
    const qsizetype to = cut(at);
    ASSERT_GT(growing.write(content.mid(at, to - at)), 0);
    at = to;
    QTest::qWait(100);
  }
  EXPECT_TRUE(WaitUntil([&] { return thumbnail("growing.mpg"); })) << "not shown while written";
  // It goes on growing while the user works on another thumbnail: its
  // thumbnail follows (decoded again from what the file holds now), the
  // user's selection stays.
  TMpegImage *other = host.strip->FindImage(folder + "/vcd.mpg");
  ASSERT_NE(nullptr, other);
  other->SetSelected(true);
  const qint64 first = DecodedSize(host.strip, folder + "/growing.mpg");
  while (at < content.size() && DecodedSize(host.strip, folder + "/growing.mpg") == first) {
    const qsizetype to = cut(at);
    ASSERT_GT(growing.write(content.mid(at, to - at)), 0);
    at = to;
    QTest::qWait(300);
    EXPECT_TRUE(other->Selected());
  }
  EXPECT_TRUE(WaitUntil([&] { return DecodedSize(host.strip, folder + "/growing.mpg") > first && thumbnail("growing.mpg"); }))
      << "not updated while written";
  EXPECT_TRUE(other->Selected());
  EXPECT_FALSE(host.strip->FindImage(folder + "/growing.mpg")->Selected());
  if (at < content.size()) ASSERT_GT(growing.write(content.mid(at)), 0);
  growing.close();
  EXPECT_TRUE(WaitUntil([&] { return thumbnail("growing.mpg"); }));

  // A plain copy by another process.
  ASSERT_EQ(0, RunCommand({"cp", folder + "/vcd.mpg", folder + "/copy.mpg"}));
  EXPECT_TRUE(WaitUntil([&] { return thumbnail("copy.mpg"); })) << Shown().join(',').toStdString();
  EXPECT_TRUE(WaitUntil([&] { return Shown() == QStringList({"copy.mpg", "growing.mpg", "later.mpg", "vcd.mpg"}); }))
      << Shown().join(',').toStdString();
  EXPECT_TRUE(SHChangeNotifyDeregister(witnessId));
}

// A file another program writes into the shown folder beside a side file
// that changes as often (a recorder's index, a text it writes), while the
// user works elsewhere in the strip: the file appears selected once, as any
// new file; after that its thumbnail follows what it holds at most every
// 2 s, decoded off the user-interface thread, and the user's pick and the
// strip's scroll position stay as the user left them.
TEST_F(Strip, AFileWrittenInABusyFolderLeavesThePickAndTheScrollAlone) {
  QFile source(QString::fromStdString(MediaPath("mpeg1_system.mpg")));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray content = source.readAll();
  // Pieces of whole packs, as a multiplexer writes them.
  auto cut = [&](qsizetype from) {
    const qsizetype next = content.indexOf(QByteArray("\x00\x00\x01\xba", 4), from + content.size() / 80);
    return next < 0 ? content.size() : next;
  };
  for (int i = 1; i <= 10; ++i) Copy("mp2_48000.mp2", QStringLiteral("a%1.mp2").arg(i, 2, 10, QChar('0')));
  Fill(folder);
  ASSERT_NE(0u, host.strip->NotifyId());
  // Each update's decode from here on, and whether it held the
  // user-interface thread.
  struct Decode {
    QString path;
    bool onUiThread;
  };
  struct Decodes {
    std::mutex lock;
    std::vector<Decode> all;
  };
  const auto decodes = std::make_shared<Decodes>();
  host.strip->OnDecodingUpdate = [decodes](const QString &path) {
    std::lock_guard<std::mutex> lock(decodes->lock);
    decodes->all.push_back({path, vcl::IsUiThread()});
  };
  const auto noHook = qScopeGuard([&] { host.strip->OnDecodingUpdate = nullptr; });
  int n = 0;
  for (const gui::TBusyWriting &c : gui::kBusyWritings) {
    SCOPED_TRACE(c.what);
    const QString file = folder + QStringLiteral("/rec%1.mpg").arg(n), side = folder + QStringLiteral("/rec%1.txt").arg(n);
    ++n;
    QFile recording(file);
    ASSERT_TRUE(gui::StartRecording(c, recording));
    // The recording appears once it can be decoded: selected, as a new file.
    qsizetype at = 0;
    while (at < content.size() && !host.strip->FindImage(file)) {
      const qsizetype to = cut(at);
      ASSERT_TRUE(gui::WriteRecording(c, recording, content.mid(at, to - at)));
      at = to;
      QTest::qWait(150);
    }
    ASSERT_TRUE(WaitUntil([&] { return host.strip->FindImage(file) != nullptr; })) << Shown().join(',').toStdString();
    TMpegImage *shown = host.strip->FindImage(file);
    EXPECT_TRUE(shown->Selected()) << "a new file is selected as it appears";
    auto finishScroll = [&] {
      for (int ticks = 0; host.strip->Timer()->Enabled() && ticks < 5000; ++ticks) host.strip->TimerTick();
    };
    finishScroll();  // to the new file
    // The user picks the first thumbnail and scrolls back to it.
    TMpegImage *pick = host.strip->FindImage(folder + "/a01.mp2");
    ASSERT_NE(nullptr, pick);
    pick->SetSelected(true);
    host.strip->ScrollBarControlIntoView(host.strip->IndexOf(pick));
    finishScroll();
    auto positions = [&] {
      std::vector<int> all;
      for (int i = 0; i < host.strip->ControlCount(); ++i) all.push_back(host.strip->Position(i));
      return all;
    };
    const std::vector<int> scrolled = positions();
    const int shownAt = host.strip->Position(host.strip->IndexOf(shown));
    ASSERT_TRUE(shownAt >= host.strip->width() || shownAt + shown->width() <= 0)
        << "the recording is in sight: a scroll to it would not show";
    {
      std::lock_guard<std::mutex> lock(decodes->lock);
      decodes->all.clear();
    }
    // Busy: the recording grows every 50 to 150 ms, the side file changes at
    // every other write.
    QElapsedTimer busy;
    busy.start();
    int pickLost = 0, moved = 0, checks = 0;
    std::set<qint64> decodedSizes{DecodedSize(host.strip, file)};
    for (int step = 0; busy.elapsed() < 6000; ++step) {
      const qsizetype to = at < content.size() ? cut(at) : at;
      ASSERT_TRUE(gui::WriteRecording(c, recording, to > at ? content.mid(at, to - at) : QByteArray(2048, '\0')));
      at = to;
      if (step % 2 == 0) ASSERT_TRUE(gui::ChangeSideFile(c, side));
      QTest::qWait(50 * (1 + step % 3));
      ++checks;
      if (!pick->Selected() || (host.strip->FindImage(file) && host.strip->FindImage(file)->Selected())) ++pickLost;
      if (positions() != scrolled) ++moved;
      decodedSizes.insert(DecodedSize(host.strip, file));
    }
    recording.close();
    const qint64 limit = busy.elapsed() / 2000 + 1;
    EXPECT_EQ(0, pickLost) << "the user's pick taken away at " << pickLost << " of " << checks << " checks";
    EXPECT_EQ(0, moved) << "the strip moved at " << moved << " of " << checks << " checks";
    EXPECT_GE(static_cast<qint64>(decodedSizes.size()) - 1, 1) << "the thumbnail did not follow the recording";
    EXPECT_LE(static_cast<qint64>(decodedSizes.size()) - 1, limit) << "updated more often than every 2 s";
    std::lock_guard<std::mutex> lock(decodes->lock);
    const auto &all = decodes->all;
    const auto ofFile = std::count_if(all.begin(), all.end(), [&](const Decode &d) { return d.path == file; });
    EXPECT_GE(ofFile, 1) << "the updates were not decoded off the user-interface thread";
    EXPECT_LE(ofFile, limit) << "decoded more often than every 2 s";
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const Decode &d) { return d.onUiThread; }))
        << "a decode held the user-interface thread";
  }
}

// The user's pick on the first of 30 thumbnails; another program copies in
// a file that sorts last. The strip scrolls to it, and when the scroll ends
// the new file is the selection, has the focus and is shown whole: Return
// asks for its properties. A wheel turn back keeps the focus rule: the
// focused thumbnail scrolled out of sight hands the focus to a visible
// neighbour.
TEST_F(Strip, ANewFileScrolledIntoViewIsTheSelectionWhenTheScrollEnds) {
  for (int i = 1; i <= 30; ++i) Copy("mp2_48000.mp2", QStringLiteral("m%1.mp2").arg(i, 2, 10, QChar('0')));
  Fill(folder);
  ASSERT_NE(0u, host.strip->NotifyId());
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  TMpegVideoBar *strip = host.strip;
  TMpegImage *pick = strip->FindImage(folder + "/m01.mp2");
  ASSERT_NE(nullptr, pick);
  QTest::mouseClick(pick, Qt::LeftButton);
  ASSERT_TRUE(pick->hasFocus());
  ASSERT_TRUE(pick->Selected());
  auto selected = [&] {
    QList<TMpegImage *> all;
    for (int i = 0; i < strip->ControlCount(); ++i)
      if (strip->Image(i) && strip->Image(i)->Selected()) all << strip->Image(i);
    return all;
  };

  const QString added = folder + "/zz.mp2";
  ASSERT_EQ(0, RunCommand({"cp", QString::fromStdString(MediaPath("mp2_48000.mp2")), added}));
  QTRY_VERIFY_WITH_TIMEOUT(strip->FindImage(added) != nullptr, 20000);
  const QPointer<TMpegImage> shown = strip->FindImage(added);
  ASSERT_TRUE(strip->Timer()->Enabled()) << "the new file is in sight: no scroll to it";
  QTRY_VERIFY_WITH_TIMEOUT(!strip->Timer()->Enabled(), 20000);
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(QList<TMpegImage *>{shown.data()}, selected()) << "the selection is elsewhere";
  EXPECT_TRUE(shown->hasFocus()) << "the focus is elsewhere";
  const int at = strip->Position(strip->IndexOf(shown));
  EXPECT_TRUE(shown->isVisible());
  EXPECT_TRUE(at >= 0 && at + shown->width() <= strip->width()) << "shown from " << at << " in " << strip->width();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QTRY_VERIFY(!host.views.isEmpty());
  EXPECT_EQ(added.toStdString(), host.views.last().toStdString());

  // The wheel back towards the start: the focus goes along to a visible
  // neighbour, and with it the selection.
  const QPoint middle(strip->width() / 2, strip->height() / 2);
  QWheelEvent wheel(middle, strip->mapToGlobal(middle), QPoint(), QPoint(0, -120 * 12), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(strip, &wheel);
  QTRY_VERIFY_WITH_TIMEOUT(!strip->Timer()->Enabled(), 20000);
  ASSERT_FALSE(shown->isVisible()) << "the wheel did not take the new file out of sight";
  auto *focused = dynamic_cast<TMpegImage *>(QApplication::focusWidget());
  ASSERT_NE(nullptr, focused);
  EXPECT_EQ(strip, focused->parentWidget());
  EXPECT_TRUE(focused->isVisible());
  EXPECT_EQ(QList<TMpegImage *>{focused}, selected());

  // Another file copied in while another window is active (the writer's):
  // back in the strip's window, the keys go to the new file.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  const QString last = folder + "/zzz.mp2";
  ASSERT_EQ(0, RunCommand({"cp", QString::fromStdString(MediaPath("mp2_48000.mp2")), last}));
  QTRY_VERIFY_WITH_TIMEOUT(strip->FindImage(last) != nullptr, 20000);
  const QPointer<TMpegImage> newest = strip->FindImage(last);
  QTRY_VERIFY_WITH_TIMEOUT(!strip->Timer()->Enabled(), 20000);
  other.hide();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  ASSERT_FALSE(newest.isNull());
  EXPECT_EQ(QList<TMpegImage *>{newest.data()}, selected());
  QTRY_VERIFY(newest->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QTRY_COMPARE(host.views.size(), 2);
  EXPECT_EQ(last.toStdString(), host.views.last().toStdString());
}

// A shown file that another program empties, leaves empty past the time
// between two updates and writes anew: its thumbnail stays in its place
// throughout (never taken away, added again, selected or scrolled to), the
// user's pick and the strip's scroll stay, and the new content shows.
TEST_F(Strip, AFileEmptiedAndWrittenAnewIsUpdatedInPlace) {
  for (int i = 1; i <= 10; ++i) Copy("mp2_48000.mp2", QStringLiteral("a%1.mp2").arg(i, 2, 10, QChar('0')));
  Copy("vcd.mpg", "rec.mpg");
  Fill(folder);
  ASSERT_NE(0u, host.strip->NotifyId());
  TMpegVideoBar *strip = host.strip;
  const QString file = folder + "/rec.mpg";
  const QPointer<TMpegImage> shown = strip->FindImage(file);
  ASSERT_FALSE(shown.isNull());
  ASSERT_GE(strip->Position(strip->IndexOf(shown)), strip->width()) << "the file is in sight: a scroll would not show";
  TMpegImage *pick = strip->FindImage(folder + "/a01.mp2");
  ASSERT_NE(nullptr, pick);
  pick->SetSelected(true);
  auto positions = [&] {
    std::vector<int> all;
    for (int i = 0; i < strip->ControlCount(); ++i) all.push_back(strip->Position(i));
    return all;
  };
  const std::vector<int> scrolled = positions();
  // Checked at every look while the file changes.
  int lost = 0, readded = 0, pickLost = 0, moved = 0;
  auto look = [&] {
    if (shown.isNull()) ++lost;
    if (strip->FindImage(file) != shown.data()) ++readded;
    if (!pick->Selected()) ++pickLost;
    if (positions() != scrolled) ++moved;
  };
  auto recordedAge = [&] {
    for (const TFileInfo &r : strip->Records())
      if (r.path == file) return r.age;
    return QDateTime();
  };

  {
    QFile emptied(file);
    ASSERT_TRUE(emptied.open(QIODevice::WriteOnly | QIODevice::Truncate));
  }
  const QDateTime emptyAge = QFileInfo(file).lastModified();
  // The update of the empty file has been taken (or the thumbnail went).
  EXPECT_TRUE(WaitUntil([&] {
    look();
    return shown.isNull() || recordedAge() == emptyAge;
  }));
  QFile source(QString::fromStdString(MediaPath("mpeg1_system.mpg")));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray content = source.readAll();
  {
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    ASSERT_EQ(content.size(), written.write(content));
  }
  EXPECT_TRUE(WaitUntil([&] {
    look();
    return DecodedSize(strip, file) == content.size();
  })) << "the new content does not show";
  EXPECT_EQ(0, lost) << "the thumbnail went";
  EXPECT_EQ(0, readded) << "the file was shown anew";
  EXPECT_EQ(0, pickLost) << "the user's pick was taken away";
  EXPECT_EQ(0, moved) << "the strip moved";
  ASSERT_FALSE(shown.isNull());
  EXPECT_FALSE(shown->Selected());
  EXPECT_TRUE(TMpegVideoBar::KindTest(shown) && !shown->Picture().isNull());
}

// A new folder while the worker still decodes the old one: the worker stops
// first and nothing of the old folder remains.
TEST_F(Strip, SwitchingFoldersWhileDecoding) {
  QDir(folder).mkdir("a");
  QDir(folder).mkdir("b");
  for (int i = 0; i < 12; ++i) Copy("dvd_ac3.vob", QStringLiteral("a/clip%1.vob").arg(i, 2, 10, QChar('0')));
  Copy("mpeg1.m1v", "b/only.m1v");
  for (int round = 0; round < 3; ++round) {
    host.strip->SetFolder(folder + "/a");
    QCoreApplication::processEvents();
    host.strip->SetFolder(folder + "/b");
    ASSERT_TRUE(WaitUntil([&] { return !host.strip->Filling(); }));
    EXPECT_EQ(QStringList({"only.m1v"}), Shown());
    for (int i = 0; i < host.strip->ControlCount(); ++i) {
      TMpegImage *image = host.strip->Image(i);
      ASSERT_NE(nullptr, image);
      EXPECT_FALSE(image->FileName().contains("/a/"));
    }
  }
}

// Holds the strip's worker before it decodes the files named, until the test
// lets it go on.
class DecodeGate {
 public:
  explicit DecodeGate(QStringList holdAt) : m_holdAt(std::move(holdAt)) {}
  void Arrive(const QString &path) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_all || !m_holdAt.contains(path)) return;
    m_reached = path;
    m_wake.wait(lock, [&] { return m_go || m_all; });
    m_go = false;
    m_reached.clear();
  }
  bool At(const QString &path) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reached == path;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_go = true;
    m_wake.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_all = true;
    m_wake.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  QStringList m_holdAt;
  QString m_reached;
  bool m_go = false, m_all = false;
};

// Changes to the files while the worker decodes one: each file is shown once
// and under its current name, and a file back from the trash with its old
// time is shown again.
TEST_F(Strip, ChangesWhileTheWorkerDecodesAFile) {
  Copy("mpeg1.m1v", "a.m1v");
  Copy("vcd.mpg", "b.mpg");
  Copy("mpeg1.m1v", "c.m1v");
  Copy("mpeg1.m1v", "d.m1v");
  auto gate = std::make_shared<DecodeGate>(QStringList{folder + "/b.mpg", folder + "/c.m1v", folder + "/d.m1v"});
  struct Opener {
    DecodeGate &gate;
    ~Opener() { gate.ReleaseAll(); }
  } opener{*gate};
  host.strip->OnDecoding = [gate](const QString &path) { gate->Arrive(path); };
  host.strip->SetFolder(folder);
  auto recorded = [&](const QString &path) {
    const auto &r = host.strip->Records();
    return std::any_of(r.begin(), r.end(), [&](const TFileInfo &i) { return i.path == path; });
  };

  // The file being decoded is updated (a copy that goes on) and a written
  // file makes the strip look again: it shows the file on its own.
  ASSERT_TRUE(WaitUntil([&] { return gate->At(folder + "/b.mpg"); }));
  {
    QFile b(folder + "/b.mpg");
    ASSERT_TRUE(b.open(QIODevice::ReadWrite));
    ASSERT_TRUE(b.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
  }
  vcl::SendMessageW(vcl::HandleOf(host.strip), DM_FILECREATED, 0, 0);
  ASSERT_NE(nullptr, host.strip->FindImage(folder + "/b.mpg"));
  gate->Release();

  // The file being decoded is renamed.
  ASSERT_TRUE(WaitUntil([&] { return gate->At(folder + "/c.m1v"); }));
  ASSERT_TRUE(QFile::rename(folder + "/c.m1v", folder + "/e.m1v"));
  ASSERT_TRUE(WaitUntil([&] { return recorded(folder + "/e.m1v"); }));
  gate->Release();

  // A shown file goes to the trash and comes back with its old time.
  ASSERT_TRUE(WaitUntil([&] { return gate->At(folder + "/d.m1v"); }));
  const QDateTime age = QFileInfo(folder + "/a.m1v").lastModified();
  QFile a(folder + "/a.m1v");
  ASSERT_TRUE(a.moveToTrash());
  ASSERT_TRUE(WaitUntil([&] { return !Shown().contains("a.m1v"); }));
  // Back in one step with its old time, as a restore from the trash does.
  QTemporaryDir stage;
  ASSERT_TRUE(QFile::rename(a.fileName(), stage.filePath("a.m1v")));
  {
    QFile restored(stage.filePath("a.m1v"));
    ASSERT_TRUE(restored.open(QIODevice::ReadWrite));
    ASSERT_TRUE(restored.setFileTime(age, QFileDevice::FileModificationTime));
  }
  ASSERT_TRUE(QFile::rename(stage.filePath("a.m1v"), folder + "/a.m1v"));
  EXPECT_TRUE(WaitUntil([&] { return Shown().contains("a.m1v"); }));
  gate->Release();

  ASSERT_TRUE(WaitUntil([&] { return !host.strip->Filling(); }));
  EXPECT_EQ(QStringList({"a.m1v", "b.mpg", "d.m1v", "e.m1v"}), Shown());
  EXPECT_EQ(4u, host.strip->Records().size());
}

// A file the worker fails to decode (a copy still going on) that the strip
// has shown on its own meanwhile keeps its record: a later look at the
// folder neither decodes it again nor takes its thumbnail away.
TEST_F(Strip, AFileShownMeanwhileKeepsItsRecordWhenTheWorkerFails) {
  Copy("mpeg1.m1v", "a.m1v");
  Copy("vcd.mpg", "b.mpg");
  const QString b = folder + "/b.mpg";
  auto gate = std::make_shared<DecodeGate>(QStringList{b});
  struct Opener {
    DecodeGate &gate;
    ~Opener() { gate.ReleaseAll(); }
  } opener{*gate};
  host.strip->OnDecoding = [gate](const QString &path) { gate->Arrive(path); };
  host.strip->SetFolder(folder);
  // The rewrites below would reach the strip as the file updated (emptied at
  // last) too: here only the worker's failure and the strip's own looks at
  // the folder count.
  ASSERT_TRUE(SHChangeNotifyDeregister(host.strip->NotifyId()));
  ASSERT_TRUE(WaitUntil([&] { return gate->At(b); }));
  // The copy goes on: the file changes and the strip shows it on its own.
  {
    QFile file(b);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
  }
  vcl::SendMessageW(vcl::HandleOf(host.strip), DM_FILECREATED, 0, 0);
  const QPointer<TMpegImage> shown = host.strip->FindImage(b);
  ASSERT_FALSE(shown.isNull());
  const auto &records = host.strip->Records();
  const auto record = std::find_if(records.begin(), records.end(), [&](const TFileInfo &r) { return r.path == b; });
  ASSERT_NE(records.end(), record);
  const QDateTime age = record->age;
  // The worker then reads it while it is rewritten: nothing it can decode
  // (the time is the one the strip knows).
  {
    QFile file(b);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    ASSERT_TRUE(file.setFileTime(age, QFileDevice::FileModificationTime));
  }
  gate->Release();
  ASSERT_TRUE(WaitUntil([&] { return !host.strip->Filling(); }));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const TFileInfo &r) { return r.path == b; }));
  vcl::SendMessageW(vcl::HandleOf(host.strip), DM_FILECREATED, 0, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(QStringList({"a.m1v", "b.mpg"}), Shown());
  EXPECT_EQ(shown.data(), host.strip->FindImage(b));
}

// The strip with failures on demand: freeing a thumbnail, or scrolling.
class FailingStrip : public TMpegVideoBar {
 public:
  using TMpegVideoBar::TMpegVideoBar;
  bool failFree = false, failScroll = false;
  void FreeBarControl(QWidget *control) override {
    if (std::exchange(failFree, false)) throw std::runtime_error("freeing failed");
    TMpegVideoBar::FreeBarControl(control);
  }
  bool ScrollBarControls(int delta) override {
    if (std::exchange(failScroll, false)) throw std::runtime_error("scrolling failed");
    return TMpegVideoBar::ScrollBarControls(delta);
  }
};

// An exception that escapes while the strip refills or stops its worker
// leaves neither state behind: the next folder is filled, the next stop
// waits for the worker.
TEST_F(Strip, AnExceptionLeavesNoStateBehind) {
  QDir(folder).mkdir("a");
  QDir(folder).mkdir("b");
  Copy("mpeg1.m1v", "a/one.m1v");
  Copy("vcd.mpg", "b/two.mpg");
  auto names = [](TMpegVideoBar &strip) {
    QStringList shown;
    for (int i = 1; i < strip.ControlCount(); ++i)
      if (TMpegImage *image = strip.Image(i); image && !image->FileName().isEmpty())
        shown << QFileInfo(image->FileName()).fileName();
    return shown;
  };
  {
    SCOPED_TRACE("refilling");
    QWidget window;
    auto *strip = new FailingStrip(&window);
    window.show();
    strip->SetFolder(folder + "/a");
    ASSERT_TRUE(WaitUntil([&] { return !strip->Filling(); }));
    ASSERT_EQ(QStringList{"one.m1v"}, names(*strip));
    strip->failFree = true;  // the old thumbnails go at the start of the fill
    EXPECT_THROW(strip->SetFolder(folder + "/b"), std::runtime_error);
    strip->SetFolder(folder + "/a");
    ASSERT_TRUE(WaitUntil([&] { return !strip->Filling(); }));
    EXPECT_EQ(QStringList{"one.m1v"}, names(*strip));
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());
  }
  {
    SCOPED_TRACE("stopping");
    QWidget window;
    auto *strip = new FailingStrip(&window);
    window.show();
    auto gate = std::make_shared<DecodeGate>(QStringList{folder + "/a/one.m1v", folder + "/b/two.mpg"});
    struct Opener {
      DecodeGate &gate;
      ~Opener() { gate.ReleaseAll(); }
    } opener{*gate};
    strip->OnDecoding = [gate](const QString &path) { gate->Arrive(path); };
    strip->SetFolder(folder + "/a");
    ASSERT_TRUE(WaitUntil([&] { return gate->At(folder + "/a/one.m1v"); }));
    strip->failScroll = true;  // the worker's last step lays the strip out
    gate->Release();
    EXPECT_THROW(strip->StopThread(), std::runtime_error);
    ASSERT_TRUE(WaitUntil([&] { return !strip->Filling(); }));
    strip->SetFolder(folder + "/b");
    ASSERT_TRUE(WaitUntil([&] { return gate->At(folder + "/b/two.mpg"); }));
    gate->Release();
    strip->StopThread();
    EXPECT_FALSE(strip->Filling()) << "the stop waited for the worker";
  }
}

// Delete: refused while a workspace has the file open; otherwise to the
// trash after the confirmation, and the count drops.
TEST_F(Strip, DeleteToTrashAndInUse) {
  Copy("vcd.mpg");
  Copy("mpeg1.m1v");
  Fill(folder);
  ASSERT_EQ(2, host.strip->ImageCount());
  vcl::TScriptedPrompts prompts;
  host.inUse.insert(folder + "/vcd.mpg");
  prompts.AnswerMessageBox(IDOK);
  EXPECT_FALSE(host.strip->DeleteMediaFile(folder + "/vcd.mpg"));
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ("Delete file", prompts.Asked()[0].caption.toStdString());
  EXPECT_EQ(("File:" + folder + "/vcd.mpg is in used,can't delete it.").toStdString(),
            prompts.Asked()[0].text.toStdString());
  EXPECT_TRUE(QFile::exists(folder + "/vcd.mpg"));

  host.inUse.clear();
  prompts.AnswerMessageBox(IDYES);
  prompts.AnswerMessageBox(IDOK);
  TMpegImage *image = host.strip->FindImage(folder + "/vcd.mpg");
  ASSERT_NE(nullptr, image);
  image->setFocus();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QCoreApplication::sendEvent(image, &del);
  EXPECT_FALSE(QFile::exists(folder + "/vcd.mpg"));
  const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files";
  EXPECT_FALSE(QDir(trash).entryList({"vcd*.mpg"}, QDir::Files).isEmpty());
  EXPECT_TRUE(WaitUntil([&] { return !host.counts.empty() && host.counts.back() == 1; }));
  EXPECT_EQ(QStringList({"mpeg1.m1v"}), Shown());
}


// While Delete's question is shown another program renames the file and
// writes a new one under its name: Yes is refused with a message, and both
// files stay.
TEST_F(Strip, FileReplacedWhileDeleteAsks) {
  Copy("vcd.mpg");
  Copy("mpeg1.m1v");
  Fill(folder);
  ASSERT_EQ(2, host.strip->ImageCount());
  const QString path = folder + "/vcd.mpg";
  const qint64 size = QFileInfo(path).size();
  PromptsWithEvents prompts;
  prompts.whileOpen = [&] {
    ASSERT_TRUE(QFile::rename(path, folder + "/vcd-kept.mpg"));
    ASSERT_TRUE(QFile::copy(folder + "/mpeg1.m1v", path));
  };
  prompts.AnswerMessageBox(IDYES);
  prompts.AnswerMessageBox(IDOK);
  TMpegImage *image = host.strip->FindImage(path);
  ASSERT_NE(nullptr, image);
  image->setFocus();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QCoreApplication::sendEvent(image, &del);
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("Cannot delete %1: it was renamed or replaced while the question was shown; the item "
                           "that has its name now is kept.")
                .arg(path),
            prompts.Asked()[1].text);
  EXPECT_EQ(size, QFileInfo(folder + "/vcd-kept.mpg").size()) << "the file asked about stays";
  EXPECT_EQ(QFileInfo(folder + "/mpeg1.m1v").size(), QFileInfo(path).size()) << "the new file stays";
  EXPECT_TRUE(WaitUntil([&] { return Shown() == QStringList({"mpeg1.m1v", "vcd-kept.mpg", "vcd.mpg"}); }))
      << Shown().join(' ').toStdString();
}

// In-place rename keeps the file in its folder; a name taken already, or one
// with a separator, "." or "..", is refused; a file in use is not renamed.
TEST_F(Strip, RenameInPlace) {
  QDir(folder).mkdir("sub");
  Copy("vcd.mpg");
  Copy("mpeg1.m1v");
  Fill(folder);
  TMpegImage *image = host.strip->FindImage(folder + "/vcd.mpg");
  ASSERT_NE(nullptr, image);
  for (const char *bad : {"../out.mpg", "sub/in.mpg", ".", "..", "", "mpeg1.m1v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(image->CommitRename(QString::fromUtf8(bad)));
    EXPECT_EQ(folder + "/vcd.mpg", image->FileName());
  }
  EXPECT_TRUE(QFile::exists(folder + "/vcd.mpg"));
  EXPECT_FALSE(QFile::exists(folder + "/sub/in.mpg"));
  EXPECT_FALSE(QFile::exists(dir.path() + "/../out.mpg"));
  host.inUse.insert(folder + "/vcd.mpg");
  EXPECT_FALSE(image->CommitRename("held.mpg"));
  host.inUse.clear();
  // The edit: Enter renames.
  image->BeginRename();
  ASSERT_NE(nullptr, image->RenameEdit());
  image->RenameEdit()->setText("renamed.mpg");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(image->RenameEdit(), &enter);
  EXPECT_EQ(folder + "/renamed.mpg", image->FileName());
  EXPECT_TRUE(QFile::exists(folder + "/renamed.mpg"));
  EXPECT_EQ(nullptr, image->RenameEdit());
}

// View posts a copy of the path: the request survives a refill.
TEST_F(Strip, ViewPostsACopyOfThePath) {
  Copy("vcd.mpg");
  Fill(folder);
  TMpegImage *image = host.strip->FindImage(folder + "/vcd.mpg");
  ASSERT_NE(nullptr, image);
  host.strip->ShowFileProperty(image->FileName());
  host.strip->ShowFileProperty(folder + "/other.mpg");
  host.strip->FillMpegFileList();  // the strip's own copy changes and the thumbnails go
  ASSERT_TRUE(WaitUntil([&] { return host.views.size() == 2 && !host.strip->Filling(); }));
  EXPECT_EQ(QStringList({folder + "/vcd.mpg", folder + "/other.mpg"}), host.views);
}

// Renaming the folder the strip shows, in the tree or by another process:
// the strip follows with the same thumbnails (nothing decoded again) and
// keeps following the folder under its new name.
TEST_F(Strip, FollowsItsFolderRenamed) {
  QDir(folder).mkdir("clips");
  Copy("vcd.mpg", "clips/a.mpg");
  Copy("mpeg1.m1v", "clips/b.m1v");
  Fill(folder + "/clips");
  ASSERT_EQ(QStringList({"a.mpg", "b.m1v"}), Shown());
  TMpegImage *a = host.strip->FindImage(folder + "/clips/a.mpg");
  ASSERT_NE(nullptr, a);
  const QImage picture = a->Picture();
  auto followed = [&](const QString &to) {
    SCOPED_TRACE(to.toStdString());
    ASSERT_TRUE(WaitUntil([&] { return host.strip->CurrentFolder() == to + "/"; }))
        << host.strip->CurrentFolder().toStdString();
    EXPECT_EQ(QStringList({"a.mpg", "b.m1v"}), Shown());
    EXPECT_EQ(a, host.strip->FindImage(to + "/a.mpg"));
    EXPECT_EQ(picture, a->Picture());
    EXPECT_TRUE(a->isEnabled());
    for (const TFileInfo &r : host.strip->Records()) EXPECT_TRUE(QFile::exists(r.path)) << r.path.toStdString();
  };
  {
    TFolderExplorer tree;
    tree.Load();
    ASSERT_TRUE(tree.SetCurrentFolder(folder + "/clips"));
    ASSERT_TRUE(tree.RenameNode(tree.currentItem(), "renamed"));
    followed(folder + "/renamed");
  }
  ASSERT_EQ(0, RunCommand({"mv", folder + "/renamed", folder + "/again"}));
  followed(folder + "/again");
  // Still watched under the new name.
  Copy("svcd.mpg", "again/c.mpg");
  EXPECT_TRUE(WaitUntil([&] { return Shown() == QStringList({"a.mpg", "b.m1v", "c.mpg"}); }))
      << Shown().join(',').toStdString();
  // A sibling renamed is none of the strip's business.
  QDir(folder).mkdir("other");
  ASSERT_EQ(0, RunCommand({"mv", folder + "/other", folder + "/other2"}));
  QTest::qWait(300);
  EXPECT_EQ(folder + "/again/", host.strip->CurrentFolder());
}

// The folder renamed while the worker still fills the strip: in the end
// every file is shown under the new name.
TEST_F(Strip, FolderRenamedWhileFilling) {
  QDir(folder).mkdir("clips");
  QStringList names;
  for (int i = 0; i < 10; ++i) {
    names << QStringLiteral("clip%1.vob").arg(i, 2, 10, QChar('0'));
    Copy("dvd_ac3.vob", "clips/" + names.last());
  }
  for (int round = 0; round < 2; ++round) {
    const QString from = folder + (round ? "/moved" : "/clips"), to = folder + (round ? "/clips" : "/moved");
    host.strip->SetFolder(from);
    QCoreApplication::processEvents();
    ASSERT_TRUE(QDir().rename(from, to));
    ASSERT_TRUE(WaitUntil([&] { return host.strip->CurrentFolder() == to + "/" && !host.strip->Filling(); }));
    EXPECT_TRUE(WaitUntil([&] { return Shown() == names; })) << Shown().join(',').toStdString();
    for (int i = 1; i < host.strip->ControlCount(); ++i)
      if (TMpegImage *image = host.strip->Image(i); image && !image->FileName().isEmpty())
        EXPECT_TRUE(image->FileName().startsWith(to + "/")) << image->FileName().toStdString();
  }
}

// Over a thumbnail the strip's scroll cursor shows while it auto-scrolls;
// afterwards the thumbnail's own cursor again. Real pointer moves.
TEST_F(Strip, ScrollCursorShowsOverThumbnails) {
  for (int i = 0; i < 14; ++i) Copy("vcd.mpg", QStringLiteral("clip%1.mpg").arg(i, 2, 10, QChar('0')));
  Fill(folder);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  TMpegVideoBar *strip = host.strip;
  auto under = [&] { return dynamic_cast<TMpegImage *>(strip->childAt(strip->mapFromGlobal(QCursor::pos()))); };
  const int y = strip->height() / 2;
  for (int x : {760, 845, 850, 855}) QTest::mouseMove(strip, QPoint(x, y));
  ASSERT_TRUE(strip->Timer()->Enabled());
  QTRY_VERIFY(strip->testAttribute(Qt::WA_SetCursor));  // the scroll cursor, at the first step
  QTest::mouseMove(strip, QPoint(857, y));
  TMpegImage *image = under();
  ASSERT_NE(nullptr, image);
  ASSERT_FALSE(image->FileName().isEmpty());
  EXPECT_FALSE(image->testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(CustomCursor(crRightMove).pixmap().cacheKey(), image->cursor().pixmap().cacheKey());
  // Back towards the start: the scroll stops; on the thumbnail again, its
  // disc cursor shows.
  QTest::mouseMove(strip, QPoint(853, y));
  EXPECT_FALSE(strip->Timer()->Enabled());
  EXPECT_FALSE(strip->testAttribute(Qt::WA_SetCursor));
  QTest::mouseMove(image, image->rect().center());
  EXPECT_FALSE(strip->Timer()->Enabled());
  EXPECT_TRUE(image->testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(CustomCursor(crVcd).pixmap().cacheKey(), image->cursor().pixmap().cacheKey());
}

// ---- The image bar ------------------------------------------------------------------------

namespace {
// A bar of plain controls of a given width; a control is a placeholder while
// its title is empty.
class TestBar : public TImageBarFrame {
 public:
  explicit TestBar(int width) : m_width(width) {
    TrailingPlaceholders = false;
    resize(600, 100);
  }
  void AddBarControl(QWidget *control) override { InsertBarControl(control, ControlCount()); }
  bool IsBarControlObsolete(int) override { return false; }
  QWidget *CreateBarControl() override {
    QWidget *c = TImageBarFrame::CreateBarControl();
    if (c) c->resize(m_width, 80);
    // Moves over a control reach the bar, as over a thumbnail.
    if (c) c->setMouseTracking(true);
    return c;
  }
  int m_width;
};
}  // namespace

TEST(ImageBar, ShortContentStandsAtTheStart) {
  TestBar bar(120);
  for (int i = 0; i < 3; ++i) bar.AddBarControl(bar.CreateBarControl());
  bar.ScrollBarControls(0);
  EXPECT_EQ(-10, bar.Position(0));
  EXPECT_FALSE(bar.ScrollBarControls(-50));
  EXPECT_EQ(-10, bar.Position(0));
  EXPECT_FALSE(bar.ScrollBarControls(50));
  EXPECT_EQ(-10, bar.Position(0));
  EXPECT_FALSE(bar.Timer()->Enabled());
  EXPECT_EQ(0, bar.StartAutoScroll(100));
}

TEST(ImageBar, DeletingClosesTheGap) {
  TestBar bar(120);
  for (int i = 0; i < 5; ++i) bar.AddBarControl(bar.CreateBarControl());
  std::vector<int> before;
  for (int i = 0; i < 5; ++i) before.push_back(bar.Position(i));
  QWidget *third = bar.Control(3), *fourth = bar.Control(4);
  ASSERT_TRUE(bar.DeleteBarControl(2));
  ASSERT_EQ(4, bar.ControlCount());
  EXPECT_EQ(third, bar.Control(2));
  EXPECT_EQ(fourth, bar.Control(3));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(before[static_cast<size_t>(i)], bar.Position(i));
  EXPECT_FALSE(bar.DeleteBarControl(9));
}

TEST(ImageBar, InsertTakesThePlaceAndShiftsTheRest) {
  TestBar bar(100);
  for (int i = 0; i < 3; ++i) bar.AddBarControl(bar.CreateBarControl());
  QWidget *extra = bar.CreateBarControl();
  bar.InsertBarControl(extra, 1);
  EXPECT_EQ(extra, bar.Control(1));
  EXPECT_EQ((std::vector<int>{0, 100, 200, 300}),
            (std::vector<int>{bar.Position(0), bar.Position(1), bar.Position(2), bar.Position(3)}));
}

TEST(ImageBar, WheelNotchMovesOneExtentInSteps) {
  TestBar bar(120);
  for (int i = 0; i < 20; ++i) bar.AddBarControl(bar.CreateBarControl());
  bar.ScrollBarControls(0);
  const int start = bar.Position(0);
  QWheelEvent wheel(QPointF(300, 50), QPointF(300, 50), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&bar, &wheel);
  EXPECT_EQ(1, bar.ScrollMode());
  int ticks = 0;
  while (bar.Timer()->Enabled() && ticks < 1000) {
    bar.TimerTick();
    ++ticks;
  }
  EXPECT_GT(ticks, 1);
  EXPECT_NEAR(start - 120, bar.Position(0), 6);
}

TEST(ImageBar, WorkerThreadCannotCreateOrDelete) {
  TestBar bar(120);
  bar.AddBarControl(bar.CreateBarControl());
  QWidget *made = reinterpret_cast<QWidget *>(1);
  bool deleted = true;
  std::thread worker([&] {
    made = bar.CreateBarControl();
    deleted = bar.DeleteBarControl(0);
  });
  worker.join();
  EXPECT_EQ(nullptr, made);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(1, bar.ControlCount());
}

// ---- Thumbnail geometry -------------------------------------------------------------------

TEST(Thumbnail, SizingRule) {
  TMovieImage image;
  const int band = image.GetCaptionAndFrameHeight();
  int w = 100, h = 0;
  ASSERT_TRUE(image.CalResizeWidthHeight(w, h));
  EXPECT_EQ(98, w);
  EXPECT_EQ(band + 73, h);
  w = 150;
  ASSERT_TRUE(image.CalResizeWidthHeight(w, h));
  EXPECT_EQ(140, w);
  w = 55;
  EXPECT_FALSE(image.CalResizeWidthHeight(w, h));
  TMpegImage mpeg;
  EXPECT_EQ(98, mpeg.width());
  EXPECT_EQ(QSize(94, mpeg.height() - mpeg.GetCaptionAndFrameHeight()), mpeg.GetImageSize());
}

// The caption in the chosen case; a system font kind sets the caption font
// and the height follows the caption band; Assign copies what is drawn.
TEST(Thumbnail, CharCaseSystemFontAndAssign) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/Clip One.MPG";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("1234");
  }
  TMovieImage image;
  image.SetBoundsChecked(0, 0, 140, 140);
  image.SetFileName(path);
  EXPECT_EQ("Clip One.MPG", image.GetAbridgeCaption().toStdString());
  image.SetCharCase(ecLowerCase);
  EXPECT_EQ("clip one.mpg", image.GetAbridgeCaption().toStdString());
  image.SetCharCase(ecUpperCase);
  EXPECT_EQ("CLIP ONE.MPG", image.GetAbridgeCaption().toStdString());
  EXPECT_EQ("Clip One.MPG", image.Caption().toStdString());

  const QFont menuFont = QApplication::font("QMenu");
  QFont big = menuFont;
  big.setPointSize(20);
  QApplication::setFont(big, "QMenu");
  image.SetUseSystemFont(orvex::sftMenu);
  EXPECT_EQ(orvex::sftMenu, image.FontUseSystem());
  EXPECT_EQ(big.pointSize(), image.font().pointSize());
  EXPECT_EQ(140, image.width());
  EXPECT_EQ(image.GetCaptionAndFrameHeight() + 105, image.height());

  QImage gradient(64, 48, QImage::Format_RGB32);
  for (int yy = 0; yy < 48; ++yy)
    for (int xx = 0; xx < 64; ++xx) gradient.setPixel(xx, yy, qRgb(xx * 4, yy * 5, 128));
  image.DrawDIB(gradient);
  image.SetFrameColor(QColor(10, 20, 30));
  image.SetSelectedColor(QColor(200, 100, 50));
  image.SetFontColor(Qt::white);
  image.SetCharCase(ecNormal);
  TMovieImage copy;
  copy.Assign(image);
  EXPECT_EQ(path, copy.FileName());
  EXPECT_EQ(image.size(), copy.size());
  EXPECT_EQ(image.Picture(), copy.Picture());
  EXPECT_EQ(orvex::sftMenu, copy.FontUseSystem());
  EXPECT_EQ(image.FrameColor(), copy.FrameColor());
  EXPECT_EQ(image.SelectedColor(), copy.SelectedColor());
  EXPECT_EQ(image.font(), copy.font());
  EXPECT_EQ(image.FontColor(), copy.FontColor());
  EXPECT_EQ(image.grab().toImage(), copy.grab().toImage());
  QApplication::setFont(menuFont, "QMenu");
}

// Holding the pointer near the end of the strip scrolls it (mode 0); moving
// away stops.
TEST(ImageBar, MouseNearTheEndAutoScrolls) {
  TestBar bar(120);
  for (int i = 0; i < 20; ++i) bar.AddBarControl(bar.CreateBarControl());
  bar.ScrollBarControls(0);
  const int start = bar.Position(0);
  for (int x : {570, 580, 590}) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 50), QPointF(x, 50), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&bar, &move);
  }
  EXPECT_TRUE(bar.Timer()->Enabled());
  EXPECT_EQ(0, bar.ScrollMode());
  bar.ScrollBarControls(bar.Timer()->property("tag").toInt());
  EXPECT_LT(bar.Position(0), start);
  QMouseEvent middle(QEvent::MouseMove, QPointF(300, 50), QPointF(300, 50), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&bar, &middle);
  EXPECT_FALSE(bar.Timer()->Enabled());
}

// While the mouse auto-scrolls the pointer is held to the strip (widened by
// 50 px above and below): pushed past the end it stays at the edge and the
// scroll goes on; dragged far below it is pulled back to the band under the
// strip, where the scroll stops and the pointer is free again.
TEST(ImageBar, PointerHeldWhileAutoScrolling) {
  if (!TImageBarFrame::CanMovePointer()) GTEST_SKIP() << "the platform cannot move the pointer";
  QWidget window;
  window.resize(600, 300);
  auto *bar = new TestBar(120);
  bar->setParent(&window);
  bar->setGeometry(0, 100, 600, 100);
  for (int i = 0; i < 20; ++i) bar->AddBarControl(bar->CreateBarControl());
  bar->ScrollBarControls(0);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int x : {300, 570, 580}) QTest::mouseMove(bar, QPoint(x, 50));
  ASSERT_TRUE(bar->Timer()->Enabled());
  EXPECT_EQ(0, bar->ScrollMode());
  const QRect held(bar->mapToGlobal(QPoint(0, 5 - 50)), bar->mapToGlobal(QPoint(599, 94 + 50)));
  EXPECT_EQ(held, bar->PointerConfinement());

  QCursor::setPos(bar->mapToGlobal(QPoint(700, 50)));
  QTRY_COMPARE(QCursor::pos(), bar->mapToGlobal(QPoint(599, 50)));
  const int at = bar->Position(0);
  QTRY_VERIFY(bar->Position(0) < at);
  EXPECT_TRUE(bar->Timer()->Enabled());

  QCursor::setPos(bar->mapToGlobal(QPoint(300, 250)));
  QTRY_VERIFY(!bar->Timer()->Enabled());
  EXPECT_EQ(held.bottom(), QCursor::pos().y());
  EXPECT_TRUE(bar->PointerConfinement().isEmpty());
  EXPECT_EQ(-1, bar->ScrollMode());
  QCursor::setPos(bar->mapToGlobal(QPoint(300, 250)));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->mapToGlobal(QPoint(300, 250)), QCursor::pos());
}

// A control beyond the right edge is scrolled into view with one extent of
// room after it.
TEST(ImageBar, ScrollIntoView) {
  TestBar bar(100);
  for (int i = 0; i < 20; ++i) bar.AddBarControl(bar.CreateBarControl());
  bar.ScrollBarControls(0);
  bar.ScrollBarControlIntoView(10);
  EXPECT_EQ(2, bar.ScrollMode());
  for (int ticks = 0; bar.Timer()->Enabled() && ticks < 5000; ++ticks) bar.TimerTick();
  EXPECT_GE(bar.Position(10), 0);
  EXPECT_LE(bar.Position(10) + 100, 600);
}

// The strip: control 0 is an empty frame, the thumbnails follow sorted, empty
// placeholders fill the rest of the width; the arrow keys move the focus
// along the thumbnails.
TEST_F(Strip, LayoutAndKeyboard) {
  Copy("vcd.mpg", "b.mpg");
  Copy("mpeg1.m1v", "A.m1v");
  Copy("svcd.mpg", "c.mpg");
  Fill(folder);
  ASSERT_EQ(QStringList({"A.m1v", "b.mpg", "c.mpg"}), Shown());
  EXPECT_TRUE(host.strip->Image(0)->FileName().isEmpty());
  EXPECT_EQ(-10, host.strip->Position(0));
  const int extent = host.strip->Control(0)->width();
  EXPECT_GE(host.strip->ControlCount() * extent - 10, host.strip->width());
  int emptyBeyond = 0;
  for (int i = 0; i < host.strip->ControlCount(); ++i)
    if (host.strip->Image(i)->FileName().isEmpty() && host.strip->Position(i) > host.strip->width()) ++emptyBeyond;
  EXPECT_LE(emptyBeyond, 3);
  TMpegImage *first = host.strip->Image(1);
  first->setFocus();
  ASSERT_TRUE(WaitUntil([&] { return first->hasFocus(); }, 3000));
  EXPECT_TRUE(first->Selected());
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QCoreApplication::sendEvent(first, &right);
  EXPECT_TRUE(host.strip->Image(2)->hasFocus());
  EXPECT_TRUE(host.strip->Image(2)->Selected());
  EXPECT_FALSE(first->Selected());
  QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
  QCoreApplication::sendEvent(host.strip->Image(2), &left);
  EXPECT_TRUE(first->hasFocus());
  // Enter asks for the properties of the focused file.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(first, &enter);
  EXPECT_TRUE(WaitUntil([&] { return host.views.size() == 1; }, 3000));
  EXPECT_EQ(folder + "/A.m1v", host.views.value(0));
}

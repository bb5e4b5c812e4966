// The real-time editor end to end, on real graphs: files opened in the
// source panel, clips marked and copied into the project, undone, and the
// project written through the save graph; ffmpeg checks that the output holds
// exactly the marked pictures and audio frames, bit for bit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWheelEvent>
#include <cmath>
#include <map>
#include <set>

#include "Editor.h"
#include "EditorProject.h"
#include "Fmrender.h"
#include "PrivateMessages.h"
#include "ProgramUtilities.h"
#include "com/com.h"
#include "servers.h"
#include "../save_support.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "editor_oracle.h"
#include "trackbar/Graphictrackbar.h"
#include "gui_test.h"
#include "media.h"
#include "vcl/prompt.h"

using namespace editortest;

namespace {

using trellant::test::RegisterServer;

class EditorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    vcl::InstallMessageBox();
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Bendimar.so", "Ostrilane.so"})
      ASSERT_EQ(S_OK, RegisterServer(server)) << server;
  }
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::string Out(const std::string &name) { return dir.filePath(QString::fromStdString(name)).toStdString(); }
  QTemporaryDir dir;
  // Any message box a player raises is recorded, never shown (a test that
  // answers questions installs its own prompts on top).
  vcl::TScriptedPrompts quiet;
  void TearDown() override {
    for (const auto &q : quiet.Asked()) ADD_FAILURE() << "unexpected message: " << q.text.toStdString();
  }
};

// One clip marked in the editor: the filter's times of its in and out points.
struct Clip {
  LONGLONG in = -1, out = -1;
};

// Marks [from, to] (seconds) in the source panel and copies the clip.
Clip CopyClip(TfmEditor &editor, double from, double to) {
  Clip clip;
  editor.SourcePlayer().SetPosition(static_cast<LONGLONG>(from * 1e7));
  editor.sbMarkInClick();
  editor.SourcePlayer().SetPosition(static_cast<LONGLONG>(to * 1e7));
  editor.sbMarkOutClick();
  clip.in = editor.InTime();
  clip.out = editor.OutTime();
  EXPECT_TRUE(editor.RecordEnabled()) << from << " to " << to;
  editor.aaRecordClick();
  return clip;
}

// The source's pictures of one clip, in display order: those decoded from the
// in point's I picture up to, not including, the out point's (the B pictures
// shown before the in point's I picture belong to the GOP before).
struct Expected {
  std::string hash;
  bool leading;  // a B picture shown before the clip's first I picture
  double pts;    // its showing in the source (seconds)
};

std::vector<Expected> ExpectedPictures(const std::vector<Packet> &packets, const std::vector<Picture> &decoded,
                                          double earliest, const Clip &clip, std::string *why) {
  // The filter times a program or transport stream by its pictures' decode
  // times, an elementary stream by their display times from its first picture;
  // an in point before B pictures that the cut leaves out is the time of its
  // I picture, the first one shown.
  auto find = [&](LONGLONG time) -> const Packet * {
    for (const Packet &p : packets)
      if (p.key && std::fabs(p.dts - (earliest + time / 1e7)) < 0.002) return &p;
    for (const Packet &p : packets)
      if (p.key && std::fabs(p.pts - packets.front().pts - time / 1e7) < 0.002) return &p;
    return nullptr;
  };
  const Packet *in = find(clip.in), *out = find(clip.out);
  if (!in) {
    *why = "in point " + std::to_string(clip.in / 1e7) + " is no I picture";
    return {};
  }
  const double inDts = in->dts, outDts = out ? out->dts : 1e9;
  // Display order of all packets; the decoder drops the pictures it cannot
  // decode at the very start (the B pictures of an open first GOP).
  std::vector<double> order;
  for (const Packet &p : packets) order.push_back(p.pts);
  std::sort(order.begin(), order.end());
  const long dropped = static_cast<long>(order.size()) - static_cast<long>(decoded.size());
  std::vector<double> shown;
  for (const Packet &p : packets)
    if (p.dts >= inDts - 0.002 && p.dts < outDts - 0.002) shown.push_back(p.pts);
  std::sort(shown.begin(), shown.end());
  std::vector<Expected> hashes;
  for (double pts : shown) {
    const long rank = std::lower_bound(order.begin(), order.end(), pts - 0.002) - order.begin() - dropped;
    if (rank < 0 || rank >= static_cast<long>(decoded.size())) {
      *why = "no decoded picture at " + std::to_string(pts);
      return {};
    }
    hashes.push_back({decoded[rank].hash, pts < in->pts - 0.002, pts});
  }
  return hashes;
}

struct Fixture {
  const char *name;
  const char *file;
  const char *extension;
  bool author;  // dvdauthor takes the output
  double a0, a1, b0, b1, c0, c1;  // clips kept (a, c) and undone (b), seconds
};

class EditorEndToEnd : public EditorTest, public ::testing::WithParamInterface<Fixture> {};

// Two clips copied, a third undone and another copied: the saved file holds
// exactly the two kept clips' pictures and audio frames, in step.
TEST_P(EditorEndToEnd, SavedProjectHoldsExactlyTheMarkedClips) {
  const Fixture &f = GetParam();
  if (!HaveMedia(f.file)) GTEST_SKIP() << f.file << " missing: run scripts/make-media.sh";
  const std::string source = MediaPath(f.file);
  // The name answered in the save dialog; the dialog keeps the extension in
  // step with the chosen type, so a name of another type (".m2v") is written
  // as ".mpg".
  const std::string typed = Out(std::string(f.name) + "." + f.extension);
  const bool offered = std::string(f.extension) == "mpg" || std::string(f.extension) == "vob";
  const std::string out = offered ? typed : Out(std::string(f.name) + ".mpg");

  TfmEditor editor;
  editor.show();
  editor.DropFile(QString::fromStdString(source));
  ASSERT_EQ(1, editor.SourcePlayer().Status());
  const QString project = editor.ProjectPath();
  ASSERT_FALSE(project.isEmpty());
  EXPECT_TRUE(project.startsWith(ProgramTempFolder() + "/")) << project.toStdString();

  const Clip a = CopyClip(editor, f.a0, f.a1);
  EXPECT_EQ(1, editor.SegmentCount());
  CopyClip(editor, f.b0, f.b1);
  EXPECT_EQ(2, editor.SegmentCount());
  editor.aaCancelClick();
  EXPECT_EQ(1, editor.SegmentCount());
  const Clip c = CopyClip(editor, f.c0, f.c1);
  ASSERT_EQ(2, editor.SegmentCount());
  ASSERT_TRUE(editor.SaveGraph().HasGraph());
  // The result player shows the project at once, paused, as long as the two
  // kept clips together (within a GOP).
  EXPECT_EQ(1, editor.ResultPlayer().Status());
  EXPECT_EQ(project, editor.ResultPlayer().GetFileName());
  EXPECT_NEAR((a.out - a.in + c.out - c.in) / 1e7, editor.ResultPlayer().GetDuration() / 1e7, 0.5);
  gui::SaveScreenshot(&editor, QString::fromLatin1(f.name));

  vcl::TScriptedPrompts prompts;
  prompts.AnswerSaveFile(QString::fromStdString(typed));
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(out)));
  EXPECT_TRUE(offered || !QFileInfo::exists(QString::fromStdString(typed)));
  // The project is unchanged and can be saved again at once.
  EXPECT_EQ(2, editor.SegmentCount());
  EXPECT_TRUE(editor.SaveGraph().HasGraph());

  EXPECT_EQ("", DecodeErrors(out));

  // Pictures: the clips' own, decoded bit for bit as in the source.
  const bool elementary = std::string(f.file).find(".m2v") != std::string::npos;
  const std::vector<Packet> packets = elementary ? ElementaryPictures(source, 25.0) : VideoPackets(source);
  ASSERT_FALSE(packets.empty());
  const std::vector<Picture> sourcePictures = DecodedPictures(source);
  std::vector<AudioFrame> sourceAudio = AudioFrames(source);
  double earliest = packets.front().dts;
  if (!sourceAudio.empty()) earliest = std::min(earliest, sourceAudio.front().pts);
  std::vector<Expected> expected;
  const Clip kept[] = {a, c};
  // Where each clip's pictures that the cut keeps begin and end showing.
  double shownIn[2] = {0, 0}, shownEnd[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    std::string why;
    const auto pictures = ExpectedPictures(packets, sourcePictures, earliest, kept[k], &why);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_GT(pictures.size(), 1u);
    shownIn[k] = 1e9;
    for (const Expected &p : pictures) {
      if (!p.leading) shownIn[k] = std::min(shownIn[k], p.pts);
      shownEnd[k] = std::max(shownEnd[k], p.pts);
    }
    shownEnd[k] += pictures.back().pts - pictures[pictures.size() - 2].pts;
    expected.insert(expected.end(), pictures.begin(), pictures.end());
  }
  std::set<std::string> known;
  for (const Picture &p : sourcePictures) known.insert(p.hash);
  const std::vector<Picture> outPictures = DecodedPictures(out);
  // Every picture of the clips, in order and bit for bit, but the B pictures
  // shown before a clip's first I picture: they refer to a picture before the
  // cut, and the cut leaves them out (at the start of the file and after a join).
  size_t j = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].leading) continue;
    ASSERT_LT(j, outPictures.size()) << "the output ends before picture " << i << " of " << expected.size();
    ASSERT_EQ(expected[i].hash, outPictures[j].hash) << "picture " << j << " of the output";
    ++j;
  }
  EXPECT_EQ(outPictures.size(), j) << "pictures after the clips";
  for (const Picture &p : outPictures) EXPECT_TRUE(known.count(p.hash)) << "a picture not in the source";

  // Duration: the clips' sum within one GOP (12 pictures).
  const double clips = (a.out - a.in + c.out - c.in) / 1e7;
  const double duration = elementary ? outPictures.size() / 25.0 : FormatDuration(out);
  EXPECT_NEAR(clips, duration, 0.5) << "clips " << clips;

  // Audio: the output's frames are two runs of the source's, each beginning
  // with its frame nearest its clip's first picture shown (after the leading
  // pictures left out; one that starts more than half a frame before it
  // gives way) and ending with the last frame that starts before its last
  // picture ends; no frame is cut (every output frame is a whole source
  // frame). LPCM is cut at its packets' first frames near the clip's times.
  if (!sourceAudio.empty()) {
    const bool lpcm = AudioCodec(source).rfind("pcm", 0) == 0;
    if (lpcm) {
      // LPCM frames on the grid of the output's first frame in the source.
      const std::string in = PcmBytes(source), cut = PcmBytes(out);
      ASSERT_GE(cut.size(), 320u);
      const size_t at = in.find(cut.substr(0, 320));
      ASSERT_NE(std::string::npos, at) << "the output's first LPCM frame is not in the source";
      sourceAudio = AudioFrames(source, at);
    }
    const std::vector<AudioFrame> outAudio = AudioFrames(out);
    ASSERT_FALSE(outAudio.empty());
    size_t at = 0;
    for (int k = 0; k < 2; ++k) {
      const Clip &clip = kept[k];
      const double in = earliest + clip.in / 1e7;
      const double frame = sourceAudio.front().duration;
      // A clip that holds the source's last picture (an out point in its
      // last GOP) takes every stream to its own end.
      double lastShown = 0;
      for (const Packet &p : packets) lastShown = std::max(lastShown, p.pts);
      const bool toTheEnd = shownEnd[k] > lastShown + 1e-3;
      // Where the clip's audio ends by the rule: after its last picture
      // for compressed frames, near where that picture stops showing for
      // LPCM, at the source's own end for a clip to the end.
      const double limit = toTheEnd ? 1e9 : lpcm ? shownEnd[k] + frame / 2 : shownEnd[k];
      // Longest run of source frames matching the output from `at`, among
      // starts near the in point (a tone repeats, so checksums alone are ambiguous).
      size_t bestStart = 0, bestLength = 0;
      for (size_t s = 0; s < sourceAudio.size(); ++s) {
        if (std::fabs(sourceAudio[s].pts - in) > 2 * frame + 0.04) continue;
        size_t n = 0;
        // A run never reaches past its clip's end (a steady tone repeats
        // itself, so the next clip may continue it seamlessly).
        while (at + n < outAudio.size() && s + n < sourceAudio.size() &&
               sourceAudio[s + n].pts < limit && outAudio[at + n].hash == sourceAudio[s + n].hash)
          ++n;
        if (n > bestLength) bestStart = s, bestLength = n;
      }
      ASSERT_GT(bestLength, 0u) << "no source audio frame near " << in;
      const double runStart = sourceAudio[bestStart].pts;
      const double runEnd = sourceAudio[bestStart + bestLength - 1].pts + frame;
      if (toTheEnd) {
        EXPECT_GE(runEnd, sourceAudio.back().pts + 1e-4) << "the clip at " << in << " ends before the source's audio";
      }
      if (lpcm) {
        // Cut at its packets' first frames, so within one packet (2,016
        // bytes: 10.5 ms) of where the clip's pictures begin and stop showing.
        const double step = 2016.0 / 192000.0;
        EXPECT_NEAR(shownIn[k], runStart, step) << "clip at " << in;
        if (!toTheEnd) EXPECT_NEAR(shownEnd[k], runEnd, step) << "clip at " << in;
      } else {
        EXPECT_LE(shownIn[k] - runStart, frame / 2 + 1e-4) << "a frame more than half a frame before the clip at " << in;
        EXPECT_LT(runStart - shownIn[k], frame / 2) << "a frame nearer the clip at " << in << " is left out";
        if (!toTheEnd) {
          EXPECT_LT(runEnd - frame, limit) << "a frame past the clip at " << in;
          EXPECT_GE(runEnd, limit - 1e-4) << "a frame under the last picture of the clip at " << in << " is left out";
        }
      }
      at += bestLength;
    }
    EXPECT_EQ(outAudio.size(), at) << "audio frames outside the clips";
  }

  if (f.author) {
    const std::string set = out + ".dvd";
    const std::string log = RunCapture("VIDEO_FORMAT=PAL dvdauthor -o " + ShellQuote(set) + " -t " + ShellQuote(out) +
                                       " 2>&1; echo rc=$?; rm -rf " + ShellQuote(set));
    EXPECT_NE(std::string::npos, log.find("rc=0")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  }

  // Clearing the project deletes its script.
  ASSERT_TRUE(editor.ClearProject(false));
  EXPECT_FALSE(QFileInfo::exists(project));
}

const Fixture kFixtures[] = {
    {"ProgramMpegAudio", "svcd.mpg", "mpg", false, 0.5, 1.3, 1.0, 2.0, 1.7, 2.6},
    {"DvdAc3", "dvd_ac3.vob", "vob", true, 0.5, 1.3, 1.0, 2.0, 1.7, 2.6},
    {"DvdLpcm", "dvd_lpcm.vob", "vob", true, 0.5, 1.3, 1.0, 2.0, 1.7, 2.6},
    {"Transport", "ts_one_program.ts", "mpg", false, 0.5, 1.3, 1.0, 2.0, 1.7, 2.6},
    {"ElementaryVideo", "mpeg2_progressive.m2v", "m2v", false, 0.2, 0.9, 0.5, 1.5, 1.0, 1.5},
};

INSTANTIATE_TEST_SUITE_P(Editor, EditorEndToEnd, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::string ReadAll(const std::string &path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

int CountNavigationPacks(const std::string &bytes) {
  int count = 0;
  for (size_t at = bytes.find(std::string("\0\0\1\xBF", 4)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1\xBF", 4), at + 4))
    ++count;
  return count;
}

// Files in a folder other than the listed ones (temporary files left behind).
QStringList Leftovers(const QTemporaryDir &dir, const QStringList &known) {
  QStringList left;
  for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
    if (!known.contains(name)) left.append(name);
  return left;
}

// Saving goes through the shared write-then-rename step: an output naming a
// file of the project is refused before anything runs, a cancelled save keeps
// the file it would have replaced, and DVD packing follows the chosen type on
// every save.
TEST_F(EditorTest, SavingKeepsInputsAndReplacedFilesAndFollowsTheChosenType) {
  if (!HaveMedia("dvd_ac3.vob")) GTEST_SKIP() << "dvd_ac3.vob missing";
  // The source is a copy inside the test's folder, so a fault cannot harm the fixture.
  const std::string source = Out("source.vob");
  ASSERT_TRUE(QFile::copy(QString::fromStdString(MediaPath("dvd_ac3.vob")), QString::fromStdString(source)));
  const std::string original = ReadAll(source);

  TfmEditor editor;
  editor.show();
  editor.DropFile(QString::fromStdString(source));
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
  ASSERT_TRUE(editor.SaveGraph().HasDvdCompliance());

  vcl::TScriptedPrompts prompts;
  // 1. Over the source itself: the dialog refuses it and comes back with the
  // name (here the user then cancels); nothing written, nothing started.
  prompts.AnswerSaveFile(QString::fromStdString(source));
  prompts.AnswerMessageBox(IDOK);
  editor.aaSaveClick();
  EXPECT_EQ(0, editor.LastSaveResult());
  ASSERT_EQ(3u, prompts.Asked().size());
  EXPECT_EQ("File Error", prompts.Asked()[1].caption.toStdString());
  EXPECT_TRUE(prompts.Asked()[1].text.startsWith(QString::fromStdString(source) + "\r\nis one of the input files"))
      << prompts.Asked()[1].text.toStdString();
  EXPECT_EQ(QString::fromStdString(source), prompts.Asked()[2].text);  // the dialog again, with the refused name
  EXPECT_TRUE(original == ReadAll(source)) << "the source was changed";
  EXPECT_TRUE(Leftovers(dir, {"source.vob"}).isEmpty()) << Leftovers(dir, {"source.vob"}).join(' ').toStdString();

  // 2. Over an existing file, cancelled while it runs: the old file stays.
  const std::string target = Out("target.vob");
  {
    QFile old(QString::fromStdString(target));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the old file");
  }
  editor.SaveOptions().OnPrepare = [](TfmRender *window) {
    window->OnStart = [] { return 0; };  // the graph never starts: only Cancel ends this render
    QTimer::singleShot(0, window, [window] {
      gui::SaveScreenshot(window, QStringLiteral("render"));
      window->btCancelClick();
    });
  };
  // Replacing a file is confirmed first.
  const size_t asked = prompts.Asked().size();
  prompts.AnswerSaveFile(QString::fromStdString(target));
  prompts.AnswerMessageBox(IDYES);
  editor.aaSaveClick();
  ASSERT_EQ(asked + 2, prompts.Asked().size());
  EXPECT_EQ("Duplicate Filename", prompts.Asked()[asked + 1].caption.toStdString());
  EXPECT_EQ(2, editor.LastSaveResult());
  EXPECT_EQ("the old file", ReadAll(target));
  EXPECT_TRUE(Leftovers(dir, {"source.vob", "target.vob"}).isEmpty());
  editor.SaveOptions().OnPrepare = nullptr;

  // 3. The same target saved for real; then a .mpg from the same project:
  // DVD navigation packs in the first, none in the second.
  prompts.AnswerSaveFile(QString::fromStdString(target));
  prompts.AnswerMessageBox(IDYES);
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  EXPECT_GT(CountNavigationPacks(ReadAll(target)), 0);
  const std::string program = Out("program.mpg");
  prompts.AnswerSaveFile(QString::fromStdString(program), 1);  // the "Mpeg Files" type
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  EXPECT_EQ(0, CountNavigationPacks(ReadAll(program)));
  EXPECT_EQ("", DecodeErrors(program));
  EXPECT_TRUE(Leftovers(dir, {"source.vob", "target.vob", "program.mpg"}).isEmpty());
}

// A save graph that fails to start ends the render window with its error;
// nothing is written.
TEST_F(EditorTest, ASaveGraphThatFailsToStartEndsTheRenderWindow) {
  if (!HaveMedia("dvd_ac3.vob")) GTEST_SKIP() << "dvd_ac3.vob missing";
  TfmEditor editor;
  editor.show();
  editor.DropFile(QString::fromStdString(MediaPath("dvd_ac3.vob")));
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
  vcl::TScriptedPrompts prompts;
  editor.SaveOptions().OnPrepare = [&](TfmRender *window) {
    ASSERT_EQ(S_OK, savetest::AddRefusingFilter(editor.SaveGraph().Graph()));
    // Only so that a render left waiting cannot hang the test.
    QTimer::singleShot(60000, window, [window] { window->btCancelClick(); });
  };
  prompts.AnswerSaveFile(QString::fromStdString(Out("never.mpg")), 1);
  editor.aaSaveClick();
  editor.SaveOptions().OnPrepare = nullptr;
  EXPECT_EQ(2, editor.LastSaveResult());
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ("ShowHresultMessage", prompts.Asked()[1].caption.toStdString());
  EXPECT_TRUE(Leftovers(dir, {}).isEmpty()) << Leftovers(dir, {}).join(' ').toStdString();
}

// A file whose streams do not match the project's asks first: "No" keeps the
// project, "Yes" clears it and opens the file. The first file of a project and
// the file already shown are never checked.
TEST_F(EditorTest, DroppingAnIncompatibleFileAsksBeforeReplacingTheProject) {
  if (!HaveMedia("svcd.mpg") || !HaveMedia("ts_one_program.ts")) GTEST_SKIP() << "fixtures missing";
  const QString first = QString::fromStdString(MediaPath("svcd.mpg"));
  const QString other = QString::fromStdString(MediaPath("ts_one_program.ts"));
  TfmEditor editor;
  editor.show();
  vcl::TScriptedPrompts prompts;

  // Before any copy nothing is checked.
  editor.DropFile(first);
  editor.DropFile(other);
  EXPECT_TRUE(prompts.Asked().empty());
  EXPECT_EQ(other, editor.SourcePlayer().GetFileName());
  editor.DropFile(first);
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
  const QString project = editor.ProjectPath();
  EXPECT_TRUE(QFileInfo::exists(project));
  EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser,
            QFileInfo(project).permissions() & ~(QFile::ExeOwner | QFile::ExeUser))
      << "the project script is private";

  editor.DropFile(first);  // already shown: nothing happens
  EXPECT_TRUE(prompts.Asked().empty());

  prompts.AnswerMessageBox(IDNO);
  editor.DropFile(other);
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_TRUE(prompts.Asked()[0].text.contains(other + " is incompatible with current project.\nDo you want to clear the editing project?"))
      << prompts.Asked()[0].text.toStdString();
  EXPECT_EQ(first, editor.SourcePlayer().GetFileName());
  EXPECT_EQ(1, editor.SegmentCount());
  EXPECT_EQ(project, editor.ProjectPath());

  prompts.AnswerMessageBox(IDYES);
  editor.DropFile(other);
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ(other, editor.SourcePlayer().GetFileName());
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_FALSE(QFileInfo::exists(project));
  EXPECT_EQ(other, editor.FirstSourcePath());
}

// Undoing the only clip deletes the script and empties the result; the next
// copy makes the script again.
TEST_F(EditorTest, UndoingTheOnlyClipDeletesTheScriptAndTheNextCopyMakesItAgain) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  TfmEditor editor;
  editor.DropFile(QString::fromStdString(MediaPath("svcd.mpg")));
  const QString project = editor.ProjectPath();
  ASSERT_TRUE(project.startsWith(ProgramTempFolder() + "/"));
  EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser,
            QFileInfo(ProgramTempFolder()).permissions());
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
  editor.aaCancelClick();
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_FALSE(editor.SaveGraph().HasGraph());
  EXPECT_FALSE(QFileInfo::exists(editor.ProjectPath()));
  CopyClip(editor, 0.5, 1.7);
  EXPECT_EQ(1, editor.SegmentCount());
  EXPECT_TRUE(QFileInfo::exists(editor.ProjectPath()));
  EXPECT_TRUE(editor.SaveGraph().HasGraph());

  // Two projects never share a script.
  const QString a = CreateProjectScript(), b = CreateProjectScript();
  EXPECT_FALSE(a.isEmpty());
  EXPECT_NE(a, b);
  QFile::remove(a);
  QFile::remove(b);
}

}  // namespace

namespace {

int AudioStreamCount(const std::string &path) {
  return static_cast<int>(Lines(RunCapture("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " +
                                           ShellQuote(path)))
                              .size());
}

bool DvdPacking(TfmEditor &editor) { return savetest::MuxDvdPacking(editor.SaveGraph().Multiplexer()); }

// A project of one clip (0.5 s to 1.7 s) of a fixture.
void CopyOneClip(TfmEditor &editor, const char *media) {
  editor.show();
  editor.DropFile(QString::fromStdString(MediaPath(media)));
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
}

// The save dialog's stream list: the video row cannot be unchecked, an audio
// stream left out stays out of every later save of the project, and several
// audio streams bring the note in an MPEG file (never in a ".vob").
TEST_F(EditorTest, StreamLeftOutInTheSaveDialogStaysOut) {
  if (!HaveMedia("dvd_two_audio.vob")) GTEST_SKIP() << "dvd_two_audio.vob missing";
  TfmEditor editor;
  ASSERT_NO_FATAL_FAILURE(CopyOneClip(editor, "dvd_two_audio.vob"));
  ASSERT_GE(editor.SaveGraph().ConnectInformation().size(), 3u);

  vcl::TScriptedPrompts prompts;
  const std::string first = Out("first.mpg"), second = Out("second.mpg");
  int rows = 0;
  QString warning;
  int shownType = 0;
  QString warningForVob;
  bool packingForVob = false, packingForMpg = true;
  prompts.AnswerSaveFile(QString::fromStdString(first), 0, [&](vcl::TFileDialog &dialog) {
    ASSERT_TRUE(dialog.ExtraPanel);
    // A ".vob" first file: the dialog shows with the ".vob" type chosen, DVD
    // packing on and no note; the "Mpeg Files" type turns both round.
    shownType = dialog.FilterIndex;
    warningForVob = editor.AudioWarning();
    packingForVob = DvdPacking(editor);
    vcl::TScriptedPrompts::ChooseType(dialog, 1);
    packingForMpg = DvdPacking(editor);
    QTreeWidget *list = editor.StreamList();
    ASSERT_TRUE(list);
    rows = list->topLevelItemCount();
    warning = editor.AudioWarning();
    for (int i = 0; i < rows; ++i) {
      QTreeWidgetItem *item = list->topLevelItem(i);
      const DWORD kind = editor.SaveGraph().ConnectInformation()[i].kind;
      if (kind == 2) {
        item->setCheckState(0, Qt::Unchecked);
        EXPECT_EQ(Qt::Checked, item->checkState(0)) << "the video row was unchecked";
      }
    }
    // The last audio row goes out.
    for (int i = rows - 1; i >= 0; --i) {
      if (editor.SaveGraph().ConnectInformation()[i].kind & (1 | 4 | 8 | 16 | 32)) {
        list->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
        break;
      }
    }
    EXPECT_TRUE(editor.AudioWarning().isEmpty());
  });
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  EXPECT_EQ(static_cast<int>(editor.SaveGraph().ConnectInformation().size()), rows);
  EXPECT_TRUE(warning.startsWith("WARNING: more than one audio in mpeg file")) << warning.toStdString();
  EXPECT_EQ(2, shownType);
  EXPECT_TRUE(warningForVob.isEmpty()) << warningForVob.toStdString();
  EXPECT_TRUE(packingForVob);
  EXPECT_FALSE(packingForMpg);
  EXPECT_EQ(1, AudioStreamCount(first));

  // The next save of the same project keeps the choice.
  prompts.AnswerSaveFile(QString::fromStdString(second), 1);  // the "Mpeg Files" type
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  EXPECT_EQ(1, AudioStreamCount(second));
  EXPECT_EQ("", DecodeErrors(second));
}

// OK is enabled exactly while a row of the stream list is checked: with the
// only stream of an audio project left out nothing can be written, and the
// dialog takes no name until a row is checked again.
TEST_F(EditorTest, SaveDialogOkNeedsACheckedStream) {
  if (!HaveMedia("mp2_48000.mp2")) GTEST_SKIP() << "mp2_48000.mp2 missing";
  TfmEditor editor;
  ASSERT_NO_FATAL_FAILURE(CopyOneClip(editor, "mp2_48000.mp2"));
  ASSERT_EQ(1u, editor.SaveGraph().ConnectInformation().size());
  ASSERT_EQ(1u, editor.SaveGraph().ConnectInformation()[0].kind);

  vcl::TScriptedPrompts prompts;
  const std::string out = Out("audio.mpg");
  std::vector<bool> ok;  // OK before and after each change of the row
  auto setRow = [&](Qt::CheckState state) {
    return [&, state](vcl::TFileDialog &dialog) {
      QTreeWidget *list = editor.StreamList();
      ASSERT_TRUE(list);
      ASSERT_EQ(1, list->topLevelItemCount());
      ok.push_back(dialog.OkEnabled);
      list->topLevelItem(0)->setCheckState(0, state);
      ok.push_back(dialog.OkEnabled);
    };
  };
  // Left out: the answer is refused and nothing is written.
  prompts.AnswerSaveFile(QString::fromStdString(out), 0, setRow(Qt::Unchecked));
  editor.aaSaveClick();
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_EQ(0, editor.LastSaveResult());
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
  EXPECT_EQ(0, editor.SaveGraph().ConnectInformation()[0].enabled);

  // The next dialog shows OK disabled (the choice is kept); checking the row
  // enables it and the file is written with the stream.
  prompts.AnswerSaveFile(QString::fromStdString(out), 0, setRow(Qt::Checked));
  editor.aaSaveClick();
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), ok);
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_EQ(1, AudioStreamCount(out));
  EXPECT_EQ("", DecodeErrors(out));
}

}  // namespace

namespace {

// Marks: in after the out point drops the out point to the file's end, out
// before the in point drops the in point to its start, and equal marks cannot
// be copied. The wheel steps one picture per notch unless a modifier is held;
// after a second copy the result stands at the newest clip.
TEST_F(EditorTest, MarksStepsAndTheResultPosition) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  TfmEditor editor;
  editor.show();
  editor.DropFile(QString::fromStdString(MediaPath("svcd.mpg")));
  TMpegPlayer &source = editor.SourcePlayer();
  const LONGLONG duration = source.GetDuration();
  ASSERT_GT(duration, 20000000);

  source.SetPosition(5000000);
  editor.sbMarkInClick();
  const LONGLONG in = editor.InTime();
  EXPECT_EQ(duration, editor.OutTime()) << "no out point yet: the file's end";
  EXPECT_TRUE(editor.RecordEnabled());
  source.SetPosition(12000000);
  editor.sbMarkOutClick();
  const LONGLONG out = editor.OutTime();
  EXPECT_GT(out, in);
  source.SetPosition(out + 5000000);
  editor.sbMarkInClick();  // after the out point
  EXPECT_GT(editor.InTime(), out);
  EXPECT_EQ(duration, editor.OutTime());
  source.SetPosition(5000000);
  editor.sbMarkOutClick();  // before the in point
  EXPECT_EQ(0, editor.InTime());
  EXPECT_EQ(in, editor.OutTime());
  editor.sbMarkInClick();  // on the out point: nothing to copy
  EXPECT_FALSE(editor.RecordEnabled());

  // The wheel over the track bar: a notch forward is one picture.
  source.SetPosition(5000000);
  const LONGLONG before = source.GetPosition();
  QWheelEvent forward(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
  EXPECT_TRUE(editor.tbSourceMouseWheel(&forward));
  const LONGLONG after = source.GetPosition();
  EXPECT_GT(after, before);
  {
    // Exactly one step of the source filter.
    TMpegPlayer reference;
    reference.resize(200, 160);
    reference.show();
    reference.SetFileName(QString::fromStdString(MediaPath("svcd.mpg")));
    reference.SetPosition(5000000);
    reference.StepFront();
    EXPECT_EQ(reference.GetPosition(), after) << "more than one step for one notch";
  }
  QWheelEvent zoom(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                   Qt::NoScrollPhase, false);
  EXPECT_FALSE(editor.tbSourceMouseWheel(&zoom));
  EXPECT_EQ(after, source.GetPosition());
  QWheelEvent back(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  EXPECT_TRUE(editor.tbSourceMouseWheel(&back));
  EXPECT_EQ(before, source.GetPosition());

  const Clip first = CopyClip(editor, 0.5, 1.3);
  EXPECT_EQ(0, editor.ResultPlayer().GetPosition());
  CopyClip(editor, 1.7, 2.5);
  // At the start of the newest clip: the first clip's length into the project.
  EXPECT_NEAR((first.out - first.in) / 1e7, editor.ResultPlayer().GetPosition() / 1e7, 0.1);
}

}  // namespace

namespace {

// The hub's messages: whether a file is in use, whether the feature may
// close (asks when a project exists), and the save folder kept by the main window.
TEST_F(EditorTest, PrivateMessagesOfTheHub) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  const QString file = QString::fromStdString(MediaPath("svcd.mpg"));
  TfmEditor editor;
  editor.DropFile(file);
  CopyClip(editor, 0.5, 1.7);
  const std::u16string wide = file.toStdU16String();
  EXPECT_EQ(1, vcl::SendMessageW(editor.Handle(), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(wide.c_str()), 0));
  const std::u16string other = u"/no/such/file.mpg";
  EXPECT_EQ(0, vcl::SendMessageW(editor.Handle(), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(other.c_str()), 0));

  // A main window that keeps the save folder.
  QObject mainWindow;
  QString kept = dir.path(), written;
  vcl::TWindowHandle handle(&mainWindow, [&](vcl::TMessage &m) {
    if (m.Msg != DM_CONFIGURE_SAVEPATH) return false;
    auto *buffer = reinterpret_cast<char16_t *>(m.WParam);
    if (m.LParam == 0) {
      const std::u16string text = kept.toStdU16String();
      std::copy(text.begin(), text.end(), buffer);
    } else {
      written = QString::fromUtf16(buffer);
    }
    m.Result = 1;
    return true;
  });
  editor.SaveOptions().MainWindow = handle.Handle();
  vcl::TScriptedPrompts prompts;
  QString initial;
  const QString target = dir.filePath("sub/out.mpg");
  QDir().mkpath(dir.filePath("sub"));
  prompts.AnswerSaveFile(target, 0, [&](vcl::TFileDialog &dialog) { initial = dialog.InitialDir; });
  editor.aaSaveClick();
  EXPECT_EQ(1, editor.LastSaveResult());
  EXPECT_EQ(kept, initial);
  EXPECT_EQ(QFileInfo(target).absolutePath(), written);

  prompts.AnswerMessageBox(IDNO);
  EXPECT_EQ(0, vcl::SendMessageW(editor.Handle(), DM_QUERYCLOSEFEATURE, 0, 0));
  EXPECT_EQ(1, editor.SegmentCount());
  prompts.AnswerMessageBox(IDYES);
  EXPECT_EQ(1, vcl::SendMessageW(editor.Handle(), DM_QUERYCLOSEFEATURE, 0, 0));
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_TRUE(editor.ProjectPath().isEmpty());
  bool asked = false;
  for (const auto &q : prompts.Asked()) asked = asked || q.text == "Do you want to clear the current editing project?";
  EXPECT_TRUE(asked);
  // Nothing open: the feature closes without a question.
  const size_t questions = prompts.Asked().size();
  EXPECT_EQ(1, vcl::SendMessageW(editor.Handle(), DM_QUERYCLOSEFEATURE, 0, 0));
  EXPECT_EQ(questions, prompts.Asked().size());
}

}  // namespace

namespace {

// Qt's QTRY macros report to QTest, not to GoogleTest: wait with this.
#define WAIT_TRUE(condition, ms) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, ms)) << #condition

// The segments of a project script: source path and 90 kHz span.
std::vector<std::pair<QString, LONGLONG>> ScriptSegments(const QString &path) {
  std::vector<std::pair<QString, LONGLONG>> segments;
  const std::u16string wide = path.toStdU16String();
  HANDLE file = CheckKVTFileHead(reinterpret_cast<LPCWSTR>(wide.c_str()));
  if (file == INVALID_HANDLE_VALUE) return segments;
  for (;;) {
    MPEGSTREAMS segment{};
    DWORD count = 0;
    if (ReadKVTRecord(file, &segment, &count) != S_OK) break;
    segments.emplace_back(segment.pwszPath ? QString::fromUtf16(reinterpret_cast<const char16_t *>(segment.pwszPath))
                                           : QString(),
                          segment.llSpan);
    FreeMpegStreams(&segment);
  }
  CloseFile(file);
  return segments;
}

// The result player plays the project as soon as a clip is copied: paused at
// its start, as long as the clips together; run, it plays to the end, stops
// and stands at the start again. Undo and clear take it back.
TEST_F(EditorTest, ResultPlayerPlaysTheProjectAfterEveryCopy) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  TfmEditor editor;
  editor.show();
  TMpegPlayer &result = editor.ResultPlayer();
  editor.DropFile(QString::fromStdString(MediaPath("svcd.mpg")));
  ASSERT_EQ(1, editor.SourcePlayer().Status());
  EXPECT_EQ(-1, result.Status());
  EXPECT_FALSE(editor.RenderTrackBar()->isEnabled());

  const Clip a = CopyClip(editor, 0.5, 1.3);
  ASSERT_EQ(1, result.Status());
  EXPECT_EQ(editor.ProjectPath(), result.GetFileName());
  EXPECT_EQ(1, result.GetKVTCount());
  EXPECT_NEAR((a.out - a.in) / 1e7, result.GetDuration() / 1e7, 0.5);
  EXPECT_TRUE(editor.RenderTrackBar()->isEnabled());
  EXPECT_EQ(result.GetPhysicalDuration(), editor.RenderTrackBar()->Max());
  EXPECT_EQ(Qt::PointingHandCursor, result.Cursor());
  CComPtr<IBaseFilter> video;
  EXPECT_EQ(S_OK, result.GetVideoRender(&video)) << "the project plays its pictures";

  const Clip c = CopyClip(editor, 1.7, 2.5);
  ASSERT_EQ(1, result.Status());
  EXPECT_EQ(2, result.GetKVTCount());
  const double clips = (a.out - a.in + c.out - c.in) / 1e7;
  EXPECT_NEAR(clips, result.GetDuration() / 1e7, 0.5);

  // Played from the start to the end: the timer follows, the end stops it.
  result.SetPosition(0);
  editor.sbRenderRunClick();
  EXPECT_EQ(2, result.Status());
  EXPECT_TRUE(editor.RenderTimer()->Enabled());
  EXPECT_EQ("Pause", result.toolTip());
  WAIT_TRUE(editor.RenderTrackBar()->Position() > 0, 4000);
  EXPECT_NE(FormatTimeCode(0, result.VideoFPS()), editor.RenderTimeText());
  // Real-time playback; a loaded machine (sanitizers, parallel tests) is slower.
  WAIT_TRUE(result.Status() == 1 && !editor.RenderTimer()->Enabled(), 30000);
  EXPECT_EQ(0, editor.RenderTrackBar()->Position());
  EXPECT_EQ(0, result.GetPosition());
  EXPECT_EQ("Run", result.toolTip());

  editor.aaCancelClick();
  ASSERT_EQ(1, result.Status());
  EXPECT_EQ(1, result.GetKVTCount());
  EXPECT_NEAR((a.out - a.in) / 1e7, result.GetDuration() / 1e7, 0.5);
  ASSERT_TRUE(editor.ClearProject(false));
  EXPECT_EQ(-1, result.Status());
  EXPECT_EQ(-1, editor.SourcePlayer().Status());
  EXPECT_FALSE(editor.RenderTrackBar()->isEnabled());
}

// Undo through the result panel's button: the result's position and end
// time are those of the project that is left, and of none once the last
// clip is gone.
TEST_F(EditorTest, UndoShowsTheTimesOfTheProjectThatIsLeft) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  TfmEditor editor;
  editor.show();
  TMpegPlayer &result = editor.ResultPlayer();
  editor.DropFile(QString::fromStdString(MediaPath("svcd.mpg")));
  const std::string none = FormatTimeCode(0, -1).toStdString();
  EXPECT_EQ(none, editor.RenderDurationText().toStdString());
  CopyClip(editor, 0.5, 1.3);
  ASSERT_EQ(1, result.Status());
  const std::string one = FormatTimeCode(result.GetDuration(), result.VideoFPS()).toStdString();
  EXPECT_EQ(one, editor.RenderDurationText().toStdString());
  CopyClip(editor, 1.7, 2.5);
  ASSERT_EQ(2, editor.SegmentCount());
  EXPECT_NE(one, editor.RenderDurationText().toStdString());

  QToolButton *undo = nullptr;
  for (QToolButton *button : editor.findChildren<QToolButton *>())
    if (button->toolTip() == "Undo last copy") undo = button;
  ASSERT_TRUE(undo);
  QTest::mouseClick(undo, Qt::LeftButton);
  ASSERT_EQ(1, editor.SegmentCount());
  EXPECT_EQ(one, editor.RenderDurationText().toStdString());
  EXPECT_EQ(FormatTimeCode(0, result.VideoFPS()).toStdString(), editor.RenderTimeText().toStdString());
  gui::SaveScreenshot(&editor, "undo_one_left");

  QTest::mouseClick(undo, Qt::LeftButton);
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_EQ(-1, result.Status());
  EXPECT_EQ(none, editor.RenderDurationText().toStdString());
  EXPECT_EQ(none, editor.RenderTimeText().toStdString());
  gui::SaveScreenshot(&editor, "undo_none_left");
}

// The source player's own positions make the marks: its transport, a drag
// of the track bar, a picture step; the copied segment spans exactly the
// marked times of the player's file.
TEST_F(EditorTest, SourcePlayerMarksDriveTheCopy) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  const QString file = QString::fromStdString(MediaPath("svcd.mpg"));
  TfmEditor editor;
  editor.show();
  TMpegPlayer &source = editor.SourcePlayer();
  orvex::TGraphicTrackBar *bar = editor.SourceTrackBar();
  editor.DropFile(file);
  ASSERT_EQ(1, source.Status());
  EXPECT_EQ(source.GetPhysicalDuration(), bar->Max());
  const QString tail = " [rotate the mouse wheel to change volume]";

  // Run, pause, stop: the timer follows the player; stop goes back to 0.
  editor.sbSourceRunClick();
  EXPECT_EQ(2, source.Status());
  EXPECT_TRUE(editor.SourceTimer()->Enabled());
  EXPECT_EQ("Pause" + tail, source.toolTip());
  WAIT_TRUE(bar->Position() > 0, 4000);
  editor.sbSourceRunClick();
  EXPECT_EQ(1, source.Status());
  EXPECT_EQ("Run" + tail, source.toolTip());
  editor.sbSourceStopClick();
  EXPECT_EQ(1, source.Status()) << "a stopped player waits paused at the start";
  EXPECT_EQ(0, source.GetPosition());
  EXPECT_EQ(0, bar->Position());
  EXPECT_FALSE(editor.SourceTimer()->Enabled());

  // A click on the track bar seeks the player to the point clicked.
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() * 3 / 4, bar->height() / 2));
  EXPECT_GT(source.GetPhysicalPosition(), bar->Max() / 2);
  EXPECT_EQ(source.GetPhysicalPosition(), bar->Position());
  EXPECT_EQ(1, source.Status());

  // A drag of the track bar seeks the player by bytes.
  editor.tbSourceMouseDown();
  bar->SetPosition(bar->Max() / 4);
  editor.tbSourceMouseUp();
  const LONGLONG dragged = source.GetPhysicalPosition();
  EXPECT_GT(dragged, 0);
  EXPECT_EQ(dragged, bar->Position());
  EXPECT_EQ(FormatTimeCode(source.GetPosition(), source.VideoFPS()), editor.SourceTimeText());
  editor.sbMarkInClick();
  const LONGLONG in = editor.InTime();
  EXPECT_EQ(source.GetPosition(), in);
  EXPECT_EQ(source.GetPhysicalPosition(), bar->SelStart());

  // Two picture steps forward, then the out point.
  editor.StepSourceFrame(1);
  editor.StepSourceFrame(1);
  EXPECT_GT(source.GetPosition(), in);
  editor.sbMarkOutClick();
  const LONGLONG out = editor.OutTime();
  EXPECT_EQ(source.GetPosition(), out);
  EXPECT_EQ(source.GetPhysicalPosition(), bar->SelEnd());
  ASSERT_TRUE(editor.RecordEnabled());
  editor.aaRecordClick();

  const auto segments = ScriptSegments(editor.ProjectPath());
  ASSERT_EQ(1u, segments.size());
  EXPECT_EQ(file, segments[0].first);
  // The span is measured on the segment's own time stamps: from its first
  // picture's decode time to the end of its audio, whose last frame starts
  // before the last picture ends, a picture after its decode time (a
  // picture of 40 ms and an MPEG audio frame of 26.1 ms at 44.1 kHz).
  const double span = segments[0].second * 1000.0 / 9.0;
  EXPECT_GE(span, static_cast<double>(out - in) + 400000.0 - 1000.0);
  EXPECT_LE(span, static_cast<double>(out - in) + 400000.0 + 261225.0);
  EXPECT_NEAR((out - in) / 1e7, editor.ResultPlayer().GetDuration() / 1e7, 0.5);
}

// The result player takes the source player's stream choice and volume.
TEST_F(EditorTest, StreamChoiceAndVolumeCarryOverToTheResult) {
  if (!HaveMedia("dvd_two_audio.vob")) GTEST_SKIP() << "dvd_two_audio.vob missing";
  TfmEditor editor;
  editor.show();
  TMpegPlayer &source = editor.SourcePlayer();
  editor.DropFile(QString::fromStdString(MediaPath("dvd_two_audio.vob")));
  ASSERT_EQ(1, source.Status());
  source.DoMenuPopup();
  QAction *streams = source.FindMenuItem("miStreams");
  ASSERT_TRUE(streams && streams->menu());
  const QList<QAction *> items = streams->menu()->actions();
  ASSERT_EQ(4, items.size());
  const int first = items[2]->data().toInt(), second = items[3]->data().toInt();
  // The player switches streams while it runs.
  source.Run();
  WAIT_TRUE(source.GetPosition() > 2000000, 5000);
  items[3]->trigger();
  source.Pause();
  ASSERT_EQ(1, source.GetOutputPinConnected(second));
  const int *pins = editor.SourcePins();
  EXPECT_NE(pins + 5, std::find(pins, pins + 5, second)) << "the choice is recorded";
  EXPECT_EQ(pins + 5, std::find(pins, pins + 5, first));
  source.SetVolume(80);
  source.ChangeVolume(-10);
  EXPECT_EQ(70, editor.SourceVolume());

  CopyClip(editor, 0.5, 1.7);
  TMpegPlayer &result = editor.ResultPlayer();
  ASSERT_EQ(1, result.Status());
  EXPECT_EQ(1, result.GetOutputPinConnected(second));
  EXPECT_EQ(0, result.GetOutputPinConnected(first));
  EXPECT_EQ(70, result.GetVolume());
}

}  // namespace

namespace {

// A shell notification that a folder, medium or drive went away clears the
// project when a player reads from that path; other events and other paths
// change nothing.
TEST_F(EditorTest, RemovedMediumClearsTheProjectThatReadsFromIt) {
  if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "svcd.mpg missing";
  const QString file = QString::fromStdString(MediaPath("svcd.mpg"));
  TfmEditor editor;
  editor.DropFile(file);
  CopyClip(editor, 0.5, 1.7);
  ASSERT_EQ(1, editor.SegmentCount());
  auto notify = [&](const QString &path, LONG event) {
    LPITEMIDLIST item = shell::ListFromPath(path);
    ASSERT_TRUE(item) << path.toStdString();
    LPCITEMIDLIST lists[2] = {item, nullptr};
    vcl::SendMessageW(editor.Handle(), DM_SHELLNOTIFY, reinterpret_cast<WPARAM>(lists), event);
    ILFree(item);
  };
  notify(file, 0x2);  // an item deleted: not watched
  EXPECT_EQ(1, editor.SegmentCount());
  notify(dir.path(), 0x10);  // a folder the project does not read
  EXPECT_EQ(1, editor.SegmentCount());
  notify(QFileInfo(file).absolutePath(), 0x40);  // the medium holding the file removed
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_EQ(-1, editor.SourcePlayer().Status());
  EXPECT_TRUE(editor.ProjectPath().isEmpty());
}

}  // namespace

// The panels under the players at the sizes a user sees (the editor's share
// of the default window and of a maximised one) and with a larger font:
// nothing covered, no caption or time cut.
TEST(EditorLayout, PanelsFitAtTheSizesAUserSees) {
  struct Case {
    const char *name;
    QSize size;
    double fontScale;
  };
  for (const Case &c : {Case{"default", {617, 330}, 1.0}, Case{"maximised", {1100, 640}, 1.0},
                        Case{"large_font", {617, 330}, 1.6}, Case{"large_font_maximised", {1100, 640}, 1.6}}) {
    TfmEditor editor;
    QFont font = editor.font();
    font.setPointSizeF(font.pointSizeF() * c.fontScale);
    editor.setFont(font);
    editor.resize(c.size);
    editor.show();
    QCoreApplication::processEvents();
    for (const char *panel : {"plSourceControl", "plRenderControl"}) {
      auto *frame = editor.findChild<QFrame *>(QString::fromLatin1(panel));
      ASSERT_NE(nullptr, frame) << panel;
      EXPECT_EQ("", gui::LayoutFaults(frame).join(u'\n').toStdString()) << c.name << " " << panel;
      EXPECT_LE(frame->geometry().bottom(), editor.rect().bottom()) << c.name << " " << panel;
    }
    gui::SaveScreenshot(&editor, QString::fromLatin1(c.name));
  }
}

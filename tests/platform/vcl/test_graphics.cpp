// Bitmaps, DIBs, BMP and JPEG files, canvas painting and window shapes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <climits>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "gui_test.h"
#include "vcl/canvas.h"
#include "vcl/files.h"
#include "vcl/graphics.h"
#include "vcl/windows.h"

using namespace vcl;

namespace {

QImage TestPicture(int w = 37, int h = 21) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x * y) & 0xF8));
  return image;
}

// The temporary file as the picture writers last wrote into it.
struct TWritten {
  int mode = -1;
  gid_t group = 0;
} g_written;

ssize_t WatchedWrite(int fd, const void *data, size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) g_written = {static_cast<int>(st.st_mode & 07777), st.st_gid};
  return ::write(fd, data, size);
}

struct TWatchedWrites {
  TWatchedWrites() { g_pictureWrite = WatchedWrite; }
  ~TWatchedWrites() { g_pictureWrite = ::write; }
};

TEST(Dib, RoundTripsThroughBottomUp24And565) {
  QImage picture = TestPicture();
  std::vector<BYTE> dib = PackedDibFromImage(picture, 24);
  ASSERT_EQ(dib.size(), 40u + DibStride(37, 24) * 21);
  BITMAPINFOHEADER h;
  memcpy(&h, dib.data(), sizeof(h));
  EXPECT_EQ(h.biHeight, 21) << "bottom-up";
  // Bottom-up: the first stored row is the picture's last one, in B, G, R order.
  QRgb last = picture.pixel(0, 20);
  EXPECT_EQ(dib[40], qBlue(last));
  EXPECT_EQ(dib[42], qRed(last));
  EXPECT_EQ(ImageFromPackedDib(dib.data(), dib.size()), picture);

  std::vector<BYTE> dib16 = PackedDibFromImage(picture, 16);
  QImage back = ImageFromPackedDib(dib16.data(), dib16.size());
  ASSERT_EQ(back.size(), picture.size());
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) {
      EXPECT_LE(std::abs(qRed(back.pixel(x, y)) - qRed(picture.pixel(x, y))), 8);
      EXPECT_LE(std::abs(qGreen(back.pixel(x, y)) - qGreen(picture.pixel(x, y))), 4);
    }
}

TEST(Dib, RejectsShortOrUnknownBuffers) {
  std::vector<BYTE> dib = PackedDibFromImage(TestPicture(), 24);
  EXPECT_TRUE(ImageFromPackedDib(dib.data(), dib.size() - 1).isNull());
  EXPECT_TRUE(ImageFromPackedDib(dib.data(), 20).isNull());
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 4;
  h.biHeight = 4;
  h.biBitCount = 8;  // palettes are not read
  BYTE pixels[64] = {};
  EXPECT_TRUE(ImageFromDib(&h, pixels, sizeof(pixels)).isNull());
}

TEST(Files, BmpAndJpegReadBackWithAnIndependentReader) {
  QImage picture = TestPicture(64, 48);
  const QString dir = QDir(gui::TestHome()).filePath("pictures");
  QDir().mkpath(dir);
  QString error;
  ASSERT_TRUE(WriteBmpFile(dir + "/snap.bmp", picture, &error)) << error.toStdString();
  QImageReader bmp(dir + "/snap.bmp", "bmp");
  QImage b = bmp.read();
  EXPECT_EQ(b.convertToFormat(QImage::Format_RGB32), picture);
  QFile raw(dir + "/snap.bmp");
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_EQ(raw.size(), 14 + 40 + 64 * 3 * 48);

  ASSERT_TRUE(WriteJpegFile(dir + "/snap.jpg", picture, 95, &error)) << error.toStdString();
  QImageReader jpg(dir + "/snap.jpg", "jpeg");
  QImage j = jpg.read();
  ASSERT_EQ(j.size(), picture.size());
  double diff = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) diff += std::abs(qGray(j.pixel(x, y)) - qGray(picture.pixel(x, y)));
  EXPECT_LT(diff / (64 * 48), 4.0);
}

TEST(Files, AFailedWriteLeavesNothingBehind) {
  QString error;
  EXPECT_FALSE(WriteJpegFile("/nonexistent-folder/x.jpg", TestPicture(), 90, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(WriteBmpFile(gui::TestHome() + "/x.bmp", QImage(), &error));
  EXPECT_FALSE(QFile::exists(gui::TestHome() + "/x.bmp"));
}

// Names at the file system's limit (255 bytes: ASCII, and 85 CJK characters
// of 3 bytes each) are written, new and over an old file: the temporary name
// beside the target keeps within the limit.
TEST(Files, NamesAtTheLengthLimitAreWritten) {
  const QString dir = QDir(gui::TestHome()).filePath("long-names");
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  const QString names[] = {QString(251, QChar('a')) + ".bmp", QString(85, QChar(0x6F22))};
  for (const QString &name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(255, QFile::encodeName(name).size());
    const QString path = dir + "/" + name;
    for (const char *pass : {"new", "replacing"}) {
      SCOPED_TRACE(pass);
      QString error;
      ASSERT_TRUE(WriteBmpFile(path, TestPicture(), &error)) << error.toStdString();
      EXPECT_EQ(QImageReader(path, "bmp").read().convertToFormat(QImage::Format_RGB32), TestPicture());
      ASSERT_TRUE(WriteJpegFile(path, TestPicture(), 90, &error)) << error.toStdString();
      EXPECT_EQ(TestPicture().size(), QImageReader(path, "jpeg").read().size());
      EXPECT_EQ(QStringList{name}, QDir(dir).entryList(QDir::Files | QDir::Hidden));
    }
    QFile::remove(path);
  }
}

// A picture written over a file keeps that file's permission bits (a private
// picture stays private, a read-only one read-only, an open one open); a new
// picture gets the usual permissions of a new file.
TEST(Files, APictureWrittenOverAFileKeepsItsPermissions) {
  const QString dir = QDir(gui::TestHome()).filePath("picture-modes");
  QDir().mkpath(dir);
  struct Writer {
    const char *name;
    bool (*write)(const QString &path, QString *error);
  } writers[] = {
      {"bmp", [](const QString &path, QString *error) { return WriteBmpFile(path, TestPicture(), error); }},
      {"jpeg", [](const QString &path, QString *error) { return WriteJpegFile(path, TestPicture(), 90, error); }},
  };
  TWatchedWrites watch;
  for (const Writer &w : writers)
    for (const gui::TKeptMode &c : gui::KeptModes()) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.what);
      const QString path = dir + "/snap." + w.name;
      ASSERT_TRUE(gui::MakeFileBefore(c, path, "an older file"));
      g_written = {};
      QString error;
      ASSERT_TRUE(w.write(path, &error)) << error.toStdString();
      EXPECT_EQ(TestPicture().size(), QImageReader(path).read().size());
      EXPECT_EQ(c.after, gui::ModeBits(path)) << std::oct << gui::ModeBits(path);
      // While it is written, the file is open to no one more than the
      // finished one (its writer may read and write it).
      ASSERT_GE(g_written.mode, 0);
      EXPECT_EQ(0, g_written.mode & ~(c.after | 0600)) << std::oct << g_written.mode;
      EXPECT_EQ(QStringList{QFileInfo(path).fileName()}, QDir(dir).entryList(QDir::Files | QDir::Hidden));
      QFile::remove(path);
    }
}

// A picture written through a symbolic link goes to the file the link names,
// made beside that file: the link stays a link, to the same name, and the
// file it names has the new picture and keeps its permission bits. A link to
// a name not made yet makes that file; a loop of links is refused.
TEST(Files, APictureWrittenThroughALinkGoesToTheLinkedFile) {
  const QString root = QDir(gui::TestHome()).filePath("picture-links");
  QDir(root).removeRecursively();
  const QString links = root + "/links", real = root + "/real";
  QDir().mkpath(links);
  QDir().mkpath(real);
  struct Case {
    const char *what;
    QString link;                // written through
    QByteArray linkTarget;       // what link names (relative to its folder)
    QString secondLink;          // a further link that one names, when not empty
    QByteArray secondTarget;
    QString file;                // the file finally written
    bool existing;
  } cases[] = {
      {"link to a file", links + "/a.bmp", "../real/a.bmp", {}, {}, real + "/a.bmp", true},
      {"link to a link", links + "/b.jpg", "../real/b-link.jpg", real + "/b-link.jpg", "b.jpg", real + "/b.jpg", true},
      {"link to a name not made yet", links + "/c.bmp", "../real/c.bmp", {}, {}, real + "/c.bmp", false},
  };
  QStringList madeLinks;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing) {
      QFile old(c.file);
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      old.write("an older file");
      old.close();
      ASSERT_EQ(0, ::chmod(QFile::encodeName(c.file).constData(), 0600));
    }
    ASSERT_EQ(0, ::symlink(c.linkTarget.constData(), QFile::encodeName(c.link).constData()));
    if (!c.secondLink.isEmpty())
      ASSERT_EQ(0, ::symlink(c.secondTarget.constData(), QFile::encodeName(c.secondLink).constData()));
    QStringList realBefore = QDir(real).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    QString error;
    const bool bmp = c.link.endsWith(".bmp");
    ASSERT_TRUE(bmp ? WriteBmpFile(c.link, TestPicture(), &error) : WriteJpegFile(c.link, TestPicture(), 90, &error))
        << error.toStdString();
    EXPECT_TRUE(QFileInfo(c.link).isSymLink());
    char named[PATH_MAX] = {};
    EXPECT_EQ(c.linkTarget, QByteArray(named, ::readlink(QFile::encodeName(c.link).constData(), named, sizeof(named))));
    if (!c.secondLink.isEmpty()) EXPECT_TRUE(QFileInfo(c.secondLink).isSymLink());
    EXPECT_FALSE(QFileInfo(c.file).isSymLink());
    EXPECT_EQ(TestPicture().size(), QImageReader(c.file, bmp ? "bmp" : "jpeg").read().size());
    struct stat st {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(c.file).constData(), &st));
    if (c.existing) EXPECT_EQ(0600u, st.st_mode & 07777);
    // Nothing left beside the link or the file.
    madeLinks << QFileInfo(c.link).fileName();
    madeLinks.sort();
    EXPECT_EQ(madeLinks, QDir(links).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name));
    QStringList expected = realBefore;
    if (!c.existing) expected << QFileInfo(c.file).fileName();
    expected.sort();
    EXPECT_EQ(expected, QDir(real).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name));
  }
  // A loop of links names no file: the write fails and the links stay.
  const QString loop = links + "/loop.bmp";
  ASSERT_EQ(0, ::symlink("loop.bmp", QFile::encodeName(loop).constData()));
  QString error;
  EXPECT_FALSE(WriteBmpFile(loop, TestPicture(), &error));
  EXPECT_TRUE(error.startsWith("Cannot write " + loop)) << error.toStdString();
  EXPECT_TRUE(QFileInfo(loop).isSymLink());
  EXPECT_EQ(madeLinks + QStringList{"loop.bmp"}, QDir(links).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name));
}

// A picture written over a file keeps that file's group where its writer
// may (a member of it, or the superuser); where not, the members of the
// group it gets have no more than the old file gave everyone. So it is from
// the first byte written.
TEST(Files, APictureWrittenOverAFileKeepsItsGroupWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give files to another user and become that user";
  const QString dir = gui::FolderOfOtherUser();
  ASSERT_FALSE(dir.isEmpty());
  TWatchedWrites watch;
  for (const gui::TKeptGroup &c : gui::KeptGroups()) {
    SCOPED_TRACE(c.what);
    const QString path = dir + "/snap.bmp";
    const QByteArray native = QFile::encodeName(path);
    ASSERT_TRUE(gui::MakeFileBefore({c.what, c.before, c.after}, path, "an older file"));
    ASSERT_EQ(0, ::chown(native.constData(), gui::kOtherUser, c.group));
    ASSERT_EQ(0, ::chmod(native.constData(), static_cast<mode_t>(c.before)));
    const QByteArray outcome = gui::RunAs(c.superuser, [&]() -> QByteArray {
      g_written = {};
      QString error;
      if (!WriteBmpFile(path, TestPicture(), &error)) return error.toUtf8();
      if ((g_written.mode & ~(c.after | 0600)) != 0 || g_written.group != c.groupAfter)
        return QByteArray::number(g_written.mode, 8) + " in group " + QByteArray::number(g_written.group) +
               " while written";
      return {};
    });
    EXPECT_EQ("", outcome.toStdString());
    struct stat st {};
    ASSERT_EQ(0, ::stat(native.constData(), &st));
    EXPECT_EQ(c.after, static_cast<int>(st.st_mode & 07777)) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(c.groupAfter, st.st_gid);
    EXPECT_EQ(TestPicture().size(), QImageReader(path).read().size());
    EXPECT_EQ(QStringList{"snap.bmp"}, QDir(dir).entryList(QDir::Files | QDir::Hidden));
  }
  QDir(dir).removeRecursively();
}

// A link is followed only where the kernel would follow it: in a folder
// with the sticky bit that everyone may write into (a shared or temporary
// folder), another user's link may have been planted under the name the
// user saves, so only a link of the user or of the folder's owner is
// followed there; the others are refused with a word, and the file they
// name is left alone, as is the link.
TEST(Files, ALinkIsFollowedOnlyWhereTheKernelWould) {
  const QString root = QDir(gui::TestHome()).filePath("planted-links");
  QDir(root).removeRecursively();
  const QString victim = root + "/victim/file.bmp";
  QDir().mkpath(root + "/victim");
  const uid_t self = ::geteuid();
  struct Case {
    const char *what;
    mode_t folderMode;
    bool folderOfOther;  // else the user's
    bool linkOfOther;
    bool followed;
  } cases[] = {
      {"the user's own link in a shared sticky folder", 01777, false, false, true},
      {"another's link in a shared sticky folder", 01777, false, true, false},
      {"the folder owner's link in its shared sticky folder", 01777, true, true, true},
      {"another's link in a folder everyone may write, not sticky", 0777, false, true, true},
      {"another's link in a sticky folder not everyone may write", 01775, false, true, true},
  };
  int n = 0;
  bool skipped = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (self != 0 && (c.folderOfOther || c.linkOfOther)) {
      skipped = true;  // only the superuser may give a link to another user
      continue;
    }
    const uid_t folderOwner = c.folderOfOther ? gui::kOtherUser : self;
    const uid_t linkOwner = c.linkOfOther ? gui::kOtherUser : self;
    for (const bool targetExists : {true, false}) {
      SCOPED_TRACE(targetExists ? "to a file" : "to a name not made yet");
      const QString shared = root + "/shared" + QString::number(++n);
      QDir().mkpath(shared);
      const QByteArray folder = QFile::encodeName(shared);
      ASSERT_EQ(0, ::chown(folder.constData(), folderOwner, static_cast<gid_t>(-1)));
      ASSERT_EQ(0, ::chmod(folder.constData(), c.folderMode));
      QFile::remove(victim);
      if (targetExists) {
        QFile old(victim);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("the user's own file");
      }
      const QString link = shared + "/snap.bmp";
      const QByteArray linkName = QFile::encodeName(link);
      ASSERT_EQ(0, ::symlink(QFile::encodeName(victim).constData(), linkName.constData()));
      ASSERT_EQ(0, ::lchown(linkName.constData(), linkOwner, static_cast<gid_t>(-1)));
      QString error;
      EXPECT_EQ(c.followed, WriteBmpFile(link, TestPicture(), &error)) << error.toStdString();
      EXPECT_TRUE(QFileInfo(link).isSymLink());
      EXPECT_EQ(QStringList{"snap.bmp"}, QDir(shared).entryList(QDir::Files | QDir::System | QDir::Hidden));
      QFile written(victim);
      if (c.followed) {
        EXPECT_EQ(TestPicture().size(), QImageReader(victim).read().size());
        EXPECT_TRUE(error.isEmpty());
      } else {
        EXPECT_EQ(targetExists, written.exists());
        if (targetExists && written.open(QIODevice::ReadOnly)) EXPECT_EQ("the user's own file", written.readAll());
        EXPECT_EQ(("Cannot write " + link + ": the symbolic link " + link +
                   " belongs to another user in a folder that everyone may write into, and is not followed.")
                      .toStdString(),
                  error.toStdString());
      }
    }
  }
  // A link of the user's that leads on through a planted one is refused too.
  if (self == 0) {
    const QString shared = root + "/shared-last";
    QDir().mkpath(shared);
    ASSERT_EQ(0, ::chmod(QFile::encodeName(shared).constData(), 01777));
    const QString planted = shared + "/planted.bmp";
    ASSERT_EQ(0, ::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(planted).constData()));
    ASSERT_EQ(0, ::lchown(QFile::encodeName(planted).constData(), gui::kOtherUser, static_cast<gid_t>(-1)));
    const QString own = root + "/own.bmp";
    ASSERT_EQ(0, ::symlink(QFile::encodeName(planted).constData(), QFile::encodeName(own).constData()));
    QString error;
    EXPECT_FALSE(WriteBmpFile(own, TestPicture(), &error));
    EXPECT_TRUE(error.contains("the symbolic link " + planted + " belongs to another user")) << error.toStdString();
  }
  QDir(root).removeRecursively();
  if (skipped) GTEST_SKIP() << "the cases of another user's link need the superuser";
}

// A temporary name is hidden, ends ".part", starts with as much of the
// target's name as the folder's name limit leaves (whole characters), and is
// free; short names are kept whole.
TEST(Files, TemporaryNamesKeepWithinTheNameLimit) {
  const QString dir = QDir(gui::TestHome()).filePath("temporary-names");
  QDir().mkpath(dir);
  const QString names[] = {"clip.mpg", QString(251, QChar('a')) + ".mpg", QString(85, QChar(0x6F22)),
                           QString(84, QChar(0x6F22)) + "ab", QString::fromUtf16(u"\U0001F3AC").repeated(63) + "abc"};
  for (const QString &name : names) {
    SCOPED_TRACE(name.toStdString());
    const QString temp = TemporaryNameBeside(dir + "/" + name);
    EXPECT_EQ(dir, QFileInfo(temp).path());
    const QString own = QFileInfo(temp).fileName();
    EXPECT_LE(QFile::encodeName(own).size(), 255);
    EXPECT_TRUE(own.startsWith('.') && own.endsWith(".part")) << own.toStdString();
    const QString stem = own.mid(1, own.size() - 1 - 14);
    EXPECT_TRUE(name.startsWith(stem)) << own.toStdString();
    EXPECT_EQ(QFile::decodeName(QFile::encodeName(own)), own) << "whole characters";
    if (QFile::encodeName(name).size() <= 240) EXPECT_EQ(name, stem);
    else EXPECT_GE(QFile::encodeName(own).size(), 252);
    QString made;
    const int fd = CreateTemporaryBeside(dir + "/" + name, &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_NE(made, TemporaryNameBeside(dir + "/" + name));
    EXPECT_TRUE(QFile::remove(made));
  }
}

TEST(Canvas, PaintsShapesEdgesAndXorLines) {
  QImage target(60, 40, QImage::Format_RGB32);
  target.fill(Qt::white);
  {
    QPainter p(&target);
    TCanvas c(p);
    c.Brush.Color = Qt::blue;
    c.FillRect(WinRect(0, 0, 10, 10));
    c.Pen.Color = Qt::red;
    c.Brush.Style = TBrushStyle::Clear;
    c.Rectangle(WinRect(20, 0, 30, 10));
    c.Pen.Mode = R2_XORPEN;
    c.Pen.Color = Qt::white;
    c.MoveTo(0, 20);
    c.LineTo(10, 20);
    c.MoveTo(0, 20);
    c.LineTo(5, 20);  // twice XORed: back to white
    c.Pen.Mode = R2_COPYPEN;
    c.DrawEdge(WinRect(40, 0, 60, 20), EDGE_SUNKEN, BF_RECT);
    c.FontColor = Qt::black;
    c.Brush.Style = TBrushStyle::Clear;
    c.TextOut(2, 25, "Ab");
    EXPECT_GT(c.TextWidth("Ab"), 0);
  }
  EXPECT_EQ(target.pixel(9, 9), qRgb(0, 0, 255));
  EXPECT_EQ(target.pixel(10, 10), qRgb(255, 255, 255)) << "right and bottom are exclusive";
  EXPECT_EQ(target.pixel(20, 0), qRgb(255, 0, 0));
  EXPECT_EQ(target.pixel(29, 9), qRgb(255, 0, 0));
  EXPECT_EQ(target.pixel(25, 5), qRgb(255, 255, 255));
  EXPECT_EQ(target.pixel(2, 20), qRgb(255, 255, 255));
  EXPECT_EQ(target.pixel(7, 20), qRgb(0, 0, 0)) << "inverted once";
  EXPECT_EQ(target.pixel(10, 20), qRgb(255, 255, 255)) << "the end point is not drawn";
  EXPECT_NE(target.pixel(40, 0), qRgb(255, 255, 255));
}

TEST(Shapes, EllipticAndCombinedRegionsShapeTheWindow) {
  QRegion ellipse = CreateEllipticRgn(0, 0, 40, 20);
  EXPECT_TRUE(ellipse.contains(QPoint(20, 10)));
  EXPECT_FALSE(ellipse.contains(QPoint(1, 1)));
  QRegion both = CombineRgn(ellipse, CreateRoundRectRgn(30, 0, 60, 20, 6, 6), RGN_OR);
  EXPECT_TRUE(both.contains(QPoint(55, 10)));
  QRegion tri = CreatePolygonRgn({{0, 0}, {20, 0}, {0, 20}});
  EXPECT_TRUE(tri.contains(QPoint(2, 2)));
  EXPECT_FALSE(tri.contains(QPoint(18, 18)));
  QWidget w;
  w.resize(60, 20);
  SetWindowRgn(&w, both);
  EXPECT_EQ(w.mask(), both);
  w.setStyleSheet("background: navy");
  gui::SaveScreenshot(&w);
  SetWindowRgn(&w, QRegion());
  EXPECT_TRUE(w.mask().isEmpty());
}

}  // namespace

// TMovieImage: a picture inside a film-strip frame with the file name under
// it, selection and focus marks and an in-place rename. TMpegImage: a
// TMovieImage that gets its picture from a media file (the first video
// picture through the source filter, or an icon for audio-only and WAV
// files).
#pragma once

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <optional>

#include "labels/Shadowlabel.h"
#include "stream/MpegStreamInfo.h"

class QMenu;

// How the caption is shown.
enum TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };

class TMovieImage : public QWidget {
 public:
  explicit TMovieImage(QWidget *parent = nullptr);
  ~TMovieImage() override;

  const QString &FileName() const { return m_fileName; }
  virtual void SetFileName(const QString &path);
  // SetFileName only when a file name is already set.
  bool UpdateFileName(const QString &path);
  const QString &Caption() const { return m_caption; }
  void SetCaption(const QString &caption);

  bool FilmFace() const { return m_filmFace; }
  void SetFilmFace(bool on);
  QColor FrameColor() const { return m_frameColor; }
  void SetFrameColor(const QColor &color);
  QColor SelectedColor() const { return m_selectedColor; }
  void SetSelectedColor(const QColor &color);
  bool WhiteCanvas() const { return m_whiteCanvas; }
  void SetWhiteCanvas(bool on) { m_whiteCanvas = on; }
  bool Stretch() const { return m_stretch; }
  void SetStretch(bool on) { m_stretch = on; }
  bool AutoDrag = false;
  bool MouseMoveToParent = false;
  bool Selected() const { return m_selected; }
  void SetSelected(bool on);
  bool Hovered() const { return m_hover; }
  void SetDefaultBitmap(const QImage &bitmap);
  QColor FontColor() const { return m_fontColor; }
  void SetFontColor(const QColor &color);
  TEditCharCase CharCase() const { return m_charCase; }
  void SetCharCase(TEditCharCase charCase);
  // The caption as drawn: in the chosen case, cut to what fits.
  QString GetAbridgeCaption();
  // A system font kind for the caption (sftNone: the control's own font).
  // There is no separate window creation here: a kind is applied when set,
  // and the size is fitted again to the new caption band.
  orvex::TSystemFontType FontUseSystem() const { return m_fontUseSystem; }
  void SetUseSystemFont(orvex::TSystemFontType kind);
  // The cursor the control shows of its own (hand, disc cursors); with
  // MouseMoveToParent the parent's cursor wins while the parent has one.
  void SetControlCursor(const QCursor &cursor);
  // Copies file name, size, picture (format and bits), system font kind,
  // frame and selection colours and the font (with its colour).
  void Assign(const TMovieImage &source);

  // The picture as stored (picture-area size); null without one.
  const QImage &Picture() const { return m_picture; }
  // Takes a picture: scaled onto the picture area, or with stretch mode off
  // a smaller picture centred unscaled. Thread-safe (touches no widget).
  void DrawDIB(const QImage &source);

  // Geometry (film face on): picture width = width - 4, caption band =
  // text height of "Hq" + 13, picture origin (x centred, 8).
  int GetCaptionAndFrameHeight() const;
  QSize GetImageSize() const;
  QPoint GetImageUpLeft() const;
  QRect GetCaptionRect() const;
  // The sizing rule: width a multiple of 14 (at least 56), height = caption
  // band + width x 0.75. False when the proposal is refused.
  bool CalResizeWidthHeight(int &width, int &height) const;
  void SetBoundsChecked(int left, int top, int width, int height);

  // In-place rename. The typed text must be a plain name (no separator, not
  // "." or ".."); the file stays in its folder.
  void BeginRename();
  QLineEdit *RenameEdit() const { return m_renameEdit; }
  bool CommitRename(const QString &typed);
  // Asked before a rename: false refuses (a file in use).
  std::function<bool(const QString &path)> OnCanRename;
  // After a rename: the old and the new path.
  std::function<void(const QString &from, const QString &to)> OnRenamed;

  std::function<void(TMovieImage *)> OnDblClick;
  std::function<bool(TMovieImage *, QKeyEvent *)> OnKeyDown;  // true: consumed
  QMenu *PopupMenu = nullptr;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void EndRename();
  // Shows the parent's cursor while it has one of its own, else ours.
  void FollowParentCursor();

  QString m_fileName;
  QString m_caption;
  QString m_abridged;
  bool m_filmFace = true;
  QColor m_frameColor{0xA6, 0xCA, 0xF0};     // clSkyBlue
  QColor m_selectedColor{0xB9, 0xD1, 0xEA};  // clGradientActiveCaption
  QColor m_fontColor{Qt::black};
  bool m_whiteCanvas = false;
  bool m_stretch = true;
  bool m_selected = false;
  bool m_hover = false;
  QImage m_picture;
  QImage m_defaultBitmap;
  QSize m_area;  // picture area, for DrawDIB off the user-interface thread
  QPointer<QLineEdit> m_renameEdit;
  QPoint m_pressAt;
  bool m_pressed = false;
  TEditCharCase m_charCase = ecNormal;
  orvex::TSystemFontType m_fontUseSystem = orvex::sftNone;
  std::optional<QCursor> m_ownCursor;

  void resizeEvent(QResizeEvent *event) override;
};

// Stream-kind flags of a thumbnail.
enum : unsigned { kKindVideo = 0x01, kKindMpegAudio = 0x02, kKindAc3 = 0x04, kKindLpcm = 0x08, kKindDts = 0x10 };
// The kind flags of a stream list.
unsigned StreamKindFlags(const MPEGSTREAMS &streams);

class TMpegImage : public TMovieImage {
 public:
  explicit TMpegImage(QWidget *parent = nullptr);
  ~TMpegImage() override;

  void SetFileName(const QString &path) override;
  // Opens and decodes the file; safe on a worker thread as long as the
  // control is not in the strip yet. ApplyDecoded (user-interface thread)
  // then enables it and sets its cursor; Decode calls it itself when run on
  // that thread.
  void Decode();
  void ApplyDecoded();
  // Called as Decode starts on a file, on the thread that decodes it.
  std::function<void(const QString &path)> OnDecode;
  // Takes what another thumbnail decoded from this one's file (an update
  // decoded off the user-interface thread): streams, kinds, disc cursor and
  // picture, with the hint's size and time. The control stays as it is in
  // its strip: place, selection, focus and a rename under way (user-interface
  // thread).
  void TakeDecoded(TMpegImage &from);
  void SetDefaultSize();

  unsigned KindFlags() const { return m_kinds; }
  DWORD DiscComplianceMask() const { return m_discMask; }
  bool Decoded() const { return m_decoded; }
  const MPEGSTREAMS &Streams() const { return m_streams; }
  // The cursor id the disc compliance chose (0 none).
  int DiscCursor() const { return m_discCursor; }

 private:
  void DecodeWaveFile(const QString &path);
  void FreeStreams();

  MPEGSTREAMS m_streams{};
  bool m_decoded = false;
  unsigned m_kinds = 0;
  DWORD m_discMask = 0;
  int m_discCursor = 0;
};

// The program's own audio icons ("MPEGAUDIOICON", "AC3ICON", "DTSICON",
// "LPCMICON", "WAVEICON").
QImage AudioIcon(const QString &name);

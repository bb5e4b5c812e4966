// TfmMpegProperty: the stream property view. Lists a file and each of its
// elementary streams with their parameters (copy to clipboard); clicking a
// stream's heading writes that one stream to a file of its own, raw or
// decoded to WAV, under the render window. A thumbnail dropped on it opens
// its file.
//
// Layout: the player keeps its own size, centred in the player area below
// the control panel. The property panel stands beside the area while the
// area is at most twice the panel's width; a wider area carries the panel
// over its right part, and there the panel slides out of the way while the
// player runs and comes back when the pointer moves to it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <functional>
#include <vector>

#include "Mpegplayer.h"
#include "RenderJob.h"
#include "StreamProperty.h"
#include "labels/Shadowlabel.h"
#include "vcl/messages.h"
#include "vcl/windows.h"

class TfmMpegProperty : public QFrame, public vcl::IDragTarget {
  Q_OBJECT
 public:
  explicit TfmMpegProperty(QWidget *parent = nullptr);
  ~TfmMpegProperty() override;

  // DM_SHOWFILEPROPERTY: 1 when the file opened, else 0 (and the host is
  // asked to close).
  int OpenPropertyFile(const QString &path);
  // DM_SHOWFILEPROPERTY, DM_TOGGLEFULLSCREEN; false for others.
  bool HandleMessage(vcl::TMessage &message);
  void ShowStreamProperties();
  void WriteStreamToFile(const QString &title, int index);
  void sbCopyClipboardClick();

  const QString &FileName() const { return m_path; }
  // The clipboard text of the list.
  const std::string &PropertyText() const { return m_text; }
  const std::vector<orvex::TShadowLabel *> &Headings() const { return m_headings; }
  const std::vector<QLabel *> &ValueLabels() const { return m_labels; }

  // The player area (frame coordinates), whether the property panel lies
  // over it, and the panel's home place there.
  QRect PlayerArea() const { return m_area; }
  bool PanelOverlaid() const { return m_overlaid; }
  QRect PanelHome() const { return m_home; }
  // Ticks of tmSource left before the overlaid panel starts to slide.
  int PanelCountdown() const { return m_countdown; }
  // A pointer move at pos (frame coordinates): into the panel, or into the
  // band at the home place's right edge, brings the panel back.
  void PointerMoved(const QPoint &pos);
  // Puts the overlaid panel at its home place, stops its slide and starts
  // the countdown again.
  void ShowPropertyPanel();
  // The width the control panel needs for its labels and the volume bar.
  int ControlPanelMinWidth() const;

  // IDragTarget: a thumbnail with at least one stream kind opens its file.
  bool DragOver(QObject *source, const QPoint &local) override;
  void DragDrop(QObject *source, const QPoint &local) override;

  // Receives DM_FILECREATED after a write.
  HWND MainWindow = nullptr;
  // Runs a write's graph; default: the render window.
  TRenderRunner Runner;

  QWidget *plControl;
  QPushButton *sbSourceRun, *sbSourceStop, *aaFullScreen, *aaCapture, *sbCopyClipboard;
  QSlider *tbSource, *tbVolume;
  QLabel *lbSourceTime, *lbSourceDuration;
  TMpegPlayer *mpPlayer;
  QTimer *tmSource, *tmPropertyPanelShift;
  QScrollArea *sbProperty;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void ClearProperties();
  void AddLine(const propview::TPropertyLine &line);
  // Places the player, the panel and the controls from the player's size
  // and sizes the frame (and its host) to fit.
  void LayoutFrame();
  // Scales the player down when the window would not fit its screen.
  void FitPlayerToScreen();
  // Places the children in the frame's current size.
  void LayoutChildren();
  void LayoutControlPanel();
  void SourceTick();
  void ShiftPropertyPanel();
  void HideCutPanelText();
  void ShowTime();
  // Reads the streams the player answers records for.
  void ReadPlayerStreams();

  QString m_path;
  std::string m_text;
  propview::TFileStreams m_streams;
  std::vector<QLabel *> m_labels;
  std::vector<orvex::TShadowLabel *> m_headings;
  int m_y = 10;
  int m_rowHeight = 0;  // of the last row added
  int m_panelWidth = 300;  // widened to the widest value
  QWidget *m_content;
  int m_dragState = -1;
  bool m_hasVideo = true;
  bool m_overlaid = false;
  bool m_layingOut = false;
  QRect m_area, m_home;
  // The overlaid panel's home as laid out; m_home keeps it inside a frame
  // that is narrower than that layout.
  QRect m_layoutHome;
  int m_countdown = 10;
  int m_wheelRemainder = 0;  // a wheel turn short of a notch, carried over
};

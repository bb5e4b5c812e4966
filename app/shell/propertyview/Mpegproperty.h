// TfmMpegProperty: the stream property view. Lists a file and each of its
// elementary streams with their parameters (copy to clipboard); clicking a
// stream's heading writes that one stream to a file of its own, raw or
// decoded to WAV, under the render window.
//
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

class TfmMpegProperty : public QFrame {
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

  // Receives DM_FILECREATED after a write.
  HWND MainWindow = nullptr;
  // Runs a write's graph; default: the render window.
  TRenderRunner Runner;

  QWidget *plControl;
  QPushButton *sbSourceRun, *sbSourceStop, *aaFullScreen, *aaCapture, *sbCopyClipboard;
  QSlider *tbSource, *tbVolume;
  QLabel *lbSourceTime, *lbSourceDuration;
  TMpegPlayer *mpPlayer;
  QTimer *tmSource;
  QScrollArea *sbProperty;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void ClearProperties();
  void AddLine(const propview::TPropertyLine &line);
  void LayoutFrame();
  void ShowTime();
  // Reads the streams the player answers records for.
  void ReadPlayerStreams();

  QString m_path;
  std::string m_text;
  propview::TFileStreams m_streams;
  std::vector<QLabel *> m_labels;
  std::vector<orvex::TShadowLabel *> m_headings;
  int m_y = 10;
  QWidget *m_content;
  int m_dragState = -1;
};

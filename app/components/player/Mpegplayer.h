// TMpegPlayer: the program's player control. A panel that owns one filter
// graph, plays an MPEG file or an edit script in its client area and lets
// the workspaces steer it: run, pause, stop, positions in time and bytes,
// picture steps, marks and edit-script segments, stream switching,
// snapshots, full screen and its own popup menu.
//
// Everything runs on the user-interface thread; graph events arrive as the
// window message DM_GRAPHNOTIFY on the panel's handle.
//
// Linux forms: the video renderer's window is a child widget of the panel
// (the graph layer's renderer); there is no Running Object Table and no
// DirectDraw, so the debug menu's "Test videowindow" is not offered. The
// full-screen hooks are a Qt event filter on the application.
#pragma once

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "com/com.h"
#include "dshow/interfaces.h"
#include "filters/common/MpegControl.h"
#include "stream/MpegStreamInfo.h"
#include "vcl/messages.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class TActiveScreenSaver;

// Kinds of streams the player renders; Options and Streams are sets of them
// (bit n for value n).
enum TStreamsType : int { mpoMPEGVideo = 0, mpoMPEGAudio = 1, mpoAC3 = 2, mpoPCM = 3, mpoDTS = 4 };
using TStreamsTypes = unsigned char;
constexpr TStreamsTypes StreamBit(TStreamsType t) { return static_cast<TStreamsTypes>(1u << t); }
constexpr TStreamsTypes kAllStreamTypes = 0x1F;

enum TVideoWindowSizeFixed : int { tvsNone = 0, tvsFixWidth = 1, tvsFixHeight = 2, tvsBoth = 3 };

// The DVD audio decoder of Ostrilane.
DEFINE_GUID(CLSID_PlayerDvdAudioDecoder, 0x7F0D9570, 0x484D, 0x4EE2, 0xBD, 0x2F, 0x1C, 0xA5, 0x7A, 0xFB, 0xF2, 0x0D);

// The language of a DVD audio pin, from its 8-byte attribute block; empty
// when the pin has none.
QString GetStreamLanguageName(IPin *pin);

class TMpegPlayer : public QFrame {
  Q_OBJECT
 public:
  using TPlayerEvent = std::function<void(TMpegPlayer *sender)>;

  explicit TMpegPlayer(QWidget *owner = nullptr);
  ~TMpegPlayer() override;

  // ---- Properties ----
  QString GetFileName() const { return m_fileName; }
  void SetFileName(const QString &path);
  bool GetFullScreen();
  void SetFullScreen(bool on);
  bool DblClickEnableFullScreen = false;
  int GetVolume();
  void SetVolume(int volume);
  int Status() const { return m_status; }
  LONGLONG GetPosition();
  void SetPosition(LONGLONG t);
  LONGLONG GetPhysicalPosition();
  void SetPhysicalPosition(LONGLONG bytes);
  LONGLONG GetPhysicalDuration();
  LONGLONG GetDuration();
  TStreamsTypes Options() const { return m_options; }
  void SetOptions(TStreamsTypes options);
  TStreamsTypes Streams() const { return m_streams; }
  int GetKVTCount();
  void SetInputPosition(LONGLONG t);
  int GetPackMuxRate();
  int GetMediaControlState();
  bool DisableScreenSaver = true;
  bool PlayerEnabled() const { return m_playerEnabled; }
  bool GetAudioEnabled() const { return m_basicAudio != nullptr; }
  bool DShowDefaultRender = false;
  bool AspectRatioMenuEnabled = false;
  TVideoWindowSizeFixed VideoWindowFixed = tvsNone;
  int GetOutputPinConnected(int n);
  void SetOutputPinConnected(int n, int value);
  MpegPacketStreamType GetMpegPacketStreamType();
  float VideoFPS() const { return m_videoFps; }
  Qt::CursorShape Cursor() const { return m_cursor; }
  void SetCursor(Qt::CursorShape cursor);

  // ---- Events ----
  TPlayerEvent OnComplete, OnStatusChange, OnConnectChange, OnVolumeChange;
  std::function<bool(QAction *item)> OnCheckStreamMenuItemConnected;
  std::function<void(TMpegPlayer *sender, QMouseEvent *event)> OnMouseDown;

  // ---- Graph building (graph building and rendering) ----
  HRESULT Render_Nerithon(const QString &path);
  HRESULT Render_Calvadex(const QString &path);
  HRESULT Render_GraphBuilder(const QString &path);
  void SetGraphBuilder(IGraphBuilder *graph);
  HRESULT SetCalvadexWithGraph(IBaseFilter *filter);
  void AnalysisOutputPins(IBaseFilter *filter);
  HRESULT FirstRenderOutputPin(IBaseFilter *filter);
  HRESULT RenderPin(IPin *pin);
  HRESULT RenderMpegVideoPin(IPin *pin);
  static float GetVideoFPS(IPin *pin);
  static int GetStreamIndex(int type) { return type >= mpoMPEGVideo && type <= mpoDTS ? type : -1; }
  HRESULT CreateInterfaceForGraph();
  void SetVideoWindowPosition(IVideoWindow *window, bool adjust);
  float GetAspectRatio(IVideoWindow *window);
  int GetBevelBorderWidth() const;
  QRect GetClientRectWithoutBevel() const;
  HRESULT GetVideoRender(IBaseFilter **filter);
  HRESULT GetAudioRender(IBaseFilter **filter);
  HRESULT DisconnectAudioRender();
  void Run();
  void Pause();
  void Stop();
  void RunToPause();
  void Destroy();
  IBaseFilter *GetCurrentSplitter() const;
  IGraphBuilder *Graph() const { return m_graph; }
  // Answers the configuration messages of the snapshot (the application's
  // main form); by default the player's top-level window.
  static void SetApplicationMainForm(HWND window);
  static HWND ApplicationMainForm();
  // The stream list read from the own source.
  const MPEGSTREAMS &StreamList() const { return m_streamList; }
  void Loaded();
  // The panel's caption ("Audio" for an audio-only graph) and colour.
  QString Caption() const;
  void SetCaption(const QString &caption);
  QColor Color() const;
  void SetColor(const QColor &color);

  // ---- Positions, steps and edit-script commands ----
  void StepFront();
  void StepBack();
  LONGLONG StepFrame_Forward();
  LONGLONG StepFrame_Backward();
  void SeekingKVTLastSegment();
  bool WaitVideoRenderToPause();
  bool MarkInOut(int which, bool resetOther);
  bool WriteMarkInOutToKVT(const QString &path);
  bool RemoveLastMarkInOutInKVT(const QString &path);
  HRESULT GetCompatiblity(MPEGSTREAMS *streams);
  bool DoesFileInUsing(const QString &path);
  HRESULT GetMpegStreamInfo(MPEGSTREAMINFO *info, int n);
  HRESULT GetMarkedStreamInfo(MPEGSTREAMINFO *info, int n);
  // The source's in (false) or out (true) mark on the player's timeline, as
  // the filter placed it for the cut: the marked video record's start or end
  // from the earliest start of the streams; -1 when the splitter gives none.
  LONGLONG GetMarkedTime(bool out);
  LONGLONG LastPosition() const { return m_lastPosition; }
  // What the filter answered to the last MarkInOut or WriteMarkInOutToKVT
  // (E_NOINTERFACE without a splitter or property set).
  HRESULT LastCommandResult() const { return m_lastCommandResult; }
  // Whether the source's marks hold a clip that can be appended: S_OK, or
  // the error the source would answer to the append (KVT_E_MARKS_REVERSED,
  // KVT_E_SEGMENT_EMPTY); S_OK too when the splitter reports no marks.
  HRESULT CheckMarkedClip();

  // ---- Streams, snapshots, full screen and menu ----
  bool DynamicConnect(IPin *pin);
  int AddOutputPinMenuItem(QMenu *parent, std::function<void(QAction *)> onClick);
  void DoStreamMenuItemClick(QAction *item);
  virtual bool DoCheckStreamMenuItemConnected(QAction *item);
  bool StillCapture(QImage &bitmap);
  bool StillCaptureToFile();
  void SetShowCursor(bool show);
  void ChangeVolume(int delta);
  void CreatePopupMenuItem();
  void DoMenuPopup();
  void DoMenuItemClick(QAction *item);
  QMenu *PopupMenu() const { return m_menu; }
  QAction *FindMenuItem(const QString &name) const;
  float DisplayAspect() const { return m_displayAspect; }
  int SnapshotCounter() const { return m_snapshotCounter; }
  // The current graph event handler (DM_GRAPHNOTIFY).
  void DoGraphNotifyMessage();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool CanResize(int width, int height) const;

 private:
  void SeekWhereStopped();
  bool Dispatch(vcl::TMessage &message);
  void SetStatus(int status);
  LRESULT SendToMainForm(UINT message, WPARAM wParam, LPARAM lParam);
  bool PreferredAspect(LONG *x, LONG *y);
  void StillCapture_SaveImageDialog_Initialize(class TOptionSaveDialog &dialog);
  void StillCapture_AddComboBoxOnPicturePanel(QWidget *panel);
  void StillCapture_ShowThumbnailImage(QWidget *panel, float aspect);
  // The aspect list along the panel's top, the preview below it in the rest.
  void StillCapture_LayoutPicturePanel();
  void OnStillCapture_AspectRatio_ComboBoxChange(int index);
  QSize SnapshotOutputSize(float aspect) const;
  void ClearMenu();
  void InstallFullScreenHooks(bool on);

  CComPtr<IGraphBuilder> m_graph;
  CComPtr<IMediaControl> m_mediaControl;
  CComPtr<IVideoWindow> m_videoWindow;
  CComPtr<IBasicAudio> m_basicAudio;
  CComPtr<IMediaSeeking> m_mediaSeeking;        // the graph's, media time
  CComPtr<IMediaEventEx> m_mediaEvent;
  CComPtr<IBaseFilter> m_source;                // own source (Nerithon)
  CComPtr<IBaseFilter> m_demux;                 // adopted demultiplexer (Calvadex)
  CComPtr<IMediaSeeking> m_sourceSeeking;       // byte positions
  CComPtr<IMpegInformation> m_information;
  CComPtr<ISampleGrabber> m_grabber;
  MPEGSTREAMS m_streamList{};

  QString m_fileName;
  int m_status = -1;
  TStreamsTypes m_options = kAllStreamTypes;
  TStreamsTypes m_streams = 0;
  bool m_playerEnabled = false;
  float m_videoFps = -1;
  Qt::CursorShape m_cursor = Qt::ArrowCursor;
  LONG m_videoWidth = 0, m_videoHeight = 0;
  QString m_savedCaption;
  bool m_captionSaved = false;
  QColor m_designedColor;
  QPointer<QLabel> m_audioLabel;
  float m_displayAspect = -1;
  float m_snapshotAspect = 0;
  float m_snapshotAspectValues[2] = {0, 0};
  int m_snapshotCounter = 0;
  LONGLONG m_lastPosition = -1;
  HRESULT m_lastCommandResult = S_OK;
  bool m_resizing = false;
  QMenu *m_menu = nullptr;
  std::unique_ptr<TActiveScreenSaver> m_screenSaver;
  // Snapshot state while the dialog runs.
  QImage m_capture;
  QPointer<QWidget> m_snapshotPanel;
  QPointer<QComboBox> m_aspectList;
  bool m_hooksInstalled = false;
};

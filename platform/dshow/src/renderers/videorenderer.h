// The video renderer (CLSID_VideoRenderer): draws RGB pictures (RGB32,
// RGB24, RGB565, RGB555) and YUY2 into a Qt widget at their stream times.
//
// The window is a QWidget made on the user-interface thread the first time
// the filter is connected or asked for IVideoWindow there. Without an owner
// it is a top-level window shown when the graph pauses (AutoShow); with
// put_Owner(hwnd) (an HWND of the GUI layer: a QObject child of a widget) it
// becomes a child of that widget placed by SetWindowPosition. Full-screen
// mode makes it a top-level full-screen window and back.
//
// IBasicVideo::GetCurrentImage answers the last picture received as a
// packed DIB in the connection's format (YUY2 as 32-bit RGB).
//
// Threading: IVideoWindow calls that touch the window must come from the
// user-interface thread (as on Windows, where the window's thread is the
// caller's); the streaming thread only swaps the current picture under a
// lock and posts a repaint.
#pragma once

#include <QImage>
#include <QPointer>
#include <mutex>
#include <vector>

#include "renderbase.h"

class QWidget;
class CVideoWidget;

extern const AMOVIESETUP_FILTER sudVideoRenderer;

class CVideoRenderer : public CRendererBase, public IVideoWindow, public IBasicVideo {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CVideoRenderer(LPUNKNOWN outer, HRESULT *phr);
  ~CVideoRenderer() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudVideoRenderer; }

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  HRESULT Render(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool hasTime) override;
  void OnStateChanged(FILTER_STATE state) override;

  // The widget's side.
  QImage CurrentPicture();
  QRect SourceRect();
  QRect DestinationRect(const QSize &client);
  void ForwardToDrain(UINT message, WPARAM wParam, LPARAM lParam);

  // IVideoWindow
  STDMETHODIMP put_Caption(BSTR caption) override;
  STDMETHODIMP get_Caption(BSTR *caption) override;
  STDMETHODIMP put_WindowStyle(LONG style) override;
  STDMETHODIMP get_WindowStyle(LONG *style) override;
  STDMETHODIMP put_WindowStyleEx(LONG style) override;
  STDMETHODIMP get_WindowStyleEx(LONG *style) override;
  STDMETHODIMP put_AutoShow(LONG autoShow) override;
  STDMETHODIMP get_AutoShow(LONG *autoShow) override;
  STDMETHODIMP put_WindowState(LONG state) override;
  STDMETHODIMP get_WindowState(LONG *state) override;
  STDMETHODIMP put_BackgroundPalette(LONG) override { return S_OK; }
  STDMETHODIMP get_BackgroundPalette(LONG *palette) override;
  STDMETHODIMP put_Visible(LONG visible) override;
  STDMETHODIMP get_Visible(LONG *visible) override;
  STDMETHODIMP put_Left(LONG v) override;
  STDMETHODIMP get_Left(LONG *v) override;
  STDMETHODIMP put_Width(LONG v) override;
  STDMETHODIMP get_Width(LONG *v) override;
  STDMETHODIMP put_Top(LONG v) override;
  STDMETHODIMP get_Top(LONG *v) override;
  STDMETHODIMP put_Height(LONG v) override;
  STDMETHODIMP get_Height(LONG *v) override;
  STDMETHODIMP put_Owner(OAHWND owner) override;
  STDMETHODIMP get_Owner(OAHWND *owner) override;
  STDMETHODIMP put_MessageDrain(OAHWND drain) override;
  STDMETHODIMP get_MessageDrain(OAHWND *drain) override;
  STDMETHODIMP get_BorderColor(LONG *color) override;
  STDMETHODIMP put_BorderColor(LONG color) override;
  STDMETHODIMP get_FullScreenMode(LONG *fullScreen) override;
  STDMETHODIMP put_FullScreenMode(LONG fullScreen) override;
  STDMETHODIMP SetWindowForeground(LONG focus) override;
  STDMETHODIMP NotifyOwnerMessage(OAHWND window, LONG message, LONG_PTR wParam, LONG_PTR lParam) override;
  STDMETHODIMP SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override;
  STDMETHODIMP GetWindowPosition(LONG *left, LONG *top, LONG *width, LONG *height) override;
  STDMETHODIMP GetMinIdealImageSize(LONG *width, LONG *height) override;
  STDMETHODIMP GetMaxIdealImageSize(LONG *width, LONG *height) override;
  STDMETHODIMP GetRestorePosition(LONG *left, LONG *top, LONG *width, LONG *height) override;
  STDMETHODIMP HideCursor(LONG hide) override;
  STDMETHODIMP IsCursorHidden(LONG *hidden) override;

  // IBasicVideo
  STDMETHODIMP get_AvgTimePerFrame(REFTIME *time) override;
  STDMETHODIMP get_BitRate(LONG *rate) override;
  STDMETHODIMP get_BitErrorRate(LONG *rate) override;
  STDMETHODIMP get_VideoWidth(LONG *width) override;
  STDMETHODIMP get_VideoHeight(LONG *height) override;
  STDMETHODIMP put_SourceLeft(LONG v) override;
  STDMETHODIMP get_SourceLeft(LONG *v) override;
  STDMETHODIMP put_SourceWidth(LONG v) override;
  STDMETHODIMP get_SourceWidth(LONG *v) override;
  STDMETHODIMP put_SourceTop(LONG v) override;
  STDMETHODIMP get_SourceTop(LONG *v) override;
  STDMETHODIMP put_SourceHeight(LONG v) override;
  STDMETHODIMP get_SourceHeight(LONG *v) override;
  STDMETHODIMP put_DestinationLeft(LONG v) override;
  STDMETHODIMP get_DestinationLeft(LONG *v) override;
  STDMETHODIMP put_DestinationWidth(LONG v) override;
  STDMETHODIMP get_DestinationWidth(LONG *v) override;
  STDMETHODIMP put_DestinationTop(LONG v) override;
  STDMETHODIMP get_DestinationTop(LONG *v) override;
  STDMETHODIMP put_DestinationHeight(LONG v) override;
  STDMETHODIMP get_DestinationHeight(LONG *v) override;
  STDMETHODIMP SetSourcePosition(LONG left, LONG top, LONG width, LONG height) override;
  STDMETHODIMP GetSourcePosition(LONG *left, LONG *top, LONG *width, LONG *height) override;
  STDMETHODIMP SetDefaultSourcePosition() override;
  STDMETHODIMP SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) override;
  STDMETHODIMP GetDestinationPosition(LONG *left, LONG *top, LONG *width, LONG *height) override;
  STDMETHODIMP SetDefaultDestinationPosition() override;
  STDMETHODIMP GetVideoSize(LONG *width, LONG *height) override;
  STDMETHODIMP GetVideoPaletteEntries(LONG, LONG, LONG *, LONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentImage(LONG *bufferSize, LONG *image) override;
  STDMETHODIMP IsUsingDefaultSource() override;
  STDMETHODIMP IsUsingDefaultDestination() override;

 private:
  // The window, made on demand on the user-interface thread; null elsewhere.
  CVideoWidget *Window();
  void Repaint();
  HRESULT SetSource(const QRect &r);
  HRESULT SetDestination(const QRect &r);

  std::mutex m_lock;  // the picture, rectangles and format
  CMediaType m_mt;
  BITMAPINFOHEADER m_bih{};
  bool m_yuy2 = false;
  REFERENCE_TIME m_avgTimePerFrame = 0;
  std::vector<BYTE> m_lastSample;  // as received
  QImage m_picture;
  QRect m_source;             // null: the whole picture
  QRect m_destination;        // null: the whole window
  QPointer<CVideoWidget> m_window;
  OAHWND m_owner = 0;
  OAHWND m_drain = 0;
  bool m_autoShow = true;
  bool m_fullScreen = false;
  bool m_cursorHidden = false;
  QRect m_restore;            // window geometry before full screen
  QColor m_border;
  std::u16string m_caption = u"ActiveMovie Window";
};

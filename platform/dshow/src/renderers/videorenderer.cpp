/*
 * Video renderer built on CRendererBase. It accepts uncompressed RGB or YUY2 frames, converts each
 * one on the streaming thread to a 32-bit QImage under m_lock, and asks a Qt widget to repaint
 * through a queued update. The widget is made lazily and only on the user-interface thread; window
 * calls from other threads fail with VFW_E_NOT_CONNECTED. The widget reads the picture and the
 * source and destination rectangles back through the renderer, which holds them under m_lock.
 * IVideoWindow maps onto QWidget geometry and visibility, and mouse and key input is posted to the
 * message drain as window messages. IBasicVideo rectangles are kept with a null rectangle meaning
 * the default.
 */
#include "videorenderer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <cstring>

#include "com/variant.h"
#include "dshow/messagetarget.h"

namespace {

// The pin entry below gives a type count of 5, which must match the length of this array.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB565},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB555},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_PIN kVideoPins[] = {{u"Input", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 5, kVideoTypes}};

constexpr LONG OATRUE_ = -1;
constexpr UINT kWmMouseMove = 0x0200, kWmLButtonDown = 0x0201, kWmLButtonUp = 0x0202, kWmLButtonDblClk = 0x0203,
               kWmRButtonDown = 0x0204, kWmRButtonUp = 0x0205, kWmKeyDown = 0x0100, kWmKeyUp = 0x0101;

// Widget work is allowed only when a QApplication, not just a core application, exists and the
// caller is on its thread.
bool OnUiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app && qobject_cast<QApplication *>(app) && app->thread() == QThread::currentThread();
}

// Resolves an owner handle to a widget: either the handle's message-target object itself or that
// object's parent widget; nullptr when the handle is unknown.
QWidget *WidgetOf(OAHWND hwnd) {
  if (!hwnd) return nullptr;
  // The GUI layer's window handles are QObjects that are children of their
  // widgets.
  QObject *object = nullptr;
  WithMessageTarget(reinterpret_cast<HWND>(hwnd), [&](IMessageTarget *target) { object = dynamic_cast<QObject *>(target); });
  if (!object) return nullptr;
  if (auto *w = qobject_cast<QWidget *>(object)) return w;
  return qobject_cast<QWidget *>(object->parent());
}

inline BYTE Clamp(int v) { return static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Each 4 bytes hold two pixels that share U and V. Rows are read top-down at stride bytes each,
// with no flip as the RGB path has.
QImage FromYuy2(const BYTE *data, int width, int height, int stride) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    const BYTE *row = data + static_cast<size_t>(y) * stride;
    auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x + 1 < width + 1 && x < width; x += 2) {
      int y0 = row[x * 2] - 16, u = row[x * 2 + 1] - 128, y1 = row[x * 2 + 2] - 16, v = row[x * 2 + 3] - 128;
      auto px = [&](int yy) {
        // Fixed-point arithmetic in 1/256 units, rounded by +128 before >> 8 and clamped to
        // 0..255. Example: Y 16 with U and V 128 gives zero on every channel, which is black.
        int c = 298 * yy;
        return qRgb(Clamp((c + 409 * v + 128) >> 8), Clamp((c - 100 * u - 208 * v + 128) >> 8), Clamp((c + 516 * u + 128) >> 8));
      };
      out[x] = px(y0);
      // With an odd width, the last pair's second pixel is dropped.
      if (x + 1 < width) out[x + 1] = px(y1);
    }
  }
  return image;
}

}  // namespace

const AMOVIESETUP_FILTER sudVideoRenderer = {&CLSID_VideoRenderer, u"Video Renderer", MERIT_PREFERRED + 1, 1, kVideoPins};

// ---- The window -------------------------------------------------------------------------------

class CVideoWidget : public QWidget {
 public:
  // The paint fills the whole widget, so opaque painting is allowed. Mouse tracking forwards moves
  // without a button held, and strong focus lets the widget receive keys.
  explicit CVideoWidget(CVideoRenderer *renderer) : m_renderer(renderer) {
    setObjectName(QStringLiteral("VideoWindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
  }
  // After Detach, painting shows black and input is no longer forwarded, so the widget can outlive
  // the renderer.
  void Detach() { m_renderer = nullptr; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!m_renderer) return;
    QImage picture = m_renderer->CurrentPicture();
    if (picture.isNull()) return;
    QRect source = m_renderer->SourceRect();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // A null source rectangle means the whole picture; the destination comes from the renderer's
    // current setting for this size.
    p.drawImage(m_renderer->DestinationRect(size()), picture, source.isNull() ? picture.rect() : source);
  }
  void mouseMoveEvent(QMouseEvent *e) override { Forward(kWmMouseMove, e); }
  void mousePressEvent(QMouseEvent *e) override {
    // Any button other than the right one is reported as the left button.
    Forward(e->button() == Qt::RightButton ? kWmRButtonDown : kWmLButtonDown, e);
  }
  void mouseReleaseEvent(QMouseEvent *e) override {
    Forward(e->button() == Qt::RightButton ? kWmRButtonUp : kWmLButtonUp, e);
  }
  void mouseDoubleClickEvent(QMouseEvent *e) override { Forward(kWmLButtonDblClk, e); }
  void keyPressEvent(QKeyEvent *e) override {
    // wParam carries the Qt key code as it is.
    if (m_renderer) m_renderer->ForwardToDrain(kWmKeyDown, static_cast<WPARAM>(e->key()), 0);
  }
  void keyReleaseEvent(QKeyEvent *e) override {
    if (m_renderer) m_renderer->ForwardToDrain(kWmKeyUp, static_cast<WPARAM>(e->key()), 0);
  }

 private:
  void Forward(UINT message, QMouseEvent *e) {
    if (!m_renderer) return;
    QPoint p = e->position().toPoint();
    // x goes in the low 16 bits and y in the high 16 bits. Example: point (10, 20) gives
    // 0x0014000A.
    m_renderer->ForwardToDrain(message, 0, static_cast<LPARAM>((p.x() & 0xFFFF) | ((p.y() & 0xFFFF) << 16)));
  }
  CVideoRenderer *m_renderer;
};

// ---- Filter -------------------------------------------------------------------------------------

CUnknown *CVideoRenderer::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  // On allocation failure, *phr is set to E_OUTOFMEMORY when given and nullptr is returned.
  auto *filter = new (std::nothrow) CVideoRenderer(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CVideoRenderer::CVideoRenderer(LPUNKNOWN outer, HRESULT *phr)
    : CRendererBase("Video Renderer", outer, CLSID_VideoRenderer, phr, u"Input") {}

// Runs under m_lock so a concurrent Repaint cannot queue an update while the widget is being
// detached.
CVideoRenderer::~CVideoRenderer() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_window) return;
  // Released on the user-interface thread (the normal case) the window goes
  // at once; elsewhere it is handed to that thread.
  m_window->Detach();
  if (OnUiThread()) delete m_window.data();
  else m_window->deleteLater();
}

HRESULT CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow *>(this), ppv);
  if (riid == IID_IBasicVideo) return GetInterface(static_cast<IBasicVideo *>(this), ppv);
  return CRendererBase::NonDelegatingQueryInterface(riid, ppv);
}

// Accepts only FORMAT_VideoInfo video whose format block is at least a VIDEOINFOHEADER, so
// SetMediaType can read it as one.
HRESULT CVideoRenderer::CheckMediaType(const CMediaType *pmt) {
  if (!pmt || pmt->majortype != MEDIATYPE_Video || pmt->formattype != FORMAT_VideoInfo || !pmt->pbFormat ||
      pmt->cbFormat < sizeof(VIDEOINFOHEADER))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(pmt->pbFormat);
  const BITMAPINFOHEADER &h = vih->bmiHeader;
  // Width must be 1..8192. A negative height marks a top-down frame and is allowed down to -8192;
  // zero is refused.
  if (h.biWidth <= 0 || h.biWidth > 8192 || h.biHeight == 0 || h.biHeight > 8192 || h.biHeight < -8192)
    return VFW_E_TYPE_NOT_ACCEPTED;
  struct Kind {
    const GUID *subtype;
    WORD bits;
  };
  const Kind kinds[] = {{&MEDIASUBTYPE_RGB32, 32}, {&MEDIASUBTYPE_RGB24, 24}, {&MEDIASUBTYPE_RGB565, 16},
                        {&MEDIASUBTYPE_RGB555, 16}, {&MEDIASUBTYPE_YUY2, 16}};
  for (const Kind &k : kinds)
    if (pmt->subtype == *k.subtype) return h.biBitCount == k.bits ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRenderer::SetMediaType(const CMediaType *pmt) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The header and subtype are copied here for Render and for the IBasicVideo queries.
  m_mt = *pmt;
  const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(pmt->pbFormat);
  m_bih = vih->bmiHeader;
  m_yuy2 = pmt->subtype == MEDIASUBTYPE_YUY2;
  m_avgTimePerFrame = vih->AvgTimePerFrame;
  // Dropping the old frame makes GetCurrentImage answer E_UNEXPECTED until a frame in the new
  // format arrives.
  m_picture = QImage();
  m_lastSample.clear();
  return S_OK;
}

QImage CVideoRenderer::CurrentPicture() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_picture;
}

QRect CVideoRenderer::SourceRect() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_source;
}

QRect CVideoRenderer::DestinationRect(const QSize &client) {
  std::lock_guard<std::mutex> lock(m_lock);
  // An unset destination, or full screen, fills the whole client area.
  return m_destination.isNull() || m_fullScreen ? QRect(QPoint(), client) : m_destination;
}

// Sample times are ignored, because the base class has already waited for them.
HRESULT CVideoRenderer::Render(IMediaSample *sample, REFERENCE_TIME, REFERENCE_TIME, bool) {
  BYTE *data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const LONG length = sample->GetActualDataLength();
  QImage picture;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int width = m_bih.biWidth, height = m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight;
    // Rows are padded to 4 bytes. Example: width 321 at 24 bits gives (7704 + 31) / 32 = 241,
    // times 4 = 964 bytes per row.
    const int stride = ((width * m_bih.biBitCount + 31) / 32) * 4;
    // A sample shorter than a full frame leaves the previous picture in place and is not treated
    // as an error.
    if (length < static_cast<LONG>(static_cast<size_t>(stride) * height)) return S_OK;  // short sample: skipped
    // The raw frame is kept for GetCurrentImage, which returns it in the sample's own format.
    m_lastSample.assign(data, data + static_cast<size_t>(stride) * height);
    if (m_yuy2) {
      picture = FromYuy2(data, width, height, stride);
    } else {
      // Converted here row by row rather than by QImage, whose conversions
      // may run on Qt's thread pool from this streaming thread.
      picture = QImage(width, height, QImage::Format_RGB32);
      const bool rgb565 = m_mt.subtype == MEDIASUBTYPE_RGB565;
      for (int y = 0; y < height; ++y) {
        // RGB is stored bottom-up unless the height is negative.
        const BYTE *row = data + static_cast<size_t>(m_bih.biHeight > 0 ? height - 1 - y : y) * stride;
        auto *out = reinterpret_cast<QRgb *>(picture.scanLine(y));
        switch (m_bih.biBitCount) {
          case 32:
            // Pixels are stored as blue, green, red, so the bytes are read in reverse order.
            for (int x = 0; x < width; ++x) out[x] = qRgb(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
            break;
          case 24:
            for (int x = 0; x < width; ++x) out[x] = qRgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
            break;
          default:
            for (int x = 0; x < width; ++x) {
              // Each pixel is a little-endian 16-bit word, and each field is scaled up to 0..255.
              // Example: a 5-bit value of 31 becomes 31 * 255 / 31 = 255.
              const unsigned v = row[x * 2] | (row[x * 2 + 1] << 8);
              if (rgb565)
                out[x] = qRgb(((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31);
              else
                out[x] = qRgb(((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31);
            }
            break;
        }
      }
    }
    m_picture = picture;
  }
  // Repaint must stay outside the locked block, because it takes m_lock itself and std::mutex is
  // not recursive.
  Repaint();
  return S_OK;
}

void CVideoRenderer::Repaint() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The update is queued so that the widget is touched only on its own thread.
  if (m_window) QMetaObject::invokeMethod(m_window.data(), "update", Qt::QueuedConnection);
}

void CVideoRenderer::OnStateChanged(FILTER_STATE state) {
  // Show the window when the graph starts, as the platform's renderer does.
  if (state != State_Stopped && m_autoShow && OnUiThread()) {
    if (CVideoWidget *w = Window()) {
      if (!w->isVisible()) w->show();
    }
  }
}

// Returns nullptr off the user-interface thread until the widget exists. A new widget takes the
// caption, the owner's widget as parent, and the video size, or 320 by 240 before any format is
// set.
CVideoWidget *CVideoRenderer::Window() {
  if (m_window) return m_window;
  if (!OnUiThread()) return nullptr;
  auto *w = new CVideoWidget(this);
  w->setWindowTitle(QString::fromStdU16String(m_caption));
  QWidget *owner = WidgetOf(m_owner);
  if (owner) w->setParent(owner);
  if (m_bih.biWidth > 0) w->resize(m_bih.biWidth, m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight);
  else w->resize(320, 240);
  std::lock_guard<std::mutex> lock(m_lock);
  m_window = w;
  return w;
}

void CVideoRenderer::ForwardToDrain(UINT message, WPARAM wParam, LPARAM lParam) {
  // Without a message drain, input is dropped.
  if (m_drain) PostMessageW(reinterpret_cast<HWND>(m_drain), message, wParam, lParam);
}

// ---- IVideoWindow ------------------------------------------------------------------------------

#define WINDOW_OR_FAIL                  \
  CVideoWidget *w = Window();           \
  if (!w) return VFW_E_NOT_CONNECTED;

STDMETHODIMP CVideoRenderer::put_Caption(BSTR caption) {
  // The caption is kept even when no window can be made yet; Window applies it on creation.
  m_caption = caption ? std::u16string(caption) : std::u16string();
  if (CVideoWidget *w = Window()) w->setWindowTitle(QString::fromStdU16String(m_caption));
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Caption(BSTR *caption) {
  CheckPointer(caption, E_POINTER);
  *caption = SysAllocString(m_caption.c_str());
  return *caption ? S_OK : E_OUTOFMEMORY;
}
STDMETHODIMP CVideoRenderer::put_WindowStyle(LONG) { return S_OK; }
STDMETHODIMP CVideoRenderer::get_WindowStyle(LONG *style) {
  CheckPointer(style, E_POINTER);
  *style = m_owner ? 0x40000000 /* WS_CHILD */ : 0x00CF0000 /* WS_OVERLAPPEDWINDOW */;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_WindowStyleEx(LONG) { return S_OK; }
STDMETHODIMP CVideoRenderer::get_WindowStyleEx(LONG *style) {
  CheckPointer(style, E_POINTER);
  *style = 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_AutoShow(LONG autoShow) {
  m_autoShow = autoShow != 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_AutoShow(LONG *autoShow) {
  CheckPointer(autoShow, E_POINTER);
  *autoShow = m_autoShow ? OATRUE_ : 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_WindowState(LONG state) {
  WINDOW_OR_FAIL
  if (state == 0 /* SW_HIDE */) w->hide();
  else if (state == 3 /* SW_MAXIMIZE */) w->showMaximized();
  else if (state == 6 /* SW_MINIMIZE */) w->showMinimized();
  else w->showNormal();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_WindowState(LONG *state) {
  CheckPointer(state, E_POINTER);
  WINDOW_OR_FAIL
  *state = !w->isVisible() ? 0 : w->isMaximized() ? 3 : w->isMinimized() ? 6 : 1;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_BackgroundPalette(LONG *palette) {
  CheckPointer(palette, E_POINTER);
  *palette = 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_Visible(LONG visible) {
  WINDOW_OR_FAIL
  w->setVisible(visible != 0);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Visible(LONG *visible) {
  CheckPointer(visible, E_POINTER);
  WINDOW_OR_FAIL
  *visible = w->isVisible() ? OATRUE_ : 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_Left(LONG v) {
  WINDOW_OR_FAIL
  w->move(v, w->y());
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Left(LONG *v) {
  CheckPointer(v, E_POINTER);
  WINDOW_OR_FAIL
  *v = w->x();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_Width(LONG v) {
  WINDOW_OR_FAIL
  w->resize(v, w->height());
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Width(LONG *v) {
  CheckPointer(v, E_POINTER);
  WINDOW_OR_FAIL
  *v = w->width();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_Top(LONG v) {
  WINDOW_OR_FAIL
  w->move(w->x(), v);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Top(LONG *v) {
  CheckPointer(v, E_POINTER);
  WINDOW_OR_FAIL
  *v = w->y();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_Height(LONG v) {
  WINDOW_OR_FAIL
  w->resize(w->width(), v);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Height(LONG *v) {
  CheckPointer(v, E_POINTER);
  WINDOW_OR_FAIL
  *v = w->height();
  return S_OK;
}
// An owner handle that does not resolve to a widget is refused before it is stored. Once stored,
// m_owner is used by Window even if no window can be made now.
STDMETHODIMP CVideoRenderer::put_Owner(OAHWND owner) {
  QWidget *parent = WidgetOf(owner);
  if (owner && !parent) return E_INVALIDARG;
  m_owner = owner;
  WINDOW_OR_FAIL
  bool visible = w->isVisible();
  w->setParent(parent);
  if (!parent) w->setWindowTitle(QString::fromStdU16String(m_caption));
  // Qt hides a widget when its parent changes, so it is shown again if it was visible, or if it
  // now has a parent and AutoShow is on.
  if (visible || parent) w->setVisible(visible || m_autoShow);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_Owner(OAHWND *owner) {
  CheckPointer(owner, E_POINTER);
  *owner = m_owner;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_MessageDrain(OAHWND drain) {
  m_drain = drain;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_MessageDrain(OAHWND *drain) {
  CheckPointer(drain, E_POINTER);
  *drain = m_drain;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_BorderColor(LONG *color) {
  CheckPointer(color, E_POINTER);
  *color = static_cast<LONG>(m_border.red() | (m_border.green() << 8) | (m_border.blue() << 16));
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_BorderColor(LONG color) {
  m_border = QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_FullScreenMode(LONG *fullScreen) {
  CheckPointer(fullScreen, E_POINTER);
  *fullScreen = m_fullScreen ? OATRUE_ : 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::put_FullScreenMode(LONG fullScreen) {
  WINDOW_OR_FAIL
  bool on = fullScreen != 0;
  if (on == m_fullScreen) return S_OK;
  if (on) {
    // The windowed geometry is kept in m_restore for leaving full screen and for
    // GetRestorePosition.
    m_restore = w->geometry();
    // A window of its own, yet owned by the owner's top-level window: the
    // window manager stacks it above that window (a modal one included) and
    // the owner's modality does not block its keys and mouse.
    QWidget *top = w->parentWidget() ? w->parentWidget()->window() : nullptr;
    w->setParent(top, Qt::Window);
    w->showFullScreen();
  } else {
    w->showNormal();
    // Going back under the owner's widget hides the window again, so the geometry is reset and the
    // window shown.
    w->setParent(WidgetOf(m_owner));
    w->setGeometry(m_restore);
    w->show();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_fullScreen = on;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::SetWindowForeground(LONG focus) {
  WINDOW_OR_FAIL
  w->raise();
  if (focus) w->setFocus();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) { return S_OK; }
STDMETHODIMP CVideoRenderer::SetWindowPosition(LONG left, LONG top, LONG width, LONG height) {
  WINDOW_OR_FAIL
  w->setGeometry(left, top, width, height);
  return S_OK;
}
STDMETHODIMP CVideoRenderer::GetWindowPosition(LONG *left, LONG *top, LONG *width, LONG *height) {
  if (!left || !top || !width || !height) return E_POINTER;
  WINDOW_OR_FAIL
  QRect g = w->geometry();
  *left = g.x();
  *top = g.y();
  *width = g.width();
  *height = g.height();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::GetMinIdealImageSize(LONG *width, LONG *height) {
  if (!width || !height) return E_POINTER;
  *width = 1;
  *height = 1;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::GetMaxIdealImageSize(LONG *width, LONG *height) {
  if (!width || !height) return E_POINTER;
  QScreen *screen = QGuiApplication::primaryScreen();
  *width = screen ? screen->size().width() : 0;
  *height = screen ? screen->size().height() : 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::GetRestorePosition(LONG *left, LONG *top, LONG *width, LONG *height) {
  // While full screen, the window's current geometry is the full-screen one, so the saved geometry
  // is answered instead.
  if (m_fullScreen) {
    if (!left || !top || !width || !height) return E_POINTER;
    *left = m_restore.x();
    *top = m_restore.y();
    *width = m_restore.width();
    *height = m_restore.height();
    return S_OK;
  }
  return GetWindowPosition(left, top, width, height);
}
STDMETHODIMP CVideoRenderer::HideCursor(LONG hide) {
  WINDOW_OR_FAIL
  m_cursorHidden = hide != 0;
  // The flag is stored before the cursor changes, so IsCursorHidden answers it whatever the widget
  // does.
  if (m_cursorHidden) w->setCursor(Qt::BlankCursor);
  else w->unsetCursor();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::IsCursorHidden(LONG *hidden) {
  CheckPointer(hidden, E_POINTER);
  *hidden = m_cursorHidden ? OATRUE_ : 0;
  return S_OK;
}

// ---- IBasicVideo -------------------------------------------------------------------------------

#define CONNECTED_OR_FAIL \
  if (!m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;

STDMETHODIMP CVideoRenderer::get_AvgTimePerFrame(REFTIME *time) {
  CheckPointer(time, E_POINTER);
  CONNECTED_OR_FAIL
  *time = m_avgTimePerFrame / 1e7;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_BitRate(LONG *rate) {
  CheckPointer(rate, E_POINTER);
  CONNECTED_OR_FAIL
  *rate = 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_BitErrorRate(LONG *rate) {
  CheckPointer(rate, E_POINTER);
  CONNECTED_OR_FAIL
  *rate = 0;
  return S_OK;
}
STDMETHODIMP CVideoRenderer::get_VideoWidth(LONG *width) {
  LONG h;
  // Only one side is wanted; the other goes to a local that is thrown away.
  return GetVideoSize(width, &h);
}
STDMETHODIMP CVideoRenderer::get_VideoHeight(LONG *height) {
  LONG w;
  return GetVideoSize(&w, height);
}
STDMETHODIMP CVideoRenderer::GetVideoSize(LONG *width, LONG *height) {
  if (!width || !height) return E_POINTER;
  CONNECTED_OR_FAIL
  std::lock_guard<std::mutex> lock(m_lock);
  *width = m_bih.biWidth;
  *height = m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight;
  return S_OK;
}

// The rectangle must lie inside the frame. A rectangle equal to the whole frame is stored as null,
// so IsUsingDefaultSource then answers S_OK. Example: for a 320 by 240 frame, 0,0,320,240 has
// right 319 and bottom 239 and is accepted as the default.
HRESULT CVideoRenderer::SetSource(const QRect &r) {
  CONNECTED_OR_FAIL
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int height = m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight;
    if (r.width() <= 0 || r.height() <= 0 || r.left() < 0 || r.top() < 0 || r.right() >= m_bih.biWidth || r.bottom() >= height)
      return E_INVALIDARG;
    m_source = r == QRect(0, 0, m_bih.biWidth, height) ? QRect() : r;
  }
  Repaint();
  return S_OK;
}

// Only the size must be positive; a destination may start at negative coordinates or reach beyond
// the window.
HRESULT CVideoRenderer::SetDestination(const QRect &r) {
  CONNECTED_OR_FAIL
  if (r.width() <= 0 || r.height() <= 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_destination = r;
  }
  Repaint();
  return S_OK;
}

STDMETHODIMP CVideoRenderer::SetSourcePosition(LONG left, LONG top, LONG width, LONG height) {
  return SetSource(QRect(left, top, width, height));
}
STDMETHODIMP CVideoRenderer::GetSourcePosition(LONG *left, LONG *top, LONG *width, LONG *height) {
  if (!left || !top || !width || !height) return E_POINTER;
  CONNECTED_OR_FAIL
  std::lock_guard<std::mutex> lock(m_lock);
  // A null source answers the whole frame.
  QRect r = m_source.isNull() ? QRect(0, 0, m_bih.biWidth, m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight) : m_source;
  *left = r.x();
  *top = r.y();
  *width = r.width();
  *height = r.height();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::SetDefaultSourcePosition() {
  CONNECTED_OR_FAIL
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_source = QRect();
  }
  Repaint();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) {
  return SetDestination(QRect(left, top, width, height));
}
STDMETHODIMP CVideoRenderer::GetDestinationPosition(LONG *left, LONG *top, LONG *width, LONG *height) {
  if (!left || !top || !width || !height) return E_POINTER;
  CONNECTED_OR_FAIL
  QSize client = m_window ? m_window->size() : QSize(m_bih.biWidth, m_bih.biHeight < 0 ? -m_bih.biHeight : m_bih.biHeight);
  QRect r = DestinationRect(client);
  *left = r.x();
  *top = r.y();
  *width = r.width();
  *height = r.height();
  return S_OK;
}
STDMETHODIMP CVideoRenderer::SetDefaultDestinationPosition() {
  CONNECTED_OR_FAIL
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_destination = QRect();
  }
  Repaint();
  return S_OK;
}

// Each property reads all four values, replaces one and writes all four back, so the Set call's
// checks apply. Example: put_SourceWidth(100) on a source of 0,0,320,240 calls
// SetSourcePosition(0,0,100,240).
#define RECT_PROPERTY(Name, Get, Set, field)                                        \
  STDMETHODIMP CVideoRenderer::put_##Name(LONG v) {                                 \
    LONG l, t, w, h;                                                                \
    HRESULT hr = Get(&l, &t, &w, &h);                                               \
    if (FAILED(hr)) return hr;                                                      \
    field = v;                                                                      \
    return Set(l, t, w, h);                                                         \
  }                                                                                 \
  STDMETHODIMP CVideoRenderer::get_##Name(LONG *v) {                                \
    CheckPointer(v, E_POINTER);                                                     \
    LONG l, t, w, h;                                                                \
    HRESULT hr = Get(&l, &t, &w, &h);                                               \
    if (SUCCEEDED(hr)) *v = field;                                                  \
    return hr;                                                                      \
  }
RECT_PROPERTY(SourceLeft, GetSourcePosition, SetSourcePosition, l)
RECT_PROPERTY(SourceTop, GetSourcePosition, SetSourcePosition, t)
RECT_PROPERTY(SourceWidth, GetSourcePosition, SetSourcePosition, w)
RECT_PROPERTY(SourceHeight, GetSourcePosition, SetSourcePosition, h)
RECT_PROPERTY(DestinationLeft, GetDestinationPosition, SetDestinationPosition, l)
RECT_PROPERTY(DestinationTop, GetDestinationPosition, SetDestinationPosition, t)
RECT_PROPERTY(DestinationWidth, GetDestinationPosition, SetDestinationPosition, w)
RECT_PROPERTY(DestinationHeight, GetDestinationPosition, SetDestinationPosition, h)

STDMETHODIMP CVideoRenderer::GetCurrentImage(LONG *bufferSize, LONG *image) {
  // Called with a null image, this stores the needed size and returns; otherwise *bufferSize must
  // be at least that size. Example: 320 by 240 RGB32 needs 40 + 307,200 = 307,240 bytes.
  CheckPointer(bufferSize, E_POINTER);
  CONNECTED_OR_FAIL
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_lastSample.empty()) return E_UNEXPECTED;
  BITMAPINFOHEADER h = m_bih;
  const BYTE *pixels = m_lastSample.data();
  size_t pixelBytes = m_lastSample.size();
  std::vector<BYTE> converted;
  // The raw YUY2 frame is not returned; its converted picture is given instead, with its rows
  // flipped into bottom-up order.
  if (m_yuy2) {
    // Given as 32-bit bottom-up RGB.
    const int width = m_picture.width(), height = m_picture.height();
    h.biBitCount = 32;
    h.biCompression = 0;
    h.biHeight = height;
    pixelBytes = static_cast<size_t>(width) * 4 * height;
    converted.resize(pixelBytes);
    for (int y = 0; y < height; ++y)
      std::memcpy(converted.data() + static_cast<size_t>(height - 1 - y) * width * 4, m_picture.constScanLine(y),
                  static_cast<size_t>(width) * 4);
    pixels = converted.data();
  }
  // When biCompression is 3, three DWORD masks (12 bytes) go between the header and the pixels.
  const size_t masks = h.biCompression == 3 ? 12 : 0;
  const size_t needed = sizeof(BITMAPINFOHEADER) + masks + pixelBytes;
  if (!image) {
    *bufferSize = static_cast<LONG>(needed);
    return S_OK;
  }
  // A buffer that is too small is answered with E_OUTOFMEMORY and is left unwritten.
  if (static_cast<size_t>(*bufferSize) < needed) return E_OUTOFMEMORY;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biSizeImage = static_cast<DWORD>(pixelBytes);
  auto *out = reinterpret_cast<BYTE *>(image);
  std::memcpy(out, &h, sizeof(h));
  if (masks) {
    const DWORD m[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(out + sizeof(h), m, sizeof(m));
  }
  std::memcpy(out + sizeof(h) + masks, pixels, pixelBytes);
  *bufferSize = static_cast<LONG>(needed);
  return S_OK;
}

STDMETHODIMP CVideoRenderer::IsUsingDefaultSource() {
  std::lock_guard<std::mutex> lock(m_lock);
  // A null rectangle is the default; SetSource stores one for a full-frame rectangle and
  // SetDefaultSourcePosition sets it directly.
  return m_source.isNull() ? S_OK : S_FALSE;
}
STDMETHODIMP CVideoRenderer::IsUsingDefaultDestination() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_destination.isNull() ? S_OK : S_FALSE;
}

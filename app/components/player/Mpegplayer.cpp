// TMpegPlayer: graph building, rendering, transport and graph events.
#include "Mpegplayer.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "dshow/errors.h"
#include "dshow/events.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"

namespace {

constexpr LONG kOaTrue = -1;
constexpr LONG kOaFalse = 0;
HWND g_mainForm = nullptr;

QString HexResult(HRESULT hr) { return QString::asprintf("%08X", static_cast<unsigned>(hr)); }

std::u16string Wide(const QString &text) {
  return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size()));
}

template <class T>
CComPtr<T> Query(IUnknown *object, REFIID iid) {
  CComPtr<T> result;
  if (object) object->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

CComPtr<IKsPropertySet> PropertySet(IUnknown *object) { return Query<IKsPropertySet>(object, IID_IKsPropertySet); }

}  // namespace

void TMpegPlayer::SetApplicationMainForm(HWND window) { g_mainForm = window; }

HWND TMpegPlayer::ApplicationMainForm() { return g_mainForm; }

LRESULT TMpegPlayer::SendToMainForm(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND target = g_mainForm && vcl::IsWindow(g_mainForm) ? g_mainForm : vcl::HandleOf(window());
  return target ? vcl::SendMessageW(target, message, wParam, lParam) : 0;
}

TMpegPlayer::TMpegPlayer(QWidget *owner) : QFrame(owner) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  setMinimumSize(50, 50);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::ClickFocus);
  m_designedColor = palette().color(QPalette::Button);  // clBtnFace
  m_menu = new QMenu(this);
  m_menu->setObjectName("PopupMenu");
  connect(m_menu, &QMenu::aboutToShow, this, [this] { DoMenuPopup(); });
  m_screenSaver = std::make_unique<TActiveScreenSaver>();
  HWND handle = vcl::HandleOf(this);
  if (auto *h = vcl::HandleFromHwnd(handle)) h->SetHandler([this](vcl::TMessage &m) { return Dispatch(m); });
}

TMpegPlayer::~TMpegPlayer() {
  WriteTraceLine(QStringLiteral("MpegPlayer::~TMpegPlayer()"));
  Destroy();
  InstallFullScreenHooks(false);
  m_screenSaver.reset();
}

void TMpegPlayer::Loaded() { m_designedColor = palette().color(QPalette::Window); }

bool TMpegPlayer::Dispatch(vcl::TMessage &message) {
  switch (message.Msg) {
    case DM_GRAPHNOTIFY:
      DoGraphNotifyMessage();
      return true;
    case WM_DESTROY:
      WriteTraceLine(QStringLiteral("MpegPlayer::DoDestroyWindow"));
      Destroy();
      return true;
    default:
      return false;
  }
}

IBaseFilter *TMpegPlayer::GetCurrentSplitter() const {
  if (m_source) return m_source;
  return m_demux;
}

void TMpegPlayer::SetStatus(int status) {
  if (status < -1 || status > 2 || status == m_status) return;
  m_status = status;
  if (OnStatusChange) OnStatusChange(this);
}

void TMpegPlayer::SetOptions(TStreamsTypes options) {
  if (options != m_options) m_options = options;
}

void TMpegPlayer::SetCursor(Qt::CursorShape cursor) {
  m_cursor = cursor;
  if (m_graph) setCursor(m_cursor);
}

// ---- Opening -----------------------------------------------------------------------------

void TMpegPlayer::SetFileName(const QString &path) {
  WriteTraceLine("MpegPlayer::SetFileName(" + path + ")");
  Destroy();
  if (path.isEmpty()) return;
  HRESULT hr = DShowDefaultRender ? Render_GraphBuilder(path) : Render_Nerithon(path);
  if (ShowHresultIfFailed(hr, DShowDefaultRender ? u"Render_GraphBuilder" : u"Render_Nerithon")) {
    // A graph the platform's RenderFile could not finish is not kept.
    Destroy();
    return;
  }
  hr = CreateInterfaceForGraph();
  if (ShowHresultIfFailed(hr, u"CreateInterfaceForGraph")) return;
  Pause();
  m_lastPosition = -1;
  m_snapshotCounter = 0;
  CreatePopupMenuItem();
  update();
}

HRESULT TMpegPlayer::Render_Nerithon(const QString &path) {
  CComPtr<IBaseFilter> source;
  HRESULT hr = CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&source));
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void **>(&m_graph));
  if (SUCCEEDED(hr)) {
    m_source = source;
    hr = m_graph->AddFilter(m_source, u"Qorb Splitter");
  }
  if (SUCCEEDED(hr)) {
    auto load = Query<IFileSourceFilter>(m_source, IID_IFileSourceFilter);
    hr = load ? load->Load(Wide(path).c_str(), nullptr) : E_NOINTERFACE;
    WriteTraceLine("MpegPlayer::Load " + path + " completed:hr=0x" + HexResult(hr));
  }
  if (FAILED(hr)) {
    Destroy();
    return Render_GraphBuilder(path);
  }
  m_information = Query<IMpegInformation>(m_source, IID_IMpegInformation);
  if (auto props = PropertySet(m_source)) {
    DWORD returned = 0;
    MPEGSTREAMS list{};
    if (SUCCEEDED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_STREAMS, nullptr, 0, &list, sizeof(list),
                             &returned)))
      m_streamList = list;
  }
  m_sourceSeeking = Query<IMediaSeeking>(m_source, IID_IMediaSeeking);
  m_streams = 0;
  AnalysisOutputPins(m_source);
  if (m_streams == 0) {
    Destroy();
    return E_FAIL;
  }
  m_fileName = path;
  return FirstRenderOutputPin(m_source);
}

HRESULT TMpegPlayer::Render_Calvadex(const QString &path) {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&m_graph));
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> reader;
  hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&reader));
  if (SUCCEEDED(hr)) {
    auto load = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
    hr = load ? load->Load(Wide(path).c_str(), nullptr) : E_NOINTERFACE;
  }
  if (SUCCEEDED(hr)) hr = m_graph->AddFilter(reader, u"AsyncReader");
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void **>(&m_demux));
  if (SUCCEEDED(hr)) hr = m_graph->AddFilter(m_demux, u"Calvadex");
  if (FAILED(hr)) {
    Destroy();
    return hr;
  }
  CComPtr<IPin> out, in;
  GetFilterPin(reader, &out, PINDIR_OUTPUT, 0);
  GetFilterPin(m_demux, &in, PINDIR_INPUT, 0);
  hr = out && in ? m_graph->ConnectDirect(out, in, nullptr) : E_FAIL;
  if (FAILED(hr)) {
    Destroy();
    return Render_GraphBuilder(path);
  }
  m_sourceSeeking = Query<IMediaSeeking>(m_demux, IID_IMediaSeeking);
  m_streams = 0;
  AnalysisOutputPins(m_demux);
  if (m_streams == 0) {
    Destroy();
    return E_FAIL;
  }
  m_fileName = path;
  return FirstRenderOutputPin(m_demux);
}

HRESULT TMpegPlayer::Render_GraphBuilder(const QString &path) {
  if (!m_graph) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void **>(&m_graph));
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = m_graph->RenderFile(Wide(path).c_str(), nullptr);
  if (FAILED(hr)) return hr;
  m_fileName = path;
  return S_OK;
}

void TMpegPlayer::SetGraphBuilder(IGraphBuilder *graph) {
  if (graph && graph == m_graph) return;
  Destroy();
  if (!graph) return;
  m_graph = graph;
  m_streams = 0;
  if (FAILED(CreateInterfaceForGraph())) return;
  Pause();
  m_lastPosition = -1;
  CreatePopupMenuItem();
  update();
}

HRESULT TMpegPlayer::SetCalvadexWithGraph(IBaseFilter *filter) {
  if (filter && filter == m_demux) return S_OK;
  Destroy();
  if (!filter) return E_POINTER;
  m_demux = filter;
  FILTER_INFO info{};
  if (SUCCEEDED(filter->QueryFilterInfo(&info)) && info.pGraph) {
    info.pGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void **>(&m_graph));
    info.pGraph->Release();
  }
  if (!m_graph) {
    Destroy();
    return VFW_E_NOT_IN_GRAPH;
  }
  m_sourceSeeking = Query<IMediaSeeking>(m_demux, IID_IMediaSeeking);
  m_streams = 0;
  AnalysisOutputPins(m_demux);
  if (m_streams == 0) {
    Destroy();
    return E_NOTIMPL;
  }
  if (FAILED(FirstRenderOutputPin(m_demux)) || FAILED(CreateInterfaceForGraph())) return E_NOTIMPL;
  Pause();
  m_lastPosition = -1;
  CreatePopupMenuItem();
  update();
  return S_OK;
}

// ---- Pins and rendering ------------------------------------------------------------------------

void TMpegPlayer::AnalysisOutputPins(IBaseFilter *filter) {
  for (int i = 0;; ++i) {
    CComPtr<IPin> pin;
    if (FAILED(GetFilterPin(filter, &pin, PINDIR_OUTPUT, i))) break;
    if (mediatype::PinOffersMpegVideo(pin)) {
      m_streams |= StreamBit(mpoMPEGVideo);
      if (m_videoFps < 0) m_videoFps = GetVideoFPS(pin);
    }
    if (mediatype::PinOffersMpegAudio(pin)) m_streams |= StreamBit(mpoMPEGAudio);
    if (mediatype::PinOffersAc3Audio(pin)) m_streams |= StreamBit(mpoAC3);
    if (mediatype::PinOffersDtsAudio(pin)) m_streams |= StreamBit(mpoDTS);
    if (mediatype::PinOffersLpcmAudio(pin)) m_streams |= StreamBit(mpoPCM);
  }
}

float TMpegPlayer::GetVideoFPS(IPin *pin) {
  if (!pin) return -1;
  CComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return -1;
  AM_MEDIA_TYPE *mt = nullptr;
  float rate = -1;
  while (rate < 0 && types->Next(1, &mt, nullptr) == S_OK) {
    const bool videoFormat = mt->formattype == FORMAT_MPEGVideo || mt->formattype == FORMAT_MPEG2Video ||
                             mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2;
    if (videoFormat && mt->cbFormat > 88 && mt->pbFormat) {
      REFERENCE_TIME period = reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat)->AvgTimePerFrame;
      if (period > 0) rate = static_cast<float>(10000000LL / period);
    }
    DeleteMediaType(mt);
    mt = nullptr;
  }
  return rate;
}

HRESULT TMpegPlayer::FirstRenderOutputPin(IBaseFilter *filter) {
  WriteTraceLine(QStringLiteral("MpegPlayer::FirstRenderOutputPin"));
  if (!filter) return E_INVALIDARG;
  HRESULT hr = E_NOTIMPL;
  CComPtr<IPin> video;
  if (SUCCEEDED(FindPinByMediaType(filter, &video, PINDIR_OUTPUT, MEDIATYPE_Video, 0))) {
    hr = RenderPin(video);
    if (FAILED(hr)) return hr;
  }
  CComPtr<IPin> audio;
  if (FAILED(FindPinByMediaType(filter, &audio, PINDIR_OUTPUT, MEDIATYPE_Audio, 0))) return hr;
  HRESULT audioResult = RenderPin(audio);
  if (FAILED(audioResult) && hr == S_OK) return S_FALSE;
  return audioResult;
}

HRESULT TMpegPlayer::RenderPin(IPin *pin) {
  if (!pin) return E_POINTER;
  CComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return E_FAIL;
  AM_MEDIA_TYPE *mt = nullptr;
  while (types->Next(1, &mt, nullptr) == S_OK) {
    const GUID major = mt->majortype, sub = mt->subtype;
    DeleteMediaType(mt);
    mt = nullptr;
    auto allowed = [this](TStreamsType t) { return (m_options & StreamBit(t)) != 0; };
    if (major == MEDIATYPE_Video && (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG2_VIDEO))
      return allowed(mpoMPEGVideo) ? RenderMpegVideoPin(pin) : S_OK;
    if (major != MEDIATYPE_Audio) continue;
    if (sub == MEDIASUBTYPE_MPEG1Payload) {
      if (!allowed(mpoMPEGAudio)) return S_OK;
      HRESULT hr = ConnectPinAndRender(pin, CLSID_CMpegAudioCodec);
      return FAILED(hr) ? ConnectPinAndRender(pin, GUID_NULL) : hr;
    }
    if (sub == MEDIASUBTYPE_MPEG2_AUDIO)
      return allowed(mpoMPEGAudio) ? ConnectPinAndRender(pin, CLSID_CMpegAudioCodec) : S_OK;
    if (sub == MEDIASUBTYPE_DOLBY_AC3)
      return allowed(mpoAC3) ? ConnectPinAndRender(pin, CLSID_PlayerDvdAudioDecoder) : S_OK;
    if (sub == MEDIASUBTYPE_DTS)
      return allowed(mpoDTS) ? ConnectPinAndRender(pin, CLSID_PlayerDvdAudioDecoder) : S_OK;
    if (sub == MEDIASUBTYPE_DVD_LPCM_AUDIO)
      return allowed(mpoPCM) ? ConnectPinAndRender(pin, CLSID_PlayerDvdAudioDecoder) : S_OK;
  }
  return E_FAIL;
}

HRESULT TMpegPlayer::RenderMpegVideoPin(IPin *pin) {
  WriteTraceLine(QStringLiteral("MpegPlayer::RenderMpegVideoPin"));
  CComPtr<IPin> decoderOut;
  HRESULT hr = ConnectPinToDecoder(pin, CLSID_MPEGVIDEO_DECODER, &decoderOut);
  WriteTraceLine("MpegPlayer::ConnectPinToDecoder CLSID_MPEGVIDEO_DECODER hr=" + HexResult(hr));
  if (hr != S_OK || !decoderOut) return hr;
  CComPtr<IBaseFilter> decoder;
  decoder.Attach(GetPinFilter(decoderOut));
  m_grabber = Query<ISampleGrabber>(decoder, IID_ISampleGrabber);
  hr = ConnectPinToDecoder(decoderOut, CLSID_VideoRenderer, nullptr);
  WriteTraceLine("MpegPlayer::ConnectPinToDecoder CLSID_VideoRenderer hr=" + HexResult(hr));
  return hr;
}

// ---- Control interfaces and the video window -------------------------------------------------

void TMpegPlayer::SetCaption(const QString &caption) {
  if (!m_audioLabel) {
    m_audioLabel = new QLabel(this);
    m_audioLabel->setAlignment(Qt::AlignCenter);
    m_audioLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  m_audioLabel->setText(caption);
  m_audioLabel->setGeometry(contentsRect());
  m_audioLabel->setVisible(!caption.isEmpty());
}

QString TMpegPlayer::Caption() const { return m_audioLabel ? m_audioLabel->text() : QString(); }

void TMpegPlayer::SetColor(const QColor &color) {
  QPalette p = palette();
  p.setColor(QPalette::Window, color);
  p.setColor(QPalette::WindowText, color == QColor(0, 0, 0x80) ? Qt::white : palette().color(QPalette::WindowText));
  setPalette(p);
}

QColor TMpegPlayer::Color() const { return palette().color(QPalette::Window); }

HRESULT TMpegPlayer::CreateInterfaceForGraph() {
  if (!m_graph) return E_NOTIMPL;
  m_graph->SetDefaultSyncSource();
  bool returnToFullScreen = false;
  auto readNativeSize = [this, &returnToFullScreen](bool mayLeaveFullScreen) {
    auto video = Query<IBasicVideo>(m_graph, IID_IBasicVideo);
    LONG w = 0, h = 0;
    if (video && SUCCEEDED(video->get_VideoWidth(&w)) && SUCCEEDED(video->get_VideoHeight(&h)) &&
        (w != m_videoWidth || h != m_videoHeight)) {
      m_videoWidth = w;
      m_videoHeight = h;
      if (mayLeaveFullScreen && GetFullScreen()) {
        SetFullScreen(false);
        returnToFullScreen = true;
      }
    }
  };
  OAHWND owner = 0;
  const OAHWND self = reinterpret_cast<OAHWND>(vcl::HandleOf(this));
  if (m_videoWindow) {
    m_videoWindow->get_Owner(&owner);
    readNativeSize(true);
  } else {
    m_videoWindow = Query<IVideoWindow>(m_graph, IID_IVideoWindow);
    if (m_videoWindow) readNativeSize(false);
  }
  if (m_videoWindow && (GetFullScreen() || owner == self)) {
    m_playerEnabled = true;
  } else if (m_videoWindow) {
    if (FAILED(m_videoWindow->put_Owner(self))) {
      m_videoWindow.Release();  // audio-only graph
    } else {
      m_videoWindow->put_WindowStyle(0x40000000L);  // WS_CHILD
      SetVideoWindowPosition(m_videoWindow, true);
      m_videoWindow->put_Visible(kOaTrue);
      m_videoWindow->put_MessageDrain(self);
      m_videoWindow->put_BackgroundPalette(kOaTrue);
      m_videoWindow->SetWindowForeground(kOaFalse);
      m_playerEnabled = true;
    }
  }
  if (returnToFullScreen) SetFullScreen(true);
  if (!m_basicAudio) {
    m_basicAudio = Query<IBasicAudio>(m_graph, IID_IBasicAudio);
    LONG volume = 0;
    if (m_basicAudio && FAILED(m_basicAudio->get_Volume(&volume))) m_basicAudio.Release();
  }
  if (m_basicAudio) {
    m_playerEnabled = true;
    if (!m_videoWindow && !m_captionSaved) {
      m_savedCaption = Caption();
      m_captionSaved = true;
      SetCaption(QStringLiteral("Audio"));
      SetColor(QColor(0, 0, 0x80));  // clNavy
    }
  }
  if (!m_playerEnabled) {
    Destroy();
    return E_NOTIMPL;
  }
  if (!m_mediaControl) m_mediaControl = Query<IMediaControl>(m_graph, IID_IMediaControl);
  if (!m_mediaSeeking) m_mediaSeeking = Query<IMediaSeeking>(m_graph, IID_IMediaSeeking);
  if (m_mediaSeeking) m_mediaSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  if (!m_mediaEvent) m_mediaEvent = Query<IMediaEventEx>(m_graph, IID_IMediaEventEx);
  if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(self, DM_GRAPHNOTIFY, 0);
  setCursor(m_cursor);
  return S_OK;
}

int TMpegPlayer::GetBevelBorderWidth() const { return frameWidth(); }

QRect TMpegPlayer::GetClientRectWithoutBevel() const { return contentsRect(); }

float TMpegPlayer::GetAspectRatio(IVideoWindow *window) {
  if (m_displayAspect >= 0) return m_displayAspect;
  LONG x = 0, y = 0;
  if (window && PreferredAspect(&x, &y) && x > 0) return static_cast<float>(y) / static_cast<float>(x);
  return 0.75f;
}

namespace {

// The coded size and the aspect code of a sequence header (00 00 01 B3).
bool ReadSequenceHeader(const BYTE *header, ULONG length, LONG *width, LONG *height, int *code) {
  if (!header || length < 8 || header[0] || header[1] || header[2] != 1 || header[3] != 0xB3) return false;
  *width = (header[4] << 4) | (header[5] >> 4);
  *height = ((header[5] & 15) << 8) | header[6];
  *code = header[7] >> 4;
  return *width > 0 && *height > 0;
}

void SetReducedRatio(LONGLONG x, LONGLONG y, LONG *outX, LONG *outY) {
  const LONGLONG d = std::gcd(x, y);
  *outX = static_cast<LONG>(x / d);
  *outY = static_cast<LONG>(y / d);
}

// The display aspect of the MPEG video a decoder takes, from its type. The
// aspect code 1 means square samples in both standards: the picture shows
// at its coded width to height. MPEG-2's other codes are display aspects,
// which the type carries as they are. MPEG-1's are pel aspects (a pel's
// height to its width): width / (height x pel aspect), which for the sizes
// each code was made for lies within a few per cent of 4:3 or 16:9 and is
// shown as that.
bool DisplayAspectOfType(const AM_MEDIA_TYPE &mt, LONG *x, LONG *y) {
  if (!mt.pbFormat) return false;
  LONG width = 0, height = 0;
  int code = 0;
  if (mt.formattype == FORMAT_MPEG2Video && mt.cbFormat >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
    const auto *vi = reinterpret_cast<const MPEG2VIDEOINFO *>(mt.pbFormat);
    if (mt.cbFormat >= SIZE_MPEG2VIDEOINFO(vi) &&
        ReadSequenceHeader(MPEG2_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &width, &height, &code) && code == 1) {
      SetReducedRatio(width, height, x, y);
      return true;
    }
  }
  if ((mt.formattype == FORMAT_MPEG2Video || mt.formattype == FORMAT_VideoInfo2) &&
      mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto *vih2 = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.pbFormat);
    if (!vih2->dwPictAspectRatioX || !vih2->dwPictAspectRatioY) return false;
    *x = static_cast<LONG>(vih2->dwPictAspectRatioX);
    *y = static_cast<LONG>(vih2->dwPictAspectRatioY);
    return true;
  }
  if (mt.formattype != FORMAT_MPEGVideo || mt.cbFormat < offsetof(MPEG1VIDEOINFO, bSequenceHeader)) return false;
  const auto *vi = reinterpret_cast<const MPEG1VIDEOINFO *>(mt.pbFormat);
  if (mt.cbFormat < SIZE_MPEG1VIDEOINFO(vi) ||
      !ReadSequenceHeader(MPEG1_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &width, &height, &code))
    return false;
  // Pel aspects in ten-thousandths, by code; 0 and 15 have none.
  static const LONGLONG kPelAspect[16] = {0,     10000, 6735,  7031,  7615,  8055,  8437,  8935,
                                          9157,  9815,  10255, 10695, 10950, 11575, 12015, 0};
  if (!kPelAspect[code]) return false;
  if (code == 1) {
    SetReducedRatio(width, height, x, y);
    return true;
  }
  const LONGLONG wide = width * 10000LL, high = height * kPelAspect[code];
  const double aspect = static_cast<double>(wide) / static_cast<double>(high);
  for (const auto &[nx, ny] : {std::pair<LONG, LONG>{4, 3}, std::pair<LONG, LONG>{16, 9}}) {
    if (std::fabs(aspect * ny / nx - 1) < 0.03) {
      *x = nx;
      *y = ny;
      return true;
    }
  }
  SetReducedRatio(wide, high, x, y);
  return true;
}

// The connected input pins of a filter.
std::vector<CComPtr<IPin>> ConnectedInputs(IBaseFilter *filter) {
  std::vector<CComPtr<IPin>> pins;
  for (int n = 0;; ++n) {
    CComPtr<IPin> pin;
    if (FAILED(FindConnectedPin(filter, &pin, PINDIR_INPUT, n)) || !pin) break;
    pins.push_back(pin);
  }
  return pins;
}

// Upstream from a pin (a renderer's or a decoder's input) to the first
// connection that carries MPEG video, whatever filters the graph has between
// (a decoder, a sample grabber).
bool UpstreamDisplayAspect(IPin *input, LONG *x, LONG *y, int depth = 0) {
  if (!input || depth > 8) return false;
  AM_MEDIA_TYPE mt{};
  if (FAILED(input->ConnectionMediaType(&mt))) return false;
  const bool video = mt.majortype == MEDIATYPE_Video;
  const bool found = video && DisplayAspectOfType(mt, x, y);
  const bool mpeg = mt.formattype == FORMAT_MPEG2Video || mt.formattype == FORMAT_MPEGVideo;
  FreeMediaType(mt);
  if (found) return true;
  if (!video || mpeg) return false;
  CComPtr<IPin> upstream;
  if (FAILED(input->ConnectedTo(&upstream)) || !upstream) return false;
  CComPtr<IBaseFilter> filter;
  filter.Attach(GetPinFilter(upstream));
  if (!filter) return false;
  for (const CComPtr<IPin> &pin : ConnectedInputs(filter))
    if (UpstreamDisplayAspect(pin, x, y, depth + 1)) return true;
  return false;
}

}  // namespace

// IBasicVideo2 of the graph when the renderer has it; else the display
// aspect of the video the renderer shows, read from the MPEG video type
// upstream of it; else that of the splitter's first video pin that has one.
bool TMpegPlayer::PreferredAspect(LONG *x, LONG *y) {
  if (m_graph && SUCCEEDED(GetPreferredAspect(m_graph, x, y))) return true;
  CComPtr<IBaseFilter> renderer;
  if (GetVideoRender(&renderer) == S_OK)
    for (const CComPtr<IPin> &pin : ConnectedInputs(renderer))
      if (UpstreamDisplayAspect(pin, x, y)) return true;
  IBaseFilter *splitter = GetCurrentSplitter();
  if (!splitter) return false;
  for (int i = 0;; ++i) {
    CComPtr<IPin> pin;
    if (FAILED(FindPinByMediaType(splitter, &pin, PINDIR_OUTPUT, MEDIATYPE_Video, i))) break;
    AM_MEDIA_TYPE mt{};
    bool found = false;
    if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
      found = DisplayAspectOfType(mt, x, y);
      FreeMediaType(mt);
    }
    if (found) return true;
  }
  return false;
}

void TMpegPlayer::SetVideoWindowPosition(IVideoWindow *window, bool adjust) {
  if (!window) return;
  const float aspect = GetAspectRatio(window);
  const int bevel = GetBevelBorderWidth();
  QRect r = GetClientRectWithoutBevel();
  if (adjust && r.width() > 0 && std::fabs(static_cast<float>(r.height()) / r.width() - aspect) > 1e-6f) {
    if (VideoWindowFixed == tvsFixWidth) {
      m_resizing = true;
      resize(width(), 2 * bevel + static_cast<int>(std::ceil(r.width() * aspect)));
      m_resizing = false;
      r = GetClientRectWithoutBevel();
    } else if (VideoWindowFixed == tvsNone) {
      LONG nativeWidth = r.width();
      auto video = Query<IBasicVideo>(m_graph, IID_IBasicVideo);
      LONG w = 0;
      if (video && SUCCEEDED(video->get_VideoWidth(&w)) && w > 0) nativeWidth = w;
      m_resizing = true;
      resize(2 * bevel + nativeWidth, 2 * bevel + static_cast<int>(std::ceil(nativeWidth * aspect)));
      m_resizing = false;
      r = GetClientRectWithoutBevel();
    }
  }
  RECT rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  if (aspect != 0) FitRectToAspect(rect, aspect);
  window->SetWindowPosition(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void TMpegPlayer::resizeEvent(QResizeEvent *event) {
  QFrame::resizeEvent(event);
  if (m_audioLabel) m_audioLabel->setGeometry(contentsRect());
  if (m_resizing) return;
  m_resizing = true;
  SetVideoWindowPosition(m_videoWindow, false);
  m_resizing = false;
}

bool TMpegPlayer::CanResize(int width, int height) const { return !m_resizing && width >= 50 && height >= 50; }

namespace {
// The first filter with exactly one pin, an input pin connected with a type
// of the major type.
HRESULT FindRenderer(IGraphBuilder *graph, REFGUID major, IBaseFilter **out) {
  *out = nullptr;
  if (!graph) return E_POINTER;
  CComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(&filters)) || !filters) return E_FAIL;
  IBaseFilter *filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK) {
    CComPtr<IBaseFilter> f;
    f.Attach(filter);
    CComPtr<IEnumPins> pins;
    if (FAILED(f->EnumPins(&pins)) || !pins) continue;
    std::vector<CComPtr<IPin>> all;
    IPin *pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      CComPtr<IPin> p;
      p.Attach(pin);
      all.push_back(p);
    }
    if (all.size() != 1) continue;
    PIN_DIRECTION dir;
    if (FAILED(all[0]->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
    AM_MEDIA_TYPE mt{};
    if (FAILED(all[0]->ConnectionMediaType(&mt))) continue;
    const bool match = mt.majortype == major;
    FreeMediaType(mt);
    if (match) {
      *out = f.Detach();
      return S_OK;
    }
  }
  return S_FALSE;
}
}  // namespace

HRESULT TMpegPlayer::GetVideoRender(IBaseFilter **filter) { return FindRenderer(m_graph, MEDIATYPE_Video, filter); }
HRESULT TMpegPlayer::GetAudioRender(IBaseFilter **filter) { return FindRenderer(m_graph, MEDIATYPE_Audio, filter); }

HRESULT TMpegPlayer::DisconnectAudioRender() {
  CComPtr<IBaseFilter> renderer;
  HRESULT hr = GetAudioRender(&renderer);
  if (hr != S_OK) return hr;
  CComPtr<IPin> in, upstream;
  GetFilterPin(renderer, &in, PINDIR_INPUT, 0);
  if (!in || FAILED(in->ConnectedTo(&upstream))) return E_FAIL;
  CComPtr<IBaseFilter> upstreamFilter;
  upstreamFilter.Attach(GetPinFilter(upstream));
  // Flushed while the decoder stops: its Stop waits for a Receive that the
  // renderer may hold until the sample's time; the flush ends while both pins
  // are still connected, so the renderer is not left refusing samples.
  in->BeginFlush();
  if (upstreamFilter) upstreamFilter->Stop();
  in->EndFlush();
  upstream->Disconnect();
  renderer->Stop();
  in->Disconnect();
  if (upstreamFilter) upstreamFilter->Run(0);
  return S_OK;
}

// ---- Transport and events ----------------------------------------------------------------

// A stopped graph's decoders have let go of their pictures, while the source
// would go on from its next packet: video then shows nothing up to the next I
// picture, and a paused audio renderer that fills first holds the source's one
// thread, so the pause never completes. A seek to where the graph stands
// makes every stream start again at a point it can show.
void TMpegPlayer::SeekWhereStopped() {
  OAFilterState state = State_Running;
  if (!m_mediaSeeking || m_mediaControl->GetState(0, &state) != S_OK || state != State_Stopped) return;
  LONGLONG now = 0;
  if (m_mediaSeeking->GetCurrentPosition(&now) != S_OK) return;
  m_mediaSeeking->SetPositions(&now, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

void TMpegPlayer::Run() {
  if (!m_mediaControl) return;
  SeekWhereStopped();
  HRESULT hr = m_mediaControl->Run();
  if (hr != S_OK) {
    OAFilterState state;
    while (m_mediaControl->GetState(1000, &state) == VFW_S_STATE_INTERMEDIATE) {
    }
  }
  SetStatus(2);
  m_lastPosition = -1;
  if (DisableScreenSaver && m_screenSaver) m_screenSaver->Suspend();
}

void TMpegPlayer::Pause() {
  if (!m_mediaControl) return;
  SeekWhereStopped();
  HRESULT hr = m_mediaControl->Pause();
  if (hr != S_OK) {
    OAFilterState state;
    m_mediaControl->GetState(1000, &state);
  }
  SetStatus(1);
  if (m_screenSaver) m_screenSaver->Resume();
}

void TMpegPlayer::Stop() {
  if (!m_mediaControl) return;
  m_mediaControl->Stop();
  SetStatus(0);
  if (m_screenSaver) m_screenSaver->Resume();
}

void TMpegPlayer::RunToPause() {
  if (m_status == 2)
    Pause();
  else
    Run();
}

int TMpegPlayer::GetMediaControlState() {
  if (!m_mediaControl) return -1;
  OAFilterState state = 0;
  if (m_mediaControl->GetState(1000, &state) != S_OK) return -1;
  return static_cast<int>(state);
}

void TMpegPlayer::DoGraphNotifyMessage() {
  if (!m_mediaEvent) return;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // The handler may tear the graph down (OnComplete opening another file):
  // hold the interface for the loop.
  CComPtr<IMediaEventEx> events = m_mediaEvent;
  while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 0))) {
    events->FreeEventParams(code, p1, p2);
    if ((code == EC_COMPLETE || code == EC_USERABORT) && OnComplete) OnComplete(this);
    if (events != m_mediaEvent) break;
  }
}

void TMpegPlayer::Destroy() {
  m_playerEnabled = false;
  m_videoFps = -1;
  if (m_videoWindow) {
    m_videoWindow->put_Visible(kOaFalse);
    m_videoWindow->put_MessageDrain(0);
    m_videoWindow->put_Owner(0);
    m_videoWindow.Release();
  }
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pVidWin->Released"));
  if (m_mediaControl) {
    if (m_status != 0) {
      WriteTraceLine("TMpegPlayer::Destroy Status=" + QString::number(m_status));
      m_mediaControl->Stop();
      WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pMediaControl->Stoped"));
    }
    m_mediaControl.Release();
  }
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pMediaControl->Released"));
  if (m_mediaEvent) {
    m_mediaEvent->SetNotifyWindow(0, DM_GRAPHNOTIFY, 0);
    m_mediaEvent.Release();
  }
  if (m_grabber) {
    m_grabber->SetBufferSamples(FALSE);
    m_grabber.Release();
  }
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pGrab->Released"));
  m_mediaSeeking.Release();
  m_sourceSeeking.Release();
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pSourceMediaSeeking->Released"));
  m_basicAudio.Release();
  m_information.Release();
  m_source.Release();
  m_demux.Release();
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pQorbSplitter->Released"));
  m_graph.Release();
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy pGraph->Released"));
  FreeMpegStreams(&m_streamList);
  m_streamList = MPEGSTREAMS{};
  m_streams = 0;
  SetStatus(-1);
  m_fileName.clear();
  if (m_screenSaver) m_screenSaver->Resume();
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy m_ActiveScreenSaver.Resume()"));
  SetColor(m_designedColor);
  if (m_captionSaved) {
    SetCaption(m_savedCaption);
    m_captionSaved = false;
  }
  ClearMenu();
  unsetCursor();
  m_videoWidth = m_videoHeight = 0;
  WriteTraceLine(QStringLiteral("TMpegPlayer::Destroy end"));
}

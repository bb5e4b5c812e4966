// TMpegPlayer: positions, picture steps and the edit-script commands.
#include <QDebug>
#include <QElapsedTimer>
#include <cstring>

#include "Mpegplayer.h"
#include "ProgramServices.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "stream/Clock33.h"
#include "stream/KVTScriptFile.h"

namespace {

// The largest LONGLONG; a negative position given to SetPosition or SetPhysicalPosition becomes
// this value, so the seek goes to the end.
constexpr LONGLONG kEnd = 0x7FFFFFFFFFFFFFFFLL;
// Flags passed to the graph's SetPositions as the current-position flags; every call here passes a
// null stop position with AM_SEEKING_NoPositioning, so these flags alone choose what is done with
// the value.
constexpr DWORD kSeekAbsolute = 0x00000009;
constexpr DWORD kSeekPhysical = 0x40000009;
constexpr DWORD kStepForward = 0x8100000A;
constexpr DWORD kStepBackward = 0x8200000A;
constexpr DWORD kInputPosition = 0x8400000A;
constexpr DWORD kLastSegment = 0x84000002;
constexpr DWORD kFrameForward = 0x8900000A;
constexpr DWORD kFrameBackward = 0x8A00000A;

// Asks any object for its property set; an empty pointer comes back for a null object or a missing
// interface, so callers test the pointer instead of an HRESULT.
CComPtr<IKsPropertySet> PropertySetOf(IUnknown *object) {
  CComPtr<IKsPropertySet> props;
  if (object) object->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  return props;
}

std::u16string WidePath(const QString &text) {
  // Callers pass 2 * size + 2 bytes so that the zero terminator std::u16string keeps after its
  // data goes too, e.g. a 5-character path is sent as 12 bytes.
  return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace

LONGLONG TMpegPlayer::GetPosition() {
  // Gives 0 both without a graph and when GetPositions does not answer exactly S_OK, so 0 cannot
  // tell the start from an error.
  if (!m_mediaSeeking) return 0;
  LONGLONG current = 0, stop = 0;
  return m_mediaSeeking->GetPositions(&current, &stop) == S_OK ? current : 0;
}

void TMpegPlayer::SetPosition(LONGLONG t) {
  if (!m_mediaSeeking) return;
  // Cleared on every seek in time; only byte seeks and steps that succeed fill it again.
  m_lastPosition = -1;
  LONGLONG value = t < 0 ? kEnd : t;
  m_mediaSeeking->SetPositions(&value, kSeekAbsolute, nullptr, AM_SEEKING_NoPositioning);
}

LONGLONG TMpegPlayer::GetDuration() {
  if (!m_mediaSeeking) return 0;
  LONGLONG duration = 0;
  // 0 on a failed query as well.
  return SUCCEEDED(m_mediaSeeking->GetDuration(&duration)) ? duration : 0;
}

namespace {
// The source's byte position or length, its time format put back after.
LONGLONG ByteValue(IMediaSeeking *seeking, bool length) {
  // Starts from media time so that a failed GetTimeFormat still leaves a usable format to restore.
  GUID saved = TIME_FORMAT_MEDIA_TIME;
  seeking->GetTimeFormat(&saved);
  // When the source refuses byte format nothing was changed, so there is nothing to restore.
  if (seeking->SetTimeFormat(&TIME_FORMAT_BYTE) != S_OK) return 0;
  LONGLONG value = 0;
  HRESULT hr = length ? seeking->GetDuration(&value) : seeking->GetCurrentPosition(&value);
  // Restored whether or not the read worked, so later media-time calls on this interface are not
  // left in bytes.
  seeking->SetTimeFormat(&saved);
  return hr == S_OK ? value : 0;
}
}  // namespace

LONGLONG TMpegPlayer::GetPhysicalPosition() {
  // Without the own source's byte seeking, the graph's media time comes back instead, so an
  // adopted demultiplexer yields time rather than bytes.
  if (!m_sourceSeeking) return GetPosition();
  return ByteValue(m_sourceSeeking, false);
}

LONGLONG TMpegPlayer::GetPhysicalDuration() {
  if (!m_sourceSeeking) return GetDuration();
  return ByteValue(m_sourceSeeking, true);
}

void TMpegPlayer::SetPhysicalPosition(LONGLONG bytes) {
  if (!m_mediaSeeking) return;
  WriteTraceLine("SetPhysicalPosition=" + QString::number(bytes));
  m_lastPosition = -1;
  LONGLONG value = bytes < 0 ? kEnd : bytes;
  // On success m_lastPosition becomes the byte position the source reports after the seek; on
  // failure it stays -1.
  if (m_mediaSeeking->SetPositions(&value, kSeekPhysical, nullptr, AM_SEEKING_NoPositioning) == S_OK)
    m_lastPosition = GetPhysicalPosition();
  WriteTraceLine("SetPhysicalPosition over m_iLastPosition=" + QString::number(m_lastPosition));
}

void TMpegPlayer::StepFront() {
  if (!m_mediaSeeking) return;
  // Paused first so that the step lands on a still picture, which WaitVideoRenderToPause then
  // waits for.
  Pause();
  LONGLONG current = 0, stop = 0;
  // If the position cannot be read, nothing is sent and m_lastPosition keeps its earlier value.
  if (FAILED(m_mediaSeeking->GetPositions(&current, &stop))) return;
  m_lastPosition = -1;
  if (m_mediaSeeking->SetPositions(&current, kStepForward, nullptr, AM_SEEKING_NoPositioning) == S_OK)
    m_lastPosition = GetPhysicalPosition();
  // Blocks up to about half a second for a video renderer to finish its state change.
  WaitVideoRenderToPause();
}

void TMpegPlayer::StepBack() {
  if (!m_mediaSeeking) return;
  // Same order as StepFront: pause, read, send the current position with the step flag, record the
  // byte position, wait.
  Pause();
  LONGLONG current = 0, stop = 0;
  if (FAILED(m_mediaSeeking->GetPositions(&current, &stop))) return;
  m_lastPosition = -1;
  if (m_mediaSeeking->SetPositions(&current, kStepBackward, nullptr, AM_SEEKING_NoPositioning) == S_OK)
    m_lastPosition = GetPhysicalPosition();
  WaitVideoRenderToPause();
}

void TMpegPlayer::SetInputPosition(LONGLONG t) {
  if (!m_mediaSeeking) return;
  Pause();
  LONGLONG current = 0, stop = 0;
  // The read only checks that seeking answers; its value is then replaced by t.
  if (FAILED(m_mediaSeeking->GetPositions(&current, &stop))) return;
  current = t;
  m_lastPosition = -1;
  if (m_mediaSeeking->SetPositions(&current, kInputPosition, nullptr, AM_SEEKING_NoPositioning) == S_OK)
    m_lastPosition = GetPhysicalPosition();
}

// The frame steps and the last-segment jump send the current position.
LONGLONG TMpegPlayer::StepFrame_Forward() {
  // -1 without seeking; otherwise the position that was sent, which is the one before the step,
  // not where it lands.
  if (!m_mediaSeeking) return -1;
  Pause();
  LONGLONG current = GetPosition();
  // The result is ignored and m_lastPosition is left as it was, unlike StepFront.
  m_mediaSeeking->SetPositions(&current, kFrameForward, nullptr, AM_SEEKING_NoPositioning);
  return current;
}

LONGLONG TMpegPlayer::StepFrame_Backward() {
  if (!m_mediaSeeking) return -1;
  Pause();
  LONGLONG current = GetPosition();
  m_mediaSeeking->SetPositions(&current, kFrameBackward, nullptr, AM_SEEKING_NoPositioning);
  return current;
}

void TMpegPlayer::SeekingKVTLastSegment() {
  if (!m_mediaSeeking) return;
  // No pause first and no check of the answer.
  LONGLONG current = GetPosition();
  m_mediaSeeking->SetPositions(&current, kLastSegment, nullptr, AM_SEEKING_NoPositioning);
}

bool TMpegPlayer::WaitVideoRenderToPause() {
  if (!m_graph) return false;
  std::vector<IBaseFilter *> renderers;
  // The raw pointers filled here are owned by this method and released at its end.
  CountRendererFilters(m_graph, &renderers);
  bool videoExists = false, success = false;
  int waited = 0;
  // Each pass asks every renderer with a video connection for its state with a 10 ms timeout;
  // waited grows by 10 for each one not yet settled, so the loop gives up near 500 ms, or after
  // one pass when no renderer carries video.
  do {
    videoExists = false;
    for (IBaseFilter *renderer : renderers) {
      if (HasConnectionOfType(renderer, MEDIATYPE_Video) != S_OK) continue;
      videoExists = true;
      FILTER_STATE state;
      // S_OK means the state change is complete; any other answer makes the loop try again.
      if (renderer->GetState(10, &state) == S_OK) {
        success = true;
        qDebug("WaitVideoRenderToPause %d ms", waited);
        break;
      }
      waited += 10;
    }
  } while (videoExists && !success && waited < 500);
  for (IBaseFilter *renderer : renderers) renderer->Release();
  return success;
}

// ---- Edit-script and source commands ---------------------------------------------------------

bool TMpegPlayer::MarkInOut(int which, bool resetOther) {
  // Preset so that a missing splitter or property set leaves E_NOINTERFACE for LastCommandResult.
  m_lastCommandResult = E_NOINTERFACE;
  auto props = PropertySetOf(GetCurrentSplitter());
  if (!props) return false;
  BYTE marker = 0;
  // The property data points to a zero byte only when which is nonzero, and its length carries
  // resetOther as 1 or 0.
  m_lastCommandResult = props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0,
                                   which ? &marker : nullptr, resetOther ? 1 : 0);
  return m_lastCommandResult == S_OK;
}

bool TMpegPlayer::WriteMarkInOutToKVT(const QString &path) {
  m_lastCommandResult = E_NOINTERFACE;
  // Segments go through the own source, not the current splitter, so an adopted demultiplexer
  // leaves E_NOINTERFACE.
  auto props = PropertySetOf(m_source);
  if (!props) return false;
  std::u16string text = WidePath(path);
  m_lastCommandResult = props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                                   text.data(), static_cast<DWORD>(2 * text.size() + 2));
  return m_lastCommandResult == S_OK;
}

HRESULT TMpegPlayer::CheckMarkedClip() {
  // The first video pin's stream and its marked record, as the source
  // checks them before it appends.
  for (int n = 0;; ++n) {
    MPEGSTREAMINFO record{};
    // Running out of pins before any video pin means there is nothing to check, which is S_OK.
    if (FAILED(GetMpegStreamInfo(&record, n))) return S_OK;
    const bool video = IsVideoStream(&record);
    HRESULT hr = S_OK;
    if (video) {
      MPEGSTREAMINFO marked{};
      // A failed query or a zero stream id counts as no marks and leaves S_OK.
      if (SUCCEEDED(GetMarkedStreamInfo(&marked, n)) && marked.dwStreamId != 0) {
        hr = CheckMarkedSpan(marked, record);
        FreeMpegStreamInfo(&marked);
      }
    }
    FreeMpegStreamInfo(&record);
    // Only the first video pin decides; its record is freed before the answer is returned and
    // later pins are never read.
    if (video) return hr;
  }
}

bool TMpegPlayer::RemoveLastMarkInOutInKVT(const QString &path) {
  // Unlike the append, no result is kept for LastCommandResult.
  auto props = PropertySetOf(m_source);
  if (!props) return false;
  std::u16string text = WidePath(path);
  return props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, nullptr, 0, text.data(),
                    static_cast<DWORD>(2 * text.size() + 2)) == S_OK;
}

int TMpegPlayer::GetKVTCount() {
  auto props = PropertySetOf(m_source);
  if (!props) return 0;
  DWORD count = 0, returned = 0;
  // A call that succeeds but returns no bytes also counts as zero segments.
  if (FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0, &count,
                        sizeof(count), &returned)) ||
      returned == 0)
    return 0;
  return static_cast<int>(count);
}

HRESULT TMpegPlayer::GetCompatiblity(MPEGSTREAMS *streams) {
  // Only the own source answers this; with an adopted demultiplexer it is E_NOTIMPL.
  if (!m_source) return E_NOTIMPL;
  CComPtr<IKsPropertySet> props;
  HRESULT hr = m_source->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (FAILED(hr)) return hr;
  DWORD returned = 0;
  return props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_COMPATIBILITY, nullptr, 0, streams, sizeof(*streams),
                    &returned);
}

bool TMpegPlayer::DoesFileInUsing(const QString &path) {
  auto props = PropertySetOf(m_source);
  if (!props) return false;
  std::u16string text = WidePath(path);
  BYTE inUse = 0;
  DWORD returned = 0;
  // The path goes as instance data and the one-byte answer comes back in inUse; any failure reads
  // as not in use.
  if (FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_IN_USE, text.data(),
                        static_cast<DWORD>(2 * text.size() + 2), &inUse, 1, &returned)))
    return false;
  return inUse != 0;
}

MpegPacketStreamType TMpegPlayer::GetMpegPacketStreamType() {
  auto props = PropertySetOf(GetCurrentSplitter());
  // 0 both without a splitter and when the query fails.
  if (!props) return 0;
  DWORD type = 0, returned = 0;
  if (FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &type,
                        sizeof(type), &returned)))
    return 0;
  return type;
}

int TMpegPlayer::GetPackMuxRate() {
  IBaseFilter *splitter = GetCurrentSplitter();
  if (!splitter) return -1;
  CComPtr<IPin> pin;
  // Read from the first output pin only; -1 for any failure on the way.
  if (FAILED(GetFilterPin(splitter, &pin, PINDIR_OUTPUT, 0))) return -1;
  auto props = PropertySetOf(pin);
  if (!props) return -1;
  DWORD rate = 0, returned = 0;
  if (FAILED(props->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_PACK_MUX_RATE, nullptr, 0, &rate, sizeof(rate),
                        &returned)))
    return -1;
  return static_cast<int>(rate);
}

namespace {
HRESULT PinStreamInfo(IBaseFilter *splitter, DWORD id, MPEGSTREAMINFO *info, int n) {
  // E_FAIL when output pin n does not exist, which is how the callers' loops over n end; a record
  // that comes back must be released with FreeMpegStreamInfo, as each caller here does.
  if (!splitter) return E_INVALIDARG;
  CComPtr<IPin> pin;
  if (FAILED(GetFilterPin(splitter, &pin, PINDIR_OUTPUT, n))) return E_FAIL;
  CComPtr<IKsPropertySet> props;
  HRESULT hr = pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (FAILED(hr)) return hr;
  DWORD returned = 0;
  return props->Get(PROPSETID_MpegStreamPin, id, nullptr, 0, info, sizeof(MPEGSTREAMINFO), &returned);
}
}  // namespace

HRESULT TMpegPlayer::GetMpegStreamInfo(MPEGSTREAMINFO *info, int n) {
  return PinStreamInfo(GetCurrentSplitter(), MPEGPIN_PROPERTY_STREAM_INFO, info, n);
}

HRESULT TMpegPlayer::GetMarkedStreamInfo(MPEGSTREAMINFO *info, int n) {
  return PinStreamInfo(GetCurrentSplitter(), MPEGPIN_PROPERTY_MARKED_STREAM_INFO, info, n);
}

LONGLONG TMpegPlayer::GetMarkedTime(bool out) {
  // The streams' records give the timeline's origin (their earliest start)
  // and the video pin, whose marked record gives the mark.
  LONGLONG earliest = -1;
  int video = -1;
  for (int n = 0;; ++n) {
    MPEGSTREAMINFO record{};
    if (FAILED(GetMpegStreamInfo(&record, n))) break;
    if (video < 0 && IsVideoStream(&record)) video = n;
    // Streams with a negative start are skipped; starts are compared with CompareClock33, not with
    // <.
    if (record.llStartTime >= 0 && (earliest < 0 || CompareClock33(record.llStartTime, earliest) < 0))
      earliest = record.llStartTime;
    FreeMpegStreamInfo(&record);
  }
  // No video pin, or no start on any stream, gives -1.
  if (video < 0 || earliest < 0) return -1;
  MPEGSTREAMINFO marked{};
  if (FAILED(GetMarkedStreamInfo(&marked, video))) return -1;
  const LONGLONG mark = out ? marked.llEndTime : marked.llStartTime;
  FreeMpegStreamInfo(&marked);
  if (mark < 0) return -1;
  // The difference is wrapped by WrapClock33 and then converted by ClockToRefTime; e.g. a mark of
  // 1000 with an earliest start of 400 converts the clock value 600.
  return ClockToRefTime(WrapClock33(mark - earliest));
}

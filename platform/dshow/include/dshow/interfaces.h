// The graph layer's COM interfaces, in the platform's method order, with the
// platform's IIDs.
//
// Interfaces are abstract C++ classes (see com/com.h). Automation-style
// interfaces (IMediaControl, IMediaEvent, IMediaPosition, IBasicAudio,
// IBasicVideo, IVideoWindow) derive from an IDispatch that carries no methods
// here: nothing in the system drives them through type information.
#pragma once

#include "com/com.h"
#include "dshow/errors.h"
#include "dshow/events.h"
#include "dshow/mediatypes.h"
#include "dshow/reftime.h"
#include "dshow/uuids.h"
#include "dshow/variant.h"

struct IBaseFilter;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IEnumPins;
struct IFilterGraph;
struct IMediaSample;
struct IMemAllocator;
struct IMoniker;
struct IPin;
struct IReferenceClock;
struct IErrorLog;
struct MSG;
typedef DWORD LCID;
typedef const RECT *LPCRECT;

#define DSHOW_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  DEFINE_GUID(IID_##name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// ---- Automation base ---------------------------------------------------------
DSHOW_IID(IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IDispatch : public IUnknown {};

// ---- Pins and filters -------------------------------------------------------------
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct PIN_INFO {
  IBaseFilter *pFilter;  // AddRef'ed; the caller releases it
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};
struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph *pGraph;  // AddRef'ed when not null; the caller releases it
};

DSHOW_IID(IPin, 0x56A86891, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IPin : public IUnknown {
  // Output pin side: connect to receivePin, with pmt (may be partial: GUID_NULL
  // fields are wildcards) or null for any type.
  STDMETHOD(Connect)(IPin *receivePin, const AM_MEDIA_TYPE *pmt) PURE;
  // Input pin side: accept a connection from connector with exactly *pmt.
  STDMETHOD(ReceiveConnection)(IPin *connector, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(Disconnect)() PURE;
  // VFW_E_NOT_CONNECTED with *pin = null when unconnected.
  STDMETHOD(ConnectedTo)(IPin **pin) PURE;
  // Copies the connection's type; VFW_E_NOT_CONNECTED (type zeroed) when unconnected.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO *info) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION *dir) PURE;
  // Task-memory copy of the pin's id (its name).
  STDMETHOD(QueryId)(LPWSTR *id) PURE;
  // S_OK when the pin would accept the type, S_FALSE otherwise.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes **ppEnum) PURE;
  STDMETHOD(QueryInternalConnections)(IPin **pins, ULONG *count) PURE;
  STDMETHOD(EndOfStream)() PURE;
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) PURE;
};

DSHOW_IID(IEnumPins, 0x56A86892, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IEnumPins : public IUnknown {
  // S_FALSE when fewer than count were returned; VFW_E_ENUM_OUT_OF_SYNC when
  // the filter's pins changed since the enumerator was made (call Reset).
  STDMETHOD(Next)(ULONG count, IPin **pins, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins **ppEnum) PURE;
};

DSHOW_IID(IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
struct IEnumMediaTypes : public IUnknown {
  // Each returned type is a task-memory AM_MEDIA_TYPE: DeleteMediaType it.
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes **ppEnum) PURE;
};

DSHOW_IID(IEnumFilters, 0x56A86893, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG count, IBaseFilter **filters, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters **ppEnum) PURE;
};

DSHOW_IID(IReferenceClock, 0x56A86897, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
typedef HANDLE HEVENT;
typedef HANDLE HSEMAPHORE;
struct IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME *time) PURE;
  // Signals the event once at baseTime + streamTime.
  STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR *cookie) PURE;
  // Releases the semaphore at startTime and every periodTime after it.
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
                            DWORD_PTR *cookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) PURE;
};

DSHOW_IID(IMediaFilter, 0x56A86899, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // start: the reference time that corresponds to stream time 0.
  STDMETHOD(Run)(REFERENCE_TIME start) PURE;
  // VFW_S_STATE_INTERMEDIATE while a transition is not complete after the
  // time-out; VFW_S_CANT_CUE for a live source that sends nothing while paused.
  STDMETHOD(GetState)(DWORD milliSecsTimeout, FILTER_STATE *state) PURE;
  STDMETHOD(SetSyncSource)(IReferenceClock *clock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock **clock) PURE;
};

DSHOW_IID(IBaseFilter, 0x56A86895, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins **ppEnum) PURE;
  STDMETHOD(FindPin)(LPCWSTR id, IPin **pin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO *info) PURE;
  // The graph calls this with itself and a name when the filter is added, and
  // with (null, null) when it is removed. The filter must not AddRef the graph.
  STDMETHOD(JoinFilterGraph)(IFilterGraph *graph, LPCWSTR name) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR *vendorInfo) PURE;
};

DSHOW_IID(IAMFilterMiscFlags, 0x2DD74950, 0xA890, 0x11D1, 0xAB, 0xE8, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
#define AM_FILTER_MISC_FLAGS_IS_RENDERER 0x00000001
#define AM_FILTER_MISC_FLAGS_IS_SOURCE 0x00000002
struct IAMFilterMiscFlags : public IUnknown {
  STDMETHOD_(ULONG, GetMiscFlags)() PURE;
};

// ---- Samples and allocators ----------------------------------------------------------
DSHOW_IID(IMediaSample, 0x56A8689A, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE **buffer) PURE;
  STDMETHOD_(LONG, GetSize)() PURE;
  // S_OK with both times, VFW_S_NO_STOP_TIME with the start only (stop = start + 1),
  // VFW_E_SAMPLE_TIME_NOT_SET without times.
  STDMETHOD(GetTime)(REFERENCE_TIME *start, REFERENCE_TIME *end) PURE;
  // Null start removes the times; null end sets the start only.
  STDMETHOD(SetTime)(REFERENCE_TIME *start, REFERENCE_TIME *end) PURE;
  STDMETHOD(IsSyncPoint)() PURE;  // S_OK or S_FALSE
  STDMETHOD(SetSyncPoint)(BOOL sync) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL preroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  // VFW_E_BUFFER_OVERFLOW above the buffer size.
  STDMETHOD(SetActualDataLength)(LONG length) PURE;
  // S_FALSE and null when the type did not change; else a task-memory copy.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE **type) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE *type) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) PURE;
  // VFW_E_MEDIA_TIME_NOT_SET without media times.
  STDMETHOD(GetMediaTime)(LONGLONG *start, LONGLONG *end) PURE;
  // Null start removes the media times.
  STDMETHOD(SetMediaTime)(LONGLONG *start, LONGLONG *end) PURE;
};

// Sample flags of AM_SAMPLE2_PROPERTIES::dwSampleFlags.
#define AM_SAMPLE_SPLICEPOINT 0x00000001
#define AM_SAMPLE_PREROLL 0x00000002
#define AM_SAMPLE_DATADISCONTINUITY 0x00000004
#define AM_SAMPLE_TYPECHANGED 0x00000008
#define AM_SAMPLE_TIMEVALID 0x00000010
#define AM_SAMPLE_TIMEDISCONTINUITY 0x00000040
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x00000080
#define AM_SAMPLE_STOPVALID 0x00000100
#define AM_SAMPLE_ENDOFSTREAM 0x00000200
#define AM_STREAM_MEDIA 0x00000000
#define AM_STREAM_CONTROL 0x00000001

struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;  // bytes of this structure the caller passes or expects
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE *pMediaType;
  BYTE *pbBuffer;
  LONG cbBuffer;
};

DSHOW_IID(IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
struct IMediaSample2 : public IMediaSample {
  // Copies the first cbProperties bytes of the sample's properties.
  STDMETHOD(GetProperties)(DWORD cbProperties, BYTE *properties) PURE;
  // Sets the properties up to cbProperties bytes; pbBuffer and cbBuffer must
  // equal the sample's own (E_INVALIDARG otherwise).
  STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE *properties) PURE;
};

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

// GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 0x00000001
#define AM_GBF_NOTASYNCPOINT 0x00000002
#define AM_GBF_NOWAIT 0x00000004
#define AM_GBF_NODDSURFACELOCK 0x00000008

DSHOW_IID(IMemAllocator, 0x56A8689C, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMemAllocator : public IUnknown {
  // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while samples are out.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES *props) PURE;
  // VFW_E_SIZENOTSET before SetProperties.
  STDMETHOD(Commit)() PURE;
  // Blocked and later GetBuffer calls fail with VFW_E_NOT_COMMITTED.
  STDMETHOD(Decommit)() PURE;
  // Waits for a free sample unless flags has AM_GBF_NOWAIT (then VFW_E_TIMEOUT).
  STDMETHOD(GetBuffer)(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end, DWORD flags) PURE;
  STDMETHOD(ReleaseBuffer)(IMediaSample *sample) PURE;
};

DSHOW_IID(IMemAllocatorNotifyCallbackTemp, 0x92980B30, 0xC1DE, 0x11D2, 0xAB, 0xF5, 0x00, 0xA0, 0xC9, 0x05, 0xF3,
          0x75);
struct IMemAllocatorNotifyCallbackTemp : public IUnknown {
  // Called after a sample went back to the free list, outside the allocator's
  // lock, on the releasing thread.
  STDMETHOD(NotifyRelease)() PURE;
};

DSHOW_IID(IMemAllocatorCallbackTemp, 0x379A0CF0, 0xC1DE, 0x11D2, 0xAB, 0xF5, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
struct IMemAllocatorCallbackTemp : public IMemAllocator {
  STDMETHOD(SetNotify)(IMemAllocatorNotifyCallbackTemp *notify) PURE;
  STDMETHOD(GetFreeCount)(LONG *freeCount) PURE;
};

DSHOW_IID(IMemInputPin, 0x56A8689D, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator **allocator) PURE;
  STDMETHOD(NotifyAllocator)(IMemAllocator *allocator, BOOL readOnly) PURE;
  // E_NOTIMPL when the pin has no requirements.
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES *props) PURE;
  // S_FALSE: no more samples wanted until the next flush; an error stops the stream.
  STDMETHOD(Receive)(IMediaSample *sample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample **samples, LONG count, LONG *processed) PURE;
  // S_OK when Receive may block, S_FALSE when it never does.
  STDMETHOD(ReceiveCanBlock)() PURE;
};

DSHOW_IID(IAsyncReader, 0x56A868AA, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IAsyncReader : public IUnknown {
  STDMETHOD(RequestAllocator)(IMemAllocator *preferred, ALLOCATOR_PROPERTIES *props, IMemAllocator **actual) PURE;
  // Queues a read of the sample's time range (start and stop are byte
  // positions x UNITS), aligned to the negotiated alignment.
  STDMETHOD(Request)(IMediaSample *sample, DWORD_PTR user) PURE;
  // The next completed request; VFW_E_TIMEOUT, or VFW_E_WRONG_STATE while flushing.
  // S_FALSE when the read was cut short by the end of the file.
  STDMETHOD(WaitForNext)(DWORD timeout, IMediaSample **sample, DWORD_PTR *user) PURE;
  STDMETHOD(SyncReadAligned)(IMediaSample *sample) PURE;
  // S_FALSE when fewer than length bytes were read (end of file).
  STDMETHOD(SyncRead)(LONGLONG position, LONG length, BYTE *buffer) PURE;
  STDMETHOD(Length)(LONGLONG *total, LONGLONG *available) PURE;
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
};

// ---- Files --------------------------------------------------------------------------------
DSHOW_IID(IFileSourceFilter, 0x56A868A6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IFileSourceFilter : public IUnknown {
  STDMETHOD(Load)(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) PURE;
  // *fileName: task memory (null when nothing is loaded); pmt (optional) gets a copy of the type.
  STDMETHOD(GetCurFile)(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) PURE;
};

DSHOW_IID(IFileSinkFilter, 0xA2104830, 0x7C70, 0x11CF, 0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
struct IFileSinkFilter : public IUnknown {
  STDMETHOD(SetFileName)(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) PURE;
};

#define AM_FILE_OVERWRITE 0x00000001
DSHOW_IID(IFileSinkFilter2, 0x00855B90, 0xCE1B, 0x11D0, 0xBD, 0x4F, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
struct IFileSinkFilter2 : public IFileSinkFilter {
  STDMETHOD(SetMode)(DWORD flags) PURE;
  STDMETHOD(GetMode)(DWORD *flags) PURE;
};

// ---- Streams (IStream as a File Writer's input pin offers it) ---------------------------------
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STGTY_STREAM 2
#define STGM_READ 0x00000000
#define STGM_WRITE 0x00000001
#define STGM_READWRITE 0x00000002
#define STGC_DEFAULT 0

struct STATSTG {
  LPOLESTR pwcsName;  // task memory unless STATFLAG_NONAME
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

DSHOW_IID(ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
struct ISequentialStream : public IUnknown {
  // S_FALSE when fewer bytes were read than asked (end of the stream).
  STDMETHOD(Read)(void *buffer, ULONG count, ULONG *read) PURE;
  STDMETHOD(Write)(const void *buffer, ULONG count, ULONG *written) PURE;
};

DSHOW_IID(IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IStream : public ISequentialStream {
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) PURE;
  STDMETHOD(SetSize)(ULARGE_INTEGER newSize) PURE;
  STDMETHOD(CopyTo)(IStream *target, ULARGE_INTEGER count, ULARGE_INTEGER *read, ULARGE_INTEGER *written) PURE;
  STDMETHOD(Commit)(DWORD flags) PURE;
  STDMETHOD(Revert)() PURE;
  STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) PURE;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) PURE;
  STDMETHOD(Stat)(STATSTG *stat, DWORD flags) PURE;
  STDMETHOD(Clone)(IStream **ppStream) PURE;
};

// ---- Seeking ---------------------------------------------------------------------------------
enum AM_SEEKING_SeekingCapabilities {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
  AM_SEEKING_CanDoSegments = 0x80,
  AM_SEEKING_Source = 0x100
};
// SetPositions flags. Bits outside these are private to a filter: every
// implementation in this layer passes them through unchanged.
enum AM_SEEKING_SeekingFlags {
  AM_SEEKING_NoPositioning = 0x0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20
};

DSHOW_IID(IMediaSeeking, 0x36B73880, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
struct IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD *capabilities) PURE;
  // S_OK all asked bits, S_FALSE some (*caps reduced to them), E_FAIL none.
  STDMETHOD(CheckCapabilities)(DWORD *capabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID *format) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID *format) PURE;
  STDMETHOD(GetTimeFormat)(GUID *format) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID *format) PURE;
  // VFW_E_WRONG_STATE unless stopped (for the graph: unless stopped or paused).
  STDMETHOD(SetTimeFormat)(const GUID *format) PURE;
  STDMETHOD(GetDuration)(LONGLONG *duration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG *stop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG *current) PURE;
  // A null format means the current time format.
  STDMETHOD(ConvertTimeFormat)(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                               const GUID *sourceFormat) PURE;
  STDMETHOD(SetPositions)(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) PURE;
  STDMETHOD(GetPositions)(LONGLONG *current, LONGLONG *stop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG *earliest, LONGLONG *latest) PURE;
  STDMETHOD(SetRate)(double rate) PURE;
  STDMETHOD(GetRate)(double *rate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG *preroll) PURE;
};

DSHOW_IID(IMediaPosition, 0x56A868B2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaPosition : public IDispatch {
  STDMETHOD(get_Duration)(REFTIME *length) PURE;
  STDMETHOD(put_CurrentPosition)(REFTIME time) PURE;
  STDMETHOD(get_CurrentPosition)(REFTIME *time) PURE;
  STDMETHOD(get_StopTime)(REFTIME *time) PURE;
  STDMETHOD(put_StopTime)(REFTIME time) PURE;
  STDMETHOD(get_PrerollTime)(REFTIME *time) PURE;
  STDMETHOD(put_PrerollTime)(REFTIME time) PURE;
  STDMETHOD(put_Rate)(double rate) PURE;
  STDMETHOD(get_Rate)(double *rate) PURE;
  STDMETHOD(CanSeekForward)(LONG *canSeek) PURE;
  STDMETHOD(CanSeekBackward)(LONG *canSeek) PURE;
};

// ---- Quality ----------------------------------------------------------------------------------
enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  LONG Proportion;  // 1000 = as is
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

DSHOW_IID(IQualityControl, 0x56A868A5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter *self, Quality q) PURE;
  STDMETHOD(SetSink)(IQualityControl *sink) PURE;
};

// ---- Property sets and flow control -----------------------------------------------------------
#define KSPROPERTY_SUPPORT_GET 1
#define KSPROPERTY_SUPPORT_SET 2

DSHOW_IID(IKsPropertySet, 0x31EFAC30, 0x515C, 0x11D0, 0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93);
struct IKsPropertySet : public IUnknown {
  STDMETHOD(Set)(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                 DWORD cbPropData) PURE;
  STDMETHOD(Get)(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                 DWORD cbPropData, DWORD *cbReturned) PURE;
  // *typeSupport: KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET bits; S_OK,
  // E_PROP_SET_UNSUPPORTED for an unknown set, E_PROP_ID_UNSUPPORTED for an
  // unknown id of a known set.
  STDMETHOD(QuerySupported)(REFGUID propSet, DWORD id, DWORD *typeSupport) PURE;
};

#define AM_PIN_FLOW_CONTROL_BLOCK 0x00000001
DSHOW_IID(IPinFlowControl, 0xC56E9858, 0xDBF3, 0x4F6B, 0x81, 0x19, 0x38, 0x4A, 0xF2, 0x06, 0x0D, 0xEB);
struct IPinFlowControl : public IUnknown {
  // flags 0 unblocks (event ignored). AM_PIN_FLOW_CONTROL_BLOCK blocks the
  // pin's delivery: with a null event the call returns only once the pin is
  // blocked (a delivery in progress has finished); with an event it returns
  // at once and the event is signalled once the pin is blocked. Other flag
  // bits: E_INVALIDARG.
  STDMETHOD(Block)(DWORD flags, HANDLE event) PURE;
};

// ---- Graph ------------------------------------------------------------------------------------
DSHOW_IID(IFilterGraph, 0x56A8689F, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IFilterGraph : public IUnknown {
  // A null or empty name gets a generated one; a taken name gets a suffix
  // (VFW_S_DUPLICATE_NAME).
  STDMETHOD(AddFilter)(IBaseFilter *filter, LPCWSTR name) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter *filter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters **ppEnum) PURE;
  // VFW_E_NOT_FOUND when no filter has the name.
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter **filter) PURE;
  STDMETHOD(ConnectDirect)(IPin *out, IPin *in, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(Reconnect)(IPin *pin) PURE;
  STDMETHOD(Disconnect)(IPin *pin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

DSHOW_IID(IGraphBuilder, 0x56A868A9, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IGraphBuilder : public IFilterGraph {
  // Directly, else through intermediate filters of the mapper.
  STDMETHOD(Connect)(IPin *out, IPin *in) PURE;
  STDMETHOD(Render)(IPin *out) PURE;
  STDMETHOD(RenderFile)(LPCWSTR file, LPCWSTR playList) PURE;
  STDMETHOD(AddSourceFilter)(LPCWSTR file, LPCWSTR filterName, IBaseFilter **filter) PURE;
  STDMETHOD(SetLogFile)(DWORD_PTR file) PURE;
  STDMETHOD(Abort)() PURE;
  STDMETHOD(ShouldOperationContinue)() PURE;
};

struct IBindCtx;
DSHOW_IID(IFilterGraph2, 0x36B73882, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
struct IFilterGraph2 : public IGraphBuilder {
  STDMETHOD(AddSourceFilterForMoniker)(IMoniker *moniker, IBindCtx *ctx, LPCWSTR filterName,
                                       IBaseFilter **filter) PURE;
  STDMETHOD(ReconnectEx)(IPin *pin, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(RenderEx)(IPin *out, DWORD flags, DWORD *context) PURE;
};
#define AM_RENDEREX_RENDERTOEXISTINGRENDERERS 0x01

typedef LONG OAFilterState;  // a FILTER_STATE
typedef LONG_PTR OAEVENT;
typedef LONG_PTR OAHWND;     // an HWND: names an IMessageTarget (dshow/messagetarget.h)

DSHOW_IID(IMediaControl, 0x56A868B1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaControl : public IDispatch {
  // S_FALSE when the graph is still changing state (GetState tells when done).
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState *state) PURE;
  STDMETHOD(RenderFile)(BSTR file) PURE;
  STDMETHOD(AddSourceFilter)(BSTR file, IDispatch **filter) PURE;
  STDMETHOD(get_FilterCollection)(IDispatch **collection) PURE;
  STDMETHOD(get_RegFilterCollection)(IDispatch **collection) PURE;
  STDMETHOD(StopWhenReady)() PURE;
};

DSHOW_IID(IMediaEvent, 0x56A868B6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaEvent : public IDispatch {
  // A manual-reset event that is signalled while the queue holds events.
  STDMETHOD(GetEventHandle)(OAEVENT *event) PURE;
  // E_ABORT when nothing arrived within msTimeout; the parameters are freed with FreeEventParams.
  STDMETHOD(GetEvent)(LONG *code, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout) PURE;
  STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG *code) PURE;
  STDMETHOD(CancelDefaultHandling)(LONG code) PURE;
  STDMETHOD(RestoreDefaultHandling)(LONG code) PURE;
  STDMETHOD(FreeEventParams)(LONG code, LONG_PTR param1, LONG_PTR param2) PURE;
};

DSHOW_IID(IMediaEventEx, 0x56A868C0, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaEventEx : public IMediaEvent {
  // Posts (message, 0, instanceData) to the window for every event queued; 0 stops it.
  STDMETHOD(SetNotifyWindow)(OAHWND window, LONG message, LONG_PTR instanceData) PURE;
  STDMETHOD(SetNotifyFlags)(LONG flags) PURE;
  STDMETHOD(GetNotifyFlags)(LONG *flags) PURE;
};

DSHOW_IID(IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaEventSink : public IUnknown {
  STDMETHOD(Notify)(LONG code, LONG_PTR param1, LONG_PTR param2) PURE;
};

DSHOW_IID(IBasicAudio, 0x56A868B3, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IBasicAudio : public IDispatch {
  STDMETHOD(put_Volume)(LONG volume) PURE;  // -10000 (silent) .. 0 (full), hundredths of a dB
  STDMETHOD(get_Volume)(LONG *volume) PURE;
  STDMETHOD(put_Balance)(LONG balance) PURE;
  STDMETHOD(get_Balance)(LONG *balance) PURE;
};

// ---- Video window (implemented by video renderers; the graph passes it on) ----------------------
DSHOW_IID(IVideoWindow, 0x56A868B4, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IVideoWindow : public IDispatch {
  STDMETHOD(put_Caption)(BSTR caption) PURE;
  STDMETHOD(get_Caption)(BSTR *caption) PURE;
  STDMETHOD(put_WindowStyle)(LONG style) PURE;
  STDMETHOD(get_WindowStyle)(LONG *style) PURE;
  STDMETHOD(put_WindowStyleEx)(LONG style) PURE;
  STDMETHOD(get_WindowStyleEx)(LONG *style) PURE;
  STDMETHOD(put_AutoShow)(LONG autoShow) PURE;
  STDMETHOD(get_AutoShow)(LONG *autoShow) PURE;
  STDMETHOD(put_WindowState)(LONG state) PURE;
  STDMETHOD(get_WindowState)(LONG *state) PURE;
  STDMETHOD(put_BackgroundPalette)(LONG palette) PURE;
  STDMETHOD(get_BackgroundPalette)(LONG *palette) PURE;
  STDMETHOD(put_Visible)(LONG visible) PURE;
  STDMETHOD(get_Visible)(LONG *visible) PURE;
  STDMETHOD(put_Left)(LONG left) PURE;
  STDMETHOD(get_Left)(LONG *left) PURE;
  STDMETHOD(put_Width)(LONG width) PURE;
  STDMETHOD(get_Width)(LONG *width) PURE;
  STDMETHOD(put_Top)(LONG top) PURE;
  STDMETHOD(get_Top)(LONG *top) PURE;
  STDMETHOD(put_Height)(LONG height) PURE;
  STDMETHOD(get_Height)(LONG *height) PURE;
  STDMETHOD(put_Owner)(OAHWND owner) PURE;
  STDMETHOD(get_Owner)(OAHWND *owner) PURE;
  STDMETHOD(put_MessageDrain)(OAHWND drain) PURE;
  STDMETHOD(get_MessageDrain)(OAHWND *drain) PURE;
  STDMETHOD(get_BorderColor)(LONG *color) PURE;
  STDMETHOD(put_BorderColor)(LONG color) PURE;
  STDMETHOD(get_FullScreenMode)(LONG *fullScreen) PURE;
  STDMETHOD(put_FullScreenMode)(LONG fullScreen) PURE;
  STDMETHOD(SetWindowForeground)(LONG focus) PURE;
  STDMETHOD(NotifyOwnerMessage)(OAHWND window, LONG message, LONG_PTR wParam, LONG_PTR lParam) PURE;
  STDMETHOD(SetWindowPosition)(LONG left, LONG top, LONG width, LONG height) PURE;
  STDMETHOD(GetWindowPosition)(LONG *left, LONG *top, LONG *width, LONG *height) PURE;
  STDMETHOD(GetMinIdealImageSize)(LONG *width, LONG *height) PURE;
  STDMETHOD(GetMaxIdealImageSize)(LONG *width, LONG *height) PURE;
  STDMETHOD(GetRestorePosition)(LONG *left, LONG *top, LONG *width, LONG *height) PURE;
  STDMETHOD(HideCursor)(LONG hide) PURE;
  STDMETHOD(IsCursorHidden)(LONG *hidden) PURE;
};

DSHOW_IID(IBasicVideo, 0x56A868B5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IBasicVideo : public IDispatch {
  STDMETHOD(get_AvgTimePerFrame)(REFTIME *time) PURE;
  STDMETHOD(get_BitRate)(LONG *rate) PURE;
  STDMETHOD(get_BitErrorRate)(LONG *rate) PURE;
  STDMETHOD(get_VideoWidth)(LONG *width) PURE;
  STDMETHOD(get_VideoHeight)(LONG *height) PURE;
  STDMETHOD(put_SourceLeft)(LONG v) PURE;
  STDMETHOD(get_SourceLeft)(LONG *v) PURE;
  STDMETHOD(put_SourceWidth)(LONG v) PURE;
  STDMETHOD(get_SourceWidth)(LONG *v) PURE;
  STDMETHOD(put_SourceTop)(LONG v) PURE;
  STDMETHOD(get_SourceTop)(LONG *v) PURE;
  STDMETHOD(put_SourceHeight)(LONG v) PURE;
  STDMETHOD(get_SourceHeight)(LONG *v) PURE;
  STDMETHOD(put_DestinationLeft)(LONG v) PURE;
  STDMETHOD(get_DestinationLeft)(LONG *v) PURE;
  STDMETHOD(put_DestinationWidth)(LONG v) PURE;
  STDMETHOD(get_DestinationWidth)(LONG *v) PURE;
  STDMETHOD(put_DestinationTop)(LONG v) PURE;
  STDMETHOD(get_DestinationTop)(LONG *v) PURE;
  STDMETHOD(put_DestinationHeight)(LONG v) PURE;
  STDMETHOD(get_DestinationHeight)(LONG *v) PURE;
  STDMETHOD(SetSourcePosition)(LONG left, LONG top, LONG width, LONG height) PURE;
  STDMETHOD(GetSourcePosition)(LONG *left, LONG *top, LONG *width, LONG *height) PURE;
  STDMETHOD(SetDefaultSourcePosition)() PURE;
  STDMETHOD(SetDestinationPosition)(LONG left, LONG top, LONG width, LONG height) PURE;
  STDMETHOD(GetDestinationPosition)(LONG *left, LONG *top, LONG *width, LONG *height) PURE;
  STDMETHOD(SetDefaultDestinationPosition)() PURE;
  STDMETHOD(GetVideoSize)(LONG *width, LONG *height) PURE;
  STDMETHOD(GetVideoPaletteEntries)(LONG start, LONG count, LONG *retrieved, LONG *palette) PURE;
  // image null: *bufferSize gets the size needed (a packed DIB: header then pixels).
  STDMETHOD(GetCurrentImage)(LONG *bufferSize, LONG *image) PURE;
  STDMETHOD(IsUsingDefaultSource)() PURE;
  STDMETHOD(IsUsingDefaultDestination)() PURE;
};

DSHOW_IID(IBasicVideo2, 0x329BB360, 0xF6EA, 0x11D1, 0x90, 0x38, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x98);
struct IBasicVideo2 : public IBasicVideo {
  STDMETHOD(GetPreferredAspectRatio)(LONG *x, LONG *y) PURE;
};

// ---- Registration: mapper, device enumerator, monikers, property bags -------------------------
DSHOW_IID(IPropertyBag, 0x55272A00, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
struct IPropertyBag : public IUnknown {
  // *value: in vt the wanted type (VT_EMPTY: as stored); "FriendlyName" is
  // VT_BSTR, "CLSID" VT_BSTR, "FilterData" VT_ARRAY | VT_UI1. E_FAIL or
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when missing.
  STDMETHOD(Read)(LPCOLESTR name, VARIANT *value, IErrorLog *log) PURE;
  STDMETHOD(Write)(LPCOLESTR name, VARIANT *value) PURE;
};

DSHOW_IID(IBindCtx, 0x0000000E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IBindCtx : public IUnknown {};

// A moniker names one registration: BindToObject creates the filter,
// BindToStorage(IID_IPropertyBag) opens its values. Only these three methods
// of the platform's moniker exist here.
DSHOW_IID(IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IMoniker : public IUnknown {
  STDMETHOD(BindToObject)(IBindCtx *ctx, IMoniker *left, REFIID riid, void **ppv) PURE;
  STDMETHOD(BindToStorage)(IBindCtx *ctx, IMoniker *left, REFIID riid, void **ppv) PURE;
  // Task memory: "@device:sw:{category}\{clsid}" style.
  STDMETHOD(GetDisplayName)(IBindCtx *ctx, IMoniker *left, LPOLESTR *name) PURE;
};

DSHOW_IID(IEnumMoniker, 0x00000102, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IEnumMoniker : public IUnknown {
  STDMETHOD(Next)(ULONG count, IMoniker **monikers, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMoniker **ppEnum) PURE;
};

DSHOW_IID(ICreateDevEnum, 0x29840822, 0x5B84, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
struct ICreateDevEnum : public IUnknown {
  // S_FALSE and *ppEnum null when the category is empty or missing.
  STDMETHOD(CreateClassEnumerator)(REFCLSID category, IEnumMoniker **ppEnum, DWORD flags) PURE;
};

// Filter registration data (version 2 records are what the mapper stores).
struct REGPINTYPES {
  const CLSID *clsMajorType;
  const CLSID *clsMinorType;
};
struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};
static_assert(sizeof(REGPINMEDIUM) == 24, "REGPINMEDIUM layout");

// Version 1 pin description (also the setup data of the class-factory templates).
struct REGFILTERPINS {
  LPCWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID *clsConnectsToFilter;
  LPCWSTR strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
};

#define REG_PINFLAG_B_ZERO 0x1
#define REG_PINFLAG_B_RENDERER 0x2
#define REG_PINFLAG_B_MANY 0x4
#define REG_PINFLAG_B_OUTPUT 0x8

// Version 2 pin description.
struct REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM *lpMedium;
  const CLSID *clsPinCategory;
};

struct REGFILTER2 {
  DWORD dwVersion;  // 1: rgPins, 2: rgPins2
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS *rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2 *rgPins2;
    };
  };
};

// EnumMatchingFilters flags.
#define MERIT_ANY 0
DSHOW_IID(IFilterMapper2, 0xB79BB0B0, 0x33C1, 0x11D1, 0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID category, DWORD categoryMerit, LPCWSTR description) PURE;
  // category null: CLSID_LegacyAmFilterCategory; instance null: the filter's CLSID text.
  STDMETHOD(UnregisterFilter)(const CLSID *category, LPCOLESTR instance, REFCLSID filter) PURE;
  // Writes "FriendlyName", "CLSID" and "FilterData" (version 2 blob) under
  // HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}; *moniker (optional)
  // names the new registration.
  STDMETHOD(RegisterFilter)(REFCLSID filter, LPCWSTR name, IMoniker **moniker, const CLSID *category,
                            LPCOLESTR instance, const REGFILTER2 *rf2) PURE;
  // Filters of the legacy category, best merit first. Type arrays hold
  // (major, minor) pairs; GUID_NULL matches any unless exactMatch.
  STDMETHOD(EnumMatchingFilters)(IEnumMoniker **ppEnum, DWORD flags, BOOL exactMatch, DWORD minMerit,
                                 BOOL inputNeeded, DWORD inputTypes, const GUID *inputTypePairs,
                                 const REGPINMEDIUM *mediumIn, const CLSID *pinCategoryIn, BOOL render,
                                 BOOL outputNeeded, DWORD outputTypes, const GUID *outputTypePairs,
                                 const REGPINMEDIUM *mediumOut, const CLSID *pinCategoryOut) PURE;
};

// ---- Property pages -----------------------------------------------------------------------------
struct CAUUID {
  ULONG cElems;
  GUID *pElems;  // task memory
};
struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;  // task memory
  SIZE size;
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};
#define PROPPAGESTATUS_DIRTY 0x1
#define PROPPAGESTATUS_VALIDATE 0x2
#define PROPPAGESTATUS_CLEAN 0x4

DSHOW_IID(ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
struct ISpecifyPropertyPages : public IUnknown {
  STDMETHOD(GetPages)(CAUUID *pages) PURE;
};

DSHOW_IID(IPropertyPageSite, 0xB196B28C, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
struct IPropertyPageSite : public IUnknown {
  STDMETHOD(OnStatusChange)(DWORD flags) PURE;
  STDMETHOD(GetLocaleID)(LCID *locale) PURE;
  STDMETHOD(GetPageContainer)(IUnknown **container) PURE;
  STDMETHOD(TranslateAccelerator)(MSG *msg) PURE;
};

DSHOW_IID(IPropertyPage, 0xB196B28D, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
struct IPropertyPage : public IUnknown {
  STDMETHOD(SetPageSite)(IPropertyPageSite *site) PURE;
  STDMETHOD(Activate)(HWND parent, LPCRECT rect, BOOL modal) PURE;
  STDMETHOD(Deactivate)() PURE;
  STDMETHOD(GetPageInfo)(PROPPAGEINFO *info) PURE;
  STDMETHOD(SetObjects)(ULONG count, IUnknown **objects) PURE;
  STDMETHOD(Show)(UINT cmdShow) PURE;
  STDMETHOD(Move)(LPCRECT rect) PURE;
  STDMETHOD(IsPageDirty)() PURE;
  STDMETHOD(Apply)() PURE;
  STDMETHOD(Help)(LPCOLESTR helpDir) PURE;
  STDMETHOD(TranslateAccelerator)(MSG *msg) PURE;
};

// ---- Sample grabber ------------------------------------------------------------------------------
DSHOW_IID(ISampleGrabberCB, 0x0579154A, 0x2B53, 0x4994, 0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85);
struct ISampleGrabberCB : public IUnknown {
  STDMETHOD(SampleCB)(double sampleTime, IMediaSample *sample) PURE;
  STDMETHOD(BufferCB)(double sampleTime, BYTE *buffer, LONG length) PURE;
};

DSHOW_IID(ISampleGrabber, 0x6B652FFF, 0x11FE, 0x4FCE, 0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F);
struct ISampleGrabber : public IUnknown {
  STDMETHOD(SetOneShot)(BOOL oneShot) PURE;
  STDMETHOD(SetMediaType)(const AM_MEDIA_TYPE *type) PURE;
  STDMETHOD(GetConnectedMediaType)(AM_MEDIA_TYPE *type) PURE;
  STDMETHOD(SetBufferSamples)(BOOL buffer) PURE;
  // buffer null: *bufferSize gets the size needed.
  STDMETHOD(GetCurrentBuffer)(LONG *bufferSize, LONG *buffer) PURE;
  STDMETHOD(GetCurrentSample)(IMediaSample **sample) PURE;
  STDMETHOD(SetCallback)(ISampleGrabberCB *callback, LONG whichMethod) PURE;
};

// The private vocabulary between the program and the filter libraries:
// property sets (IKsPropertySet on filters, pins and media samples), the
// interfaces IMpegInformation and IStreamDataSource, the private flag bits of
// IMediaSeeking::SetPositions and the progress event.
//
// Property-set conventions shared by every implementation (see also
// PropertyConventions.h, which implements the common steps):
// 1. The set GUID is compared first: a set the object does not implement
//    answers E_PROP_SET_UNSUPPORTED (0x80070492); an id it does not implement
//    E_PROP_ID_UNSUPPORTED (0x80070490).
// 2. Get writes *pcbReturned with the size the property needs before it
//    looks at the buffer. Without a buffer the call is a size query and
//    succeeds, except for the ids marked "no size query", which fail with
//    E_POINTER after writing the size.
// 3. A buffer shorter than the size fails with E_POINTER in the control set
//    of the source and the demultiplexer, with E_INVALIDARG in the stream-pin
//    set, the sample set, the still-picture set and the multiplexer settings.
// 4. Variable-size results are copied into the caller's buffer; their
//    pointer members are COM task memory that the caller frees
//    (FreeMpegStreams, FreeMpegStreamInfo).
// 5. The filter-level handlers of the control set run on the caller's thread
//    and take no filter lock, except where an implementation says otherwise.
//
// Sizes of records are sizeof of the in-memory records of this build (native
// pointers); edit-script files keep the exchange layout through the stream
// library's writers.
#pragma once

#include "com/com.h"
#include "dshow/interfaces.h"

// ---- Property sets --------------------------------------------------------------
// The control set common to all four filter libraries, each answering its own ids.
DEFINE_GUID(PROPSETID_MpegFilterControl, 0x76CA1B01, 0x6470, 0x4AA7, 0x80, 0xDA, 0xF8, 0x54, 0x45, 0xF8, 0x27, 0xC2);
// On each stream output pin of the source and the demultiplexer.
DEFINE_GUID(PROPSETID_MpegStreamPin, 0x21501986, 0x8058, 0x4E6E, 0xA5, 0x3E, 0x25, 0x56, 0x9E, 0x42, 0xE6, 0x31);
// Eight DWORD attributes on each media sample of the source and the demultiplexer.
DEFINE_GUID(PROPSETID_MpegSampleInfo, 0xB46E3A3E, 0xB23F, 0x4269, 0x8B, 0x2C, 0x0D, 0x79, 0x46, 0x0F, 0x45, 0x68);
// The demultiplexer's input selection and per-segment records.
DEFINE_GUID(PROPSETID_MpegDemuxInput, 0x0014D98E, 0xB8C8, 0x41CB, 0x80, 0xE0, 0xAA, 0x6C, 0xE0, 0x25, 0x9A, 0x86);
// The multiplexer's settings, its per-input monitor and its output pin.
DEFINE_GUID(PROPSETID_MpegMuxSettings, 0xC32C7D58, 0x2472, 0x4F31, 0x81, 0x1A, 0x59, 0x91, 0xF1, 0x05, 0xA6, 0x49);
DEFINE_GUID(PROPSETID_MpegMuxMonitor, 0x3104142A, 0xAEF1, 0x4E50, 0xB7, 0x4B, 0xF8, 0xB3, 0x62, 0x6C, 0x35, 0xF1);
DEFINE_GUID(PROPSETID_MpegMuxOutputPin, 0x0252E551, 0xFE29, 0x489E, 0xAC, 0xC2, 0xCC, 0x74, 0xCA, 0x3B, 0x01, 0x94);
// The video decoder's single-picture service.
DEFINE_GUID(PROPSETID_MpegStillPicture, 0x47D9466E, 0x05B0, 0x4618, 0xB4, 0x52, 0xCD, 0x79, 0x97, 0x59, 0xD8, 0x19);

// ---- Classes ----------------------------------------------------------------------
DEFINE_GUID(CLSID_Nerithon, 0xFFCFB999, 0x8452, 0x4572, 0x94, 0xEE, 0xB4, 0x12, 0x3B, 0xC0, 0x24, 0x86);
DEFINE_GUID(CLSID_NerithonPropertyPage, 0xE4C5F96C, 0xE9E2, 0x42A5, 0xA9, 0x8D, 0xCC, 0xFB, 0x1D, 0x03, 0xB4, 0x5F);
DEFINE_GUID(CLSID_Calvadex, 0x87F37D11, 0xDF84, 0x45FB, 0x86, 0xAE, 0xEF, 0xE3, 0x92, 0xF7, 0x00, 0x7F);
DEFINE_GUID(CLSID_MPEGVIDEO_DECODER, 0xBF776B27, 0x21D1, 0x4A65, 0xA0, 0xAD, 0xFF, 0xBF, 0x48, 0xBA, 0x90, 0x3B);
DEFINE_GUID(CLSID_Bendimar, 0x54A2DCA8, 0x20D5, 0x4CB4, 0x98, 0x04, 0x1D, 0x2D, 0x85, 0x2A, 0x48, 0xE0);

// ---- PROPSETID_MpegFilterControl ids ------------------------------------------------
enum : DWORD {
  MPEGCTRL_PROPERTY_FILE_NAME = 0,            // Get: UTF-16 path with terminator
  MPEGCTRL_PROPERTY_SEEK_START_END = 1,       // Get/Set: 1 byte, default 1
  MPEGCTRL_PROPERTY_STREAMS = 2,              // Get: MPEGSTREAMS
  MPEGCTRL_PROPERTY_MARK_IN_OUT = 3,          // Set: pData null marks in, else out; cbData != 0 resets the other end
  MPEGCTRL_PROPERTY_SEGMENT_COUNT = 4,        // Get: DWORD
  MPEGCTRL_PROPERTY_COMPATIBILITY = 5,        // Get: pData is the caller's MPEGSTREAMS*, cbData its size; no size query
  MPEGCTRL_PROPERTY_DISC_COMPLIANCE = 6,      // Get: DWORD DiscComplianceMask; no size query
  MPEGCTRL_PROPERTY_APPEND_SEGMENT = 7,       // Set: UTF-16 path of an edit script
  MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT = 8,  // Set: UTF-16 path of an edit script
  MPEGCTRL_PROPERTY_FILE_IN_USE = 10,         // Get: pInstance a UTF-16 path; 1 byte; no size query
  MPEGCTRL_PROPERTY_START_TIME = 11,          // Get: 8 bytes; no size query
  MPEGCTRL_PROPERTY_CONTAINER_TYPE = 12,      // Get: DWORD MpegPacketStreamType; no size query
  MPEGCTRL_PROPERTY_PICTURE = 13,             // Get: 24-bit bottom-up picture; buffer size in *pcbReturned
  MPEGCTRL_PROPERTY_BYTE_POSITION = 14,       // Get: 8 bytes
  MPEGCTRL_PROPERTY_BYTE_LENGTH = 15,         // Get: 8 bytes
  MPEGCTRL_PROPERTY_CURRENT_INPUT = 16,       // Get: DWORD
  MPEGCTRL_PROPERTY_ALL_STREAMS = 17,         // Get/Set: 1 byte
  MPEGCTRL_PROPERTY_TIME_OFFSET = 18,         // Set: 8 bytes (-1 none)
  MPEGCTRL_PROPERTY_RESTART_AT = 19,          // Set: 8 bytes in, 8 bytes out
  MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET = 20,   // Set: 8 bytes
};

// ---- PROPSETID_MpegStreamPin ids ---------------------------------------------------------
enum : DWORD {
  MPEGPIN_PROPERTY_STREAM_ID = 0,            // DWORD: 0x100 | PES stream id
  MPEGPIN_PROPERTY_SUBSTREAM_ID = 1,         // 1 byte
  MPEGPIN_PROPERTY_STD_BUFFER_SIZE = 2,      // DWORD
  MPEGPIN_PROPERTY_PACK_MUX_RATE = 3,        // DWORD, bytes per second
  MPEGPIN_PROPERTY_AUDIO_WORD = 4,           // 2 bytes
  MPEGPIN_PROPERTY_DVD_ATTRIBUTES = 5,       // variable: 2 bytes video, 8 bytes audio
  MPEGPIN_PROPERTY_STREAM_INFO = 6,          // MPEGSTREAMINFO, deep copy
  MPEGPIN_PROPERTY_MARKED_STREAM_INFO = 7,   // MPEGSTREAMINFO (demultiplexer only)
};

// ---- PROPSETID_MpegDemuxInput ids -----------------------------------------------------------------
enum : DWORD {
  MPEGDEMUX_PROPERTY_SEGMENT_RECORD = 0,  // input pin, Get/Set: MPEGSTREAMINFO; Get's instance: DWORD index
  MPEGDEMUX_PROPERTY_SELECT_INPUT = 1,    // filter, Set: UTF-16 path of an input's file
};

// ---- PROPSETID_MpegSampleInfo ids ------------------------------------------------------------
// One DWORD each. Slots 0/1: low/high half of the packet's byte position in
// its input file; 4/5: low/high half of its time (100 ns) relative to the
// current input's origin (MPEGSAMPLE_NO_TIME without a time stamp); 2, 3, 6
// and 7 carry nothing.
enum : DWORD {
  MPEGSAMPLE_PROPERTY_SLOT0 = 0,
  MPEGSAMPLE_PROPERTY_SLOT1 = 1,
  MPEGSAMPLE_PROPERTY_SLOT2 = 2,
  MPEGSAMPLE_PROPERTY_SLOT3 = 3,
  MPEGSAMPLE_PROPERTY_SLOT4 = 4,
  MPEGSAMPLE_PROPERTY_SLOT5 = 5,
  MPEGSAMPLE_PROPERTY_SLOT6 = 6,
  MPEGSAMPLE_PROPERTY_SLOT7 = 7,
};
inline constexpr DWORD MPEGSAMPLE_PROPERTY_COUNT = 8;
inline constexpr LONGLONG MPEGSAMPLE_NO_TIME = static_cast<LONGLONG>(0x8000000000000000ull);

// ---- PROPSETID_MpegStillPicture ids (the video decoder filter) -----------------------------------
enum : DWORD {
  // Get: instance data holds the caller's IStreamDataSource pointer
  // (cbInstanceData its size); pData the 24-bit bottom-up bitmap buffer or
  // null for the size; *pcbReturned the bitmap's size on S_OK. S_FALSE: no
  // picture in the data; MPEGSTILL_E_BUFFER_TOO_SMALL: nothing copied.
  MPEGSTILL_PROPERTY_DECODE_PICTURE = 0,
};
#define MPEGSTILL_E_BUFFER_TOO_SMALL _HR(0x80040271)

// ---- Private IMediaSeeking::SetPositions flags (in dwCurrentFlags) ------------------------------
// Private calls never pass a stop position: the stop pointer is null.
enum : DWORD {
  // A private relative request: with AM_SEEKING_RelativePositioning and one
  // of StepForward, StepBackward or InputPosition.
  MPEG_SEEKING_Private = 0x80000000u,
  // To the next / previous picture; the new picture time is written back.
  MPEG_SEEKING_StepForward = 0x01000000u,
  MPEG_SEEKING_StepBackward = 0x02000000u,
  // Whole seconds of *pCurrent select an edit-script segment or demultiplexer
  // input; *pCurrent receives its start on the joined timeline.
  MPEG_SEEKING_InputPosition = 0x04000000u,
  // A one-frame step, together with a step bit.
  MPEG_SEEKING_Frame = 0x08000000u,
  // With AM_SEEKING_AbsolutePositioning: *pCurrent is a byte offset.
  MPEG_SEEKING_PhysicalPosition = 0x40000000u,
};

// ---- Graph event ------------------------------------------------------------------------------
// param1: whole seconds since the source's worker started delivering;
// param2: the byte position as a percentage (0 to 100) of the byte length.
// Sent while running, at most once per 300 ms.
#define EC_SOURCE_PROGRESS (EC_USER + 1)

// ---- Interfaces ---------------------------------------------------------------------------------
struct MPEGSTREAMS;

// The source filter's information interface.
DEFINE_GUID(IID_IMpegInformation, 0x90E7A54B, 0x8017, 0x4F79, 0x82, 0x90, 0x84, 0x5A, 0x9E, 0x39, 0xF0, 0x05);
struct IMpegInformation : public IUnknown {
  // The stream list; its task-memory parts are the caller's (FreeMpegStreams).
  STDMETHOD(GetStreamsInfo)(MPEGSTREAMS *list) PURE;
  // The first picture as 24-bit bottom-up RGB; *pcbBuffer in: the buffer's
  // size, out: the picture's.
  STDMETHOD(GetPicture)(DWORD *pcbBuffer, BYTE *pBuffer) PURE;
  // One read step: payload bytes, the stream index they belong to, PTS and
  // DTS (pDts may be null).
  STDMETHOD(ReadData)(BYTE *pBuffer, LONG *pcbRead, LONG *pStreamIndex, LONGLONG *pPts, LONGLONG *pDts) PURE;
  STDMETHOD(GetPackStartValues)(LONG *pValue, LONGLONG *pFirst, LONGLONG *pSecond, LONGLONG *pThird,
                                LONGLONG *pFourth) PURE;
  STDMETHOD(GetMuxStartTime)(LONG streamId, LONG *pValue) PURE;
  STDMETHOD(GetMuxTimingOffset)(LONG *pValue, LONGLONG from, LONGLONG to) PURE;
  STDMETHOD(GetMuxTimingValue)(LONGLONG *pValue, LONG n) PURE;
};

// The bitstream source that feeds the video decoder core.
DEFINE_GUID(IID_IStreamDataSource, 0xD1EE56CC, 0x04F3, 0x451B, 0x80, 0x7D, 0xF1, 0x69, 0xCC, 0x8F, 0xC8, 0x4F);
struct IStreamDataSource : public IUnknown {
  // Moves the unread bytes [*ppRead, *ppEnd) to the start of the source's
  // work buffer, appends more bitstream (at most the room that is left) and
  // updates both pointers. S_OK when data was added, S_FALSE at the end.
  STDMETHOD(FillBuffer)(BYTE **ppRead, BYTE **ppEnd) PURE;
  // The work buffer, the 24-bit row stride ((width * 24 + 7) / 8 + 3, low two
  // bits cleared), 0, and the picture size.
  STDMETHOD(GetPictureLayout)(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth, LONG *pHeight) PURE;
  // The time and stream time of the picture that starts at input offset;
  // answered by the decoder's own input side (the source filters answer
  // E_NOTIMPL).
  STDMETHOD(GetTimeStamp)(LONGLONG *pTime, LONGLONG *pStreamTime, LONGLONG offset) PURE;
  // The source byte position of input offset; likewise.
  STDMETHOD(GetSourcePosition)(LONGLONG *pPosition, LONGLONG offset) PURE;
};

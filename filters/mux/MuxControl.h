// The multiplexer's private vocabulary: the ids of its three property sets
// (PROPSETID_MpegMuxSettings and PROPSETID_MpegMuxMonitor on the filter,
// PROPSETID_MpegMuxOutputPin on "Mpeg Packet Out"; GUIDs in
// filters/common/MpegControl.h), the stream kinds it reports, its class ids
// and the HRESULTs of its own.
#pragma once

#include "filters/common/MpegControl.h"

// Property pages of the multiplexer.
DEFINE_GUID(CLSID_MultiplexPropertyPage, 0x17870871, 0xE79C, 0x4B9E, 0xBB, 0x6A, 0x62, 0x9E, 0x74, 0x4D, 0x72, 0xE8);
DEFINE_GUID(CLSID_MultiplexMonitorPage, 0xEB66C4A1, 0x09EF, 0x4A40, 0xA9, 0x95, 0xB6, 0x9C, 0xA3, 0x62, 0x81, 0xE0);

// ---- PROPSETID_MpegMuxSettings (filter) ----------------------------------------------
enum : DWORD {
  // DWORD MpegPacketStreamType; Set may answer 0x80040265 (not allowed by
  // the inputs) or VFW_E_NOT_STOPPED (a run keeps its layout; also ids 8 and 9).
  MPEGMUX_PROPERTY_OUTPUT_TYPE = 0,
  MPEGMUX_PROPERTY_MUX_RATE = 2,                   // DWORD bytes per second (Get)
  MPEGMUX_PROPERTY_ALLOWED_TYPES = 3,              // DWORD mask of output types (Get)
  MPEGMUX_PROPERTY_STREAM_KIND = 4,                // + (input index << 16): DWORD MuxStreamKind (Get)
  // DWORD input index. Get: 1 when it is a preview source. Set: routes it;
  // an instance buffer of pointer size receives the preview pin's IPin (AddRef'd).
  MPEGMUX_PROPERTY_PREVIEW_SOURCE = 5,
  MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP = 6,   // byte
  MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL = 7,        // byte
  MPEGMUX_PROPERTY_VCD_PACKING = 8,                // byte
  MPEGMUX_PROPERTY_DVD_PACKING = 9,                // byte
  MPEGMUX_PROPERTY_VIDEO_OPTION = 10,              // byte
};

// ---- PROPSETID_MpegMuxMonitor (filter; the input index goes in cbInstanceData) -------
enum : DWORD {
  // Set: the monitor page's IPropertyPage pointer (pointer-sized data; 0
  // detaches). The filter keeps a reference while the page is attached and
  // calls its Apply after delivery steps, never on the streaming thread.
  MPEGMON_PROPERTY_MONITOR = 0,
  MPEGMON_PROPERTY_BUFFERED = 1,          // DWORD bytes held by the input's store
  MPEGMON_PROPERTY_LOCKED = 2,            // DWORD 1 while the input's thread waits for store space
  MPEGMON_PROPERTY_PIN_NAME = 3,          // UTF-16 name with terminator
  MPEGMON_PROPERTY_THREAD_ID = 4,         // DWORD id of the thread last seen in Receive
  MPEGMON_PROPERTY_DISC_COMPLIANCE = 6,   // DWORD DiscComplianceMask of the inputs' types
};

// ---- PROPSETID_MpegMuxOutputPin ("Mpeg Packet Out") ---------------------------------------
enum : DWORD {
  MPEGMUXPIN_PROPERTY_FLAG = 1,   // byte: 2 video, 4 audio in the last unit written
  MPEGMUXPIN_PROPERTY_VALUE = 2,  // DWORD picture type mask of the first picture begun in it
};

// The kinds of an input (MPEGMUX_PROPERTY_STREAM_KIND answers) are MUXKIND_*
// of filters/mux/CMuxStream.h.

// SetOutputType with a type the connected inputs do not allow.
inline constexpr HRESULT MUX_E_OUTPUT_TYPE_NOT_ALLOWED = static_cast<HRESULT>(0x80040265);
// An input connection beyond the stream counts: at most eight AC-3, eight
// DTS and eight LPCM/PCM streams (their sub-stream ids 0x80-0x87, 0x88-0x8F
// and 0xA0-0xA7) and fifteen video or MPEG audio streams. The program's
// message table reads "Too many input streams of this kind."
inline constexpr HRESULT MUX_E_STREAM_LIMIT = static_cast<HRESULT>(0xC0040320);

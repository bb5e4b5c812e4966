// Stream records: one MPEGSTREAMINFO per elementary stream of a file, one
// MPEGSTREAMS per file (or edit-script segment), the kind-specific format
// blocks, and the operations that create, copy, free, serialize and compare
// them.
//
// In memory the records use native pointers, so code asks sizeof and never a
// literal size. Where records go to a file, SerializeMpegStreamInfo /
// DeserializeMpegStreamInfo and WriteMpegStreamsHeader / ReadMpegStreamsHeader
// keep the exchange layout exactly: little-endian fields, 32-bit pointer slots,
// a 104-byte record, a 40-byte video format block and a 48-byte list header.
//
// Blocks hanging off a record (descriptor, format block, sequence-header copy,
// the list's path and array) are COM task memory. Everything a caller
// receives is a deep copy that it frees with FreeMpegStreamInfo or
// FreeMpegStreams.
#pragma once

#include <vector>

#include "win32/mmreg.h"
#include "win32/taskmem.h"
#include "win32/types.h"

// Container kind of a file.
typedef DWORD MpegPacketStreamType;
enum : DWORD {
  MPEG_STREAM_UNKNOWN = 0,
  MPEG_STREAM_ELEMENTARY = 1,
  MPEG_STREAM_SYSTEM = 2,     // MPEG-1 system stream
  MPEG_STREAM_PROGRAM = 4,    // MPEG-2 program stream
  MPEG_STREAM_TRANSPORT = 8,  // MPEG-2 transport stream
};

// Which disc formats a file's streams suit.
typedef DWORD DiscComplianceMask;
enum : DWORD {
  DISC_COMPLIANCE_VCD = 1,
  DISC_COMPLIANCE_SVCD = 2,
  DISC_COMPLIANCE_DVD = 4,
};

struct MPEGSTREAMINFO {
  DWORD dwPid;             // transport-stream PID, else 0
  DWORD dwStreamId;        // 0x100 | PES stream id
  BYTE bSubStreamId;       // private-stream-1 sub-stream id of program streams
  char achFormatId[4];     // "AC-3", "DTS\0" or "LPCM"
  LONGLONG llStartTime;    // 90 kHz, -1 unknown
  LONGLONG llEndTime;      // 90 kHz, -1 unknown
  LONGLONG llFirstPackPos;
  LONGLONG llFirstPacketPos;
  LONGLONG llFirstUnitOffset;
  LONGLONG llLastPackPos;
  LONGLONG llLastPacketPos;
  LONGLONG llLastUnitOffset;
  DWORD dwBufferBound;     // decoder buffer bound in bytes (0 or -1 unknown)
  DWORD dwBitRate;         // bit/s; 0 variable
  DWORD dwRate;            // video: frame rate x 100 (0 unknown); audio: Hz
  BYTE *pDescriptor;       // transport-stream descriptor: tag, length, body
  BYTE *pFormat;           // format block by stream kind
  LONG cbFormat;           // its size in bytes
};

// Transport stream descriptors.
inline DWORD DescriptorSize(const BYTE *descriptor) { return descriptor ? descriptor[1] + 2u : 0u; }

struct MPEGSTREAMS {
  LPWSTR pwszPath;           // edit-script segments only; null from the filters
  DWORD_PTR hSegmentReader;  // -1 from the filters
  DWORD dwPacketType;        // MpegPacketStreamType
  DWORD dwUnused;            // not written by the library
  LONGLONG llSpan;           // 90 kHz length of an edit-script segment
  DWORD dwStreamCount;
  MPEGSTREAMINFO *pStreams;  // dwStreamCount records
  LONGLONG llFileSize;
  DWORD dwMuxRate;           // bytes per second (program streams)
  DWORD dwReserved;          // -1
};

// Video format block. In memory the sequence-header copy is a native pointer;
// the exchange layout is 40 bytes with a 32-bit slot at 28 and the length at 32.
struct MPEG_VIDEO_FORMAT {
  DWORD dwVersion;          // 1 MPEG-1, 2 MPEG-2
  DWORD dwWidth;
  DWORD dwHeight;
  DWORD dwProfile;          // MPEG-2 only
  DWORD dwLevel;            // MPEG-2 only
  DWORD dwChromaFormat;     // 1 for MPEG-1
  DWORD dwAspectRatio;      // aspect_ratio_information
  BYTE *pSequenceHeader;    // copy of the sequence header, or null
  DWORD cbSequenceHeader;
  DWORD dwReserved;
};
inline constexpr DWORD MPEG_VIDEO_FORMAT_FILE_SIZE = 40;

struct MPEG_AUDIO_FORMAT {
  DWORD dwLayer;        // 1, 2, 3
  DWORD dwReserved;
  WORD wHeader01;       // header bytes 0-1, big-endian value
  WORD wHeader23;       // header bytes 2-3, big-endian value
  BYTE bMode;           // 0 stereo, 1 joint, 2 dual, 3 single channel
  BYTE bModeExtension;
  BYTE bEmphasis;
  BYTE bReserved;
  WORD wFlags;          // MPEG_AUDIO_FLAG_*
  WORD wReserved;
};
enum : WORD {
  MPEG_AUDIO_FLAG_PRIVATE = 0x01,
  MPEG_AUDIO_FLAG_COPYRIGHT = 0x02,
  MPEG_AUDIO_FLAG_ORIGINAL = 0x04,
  MPEG_AUDIO_FLAG_NO_CRC = 0x08,
  MPEG_AUDIO_FLAG_MPEG1 = 0x10,
};

struct AC3_FORMAT {
  DWORD dwFrameSize;
  DWORD dwBsid;
  DWORD dwBsmod;
  DWORD dwAcmod;
  WORD wSyncWord;  // 0x0B77
  WORD wReserved;
};

struct DTS_FORMAT {
  DWORD dwFrameSize;
  DWORD dwSyncWord;  // 0x7FFE8001 or 0xFF1F00E8
  DWORD dwSamplesPerFrame;
  DWORD dwAmode;
  LONG lLfe;         // 0 none, 128, 64, or -1
};

static_assert(sizeof(MPEG_AUDIO_FORMAT) == 20, "MPEG_AUDIO_FORMAT layout");
static_assert(sizeof(AC3_FORMAT) == 20, "AC3_FORMAT layout");
static_assert(sizeof(DTS_FORMAT) == 20, "DTS_FORMAT layout");

// Exchange sizes of the records.
inline constexpr DWORD MPEGSTREAMINFO_FILE_SIZE = 104;
inline constexpr DWORD MPEGSTREAMS_FILE_SIZE = 48;

// ---- Stream kinds -------------------------------------------------------------
bool IsVideoStream(const MPEGSTREAMINFO *info);
bool IsMpegAudioStream(const MPEGSTREAMINFO *info);
bool IsAc3Stream(const MPEGSTREAMINFO *info);   // private stream 1 that may hold AC-3 or DTS
bool IsAc3Audio(const MPEGSTREAMINFO *info);    // AC-3 stream
bool IsDtsAudio(const MPEGSTREAMINFO *info);
bool IsLpcmAudio(const MPEGSTREAMINFO *info);
// MPEG audio, AC-3, DTS or LPCM: the streams an audio index counts.
bool IsAudioStream(const MPEGSTREAMINFO *info);
// A registration descriptor (tag 5) whose identifier begins with id (1-4 chars).
bool HasRegistrationDescriptor(const MPEGSTREAMINFO *info, const char *id);

// The video format block when the record has a complete one, else null.
const MPEG_VIDEO_FORMAT *GetVideoFormat(const MPEGSTREAMINFO *info);
MPEG_VIDEO_FORMAT *GetVideoFormat(MPEGSTREAMINFO *info);
// The format block as T when the record holds at least sizeof(T) bytes of it.
template <class T>
const T *GetFormatBlock(const MPEGSTREAMINFO *info) {
  return info && info->pFormat && info->cbFormat >= static_cast<LONG>(sizeof(T))
             ? reinterpret_cast<const T *>(info->pFormat)
             : nullptr;
}

// ---- Record operations --------------------------------------------------------
// Sets the ids, all times and positions to -1, the blocks to none. The record
// is expected zero-filled before.
void InitMpegStreamInfo(MPEGSTREAMINFO *info, BYTE streamId, BYTE subStreamId);
// A new zero-filled COM task-memory record, initialised; null when out of memory.
MPEGSTREAMINFO *NewMpegStreamInfo(BYTE streamId, BYTE subStreamId);
// Frees the blocks of a record (not the record).
void FreeMpegStreamInfo(MPEGSTREAMINFO *info);
// Deep copy; nothing when either is null.
void CopyMpegStreamInfo(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src);
// Replaces the record's descriptor by a copy of descriptor (null: none).
void SetMpegStreamInfoDescriptor(MPEGSTREAMINFO *info, const BYTE *descriptor);
// Replaces the record's format block by a zero-filled block of cb bytes;
// returns it (null when cb is 0 or allocation fails).
BYTE *AllocMpegStreamFormat(MPEGSTREAMINFO *info, LONG cb);
// Frees every record, the array and the path; count 0.
void FreeMpegStreams(MPEGSTREAMS *streams);
// Deep copy of a list; false when memory runs out (dst is then empty).
bool CopyMpegStreams(MPEGSTREAMS *dst, const MPEGSTREAMS *src);

// Serialized form of one record (the edit script stores it behind a DWORD
// size): 104 bytes of the exchange layout, the descriptor when there is one,
// the format block (40 bytes for video) and, for video, the sequence-header
// copy. With dst null only the size is computed.
DWORD SerializeMpegStreamInfo(BYTE *dst, const MPEGSTREAMINFO *info);
// Rebuilds a record from available bytes. Returns the bytes consumed, or 0 when
// the data are shorter than the layout they announce (dst is then left empty,
// with no blocks). dst's old blocks are not freed.
DWORD DeserializeMpegStreamInfo(MPEGSTREAMINFO *dst, const BYTE *src, size_t available);

// The 48-byte exchange form of a list header (path, segment reader and
// stream array slots are written as 32-bit values: 0, low 32 bits, 0).
void WriteMpegStreamsHeader(BYTE *dst, const MPEGSTREAMS *streams);
// Reads the header fields back; pwszPath and pStreams stay null, count is kept.
void ReadMpegStreamsHeader(MPEGSTREAMS *dst, const BYTE *src);

// 0 when a and b can be joined into one output, else the first difference
// (0xC00403xx codes of the program's message table).
HRESULT CompareMpegStreamInfo(const MPEGSTREAMINFO *a, const MPEGSTREAMINFO *b);
// 1 when a goes before b, -1 when b goes first, 0 when not ordered.
int CompareStreamOrder(const MPEGSTREAMINFO *a, const MPEGSTREAMINFO *b);

// Byte offset of the first (last below bound) occurrence of the four bytes of
// value, -1 when none.
LONG FindDwordInBuffer(const BYTE *buffer, LONG count, DWORD value);
LONG FindDwordInBufferReverse(const BYTE *buffer, LONG bound, DWORD value);

// Stream-compatibility codes.
#define MPEGERR_DIFFERENT_STREAM_COUNT _HR(0xC0040300)
#define MPEGERR_DIFFERENT_PACK_TYPE _HR(0xC0040301)
#define MPEGERR_DIFFERENT_STREAM_ID _HR(0xC0040302)
#define MPEGERR_DIFFERENT_AUDIO_RATE _HR(0xC0040303)
#define MPEGERR_DIFFERENT_STREAM_BITRATE _HR(0xC0040304)
#define MPEGERR_DIFFERENT_VIDEO_SIZE _HR(0xC0040305)
#define MPEGERR_DIFFERENT_PROFILE_LEVEL _HR(0xC0040306)
#define MPEGERR_DIFFERENT_CHROMA _HR(0xC0040307)
#define MPEGERR_DIFFERENT_AUDIO_LAYER _HR(0xC0040308)
#define MPEGERR_DIFFERENT_AUDIO_MODE _HR(0xC0040309)
#define MPEGERR_DIFFERENT_SYNCWORD _HR(0xC004030A)
#define MPEGERR_DIFFERENT_AC3_BSID _HR(0xC004030B)
#define MPEGERR_DIFFERENT_AC3_BSMOD _HR(0xC004030C)
#define MPEGERR_DIFFERENT_AC3_ACMOD _HR(0xC004030D)
#define MPEGERR_DIFFERENT_VIDEO_VERSION _HR(0xC004030E)
#define MPEGERR_DIFFERENT_CHANNELS _HR(0xC004030F)
#define MPEGERR_DIFFERENT_BITS_PER_SAMPLE _HR(0xC0040310)
#define MPEGERR_DIFFERENT_DTS_AMODE _HR(0xC0040311)
#define MPEGERR_DIFFERENT_DTS_LFE _HR(0xC0040312)
#define MPEGERR_MPEG1_VIDEO_BITRATE _HR(0xC0040313)
#define MPEGERR_DIFFERENT_VIDEO_BITRATE _HR(0xC0040314)
#define MPEGERR_DIFFERENT_AUDIO_BITRATE _HR(0xC0040315)
#define MPEGERR_DIFFERENT_FRAME_RATE _HR(0xC0040316)

// ---- CTaskMemList ---------------------------------------------------------------
// An ordered list of COM task-memory items that owns them: removing with
// Delete or destroying the list frees each item (after an optional hook that
// frees what the item points to, e.g. FreeMpegStreamInfo for records).
class CTaskMemList {
public:
  typedef void (*FreeItemHook)(void *item);
  explicit CTaskMemList(FreeItemHook hook = nullptr) : m_pfnFree(hook) {}
  ~CTaskMemList() { DeleteAll(); }
  CTaskMemList(const CTaskMemList &) = delete;
  CTaskMemList &operator=(const CTaskMemList &) = delete;

  int GetCount() const { return static_cast<int>(m_items.size()); }
  void *GetAt(int index) const;  // null out of range
  void Add(void *item) { m_items.push_back(item); }
  // Inserts before index (at the end when index is out of range).
  void InsertAt(int index, void *item);
  // Takes the item out of the list without freeing it.
  void *RemoveAt(int index);
  void DeleteAt(int index);
  void DeleteAll();
  // Moves an item to the end of the list.
  void MoveToEnd(int index);

private:
  void FreeItem(void *item);
  FreeItemHook m_pfnFree;
  std::vector<void *> m_items;
};

// The hook for lists of MPEGSTREAMINFO records.
void FreeMpegStreamInfoItem(void *item);

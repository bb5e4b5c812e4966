/*
 * Implements the MPEGSTREAMINFO record functions: stream-kind tests built on the stream id,
 * sub-stream id, format id and registration descriptor; creation, deep copy and freeing of records
 * and lists whose blocks are COM task memory; conversion to and from the little-endian exchange
 * layout; the compatibility and ordering comparisons; and CTaskMemList. Video records need care
 * throughout: their in-memory format block is an MPEG_VIDEO_FORMAT holding a pointer to a
 * sequence-header copy, which freeing, copying and serializing each handle apart from the block.
 * The byte helpers fix the byte order whatever the host.
 */
#include "stream/MpegStreamInfo.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "stream/FileWrappers.h"

namespace {

// Only the low byte is the PES stream id; the 0x100 bit set by InitMpegStreamInfo is dropped.
BYTE LowId(const MPEGSTREAMINFO *info) { return static_cast<BYTE>(info->dwStreamId & 0xFF); }

// Bytes are written least significant first, so the exchange layout is the same on every host;
// GetLe64 builds its value from the top byte down.
void PutLe32(BYTE *p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void PutLe64(BYTE *p, LONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(static_cast<ULONGLONG>(v) >> (8 * i));
}
DWORD GetLe32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
LONGLONG GetLe64(const BYTE *p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<LONGLONG>(v);
}

// Null is returned for a null source or zero size as well as on allocation failure, so callers
// clear the matching size whenever the copy is null.
BYTE *CopyBlock(const void *src, size_t n) {
  if (!src || n == 0) return nullptr;
  BYTE *p = static_cast<BYTE *>(CoTaskMemAlloc(n));
  if (p) std::memcpy(p, src, n);
  return p;
}

// The sequence-header copy of a video record's complete format block.
void FreeSequenceHeader(MPEGSTREAMINFO *info) {
  // GetVideoFormat yields a block only for a video record holding at least
  // sizeof(MPEG_VIDEO_FORMAT) bytes, so other kinds' format bytes are never taken for a pointer.
  if (MPEG_VIDEO_FORMAT *vf = GetVideoFormat(info)) {
    CoTaskMemFree(vf->pSequenceHeader);
    vf->pSequenceHeader = nullptr;
    vf->cbSequenceHeader = 0;
  }
}

// Exchange layout of the video format block.
void WriteVideoFormat(BYTE *p, const MPEG_VIDEO_FORMAT *vf) {
  std::memset(p, 0, MPEG_VIDEO_FORMAT_FILE_SIZE);
  PutLe32(p + 0, vf->dwVersion);
  PutLe32(p + 4, vf->dwWidth);
  PutLe32(p + 8, vf->dwHeight);
  PutLe32(p + 12, vf->dwProfile);
  PutLe32(p + 16, vf->dwLevel);
  PutLe32(p + 20, vf->dwChromaFormat);
  PutLe32(p + 24, vf->dwAspectRatio);
  // The native pointer becomes a 0/1 presence flag in its 32-bit slot, and the length is 0 without
  // a copy; DeserializeMpegStreamInfo sizes the trailing header from that length.
  PutLe32(p + 28, vf->pSequenceHeader ? 1 : 0);
  PutLe32(p + 32, vf->pSequenceHeader ? vf->cbSequenceHeader : 0);
  PutLe32(p + 36, vf->dwReserved);
}
void ReadVideoFormat(MPEG_VIDEO_FORMAT *vf, const BYTE *p) {
  // The flag at 28 is not read: the length at 32 alone decides, and the caller attaches the header
  // copy that follows the block.
  std::memset(vf, 0, sizeof(*vf));
  vf->dwVersion = GetLe32(p + 0);
  vf->dwWidth = GetLe32(p + 4);
  vf->dwHeight = GetLe32(p + 8);
  vf->dwProfile = GetLe32(p + 12);
  vf->dwLevel = GetLe32(p + 16);
  vf->dwChromaFormat = GetLe32(p + 20);
  vf->dwAspectRatio = GetLe32(p + 24);
  vf->cbSequenceHeader = GetLe32(p + 32);
  vf->dwReserved = GetLe32(p + 36);
}

}  // namespace

// ---- Stream kinds -------------------------------------------------------------

bool IsVideoStream(const MPEGSTREAMINFO *info) { return info && (LowId(info) & 0xF0) == 0xE0; }

// Masking with 0xE0 accepts ids 0xC0-0xDF.
bool IsMpegAudioStream(const MPEGSTREAMINFO *info) { return info && (LowId(info) & 0xE0) == 0xC0; }

bool HasRegistrationDescriptor(const MPEGSTREAMINFO *info, const char *id) {
  // Tag 5, length byte at [1], identifier from [2]; the length must cover the id, so "DTS" needs a
  // length of at least 3.
  if (!info || !info->pDescriptor || info->pDescriptor[0] != 5) return false;
  const size_t n = std::strlen(id);
  return info->pDescriptor[1] >= n && std::memcmp(info->pDescriptor + 2, id, n) == 0;
}

bool IsAc3Stream(const MPEGSTREAMINFO *info) {
  if (!info || info->dwStreamId != 0x1BD) return false;
  const BYTE sub = info->bSubStreamId;
  return (sub >= 0x80 && sub <= 0x8F) || sub <= 0x0F || HasRegistrationDescriptor(info, "AC-3");
}

bool IsAc3Audio(const MPEGSTREAMINFO *info) {
  if (!info) return false;
  // Either a possible AC-3 stream whose format id reads "AC-3", or private stream 1 registered as
  // AC-3. IsDtsAudio follows the same pattern, comparing three bytes since the format id is
  // "DTS\0".
  return (IsAc3Stream(info) && std::memcmp(info->achFormatId, "AC-3", 4) == 0) ||
         (info->dwStreamId == 0x1BD && HasRegistrationDescriptor(info, "AC-3"));
}

bool IsDtsAudio(const MPEGSTREAMINFO *info) {
  if (!info) return false;
  return (IsAc3Stream(info) && std::memcmp(info->achFormatId, "DTS", 3) == 0) ||
         (info->dwStreamId == 0x1BD && HasRegistrationDescriptor(info, "DTS"));
}

bool IsLpcmAudio(const MPEGSTREAMINFO *info) {
  return info && info->dwStreamId == 0x1BD && (info->bSubStreamId & 0xF0) == 0xA0;
}

bool IsAudioStream(const MPEGSTREAMINFO *info) {
  return IsMpegAudioStream(info) || IsAc3Audio(info) || IsDtsAudio(info) || IsLpcmAudio(info);
}

const MPEG_VIDEO_FORMAT *GetVideoFormat(const MPEGSTREAMINFO *info) {
  return IsVideoStream(info) ? GetFormatBlock<MPEG_VIDEO_FORMAT>(info) : nullptr;
}
MPEG_VIDEO_FORMAT *GetVideoFormat(MPEGSTREAMINFO *info) {
  // The non-const overload reuses the const one; the record is non-const, so the block it returns
  // may be written.
  return const_cast<MPEG_VIDEO_FORMAT *>(GetVideoFormat(static_cast<const MPEGSTREAMINFO *>(info)));
}

// ---- Record operations --------------------------------------------------------

void InitMpegStreamInfo(MPEGSTREAMINFO *info, BYTE streamId, BYTE subStreamId) {
  info->dwStreamId = 0x100u | streamId;
  info->bSubStreamId = subStreamId;
  // -1 marks unknown times and positions. PID, rates and format id are not set here and keep their
  // zero fill, which is why the record must be zero-filled first.
  info->llStartTime = info->llEndTime = -1;
  info->llFirstPackPos = info->llFirstPacketPos = info->llFirstUnitOffset = -1;
  info->llLastPackPos = info->llLastPacketPos = info->llLastUnitOffset = -1;
  info->dwBufferBound = 0;
  info->pDescriptor = nullptr;
  info->pFormat = nullptr;
  info->cbFormat = 0;
}

MPEGSTREAMINFO *NewMpegStreamInfo(BYTE streamId, BYTE subStreamId) {
  // AllocZeroedTaskMem supplies that zero fill.
  auto *info = static_cast<MPEGSTREAMINFO *>(AllocZeroedTaskMem(sizeof(MPEGSTREAMINFO)));
  if (info) InitMpegStreamInfo(info, streamId, subStreamId);
  return info;
}

void FreeMpegStreamInfo(MPEGSTREAMINFO *info) {
  if (!info) return;
  // The sequence-header copy is reached through the format block, so it is freed before pFormat.
  FreeSequenceHeader(info);
  CoTaskMemFree(info->pDescriptor);
  CoTaskMemFree(info->pFormat);
  info->pDescriptor = nullptr;
  info->pFormat = nullptr;
  info->cbFormat = 0;
}

// Matches the CTaskMemList hook signature; the list then frees the record itself.
void FreeMpegStreamInfoItem(void *item) { FreeMpegStreamInfo(static_cast<MPEGSTREAMINFO *>(item)); }

void CopyMpegStreamInfo(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src) {
  // With dst == src, FreeMpegStreamInfo(dst) would free the blocks about to be copied.
  if (!dst || !src || dst == src) return;
  FreeMpegStreamInfo(dst);
  *dst = *src;
  dst->pDescriptor = CopyBlock(src->pDescriptor, DescriptorSize(src->pDescriptor));
  dst->pFormat = src->cbFormat > 0 ? CopyBlock(src->pFormat, static_cast<size_t>(src->cbFormat)) : nullptr;
  if (!dst->pFormat) dst->cbFormat = 0;
  // The format block just copied still holds src's sequence-header pointer and gets its own copy.
  // GetVideoFormat(src) is non-null here, since src has the same id and at least as large a format
  // size.
  if (MPEG_VIDEO_FORMAT *vf = GetVideoFormat(dst)) {
    const MPEG_VIDEO_FORMAT *sf = GetVideoFormat(src);
    vf->pSequenceHeader = sf->cbSequenceHeader > 0 ? CopyBlock(sf->pSequenceHeader, sf->cbSequenceHeader) : nullptr;
    if (!vf->pSequenceHeader) vf->cbSequenceHeader = 0;
  }
}

void SetMpegStreamInfoDescriptor(MPEGSTREAMINFO *info, const BYTE *descriptor) {
  if (!info) return;
  CoTaskMemFree(info->pDescriptor);
  // A null descriptor has size 0 and so leaves no block.
  info->pDescriptor = CopyBlock(descriptor, DescriptorSize(descriptor));
}

BYTE *AllocMpegStreamFormat(MPEGSTREAMINFO *info, LONG cb) {
  if (!info) return nullptr;
  // The old block may be a video format with a header copy, which must be freed through it before
  // it goes.
  FreeSequenceHeader(info);
  CoTaskMemFree(info->pFormat);
  info->pFormat = cb > 0 ? static_cast<BYTE *>(AllocZeroedTaskMem(static_cast<SIZE_T>(cb))) : nullptr;
  info->cbFormat = info->pFormat ? cb : 0;
  return info->pFormat;
}

void FreeMpegStreams(MPEGSTREAMS *streams) {
  if (!streams) return;
  if (streams->pStreams)
    for (DWORD i = 0; i < streams->dwStreamCount; ++i) FreeMpegStreamInfo(&streams->pStreams[i]);
  CoTaskMemFree(streams->pStreams);
  CoTaskMemFree(streams->pwszPath);
  streams->pwszPath = nullptr;
  streams->pStreams = nullptr;
  streams->dwStreamCount = 0;
}

bool CopyMpegStreams(MPEGSTREAMS *dst, const MPEGSTREAMS *src) {
  if (!dst || !src || dst == src) return false;
  *dst = *src;
  dst->pwszPath = nullptr;
  dst->pStreams = nullptr;
  dst->dwStreamCount = 0;
  if (src->pwszPath) {
    // Bytes including the terminator: a 10-character path copies 11 * sizeof(WCHAR) bytes.
    const size_t bytes = (std::char_traits<WCHAR>::length(src->pwszPath) + 1) * sizeof(WCHAR);
    dst->pwszPath = reinterpret_cast<LPWSTR>(CopyBlock(src->pwszPath, bytes));
    if (!dst->pwszPath) return false;
  }
  if (src->dwStreamCount && src->pStreams) {
    dst->pStreams =
        static_cast<MPEGSTREAMINFO *>(AllocZeroedTaskMem(sizeof(MPEGSTREAMINFO) * src->dwStreamCount));
    // FreeMpegStreams releases the path copy already made, leaving dst empty.
    if (!dst->pStreams) {
      FreeMpegStreams(dst);
      return false;
    }
    dst->dwStreamCount = src->dwStreamCount;
    // The array is zero-filled, so CopyMpegStreamInfo's first free of each slot finds no blocks.
    for (DWORD i = 0; i < src->dwStreamCount; ++i) CopyMpegStreamInfo(&dst->pStreams[i], &src->pStreams[i]);
  }
  return true;
}

// ---- Serialized form -------------------------------------------------------------

DWORD SerializeMpegStreamInfo(BYTE *dst, const MPEGSTREAMINFO *info) {
  if (!info) return 0;
  const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(info);
  const DWORD descriptorSize = DescriptorSize(info->pDescriptor);
  DWORD formatSize = 0;
  // A video record writes the fixed 40-byte exchange block, never its in-memory struct, whose
  // pointer makes its size host-dependent.
  if (vf)
    formatSize = MPEG_VIDEO_FORMAT_FILE_SIZE;
  else if (info->pFormat && info->cbFormat > 0)
    formatSize = static_cast<DWORD>(info->cbFormat);
  // Example: video with no descriptor and a 140-byte sequence header needs 104 + 40 + 140 = 284
  // bytes.
  const DWORD headerSize = vf && vf->pSequenceHeader ? vf->cbSequenceHeader : 0;
  const DWORD size = MPEGSTREAMINFO_FILE_SIZE + descriptorSize + formatSize + headerSize;
  // Callers can ask the size first and allocate the buffer.
  if (!dst) return size;

  BYTE *p = dst;
  // Zeroing fills the unwritten padding bytes 13-15.
  std::memset(p, 0, MPEGSTREAMINFO_FILE_SIZE);
  PutLe32(p + 0, info->dwPid);
  PutLe32(p + 4, info->dwStreamId);
  p[8] = info->bSubStreamId;
  std::memcpy(p + 9, info->achFormatId, 4);
  // The eight 64-bit fields go at 16, 24 ... 72 in this order, which DeserializeMpegStreamInfo
  // reads back in the same order.
  const LONGLONG times[8] = {info->llStartTime,       info->llEndTime,      info->llFirstPackPos,
                             info->llFirstPacketPos,  info->llFirstUnitOffset, info->llLastPackPos,
                             info->llLastPacketPos,   info->llLastUnitOffset};
  for (int i = 0; i < 8; ++i) PutLe64(p + 16 + 8 * i, times[i]);
  PutLe32(p + 80, info->dwBufferBound);
  PutLe32(p + 84, info->dwBitRate);
  PutLe32(p + 88, info->dwRate);
  // Pointer slots only say whether a block follows.
  PutLe32(p + 92, info->pDescriptor ? 1 : 0);
  PutLe32(p + 96, formatSize ? 1 : 0);
  PutLe32(p + 100, formatSize);
  p += MPEGSTREAMINFO_FILE_SIZE;
  if (descriptorSize) {
    std::memcpy(p, info->pDescriptor, descriptorSize);
    p += descriptorSize;
  }
  if (vf) {
    WriteVideoFormat(p, vf);
    p += MPEG_VIDEO_FORMAT_FILE_SIZE;
  } else if (formatSize) {
    std::memcpy(p, info->pFormat, formatSize);
    p += formatSize;
  }
  if (headerSize) std::memcpy(p, vf->pSequenceHeader, headerSize);
  return size;
}

DWORD DeserializeMpegStreamInfo(MPEGSTREAMINFO *dst, const BYTE *src, size_t available) {
  if (!dst) return 0;
  std::memset(dst, 0, sizeof(*dst));
  // dst is cleared before any check, so every failing return leaves an empty record with no
  // blocks; its old blocks are not freed.
  if (!src || available < MPEGSTREAMINFO_FILE_SIZE) return 0;

  // Fields collect in a local and reach dst only after every announced length is checked.
  MPEGSTREAMINFO r;
  std::memset(&r, 0, sizeof(r));
  r.dwPid = GetLe32(src + 0);
  r.dwStreamId = GetLe32(src + 4);
  r.bSubStreamId = src[8];
  std::memcpy(r.achFormatId, src + 9, 4);
  LONGLONG *times[8] = {&r.llStartTime,      &r.llEndTime,        &r.llFirstPackPos,
                        &r.llFirstPacketPos, &r.llFirstUnitOffset, &r.llLastPackPos,
                        &r.llLastPacketPos,  &r.llLastUnitOffset};
  for (int i = 0; i < 8; ++i) *times[i] = GetLe64(src + 16 + 8 * i);
  r.dwBufferBound = GetLe32(src + 80);
  r.dwBitRate = GetLe32(src + 84);
  r.dwRate = GetLe32(src + 88);
  // The format flag at 96 is not read; the size at 100 decides, and a negative size counts as no
  // block.
  const bool hasDescriptor = GetLe32(src + 92) != 0;
  const LONG cbFormat = static_cast<LONG>(GetLe32(src + 100));

  size_t pos = MPEGSTREAMINFO_FILE_SIZE;
  size_t descriptorSize = 0;
  if (hasDescriptor) {
    if (available < pos + 2) return 0;
    // A descriptor's size comes from its own length byte: length 4 means 6 bytes.
    descriptorSize = src[pos + 1] + 2u;
    if (available < pos + descriptorSize) return 0;
  }
  const size_t formatPos = pos + descriptorSize;
  const size_t formatSize = cbFormat > 0 ? static_cast<size_t>(cbFormat) : 0;
  if (available < formatPos + formatSize) return 0;
  size_t end = formatPos + formatSize;

  // Only a complete video format block carries a sequence-header length.
  const bool video = (r.dwStreamId & 0xF0) == 0xE0 && formatSize >= MPEG_VIDEO_FORMAT_FILE_SIZE;
  DWORD headerSize = 0;
  if (video) {
    headerSize = GetLe32(src + formatPos + 32);
    // end <= available already holds, so the difference is compared instead of adding headerSize
    // to end, which a large length could overflow.
    if (available - end < headerSize) return 0;
    end += headerSize;
  }

  // Every length is known to lie inside the data: build the blocks.
  *dst = r;
  if (descriptorSize) dst->pDescriptor = CopyBlock(src + pos, descriptorSize);
  if (video) {
    // The in-memory block is a native MPEG_VIDEO_FORMAT, so cbFormat becomes its sizeof, not the
    // 40 stored bytes. If this allocation fails the record has no format block, yet the bytes
    // still count as consumed.
    auto *vf = static_cast<MPEG_VIDEO_FORMAT *>(AllocZeroedTaskMem(sizeof(MPEG_VIDEO_FORMAT)));
    if (vf) {
      ReadVideoFormat(vf, src + formatPos);
      // The header follows the whole stored format block, which may be longer than 40 bytes.
      vf->pSequenceHeader = headerSize ? CopyBlock(src + formatPos + formatSize, headerSize) : nullptr;
      if (!vf->pSequenceHeader) vf->cbSequenceHeader = 0;
      dst->pFormat = reinterpret_cast<BYTE *>(vf);
      dst->cbFormat = sizeof(MPEG_VIDEO_FORMAT);
    }
  } else if (formatSize) {
    dst->pFormat = CopyBlock(src + formatPos, formatSize);
    dst->cbFormat = dst->pFormat ? cbFormat : 0;
  }
  // The consumed count lets a caller step on to the next serialized record.
  return static_cast<DWORD>(end);
}

void WriteMpegStreamsHeader(BYTE *dst, const MPEGSTREAMS *s) {
  std::memset(dst, 0, MPEGSTREAMS_FILE_SIZE);
  // The path and array pointers are written as 0/1 presence flags.
  PutLe32(dst + 0, s->pwszPath ? 1 : 0);
  // Only the low 32 bits fit the slot; the filters' -1 is written as 0xFFFFFFFF.
  PutLe32(dst + 4, static_cast<DWORD>(s->hSegmentReader));
  PutLe32(dst + 8, s->dwPacketType);
  PutLe32(dst + 12, s->dwUnused);
  PutLe64(dst + 16, s->llSpan);
  PutLe32(dst + 24, s->dwStreamCount);
  PutLe32(dst + 28, s->pStreams ? 1 : 0);
  PutLe64(dst + 32, s->llFileSize);
  PutLe32(dst + 40, s->dwMuxRate);
  PutLe32(dst + 44, s->dwReserved);
}

void ReadMpegStreamsHeader(MPEGSTREAMS *d, const BYTE *src) {
  std::memset(d, 0, sizeof(*d));
  const DWORD reader = GetLe32(src + 4);
  // 0xFFFFFFFF widens back to a full -1 on 64-bit hosts; other values are taken as they are.
  d->hSegmentReader = reader == 0xFFFFFFFFu ? static_cast<DWORD_PTR>(-1) : reader;
  d->dwPacketType = GetLe32(src + 8);
  d->dwUnused = GetLe32(src + 12);
  d->llSpan = GetLe64(src + 16);
  // The count is kept though pStreams stays null; the caller reads and attaches the records.
  d->dwStreamCount = GetLe32(src + 24);
  d->llFileSize = GetLe64(src + 32);
  d->dwMuxRate = GetLe32(src + 40);
  d->dwReserved = GetLe32(src + 44);
}

// ---- Comparison and order ---------------------------------------------------------

HRESULT CompareMpegStreamInfo(const MPEGSTREAMINFO *a, const MPEGSTREAMINFO *b) {
  if (!a && !b) return S_OK;
  // Two null records match; one null counts as a different stream count.
  if (!a || !b) return MPEGERR_DIFFERENT_STREAM_COUNT;
  if (a->dwStreamId != b->dwStreamId || a->bSubStreamId != b->bSubStreamId) return MPEGERR_DIFFERENT_STREAM_ID;
  // The rate is checked first for every kind, so a rate change is reported before any format
  // difference.
  if (a->dwRate != b->dwRate)
    return IsVideoStream(a) ? MPEGERR_DIFFERENT_FRAME_RATE : MPEGERR_DIFFERENT_AUDIO_RATE;

  if (IsVideoStream(a)) {
    const MPEG_VIDEO_FORMAT *fa = GetVideoFormat(a);
    const MPEG_VIDEO_FORMAT *fb = GetVideoFormat(b);
    // When either lacks a complete video block, they match only if both lack it.
    if (!fa || !fb) return fa == fb ? S_OK : MPEGERR_DIFFERENT_VIDEO_VERSION;
    if (fa->dwVersion != fb->dwVersion) return MPEGERR_DIFFERENT_VIDEO_VERSION;
    HRESULT remembered = S_OK;
    // For MPEG-1 only a rise above a fifth of a's rate is noted: 1150000 to 1400000 bit/s differs
    // by 250000 > 230000. It is returned only if no later check fails, so a hard difference wins.
    if (fa->dwVersion == 1 && b->dwBitRate > a->dwBitRate && b->dwBitRate - a->dwBitRate > a->dwBitRate / 5)
      remembered = MPEGERR_MPEG1_VIDEO_BITRATE;
    if (fa->dwWidth != fb->dwWidth || fa->dwHeight != fb->dwHeight) return MPEGERR_DIFFERENT_VIDEO_SIZE;
    if (fa->dwVersion == 2 && (fa->dwProfile != fb->dwProfile || fa->dwLevel != fb->dwLevel))
      return MPEGERR_DIFFERENT_PROFILE_LEVEL;
    if (fa->dwChromaFormat != fb->dwChromaFormat) return MPEGERR_DIFFERENT_CHROMA;
    return remembered;
  }

  if (IsMpegAudioStream(a)) {
    if (a->dwBitRate != b->dwBitRate) return MPEGERR_DIFFERENT_AUDIO_BITRATE;
    const auto *fa = GetFormatBlock<MPEG_AUDIO_FORMAT>(a);
    const auto *fb = GetFormatBlock<MPEG_AUDIO_FORMAT>(b);
    if (!fa || !fb) return fa == fb ? S_OK : MPEGERR_DIFFERENT_AUDIO_LAYER;
    if (fa->dwLayer != fb->dwLayer) return MPEGERR_DIFFERENT_AUDIO_LAYER;
    if (fa->bMode != fb->bMode) return MPEGERR_DIFFERENT_AUDIO_MODE;
    if (fa->wHeader01 != fb->wHeader01) return MPEGERR_DIFFERENT_SYNCWORD;
    return S_OK;
  }

  // Other streams that are not private stream 1 are compared by id and rate only.
  if (a->dwStreamId != 0x1BD) return S_OK;

  if (IsAc3Audio(a)) {
    if (a->dwBitRate != b->dwBitRate) return MPEGERR_DIFFERENT_AUDIO_BITRATE;
    const auto *fa = GetFormatBlock<AC3_FORMAT>(a);
    const auto *fb = GetFormatBlock<AC3_FORMAT>(b);
    if (!fa || !fb) return fa == fb ? S_OK : MPEGERR_DIFFERENT_AC3_BSID;
    if (fa->dwBsid != fb->dwBsid) return MPEGERR_DIFFERENT_AC3_BSID;
    if (fa->dwBsmod != fb->dwBsmod) return MPEGERR_DIFFERENT_AC3_BSMOD;
    if (fa->dwAcmod != fb->dwAcmod) return MPEGERR_DIFFERENT_AC3_ACMOD;
    if (fa->wSyncWord != fb->wSyncWord) return MPEGERR_DIFFERENT_SYNCWORD;
    return S_OK;
  }
  if (IsDtsAudio(a)) {
    if (a->dwBitRate != b->dwBitRate) return MPEGERR_DIFFERENT_AUDIO_BITRATE;
    const auto *fa = GetFormatBlock<DTS_FORMAT>(a);
    const auto *fb = GetFormatBlock<DTS_FORMAT>(b);
    if (!fa || !fb) return fa == fb ? S_OK : MPEGERR_DIFFERENT_SYNCWORD;
    if (fa->dwSyncWord != fb->dwSyncWord) return MPEGERR_DIFFERENT_SYNCWORD;
    if (fa->dwAmode != fb->dwAmode) return MPEGERR_DIFFERENT_DTS_AMODE;
    if (fa->lLfe != fb->lLfe) return MPEGERR_DIFFERENT_DTS_LFE;
    return S_OK;
  }
  if (IsLpcmAudio(a)) {
    if (a->dwBitRate != b->dwBitRate) return MPEGERR_DIFFERENT_AUDIO_BITRATE;
    const auto *fa = GetFormatBlock<WAVEFORMATEX>(a);
    const auto *fb = GetFormatBlock<WAVEFORMATEX>(b);
    if (!fa || !fb) return fa == fb ? S_OK : MPEGERR_DIFFERENT_CHANNELS;
    if (fa->nChannels != fb->nChannels) return MPEGERR_DIFFERENT_CHANNELS;
    if (fa->wBitsPerSample != fb->wBitsPerSample) return MPEGERR_DIFFERENT_BITS_PER_SAMPLE;
    return S_OK;
  }
  return S_OK;
}

int CompareStreamOrder(const MPEGSTREAMINFO *a, const MPEGSTREAMINFO *b) {
  const BYTE ia = LowId(a), ib = LowId(b);
  // Video goes first, then MPEG audio, then private stream 1 by group; within video or MPEG audio
  // the lower id goes first, e.g. 0xE0 before 0xE1.
  if (IsVideoStream(a)) {
    if (!IsVideoStream(b)) return 1;
    if (ia == ib) return 0;
    return ia < ib ? 1 : -1;
  }
  if (IsMpegAudioStream(a)) {
    if (IsVideoStream(b)) return -1;
    if (!IsMpegAudioStream(b)) return 1;
    if (ia == ib) return 0;
    return ia < ib ? 1 : -1;
  }
  // Any other stream id in a leaves the pair unordered.
  if (ia != 0xBD) return 0;
  if (ib != 0xBD) return -1;

  // Private stream 1 groups: AC-3/DTS, LPCM, sub-pictures.
  auto group = [](BYTE sub) {
    if (sub >= 0x80 && sub <= 0x8F) return 0;
    if (sub >= 0xA0 && sub <= 0xAF) return 1;
    if (sub >= 0x20 && sub <= 0x2F) return 2;
    return 3;
  };
  const int ga = group(a->bSubStreamId), gb = group(b->bSubStreamId);
  // A sub-stream id outside the three groups leaves a unordered.
  if (ga == 3) return 0;
  if (ga != gb) return ga < gb ? 1 : -1;
  return a->bSubStreamId < b->bSubStreamId ? 1 : -1;
}

LONG FindDwordInBuffer(const BYTE *buffer, LONG count, DWORD value) {
  BYTE v[4];
  // The value's bytes are searched low byte first: 0x11223344 matches the bytes 44 33 22 11.
  PutLe32(v, value);
  for (LONG i = 0; i + 4 <= count; ++i)
    if (std::memcmp(buffer + i, v, 4) == 0) return i;
  return -1;
}

LONG FindDwordInBufferReverse(const BYTE *buffer, LONG bound, DWORD value) {
  BYTE v[4];
  PutLe32(v, value);
  // Starting at bound - 4 keeps all four bytes below bound; a bound under 4 finds nothing.
  for (LONG i = bound - 4; i >= 0; --i)
    if (std::memcmp(buffer + i, v, 4) == 0) return i;
  return -1;
}

// ---- CTaskMemList ----------------------------------------------------------------

void *CTaskMemList::GetAt(int index) const {
  return index >= 0 && index < GetCount() ? m_items[static_cast<size_t>(index)] : nullptr;
}

void CTaskMemList::InsertAt(int index, void *item) {
  // Any out-of-range index, including -1, appends.
  if (index < 0 || index >= GetCount())
    m_items.push_back(item);
  else
    m_items.insert(m_items.begin() + index, item);
}

void *CTaskMemList::RemoveAt(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  void *item = m_items[static_cast<size_t>(index)];
  m_items.erase(m_items.begin() + index);
  return item;
}

void CTaskMemList::FreeItem(void *item) {
  if (!item) return;
  // The hook frees what the item points to before the item itself is freed.
  if (m_pfnFree) m_pfnFree(item);
  CoTaskMemFree(item);
}

void CTaskMemList::DeleteAt(int index) { FreeItem(RemoveAt(index)); }

void CTaskMemList::DeleteAll() {
  for (void *item : m_items) FreeItem(item);
  m_items.clear();
}

void CTaskMemList::MoveToEnd(int index) {
  void *item = RemoveAt(index);
  // An out-of-range index removes nothing, so nothing moves.
  if (item) m_items.push_back(item);
}

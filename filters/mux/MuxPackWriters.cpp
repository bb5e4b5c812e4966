// Pack headers, system headers, PES packets, padding and the start-up packs
// of CMuxEngine. Every writer takes a target (null: only the size is
// counted) and returns the bytes it takes, or -1 with the engine's error set
// when a unit cannot be written whole.
#include <algorithm>
#include <cstring>

#include "filters/common/StreamHelpers.h"
#include "filters/mux/CMuxEngine.h"

namespace {

// A write cursor over a target that may be null (count only).
class Cursor {
 public:
  // Put, Copy and Fill write to the base only when it is non-null, but the offset always advances.
  // This lets the same code path both measure and write a header.
  explicit Cursor(BYTE *base) : m_base(base) {}
  void Put(BYTE b) {
    if (m_base) m_base[m_off] = b;
    ++m_off;
  }
  void Put16(DWORD v) {
    Put(static_cast<BYTE>(v >> 8));
    Put(static_cast<BYTE>(v));
  }
  void Put24(DWORD v) {
    Put(static_cast<BYTE>(v >> 16));
    Put16(v);
  }
  void Put32(DWORD v) {
    Put16(v >> 16);
    Put16(v);
  }
  void Copy(const BYTE *p, LONG n) {
    if (m_base && n > 0) std::memcpy(m_base + m_off, p, static_cast<size_t>(n));
    m_off += n;
  }
  void Fill(BYTE v, LONG n) {
    if (m_base && n > 0) std::memset(m_base + m_off, v, static_cast<size_t>(n));
    m_off += std::max<LONG>(0, n);
  }
  // Returns null in counting mode, so nested writers such as WriteScrField and
  // WritePesHeaderFields also only count.
  BYTE *At() const { return m_base ? m_base + m_off : nullptr; }
  void Skip(LONG n) { m_off += n; }
  LONG Offset() const { return m_off; }

 private:
  BYTE *m_base;
  LONG m_off = 0;
};

// One 5-byte PTS/DTS time field: prefix, T[32..30], 1, T[29..15], 1, T[14..0], 1.
void PutTime(Cursor &c, BYTE prefix, LONGLONG t) {
  // Uses the same 5-byte layout as PutTime in MuxFields.cpp. For example, 0x1FFFFFFFF with prefix
  // 2 gives 0x2F 0xFF 0xFF 0xFF 0xFF.
  const ULONGLONG v = static_cast<ULONGLONG>(t) & 0x1FFFFFFFFull;
  c.Put(static_cast<BYTE>((prefix << 4) | ((v >> 29) & 0x0E) | 1));
  c.Put16(static_cast<DWORD>(((v >> 14) & 0xFFFE) | 1));
  c.Put16(static_cast<DWORD>(((v << 1) & 0xFFFE) | 1));
}

// Both the missing-time marker and any negative time count as absent, as in WritePtsDtsField.
bool HasTime(LONGLONG t) { return IsValidTime(t) && t >= 0; }

}  // namespace

LONG CMuxEngine::WritePackHeader(BYTE *target) {
  // The SCR is the pack counter times the pack time, not a byte count, which lets RewriteNavPacks
  // reproduce it by restoring the counter. Every call advances the counter, including counting
  // calls with a null target.
  m_llScr = static_cast<LONGLONG>(m_dwPackCounter * static_cast<double>(m_settings.fPackTime));
  m_dwPackCounter += 1;
  const DWORD type = m_settings.dwOutputType;
  // The mux rate is stored in units of 50 bytes per second and capped at 22 bits; for example,
  // 1260000 bytes per second gives 25200.
  const DWORD rate = std::min<DWORD>(m_settings.dwMuxRate / 50, 0x3FFFFF);
  Cursor c(target);
  // MPEG-2 program packs take 14 bytes with a 27 MHz SCR (base times 300), and MPEG-1 packs take
  // 12 bytes with a 90 kHz SCR. These are the 14 and 12 subtracted in PayloadCapacity. Other
  // output types write nothing and return 0.
  if (type == MUX_OUTPUT_MPEG2_PROGRAM) {
    c.Put32(0x000001BA);
    WriteScrField(c.At(), m_llScr * 300, type);
    c.Skip(6);
    c.Put24(rate << 2 | 3);
    c.Put(0xF8);
  } else if (type == MUX_OUTPUT_MPEG1_SYSTEM) {
    c.Put32(0x000001BA);
    WriteScrField(c.At(), m_llScr, type);
    c.Skip(5);
    c.Put24(0x800001 | rate << 1);
  }
  return c.Offset();
}

LONG CMuxEngine::WriteSystemHeader(BYTE *target, const BYTE *selectors, int count) {
  struct Entry {
    BYTE id;
    int scale;
    DWORD size;
  };
  std::vector<Entry> entries;
  int audio = 0, video = 0;
  DWORD maxAudio = 0, maxVideo = 0, maxPrivate = 0;
  // The first pass gathers the audio and video counts for the bounds and the largest STD buffer of
  // each group, which the aggregate selectors use.
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    if (IsMuxAudioKind(s->GetKind())) {
      ++audio;
      maxAudio = std::max(maxAudio, s->dwStdBufferSize);
    }
    if (s->GetKind() == MUXKIND_MPEG_VIDEO) {
      ++video;
      maxVideo = std::max(maxVideo, s->dwStdBufferSize);
    }
    if (IsMuxPrivateKind(s->GetKind())) maxPrivate = std::max(maxPrivate, s->dwStdBufferSize);
  }
  for (int k = 0; k < count; ++k) {
    switch (selectors[k]) {
      case 0xB8:
        // Aggregate selectors fall back to a fixed buffer size when the group is empty, so each
        // always yields one entry. In contrast, 0xE0 and 0xC0 list each MPEG video or audio stream
        // with a nonzero buffer and may yield none.
        entries.push_back({0xB8, 0, maxAudio ? maxAudio : 4096});
        break;
      case 0xB9:
        entries.push_back({0xB9, 1, maxVideo ? maxVideo : 147456});
        break;
      case 0xBD:
        entries.push_back({0xBD, 1, maxPrivate ? maxPrivate : 59392});
        break;
      case 0xBF:
        entries.push_back({0xBF, 1, 2048});
        break;
      case 0xE0:
      case 0xC0:
        for (int i = 0; i < MAX_INPUTS; ++i) {
          if (!IsValidStream(i)) continue;
          const CMuxStream *s = m_streams[static_cast<size_t>(i)];
          const DWORD want = selectors[k] == 0xE0 ? MUXKIND_MPEG_VIDEO : MUXKIND_MPEG_AUDIO;
          if (s->GetKind() == want && s->dwStdBufferSize)
            entries.push_back({static_cast<BYTE>(s->dwStreamId), want == MUXKIND_MPEG_VIDEO ? 1 : 0, s->dwStdBufferSize});
        }
        break;
      default:
        break;
    }
  }
  // With no entries there is no header and the result is 0, which WriteVideoStartupPack uses as
  // its test for video.
  if (entries.empty()) return 0;
  Cursor c(target);
  c.Put32(0x000001BB);
  c.Put16(static_cast<DWORD>(6 + 3 * entries.size()));
  const DWORD rate = std::min<DWORD>(m_settings.dwMuxRate / 50, 0x3FFFFF);
  c.Put24(0x800001 | rate << 1);
  c.Put(static_cast<BYTE>(std::min(audio, 63) << 2 | (m_settings.dwFixedFlag ? 2 : 0) | 1));
  c.Put(static_cast<BYTE>(0xE0 | std::min(video, 31)));
  c.Put(0xFF);
  for (const Entry &e : entries) {
    // Scale 1 counts the bound in 1024-byte units and scale 0 in 128-byte units, capped at 13
    // bits. A 229376-byte video buffer gives 224; a 4096-byte audio buffer gives 32.
    const DWORD bound = std::min<DWORD>(e.scale ? e.size / 1024 : e.size / 128, 0x1FFF);
    c.Put(e.id);
    c.Put16(0xC000 | static_cast<DWORD>(e.scale) << 13 | bound);
  }
  return c.Offset();
}

LONG CMuxEngine::WritePadding(BYTE *target, LONG n) {
  if (n < 0) {
    Fail(E_UNEXPECTED);
    return -1;
  }
  Cursor c(target);
  // Above 6 bytes, a padding packet fills the space exactly: 4 start-code bytes, a 2-byte length
  // of n - 6, 0x0F, then n - 7 bytes of 0xFF. For n = 2048 the length is 2042.
  if (n > 6) {
    if (n - 6 > 0xFFFF) {
      Fail(E_UNEXPECTED);
      return -1;
    }
    c.Put32(0x000001BE);
    c.Put16(static_cast<DWORD>(n - 6));
    c.Put(0x0F);
    c.Fill(0xFF, n - 7);
  } else if (m_settings.bFixedSizePacks) {
    c.Fill(0, n);
  }
  return c.Offset();
}

LONG CMuxEngine::WritePaddingPack(BYTE *target) {
  const LONG h = WritePackHeader(target);
  const LONG p = WritePadding(target ? target + h : nullptr, static_cast<LONG>(m_settings.dwPackSize) - h);
  return p < 0 ? -1 : h + p;
}

LONG CMuxEngine::WriteVideoStartupPack(BYTE *target) {
  // The pack size is the largest video stream's pack size, else the largest of any stream, else
  // the pack size from the settings.
  DWORD size = 0, any = 0;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    any = std::max(any, s->dwPackSize);
    if (s->GetKind() == MUXKIND_MPEG_VIDEO) size = std::max(size, s->dwPackSize);
  }
  // The first pack must carry a system header whatever the inputs (readers
  // take a stream without one for a raw elementary stream): without video
  // it lists the audio streams instead.
  BYTE selectors[2] = {0xE0, 0};
  int count = 1;
  // This counting call tests for video entries; it writes nothing and does not advance any
  // counter.
  if (WriteSystemHeader(nullptr, selectors, 1) == 0) {
    bool mpegAudio = false, privateAudio = false;
    for (int i = 0; i < MAX_INPUTS; ++i) {
      if (!IsValidStream(i)) continue;
      mpegAudio |= m_streams[static_cast<size_t>(i)]->GetKind() == MUXKIND_MPEG_AUDIO;
      privateAudio |= IsMuxPrivateKind(m_streams[static_cast<size_t>(i)]->GetKind());
    }
    count = 0;
    if (mpegAudio) selectors[count++] = 0xC0;
    // 0xBD is also used when there is no audio at all, because it always yields an entry and so
    // keeps the header from being empty.
    if (privateAudio || count == 0) selectors[count++] = 0xBD;
  }
  if (!size) size = any ? any : m_settings.dwPackSize;
  const LONG h = WritePackHeader(target);
  const LONG sh = WriteSystemHeader(target ? target + h : nullptr, selectors, count);
  const LONG p = WritePadding(target ? target + h + sh : nullptr, static_cast<LONG>(size) - h - sh);
  return p < 0 ? -1 : h + sh + p;
}

LONG CMuxEngine::WriteAudioStartupPack(BYTE *target) {
  DWORD size = 0, any = 0;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    any = std::max(any, s->dwPackSize);
    if (IsMuxAudioKind(s->GetKind())) size = std::max(size, s->dwPackSize);
  }
  // Without audio streams the pack takes the size of the largest stream's packs.
  if (!size) size = any ? any : m_settings.dwPacketSize;
  const BYTE selector = 0xC0;
  const LONG h = WritePackHeader(target);
  const LONG sh = WriteSystemHeader(target ? target + h : nullptr, &selector, 1);
  const LONG p = WritePadding(target ? target + h + sh : nullptr, static_cast<LONG>(size) - h - sh);
  return p < 0 ? -1 : h + sh + p;
}

LONG CMuxEngine::WritePesHeaderFields(int stream, BYTE *target) {
  const CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  // Video is recognised by ids 0xE0-0xEF and MPEG audio by 0xC0-0xDF (which use 128-byte STD
  // units). All other ids use 1024-byte units.
  const bool video = (s->dwStreamId & 0xF0) == 0xE0;
  const bool pts = HasTime(s->llPts);
  const bool dts = pts && video && HasTime(s->llDts);
  // The STD buffer field goes only into a stream's first packet, that is, before any of its bytes
  // have been counted as written.
  const bool first = s->ullBytesWritten == 0;
  int scale = 1;
  DWORD size = s->dwStdBufferSize >> 10;
  if ((s->dwStreamId & 0xF0) == 0xC0 || (s->dwStreamId & 0xF0) == 0xD0) {
    scale = 0;
    size = s->dwStdBufferSize >> 7;
  }
  // Example: a 4096-byte audio buffer gives 0x4000 | 32 = 0x4020; a 229376-byte video buffer gives
  // 0x4000 | 0x2000 | 224 = 0x60E0.
  const DWORD stdField = 0x4000 | static_cast<DWORD>(scale) << 13 | std::min<DWORD>(size, 0x1FFF);
  const LONG timeSize = video ? 10 : 5;
  Cursor c(target);
  if (m_settings.dwOutputType == MUX_OUTPUT_MPEG1_SYSTEM) {
    // Stuffing comes first, then the STD buffer field, then the time stamps.
    const LONG total = 2 + timeSize;
    const LONG stamp = dts ? 10 : pts ? 5 : 1;
    c.Fill(0xFF, total - stamp - (first ? 2 : 0));
    if (first) c.Put16(stdField);
    if (dts) {
      PutTime(c, 3, s->llPts);
      PutTime(c, 1, s->llDts);
    } else if (pts) {
      PutTime(c, 2, s->llPts);
    } else {
      c.Put(0x0F);
    }
    return c.Offset();
  }
  // MPEG-2: the optional fields in their order, stuffing after all of them.
  const LONG dataLength = timeSize + (first ? 3 : 0);
  c.Put(0x80);
  c.Put(static_cast<BYTE>((dts ? 3 : pts ? 2 : 0) << 6 | (first ? 1 : 0)));
  c.Put(static_cast<BYTE>(dataLength));
  LONG used = 0;
  if (dts) {
    PutTime(c, 3, s->llPts);
    PutTime(c, 1, s->llDts);
    used = 10;
  } else if (pts) {
    PutTime(c, 2, s->llPts);
    used = 5;
  }
  if (first) {
    c.Put(0x1E);
    c.Put16(stdField);
    used += 3;
  }
  c.Fill(0xFF, dataLength - used);
  return c.Offset();
}

LONG CMuxEngine::PayloadCapacity(int stream) {
  const CMuxStream *s = GetStream(stream);
  if (!s) return 0;
  const LONG p = static_cast<LONG>(s->dwPackSize);
  // The header size depends only on whether this is the stream's first packet, so this count, made
  // before the read, matches the header written after it.
  const LONG h = WritePesHeaderFields(stream, nullptr);
  LONG n;
  switch (m_settings.dwOutputType) {
    case MUX_OUTPUT_MPEG1_SYSTEM:
      // The pack size is reduced by the pack header, the 6 PES start-code and length bytes, and
      // the header fields. Example: a non-first MPEG-2 AC-3 packet with a PTS in a 2048-byte pack
      // gives 2048 - 14 - 6 - 8 - 4 = 2016.
      n = p - 12 - 6 - h;
      break;
    case MUX_OUTPUT_ELEMENTARY:
      n = p - 13 - h;
      break;
    default:
      n = p - 14 - 6 - h;
      break;
  }
  // The private sub-stream header, decided by the kind.
  if (s->GetKind() == MUXKIND_AC3 || s->GetKind() == MUXKIND_DTS) n -= 4;
  if (IsMuxLpcmKind(s->GetKind())) n -= 7;
  return std::max<LONG>(0, std::min<LONG>(n, MIN_BUFFER));
}

LONG CMuxEngine::RoundLpcmPayload(int stream, LONG n) {
  const CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const LONG group = DvdLpcmGroupBytes(s->LpcmBitsPerSample(), s->LpcmChannels());
  // With a group size of 12 bytes, 2016 becomes 2004. A group size of 0 or less leaves n
  // unchanged.
  if (group <= 0) return n;
  return n / group * group;
}

void CMuxEngine::AddVideoStdUnits(int stream, ULONGLONG before) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const LONGLONG delay = m_settings.llStartDelay;
  for (const StdUnit &e : s->pStore->GetFrameList()) {
    // Frame offsets in the store's list are relative to this read; adding the bytes written
    // earlier turns them into stream positions.
    const LONGLONG start = e.llStart + static_cast<LONGLONG>(before);
    StdUnit *last = s->stdUnits.empty() ? nullptr : &s->stdUnits.back();
    auto takeTimes = [&](StdUnit &u) {
      u.llDuration = e.llDuration;
      u.dwPictureType = e.dwPictureType;
      u.llDecodeTime = IsValidTime(e.llDecodeTime) ? e.llDecodeTime + delay : MUX_NO_TIME;
      u.llPresentationTime = IsValidTime(e.llPresentationTime) ? e.llPresentationTime + delay : MUX_NO_TIME;
    };
    // A unit that has no picture type yet takes the times of the next frame and grows into that
    // picture's unit, keeping its own start.
    if (last && !last->bComplete && last->dwPictureType == 0) {
      // Headers join the picture that follows them.
      takeTimes(*last);
      continue;
    }
    if (last && !last->bComplete) {
      last->bComplete = 1;
      // A unit's size is known only when the next unit starts, so until then it stays -1 and is
      // marked incomplete.
      last->lSize = static_cast<LONG>(start - last->llStart);
    }
    StdUnit unit;
    unit.llStart = start;
    unit.lSize = -1;
    takeTimes(unit);
    s->stdUnits.push_back(unit);
  }
}

void CMuxEngine::AddAudioStdUnits(int stream, ULONGLONG before) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const LONGLONG delay = m_settings.llStartDelay;
  for (const StdUnit &e : s->pStore->GetFrameList()) {
    const LONGLONG start = e.llStart + static_cast<LONGLONG>(before);
    if (!s->stdUnits.empty() && !s->stdUnits.back().bComplete) {
      StdUnit &last = s->stdUnits.back();
      last.bComplete = 1;
      last.lSize = static_cast<LONG>(start - last.llStart);
    }
    // Each audio frame becomes its own unit, and the previous open unit is closed at this frame's
    // start.
    StdUnit unit = e;
    unit.llStart = start;
    unit.lSize = -1;
    unit.bComplete = 0;
    unit.llDecodeTime = IsValidTime(e.llDecodeTime) ? e.llDecodeTime + delay : MUX_NO_TIME;
    unit.llPresentationTime = IsValidTime(e.llPresentationTime) ? e.llPresentationTime + delay : MUX_NO_TIME;
    s->stdUnits.push_back(unit);
  }
}

LONG CMuxEngine::WriteVideoPes(BYTE *target, LONG *payloadOffset, LONG *payloadLength, int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const LONG n = PayloadCapacity(stream);
  LONGLONG pts = MUX_NO_TIME, dts = MUX_NO_TIME;
  const LONG r = s->pStore ? s->pStore->ReadUnit(m_payload.data(), n, &pts, &dts, m_settings.bReferOriginalTimeStamp != 0,
                                                 m_settings.bForceCalculateAll != 0)
                           : 0;
  const LONGLONG delay = m_settings.llStartDelay;
  s->llPts = IsValidTime(pts) ? pts + delay : MUX_NO_TIME;
  s->llDts = IsValidTime(dts) ? dts + delay : MUX_NO_TIME;
  m_llLastPts = s->llPts;
  m_llLastDts = s->llDts;
  if (r > 0) {
    // The STD units need the byte count from before this packet, so this must run before
    // ullBytesWritten is advanced below.
    AddVideoStdUnits(stream, s->ullBytesWritten);
    for (const StdUnit &e : s->pStore->GetFrameList()) {
      if (e.dwPictureType) {
        // Records the picture type of the first typed frame that begins in this packet.
        m_dwLastPictureType = e.dwPictureType;
        break;
      }
    }
  }
  Cursor c(target);
  c.Put24(0x000001);
  c.Put(static_cast<BYTE>(s->dwStreamId));
  const LONG k = WritePesHeaderFields(stream, nullptr);
  // The PES length covers the header fields and the payload, not the 6 start-code and length
  // bytes.
  c.Put16(static_cast<DWORD>(k + r));
  WritePesHeaderFields(stream, c.At());
  c.Skip(k);
  *payloadOffset = c.Offset();
  *payloadLength = r;
  c.Copy(m_payload.data(), r);
  s->llStdFullness += r;
  s->ullBytesWritten += static_cast<ULONGLONG>(r);
  return c.Offset();
}

LONG CMuxEngine::WriteAudioPes(BYTE *target, LONG *payloadOffset, LONG *payloadLength, int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const bool lpcm = IsMuxLpcmKind(s->GetKind());
  LONG n = PayloadCapacity(stream);
  if (lpcm) n = RoundLpcmPayload(stream, n);
  LONGLONG pts = MUX_NO_TIME, dts = MUX_NO_TIME;
  LONG r = s->pStore ? s->pStore->ReadUnit(m_payload.data(), n, &pts, &dts, m_settings.bReferOriginalTimeStamp != 0,
                                           m_settings.bForceCalculateAll != 0)
                     : 0;
  if (lpcm) {
    // The time stamp belongs to the first frame that begins in the packet,
    // not to the packet's first byte (the store reports the latter).
    if (r > 0 && s->pStore && !s->pStore->GetFrameList().empty()) {
      pts = s->pStore->GetFrameList().front().llPresentationTime;
      dts = MUX_NO_TIME;
    }
    // An incomplete sample group at the very end cannot be played; it is dropped.
    r = RoundLpcmPayload(stream, r);
    // PCM is reordered in place into DVD LPCM sample order after rounding, so only whole groups
    // are converted.
    if (s->GetKind() == MUXKIND_PCM) ConvertPcmToDvdLpcm(m_payload.data(), r, s->LpcmBitsPerSample(), s->LpcmChannels());
  }
  const LONGLONG delay = m_settings.llStartDelay;
  s->llPts = IsValidTime(pts) ? pts + delay : MUX_NO_TIME;
  s->llDts = IsValidTime(dts) ? dts + delay : MUX_NO_TIME;
  m_llLastPts = s->llPts;
  m_llLastDts = s->llDts;
  if (r > 0) AddAudioStdUnits(stream, s->ullBytesWritten);
  const LONG h = WriteAudioPesHeader(target, stream, r);
  Cursor c(target ? target + h : nullptr);
  c.Copy(m_payload.data(), r);
  *payloadOffset = h;
  *payloadLength = r;
  s->llStdFullness += r;
  s->ullBytesWritten += static_cast<ULONGLONG>(r);
  return h + r;
}

LONG CMuxEngine::WriteAudioPesHeader(BYTE *target, int stream, LONG payload) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const DWORD type = m_settings.dwOutputType;
  const LONG k = WritePesHeaderFields(stream, nullptr);
  Cursor c(target);
  // MPEG-1 output and MPEG audio use a plain PES with the stream's own id. Everything else goes
  // into private stream 1 (0xBD).
  if (type == MUX_OUTPUT_MPEG1_SYSTEM || s->GetKind() == MUXKIND_MPEG_AUDIO) {
    c.Put24(0x000001);
    c.Put(static_cast<BYTE>(s->dwStreamId));
    c.Put16(static_cast<DWORD>(k + payload));
    WritePesHeaderFields(stream, c.At());
    c.Skip(k);
    return c.Offset();
  }
  const bool program = type == MUX_OUTPUT_MPEG2_PROGRAM;
  const bool lpcm = IsMuxLpcmKind(s->GetKind());
  // The sub-stream bytes exist only in program streams; elsewhere the private packet carries just
  // the header fields and the payload.
  const LONG extra = program ? (lpcm ? 7 : 4) : 0;
  c.Put32(0x000001BD);
  c.Put16(static_cast<DWORD>(k + payload + extra));
  WritePesHeaderFields(stream, c.At());
  c.Skip(k);
  // Frames that begin in this payload (the store's frame list of this read).
  const std::vector<StdUnit> empty;
  const std::vector<StdUnit> &frames = payload > 0 && s->pStore ? s->pStore->GetFrameList() : empty;
  const DWORD count = static_cast<DWORD>(frames.size());
  if (program) {
    c.Put(s->bSubStreamId);
    c.Put(static_cast<BYTE>(std::min<DWORD>(count, 255)));
    // The first access unit pointer counts from the pointer's last byte; 0 when no frame begins here.
    const LONG header = lpcm ? 4 : 1;
    // Example: an AC-3 frame that begins at payload offset 100 gives a pointer of 101; an LPCM
    // frame at the same offset gives 104.
    c.Put16(count ? static_cast<DWORD>(frames.front().llStart + header) : 0);
    if (lpcm) {
      c.Put(static_cast<BYTE>(count ? s->dwLpcmFrameCounter % 19 : 0));
      c.Put(s->abLpcmHeader[0]);
      c.Put(s->abLpcmHeader[1]);
    }
  }
  // The LPCM counter advances by the frames begun here for every output type, so the frame number
  // of the next program packet stays in step.
  if (lpcm) s->dwLpcmFrameCounter += count;
  return c.Offset();
}

LONG CMuxEngine::WriteStreamPack(BYTE *target, int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const DWORD type = m_settings.dwOutputType;
  if (s->bEndOfStream && (!s->pStore || s->pStore->GetTotalCount() == 0)) {
    // Everything is written: the stream ends without an empty packet, which
    // decoders of raw formats (LPCM) would take for a frame without samples.
    s->bFinished = 1;
    m_dwKindsWritten = 0;
    if (type == MUX_OUTPUT_MPEG2_TRANSPORT) return 0;
    const LONG h = WritePackHeader(target);
    BYTE *rest = target ? target + h : nullptr;
    const LONG remaining = static_cast<LONG>(s->dwPackSize) - h;
    // bFinished is set before AnyUnfinished is consulted, so this stream's own state is already
    // final at that check.
    if (AnyUnfinished()) {
      const LONG pad = WritePadding(rest, remaining);
      return pad < 0 ? -1 : h + pad;
    }
    // Exactly one end code, after the last pack of the run.
    const LONG pad = WritePadding(rest, remaining - 4);
    if (pad < 0) return -1;
    Cursor c(rest ? rest + pad : nullptr);
    c.Put32(0x000001B9);
    return h + pad + 4;
  }
  const LONG h = WritePackHeader(target);
  LONG offset = 0, length = 0;
  BYTE *pes = target ? target + h : nullptr;
  const LONG p = s->GetKind() == MUXKIND_MPEG_VIDEO ? WriteVideoPes(pes, &offset, &length, stream)
                                                    : WriteAudioPes(pes, &offset, &length, stream);
  // The payload's position and length within the whole pack are kept for the caller.
  m_lPayloadPos = h + offset;
  m_lPayloadLen = length;
  const LONG remaining = static_cast<LONG>(s->dwPackSize) - h - p;
  if (remaining < 0) {
    Fail(E_UNEXPECTED);
    return -1;
  }
  BYTE *rest = target ? target + h + p : nullptr;
  // When a read yields nothing at end of stream, the stream is finished here, and the PES header
  // written above stays in the pack.
  if (length == 0 && s->bEndOfStream) {
    s->bFinished = 1;
    if (type == MUX_OUTPUT_MPEG2_TRANSPORT) return h + p;
    // Exactly one end code, after the last pack of the run.
    if (AnyUnfinished()) {
      const LONG pad = WritePadding(rest, remaining);
      return pad < 0 ? -1 : h + p + pad;
    }
    if (remaining < 4) {
      Fail(E_UNEXPECTED);
      return -1;
    }
    const LONG pad = WritePadding(rest, remaining - 4);
    if (pad < 0) return -1;
    Cursor c(rest ? rest + pad : nullptr);
    c.Put32(0x000001B9);
    return h + p + pad + 4;
  }
  // Transport output returns the PES unpadded; its pack header is empty.
  if (type == MUX_OUTPUT_MPEG2_TRANSPORT) return h + p;
  const LONG pad = WritePadding(rest, remaining);
  return pad < 0 ? -1 : h + p + pad;
}

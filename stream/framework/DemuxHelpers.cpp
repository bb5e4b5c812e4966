// Stream work that the file source and the demultiplexer share.
#include "stream/framework/DemuxHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

// Values are held to one turn of the 33-bit clock, expressed in 100 ns, before converting.
// GetStopPosition's 0x7FFFFFFFFFFFFFFF therefore comes out as a full turn, not as an overflowed
// product.
LONGLONG CallerTimeToClock(LONGLONG refTime) {
  constexpr LONGLONG kLimit = ClockToRefTime(CLOCK33_WRAP);
  return RefTimeToClock(std::clamp(refTime, -kLimit, kLimit));
}

// ---- Seeks ---------------------------------------------------------------------------------------

MpegSeekKind ClassifySeek(DWORD flags) {
  const DWORD positioning = flags & AM_SEEKING_PositioningBitsMask;
  // Neither positioning bit is set, so the current position is not being asked to move at all.
  if (!(positioning & (AM_SEEKING_AbsolutePositioning | AM_SEEKING_RelativePositioning))) return MpegSeekKind::None;
  // Absolute wins even when relative or private bits are also set, so those private bits are then
  // ignored.
  if (positioning & AM_SEEKING_AbsolutePositioning) return MpegSeekKind::Absolute;
  // Relative positioning is known to be set here, so each private kind in effect needs
  // MPEG_SEEKING_Private plus its own bit. They are tried in the order step forward, step
  // backward, input position; the private bit alone falls through to Relative.
  if ((flags & kSeekStepForwardBits) == kSeekStepForwardBits) return MpegSeekKind::StepForward;
  if ((flags & kSeekStepBackwardBits) == kSeekStepBackwardBits) return MpegSeekKind::StepBackward;
  if ((flags & kSeekInputPositionBits) == kSeekInputPositionBits) return MpegSeekKind::InputPosition;
  return MpegSeekKind::Relative;
}

// ---- Locating and stepping ----------------------------------------------------------------------

void LocateStreamUnit(CMpegInformation &info, CBufferedStream *reader, int index, LONGLONG *time, LONGLONG *stamp,
                      MpegLocateRecord *locate, MpegLocateRecord *picture, LONGLONG position, bool strict,
                      bool byTime) {
  // In this case, and when reader or record is missing, every output is left exactly as the caller
  // passed it.
  if (strict && position < 0) {
    RaiseFilterMessage(E_INVALIDARG, u"No permit error", u"", MB_OK);
    return;
  }
  MPEGSTREAMINFO *record = info.GetStream(index);
  if (!reader || !record) return;
  // A negative position leaves the reader where it stands, and searching starts from there.
  if (position >= 0) reader->Seek(position, 0);
  const LONGLONG earliest = info.GetEarliestStart();
  // Missing pointers give "unknown": time -1 and stamp NO_TIMESTAMP.
  LONGLONG t = time ? *time : -1;
  LONGLONG s = stamp ? *stamp : NO_TIMESTAMP;
  MPEGUNITPOS triple{-1, -1, -1};
  const DWORD kind = info.GetPacketType();
  const bool video = IsVideoStream(record);
  if (kind == MPEG_STREAM_ELEMENTARY) {
    // Without a time, one is derived from the stamp relative to the earliest start. For example, a
    // stamp of earliest + 90000 gives 90000 ticks, one second, 10,000,000. With neither time nor
    // stamp, the time is 0.
    if (t < 0) t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : 0;
    if (video)
      triple.llPackPos = info.LocateVideoGop(reader, &t, position, false);
    else if (IsMpegAudioStream(record) || IsAc3Audio(record) || IsDtsAudio(record))
      triple.llPackPos = info.LocateAudioFrame(reader, &t, position);
    // The stamp is rebuilt from the time the GOP or frame search may have moved. Streams other
    // than video, MPEG audio, AC-3 and DTS keep the triple at -1 and only pass the time through.
    s = WrapClock33(CallerTimeToClock(t) + earliest);
  } else if (kind == MPEG_STREAM_SYSTEM || kind == MPEG_STREAM_PROGRAM || kind == MPEG_STREAM_TRANSPORT) {
    // In packetized containers a given time takes precedence over the stamp.
    if (t >= 0) s = WrapClock33(CallerTimeToClock(t) + earliest);
    LONGLONG clock = s;
    // The search position is held to 0 or more, and a search by time is asked for only when a
    // clock value is known.
    info.LocatePSStream(reader, record, &clock, &triple, std::max<LONGLONG>(0, position),
                        byTime && clock != NO_TIMESTAMP);
    s = clock;
    // The time is derived back from the stamp that was found. A negative stamp yields
    // NO_TIMESTAMP.
    t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : NO_TIMESTAMP;
  } else {
    // For an unknown container, locate and picture stay untouched.
    if (time) *time = NO_TIMESTAMP;
    if (stamp) *stamp = NO_TIMESTAMP;
    return;
  }
  if (video) {
    // The picture is recorded before FindHeadersBeforePicture moves the triple back to the
    // headers. In the other order, both outputs would hold the header position.
    if (picture) *picture = LocateRecordOf(triple);
    if (triple.llPackPos >= 0) info.FindHeadersBeforePicture(reader, record, &triple);
  }
  if (time) *time = t;
  if (stamp) *stamp = s;
  if (locate) *locate = LocateRecordOf(triple);
}

void StepToIPicture(CMpegInformation &info, CBufferedStream *reader, MPEGSTREAMINFO *record, bool forward,
                    MpegLocateRecord *picture, LONGLONG *time, LONGLONG *stamp, MpegLocateRecord *locate) {
  // record, picture, time, stamp and locate are all dereferenced, so none may be null.
  const LONGLONG earliest = info.GetEarliestStart();
  const bool video = IsVideoStream(record);
  MPEGUNITPOS result{picture->llPackPos, picture->llPacketPos, picture->llUnitOffset};
  if (info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
    // Backwards from just before the picture, so its own GOP is not found again.
    reader->Seek(forward ? picture->llPackPos : std::max<LONGLONG>(0, picture->llPackPos - 1), 0);
    // For an elementary stream, video starts from the picture's pack, while audio starts with
    // everything unknown.
    result = video ? MPEGUNITPOS{picture->llPackPos, -1, -1} : MPEGUNITPOS{-1, -1, -1};
    if (forward)
      info.ReadCurrentGop(reader, time, &result);
    else
      info.ReadGopTime(reader, time, &result);
    *stamp = WrapClock33(CallerTimeToClock(*time) + earliest);
  } else {
    // Both directions search from the picture's own pack. The new time is then derived from the
    // stamp found.
    reader->Seek(picture->llPackPos, 0);
    if (forward)
      info.FindNextIPicture(reader, record, stamp, &result);
    else
      info.FindPreviousIPicture(reader, record, stamp, &result);
    *time = ClockToRefTime(WrapClock33(*stamp - earliest));
  }
  // Here too the picture must be copied before the triple is moved back to the headers.
  if (video) {
    *picture = LocateRecordOf(result);
    info.FindHeadersBeforePicture(reader, record, &result);
  }
  *locate = LocateRecordOf(result);
}

MpegLocateRecord LocateFirstIPicture(CMpegInformation &info, CBufferedStream *reader) {
  const DWORD kind = info.GetPacketType();
  LONGLONG time = 0;
  MPEGUNITPOS triple{-1, -1, -1};
  if (kind == MPEG_STREAM_ELEMENTARY) {
    reader->Seek(0, 0);
    info.ReadCurrentGop(reader, &time, &triple);
  } else if ((kind == MPEG_STREAM_SYSTEM || kind == MPEG_STREAM_PROGRAM || kind == MPEG_STREAM_TRANSPORT) &&
             info.GetStreamCount() > 0) {
    reader->Seek(0, 0);
    // Only the first record is searched. time, starting at 0, serves as the stamp argument. The
    // reader is left wherever the search ends.
    info.FindNextIPicture(reader, info.GetStream(0), &time, &triple);
  }
  // An unknown container or one with no records yields -1 in all four fields.
  return LocateRecordOf(triple);
}

LONGLONG EarliestFirstPackPos(const CMpegInformation &info) {
  LONGLONG first = -1;
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    const LONGLONG p = info.GetStream(i)->llFirstPackPos;
    // Unknown (negative) positions are skipped. For example, -1, 4096 and 2048 give 2048.
    if (p >= 0 && (first < 0 || p < first)) first = p;
  }
  return first;
}

// ---- Packets --------------------------------------------------------------------------------------

int FindStreamRecordIndex(const CMpegInformation &info, int pid, int streamId, int subStreamId) {
  const bool transport = info.GetPacketType() == MPEG_STREAM_TRANSPORT;
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = info.GetStream(i);
    // Several PIDs of a transport stream may carry the same stream id.
    if (transport) {
      // In a transport stream only the PID counts. A negative pid never matches, and the stream id
      // is not compared.
      if (pid >= 0 && static_cast<int>(r->dwPid) == pid) return i;
      continue;
    }
    // Only the low byte of the record's stream id is compared.
    if (static_cast<int>(r->dwStreamId & 0xFF) != streamId) continue;
    // For private stream 1 the sub-stream must match as well. The first matching record wins.
    if (streamId == 0xBD && (subStreamId & 0xFF) != r->bSubStreamId) continue;
    return i;
  }
  return -1;
}

void InsertSequenceHeader(CMpegInformation &info, int index, BYTE *data, LONG *n, LONG capacity) {
  // The first call, given null, only measures the header.
  const LONG length = info.GetSequenceHeader(index, nullptr);
  // When there is no header or no room, data and *n stay unchanged. For example, n 100 and length
  // 12 against capacity 110 are refused.
  if (length <= 0 || *n + length > capacity) return;
  // The bytes overlap, so memmove shifts the existing data up by the header's length before the
  // header is written at the front.
  std::memmove(data + length, data, *n);
  info.GetSequenceHeader(index, data);
  *n += length;
}

void CBrokenLinkMarker::Mark(BYTE *data, LONG n, int index) {
  // An unknown stream or an empty buffer is ignored.
  if (index < 0 || index >= static_cast<int>(m_entries.size()) || n <= 0) return;
  Entry &entry = m_entries[index];
  // After a stream has been marked once, it is skipped until Reset.
  if (!entry.pending) return;
  auto apply = [](BYTE *flags) {
    // The flag byte is the eighth byte of the GOP header. In it, 0x40 is closed_gop and 0x20 is
    // broken_link, so a closed GOP is left alone.
    if (!(*flags & 0x40)) *flags |= 0x20;
  };
  if (entry.setInNext) {
    // The code was in an earlier buffer; its flag byte lies in this one.
    if (entry.nextOffset < n) {
      apply(&data[entry.nextOffset]);
      entry.pending = entry.setInNext = false;
    } else {
      entry.nextOffset -= n;
    }
    return;
  }
  const int saved = entry.savedCount;
  // The up to 7 saved bytes from the previous buffer are read as if they stood in front of data.
  auto at = [&](LONGLONG i) -> BYTE { return i < saved ? entry.saved[i] : data[i - saved]; };
  const LONGLONG total = saved + static_cast<LONGLONG>(n);
  for (LONGLONG p = 0; p + 3 < total; ++p) {
    // Codes wholly inside the kept bytes were looked at with the earlier buffer.
    if (p + 3 < saved) continue;
    if (at(p) == 0 && at(p + 1) == 0 && at(p + 2) == 1 && at(p + 3) == 0xB8) {
      // p is at least saved - 3 here, so the flag offset is at least 4 and never negative. For
      // example, saved 7 and p 5 give offset 5. If n is 4, offset 1 of the next buffer is taken.
      const LONGLONG flag = p + 7 - saved;
      if (flag < n) {
        apply(&data[flag]);
        entry.pending = false;
      } else {
        entry.setInNext = true;
        entry.nextOffset = static_cast<int>(flag - n);
      }
      return;
    }
  }
  const LONGLONG keep = std::min<LONGLONG>(7, total);
  // The tail is gathered into a temporary first, because at() reads entry.saved, which the memcpy
  // overwrites.
  BYTE tail[7];
  for (LONGLONG i = 0; i < keep; ++i) tail[i] = at(total - keep + i);
  std::memcpy(entry.saved, tail, keep);
  entry.savedCount = static_cast<int>(keep);
}

// ---- Pins ---------------------------------------------------------------------------------------------

void FormatStreamPinName(const CMpegInformation &info, const MPEGSTREAMINFO *record, WCHAR *name, size_t count) {
  // Zero-filling keeps the name terminated however short the text or the copy.
  std::memset(name, 0, count * sizeof(WCHAR));
  const char *kind = nullptr;
  const BYTE id = static_cast<BYTE>(record->dwStreamId & 0xFF);
  if (id >= 0xE0 && id <= 0xEF)
    kind = "MPEG Video";
  else if (id >= 0xC0 && id <= 0xDF)
    kind = "MPEG Audio";
  else if (IsAc3Audio(record))
    kind = "AC-3 Audio";
  else if (IsLpcmAudio(record))
    kind = "LPCM Audio";
  else if (IsDtsAudio(record))
    kind = "DTS Audio";
  // Stream kinds not listed here keep an empty name.
  if (!kind) return;
  char text[64];
  if (info.GetPacketType() == MPEG_STREAM_TRANSPORT)
    std::snprintf(text, sizeof(text), "%s [PID %d]", kind, static_cast<int>(record->dwPid));
  else
    std::snprintf(text, sizeof(text), "%s [0x%2x]", kind, id == 0xBD ? record->bSubStreamId : id);
  // Each ASCII character is widened, and at most count - 1 are copied, so the last character stays
  // zero. With count 25, 24 characters are kept.
  for (size_t i = 0; i + 1 < count && text[i]; ++i) name[i] = static_cast<WCHAR>(text[i]);
}

// ---- The single picture ---------------------------------------------------------------------------

HRESULT RequestStillPicture(IStreamDataSource *source, DWORD *pcbBuffer, BYTE *pBuffer) {
  IBaseFilter *decoder = nullptr;
  // A new decoder is created for every request and released at the end. The address of source is
  // what goes in as instance data.
  HRESULT hr = CoCreateInstance(CLSID_MPEGVIDEO_DECODER, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&decoder));
  if (FAILED(hr)) return hr;
  IKsPropertySet *props = nullptr;
  hr = decoder->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (SUCCEEDED(hr)) {
    DWORD size = pcbBuffer ? *pcbBuffer : 0;
    DWORD returned = 0;
    hr = props->Get(PROPSETID_MpegStillPicture, MPEGSTILL_PROPERTY_DECODE_PICTURE, &source, sizeof(source), pBuffer,
                    size, &returned);
    // The size is updated only on S_OK; other success codes leave it as it was.
    if (hr == S_OK && pcbBuffer) *pcbBuffer = returned;
    props->Release();
  }
  decoder->Release();
  return hr;
}

HRESULT KeepUnreadBytes(BYTE *work, LONG size, BYTE **ppRead, BYTE **ppEnd, LONG *unread) {
  BYTE *read = *ppRead;
  BYTE *end = *ppEnd;
  *unread = 0;
  // With no span, or an empty one, *unread stays 0 and both pointers are reset to the start of
  // work.
  if (read && end && end > read) {
    // Unread bytes that do not lie inside the work buffer cannot be kept.
    if (read < work || end > work + size) return E_INVALIDARG;
    *unread = static_cast<LONG>(end - read);
    // The source may overlap the destination, so memmove is used. For example, read at work+60 and
    // end at work+80 move 20 bytes, leaving *ppEnd at work+20.
    std::memmove(work, read, static_cast<size_t>(*unread));
  }
  *ppRead = work;
  *ppEnd = work + *unread;
  return S_OK;
}

HRESULT GetPictureLayoutOf(const MPEG_VIDEO_FORMAT *format, BYTE *work, BYTE **ppBuffer, LONG *pStride,
                           LONG *pReserved, LONG *pWidth, LONG *pHeight) {
  const LONG width = format ? static_cast<LONG>(format->dwWidth) : 0;
  const LONG height = format ? static_cast<LONG>(format->dwHeight) : 0;
  if (ppBuffer) *ppBuffer = work;
  // Each row holds 24 bits per pixel, rounded up to whole bytes and then to a multiple of 4. For
  // example, width 10 gives 30 bytes, so the stride is 32.
  if (pStride) *pStride = ((width * 24 + 7) / 8 + 3) & ~3;
  if (pReserved) *pReserved = 0;
  if (pWidth) *pWidth = width;
  if (pHeight) *pHeight = height;
  return S_OK;
}

bool StampCutAwayAtOutPoint(LONGLONG pts, LONGLONG dts, LONGLONG endTime) {
  const LONGLONG decode = dts != NO_TIMESTAMP ? dts : pts;
  // The decode time is preferred, and the comparison runs on the wrapping 33-bit clock. A negative
  // endTime means no out point, so nothing counts as cut away.
  return decode != NO_TIMESTAMP && endTime >= 0 && CompareClock33(decode, endTime) >= 0;
}

// ---- Marks and edit scripts ----------------------------------------------------------------------------

void SetFirstUnit(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src) {
  // Only the three position fields and the start time are copied; every other field of dst stays
  // as it was.
  dst->llFirstPackPos = src->llFirstPackPos;
  dst->llFirstPacketPos = src->llFirstPacketPos;
  dst->llFirstUnitOffset = src->llFirstUnitOffset;
  dst->llStartTime = src->llStartTime;
}

void SetLastUnit(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src) {
  dst->llLastPackPos = src->llLastPackPos;
  dst->llLastPacketPos = src->llLastPacketPos;
  dst->llLastUnitOffset = src->llLastUnitOffset;
  dst->llEndTime = src->llEndTime;
}

void SetMark(MPEGSTREAMINFO *record, bool out, const MpegLocateRecord &at, LONGLONG stamp) {
  if (out) {
    record->llLastPackPos = at.llPackPos;
    record->llLastPacketPos = at.llPacketPos;
    record->llLastUnitOffset = at.llUnitOffset;
    record->llEndTime = stamp;
  } else {
    record->llFirstPackPos = at.llPackPos;
    record->llFirstPacketPos = at.llPacketPos;
    record->llFirstUnitOffset = at.llUnitOffset;
    record->llStartTime = stamp;
  }
}

bool IsMarkAtStreamStart(const MPEGSTREAMINFO *reference, const MpegLocateRecord &at, LONGLONG stamp) {
  // With no reference, or a reference whose first pack is unknown, the answer is never "at the
  // start".
  if (!reference || reference->llFirstPackPos < 0) return false;
  // The headers in front of the first picture lie in its packet or before it.
  if (at.llPacketPos >= 0 && reference->llFirstPacketPos >= 0) {
    if (at.llPacketPos <= reference->llFirstPacketPos) return true;
  } else if (at.llPackPos >= 0 && at.llPackPos <= reference->llFirstPackPos) {
    return true;
  }
  // A known stamp at or before the reference's start time also counts as the start.
  return stamp >= 0 && reference->llStartTime >= 0 && CompareClock33(stamp, reference->llStartTime) <= 0;
}

bool IsMarkAtStreamEnd(const MPEGSTREAMINFO *reference, const MpegLocateRecord &at) {
  // All three positions must match exactly; the time is not consulted.
  return reference && reference->llLastPackPos >= 0 && at.llPackPos == reference->llLastPackPos &&
         at.llPacketPos == reference->llLastPacketPos && at.llUnitOffset == reference->llLastUnitOffset;
}

void ResetMarkCopies(const CMpegInformation &info, std::vector<MPEGSTREAMINFO> *marked) {
  // The old copies are freed before they are cleared, so their owned data are released.
  for (MPEGSTREAMINFO &record : *marked) FreeMpegStreamInfo(&record);
  marked->clear();
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO copy;
    // The copy starts zeroed, so CopyMpegStreamInfo fills a clean record.
    std::memset(&copy, 0, sizeof(copy));
    CopyMpegStreamInfo(&copy, info.GetStream(i));
    // The marks start unknown, while the start and end times are kept from the source record.
    // Entries stay parallel to info's records by index.
    copy.llFirstPackPos = copy.llFirstPacketPos = copy.llFirstUnitOffset = -1;
    copy.llLastPackPos = copy.llLastPacketPos = copy.llLastUnitOffset = -1;
    marked->push_back(copy);
  }
}

HRESULT OpenScriptForAppend(LPCWSTR path, HANDLE *file, bool *created) {
  *created = false;
  *file = OpenFileByMode(path, 1);
  if (*file == INVALID_HANDLE_VALUE) {
    // Only a script that does not exist yet is created; one that cannot be
    // opened is left as it is.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
      return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
    *file = CreateKVTScript(path);
    if (*file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
    *created = true;
  } else if (!IsKVTFileHead(*file)) {
    CloseFile(*file);
    *file = INVALID_HANDLE_VALUE;
    return KVT_E_BAD_HEADER;
  }
  return S_OK;
}

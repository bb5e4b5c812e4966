// Edit scripts: marks, appending segments, and playing a script's segments
// as one continuous stream.
#include <algorithm>
#include <cstring>
#include <memory>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "win32/win32.h"

namespace {

void SetFirstUnit(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src) {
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

CFileStream *SegmentReader(const MPEGSTREAMS &segment) {
  return reinterpret_cast<CFileStream *>(segment.hSegmentReader);
}

}  // namespace

// ---- Marks ----------------------------------------------------------------------------------------

void Nerithon::ResetMarkedStreams() {
  for (MPEGSTREAMINFO &record : m_marked) FreeMpegStreamInfo(&record);
  m_marked.clear();
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO copy;
    std::memset(&copy, 0, sizeof(copy));
    CopyMpegStreamInfo(&copy, m_info.GetStream(i));
    copy.llFirstPackPos = copy.llFirstPacketPos = copy.llFirstUnitOffset = -1;
    copy.llLastPackPos = copy.llLastPacketPos = copy.llLastUnitOffset = -1;
    m_marked.push_back(copy);
  }
  m_markedPath = m_path;
}

bool Nerithon::EnsureMarkedStreams() {
  // Marks belong to the plain file that is loaded; a script has none.
  if (m_bScriptMode || m_path.empty() || m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return false;
  if (m_markedPath != m_path || static_cast<int>(m_marked.size()) != m_info.GetStreamCount()) ResetMarkedStreams();
  return !m_marked.empty();
}

HRESULT Nerithon::MarkInOut(bool out, bool resetOtherEnd) {
  if (!EnsureMarkedStreams()) return VFW_E_WRONG_STATE;
  const int v = GetVideoStreamIndex();
  const int count = static_cast<int>(m_marked.size());
  MPEGSTREAMINFO &marked = m_marked[v];
  if (out) {
    marked.llLastPackPos = m_locate.llPackPos;
    marked.llLastPacketPos = m_locate.llPacketPos;
    marked.llLastUnitOffset = m_locate.llUnitOffset;
    marked.llEndTime = m_llClockBase;
    if (resetOtherEnd)
      for (int i = 0; i < count; ++i) SetFirstUnit(&m_marked[i], m_info.GetStream(i));
  } else {
    marked.llFirstPackPos = m_locate.llPackPos;
    marked.llFirstPacketPos = m_locate.llPacketPos;
    marked.llFirstUnitOffset = m_locate.llUnitOffset;
    marked.llStartTime = m_llClockBase;
    if (resetOtherEnd) {
      for (int i = 0; i < count; ++i) {
        MPEGSTREAMINFO *record = m_info.GetStream(i);
        if (record->llLastPackPos < 0 && record->llEndTime < 0) {
          std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
          if (reader) m_info.FindStreamEnd(reader.get(), record);
        }
        SetLastUnit(&m_marked[i], record);
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    if (i == v) continue;
    std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
    if (!reader) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    LONGLONG time = -1;
    LONGLONG stamp = out ? marked.llEndTime : marked.llStartTime;
    NerithonLocateRecord located{-1, -1, -1, -1};
    // The other streams are cut at the video's time, not at its byte
    // position: streams are interleaved ahead of or behind the video by up
    // to a second, and a cut by position would put them out of step with
    // the video at every join and stretch the segment's span.
    LocateStream(reader.get(), i, &time, &stamp, &located, nullptr,
                 out ? marked.llLastPackPos : marked.llFirstPackPos, true, true);
    if (time < 0) return S_FALSE;
    MPEGSTREAMINFO &record = m_marked[i];
    if (out) {
      record.llLastPackPos = located.llPackPos;
      record.llLastPacketPos = located.llPacketPos;
      record.llLastUnitOffset = located.llUnitOffset;
      record.llEndTime = stamp;
    } else {
      record.llFirstPackPos = located.llPackPos;
      record.llFirstPacketPos = located.llPacketPos;
      record.llFirstUnitOffset = located.llUnitOffset;
      record.llStartTime = stamp;
    }
  }
  return S_OK;
}

HRESULT Nerithon::AppendToKVTScript(LPCWSTR scriptPath) {
  if (!scriptPath) return E_POINTER;
  if (!EnsureMarkedStreams()) return VFW_E_WRONG_STATE;
  bool created = false;
  HANDLE file = OpenFileByMode(scriptPath, 1);
  if (file == INVALID_HANDLE_VALUE) {
    // Only a script that does not exist yet is created; one that cannot be
    // opened is left as it is.
    if (GetFileAttributesW(scriptPath) != INVALID_FILE_ATTRIBUTES)
      return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
    file = CreateKVTScript(scriptPath);
    if (file == INVALID_HANDLE_VALUE)
      return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
    created = true;
  } else if (!IsKVTFileHead(file)) {
    CloseFile(file);
    return KVT_E_BAD_HEADER;
  }
  const HRESULT hr = AppendKVTRecord(file, m_path.c_str(), m_marked.data(), static_cast<DWORD>(m_marked.size()));
  CloseFile(file);
  if (FAILED(hr) && created) DeleteFileW(scriptPath);
  return hr;
}

// ---- The member list ---------------------------------------------------------------------------------

HRESULT Nerithon::LoadScript(LPCWSTR path) {
  HANDLE file = CheckKVTFileHead(path);
  if (file == INVALID_HANDLE_VALUE) return KVT_E_BAD_HEADER;
  ClearScript();
  HRESULT hr = S_OK;
  for (;;) {
    MPEGSTREAMS segment;
    DWORD count = 0;
    hr = ReadKVTRecord(file, &segment, &count);
    if (hr != S_OK) break;
    if (count == 0) {
      FreeMpegStreams(&segment);
      break;
    }
    segment.hSegmentReader = reinterpret_cast<DWORD_PTR>(OpenFileStream(segment.pwszPath));
    m_segments.push_back(segment);
  }
  CloseFile(file);
  if (FAILED(hr)) {
    ClearScript();
    return hr;
  }
  // No segment with a stream: nothing to play and no member to analyse.
  if (m_segments.empty()) return MPEGINFO_E_NONE_TYPE;
  m_nSegment = 0;
  return S_OK;
}

void Nerithon::ClearScript() {
  if (m_bScriptMode) {
    CMpegInformation::DeleteParser(m_pParser);
    m_pParser = nullptr;
    m_pReader = nullptr;
  }
  for (MPEGSTREAMS &segment : m_segments) {
    delete SegmentReader(segment);
    segment.hSegmentReader = 0;
    FreeMpegStreams(&segment);
  }
  m_segments.clear();
  m_nSegment = -1;
  m_firstGop.clear();
}

bool Nerithon::SelectSegment(int index) {
  if (index < 0 || index >= static_cast<int>(m_segments.size())) return false;
  m_llClockBase = NO_TIMESTAMP;
  m_nSegment = index;
  const MPEGSTREAMS &segment = m_segments[index];
  {
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    while (m_info.GetStreamCount() > 0) m_info.RemoveStream(0);
    for (DWORD i = 0; i < segment.dwStreamCount; ++i) m_info.AddStreamRecordCopy(&segment.pStreams[i]);
  }
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  m_pReader = SegmentReader(segment);
  m_locate.llPackPos = m_locate.llPacketPos = m_locate.llUnitOffset = -1;
  return true;
}

HRESULT Nerithon::SelectInputPosition(LONGLONG *value) {
  const LONGLONG index = *value / 10000000;
  if (index < 0 || index > 0x7FFFFFFF || !SelectSegment(static_cast<int>(index))) return E_FAIL;
  LONGLONG start = 0;
  for (int i = 0; i < index; ++i) start += ClockToRefTime(SegmentTimeSpan(i));
  *value = start;
  return S_OK;
}

HRESULT Nerithon::LocateOnTimeline(LONGLONG *value, LONGLONG position) {
  const int count = static_cast<int>(m_segments.size());
  if (count == 0) return S_FALSE;
  int segment = 0;
  LONGLONG offset = 0;
  LONGLONG remainingBytes = position;
  LONGLONG remainingTime = *value;
  if (position >= 0) {
    for (; segment < count - 1; ++segment) {
      const LONGLONG span = SegmentByteSpan(segment);
      if (remainingBytes < span) break;
      remainingBytes -= span;
      offset += ClockToRefTime(SegmentTimeSpan(segment));
    }
  } else if (remainingTime >= 0) {
    for (; segment < count - 1; ++segment) {
      const LONGLONG span = ClockToRefTime(SegmentTimeSpan(segment));
      if (remainingTime < span) break;
      remainingTime -= span;
      offset += span;
    }
  } else {
    return S_FALSE;
  }
  if (segment != m_nSegment && !SelectSegment(segment)) return S_FALSE;

  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  if (!video) return S_FALSE;
  LONGLONG time = -1;
  LONGLONG stamp = NO_TIMESTAMP;
  NerithonLocateRecord located{-1, -1, -1, -1};
  NerithonLocateRecord picture{-1, -1, -1, -1};
  bool atFirstUnit = false;
  if (position >= 0 && remainingBytes > 0 && video->llFirstPackPos >= 0)
    LocateStream(m_pReader, v, &time, &stamp, &located, &picture, remainingBytes + video->llFirstPackPos, false);
  else if (position < 0 && remainingTime > 0 && m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY)
    LocateStream(m_pReader, v, &remainingTime, &stamp, &located, &picture, -1, false);
  else
    atFirstUnit = true;

  // Before the segment's first unit: its first unit.
  if (!atFirstUnit && video->llFirstPackPos >= 0) {
    if (located.llPackPos < 0 || located.llPackPos < video->llFirstPackPos ||
        (video->llFirstPacketPos >= 0 && located.llPacketPos >= 0 && located.llPacketPos < video->llFirstPacketPos) ||
        (located.llPacketPos == video->llFirstPacketPos && video->llFirstUnitOffset >= 0 &&
         located.llUnitOffset < video->llFirstUnitOffset))
      atFirstUnit = true;
  }
  bool replaced = false;
  if (atFirstUnit) {
    located = {video->llFirstPackPos, video->llFirstPacketPos, video->llFirstUnitOffset, -1};
    stamp = video->llStartTime >= 0 ? video->llStartTime : m_info.GetEarliestStart();
    replaced = true;
  } else {
    const bool pastOut = (video->llLastPacketPos >= 0 && located.llPacketPos >= 0)
                             ? located.llPacketPos >= video->llLastPacketPos
                             : (video->llLastPackPos >= 0 && located.llPackPos >= video->llLastPackPos);
    if (pastOut) {
      replaced = true;
      if (segment + 1 < count) {
        offset += ClockToRefTime(SegmentTimeSpan(segment));
        SelectSegment(++segment);
        const MPEGSTREAMINFO *next = m_info.GetStream(v);
        stamp = next && next->llStartTime >= 0 ? next->llStartTime : m_info.GetEarliestStart();
        located = {-1, -1, -1, -1};
      } else {
        located = {video->llLastPackPos, video->llLastPacketPos, video->llLastUnitOffset, -1};
        stamp = video->llEndTime >= 0 ? video->llEndTime : stamp;
      }
    }
  }
  if (replaced) picture = located;
  m_llClockBase = stamp;
  m_locate = located;
  m_picture = picture;
  *value = (stamp >= 0 ? ClockToRefTime(WrapClock33(stamp - m_info.GetEarliestStart())) : 0) + offset;
  return S_OK;
}

// ---- The segment read step ------------------------------------------------------------------------------

void Nerithon::MarkOutPointPassed(int index) {
  if (index >= 0 && index < static_cast<int>(m_outPointPassed.size())) m_outPointPassed[index] = true;
}

bool Nerithon::AllOutPointsPassed() const {
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    // A stream without an out point ends with the segment end position.
    if (record->llLastPacketPos < 0) continue;
    if (i >= static_cast<int>(m_outPointPassed.size()) || !m_outPointPassed[i]) return false;
  }
  return true;
}

LONG Nerithon::ReadSegmentData(BYTE *buffer, LONGLONG *pts, LONGLONG *dts, LONG *index) {
  if (!m_pReader) return 0;
  LONG n = 0;
  if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
    const MPEGSTREAMINFO *first = m_info.GetStream(0);
    if (!first) return 0;
    *index = 0;
    m_bAfterSeek = false;
    LONGLONG want = 2048;
    // A record without an out point plays to the end of its file.
    if (first->llLastPackPos >= 0) want = std::clamp<LONGLONG>(first->llLastPackPos - m_pReader->Tell(), 0, 2048);
    n = want > 0 ? static_cast<LONG>(m_pReader->Read(buffer, static_cast<DWORD>(want))) : 0;
  } else {
    if (!m_pParser) return 0;
    while (n == 0) {
      if (m_llSegmentEnd > 0 && m_llReadPos > m_llSegmentEnd &&
          (AllOutPointsPassed() || m_llReadPos > m_llSegmentEnd + kOutPointReach))
        break;
      // Past the end position only the last PES packets of streams with an
      // out point are still read; a stream without one ends there.
      const bool pastEnd = m_llSegmentEnd > 0 && m_llReadPos > m_llSegmentEnd;
      int streamId = -1, subStreamId = -1;
      DWORD pid = static_cast<DWORD>(-1);
      const LONG got = m_pParser->ReadPacket(buffer, 0, &streamId, &subStreamId, &pid);
      m_llReadPos = m_pReader->Tell();
      if (got <= 0) {
        // A member file that ends before the segment's end ends the segment.
        if (got < 0 || m_pParser->IsEndOfData()) break;
        continue;
      }
      const int i = FindStreamIndex(static_cast<int>(pid), streamId, subStreamId);
      LONG payload = ApplySeekCut(buffer, got, i);
      if (i < 0 || payload <= 0) continue;
      const MPEGSTREAMINFO *record = m_info.GetStream(i);
      if (pastEnd && record->llLastPacketPos < 0) continue;
      const LONGLONG pes = m_pParser->GetPesPosition();
      const LONGLONG at = m_pParser->GetPayloadOffset() + (got - payload);
      LONGLONG skip = 0;
      bool atInPoint = false;
      if (record->llFirstPacketPos > 0 && record->llFirstPacketPos >= pes) {
        if (record->llFirstPacketPos > pes) continue;
        skip = std::max<LONGLONG>(0, record->llFirstUnitOffset - at);
        atInPoint = true;
      }
      if (record->llLastPacketPos >= 0 && pes >= record->llLastPacketPos) {
        if (pes > record->llLastPacketPos || at + payload >= record->llLastUnitOffset) MarkOutPointPassed(i);
        if (pes > record->llLastPacketPos) continue;
        payload = static_cast<LONG>(std::clamp<LONGLONG>(record->llLastUnitOffset - at, 0, payload));
      }
      if (payload > 0 && skip > 0) {
        const LONG cut = static_cast<LONG>(std::min<LONGLONG>(skip, payload));
        std::memmove(buffer, buffer + cut, payload - cut);
        payload -= cut;
      }
      if (payload > 0) {
        n = payload;
        *index = i;
        *pts = m_pParser->GetLastPts();
        *dts = m_pParser->GetLastDts();
        // A packet's time stamp belongs to the first audio frame that starts
        // in it; cut at a later frame, the data begin with the in point's
        // frame, whose time the record holds. (A video in point is the
        // headers in front of the picture that the time stamp belongs to.)
        if (atInPoint && skip > 0 && !IsVideoStream(record) && record->llStartTime >= 0) {
          *pts = record->llStartTime;
          *dts = NO_TIMESTAMP;
        }
      }
    }
  }
  if (*pts != NO_TIMESTAMP) *pts += m_llSegmentTimeOffset;
  if (*dts != NO_TIMESTAMP) *dts += m_llSegmentTimeOffset;
  if (n > 0) {
    const MPEGSTREAMINFO *record = m_info.GetStream(*index);
    if (record && IsVideoStream(record)) MarkFirstGopBroken(buffer, n, *index);
  }
  return n;
}

// ---- Joins ------------------------------------------------------------------------------------------------

void Nerithon::ResetBrokenLinkState() {
  if (!m_firstGop.empty()) return;
  m_firstGop.resize(m_info.GetStreamCount());
}

void Nerithon::MarkFirstGopBroken(BYTE *data, LONG n, int index) {
  if (index < 0 || index >= static_cast<int>(m_firstGop.size()) || n <= 0) return;
  FirstGopEntry &entry = m_firstGop[index];
  if (!entry.pending) return;
  auto apply = [](BYTE *flags) {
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
  auto at = [&](LONGLONG i) -> BYTE { return i < saved ? entry.saved[i] : data[i - saved]; };
  const LONGLONG total = saved + static_cast<LONGLONG>(n);
  for (LONGLONG p = 0; p + 3 < total; ++p) {
    // Codes wholly inside the kept bytes were looked at with the earlier buffer.
    if (p + 3 < saved) continue;
    if (at(p) == 0 && at(p + 1) == 0 && at(p + 2) == 1 && at(p + 3) == 0xB8) {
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
  BYTE tail[7];
  for (LONGLONG i = 0; i < keep; ++i) tail[i] = at(total - keep + i);
  std::memcpy(entry.saved, tail, keep);
  entry.savedCount = static_cast<int>(keep);
}

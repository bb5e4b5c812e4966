// Edit scripts: marks, appending segments, and playing a script's segments
// as one continuous stream.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "win32/win32.h"

namespace {

CFileStream *SegmentReader(const MPEGSTREAMS &segment) {
  return reinterpret_cast<CFileStream *>(segment.hSegmentReader);
}

}  // namespace

// ---- Marks ----------------------------------------------------------------------------------------

void Nerithon::ResetMarkedStreams() {
  ResetMarkCopies(m_info, &m_marked);
  m_markedPath = m_path;
}

bool Nerithon::EnsureMarkedStreams() {
  // Marks belong to the plain file that is loaded; a script has none.
  if (m_bScriptMode || m_path.empty() || m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return false;
  if (m_markedPath != m_path || static_cast<int>(m_marked.size()) != m_info.GetStreamCount()) ResetMarkedStreams();
  return !m_marked.empty();
}

bool Nerithon::HoldsPictures() {
  if (m_nHoldsPictures >= 0) return m_nHoldsPictures != 0;
  m_nHoldsPictures = 1;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
  // Without a video stream there are no pictures to hold.
  if (!video || !IsVideoStream(video) || !reader) return true;
  // A picture start code in the video stream's data, also across reads.
  BYTE carry[3] = {0xFF, 0xFF, 0xFF};
  bool found = false;
  auto scan = [&](const BYTE *data, size_t n) {
    std::vector<BYTE> bytes(carry, carry + 3);
    bytes.insert(bytes.end(), data, data + n);
    for (size_t i = 0; i + 3 < bytes.size() && !found; ++i)
      found = bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0;
    std::memcpy(carry, bytes.data() + bytes.size() - 3, 3);
  };
  const DWORD kind = m_info.GetPacketType();
  LONGLONG read = 0;
  if (kind == MPEG_STREAM_ELEMENTARY) {
    reader->Seek(0, 0);
    ReadBlocks(reader.get(), [&] { return !found && read < kPictureReach; }, [&](const BYTE *data, size_t got) {
      scan(data, got);
      read += static_cast<LONGLONG>(got);
    });
  } else if (CMpegParser *parser = m_info.CreateParser(reader.get())) {
    parser->SetPosition(0, -1);
    ReadStreamPackets(parser, v, [&] { return !found && reader->Tell() < kPictureReach; },
                      [&](const BYTE *payload, LONG got) { scan(payload, static_cast<size_t>(got)); });
    CMpegInformation::DeleteParser(parser);
  } else {
    return true;
  }
  m_nHoldsPictures = found ? 1 : 0;
  return found;
}

HRESULT Nerithon::MarkInOut(bool out, bool resetOtherEnd) {
  if (!EnsureMarkedStreams()) return VFW_E_WRONG_STATE;
  // A video stream without a picture: no mark holds anything.
  if (!HoldsPictures()) return KVT_E_SEGMENT_EMPTY;
  auto findEnd = [this](MPEGSTREAMINFO *record) {
    std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
    // A paused preview's worker may be reading this record as it delivers.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    if (reader) m_info.FindStreamEnd(reader.get(), record);
  };
  auto locate = [this](int i, LONGLONG *time, LONGLONG *stamp, NerithonLocateRecord *located, LONGLONG position) {
    std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
    if (!reader) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    LocateStream(reader.get(), i, time, stamp, located, nullptr, position, true, true);
    return S_OK;
  };
  const int video = GetVideoStreamIndex();
  if (m_bMarkToEnd) {
    // At the end of the file nothing follows an in point. An out point there
    // takes every stream to its own end (the clip holds the last GOP, and
    // the audio past the last picture as a remux keeps it); a stream of a
    // recording cut short ends with its own last unit.
    if (!out) return KVT_E_SEGMENT_EMPTY;
    MarkStreamEnds(m_info, m_marked, resetOtherEnd, findEnd);
    return S_OK;
  }
  // The marks are the clip's ends as a cut makes it. An out point ends the
  // clip before the pictures shown ahead of the I picture there: they come
  // after it in the file and belong to the GOP the clip leaves out. An in
  // point of a program or transport stream is the I picture's own time, from
  // which the cut moves the segment's start past the pictures it leaves out;
  // an elementary stream's is the first picture shown already (its cut moves
  // no times).
  LONGLONG stamp = m_llClockBase;
  if (stamp != NO_TIMESTAMP && (out || m_info.GetPacketType() != MPEG_STREAM_ELEMENTARY))
    stamp = WrapClock33(stamp - m_llUnshownSpan);
  return ApplyMarks(m_info, m_marked, video, out, resetOtherEnd, m_locate, stamp, findEnd, locate);
}

const MPEGSTREAMINFO *Nerithon::MarkedRecord(int index) const {
  if (m_bScriptMode || m_markedPath != m_path || index < 0 || index >= static_cast<int>(m_marked.size()))
    return nullptr;
  return &m_marked[index];
}

HRESULT Nerithon::AppendToKVTScript(LPCWSTR scriptPath) {
  if (!scriptPath) return E_POINTER;
  if (!EnsureMarkedStreams()) return VFW_E_WRONG_STATE;
  if (!HoldsPictures()) return KVT_E_SEGMENT_EMPTY;
  // A segment that holds nothing, or whose out point lies before its in
  // point (its times would run backwards), is not written.
  const int video = GetVideoStreamIndex();
  if (const MPEGSTREAMINFO *record = m_info.GetStream(video);
      record && video < static_cast<int>(m_marked.size())) {
    const HRESULT span = CheckMarkedSpan(m_marked[video], *record);
    if (FAILED(span)) return span;
  }
  bool created = false;
  HANDLE file = INVALID_HANDLE_VALUE;
  HRESULT hr = OpenScriptForAppend(scriptPath, &file, &created);
  if (FAILED(hr)) return hr;
  hr = AppendKVTRecord(file, m_path.c_str(), m_marked.data(), static_cast<DWORD>(m_marked.size()));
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
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    m_segments.push_back(segment);
  }
  CloseFile(file);
  if (FAILED(hr)) {
    ClearScript();
    return hr;
  }
  // No segment with a stream: nothing to play and no member to analyse.
  if (m_segments.empty()) return MPEGINFO_E_NONE_TYPE;
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  m_nSegment = 0;
  return S_OK;
}

void Nerithon::ClearScript() {
  if (m_bScriptMode) {
    CMpegInformation::DeleteParser(m_pParser);
    m_pParser = nullptr;
    m_pReader = nullptr;
  }
  // The position is read from the segments on callers' threads.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  for (MPEGSTREAMS &segment : m_segments) {
    delete SegmentReader(segment);
    segment.hSegmentReader = 0;
    FreeMpegStreams(&segment);
  }
  m_segments.clear();
  m_segmentCutSpans.clear();
  m_lastSegmentSlips.clear();
  m_segmentPrograms.clear();
  m_pUsedProgram = nullptr;
  m_nSegment = -1;
  m_brokenLink.Clear();
  m_leadingCut.Clear();
}

bool Nerithon::SelectSegment(int index) {
  if (index < 0 || index >= static_cast<int>(m_segments.size())) return false;
  m_llClockBase = NO_TIMESTAMP;
  const MPEGSTREAMS &segment = m_segments[index];
  {
    // The byte position is read on the caller's thread from these.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    m_nSegment = index;
    while (m_info.GetStreamCount() > 0) m_info.RemoveStream(0);
    for (DWORD i = 0; i < segment.dwStreamCount; ++i) m_info.AddStreamRecordCopy(&segment.pStreams[i]);
    // A segment of another recording is read through its own program.
    if (index < static_cast<int>(m_segmentPrograms.size()) && m_segmentPrograms[index].get() != m_pUsedProgram) {
      m_pUsedProgram = m_segmentPrograms[index].get();
      m_info.UseProgram(*m_pUsedProgram);
    }
    m_locate.llPackPos = m_locate.llPacketPos = m_locate.llUnitOffset = -1;
    m_bCutRecords = false;
  }
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  m_pReader = SegmentReader(segment);
  return true;
}

HRESULT Nerithon::SelectInputPosition(LONGLONG *value) {
  const LONGLONG index = *value / 10000000;
  if (index < 0 || index > 0x7FFFFFFF || !SelectSegment(static_cast<int>(index))) return E_FAIL;
  LONGLONG start = 0;
  for (int i = 0; i < index; ++i) start += ClockToRefTime(SegmentShownSpan(i));
  *value = start;
  return S_OK;
}

void Nerithon::SeekInputPosition(LONGLONG *value) { SelectInputPosition(value); }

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
      offset += ClockToRefTime(SegmentShownSpan(segment));
    }
  } else if (remainingTime >= 0) {
    for (; segment < count - 1; ++segment) {
      const LONGLONG span = ClockToRefTime(SegmentShownSpan(segment));
      if (remainingTime < span) break;
      remainingTime -= span;
      offset += span;
    }
  } else {
    return S_FALSE;
  }
  if ((segment != m_nSegment || m_bCutRecords) && !SelectSegment(segment)) return S_FALSE;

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
        offset += ClockToRefTime(SegmentShownSpan(segment));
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
  // At a segment's start delivery begins as when playback runs into it:
  // every stream from its own in point, timed from the segment's earliest
  // start. The picture record keeps the first unit for a step from there.
  if (atFirstUnit) located = {-1, -1, -1, -1};
  const bool atSegmentStart = located.llPackPos < 0;
  m_llClockBase = atSegmentStart ? NO_TIMESTAMP : stamp;
  SetLocate(located);
  m_picture = picture;
  // Times within the segment count from where its part of the timeline
  // begins (a later segment's from its first picture).
  const LONGLONG within = stamp >= 0 ? ClockToRefTime(WrapClock33(stamp - m_info.GetEarliestStart())) : 0;
  *value = std::max<LONGLONG>(0, within - SegmentTimelineLead(segment)) + offset;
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
    for (;;) {
      LONGLONG want = 2048;
      // A record without an out point plays to the end of its file.
      if (first->llLastPackPos >= 0) want = std::clamp<LONGLONG>(first->llLastPackPos - m_pReader->Tell(), 0, 2048);
      const LONG got = want > 0 ? static_cast<LONG>(m_pReader->Read(buffer, static_cast<DWORD>(want))) : 0;
      bool timeDropped = false;
      n = ApplyLeadingCut(buffer, got, 0, &timeDropped);
      // A block that was all left-out pictures: the next one.
      if (n > 0 || got <= 0) break;
    }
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
      const int i = FindStreamRecordIndex(m_info, static_cast<int>(pid), streamId, subStreamId);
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
      bool cutAtOutPoint = false;
      if (record->llLastPacketPos >= 0 && pes >= record->llLastPacketPos) {
        if (pes > record->llLastPacketPos || at + payload >= record->llLastUnitOffset) MarkOutPointPassed(i);
        if (pes > record->llLastPacketPos) continue;
        const LONG kept = static_cast<LONG>(std::clamp<LONGLONG>(record->llLastUnitOffset - at, 0, payload));
        cutAtOutPoint = kept < payload;
        payload = kept;
      }
      LONG cutFront = 0;
      if (payload > 0 && skip > 0) {
        cutFront = static_cast<LONG>(std::min<LONGLONG>(skip, payload));
        std::memmove(buffer, buffer + cutFront, payload - cutFront);
        payload -= cutFront;
      }
      // Entered inside the segment: LPCM from its first whole sample group.
      LONG lpcmDropped = 0;
      payload = CutLpcmStart(buffer, payload, i, at + cutFront, m_pParser->GetPayloadOffset() + got, &lpcmDropped);
      bool timeDropped = false;
      payload = ApplyLeadingCut(buffer, payload, i, &timeDropped);
      if (payload > 0) {
        n = payload;
        *index = i;
        *pts = timeDropped ? NO_TIMESTAMP : m_pParser->GetLastPts();
        *dts = timeDropped ? NO_TIMESTAMP : m_pParser->GetLastDts();
        // A packet's time stamp belongs to the first audio frame that starts
        // in it; cut at a later frame, the data begin with the in point's
        // frame, whose time the record holds. (A video in point is the
        // headers in front of the picture that the time stamp belongs to.)
        if (atInPoint && skip > 0 && !IsVideoStream(record) && record->llStartTime >= 0) {
          *pts = record->llStartTime;
          *dts = NO_TIMESTAMP;
        }
        // Cut at the out point, the packet's time stamp may belong to the
        // out point's unit or one after it: the data kept hold none of them.
        if (cutAtOutPoint && StampCutAwayAtOutPoint(*pts, *dts, record->llEndTime)) *pts = *dts = NO_TIMESTAMP;
        ShiftPastDropped(i, lpcmDropped, pts, dts);
      }
    }
  }
  LONGLONG offset = m_llSegmentTimeOffset;
  if (n > 0 && *index >= 0 && static_cast<size_t>(*index) < m_streamSlip.size()) offset += m_streamSlip[*index];
  if (*pts != NO_TIMESTAMP) *pts = WrapClock33(*pts + offset);
  if (*dts != NO_TIMESTAMP) *dts = WrapClock33(*dts + offset);
  if (n > 0) {
    const MPEGSTREAMINFO *record = m_info.GetStream(*index);
    if (record && IsVideoStream(record)) m_brokenLink.Mark(buffer, n, *index);
  }
  return n;
}

// ---- Joins ------------------------------------------------------------------------------------------------

void Nerithon::ResetBrokenLinkState() {
  if (!m_brokenLink.Empty()) return;
  m_brokenLink.Reset(m_info.GetStreamCount());
}

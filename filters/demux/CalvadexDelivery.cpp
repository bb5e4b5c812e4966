// Delivery: the worker's read step across the inputs, trimming to each
// input's segment, sample times and sample attributes.
#include <algorithm>
#include <cstring>

#include "filters/demux/Calvadex.h"
#include "stream/Clock33.h"
#include "win32/win32.h"

namespace {

// 0xFFFFFFFF ticks of the 90 kHz clock in 100 ns units: pins that delivered
// past it read an earlier time stamp as a wrap of the 33-bit clock.
constexpr LONGLONG kWrapGuardRefTime = 477218588333LL;

bool IsVideoId(DWORD streamId) {
  const BYTE id = static_cast<BYTE>(streamId & 0xFF);
  return id >= 0xE0 && id <= 0xEF;
}

// Where a cut lies: the PES packet and the offset in its payload when the
// PES position is known, else the pack (or transport packet).
struct CutPoint {
  LONGLONG pes;
  LONGLONG offset;
  LONGLONG pack;
  bool known() const { return pes >= 0 || pack >= 0; }
};

CutPoint FirstOf(const MPEGSTREAMINFO *r) {
  return {r->llFirstPacketPos, std::max<LONGLONG>(0, r->llFirstUnitOffset), r->llFirstPackPos};
}
CutPoint LastOf(const MPEGSTREAMINFO *r) {
  return {r->llLastPacketPos, std::max<LONGLONG>(0, r->llLastUnitOffset), r->llLastPackPos};
}

// Bytes at the front of a packet (PES pes, payload offset off, n bytes, in
// pack) that lie before the cut; n when all of them do.
LONG BytesBefore(const CutPoint &cut, LONGLONG pes, LONGLONG off, LONGLONG pack, LONG n) {
  if (cut.pes >= 0 && pes >= 0) {
    if (pes < cut.pes) return n;
    if (pes > cut.pes) return 0;
    return static_cast<LONG>(std::clamp<LONGLONG>(cut.offset - off, 0, n));
  }
  if (cut.pack >= 0 && pack >= 0) return pack < cut.pack ? n : 0;
  return 0;
}

}  // namespace

// ---- Restarting ------------------------------------------------------------------------------

void Calvadex::GetReadRange(LONGLONG *start, LONGLONG *stop) {
  LONGLONG first = -1, last = 0;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = m_info.GetStream(i);
    if (r->llFirstPackPos >= 0 && (first < 0 || r->llFirstPackPos < first)) first = r->llFirstPackPos;
    last = std::max({last, r->llLastPackPos, r->llLastPacketPos});
  }
  if (m_start.llPackPos >= 0 && (first < 0 || m_start.llPackPos < first)) first = m_start.llPackPos;
  *start = first < 0 ? 0 : first;
  *stop = last;
}

void Calvadex::RestartDelivery() {
  LONGLONG start = 0;
  GetReadRange(&start, &m_llStopPos);
  if (m_llStartStamp == NO_TIMESTAMP) m_llStartStamp = m_info.GetEarliestStart();
  m_firstGop.clear();
  if (m_bSeekPending) m_llSegmentOffset = 0;
  m_bSeekPending = false;
  m_bEndDelivered = false;
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  CBufferedStream *source = m_info.Source();
  if (source) {
    LONGLONG at = m_start.llPackPos >= 0 ? m_start.llPackPos : start;
    LONGLONG resume = m_start.llPackPos >= 0 ? m_start.llPacketPos : -1;
    for (const SeekPoint &point : m_seekFrom)
      if (point.at.llPackPos >= 0 && point.at.llPackPos < at) {
        at = point.at.llPackPos;
        resume = -1;
      }
    if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
      source->Seek(at, 0);
    } else {
      m_pParser = m_info.CreateParser(source);
      if (m_pParser) m_pParser->SetPosition(at, resume);
    }
  }
  m_llDeliveredPos = source ? source->Tell() : 0;
  m_llEstimateStartPos = -1;
}

void Calvadex::BuildInputIndex() {
  if (!m_pCurrent || !m_info.Reader()) {
    std::vector<CDemuxInputPin *> connected = ConnectedInputs();
    if (!connected.empty()) {
      m_pCurrent = nullptr;
      OpenInput(connected.front());
    }
  }
  if (m_bSeekStartEnd && m_pCurrent && m_start.llPackPos < 0) {
    const DWORD kind = m_info.GetPacketType();
    std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
    if (reader && kind == MPEG_STREAM_ELEMENTARY) {
      LONGLONG time = 0;
      MPEGUNITPOS triple{-1, -1, -1};
      reader->Seek(0, 0);
      m_info.ReadCurrentGop(reader.get(), &time, &triple);
      m_located = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
    } else if (reader && (kind == 2 || kind == 4 || kind == 8) && m_info.GetStreamCount() > 0) {
      LONGLONG time = 0;
      MPEGUNITPOS triple{-1, -1, -1};
      reader->Seek(0, 0);
      m_info.FindNextIPicture(reader.get(), m_info.GetStream(0), &time, &triple);
      m_located = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
    }
  }
  // A restart from a located position cuts every stream there again.
  LocateSeekPoints();
  RestartDelivery();
}

HRESULT Calvadex::OnThreadCreate() {
  CAutoLock lock(&m_csDelivery);
  m_llEstimateStartPos = -1;
  m_llEstimateStartTime = -1;
  m_llBytesPerSecond = -1;
  m_llSegmentOffset = 0;
  m_headerPending.assign(m_info.GetStreamCount(), false);
  BuildInputIndex();
  return S_OK;
}

HRESULT Calvadex::OnThreadDestroy() {
  CAutoLock lock(&m_csDelivery);
  m_firstGop.clear();
  return S_OK;
}

// ---- Reading ----------------------------------------------------------------------------------

int Calvadex::FindStreamRecord(int pid, int streamId, int subStreamId) const {
  const bool transport = m_info.GetPacketType() == MPEG_STREAM_TRANSPORT;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = m_info.GetStream(i);
    if (transport) {
      // Several PIDs may carry the same stream id.
      if (pid >= 0 && static_cast<int>(r->dwPid) == pid) return i;
      continue;
    }
    if (static_cast<int>(r->dwStreamId & 0xFF) != streamId) continue;
    if (streamId == 0xBD && (subStreamId & 0xFF) != r->bSubStreamId) continue;
    return i;
  }
  return -1;
}

void Calvadex::TrimPacketToSegment(CMpegPacket *packet) {
  if (packet->streamIndex < 0) {
    packet->length = 0;
    return;
  }
  const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
  if (!record || packet->length <= 0) return;
  auto cutFront = [packet](LONG n) {
    if (n <= 0) return;
    n = std::min(n, packet->length);
    std::memmove(packet->data, packet->data + n, packet->length - n);
    packet->length -= n;
    packet->offset += n;
  };
  // Where delivery restarted: each stream from its own point on.
  const size_t index = static_cast<size_t>(packet->streamIndex);
  if (index < m_seekFrom.size() && m_seekFrom[index].at.llPackPos >= 0) {
    SeekPoint &point = m_seekFrom[index];
    const CutPoint at{point.at.llPacketPos, std::max<LONGLONG>(0, point.at.llUnitOffset), point.at.llPackPos};
    const LONG before = BytesBefore(at, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    if (before >= packet->length) {
      packet->length = 0;
      return;
    }
    if (before > 0 && !IsVideoId(record->dwStreamId) && point.stamp != NO_TIMESTAMP) {
      // The time stamp belonged to a unit cut off; the data begin with the located one.
      packet->pts = WrapClock33(point.stamp + m_llSegmentOffset);
      packet->dts = NO_TIMESTAMP;
    }
    cutFront(before);
    point.at.llPackPos = -1;
  }
  // The segment's own start and end.
  const CutPoint first = FirstOf(record);
  if (first.known()) {
    const LONG before = BytesBefore(first, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    if (before > 0 && before < packet->length && !IsVideoId(record->dwStreamId) && record->llStartTime >= 0) {
      // The packet's time stamp belongs to a frame cut off: the data now
      // begin with the segment's first frame, whose time the record holds.
      packet->pts = WrapClock33(record->llStartTime + m_llSegmentOffset);
      packet->dts = NO_TIMESTAMP;
    }
    cutFront(before);
  }
  const CutPoint last = LastOf(record);
  if (last.known() && packet->length > 0) {
    const LONG keep = BytesBefore(last, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    packet->length = keep;
  }
}

void Calvadex::ReadParserPacket(CMpegPacket *packet) {
  packet->length = 0;
  if (!m_pParser) return;
  CBufferedStream *source = m_info.Source();
  for (;;) {
    int streamId = -1, subStreamId = -1;
    DWORD pid = static_cast<DWORD>(-1);
    const LONG got = m_pParser->ReadPacket(packet->data, 0, &streamId, &subStreamId, &pid);
    if (source) m_llDeliveredPos = source->Tell();
    packet->length = std::max<LONG>(0, got);
    packet->packetPos = m_pParser->GetPacketPosition();
    packet->unitPos = m_pParser->GetPesPosition();
    packet->offset = m_pParser->GetPayloadOffset();
    packet->streamIndex = got > 0 ? FindStreamRecord(static_cast<int>(pid), streamId, subStreamId) : -1;
    const LONGLONG pts = m_pParser->GetLastPts(), dts = m_pParser->GetLastDts();
    packet->pts = pts != NO_TIMESTAMP ? WrapClock33(pts + m_llSegmentOffset) : NO_TIMESTAMP;
    packet->dts = dts != NO_TIMESTAMP ? WrapClock33(dts + m_llSegmentOffset) : NO_TIMESTAMP;
    if (got > 0) TrimPacketToSegment(packet);
    if (packet->length > 0) break;
    const LONGLONG at = packet->unitPos >= 0 ? packet->unitPos : packet->packetPos;
    if (got < 0 || m_pParser->IsEndOfData()) break;
    if (m_llStopPos > 0 && at > m_llStopPos) break;
  }
  if (packet->length > 0) {
    const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
    if (record && IsVideoId(record->dwStreamId)) MarkFirstGopBroken(packet->data, packet->length, packet->streamIndex);
  } else {
    packet->length = 0;
  }
}

void Calvadex::ReadElementaryPacket(CMpegPacket *packet) {
  packet->length = 0;
  CBufferedStream *source = m_info.Source();
  const MPEGSTREAMINFO *first = m_info.GetStream(0);
  if (!source || !first) return;
  const LONGLONG position = source->Tell();
  LONGLONG want = kElementaryBlock;
  // A record without an end plays to the end of its file.
  if (first->llLastPackPos >= 0) want = std::clamp<LONGLONG>(first->llLastPackPos - position, 0, kElementaryBlock);
  packet->length = want > 0 ? static_cast<LONG>(source->Read(packet->data, static_cast<DWORD>(want))) : 0;
  packet->streamIndex = 0;
  packet->packetPos = position;
  packet->unitPos = packet->offset = -1;
  packet->pts = packet->dts = NO_TIMESTAMP;
  m_llDeliveredPos = source->Tell();
  if (packet->length > 0 && IsVideoId(first->dwStreamId)) MarkFirstGopBroken(packet->data, packet->length, 0);
}

void Calvadex::InsertSequenceHeader(CMpegPacket *packet) {
  const LONG length = m_info.GetSequenceHeader(packet->streamIndex, nullptr);
  if (length <= 0 || packet->length + length > CDemuxOutputPin::kBufferSize) return;
  std::memmove(packet->data + length, packet->data, packet->length);
  m_info.GetSequenceHeader(packet->streamIndex, packet->data);
  packet->length += length;
}

void Calvadex::ReadNextPacket(CMpegPacket *packet) {
  bool switched = false;
  for (;;) {
    if (!m_pCurrent || m_info.GetStreamCount() == 0) {
      packet->length = 0;
      break;
    }
    if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY)
      ReadElementaryPacket(packet);
    else
      ReadParserPacket(packet);
    if (packet->length > 0) break;
    // The current input is finished: the next one continues its times.
    CDemuxInputPin *next = NextConnected(m_pCurrent, 1);
    if (!next) break;
    m_llSegmentOffset += m_pCurrent->Segments().Span() - WrapClock33(m_llStartStamp - m_info.GetEarliestStart());
    if (FAILED(OpenInput(next))) break;
    m_seekFrom.clear();
    m_llBytesPerSecond = -1;
    RestartDelivery();
    ResetBrokenLinkState();
    switched = true;
  }
  if (switched) m_headerPending.assign(m_info.GetStreamCount(), true);
  if (packet->length <= 0) return;
  const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
  CDemuxOutputPin *pin = GetStreamPin(packet->streamIndex);
  if (record && pin && IsVideoId(record->dwStreamId)) {
    const size_t i = static_cast<size_t>(packet->streamIndex);
    const bool pending = i < m_headerPending.size() && m_headerPending[i];
    if ((pin->DeliveredBytes() == 0 || pending) &&
        !(packet->length >= 4 && packet->data[0] == 0 && packet->data[1] == 0 && packet->data[2] == 1 &&
          packet->data[3] == 0xB3))
      InsertSequenceHeader(packet);
    if (i < m_headerPending.size()) m_headerPending[i] = false;
  }
}

// ---- Times and attributes ----------------------------------------------------------------------

LONGLONG Calvadex::GetSampleTime(const CMpegPacket &packet, LONGLONG base) {
  if (packet.pts == NO_TIMESTAMP) return NO_TIMESTAMP;
  LONGLONG smallest = -1;
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) {
    if (pin->DeliveredBytes() <= 0) continue;
    const LONGLONG t = pin->LastOutputStart();
    if (smallest < 0 || t < smallest) smallest = t;
  }
  if ((smallest >= 0 && smallest >= kWrapGuardRefTime) || CompareClock33(packet.pts, base) >= 0)
    return ClockToRefTime(WrapClock33(packet.pts - base));
  return 0;
}

void Calvadex::StampSample(IMediaSample *sample, CMpegPacket *packet) {
  const LONGLONG position = packet->unitPos >= 0 ? packet->unitPos + std::max<LONGLONG>(0, packet->offset)
                                                 : packet->packetPos;
  const LONGLONG time = GetSampleTime(*packet, m_info.GetEarliestStart());
  std::fill(std::begin(packet->attributes), std::end(packet->attributes), 0);
  packet->attributes[0] = static_cast<DWORD>(static_cast<ULONGLONG>(position));
  packet->attributes[1] = static_cast<DWORD>(static_cast<ULONGLONG>(position) >> 32);
  packet->attributes[4] = static_cast<DWORD>(static_cast<ULONGLONG>(time));
  packet->attributes[5] = static_cast<DWORD>(static_cast<ULONGLONG>(time) >> 32);
  IKsPropertySet *props = nullptr;
  if (FAILED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props) return;
  for (DWORD i = 0; i < MPEGSAMPLE_PROPERTY_COUNT; ++i)
    props->Set(PROPSETID_MpegSampleInfo, i, nullptr, 0, &packet->attributes[i], sizeof(DWORD));
  props->Release();
}

void Calvadex::UpdatePositionEstimate() {
  if (m_State != State_Running) return;
  REFERENCE_TIME now = 0;
  if (GetStreamTime(&now) != S_OK) return;
  if (m_llEstimateStartPos < 0) {
    m_llEstimateStartPos = m_llDeliveredPos;
    m_llEstimateStartTime = now;
  } else if (now > m_llEstimateStartTime) {
    m_llBytesPerSecond = (m_llDeliveredPos - m_llEstimateStartPos) * 10000000LL / (now - m_llEstimateStartTime);
  }
}

// ---- Joins ----------------------------------------------------------------------------------------

void Calvadex::ResetBrokenLinkState() {
  m_firstGop.clear();
  m_firstGop.resize(m_info.GetStreamCount());
}

void Calvadex::MarkFirstGopBroken(BYTE *data, LONG n, int index) {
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
    if (p + 3 < saved) continue;  // looked at with the earlier buffer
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

// ---- The worker's step ------------------------------------------------------------------------------

HRESULT Calvadex::FillAndDeliver() {
  IMediaSample *sample = nullptr;
  HRESULT hr = GetFreeSample(&sample, nullptr, nullptr, AM_GBF_NOWAIT);
  if (hr != S_OK || !sample) {
    if (sample) sample->Release();
    WaitForSampleOrRequest(FALSE, INFINITE);
    return S_OK;
  }
  HANDLE handles[2] = {m_hSeek, GetRequestHandle()};
  m_csDelivery.Lock();
  if (m_bEndDelivered) {
    // Every input is finished: idle until a seek or a command.
    sample->Release();
    m_csDelivery.Unlock();
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return S_OK;
  }
  CMpegPacket packet;
  sample->GetPointer(&packet.data);
  ReadNextPacket(&packet);
  if (packet.length > 0) {
    const LONGLONG time = GetSampleTime(packet, m_llStartStamp);
    StampSample(sample, &packet);
    PrepareSample(sample, packet.data, packet.length);
    UpdatePositionEstimate();
    auto *pin = static_cast<CMpegStreamPin *>(GetStreamPin(packet.streamIndex));
    hr = pin ? pin->DeliverAt(sample, time) : S_OK;
    sample->Release();
    m_csDelivery.Unlock();
    if (hr == S_OK) return S_OK;
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return S_OK;
  }
  sample->Release();
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndOfStream();
  m_bEndDelivered = true;
  m_csDelivery.Unlock();
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return S_OK;
}

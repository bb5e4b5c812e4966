/*
 * Multiplexes the input streams one output unit at a time. FillBuffer asks WriteUnit for a unit.
 * WriteUnit uses ChooseStream to pick a stream: each stream's decoder-buffer model is drained to
 * the current pack-slot time, and the ready stream with the earliest store time wins. It then
 * writes a startup, padding, navigation or stream pack, or lets a pack slot pass. In transport
 * output the unit is staged in m_tsStage and handed out as packets over later calls, with PCR-only
 * and table packets placed between them. DeliverUnits drives FillBuffer into a sink and finishes
 * the run once; Reset must precede each run, and the first failure recorded by Fail stops every
 * later FillBuffer.
 */
#include "filters/mux/CMuxEngine.h"

#include <algorithm>
#include <cstring>

namespace {

// A stream may run this far (90 kHz) ahead of the clock when its buffer
// model has nothing to decode.
constexpr LONGLONG kLookAhead = 30000;

}  // namespace

// The qualified call runs the base Reset, so per-run state and the PID table start from the empty
// stream table.
CMuxEngine::CMuxEngine() : m_payload(MIN_BUFFER), m_tsStage(MIN_BUFFER), m_unitBuffer(MIN_BUFFER) {
  m_audioCursor.fill(-1);
  CMuxEngine::Reset();
}

CMuxEngine::~CMuxEngine() = default;

// An out-of-range index is ignored, but the prepared PAT and PMT are still marked for rebuilding,
// because any table change can alter them.
void CMuxEngine::SetStream(int index, CMuxStream *stream) {
  if (index >= 0 && index < MAX_INPUTS) m_streams[static_cast<size_t>(index)] = stream;
  m_bPsiBuilt = false;
}

CMuxStream *CMuxEngine::GetStream(int index) const {
  return index >= 0 && index < MAX_INPUTS ? m_streams[static_cast<size_t>(index)] : nullptr;
}

bool CMuxEngine::IsValidStream(int index) const {
  const CMuxStream *s = GetStream(index);
  return s && s->GetKind() != 0;
}

// Counts records from index 0 up to the first null slot, so a record placed after a gap is not
// counted by any loop that uses this count.
int CMuxEngine::GetInputCount() {
  int n = 0;
  while (n < MAX_INPUTS && m_streams[static_cast<size_t>(n)]) ++n;
  return n;
}

// Only the counted records are searched; a record of kind 0 is skipped, and -1 means no input is
// connected.
int CMuxEngine::GetFirstConnectedInput() {
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i)
    if (IsValidStream(i)) return i;
  return -1;
}

// Keeps only the first failure; later failures are dropped until Reset restores S_OK.
void CMuxEngine::Fail(HRESULT hr) {
  if (SUCCEEDED(m_hrError)) m_hrError = hr;
}

// ---- run control ---------------------------------------------------------------------

void CMuxEngine::Reset() {
  m_bEnded = 0;
  m_dwPackCounter = 0;
  m_llScr = 0;
  m_hrError = S_OK;
  m_dwKindsWritten = m_dwLastPictureType = 0;
  m_llLastPts = m_llLastDts = MUX_NO_TIME;
  m_nChosen = -1;
  // Counts valid streams so that the PID table below gets exactly one entry per stream.
  int valid = 0;
  m_nFirstVideo = -1;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    CMuxStream *s = m_streams[static_cast<size_t>(i)];
    if (!s || s->GetKind() == 0) continue;
    ++valid;
    s->bEndOfStream = 0;
    s->bFinished = 0;
    s->ullBytesWritten = 0;
    s->llStdFullness = 0;
    s->dwLpcmFrameCounter = 0;
    s->stdUnits.clear();
    s->llPts = s->llDts = MUX_NO_TIME;
    // Only this first MPEG video stream's pictures are tracked in VOBU records (see WriteUnit).
    if (m_nFirstVideo < 0 && s->GetKind() == MUXKIND_MPEG_VIDEO) m_nFirstVideo = i;
  }
  m_llBytesWritten = 0;
  m_dwUnitsWritten = 0;
  m_lPayloadPos = m_lPayloadLen = 0;
  m_vobus.clear();
  m_audioUnits.clear();
  m_llMinVideoPts = INT64_MAX;
  m_llMaxVideoEnd = INT64_MIN;
  m_wVobId = 1;
  m_bCellId = 1;
  m_audioCursor.fill(-1);
  m_dwPrevPictureType = 0;
  m_dwRefEndPack = 0;
  m_llFrameDuration = 3600;

  m_lTsPending = 0;
  m_lTsRead = 0;
  m_lTsPayloadStart = 0;
  m_nTsStream = -1;
  m_dwTsPackets = 0;
  // PID slots are PAT, PMT, then streams in table order; e.g. three valid streams give 0x0000,
  // 0x0010, 0x0011, 0x0012, 0x0013, each with its own continuity counter.
  m_pids.assign(static_cast<size_t>(2 + valid), 0);
  m_pids[0] = PID_PAT;
  m_pids[1] = PID_PMT;
  for (int k = 0; k < valid; ++k) m_pids[static_cast<size_t>(k + 2)] = static_cast<WORD>(PID_FIRST_STREAM + k);
  m_continuity.assign(m_pids.size(), 0);
  m_wLastPid = 0xFFFF;
  m_bPsiBuilt = false;
  m_llLastPcr = MUX_NO_TIME;
  m_bPcrOnlyDue = false;
  m_llLastTables = MUX_NO_TIME;
  m_bTablesUntimed = false;
  m_dwTablesPacket = m_dwPcrPacket = 0;
  m_nTablesDue = 0;
}

// Marks the run as ended. With DVD navigation it also closes the last VOBU's reference-picture
// list and settles the audio sync entries.
void CMuxEngine::EndRun() {
  m_bEnded = 1;
  if (!m_settings.DvdNavigation()) return;
  // The stream's last reference picture ends in its last video pack: no
  // later unit begins to say so.
  if (!m_vobus.empty() && (m_dwPrevPictureType == MUX_PICTURE_I || m_dwPrevPictureType == MUX_PICTURE_P)) {
    VobuRecord &record = m_vobus.back();
    for (DWORD &ref : record.adwRefEnd) {
      if (ref == 0) {
        // Stored relative to the VOBU's navigation pack; e.g. a last reference pack of 120 and a
        // navigation pack number of 100 give 20, written into the first empty slot of the three.
        ref = m_dwRefEndPack - record.dwNavPackNumber;
        break;
      }
    }
    // Cleared so a second EndRun does not write the same reference end again.
    m_dwPrevPictureType = 0;
  }
  SettleAudioSync();
}

bool CMuxEngine::AnyUnfinished() {
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i)
    if (IsValidStream(i) && !m_streams[static_cast<size_t>(i)]->bFinished) return true;
  return false;
}

LONGLONG CMuxEngine::FillBuffer(BYTE *buffer) {
  // The reporting fields describe only the unit this call writes, so they start empty.
  m_dwKindsWritten = 0;
  m_dwLastPictureType = 0;
  if (FAILED(m_hrError)) return -1;
  const bool transport = m_settings.dwOutputType == MUX_OUTPUT_MPEG2_TRANSPORT;
  // Only at the very start of a transport run: before any packet or unit has been written and
  // before the run has ended.
  if (transport && m_dwTsPackets == 0 && m_dwUnitsWritten == 0 && !m_bEnded) {
    // The program map must fit one packet; a run that cannot send it fails at once.
    if (!m_bPsiBuilt && !BuildPsiPackets()) return -1;
  }
  // While a staged unit, a due PCR or due tables remain, each call returns one of those packets
  // and writes no new unit.
  if (transport && (m_lTsPending > 0 || m_bPcrOnlyDue || m_nTablesDue > 0)) return WriteTsPacket(buffer);
  BYTE *target = transport ? m_tsStage.data() : buffer;
  // Cleared so that a call writing nothing reports no payload.
  m_lPayloadPos = m_lPayloadLen = 0;
  const LONG n = WriteUnit(target);
  if (FAILED(m_hrError)) return -1;
  if (n <= 0) {
    // A pack slot passed without data; the PCR still has to go out.
    if (transport && m_bPcrOnlyDue) return WriteTsPacket(buffer);
    return n;
  }
  m_llBytesWritten += n;
  m_dwUnitsWritten += 1;
  // Keeps the open VOBU's pack count current; e.g. a navigation pack number of 100 with 105 units
  // written gives 5.
  if (m_settings.DvdNavigation() && !m_vobus.empty())
    m_vobus.back().dwPackCount = m_dwUnitsWritten - m_vobus.back().dwNavPackNumber;
  if (transport) {
    // The unit just written now waits in m_tsStage, and WriteTsPacket cuts it into packets from
    // read position 0 on.
    m_lTsPending = n;
    m_lTsRead = 0;
    m_lTsPayloadStart = m_lPayloadPos;
    m_nTsStream = m_nChosen;
    // The payload position referred to the staging buffer, not to `buffer`, so it is not reported.
    m_lPayloadPos = m_lPayloadLen = 0;
    // A unit on another PID carries no PCR: send one on its own, after the
    // unit's tables, when the last is getting old, or when the next one
    // could come too late to keep the tables 100 ms apart (a table's time
    // lies between the PCRs around it).
    if (GetStreamPid(m_nTsStream) != PID_FIRST_STREAM && (PcrDue(m_llScr) || TablesDue(m_llLastPcr + 3600))) {
      m_bPcrOnlyDue = true;
      m_llPcrOnlyValue = m_llScr;
    }
    return WriteTsPacket(buffer);
  }
  return n;
}

// Loops until a unit is written, the run ends, or a stop is needed. Each pass with no chosen
// stream advances the pack counter, which moves the drain time in DrainStd, so waiting streams
// become writable.
LONG CMuxEngine::WriteUnit(BYTE *target) {
  m_nChosen = -1;
  if (m_bEnded) return 0;
  const DWORD type = m_settings.dwOutputType;
  if (type == MUX_OUTPUT_ELEMENTARY) return CopyElementary(target);
  for (;;) {
    int chosen = -1;
    if ((type == MUX_OUTPUT_MPEG1_SYSTEM || type == MUX_OUTPUT_MPEG2_PROGRAM) && !m_settings.DvdNavigation()) {
      // Program and system streams without DVD navigation open with a video startup pack in slot 0
      // and an audio startup pack in slot 1.
      if (m_dwPackCounter == 0) {
        m_dwKindsWritten |= 2;
        return WriteVideoStartupPack(target);
      }
      if (m_dwPackCounter == 1) {
        m_dwKindsWritten |= 4;
        return WriteAudioStartupPack(target);
      }
    }
    if (ChooseStream(&chosen) != 0) return -1;
    if (chosen < 0) {
      if (GetInputCount() == 0 || !AnyUnfinished()) {
        EndRun();
        return 0;
      }
      if (m_settings.fPackTime < 1) {
        // Without a pack time no slot would ever pass.
        Fail(E_UNEXPECTED);
        return -1;
      }
      if (m_settings.bVcdPacking) return WritePaddingPack(target);
      if (type == MUX_OUTPUT_MPEG2_TRANSPORT) {
        // The slot's clock time; e.g. pack counter 10 with a pack time of 600 gives 6000.
        const LONGLONG slot = static_cast<LONGLONG>(m_dwPackCounter * static_cast<double>(m_settings.fPackTime));
        if (PcrDue(slot) || TablesDue(slot)) {
          // The slot carries an adaptation-field-only packet with the PCR,
          // after the tables when sparse units leave them too far apart.
          m_dwPackCounter += 1;
          m_llScr = slot;
          m_bPcrOnlyDue = true;
          m_llPcrOnlyValue = slot;
          // 2 asks for both PAT and PMT ahead of the PCR-only packet.
          if (TablesDue(slot)) m_nTablesDue = 2;
          return 0;
        }
      }
      m_dwPackCounter += 1;
      continue;
    }
    m_nChosen = chosen;
    CMuxStream *s = m_streams[static_cast<size_t>(chosen)];
    // A DVD run opens with a navigation pack, whatever is written first.
    if (m_settings.DvdNavigation() && m_vobus.empty()) return BeginVobu(target, chosen, true);
    const bool video = s->GetKind() == MUXKIND_MPEG_VIDEO;
    if (video && m_settings.DvdNavigation()) {
      // A negative answer means no new VOBU starts here, and the video pack is written as usual.
      const LONG nav = BeginVobu(target, chosen, false);
      if (nav >= 0) return nav;
    }
    m_dwKindsWritten |= video ? 2 : 4;
    const LONG r = WriteStreamPack(target, chosen);
    if (r < 0) return -1;
    if (r == 0) continue;  // a transport stream ended without a unit
    // VOBUs track only packs that carried payload.
    if (m_settings.DvdNavigation() && m_lPayloadLen > 0) {
      if (video && chosen == m_nFirstVideo) TrackVideoInVobu(chosen);
      if (!video) TrackAudioInVobu(chosen);
    }
    return r;
  }
}

// Copies up to 2,048 bytes of the first connected input unchanged. -1 stops delivery until more
// data arrives, unless the input has ended. A read of nothing finishes the stream and the run.
LONG CMuxEngine::CopyElementary(BYTE *target) {
  const int first = GetFirstConnectedInput();
  if (first < 0) {
    EndRun();
    return 0;
  }
  m_nChosen = first;
  CMuxStream *s = m_streams[static_cast<size_t>(first)];
  // A video stream is read from its first I picture on.
  if (!s->bEndOfStream && (!StreamHasUnit(first, 2048) || (s->pVideoStore && s->pVideoStore->IsStarting())))
    return -1;
  const LONG r = s->pStore ? s->pStore->ReadUnit(target, 2048, nullptr, nullptr, true, true) : 0;
  if (r <= 0) {
    s->bFinished = 1;
    EndRun();
    return 0;
  }
  s->ullBytesWritten += static_cast<ULONGLONG>(r);
  m_lPayloadPos = 0;
  m_lPayloadLen = r;
  return r;
}

bool CMuxEngine::AnyMaterialWritten() const {
  for (int i = 0; i < MAX_INPUTS; ++i)
    if (IsValidStream(i) && m_streams[static_cast<size_t>(i)]->ullBytesWritten > 0) return true;
  return false;
}

// Each unit goes to the sink at the running byte total. A stop caused only by missing data returns
// GetError(), which is then S_OK. Ending happens once per state: the no-material check also counts
// units written before a flush (bMaterialWritten), and DVD runs rewrite their navigation packs
// before EndOfStream.
HRESULT CMuxEngine::DeliverUnits(IMuxSink &sink, MuxDeliveryState &state) {
  for (;;) {
    const LONGLONG n = FillBuffer(m_unitBuffer.data());
    if (n > 0) {
      const HRESULT hr = sink.WriteUnit(state.llBytesDelivered, m_unitBuffer.data(), static_cast<LONG>(n));
      if (FAILED(hr)) return hr;
      state.llBytesDelivered += n;
      continue;
    }
    if (n < 0) return m_hrError;
    if (m_bEnded && !state.bEndOfStreamSent) {
      state.bEndOfStreamSent = true;
      // Nothing written is no output: the sink is not told it is complete.
      if (!state.bMaterialWritten && !AnyMaterialWritten()) return MUX_E_NO_MATERIAL;
      if (m_settings.DvdNavigation()) {
        const HRESULT hr = RewriteNavPacks(sink);
        if (FAILED(hr)) return hr;
      }
      return sink.EndOfStream();
    }
    return S_OK;
  }
}

// ---- stream choice -------------------------------------------------------------------

bool CMuxEngine::StreamHasUnit(int stream, LONG n) {
  const CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  return s->pStore && s->pStore->HasUnit(n);
}

// Removes from the buffer model each complete, timed unit whose decode time lies before the
// current slot time; e.g. a unit decoded at 5000 leaves at slot time 6000 and its size comes off
// the fullness, which is clamped at 0. Returns true only when no complete timed unit is still
// waiting to decode.
bool CMuxEngine::DrainStd(int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const LONGLONG now = static_cast<LONGLONG>(m_dwPackCounter * static_cast<double>(m_settings.fPackTime));
  bool waiting = false;
  for (auto it = s->stdUnits.begin(); it != s->stdUnits.end();) {
    const bool decodable = it->bComplete && it->lSize >= 0;
    const bool timed = IsValidTime(it->llDecodeTime);
    // A complete unit without a decode time leaves with the units before it;
    // it would otherwise hold its bytes in the model for ever.
    const bool untimedFront = decodable && !timed && it == s->stdUnits.begin();
    if ((decodable && timed && it->llDecodeTime < now) || untimedFront) {
      s->llStdFullness = std::max<LONGLONG>(0, s->llStdFullness - it->lSize);
      it = s->stdUnits.erase(it);
      continue;
    }
    if (decodable && timed) waiting = true;
    ++it;
  }
  return !waiting;
}

// True when the packet would push fullness past the buffer size; e.g. size 4096, fullness 3000 and
// 2000 bytes give 5000, which overflows.
bool CMuxEngine::WouldOverflow(int stream, LONG bytes) {
  const CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  return static_cast<LONGLONG>(s->dwStdBufferSize) < s->llStdFullness + bytes;
}

// With the caller's loop passing the new index as a and the best so far as b, ties keep the lower
// index.
int CMuxEngine::EarlierStream(int a, int b) {
  if (b < 0) return a;
  auto time = [this](int i) {
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    return s->pStore ? s->pStore->GetLastTime() : MUX_NO_TIME;
  };
  return time(a) < time(b) ? a : b;
}

bool CMuxEngine::VideoUnitReady(int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  // Only an MPEG video stream that has not ended has to wait for a whole picture unit.
  if (s->GetKind() != MUXKIND_MPEG_VIDEO || s->bEndOfStream) return true;
  return s->pVideoStore && s->pVideoStore->IsUnitReady(static_cast<LONG>(s->dwPackSize));
}

// First pass: among the streams whose models have drained, the one with the earliest store time is
// written if it has a full packet or has ended. Otherwise 1 stops delivery to wait for input.
int CMuxEngine::ChooseStream(int *chosen) {
  *chosen = -1;
  bool ready = false;
  int best = -1;
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i) {
    if (!IsValidStream(i) || m_streams[static_cast<size_t>(i)]->bFinished) continue;
    if (!DrainStd(i)) continue;
    ready = true;
    best = EarlierStream(i, best);
  }
  if (best >= 0) {
    const CMuxStream *s = m_streams[static_cast<size_t>(best)];
    if (s->bEndOfStream || (StreamHasUnit(best, PayloadCapacity(best)) && VideoUnitReady(best))) *chosen = best;
  }
  if (*chosen < 0 && ready) return 1;
  // No model has drained, so any stream whose next packet fits its buffer may go ahead by up to
  // kLookAhead. If that stream lacks data, 0 with no choice lets the slot pass.
  if (!ready) {
    int best2 = -1;
    for (int i = 0; i < count; ++i) {
      if (!IsValidStream(i) || m_streams[static_cast<size_t>(i)]->bFinished) continue;
      if (WouldOverflow(i, PayloadCapacity(i))) continue;
      best2 = EarlierStream(i, best2);
    }
    if (best2 >= 0) {
      const CMuxStream *s = m_streams[static_cast<size_t>(best2)];
      if (!s->bEndOfStream && !(StreamHasUnit(best2, PayloadCapacity(best2)) && VideoUnitReady(best2))) return 0;
      const LONGLONG last = s->pStore ? s->pStore->GetLastTime() : MUX_NO_TIME;
      // E.g. an SCR of 90000 allows a stream whose last time is at most 119999.
      if (last < m_llScr + kLookAhead) *chosen = best2;
    }
  }
  if (*chosen >= 0) return 0;
  return ready ? 1 : 0;
}

// The store grows only when the sample is larger than the free space and the stream cannot yet
// fill a packet, so no later write could make room. Other refusals return false so the caller can
// retry after a delivery step.
bool CMuxEngine::AddToStore(int stream, const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime) {
  CMuxStream *s = GetStream(stream);
  if (!s || !s->pStore) return false;
  CTimeCycleMemory *store = s->pStore.get();
  if (store->AddMemory(data, length, pts, frameTime)) return true;
  if (length <= 0 || FAILED(m_hrError)) return false;
  // Room comes only from the engine writing a packet of this stream; when
  // the store cannot offer one, waiting would be for ever.
  if (length <= store->GetFree() ||
      (StreamHasUnit(stream, PayloadCapacity(stream)) && VideoUnitReady(stream)))
    return false;
  const LONGLONG need = static_cast<LONGLONG>(store->GetTotalCount()) + length;
  LONGLONG capacity = std::max<LONGLONG>(store->GetCapacity(), MUX_STORE_MEMORY);
  while (capacity < need) capacity *= 2;
  // Tested against the need itself, before the cap below, so a cap that would be too small fails
  // the run instead.
  if (need > MUX_STORE_MEMORY_LIMIT) {
    Fail(MUX_E_STORE_LIMIT);
    return false;
  }
  capacity = std::min<LONGLONG>(capacity, MUX_STORE_MEMORY_LIMIT);
  if (!store->Grow(static_cast<LONG>(capacity))) {
    Fail(E_OUTOFMEMORY);
    return false;
  }
  return store->AddMemory(data, length, pts, frameTime);
}

// Picks a refused, unfinished input whose thread also feeds another valid stream. It is chosen
// when every valid stream on any other thread has a thread that is stuck, meaning that thread
// holds a locked stream or all its streams have ended. For example, thread A has streams 0 and 1
// and thread B has a locked stream 2; a refused stream 0 is then chosen.
bool CMuxEngine::ChooseRefusedInput(int *chosen) {
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i) {
    if (!IsValidStream(i)) continue;
    CMuxStream *si = m_streams[static_cast<size_t>(i)];
    if (!si->bRefused || si->bFinished) continue;
    const DWORD t = si->dwThreadId;
    bool shared = false;
    for (int k = 0; k < count && !shared; ++k)
      shared = k != i && IsValidStream(k) && m_streams[static_cast<size_t>(k)]->dwThreadId == t;
    if (!shared) continue;
    // The threads other than t that cannot bring data now.
    std::vector<DWORD> stuck;
    auto add = [&stuck](DWORD id) {
      // The list holds each thread once and stops at 99 entries.
      if (std::find(stuck.begin(), stuck.end(), id) == stuck.end() && stuck.size() < 99) stuck.push_back(id);
    };
    for (int k = 0; k < count; ++k) {
      if (!IsValidStream(k)) continue;
      const CMuxStream *sk = m_streams[static_cast<size_t>(k)];
      const DWORD tk = sk->dwThreadId;
      if (tk == t) continue;
      if (sk->bLocked) add(tk);
      if (sk->bEndOfStream) {
        bool allEnded = true;
        for (int j = 0; j < count && allEnded; ++j)
          if (IsValidStream(j) && m_streams[static_cast<size_t>(j)]->dwThreadId == tk)
            allEnded = m_streams[static_cast<size_t>(j)]->bEndOfStream != 0;
        if (allEnded) add(tk);
      }
    }
    bool allStuck = true;
    for (int k = 0; k < count && allStuck; ++k) {
      if (!IsValidStream(k)) continue;
      const DWORD tk = m_streams[static_cast<size_t>(k)]->dwThreadId;
      if (tk != t) allStuck = std::find(stuck.begin(), stuck.end(), tk) != stuck.end();
    }
    if (allStuck) {
      *chosen = i;
      si->bRefused = 0;
      return true;
    }
  }
  return false;
}

// ---- settings helpers ----------------------------------------------------------------

DWORD CMuxEngine::DefaultStdBufferSize(DWORD kind, bool mpeg2Video, DWORD outputType) {
  switch (kind) {
    case MUXKIND_MPEG_AUDIO:
      return 4096;
    case MUXKIND_AC3:
    case MUXKIND_DTS:
    case MUXKIND_DVD_LPCM:
    case MUXKIND_PCM:
      return 59392;
    case MUXKIND_MPEG_VIDEO:
      if (outputType == MUX_OUTPUT_MPEG1_SYSTEM || (outputType == MUX_OUTPUT_ELEMENTARY && !mpeg2Video)) return 47104;
      return 147456;
    default:
      return 0;
  }
}

// Rate in bytes per second. Summed bit rates, scaled by largest pack over smallest payload, plus
// 10; e.g. 6,000,000 bit/s with a 2048-byte pack and a 2000-byte payload gives 768,010, rounded up
// to 768,050. The program pack time is then 2048 × 90000 / 768050 = 239.
void CMuxEngine::ComputeMuxRate(LONG upstreamMuxRate) {
  MuxSettings &st = m_settings;
  st.dwMuxRate = 0;
  st.fPackTime = 0;
  st.llStartDelay = 0;
  // 64-bit throughout: high-rate and VBR streams (bit_rate 0x3FFFF) overflow 32 bits.
  ULONGLONG sum = 0, largestPack = 0, smallestCapacity = 2352;
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    sum += s->dwBitRate;
    largestPack = std::max<ULONGLONG>(largestPack, s->dwPackSize);
    const LONG c = PayloadCapacity(i);
    if (c > 0) smallestCapacity = std::min<ULONGLONG>(smallestCapacity, static_cast<ULONGLONG>(c));
  }
  const ULONGLONG computed = smallestCapacity ? (sum / 8) * largestPack / smallestCapacity + 10 : 10;
  LONGLONG upstream = upstreamMuxRate;
  if (upstream <= 0) {
    if (st.dwOutputType == MUX_OUTPUT_MPEG1_SYSTEM) upstream = 176400;
    if (st.dwOutputType == MUX_OUTPUT_MPEG2_PROGRAM || st.dwOutputType == MUX_OUTPUT_MPEG2_TRANSPORT) upstream = 280000;
  }
  ULONGLONG rate = std::max<ULONGLONG>(upstream > 0 ? static_cast<ULONGLONG>(upstream) : 0, computed);
  if (rate % 50) rate = (rate / 50 + 1) * 50;
  // The pack header carries rate / 50 in 22 bits.
  rate = std::min<ULONGLONG>(rate, 0x3FFFFFull * 50);
  st.dwMuxRate = static_cast<DWORD>(rate);
  ULONGLONG packTime = 0;
  if (st.dwOutputType == MUX_OUTPUT_MPEG1_SYSTEM)
    packTime = 211680000ull / rate;
  else if (st.dwOutputType == MUX_OUTPUT_MPEG2_PROGRAM || st.dwOutputType == MUX_OUTPUT_MPEG2_TRANSPORT)
    packTime = largestPack * 90000ull / rate;
  // The clock has to move on with every pack slot, however high the rate.
  if (st.dwOutputType != MUX_OUTPUT_ELEMENTARY && packTime == 0) packTime = 1;
  st.fPackTime = static_cast<float>(packTime);
  double delay = 0;
  for (int i = 0; i < count; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    const LONG c = PayloadCapacity(i);
    if (c <= 0) continue;
    // Each stream adds pack time × buffer size × 0.75 / payload, truncated at every step; e.g. 239
    // × 4096 × 0.75 / 2000 adds 367.
    delay = static_cast<double>(static_cast<LONGLONG>(delay + static_cast<double>(st.fPackTime) * s->dwStdBufferSize *
                                                                  0.75 / c));
  }
  st.llStartDelay = static_cast<LONGLONG>(delay);
}

// Bits 4 and 8 are always set when any stream is valid. Bit 2 needs no MPEG-2 video, no private
// kind and no DVD packing. Bit 1 needs a single stream and no DVD packing.
DWORD CMuxEngine::GetAllowedTypes() const {
  int n = 0;
  bool mpeg1 = true;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    ++n;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    if ((s->GetKind() == MUXKIND_MPEG_VIDEO && s->bMpeg2Video) || IsMuxPrivateKind(s->GetKind())) mpeg1 = false;
  }
  if (n == 0) return 0;
  DWORD mask = 4 | 8;
  if (mpeg1 && !m_settings.bDvdPacking) mask |= 2;
  if (n == 1 && !m_settings.bDvdPacking) mask |= 1;
  return mask;
}

// Counts the valid streams of each kind; a new input fits while its kind's count is below the
// limit, e.g. 7 AC-3 inputs allow one more and 8 do not. Unknown kinds always fail.
HRESULT CMuxEngine::CheckStreamLimit(DWORD kind) const {
  int video = 0, mpa = 0, ac3 = 0, dts = 0, lpcm = 0;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    switch (m_streams[static_cast<size_t>(i)]->GetKind()) {
      case MUXKIND_MPEG_VIDEO: ++video; break;
      case MUXKIND_MPEG_AUDIO: ++mpa; break;
      case MUXKIND_AC3: ++ac3; break;
      case MUXKIND_DTS: ++dts; break;
      case MUXKIND_DVD_LPCM:
      case MUXKIND_PCM: ++lpcm; break;
      default: break;
    }
  }
  // Private sub-stream ids hold 8 streams per kind: 0x80-0x87 AC-3,
  // 0x88-0x8F DTS, 0xA0-0xA7 LPCM.
  switch (kind) {
    case MUXKIND_MPEG_VIDEO: return video >= 15 ? E_FAIL : S_OK;
    case MUXKIND_MPEG_AUDIO: return mpa >= 15 ? E_FAIL : S_OK;
    case MUXKIND_AC3: return ac3 >= 8 ? E_FAIL : S_OK;
    case MUXKIND_DTS: return dts >= 8 ? E_FAIL : S_OK;
    case MUXKIND_DVD_LPCM:
    case MUXKIND_PCM: return lpcm >= 8 ? E_FAIL : S_OK;
    default: return E_FAIL;
  }
}

// Assigns ids in table order; e.g. the third MPEG audio stream gets 0x1C2. A stream beyond a
// kind's range keeps the range's last id and the result becomes E_FAIL. Kinds not listed take the
// 0xA0 sub-stream range, and audio kinds are numbered from 0 in order.
HRESULT CMuxEngine::AssignStreamIds() {
  int video = 0, mpa = 0, ac3 = 0, dts = 0, lpcm = 0;
  DWORD audioNumber = 0;
  HRESULT hr = S_OK;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    CMuxStream *s = m_streams[static_cast<size_t>(i)];
    s->bSubStreamId = 0;
    switch (s->GetKind()) {
      case MUXKIND_MPEG_VIDEO:
        s->dwStreamId = 0x1E0 + static_cast<DWORD>(std::min(video++, 15));
        if (video > 16) hr = E_FAIL;
        break;
      case MUXKIND_MPEG_AUDIO:
        s->dwStreamId = 0x1C0 + static_cast<DWORD>(std::min(mpa++, 31));
        if (mpa > 32) hr = E_FAIL;
        break;
      case MUXKIND_AC3:
        s->dwStreamId = 0x1BD;
        s->bSubStreamId = static_cast<BYTE>(0x80 + std::min(ac3++, 7));
        if (ac3 > 8) hr = E_FAIL;
        break;
      case MUXKIND_DTS:
        s->dwStreamId = 0x1BD;
        s->bSubStreamId = static_cast<BYTE>(0x88 + std::min(dts++, 7));
        if (dts > 8) hr = E_FAIL;
        break;
      default:
        s->dwStreamId = 0x1BD;
        s->bSubStreamId = static_cast<BYTE>(0xA0 + std::min(lpcm++, 7));
        if (lpcm > 8) hr = E_FAIL;
        break;
    }
    if (IsMuxAudioKind(s->GetKind())) s->dwAudioNumber = audioNumber++;
  }
  return hr;
}

/*
 * Works out what kind of MPEG data a file holds: an elementary video or audio stream, a program or
 * system stream, or a transport stream. It then keeps a list of stream records, and each record is
 * confirmed by probing its headers. Open copies the path and calls GetFileType. GetFileType
 * measures the file and finds where MPEG audio starts behind an ID3v2 tag and a Xing/Info/VBRI
 * frame. It then tries elementary detection, transport sync with a PSI scan and program choice,
 * AC-3/DTS by extension, program-stream enumeration, and an extension guess. Every probe reads
 * through CreateParser, which picks its parser from m_dwPacketType, so the kind must be set before
 * probing. For transport streams, m_table and the chosen program decide which streams are
 * enumerated.
 */
#include "stream/MpegInformation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "filters/common/AudioSyncInfo.h"
#include "stream/CDvdTitleSet.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/MpegUnitReader.h"
#include "stream/ProgramStreamParser.h"
#include "stream/StartCodeSearch.h"
#include "stream/TransportStreamParser.h"
#include "win32/mmreg.h"
#include "win32/win32.h"

using namespace mpeg_internal;

namespace {

// Indexed by the four-bit frame rate code of an MPEG video sequence header; entries are frames per
// second times 100, e.g. code 4 gives 2997 (29.97 fps); code 0 and codes of 9 or more give 0 in
// ProbeVideo.
constexpr DWORD kFrameRates[9] = {0, 2398, 2400, 2500, 2997, 3000, 5000, 5994, 6000};

// Matches the path's extension, without its dot, against ext. Only uppercase ASCII in the path is
// folded, so ext must be lowercase: "clip.AC3" matches "ac3", but "clip.ac3x" and "clip" do not.
bool ExtensionIs(LPCWSTR path, const char *ext) {
  if (!path) return false;
  LPCWSTR e = FindPathExtension(path);
  if (!e || *e != u'.') return false;
  ++e;
  for (; *ext; ++ext, ++e) {
    WCHAR c = *e;
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    if (c != static_cast<WCHAR>(*ext)) return false;
  }
  // The extension must end where ext ends, so a longer extension with the same prefix fails.
  return *e == 0;
}

// CRC-16, polynomial x^16 + x^15 + x^2 + 1, most significant bit first.
struct Crc16Table {
  WORD t[256];
  // Each entry is one byte, placed in the high half, shifted through eight rounds of the
  // polynomial, so Crc16 can consume a whole byte per step.
  Crc16Table() {
    for (int i = 0; i < 256; ++i) {
      WORD c = static_cast<WORD>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<WORD>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
      t[i] = c;
    }
  }
};

// Table-driven, starting from 0 with no final inversion; the table is built on the first call. Run
// over a block that ends with its own big-endian CRC, the result is 0, which is what ProbeAc3
// checks.
WORD Crc16(const BYTE *data, size_t n) {
  static const Crc16Table table;
  WORD crc = 0;
  for (size_t i = 0; i < n; ++i) crc = static_cast<WORD>((crc << 8) ^ table.t[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

}  // namespace

CMpegInformation::CMpegInformation() : m_pwszPath(nullptr), m_bQuiet(0), m_streams(FreeMpegStreamInfoItem) {
  ResetFileInfo();
}

CMpegInformation::~CMpegInformation() { Close(); }

// -1 in m_llFirstTsPacket means no transport packet was found (SelectProgram then seeks to 0); -1
// in m_dwChosenPmtPid means no PMT is chosen.
void CMpegInformation::ResetFileInfo() {
  m_dwPacketType = MPEG_STREAM_UNKNOWN;
  m_llFileSize = 0;
  m_llDataStart = 0;
  m_llDataEnd = 0;
  m_dwMuxRate = 0;
  m_llEarliestStart = 0;
  m_llFirstTsPacket = -1;
  m_dwReserved = static_cast<DWORD>(-1);
  m_wChosenTsid = 0;
  m_wChosenProgram = 0;
  m_dwChosenPmtPid = static_cast<DWORD>(-1);
}

// Close runs first, so records from an earlier file are dropped. If path is null or the copy
// cannot be allocated, m_pwszPath stays null and GetFileType returns
// MPEGINFO_E_INVALID_FILEHANDLE.
HRESULT CMpegInformation::Open(LPCWSTR path) {
  Close();
  if (path) {
    int n = lstrlenW(path);
    m_pwszPath = static_cast<LPWSTR>(LocalAlloc(LPTR, (n + 1) * sizeof(WCHAR)));
    if (m_pwszPath) std::memcpy(m_pwszPath, path, (n + 1) * sizeof(WCHAR));
  }
  m_dwPacketType = MPEG_STREAM_UNKNOWN;
  return GetFileType(m_pwszPath);
}

void CMpegInformation::Close() {
  if (m_pwszPath) LocalFree(m_pwszPath);
  m_pwszPath = nullptr;
  m_streams.DeleteAll();
  m_psi.Clear();
  m_table.Clear();
  ResetFileInfo();
}

// The caller owns the returned stream and deletes it, as GetFileType and GetSequenceHeader do;
// with no path there is nothing to open.
CBufferedStream *CMpegInformation::CreateReader() { return m_pwszPath ? OpenFileStream(m_pwszPath) : nullptr; }

// Returns SOURCE_MEDIA_UNKNOWN for every path.
MpegSourceMediaKind CMpegInformation::GetSourceMediaKind(LPCWSTR) { return SOURCE_MEDIA_UNKNOWN; }

// A set sink takes the message instead of the debug output; otherwise it is written as "caption:
// text".
void CMpegInformation::ShowMessage(LPCWSTR text, LPCWSTR caption) {
  if (m_messageSink) {
    m_messageSink(text, caption);
    return;
  }
  std::u16string line = std::u16string(caption) + u": " + text;
  OutputDebugStringW(line.c_str());
}

// ---- Stream list ---------------------------------------------------------------------

MPEGSTREAMINFO *CMpegInformation::GetStream(int index) const {
  return static_cast<MPEGSTREAMINFO *>(m_streams.GetAt(index));
}

// Compares pointers, not contents; -1 for a record not in the list, which RemoveStream ignores.
int CMpegInformation::IndexOf(const MPEGSTREAMINFO *record) const {
  for (int i = 0; i < m_streams.GetCount(); ++i)
    if (m_streams.GetAt(i) == record) return i;
  return -1;
}

int CMpegInformation::GetFirstVideoIndex() const {
  for (int i = 0; i < m_streams.GetCount(); ++i)
    if (IsVideoStream(GetStream(i))) return i;
  return -1;
}

int CMpegInformation::GetFirstAudioIndex() const {
  for (int i = 0; i < m_streams.GetCount(); ++i)
    if (IsAudioStream(GetStream(i))) return i;
  return -1;
}

// The record is zero-filled before InitMpegStreamInfo and appended at the end. On allocation
// failure nothing is added and null is returned.
MPEGSTREAMINFO *CMpegInformation::AddStreamRecord(BYTE streamId, BYTE subStreamId) {
  auto *record = static_cast<MPEGSTREAMINFO *>(AllocZeroedTaskMem(sizeof(MPEGSTREAMINFO)));
  if (!record) return nullptr;
  InitMpegStreamInfo(record, streamId, subStreamId);
  m_streams.Add(record);
  return record;
}

// Only the low byte of the source's stream id is passed on. The earliest start is recomputed
// because the copied start time may be earlier than any present.
MPEGSTREAMINFO *CMpegInformation::AddStreamRecordCopy(const MPEGSTREAMINFO *source) {
  if (!source) return nullptr;
  MPEGSTREAMINFO *record =
      AddStreamRecord(static_cast<BYTE>(source->dwStreamId & 0xFF), source->bSubStreamId);
  if (!record) return nullptr;
  CopyMpegStreamInfo(record, source);
  UpdateEarliestStart();
  return record;
}

void CMpegInformation::RemoveStream(int index) {
  if (index < 0 || index >= m_streams.GetCount()) return;
  m_streams.DeleteAt(index);
  UpdateEarliestStart();
}

// Negative start times count as unknown and are skipped, and ordering goes through CompareClock33
// rather than a plain less-than. Example: starts -1, 9000 and 4500 give 4500; with no known start
// the result is 0.
void CMpegInformation::UpdateEarliestStart() {
  bool any = false;
  LONGLONG earliest = 0;
  for (int i = 0; i < m_streams.GetCount(); ++i) {
    LONGLONG start = GetStream(i)->llStartTime;
    if (start < 0) continue;
    if (!any || CompareClock33(start, earliest) < 0) earliest = start;
    any = true;
  }
  m_llEarliestStart = any ? earliest : 0;
}

// ---- Parsers ------------------------------------------------------------------------------

CMpegParser *CMpegInformation::CreateParser(CBufferedStream *reader, DWORD kind) {
  // The caller frees the result with DeleteParser. System and program streams share one parser.
  // The transport parser is bound to m_table and m_wChosenProgram, so SelectProgram must have set
  // them first. Unknown kinds give null.
  if (!reader) return nullptr;
  switch (kind) {
    case MPEG_STREAM_ELEMENTARY:
      return new CMpegParser(reader, CMpegParser::KIND_ELEMENTARY);
    case MPEG_STREAM_SYSTEM:
    case MPEG_STREAM_PROGRAM:
      return new CProgramStreamParser(reader);
    case MPEG_STREAM_TRANSPORT:
      return new CTransportStreamParser(reader, m_table, m_wChosenProgram);
    default:
      return nullptr;
  }
}

void CMpegInformation::DeleteParser(CMpegParser *parser) { delete parser; }

// Reads from the reader's current position, so callers seek first. Returns the byte count, or -1
// when there is no reader or record, the kind is unknown, or no parser can be made.
LONG CMpegInformation::ReadStreamBytes(CBufferedStream *reader, const MPEGSTREAMINFO *record, BYTE *buffer,
                                       LONG length) {
  if (!reader || !record) return -1;
  switch (m_dwPacketType) {
    case MPEG_STREAM_UNKNOWN:
      return -1;
    case MPEG_STREAM_ELEMENTARY:
      // Raw bytes for elementary files; a length below 1 reads 2048 bytes, so the buffer must hold
      // that many.
      return static_cast<LONG>(reader->Read(buffer, static_cast<DWORD>(length < 1 ? 2048 : length)));
    default: {
      // A fresh parser is made on each call, so no parse state carries over between calls.
      CMpegParser *parser = CreateParser(reader, m_dwPacketType);
      if (!parser) return -1;
      LONG got = 0;
      if (length < 1) {
        got = parser->ReadStreamData(buffer, 0, record);
      } else {
        // Keeps asking the parser until length bytes are gathered or it returns 0 or less; a short
        // result means the payload ran out.
        while (got < length) {
          LONG n = parser->ReadStreamData(buffer + got, length - got, record);
          if (n <= 0) break;
          got += n;
        }
      }
      DeleteParser(parser);
      return got;
    }
  }
}

// ---- Kind detection --------------------------------------------------------------------------

void CMpegInformation::AddProbedStream(CBufferedStream *reader, BYTE streamId, BYTE subStreamId, int probe) {
  // The kind is set before probing because the probes build their parsers from it. Probe 0 is
  // video, 1 is MPEG audio rejecting a zero frame length, 2 is MPEG audio accepting it, 3 is AC-3
  // and 4 is DTS. Any other number fails.
  m_dwPacketType = MPEG_STREAM_ELEMENTARY;
  MPEGSTREAMINFO *record = AddStreamRecord(streamId, subStreamId);
  bool ok = false;
  if (record) {
    reader->Seek(0, 0);
    switch (probe) {
      case 0: ok = ProbeVideo(reader, record); break;
      case 1: ok = ProbeMpegAudio(reader, record, false); break;
      case 2: ok = ProbeMpegAudio(reader, record, true); break;
      case 3: ok = ProbeAc3(reader, record); break;
      case 4: ok = ProbeDts(reader, record); break;
    }
  }
  // A failed probe removes the record again and resets the kind, so the next detection step starts
  // clean.
  if (!ok) {
    if (record) RemoveStream(IndexOf(record));
    m_dwPacketType = MPEG_STREAM_UNKNOWN;
  }
}

// Returns 0 when the file has no valid tag, so audio then starts at byte 0.
LONGLONG CMpegInformation::Id3v2TagSize(CBufferedStream *reader) {
  // "ID3", major and minor version (never FF), flags, then the body size in
  // four 7-bit bytes; a footer (flag 0x10) adds another 10 bytes.
  BYTE h[10] = {};
  reader->Seek(0, 0);
  if (reader->Read(h, 10) != 10 || h[0] != 'I' || h[1] != 'D' || h[2] != '3') return 0;
  // Rejects FF version bytes and any size byte with its top bit set, as those bytes carry only
  // seven bits each.
  if (h[3] == 0xFF || h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) return 0;
  // Example: size bytes 00 00 02 01 give body 2<<7 | 1 = 257, so the tag spans 267 bytes, or 277
  // with the footer flag.
  const LONGLONG body = (LONGLONG(h[6]) << 21) | (LONGLONG(h[7]) << 14) | (LONGLONG(h[8]) << 7) | h[9];
  return 10 + body + ((h[5] & 0x10) ? 10 : 0);
}

// Returns 0 unless the frame at position carries a Xing, Info or VBRI tag, so an ordinary first
// frame stays part of the audio.
LONGLONG CMpegInformation::InfoFrameSize(CBufferedStream *reader, LONGLONG position) {
  // The tag sits behind the side information of a layer III frame ("Xing",
  // "Info"; behind the CRC when there is one) or 32 bytes behind the header
  // ("VBRI"); other layers carry it at the same places.
  BYTE f[48] = {};
  if (reader->Seek(position, 0) < 0 || reader->Read(f, sizeof f) != static_cast<LONG>(sizeof f)) return 0;
  if (f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) return 0;
  int layer = 0;
  const int length = MpegAudioSyncInfo(f, nullptr, nullptr, nullptr, &layer);
  if (length <= 0) return 0;
  // mpeg1 tests for version bits 11. A clear protection bit means a 2-byte CRC follows the header.
  // Channel mode 3 is mono, which has shorter side information.
  const bool mpeg1 = (f[1] & 0x18) == 0x18, mono = (f[3] >> 6) == 3, crc = (f[1] & 0x01) == 0;
  // Example: MPEG-1 stereo without CRC gives 4 + 32 = 36, so "Xing" is looked for at byte 36.
  // MPEG-2 mono with CRC gives 4 + 2 + 9 = 15.
  const int side = 4 + (crc ? 2 : 0) + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
  auto tagAt = [&](int at, const char *tag) { return std::memcmp(f + at, tag, 4) == 0; };
  if (!tagAt(side, "Xing") && !tagAt(side, "Info") && !tagAt(36, "VBRI")) return 0;
  const int padding = (f[2] & 0x02) ? (layer == 1 ? 4 : 1) : 0;
  // The length is multiplied by 4 for layer 1, where padding is also 4 bytes; other layers pad by
  // one byte.
  return (layer == 1 ? length * 4 : length) + padding;
}

// Sets the byte range that holds stream data. By default this is the whole file. For transport
// streams it starts at the first packet. For an elementary file whose first record is MPEG audio,
// it starts behind the ID3v2/info frame and ends before an ID3v1 tag.
void CMpegInformation::FindDataExtent(CBufferedStream *reader, LONGLONG audioStart) {
  m_llDataStart = 0;
  m_llDataEnd = m_llFileSize;
  if (m_dwPacketType == MPEG_STREAM_TRANSPORT && m_llFirstTsPacket > 0) m_llDataStart = m_llFirstTsPacket;
  if (m_dwPacketType != MPEG_STREAM_ELEMENTARY || !IsMpegAudioStream(GetStream(0))) return;
  m_llDataStart = std::min(audioStart, m_llFileSize);
  // An ID3v1 tag: the last 128 bytes, starting with "TAG".
  BYTE tag[3] = {};
  // The tag counts only if it lies at or behind the data start, so a file shorter than 128 bytes,
  // or one whose tail is audio start, keeps its full end.
  if (m_llFileSize - 128 >= m_llDataStart && reader->Seek(m_llFileSize - 128, 0) >= 0 && reader->Read(tag, 3) == 3 &&
      tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G')
    m_llDataEnd = m_llFileSize - 128;
}

// Looks at the first four bytes for an MPEG video sequence header or an AC-3 sync word. MPEG audio
// sync is looked for at m_llDataStart instead. Returns true once a probe has succeeded; fewer than
// two readable bytes give false.
bool CMpegInformation::DetectElementaryStream(CBufferedStream *reader) {
  BYTE head[4] = {};
  reader->Seek(0, 0);
  if (reader->Read(head, 4) < 2) return false;
  BYTE audio[2] = {head[0], head[1]};
  if (m_llDataStart > 0) {
    // Behind an ID3v2 tag only MPEG audio is looked for.
    reader->Seek(m_llDataStart, 0);
    if (reader->Read(audio, 2) != 2) audio[0] = audio[1] = 0;
  }
  // A short read leaves the missing bytes at 0, so a two-byte file cannot pass as video.
  if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xB3) {
    AddProbedStream(reader, 0xE0, 0, 0);
  } else if (audio[0] == 0xFF && audio[1] >= 0xF0) {
    AddProbedStream(reader, 0xC0, 0, 1);
  }
  // AC-3 is tried only when nothing else matched, and only at the very start of the file, not
  // behind an ID3v2 tag.
  if (m_dwPacketType == MPEG_STREAM_UNKNOWN && head[0] == 0x0B && head[1] == 0x77) AddProbedStream(reader, 0xBD, 0x80, 3);
  return m_dwPacketType != MPEG_STREAM_UNKNOWN;
}

bool CMpegInformation::AnalyseProgramStream(CBufferedStream *reader, LPCWSTR path) {
  reader->Seek(0, 0);
  // Fails when no pack start code turns up in the limited search. Otherwise it steps back four
  // bytes so the parser begins at the pack header itself.
  if (!SeekToStartCodeLimited(reader, MakeStartCode(0xBA), true)) return false;
  LONGLONG pack = reader->Tell() - 4;
  reader->Seek(pack, 0);
  // The kind starts as a system stream and becomes a program stream only when the parser reports
  // pack syntax 2. Either way, streams found here are confirmed later in GetFileType.
  m_dwPacketType = MPEG_STREAM_SYSTEM;
  CProgramStreamParser parser(reader);
  CDvdTitleSet titleSet;
  // When the path opens as a DVD title set, the parser gets it for the duration of the
  // enumeration.
  if (path && SUCCEEDED(titleSet.Open(path))) parser.AttachTitleSet(&titleSet);
  parser.EnumerateStreams(&m_streams, 100);
  if (parser.GetPackSyntax() == 2) m_dwPacketType = MPEG_STREAM_PROGRAM;
  m_dwMuxRate = parser.GetProgramMuxRate();
  return true;
}

// Picks the probe for a record by its kind. MPEG audio accepts a zero frame length here. In
// private stream 1, sub-ids A0 to AF are LPCM, and an AC-3 record falls back to DTS when no AC-3
// frame passes. Anything else fails, and GetFileType drops that record.
bool CMpegInformation::ProbeByKind(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  reader->Seek(0, 0);
  if (IsVideoStream(record)) return ProbeVideo(reader, record);
  if (IsMpegAudioStream(record)) return ProbeMpegAudio(reader, record, true);
  if (record->dwStreamId != 0x1BD) return false;
  BYTE sub = record->bSubStreamId;
  if (sub >= 0xA0 && sub <= 0xAF) return ProbeLpcm(reader, record);
  if (IsAc3Stream(record)) {
    if (ProbeAc3(reader, record)) return true;
    reader->Seek(0, 0);
    return ProbeDts(reader, record);
  }
  return false;
}

HRESULT CMpegInformation::GetFileType(LPCWSTR path) {
  // When the caller passes m_pwszPath itself, as Open does, it is not copied again.
  if (path && path != m_pwszPath) {
    if (m_pwszPath) LocalFree(m_pwszPath);
    int n = lstrlenW(path);
    m_pwszPath = static_cast<LPWSTR>(LocalAlloc(LPTR, (n + 1) * sizeof(WCHAR)));
    if (m_pwszPath) std::memcpy(m_pwszPath, path, (n + 1) * sizeof(WCHAR));
  }
  CBufferedStream *reader = CreateReader();
  if (!reader) {
    m_dwPacketType = MPEG_STREAM_UNKNOWN;
    return MPEGINFO_E_INVALID_FILEHANDLE;
  }
  // A negative length from the reader is taken as an empty file.
  m_llFileSize = std::max<LONGLONG>(0, reader->GetLength());
  m_dwPacketType = MPEG_STREAM_UNKNOWN;
  // MPEG audio files often start with an ID3v2 tag and a Xing/Info/VBRI
  // frame; the audio probes read behind them (the other checks look at the
  // file start).
  LONGLONG audioStart = Id3v2TagSize(reader);
  // The info frame is looked for only when the ID3v2 tag leaves bytes behind it.
  if (audioStart < m_llFileSize) audioStart += InfoFrameSize(reader, audioStart);
  m_llDataStart = std::min(audioStart, m_llFileSize);
  m_llDataEnd = m_llFileSize;

  if (!DetectElementaryStream(reader)) {
    if (IsTransportStream(reader)) {
      m_dwPacketType = MPEG_STREAM_TRANSPORT;
      // A failed program choice, or a program with no streams, clears the list so the later
      // fallbacks start from an unknown kind.
      if (!SelectProgram(reader) || m_streams.GetCount() == 0) {
        m_streams.DeleteAll();
        m_dwPacketType = MPEG_STREAM_UNKNOWN;
      } else {
        reader->Seek(m_llFirstTsPacket, 0);
      }
    }
    // AC-3 and DTS files without a recognised start are tried by extension, e.g. "song.dts" runs
    // the DTS probe from byte 0.
    if (m_dwPacketType == MPEG_STREAM_UNKNOWN && ExtensionIs(path, "ac3")) AddProbedStream(reader, 0xBD, 0x80, 3);
    if (m_dwPacketType == MPEG_STREAM_UNKNOWN && ExtensionIs(path, "dts")) AddProbedStream(reader, 0xBD, 0x80, 4);
    if (m_dwPacketType == MPEG_STREAM_UNKNOWN) AnalyseProgramStream(reader, path);
    if (m_dwPacketType == MPEG_STREAM_UNKNOWN) {
      switch (GetSourceMediaKind(path)) {
        case SOURCE_MEDIA_MPEG_AUDIO:
          m_dwPacketType = MPEG_STREAM_ELEMENTARY;
          AddStreamRecord(0xC0, 0);
          break;
        case SOURCE_MEDIA_MPEG_VIDEO:
          m_dwPacketType = MPEG_STREAM_ELEMENTARY;
          AddStreamRecord(0xE0, 0);
          break;
        default:
          break;
      }
    }
    // The last resort for a file with an MPEG extension: MPEG audio is probed, and a zero frame
    // length is accepted.
    if (m_dwPacketType == MPEG_STREAM_UNKNOWN && path && HasMpegFileExtension(path))
      AddProbedStream(reader, 0xC0, 0, 2);
  }

  // Every stream is confirmed by its probe.
  for (int i = m_streams.GetCount() - 1; i >= 0; --i)
    if (!ProbeByKind(reader, GetStream(i))) m_streams.DeleteAt(i);
  // Runs after probing, because it checks what the first remaining record is.
  FindDataExtent(reader, audioStart);
  UpdateEarliestStart();
  // The reader is no longer needed; later reads open their own through CreateReader.
  delete reader;
  if (m_streams.GetCount() == 0) {
    m_dwPacketType = MPEG_STREAM_UNKNOWN;
    return MPEGINFO_E_NONE_TYPE;
  }
  return S_OK;
}

// ---- Probes ------------------------------------------------------------------------------------

bool CMpegInformation::ProbeVideo(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  // The parser searches this record's payload for the sequence header code. For packetised kinds,
  // ReadAtUnit starts from the packet holding it; for elementary files, from the code itself.
  reader->Seek(0, 0);
  CMpegParser *parser = CreateParser(reader, m_dwPacketType);
  if (!parser) return false;
  LONGLONG at = parser->FindStartCode(MakeStartCode(0xB3), record, true);
  std::vector<BYTE> b(8192);
  LONG n = 0;
  if (at >= 0) {
    LONGLONG pack = parser->GetKind() == CMpegParser::KIND_ELEMENTARY ? at : parser->GetPacketPosition();
    n = ReadAtUnit(parser, record, pack, parser->GetPesPosition(), at, b.data(), static_cast<LONG>(b.size()));
  }
  DeleteParser(parser);
  if (n < 12 || !IsCode(b.data(), 0xB3)) return false;
  // Example: bytes 4 to 6 of 2D 02 40 give width 0x2D0 = 720 and height 0x240 = 576.
  DWORD width = (b[4] << 4) | (b[5] >> 4);
  DWORD height = ((b[5] & 0x0F) << 8) | b[6];
  DWORD aspect = b[7] >> 4;
  DWORD rateCode = b[7] & 0x0F;
  // An 18-bit value in units of 400 bit/s; all ones means variable and is stored as 0.
  DWORD bitRate = (DWORD(b[8]) << 10) | (DWORD(b[9]) << 2) | (b[10] >> 6);
  LONG end = 12;
  // When the intra matrix is loaded, the non-intra flag is the last bit of that matrix's final
  // byte, b[75]. Otherwise it is bit 0 of b[11].
  if (b[11] & 0x02) {
    end += 64;  // intra matrix; the non-intra load bit moves behind it
    if (n < end) return false;
    if (b[end - 1] & 0x01) end += 64;
  } else if (b[11] & 0x01) {
    end += 64;
  }
  if (n < end) return false;
  // The start code right behind the header decides the version: an extension code (B5) marks
  // MPEG-2, anything else leaves version 1.
  LONG next = -1;
  for (LONG i = end; i + 3 < n; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      next = i;
      break;
    }
  if (next < 0) return false;
  DWORD version = 1, profile = 0, level = 0, chroma = 1;
  if (b[next + 3] == 0xB5) {
    if (next + 6 > n) return false;
    version = 2;
    // Takes profile from the three bits after the escape bit, level from the next four bits, and
    // chroma format from the byte after that.
    profile = b[next + 4] & 7;
    level = b[next + 5] >> 4;
    chroma = (b[next + 5] >> 1) & 3;
  }
  auto *format = reinterpret_cast<MPEG_VIDEO_FORMAT *>(AllocMpegStreamFormat(record, sizeof(MPEG_VIDEO_FORMAT)));
  if (!format) return false;
  format->dwVersion = version;
  format->dwWidth = width;
  format->dwHeight = height;
  format->dwProfile = profile;
  format->dwLevel = level;
  format->dwChromaFormat = chroma;
  format->dwAspectRatio = aspect;
  record->dwRate = rateCode < 9 ? kFrameRates[rateCode] : 0;
  record->dwBitRate = bitRate == 0x3FFFF ? 0 : bitRate * 400;
  return true;
}

bool CMpegInformation::ProbeMpegAudio(CBufferedStream *reader, MPEGSTREAMINFO *record, bool acceptFreeFormat) {
  std::vector<BYTE> b(CMpegParser::kMaxPayload);
  // Elementary files are read from m_llDataStart to skip an ID3v2 tag and info frame; other kinds
  // read from the start through the parser.
  reader->Seek(m_dwPacketType == MPEG_STREAM_ELEMENTARY ? m_llDataStart : 0, 0);
  LONG n = ReadStreamBytes(reader, record, b.data(), 5184);
  LONG i = 0;
  for (; i < n - 3; ++i)
    if (b[i] == 0xFF && (b[i + 1] & 0xF0) == 0xF0) break;
  if (n < 4 || i >= n - 3) return false;
  int headerBits = 0, sampleRate = 0, bitRate = 0, layer = 0;
  int length = MpegAudioSyncInfo(&b[i], &headerBits, &sampleRate, &bitRate, &layer);
  // A negative length always fails; a length of 0 passes only when acceptFreeFormat is set.
  if (length < 0 || (!acceptFreeFormat && length <= 0)) return false;
  auto *format = reinterpret_cast<MPEG_AUDIO_FORMAT *>(AllocMpegStreamFormat(record, sizeof(MPEG_AUDIO_FORMAT)));
  if (!format) return false;
  const BYTE *h = &b[i];
  format->dwLayer = static_cast<DWORD>(layer);
  format->wHeader01 = Be16(h);
  format->wHeader23 = Be16(h + 2);
  format->bMode = h[3] >> 6;
  format->bModeExtension = (h[3] >> 4) & 3;
  format->bEmphasis = h[3] & 3;
  WORD flags = 0;
  if (h[2] & 0x01) flags |= MPEG_AUDIO_FLAG_PRIVATE;
  if (h[3] & 0x08) flags |= MPEG_AUDIO_FLAG_COPYRIGHT;
  if (h[3] & 0x04) flags |= MPEG_AUDIO_FLAG_ORIGINAL;
  // A set protection bit means the frame has no CRC. The version bit in h[1] bit 3 is set for
  // MPEG-1 only.
  if (h[1] & 0x01) flags |= MPEG_AUDIO_FLAG_NO_CRC;
  if (h[1] & 0x08) flags |= MPEG_AUDIO_FLAG_MPEG1;
  format->wFlags = flags;
  record->dwBitRate = static_cast<DWORD>(bitRate);
  record->dwRate = static_cast<DWORD>(sampleRate);
  return true;
}

bool CMpegInformation::ProbeLpcm(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  // LPCM is only looked for in program and transport streams, where the parser exposes the last
  // LPCM header byte.
  if (m_dwPacketType != MPEG_STREAM_PROGRAM && m_dwPacketType != MPEG_STREAM_TRANSPORT) return false;
  reader->Seek(0, 0);
  CMpegParser *parser = CreateParser(reader, m_dwPacketType);
  if (!parser) return false;
  LONG n = parser->ReadStreamData(nullptr, 3000, record);
  BYTE header = parser->GetLastLpcmHeader();
  DeleteParser(parser);
  if (n <= 0) return false;
  int bits = LpcmBitsPerSample(header);
  if (bits < 0) return false;
  // The low three bits hold channels minus one, and bit 4 selects 96 kHz over 48 kHz. Example: two
  // 16-bit channels give block align 4, 192000 bytes/s and a bit rate of 1536000.
  WORD channels = static_cast<WORD>((header & 7) + 1);
  DWORD rate = (header & 0x10) ? 96000 : 48000;
  // 18 bytes is WAVEFORMATEX with its cbSize field; format tag 1 is plain PCM.
  auto *wfx = reinterpret_cast<WAVEFORMATEX *>(AllocMpegStreamFormat(record, 18));
  if (!wfx) return false;
  WAVEFORMATEX w{};
  w.wFormatTag = 1;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.nBlockAlign = static_cast<WORD>(bits * channels / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  w.wBitsPerSample = static_cast<WORD>(bits);
  w.cbSize = 0;
  std::memcpy(wfx, &w, 18);
  record->dwRate = rate;
  record->dwBitRate = w.nAvgBytesPerSec * 8;
  std::memcpy(record->achFormatId, "LPCM", 4);
  return true;
}

bool CMpegInformation::ProbeAc3(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  std::vector<BYTE> b(CMpegParser::kMaxPayload);
  reader->Seek(0, 0);
  LONG n = ReadStreamBytes(reader, record, b.data(), 7680);
  // Up to 7680 bytes are read from the start of the file; fewer than 64 count as no AC-3.
  if (n < 64) return false;
  for (LONG i = 0; i < n - 10; ++i) {
    if (b[i] != 0x0B || b[i + 1] != 0x77) continue;
    int flags = 0, rate = 0, bitRate = 0;
    int size = Ac3SyncInfo(&b[i], &flags, &rate, &bitRate);
    if (size <= 0 || i + size > n || !bitRate || !rate) continue;
    // The frame must fit in the buffer, have a nonzero rate and bit rate, and give 0 when its CRC
    // is run over everything behind the sync word. Frames failing any check are skipped.
    if (Crc16(&b[i + 2], static_cast<size_t>(size - 2)) != 0) continue;
    DWORD bsid = b[i + 5] >> 3;
    // The first frame that passes decides: a bsid above 8 rejects the whole stream instead of
    // trying later frames.
    if (bsid > 8) return false;
    auto *format = reinterpret_cast<AC3_FORMAT *>(AllocMpegStreamFormat(record, sizeof(AC3_FORMAT)));
    if (!format) return false;
    format->dwFrameSize = static_cast<DWORD>(size);
    format->dwBsid = bsid;
    format->dwBsmod = b[i + 5] & 7;
    format->dwAcmod = b[i + 6] >> 5;
    format->wSyncWord = 0x0B77;
    record->dwRate = static_cast<DWORD>(rate);
    record->dwBitRate = static_cast<DWORD>(bitRate);
    std::memcpy(record->achFormatId, "AC-3", 4);
    return true;
  }
  return false;
}

bool CMpegInformation::ProbeDts(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  reader->Seek(0, 0);
  CMpegParser *parser = CreateParser(reader, m_dwPacketType);
  if (!parser) return false;
  BYTE block[2000];
  BYTE header[11];
  int held = 0;
  DWORD window = 0, sync = 0;
  LONG total = 0;
  // Feeds payload bytes through a 32-bit window until one of two sync words appears, then collects
  // the next 7 bytes, even across reads, for an 11-byte header. It gives up after about 16 KB of
  // payload.
  while (held < 11 && total < 16484) {
    LONG n = parser->ReadStreamData(block, sizeof block, record);
    if (n <= 0) break;
    total += n;
    for (LONG i = 0; i < n && held < 11; ++i) {
      if (held > 0) {
        header[held++] = block[i];
        continue;
      }
      window = (window << 8) | block[i];
      if (window == 0x7FFE8001u || window == 0xFF1F00E8u) {
        sync = window;
        header[0] = static_cast<BYTE>(window >> 24);
        header[1] = static_cast<BYTE>(window >> 16);
        header[2] = static_cast<BYTE>(window >> 8);
        header[3] = static_cast<BYTE>(window);
        held = 4;
      }
    }
  }
  DeleteParser(parser);
  if (held < 11) return false;
  int amode = 0, rate = 0, bitRate = 0, samples = 0;
  int size = DtsSyncInfo(header, &amode, &rate, &bitRate, &samples);
  if (size <= 0) return false;
  auto *format = reinterpret_cast<DTS_FORMAT *>(AllocMpegStreamFormat(record, sizeof(DTS_FORMAT)));
  if (!format) return false;
  format->dwFrameSize = static_cast<DWORD>(size);
  format->dwSyncWord = sync;
  format->dwSamplesPerFrame = static_cast<DWORD>(samples);
  format->dwAmode = static_cast<DWORD>(amode);
  // Indexed by two bits of header byte 10 and stored as given.
  static const LONG kLfe[4] = {0, 128, 64, -1};
  format->lLfe = kLfe[(header[10] >> 1) & 3];
  record->dwRate = static_cast<DWORD>(rate);
  record->dwBitRate = static_cast<DWORD>(bitRate);
  // Four bytes are copied, so the terminating zero fills the fourth byte of the id.
  std::memcpy(record->achFormatId, "DTS", 4);
  return true;
}

// Returns the sequence header's length and copies it to destination when that is not null, so a
// null call asks for the size. A cached copy is used when present. Otherwise the header is read
// from the file up to the next start code and cached in the format with CoTaskMemAlloc. Returns -1
// for non-video records or when no header is found.
LONG CMpegInformation::GetSequenceHeader(int index, BYTE *destination) {
  std::lock_guard<std::recursive_mutex> hold(m_recordsLock);
  MPEGSTREAMINFO *record = GetStream(index);
  if (!record || !IsVideoStream(record)) return -1;
  MPEG_VIDEO_FORMAT *format = GetVideoFormat(record);
  if (format && format->pSequenceHeader && format->cbSequenceHeader > 0) {
    if (destination) std::memcpy(destination, format->pSequenceHeader, format->cbSequenceHeader);
    return static_cast<LONG>(format->cbSequenceHeader);
  }
  if (!format) return -1;
  CBufferedStream *reader = CreateReader();
  if (!reader) return -1;
  CMpegParser *parser = CreateParser(reader, m_dwPacketType);
  std::vector<BYTE> b(8192);
  LONG n = 0;
  if (parser) {
    LONGLONG at = parser->FindStartCode(MakeStartCode(0xB3), record, true);
    if (at >= 0) {
      LONGLONG pack = parser->GetKind() == CMpegParser::KIND_ELEMENTARY ? at : parser->GetPacketPosition();
      n = ReadAtUnit(parser, record, pack, parser->GetPesPosition(), at, b.data(), static_cast<LONG>(b.size()));
    }
    DeleteParser(parser);
  }
  delete reader;
  if (n < 12 || !IsCode(b.data(), 0xB3)) return -1;
  LONG end = -1;
  // Starts at byte 4 to skip the header's own start code. For MPEG-2, extension codes with ids 1,
  // 2, 3 and 5 are kept as part of the header.
  for (LONG i = 4; i + 4 < n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    if (b[i + 3] == 0xB5 && format->dwVersion == 2) {
      int id = b[i + 4] >> 4;
      if (id == 1 || id == 2 || id == 3 || id == 5) continue;
    }
    end = i;
    break;
  }
  if (end < 0) return -1;
  BYTE *copy = static_cast<BYTE *>(CoTaskMemAlloc(static_cast<SIZE_T>(end)));
  if (!copy) return -1;
  std::memcpy(copy, b.data(), end);
  format->pSequenceHeader = copy;
  format->cbSequenceHeader = static_cast<DWORD>(end);
  if (destination) std::memcpy(destination, copy, end);
  return end;
}

// ---- Transport streams ------------------------------------------------------------------------

bool CMpegInformation::IsTransportStream(CBufferedStream *reader) {
  // Recordings often carry junk in front of the first packet (a cut in the
  // middle of one, a capture header): sync is the first position within the
  // first megabyte where kTsSyncPackets consecutive packets start with 0x47.
  // A file that starts with a pack header is a program stream: only a sync
  // byte within the first packet's length is looked for there.
  const size_t span = (kTsSyncPackets - 1) * TS_PACKET_SIZE + 1;
  // span bytes are needed at p so that the sync bytes of all kTsSyncPackets packets starting at p
  // are in the buffer.
  std::vector<BYTE> b;
  size_t have = 0;
  LONGLONG first = -1;
  size_t searched = static_cast<size_t>(kTsSyncSearch);
  reader->Seek(0, 0);
  for (size_t p = 0; p < searched;) {
    while (have < p + span) {
      // Small steps first: a transport stream usually syncs at once.
      b.resize(have + (have ? 64 * 1024 : 4096));
      DWORD n = reader->Read(b.data() + have, static_cast<DWORD>(b.size() - have));
      // Running out of file before a full span is buffered means no transport stream.
      if (n == 0) return false;
      // A pack header at byte 0 shrinks the search to one packet length, so a program stream is
      // not mistaken for transport.
      if (have == 0 && n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) searched = TS_PACKET_SIZE + 1;
      have += n;
    }
    // Only positions that still leave a full span behind them are searched; when there are none, p
    // moves to the first unchecked one and more data is read.
    const void *next = std::memchr(b.data() + p, TS_SYNC_BYTE, have - span + 1 - p);
    if (!next) {
      p = have - span + 1;
      continue;
    }
    p = static_cast<size_t>(static_cast<const BYTE *>(next) - b.data());
    if (p >= searched) break;
    bool synced = true;
    for (int k = 1; k < kTsSyncPackets && synced; ++k) synced = b[p + k * TS_PACKET_SIZE] == TS_SYNC_BYTE;
    if (synced) {
      first = static_cast<LONGLONG>(p);
      break;
    }
    ++p;
  }
  if (first < 0) return false;
  reader->Seek(first, 0);
  return ScanPsi(reader);
}

void CMpegInformation::CollectPsiPayload(const CTsPacketHeader &packet, LONGLONG position) {
  m_psi.Collect(m_table, packet, position);
}

// Reads whole packets from the reader's position. Before the first valid packet it resyncs byte by
// byte. It stops at end of file, when all program maps of the PAT are known, or after
// kPsiScanBudget bytes. Returns true once any packet parsed, even if the tables stay empty.
bool CMpegInformation::ScanPsi(CBufferedStream *reader) {
  m_table.Clear();
  m_psi.Clear();
  m_dwChosenPmtPid = static_cast<DWORD>(-1);
  BYTE packet[TS_PACKET_SIZE];
  bool any = false;
  LONGLONG first = -1;
  for (;;) {
    LONGLONG position = reader->Tell();
    if (reader->Read(packet, TS_PACKET_SIZE) != TS_PACKET_SIZE) break;
    CTsPacketHeader header;
    if (packet[0] != TS_SYNC_BYTE || !header.Parse(packet)) {
      // A broken packet ends the scan; it fails unless the tables are usable already.
      if (any) return m_table.StreamEntryCount() > 0;
      reader->Seek(position + 1, 0);
      continue;
    }
    if (!any) {
      any = true;
      first = position;
      // The first valid packet is where SelectProgram and FindDataExtent start transport data.
      m_llFirstTsPacket = position;
    }
    m_table.SetLatestPosition(position);
    // Only the PAT (PID 0) and known PMT PIDs feed the table collector.
    if (header.pid == 0 || m_table.IsPmtPid(header.pid)) CollectPsiPayload(header, position);
    // Every program of the PAT is waited for, within a byte budget, so that
    // the program chooser sees them all.
    if (m_table.StreamEntryCount() > 0 && m_table.AllProgramMapsKnown()) break;
    if (position - first > kPsiScanBudget) break;
  }
  return any;
}

// Only programs with a number above 0 and at least one stream count as candidates. Returns their
// count and leaves tsid and program untouched when it is 0. Example: SelectProgram passes no PIDs
// and preferred 0. Since no candidate has number 0, only the third pick fills, so the first
// program wins.
int CMpegInformation::ChooseProgram(const CTsProgramTable &table, const std::vector<DWORD> &pids, WORD preferred,
                                    WORD *tsid, WORD *program) {
  // In order of preference: a program with one of the PIDs, the preferred
  // number, the first program.
  struct Pick {
    bool found = false;
    WORD tsid = 0, program = 0;
  } picks[3];
  int candidates = 0;
  for (int t = 0; t < table.GetTransportStreamCount(); ++t) {
    const WORD id = static_cast<WORD>(table.GetTransportStreamId(t));
    for (int p = 0; p < table.GetProgramCount(id); ++p) {
      const int number = table.GetProgramNumber(id, p);
      if (number <= 0 || table.GetStreamCount(static_cast<WORD>(number)) <= 0) continue;
      ++candidates;
      bool carries = false;
      for (int s = 0; !carries; ++s) {
        const int pid = table.GetStreamPid(static_cast<WORD>(number), s);
        if (pid < 0) break;
        carries = std::find(pids.begin(), pids.end(), static_cast<DWORD>(pid)) != pids.end();
      }
      const bool matches[3] = {carries, number == preferred, true};
      for (int k = 0; k < 3; ++k)
        if (matches[k] && !picks[k].found) picks[k] = {true, id, static_cast<WORD>(number)};
    }
  }
  for (const Pick &pick : picks)
    if (pick.found) {
      *tsid = pick.tsid;
      *program = pick.program;
      break;
    }
  return candidates;
}

// A separate scanner fills its own table, so this object's state stays unchanged, though the
// reader's position moves.
bool CMpegInformation::ReadProgramTable(CBufferedStream *reader, CTsProgramTable *table) {
  CMpegInformation scan;
  if (!reader || !scan.IsTransportStream(reader)) return false;
  table->CopyFrom(scan.m_table);
  return true;
}

MpegProgramChoice CMpegInformation::GetProgramChoice() const {
  MpegProgramChoice choice;
  choice.table.CopyFrom(m_table);
  choice.tsid = m_wChosenTsid;
  choice.program = m_wChosenProgram;
  choice.pmtPid = m_dwChosenPmtPid;
  return choice;
}

// Restores a saved choice but does not enumerate streams again.
void CMpegInformation::UseProgram(const MpegProgramChoice &choice) {
  m_table.CopyFrom(choice.table);
  m_wChosenTsid = choice.tsid;
  m_wChosenProgram = choice.program;
  m_dwChosenPmtPid = choice.pmtPid;
}

bool CMpegInformation::SelectProgram(CBufferedStream *reader) {
  WORD tsid = 0, program = 0;
  const int candidates = ChooseProgram(m_table, {}, 0, &tsid, &program);
  if (candidates == 0) return false;
  // The chooser is consulted only when not quiet, a chooser is set and more than one program
  // qualifies. Its answer is kept only if the program is nonzero, has a PMT PID and has streams;
  // otherwise the default pick stands.
  if (!m_bQuiet && candidates > 1 && m_chooser) {
    WORD chosenTsid = tsid, chosenProgram = program;
    if (m_chooser(m_table, &chosenTsid, &chosenProgram) && chosenProgram != 0 &&
        m_table.GetPmtPid(chosenTsid, chosenProgram) >= 0 && m_table.GetStreamCount(chosenProgram) > 0) {
      tsid = chosenTsid;
      program = chosenProgram;
    }
  }
  m_wChosenTsid = tsid;
  m_wChosenProgram = program;
  m_dwChosenPmtPid = static_cast<DWORD>(m_table.GetPmtPid(tsid, program));
  reader->Seek(m_llFirstTsPacket < 0 ? 0 : m_llFirstTsPacket, 0);
  CTransportStreamParser parser(reader, m_table, program);
  // Streams of the chosen program are enumerated from the first packet onward.
  parser.EnumerateStreams(&m_streams, -1);
  return m_streams.GetCount() > 0;
}

bool CMpegInformation::IsChosenProgramPid(DWORD pid) const {
  // Outside transport streams every PID counts as chosen.
  if (m_dwPacketType != MPEG_STREAM_TRANSPORT) return true;
  for (int p = 0; p < m_table.GetProgramCount(m_wChosenTsid); ++p) {
    int number = m_table.GetProgramNumber(m_wChosenTsid, p);
    if (number < 0) continue;
    for (int s = 0;; ++s) {
      int streamPid = m_table.GetStreamPid(static_cast<WORD>(number), s);
      if (streamPid < 0) break;
      // The first program of the chosen transport stream that lists the PID decides; a PID listed
      // in no program gives false.
      if (static_cast<DWORD>(streamPid) == pid) return number == m_wChosenProgram;
    }
  }
  return false;
}

// Pieces of stream work that the two demultiplexing filters (the file source
// and the demultiplexer) do alike and that are no state of the base filter:
// locating a unit and stepping between I pictures on one stream, finding a
// packet's stream, pin names, in and out marks, edit scripts, the broken_link
// flag after a join and the sequence header in front of a stream's data.
#pragma once

#include <vector>

#include "filters/common/MpegControl.h"
#include "stream/CBufferedStream.h"
#include "stream/Clock33.h"
#include "stream/JoinedTimeline.h"
#include "stream/MpegInformation.h"

// A located position: pack (or transport packet), PES packet, offset of the
// unit in the PES payload, and one more value; -1 unknown.
struct MpegLocateRecord {
  LONGLONG llPackPos;
  LONGLONG llPacketPos;
  LONGLONG llUnitOffset;
  LONGLONG llExtra;
};

inline MpegLocateRecord LocateRecordOf(const MPEGUNITPOS &unit) {
  return {unit.llPackPos, unit.llPacketPos, unit.llUnitOffset, -1};
}

// A video stream id (0xE0 .. 0xEF in the low byte).
inline bool IsVideoStreamId(DWORD streamId) {
  const BYTE id = static_cast<BYTE>(streamId & 0xFF);
  return id >= 0xE0 && id <= 0xEF;
}

// a x b / c without overflowing 64 bits in between, held to the 64-bit
// range; 0 when c is 0.
inline LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c) {
  if (!c) return 0;
  const __int128 q = static_cast<__int128>(a) * b / c;
  constexpr LONGLONG kMax = 0x7FFFFFFFFFFFFFFFLL;
  if (q > kMax) return kMax;
  if (q < -kMax - 1) return -kMax - 1;
  return static_cast<LONGLONG>(q);
}

// A caller's time (100 ns) on the 90 kHz clock. Times reach the filters from
// the program unchecked (GetStopPosition's 0x7FFFFFFFFFFFFFFF among them);
// beyond one turn of the 33-bit clock they cannot be told apart anyway, so
// they are held to it before the multiplication could overflow.
LONGLONG CallerTimeToClock(LONGLONG refTime);

// ---- Seeks ------------------------------------------------------------------------------------
// The private relative seeks of SetPositions (MPEG_SEEKING_*): all of a
// kind's bits are set.
inline constexpr DWORD kSeekStepForwardBits =
    MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_RelativePositioning;
inline constexpr DWORD kSeekStepBackwardBits =
    MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | AM_SEEKING_RelativePositioning;
inline constexpr DWORD kSeekInputPositionBits =
    MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | AM_SEEKING_RelativePositioning;

enum class MpegSeekKind {
  None,           // neither absolute nor relative: nothing to do
  Absolute,       // by time, or by byte with MPEG_SEEKING_PhysicalPosition
  StepForward,    // to the next I picture
  StepBackward,   // to the previous I picture
  InputPosition,  // to a segment or input by whole seconds
  Relative,       // another relative seek: delivery restarts where it is
};
// What SetPositions' current flags ask for (absolute positioning first).
MpegSeekKind ClassifySeek(DWORD flags);

// ---- Locating and stepping on one stream ----------------------------------------------------
// Locates the unit of stream index at byte position (negative: where reader
// stands) with reader. With byTime (program and transport streams), the unit
// whose time stamp is nearest *stamp (or *time when given, >= 0) is looked
// for, searching from position; otherwise the first unit at position. *time
// (100 ns from the earliest start) and *stamp (90 kHz) receive the unit's
// time, *locate the unit with the headers in front of it, *picture (video
// only) the picture itself. Unknown container: time and stamp NO_TIMESTAMP.
// strict refuses a negative position with the message "No permit error"
// (nothing is located then).
void LocateStreamUnit(CMpegInformation &info, CBufferedStream *reader, int index, LONGLONG *time, LONGLONG *stamp,
                      MpegLocateRecord *locate, MpegLocateRecord *picture, LONGLONG position, bool strict,
                      bool byTime);

// From the I picture at *picture to the next (forward) or previous one on
// stream record, read with reader. *time and *stamp hold the start's time on
// entry (the stamp is what the I-picture searches start from, the time what
// the GOP reads of an elementary stream start from) and the new picture's on
// return; *picture (video) becomes that picture, *locate the unit with the
// headers in front of it.
void StepToIPicture(CMpegInformation &info, CBufferedStream *reader, MPEGSTREAMINFO *record, bool forward,
                    MpegLocateRecord *picture, LONGLONG *time, LONGLONG *stamp, MpegLocateRecord *locate);

// The first I picture (elementary: the first GOP's) from the start of
// reader, or -1s when there is none or the container is unknown.
MpegLocateRecord LocateFirstIPicture(CMpegInformation &info, CBufferedStream *reader);

// The smallest known first pack position of the records; -1 when none is known.
LONGLONG EarliestFirstPackPos(const CMpegInformation &info);

// ---- Packets --------------------------------------------------------------------------------
// The record of a packet: by PID in a transport stream (several PIDs may
// carry the same stream id), else by stream id and, for private stream 1,
// sub-stream id; -1 when the filter has no such stream.
int FindStreamRecordIndex(const CMpegInformation &info, int pid, int streamId, int subStreamId);

// Whether data begin with a sequence header code.
inline bool StartsWithSequenceHeader(const BYTE *data, LONG n) {
  return n >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xB3;
}

// Puts stream index's sequence header in front of the *n bytes at data when
// it fits in capacity bytes; *n grows by its length.
void InsertSequenceHeader(CMpegInformation &info, int index, BYTE *data, LONG *n, LONG capacity);

// Sets the broken_link bit in the first GOP header of each video stream after
// a join (unless closed_gop is set), also when the header is split across
// buffers.
class CBrokenLinkMarker {
 public:
  // Nothing marked any more.
  void Clear() { m_entries.clear(); }
  bool Empty() const { return m_entries.empty(); }
  // Every one of count streams waits for its first GOP header again.
  void Reset(int count) {
    m_entries.clear();
    m_entries.resize(count);
  }
  // Looks at the next n bytes of stream index.
  void Mark(BYTE *data, LONG n, int index);

 private:
  struct Entry {
    bool pending = true;
    BYTE saved[7] = {};
    int savedCount = 0;
    bool setInNext = false;  // the flag byte lies at the start of the next buffer
    int nextOffset = 0;      // its offset there
  };
  std::vector<Entry> m_entries;
};

// Whether the PES time stamp of a packet cut short at a stream's out point
// (endTime, 90 kHz) belongs to a unit that was cut away: a time stamp is the
// first unit's that starts in the packet, so one at or after the out point
// (decode times compared; NO_TIMESTAMP: none) has no unit in the data kept.
bool StampCutAwayAtOutPoint(LONGLONG pts, LONGLONG dts, LONGLONG endTime);

// ---- Pins -----------------------------------------------------------------------------------
// Pin names are formatted into 50 bytes: 25 UTF-16 characters with the terminator.
inline constexpr size_t kStreamPinNameChars = 25;
// "MPEG Video [0xe0]", "AC-3 Audio [PID 68]" ...; empty for other streams.
void FormatStreamPinName(const CMpegInformation &info, const MPEGSTREAMINFO *record, WCHAR *name, size_t count);

// ---- The single picture ---------------------------------------------------------------------
// Has the video decoder's still-picture service decode the first picture
// that source feeds it into pBuffer (*pcbBuffer bytes, null: 0; on S_OK the
// bytes written). The decoder's failure, or its answer.
HRESULT RequestStillPicture(IStreamDataSource *source, DWORD *pcbBuffer, BYTE *pBuffer);

// The first step of IStreamDataSource::FillBuffer on a work buffer of size
// bytes: the unread bytes [*ppRead, *ppEnd) move to its start, *ppRead and
// *ppEnd then span them, and *unread counts them. E_INVALIDARG (nothing
// moved) when they do not lie inside the work buffer.
HRESULT KeepUnreadBytes(BYTE *work, LONG size, BYTE **ppRead, BYTE **ppEnd, LONG *unread);

// The single-picture layout (IStreamDataSource::GetPictureLayout) of a
// picture of format (null: none) held in work.
HRESULT GetPictureLayoutOf(const MPEG_VIDEO_FORMAT *format, BYTE *work, BYTE **ppBuffer, LONG *pStride,
                           LONG *pReserved, LONG *pWidth, LONG *pHeight);

// ---- Marks and edit scripts -------------------------------------------------------------------
// The start (first unit and start time) or the end of src into dst.
void SetFirstUnit(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src);
void SetLastUnit(MPEGSTREAMINFO *dst, const MPEGSTREAMINFO *src);
// Sets the out (end) or the in (start) mark of record to at and stamp.
void SetMark(MPEGSTREAMINFO *record, bool out, const MpegLocateRecord &at, LONGLONG stamp);
// Replaces marked with copies of info's records with no marks (frees the old ones).
void ResetMarkCopies(const CMpegInformation &info, std::vector<MPEGSTREAMINFO> *marked);

// Whether a mark at `at` (time stamp `stamp`, NO_TIMESTAMP or -1 unknown)
// stands at the reference record's first unit or before it, or at its last.
bool IsMarkAtStreamStart(const MPEGSTREAMINFO *reference, const MpegLocateRecord &at, LONGLONG stamp);
bool IsMarkAtStreamEnd(const MPEGSTREAMINFO *reference, const MpegLocateRecord &at);

// An out mark at the end of the file on every stream: each record's last
// unit and end time (findEnd(record) fills in an unknown end first);
// resetOtherEnd also sets every in mark to the record's first unit.
template <class FindEnd>
void MarkStreamEnds(CMpegInformation &info, std::vector<MPEGSTREAMINFO> &marked, bool resetOtherEnd,
                    FindEnd findEnd) {
  for (int i = 0; i < static_cast<int>(marked.size()); ++i) {
    MPEGSTREAMINFO *record = info.GetStream(i);
    if (!record) continue;
    if (record->llLastPackPos < 0) findEnd(record);
    SetLastUnit(&marked[i], record);
    if (resetOtherEnd) SetFirstUnit(&marked[i], record);
  }
}

// An in mark at the start of the file on every stream: each record's first
// unit and start time; resetOtherEnd also sets every out mark to the
// record's last unit (findEnd(record) fills in an unknown end first).
template <class FindEnd>
void MarkStreamStarts(CMpegInformation &info, std::vector<MPEGSTREAMINFO> &marked, bool resetOtherEnd,
                      FindEnd findEnd) {
  for (int i = 0; i < static_cast<int>(marked.size()); ++i) {
    MPEGSTREAMINFO *record = info.GetStream(i);
    if (!record) continue;
    SetFirstUnit(&marked[i], record);
    if (!resetOtherEnd) continue;
    if (record->llLastPackPos < 0 && record->llEndTime < 0) findEnd(record);
    SetLastUnit(&marked[i], record);
  }
}

// Sets a mark on every stream: the reference stream's at at and stamp, the
// other streams' by the reference's pictures (the rule for audio at the
// edges of cuts, stream/JoinedTimeline.h). An out mark ends each other stream
// after its last unit that starts before the last picture ends (a unit that
// overhangs it included); an in mark starts it with its unit nearest the
// first picture (one that starts more than half a unit before it is
// lead-in and gives way; exactly half stays). LPCM, which has no units to
// keep whole, is cut where the pictures begin or stop showing. A mark at the
// reference's first unit (or with nothing located yet: a file as loaded)
// takes every stream from its own start, one at its last unit every stream
// to its own end. resetOtherEnd first sets the other end of every stream to
// its record's (findEnd(record) fills in an unknown end before an in mark
// takes it). locate(index, &time, &stamp, &located, position) finds the
// unit nearest stamp and returns S_OK, or a failure that ends the marking; a
// time still < 0 after it gives S_FALSE.
template <class FindEnd, class Locate>
HRESULT ApplyMarks(CMpegInformation &info, std::vector<MPEGSTREAMINFO> &marked, int reference, bool out,
                   bool resetOtherEnd, const MpegLocateRecord &at, LONGLONG stamp, FindEnd findEnd, Locate locate) {
  const int count = static_cast<int>(marked.size());
  MPEGSTREAMINFO &mark = marked[reference];
  const MPEGSTREAMINFO *first = info.GetStream(reference);
  // Nothing located yet (a file just loaded, an input just opened): delivery
  // starts at the reference stream's first unit, and so does the mark.
  if (at.llPackPos < 0 && at.llPacketPos < 0 && first && first->llFirstPackPos >= 0) {
    if (out) {
      SetMark(&mark, out, {first->llFirstPackPos, first->llFirstPacketPos, first->llFirstUnitOffset, -1},
              first->llStartTime);
    } else {
      MarkStreamStarts(info, marked, resetOtherEnd, findEnd);
      return S_OK;
    }
  } else if (!out && IsMarkAtStreamStart(first, at, stamp)) {
    MarkStreamStarts(info, marked, resetOtherEnd, findEnd);
    return S_OK;
  } else if (out && IsMarkAtStreamEnd(first, at)) {
    MarkStreamEnds(info, marked, resetOtherEnd, findEnd);
    return S_OK;
  } else {
    SetMark(&mark, out, at, stamp);
  }
  if (resetOtherEnd) {
    for (int i = 0; i < count; ++i) {
      MPEGSTREAMINFO *record = info.GetStream(i);
      if (out) {
        SetFirstUnit(&marked[i], record);
      } else {
        if (record->llLastPackPos < 0 && record->llEndTime < 0) findEnd(record);
        SetLastUnit(&marked[i], record);
      }
    }
  }
  const LONGLONG referenceTime = out ? mark.llEndTime : mark.llStartTime;
  // Where the pictures stop (out) or begin (in) showing.
  const LONGLONG shown = referenceTime >= 0 ? WrapClock33(referenceTime + ReferenceShowDelay(first)) : referenceTime;
  const LONGLONG position = out ? mark.llLastPackPos : mark.llFirstPackPos;
  for (int i = 0; i < count; ++i) {
    if (i == reference) continue;
    MPEGSTREAMINFO *record = info.GetStream(i);
    const LONGLONG unitLength = record && !IsLpcmAudio(record) ? CMpegInformation::UnitDuration(record, true) : 0;
    LONGLONG time = -1;
    // The other streams are cut at the reference stream's time, not at its
    // byte position: streams are interleaved ahead of or behind it by up to
    // a second, and a cut by position would put them out of step with it at
    // every join and stretch the segment's span.
    LONGLONG target = shown >= 0 ? shown : referenceTime;
    if (unitLength > 0 && shown >= 0) target = out ? shown : WrapClock33(shown - unitLength / 2);
    LONGLONG located = target;
    MpegLocateRecord unit{-1, -1, -1, -1};
    HRESULT hr = locate(i, &time, &located, &unit, position);
    if (FAILED(hr)) return hr;
    if (time < 0) return S_FALSE;
    if (unitLength > 0 && shown >= 0 && CompareClock33(located, target) < 0) {
      // The unit found starts before the last picture ends (it is written),
      // or more than half a unit before the first (lead-in): the next one.
      LONGLONG nextTime = -1, next = WrapClock33(located + unitLength);
      MpegLocateRecord nextUnit{-1, -1, -1, -1};
      hr = locate(i, &nextTime, &next, &nextUnit, position);
      if (FAILED(hr)) return hr;
      if (nextTime >= 0 && nextUnit.llPackPos >= 0 && CompareClock33(next, located) > 0) {
        unit = nextUnit;
        located = next;
      } else if (out) {
        // None follows it: the stream runs to its own end.
        if (record->llLastPackPos < 0) findEnd(record);
        SetLastUnit(&marked[i], record);
        continue;
      }
    }
    SetMark(&marked[i], out, unit, located);
  }
  return S_OK;
}

// Opens the edit script at path for appending, or creates it when there is
// no file at path (*created then true). A file that is there but cannot be
// opened is left as it is (its error); one that is no edit script gives
// KVT_E_BAD_HEADER.
HRESULT OpenScriptForAppend(LPCWSTR path, HANDLE *file, bool *created);

// CVideoStreamParser: the store of an MPEG-1/2 video input.
//
// Cuts the buffered stream at picture, GOP and sequence-header start codes
// ("Video Code List"), stamps pictures with decode and presentation times
// (from the samples' times or from a running decode clock that follows the
// display reordering of I/P pictures), rewrites GOP time codes from the
// running picture time, follows repeat_first_field, and, for DVD packing,
// repeats the last sequence header where a VOBU must begin.
//
// Locking as CTimeCycleMemory: every operation takes the store's lock, so the
// engine may query the code list while upstream threads add data.
#pragma once

#include <deque>
#include <vector>

#include "filters/mux/CStartCodeScanner.h"
#include "filters/mux/CTimeCycleMemory.h"

class CVideoStreamParser : public CTimeCycleMemory, protected CStartCodeScanner {
 public:
  static constexpr DWORD CODE_PICTURE = 0x100;
  static constexpr DWORD CODE_SEQUENCE = 0x1B3;
  static constexpr DWORD CODE_GOP = 0x1B8;

  // One unit of the stream, from its start code to the next listed one.
  struct VideoCode {
    DWORD dwCode = 0;  // 0x100, 0x1B3, 0x1B8; 0 for leading bytes or the unread rest of a unit
    LONGLONG llLength = 0;
    DWORD dwPictureType = 0;  // PictureTypeMask
    int nTemporalReference = 0;
    float fRepeat = 1.0f;
    LONGLONG llPts = MUX_NO_TIME;
    LONGLONG llFrameTime = MUX_NO_TIME;
    bool bInserted = false;  // a repeated sequence header, handed out from the stored copy
    bool bDrop = false;  // a picture before the run's first I picture: never written
    // The second field picture of a frame: the frame's picture is its first
    // field, which carries the frame's times and repeat factor; this one
    // has no times, no place on the picture clock and no frame-list entry.
    bool bSecondField = false;
    // The serial of the sample whose times this picture took (-1 none).
    LONGLONG llTimesSample = -1;
    bool bStructureKnown = false;  // its picture coding extension has been seen
  };

  // A run that begins inside a GOP (a cut or a recording that starts with P
  // or B pictures) begins with its first I picture instead: the pictures
  // before it refer to pictures the run does not have. The last sequence
  // header seen before them goes in front of that I picture when none
  // follows them. After this many pictures without an I picture (a stream
  // refreshed without I pictures) the pictures are kept as they come.
  static constexpr int MAX_LEADING_PICTURES = 120;

  // avgTimePerFrame in 100 ns (must be positive).
  CVideoStreamParser(LONG memorySize, LONGLONG avgTimePerFrame, const LONGLONG *timeOffset = nullptr);

  // Set both for DVD packing: insert headers (never read across a VOBU start)
  // and repeat headers (repeat the sequence header before a GOP or I picture
  // that has none).
  void SetInsertHeaders(bool on) { m_bInsertHeaders = on; }
  void SetRepeatHeaders(bool on) { m_bRepeatHeaders = on; }
  void SetVideoOption(bool on) { m_bVideoOption = on; }

  void Reset() override;
  LONG ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts) override;
  bool AddMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime) override;
  bool HasUnit(LONG n) const override;
  LONG ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal, bool forceCalculate) override;
  LONGLONG GetLastTime() const override;

  // The first unit of positive length (what the next read begins with);
  // false when there is none.
  bool GetNextUnit(VideoCode *unit) const;
  // True when the next read begins a VOBU (a sequence header, or with repeat
  // headers a GOP header or I picture that will get a repeated one).
  bool IsVobuStart() const;
  // The engine's test whether a video packet of `packSize` bytes may be
  // written: the buffered data must reach a picture start beyond the packet
  // (a later I or P picture when one begins inside it), so that the
  // pictures in the packet can be timed from the B pictures that follow them.
  bool IsUnitReady(LONG packSize) const;
  // Still looking for the run's first I picture: nothing can be read yet.
  bool IsStarting() const {
    Lock lock(&m_lock);
    return m_bStartPending;
  }
  // A copy of the code list, oldest first.
  std::vector<VideoCode> GetCodeList() const;
  LONGLONG GetFramePeriod() const { return m_llFramePeriod; }

 protected:
  void OnStartCode(BYTE code, LONGLONG previous, LONGLONG position) override;
  void OnCodeByte(BYTE code, int offset, BYTE &value) override;

 private:
  LONG BytesBeforeInsertion(LONG n);
  // At most n: a read never ends between the first header of a picture's
  // access unit and the picture (unless the unit begins the read), so the
  // picture's time stamp goes into the packet its unit begins in.
  LONG BytesBeforeSplitUnit(LONG n) const;
  LONG ReadLocked(BYTE *buffer, LONG n);
  void TrimCodeList(LONG bytes);
  double ReorderDelay(size_t index) const;
  LONGLONG PtsFromDts(double decodeTime, size_t index) const;
  LONGLONG DtsFromPts(LONGLONG pts, size_t index) const;
  void ComputeGopTimeCode();
  bool IsVobuStartLocked() const;
  void DropLeadingPictures();
  // The times of the sample in which a start code at `position` began (the
  // previous one for a negative position), taken once; returns that sample's
  // serial.
  LONGLONG TakeSampleTimes(LONGLONG position, LONGLONG *pts, LONGLONG *frameTime);
  // picture_structure of the newest picture is known: pairs field pictures.
  void OnPictureStructure(VideoCode &picture, int structure);
  static bool IsFramePicture(const VideoCode &e) { return e.dwCode == CODE_PICTURE && !e.bSecondField; }

  std::deque<VideoCode> m_codes;
  double m_dGivenFramePeriod;  // from AvgTimePerFrame
  double m_dFramePeriod;  // the first sequence header's frame rate, else the given one
  bool m_bRateFromSequence = false;
  // An access unit begun by a sequence or GOP header whose picture has not
  // come yet, with the times of the sample it began in.
  bool m_bUnitOpen = false;
  LONGLONG m_llUnitPts = MUX_NO_TIME, m_llUnitFrameTime = MUX_NO_TIME;
  // During an add: the code-list index of a picture of such a unit that got
  // no times and began in this sample (-1 none).
  LONG m_nUnclaimedPicture = -1;
  LONGLONG m_llFramePeriod;
  double m_dRunningTime = 0;
  LONGLONG m_llCurPts = MUX_NO_TIME, m_llCurFrameTime = MUX_NO_TIME;
  LONGLONG m_llPrevPts = MUX_NO_TIME, m_llPrevFrameTime = MUX_NO_TIME;
  LONGLONG m_llSampleSerial = 0;  // of the current sample, counted by AddMemory
  // The last picture when it was a first field still waiting for its second:
  // its picture_structure (0 none), temporal reference and times.
  int m_nOpenField = 0;
  int m_nOpenFieldReference = 0;
  LONGLONG m_llOpenFieldPts = MUX_NO_TIME, m_llOpenFieldFrameTime = MUX_NO_TIME;
  // Taken at the newest picture's start code, before its structure is known.
  int m_nFieldBefore = 0, m_nFieldBeforeReference = 0;
  LONGLONG m_llFieldBeforePts = MUX_NO_TIME, m_llFieldBeforeFrameTime = MUX_NO_TIME;
  // A field picture has been seen: from then on a picture counts for the
  // engine only once its structure is known.
  bool m_bFieldsSeen = false;
  LONGLONG m_llLastDecode = 0;
  double m_dNextDecode = 0;
  double m_dLastRefDuration = -1;
  std::vector<BYTE> m_sequenceCopy;
  LONG m_lPendingInsert = 0;
  LONG m_lInsertPos = 0;
  bool m_bSeqSeen = false;
  bool m_bGopSeen = false;
  BYTE m_timeCode[4] = {};
  int m_nExtensionId = 0;
  int m_nProgressiveSequence = 0;
  int m_nProgressiveFrame = 0;
  int m_nTopFieldFirst = 0;
  int m_nRepeatFirstField = 0;
  bool m_bInsertHeaders = false;
  bool m_bRepeatHeaders = false;
  bool m_bVideoOption = false;
  std::vector<BYTE> m_scratch;
  // Until the run's first I picture: pictures are dropped (see MAX_LEADING_PICTURES).
  bool m_bStartPending = true;
  bool m_bLeadingDone = false;
  int m_nLeadingPictures = 0;
  std::vector<BYTE> m_leadingSequence;  // the last sequence header among the dropped units
};

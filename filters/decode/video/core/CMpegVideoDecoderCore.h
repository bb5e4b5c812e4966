// CMpegVideoDecoderCore: one MPEG-1/MPEG-2 video decoding instance.
//
// A state machine over a byte buffer: the owner points it at bytes
// (SetInput), runs one DecodeStep per picture and reads back which frame
// store holds the next picture in display order, its times, and a packed copy
// (CopyPicture, GetStillPicture). When the bit reader runs out of bytes it
// asks its IVideoCoreSource for more (FillBuffer); it does no I/O of its own
// and includes no graph header.
//
// Threads: one thread drives an instance (SetInput, DecodeStep, the time
// getters, CopyPicture, SetOutputGeometry, FreeFrames, InvalidatePictures).
// GetStillPicture and GetStillPictureSize may be called from any
// other thread at the same time: they take the frame-store lock, which the
// decoding thread also holds while it frees, allocates or swaps the frame
// stores and empties the records. A picture that is still being decoded is
// never read: the snapshot passes over it to the next complete one. The lock is never
// held while the core waits in FillBuffer, so an owner needs no lock of its
// own for snapshots (and should not hold one across DecodeStep, which may
// wait in FillBuffer for data).
//
// Damaged input never makes the core read or write outside its buffers:
// motion vectors are clamped to the reference picture, the geometry of the
// first sequence header is kept until FreeFrames (a later size or chroma
// format change decodes into the first geometry), and pictures larger than
// kMaxPictureSize in either direction are ignored.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/types.h"

// Where the core pulls its bitstream from. The video decoder filter and the
// single-picture service adapt their IStreamDataSource to it
// (TVideoCoreSourceAdapter below does it for any IStreamDataSource).
class IVideoCoreSource {
 public:
  virtual ~IVideoCoreSource() = default;
  // Moves the unread bytes [*read, *end) wherever the source likes (usually
  // the start of its buffer), appends more bitstream behind them and updates
  // both pointers. 0: data may have been added (the core checks); 1: no more
  // data now (end of stream, or the owner wants the step to end). The core
  // calls it only when it needs bytes beyond *end, and after a 1 not again
  // in the same step.
  virtual int FillBuffer(BYTE **read, BYTE **end) = 0;
  // The time (100 ns) and stream time of the picture whose start code is at
  // pictureStart (an address inside the current buffer, kept valid across
  // FillBuffer moves). 0 found, 1 none (outputs untouched; the core presets
  // both to -1).
  virtual int GetTimeStamp(LONGLONG *time, LONGLONG *streamTime, const BYTE *pictureStart) = 0;
  // The source byte position of pictureStart: 0 found, 1 none (output -1).
  virtual int GetSourcePosition(LONGLONG *position, const BYTE *pictureStart) = 0;
};

// Adapter from a COM IStreamDataSource (or anything with the same three
// methods) to IVideoCoreSource. Picture starts are passed on as offsets from
// *base, the start of the owner's buffer (base may be null: the address is
// passed as it is). Kept as a template so the core needs no COM header.
template <class TSource>
class TVideoCoreSourceAdapter : public IVideoCoreSource {
 public:
  explicit TVideoCoreSourceAdapter(TSource *source, BYTE *const *base = nullptr) : m_source(source), m_base(base) {}
  int FillBuffer(BYTE **read, BYTE **end) override { return m_source->FillBuffer(read, end) == 0 ? 0 : 1; }
  int GetTimeStamp(LONGLONG *time, LONGLONG *streamTime, const BYTE *pictureStart) override {
    return m_source->GetTimeStamp(time, streamTime, Offset(pictureStart)) == 0 ? 0 : 1;
  }
  int GetSourcePosition(LONGLONG *position, const BYTE *pictureStart) override {
    return m_source->GetSourcePosition(position, Offset(pictureStart)) == 0 ? 0 : 1;
  }

 private:
  LONGLONG Offset(const BYTE *p) const {
    return m_base && *m_base ? static_cast<LONGLONG>(p - *m_base) : static_cast<LONGLONG>(reinterpret_cast<intptr_t>(p));
  }
  TSource *m_source;
  BYTE *const *m_base;
};

// Output formats of CopyPicture (chosen by the filter from the output subtype
// and the sign of biHeight).
enum PackingMode : int {
  PACKING_YUY2 = 0,
  PACKING_UYVY = 1,
  PACKING_RGB32 = 2,           // top-down
  PACKING_RGB32_BOTTOMUP = 3,
  PACKING_RGB24_BOTTOMUP = 4,
  PACKING_RGB24 = 5,           // top-down
  PACKING_RGB565_BOTTOMUP = 6,
  PACKING_RGB565 = 7,
  PACKING_RGB555_BOTTOMUP = 8,
  PACKING_RGB555 = 9,
  PACKING_RGB8_BOTTOMUP = 10,  // the fixed colour palette (entries 16-143)
  PACKING_RGB8 = 11,
  PACKING_Y41P = 12,           // modes 12 to 14 have no packer: nothing written
  PACKING_GREY8_BOTTOMUP = 13,
  PACKING_GREY8 = 14,
};
// Bytes per pixel of a packed mode (0 for the modes without a packer).
int PackingBytesPerPixel(int mode);
// True for the modes whose rows go bottom-up (they ignore the first-row offset).
bool PackingIsBottomUp(int mode);
// The RGB8 palette of modes 10 and 11: entries 16 to 143 as 0xRRGGBB.
extern const DWORD g_VideoRgb8Palette[128];

// Which pixel routines an instance uses. Automatic: SSE2 on x86-64, the plain
// path elsewhere. Both paths give identical bytes.
enum class VideoDspPath { Automatic, Plain, Sse2 };
// True when this build and processor can run the SSE2 path.
bool VideoDspHasSse2();

// Stream description after the first sequence header (GetPictureInfo).
// Once pictures are decoded, the sizes and chroma format are those of the
// geometry in use (the first sequence header's until FreeFrames).
struct VideoSequenceInfo {
  LONG horizontalSize = 0;     // with the extension bits
  LONG verticalSize = 0;
  LONG codedWidth = 0;         // frame-store geometry (multiples of 16)
  LONG codedHeight = 0;
  int chromaFormat = 1;        // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int aspectRatioInformation = 0;
  int frameRateCode = 0;
  double frameRate = 0;        // frames per second with the MPEG-2 extension
  double bitRate = 0;          // bits per second
  LONG vbvBufferSize = 0;      // in units of 16 kbit, with the extension bits
  bool mpeg2 = false;
  bool progressiveSequence = true;
  int profile = 0;
  int level = 0;
};

// Result codes.
enum : int {
  VIDEOCORE_OK = 0,            // DecodeStep: a picture header was handled
  VIDEOCORE_NOTHING = 2,       // DecodeStep with mode 0x40: no picture left
  VIDEOCORE_END_OF_DATA = 16,  // DecodeStep: the source ran out before a picture header
};
// GetStillPicture: the caller's buffer is too small (0x80040271, the code the
// filter passes on).
constexpr int VIDEOCORE_BUFFER_TOO_SMALL = static_cast<int>(0x80040271);

class CMpegVideoDecoderCore {
 public:
  // Mode word bits (low 16 bits): which pictures DecodeStep decodes.
  enum : DWORD {
    MODE_SKIP_ALL = 0,
    MODE_I_ONLY = 1,
    MODE_I_AND_P = 3,
    MODE_ALL = 7,
    MODE_OUTPUT_LAST = 0x40,  // output the last reference picture (end of stream)
  };
  // The largest horizontal or vertical size decoded; larger sequences are
  // treated as if no sequence header had been seen.
  static constexpr LONG kMaxPictureSize = 4096;

  // source may be null when the owner feeds all bytes with SetInput before
  // decoding (then running out of bytes is the end of data). Not owned.
  explicit CMpegVideoDecoderCore(IVideoCoreSource *source = nullptr, VideoDspPath path = VideoDspPath::Automatic);
  ~CMpegVideoDecoderCore();
  CMpegVideoDecoderCore(const CMpegVideoDecoderCore &) = delete;
  CMpegVideoDecoderCore &operator=(const CMpegVideoDecoderCore &) = delete;

  void SetSource(IVideoCoreSource *source);
  IVideoCoreSource *GetSource() const;

  // ---- input -------------------------------------------------------------
  // Points the reader at [read, end). Bits of a partly read byte are kept
  // only when read equals the current read pointer (a step continuing where
  // the last one ended); otherwise the reader starts at read's first bit.
  void SetInput(BYTE *read, BYTE *end);
  // The first byte not yet consumed (after a step: the start code that ends
  // the decoded picture, or the end of data). Valid until the next FillBuffer.
  BYTE *GetReadPointer() const;
  BYTE *GetEndPointer() const;
  // Forgets the reader's position (the owner's reset); the next SetInput
  // starts afresh.
  void ResetBitReader();

  // ---- decoding ----------------------------------------------------------
  void SetModeWord(DWORD mode);
  DWORD GetModeWord() const;
  // One picture: reads headers up to the next picture header, decodes the
  // picture unless the mode skips it, and chooses the picture to output in
  // display order. VIDEOCORE_OK, VIDEOCORE_NOTHING or VIDEOCORE_END_OF_DATA.
  int DecodeStep();
  // The last step skipped its picture (or had none): nothing to output.
  bool GetSkipFlag() const;
  // The last step chose a picture to output (CopyPicture writes it).
  bool HasOutputPicture() const;
  // Its frame number (decoded-frame counter at its decode), -1 none.
  LONG GetOutputFrameNumber() const;

  // Frees the frame stores (the next picture re-reads the geometry), clears
  // the MPEG-2 flag and empties the records. Takes the frame-store lock.
  void FreeFrames();
  // Forgets the pictures (records emptied) but keeps the frame stores.
  void InvalidatePictures();

  // ---- the picture that goes out in display order ------------------------
  // 100 ns time from the source's time stamps; interpolate: fill a missing
  // time from the neighbouring references and temporal_reference. -1 unknown
  // (also when the step started no picture).
  LONGLONG GetPictureTime(bool interpolate) const;
  // Display length in frame periods (1.0 when the step started no picture).
  double GetRepeatFactor() const;
  LONGLONG GetPictureStreamTime() const;
  LONGLONG GetPictureSourcePosition() const;

  // ---- sequence ------------------------------------------------------------
  // False before the first usable sequence header.
  bool GetSequenceInfo(VideoSequenceInfo *info) const;
  // Parses a sequence header at the start of bytes (with the extensions and
  // user data behind it) without touching this instance's state. consumed:
  // bytes up to the start code that follows them (or length). False when no
  // sequence header starts there.
  static bool ParseSequenceHeader(const BYTE *bytes, LONG length, VideoSequenceInfo *info, LONG *consumed);

  // ---- output --------------------------------------------------------------
  // The filter's output geometry: pixels per row and rows of the area
  // written (the target rectangle; clipped to the coded picture), row stride
  // in bytes, byte offset of the area's first row in memory (its top row
  // top-down, its bottom row bottom-up) and PackingMode. The packer for the
  // stream's chroma format is picked by the core.
  void SetOutputGeometry(LONG width, LONG height, LONG stride, LONG firstRowOffset, int packingMode);
  // Packs the output picture of the last step into buffer (nothing for modes
  // above 11 or when there is no output picture). bufferBytes: the buffer's
  // size; a row that would not lie whole inside it is left out (negative:
  // the buffer holds firstRowOffset + height * stride bytes).
  void CopyPicture(BYTE *buffer, LONG bufferBytes = -1) const;
  // The output picture's planes as decoded (Y, Cb, Cr), with their row
  // strides and the chroma format; false when there is no output picture.
  // Read-only, valid until the next step (decoding thread only).
  bool GetOutputPlanes(const BYTE *planes[3], LONG *lumaStride, LONG *chromaStride, int *chromaFormat) const;

  // Snapshot: the newest complete picture among the forward reference, the
  // B picture and the backward reference (that order of preference) as
  // 24-bit bottom-up RGB, rows of (columns * 3 + 3) & ~3 bytes, columns =
  // min(horizontal_size, coded width), rows likewise. *size in: the buffer's
  // size, out: the bitmap's. buffer null: size query. 0 done,
  // VIDEOCORE_BUFFER_TOO_SMALL (size set, buffer untouched), 1 no picture.
  // Thread-safe against the decoding thread (see top).
  int GetStillPicture(LONG *size, BYTE *buffer) const;
  // The size and picture geometry GetStillPicture would use; false when no
  // picture is held. Thread-safe likewise.
  bool GetStillPictureSize(LONG *width, LONG *height, LONG *bytes) const;

  // The owner's picture layout (single-picture service); kept, not used.
  void SetPictureLayout(LONG stride, LONG reserved, LONG width, LONG height);

  struct State;  // the decoding state (private; defined in the sources)

 private:
  std::unique_ptr<State> m;
};

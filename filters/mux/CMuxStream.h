// CMuxStream: the record of one multiplexer input as the engine sees it, and
// the settings block that steers a run.
//
// The filter's input pin owns one CMuxStream and hands its address to the
// engine's stream table (CMuxEngine::SetStream). The connection fields (kind,
// ids, rates, sizes, formats) are written by the pin while the graph is
// stopped; the run fields are written by the engine under the filter's
// delivery lock. The end-of-stream byte and the three thread-coordination
// fields (refused, locked, thread id) are written by upstream threads
// without a lock and are therefore atomic.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "filters/mux/CTimeCycleMemory.h"
#include "filters/mux/CVideoStreamParser.h"
#include "win32/mmreg.h"
#include "win32/types.h"

// MuxStreamKind: the kind of an input (the MPEGMUX_PROPERTY_STREAM_KIND answers).
inline constexpr DWORD MUXKIND_MPEG_AUDIO = 1;
inline constexpr DWORD MUXKIND_MPEG_VIDEO = 2;
inline constexpr DWORD MUXKIND_AC3 = 4;
inline constexpr DWORD MUXKIND_DVD_LPCM = 8;
inline constexpr DWORD MUXKIND_PCM = 16;
inline constexpr DWORD MUXKIND_DTS = 32;
inline constexpr DWORD MUXKIND_AUDIO_MASK =
    MUXKIND_MPEG_AUDIO | MUXKIND_AC3 | MUXKIND_DVD_LPCM | MUXKIND_PCM | MUXKIND_DTS;

inline bool IsMuxAudioKind(DWORD kind) { return kind != 0 && (kind & MUXKIND_AUDIO_MASK) == kind; }
inline bool IsMuxLpcmKind(DWORD kind) { return kind == MUXKIND_DVD_LPCM || kind == MUXKIND_PCM; }
inline bool IsMuxPrivateKind(DWORD kind) {
  return kind == MUXKIND_AC3 || kind == MUXKIND_DTS || IsMuxLpcmKind(kind);
}

// Settings of the multiplexer (defaults as after construction).
struct MuxSettings {
  DWORD dwOutputType = 4;  // MpegPacketStreamType: 1, 2, 4 or 8
  DWORD dwMuxRate = 0;  // bytes per second
  DWORD dwFixedFlag = 1;  // the system header's fixed_flag
  float fPackTime = 0;  // 90 kHz ticks between two packs (an integer value)
  DWORD dwPackSize = 2048;  // video packs and every pack that is not an audio pack
  DWORD dwPacketSize = 2048;  // audio packs
  BYTE bFixedSizePacks = 0;  // 1 to 6 spare bytes are written as zero bytes
  BYTE bVcdPacking = 0;  // idle pack slots become padding packs
  BYTE bDvdPacking = 0;  // navigation packs and VOBUs
  BYTE bReferOriginalTimeStamp = 1;
  BYTE bVideoOption = 0;
  BYTE bForceCalculateAll = 1;
  LONGLONG llStartDelay = 0;  // 90 kHz, added to every PTS and DTS written

  // Whether this run writes VOBUs and navigation packs. DVD packing is
  // ignored for transport output: navigation packs have no place in it, and
  // their rewrite at the end would land on transport packets.
  bool DvdNavigation() const { return bDvdPacking && dwOutputType != MUX_OUTPUT_MPEG2_TRANSPORT; }
};

class CMuxStream {
 public:
  CMuxStream() = default;
  virtual ~CMuxStream() = default;
  CMuxStream(const CMuxStream &) = delete;
  CMuxStream &operator=(const CMuxStream &) = delete;

  // Deletes the store and the STD units and clears the run fields; the
  // connection fields stay. Called by the pin when it becomes inactive and
  // after a flush, under the delivery lock.
  virtual void Clear();
  virtual DWORD GetKind() const { return dwKind; }

  // Creates the store of this input's kind (the stream parsers) with
  // MUX_STORE_MEMORY bytes: video needs llAvgTimePerFrame > 0, audio a wave
  // format with a nonzero sampling rate. PCM must be convertible to the DVD
  // LPCM layout (IsPcmConvertibleToDvdLpcm) and LPCM 16 or 24 bits. S_OK
  // with a store; S_FALSE (no store) for data that cannot be stored;
  // E_INVALIDARG for a PCM/LPCM layout the engine cannot write faithfully.
  HRESULT CreateStore(const MuxSettings &settings);

  // The bits per sample and channels that the LPCM header bytes announce.
  int LpcmBitsPerSample() const;
  int LpcmChannels() const { return (abLpcmHeader[0] & 7) + 1; }

  // ---- connection fields ----
  DWORD dwKind = 0;  // MuxStreamKind, 0 while unconnected
  DWORD dwStreamId = 0;  // 0x1E0.., 0x1C0.. or 0x1BD
  BYTE bSubStreamId = 0;
  DWORD dwAudioNumber = 0;  // index among the audio inputs
  DWORD dwBitRate = 0;  // bits per second
  DWORD dwPackSize = 2048;  // bytes of one pack (or unit) of this stream
  DWORD dwStdBufferSize = 0;  // bytes
  BYTE abLpcmHeader[2] = {};  // BuildLpcmHeader
  bool bMpeg2Video = false;  // MPEG-2 video (rules out MPEG-1 output)
  LONGLONG llAvgTimePerFrame = 0;  // video, 100 ns
  bool bHasWaveFormat = false;
  WAVEFORMATEX wfx = {};  // audio

  // ---- run fields (engine) ----
  std::atomic<BYTE> bEndOfStream{0};  // set by the input's EndOfStream
  BYTE bFinished = 0;  // every byte of the stream has been written
  ULONGLONG ullBytesWritten = 0;  // payload bytes written
  LONGLONG llStdFullness = 0;  // bytes in the STD buffer model
  DWORD dwLpcmFrameCounter = 0;
  LONGLONG llPts = MUX_NO_TIME;  // of the last payload read, start delay included
  LONGLONG llDts = MUX_NO_TIME;
  std::unique_ptr<CTimeCycleMemory> pStore;
  CVideoStreamParser *pVideoStore = nullptr;  // pStore as video store, or null
  std::deque<StdUnit> stdUnits;  // "STD Unit List"

  // ---- thread coordination (written by the input's Receive) ----
  std::atomic<BYTE> bRefused{0};  // the store refused the last sample; the thread is about to wait
  std::atomic<BYTE> bLocked{0};  // the thread waits for store space
  std::atomic<DWORD> dwThreadId{0};  // thread last seen in Receive
};

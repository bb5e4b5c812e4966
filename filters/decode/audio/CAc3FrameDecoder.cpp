#include <cstdint>
#include <cstring>

#include "filters/common/AudioSyncInfo.h"
#include "filters/decode/audio/CAudioFrameDecoder.h"

extern "C" {
#include <a52dec/a52.h>
}

namespace {

// The largest AC-3 frame: 640 kbit/s at 32 kHz, 3,840 bytes.
constexpr LONG kMaxFrame = 3840;
// liba52 reads whole 32-bit words from a word-aligned address up to the
// frame's end and a little beyond.
constexpr LONG kFrameSlack = 16;

// Requested output by audio coding mode (the flags' low four bits): mono for
// one channel, Dolby Surround compatible stereo for every other mode.
constexpr int kOutputByMode[16] = {A52_DOLBY, A52_MONO,  A52_DOLBY, A52_DOLBY, A52_DOLBY, A52_DOLBY,
                                   A52_DOLBY, A52_DOLBY, A52_DOLBY, A52_DOLBY, A52_DOLBY, A52_DOLBY,
                                   A52_DOLBY, A52_DOLBY, A52_DOLBY, A52_DOLBY};

}  // namespace

struct CAc3FrameDecoder::State {
  a52_state_t *decoder = nullptr;
  alignas(16) BYTE frame[kMaxFrame + kFrameSlack] = {};
};

CAc3FrameDecoder::CAc3FrameDecoder(IAudioByteSource *source)
    : CAudioFrameDecoder(source), m_state(std::make_unique<State>()) {
  m_state->decoder = a52_init(0);
}

CAc3FrameDecoder::~CAc3FrameDecoder() {
  if (m_state->decoder) a52_free(m_state->decoder);
}

short CAc3FrameDecoder::SampleFromBits(DWORD bits) {
  if (bits >= 0x43C08000u) return 32767;
  if (bits <= 0x43BF7FFFu) return -32768;
  return static_cast<short>(static_cast<LONG>(bits) - 0x43C00000);
}

LONG CAc3FrameDecoder::DecodeFrame(BYTE *pcm, DWORD flags) {
  if (!m_state->decoder || !m_pSource) return -1;
  BYTE *const frame = m_state->frame;
  for (;;) {
    // Find 0x0B 0x77; when the bytes run out keep the last one, which may be
    // the first half of a sync word.
    BYTE previous = 0, byte = 0;
    bool any = false;
    for (;;) {
      if (ReadBytes(&byte, 1) != S_OK) {
        if (any) ReadBytes(nullptr, -1);
        return -1;
      }
      if (any && previous == 0x0B && byte == 0x77) break;
      previous = byte;
      any = true;
    }
    ReadBytes(nullptr, -2);
    if (ReadBytes(frame, 7) != S_OK) return -1;
    const LONG size = Ac3SyncInfo(frame, nullptr, nullptr, nullptr);
    if (size <= 0 || size > kMaxFrame) {
      // A false sync word: search on from the byte after it, so a real frame
      // starting inside these seven bytes is still found.
      ReadBytes(nullptr, -6);
      continue;
    }
    ReadBytes(nullptr, -7);
    if (GetAvailable() < size) return -1;

    MarkFrameStart();
    if (ReadBytes(frame, size) != S_OK) return -1;
    // The CRC over everything behind the sync word leaves 0 for an intact frame.
    if (Crc16(frame + 2, static_cast<size_t>(size - 2)) != 0) {
      // A damaged true frame has the next sync word right behind it: skip it.
      // Otherwise the sync word was false (damage, or a partial frame at a
      // cut) and a real frame may start inside the span it claimed: search on
      // from the byte after it.
      BYTE next[2];
      if (ReadBytes(next, 2) == S_OK) {
        ReadBytes(nullptr, -2);
        if (next[0] == 0x0B && next[1] == 0x77) continue;
      }
      ReadBytes(nullptr, -(size - 1));
      continue;
    }

    int mode = kOutputByMode[(frame[6] >> 5) & 7];  // acmod
    sample_t level = 1.0f;
    if (a52_frame(m_state->decoder, frame, &mode, &level, 384.0f) != 0) continue;
    const bool mono = (mode & A52_CHANNEL_MASK) == A52_MONO;
    const bool twice = mono && (flags & DECODE_MONO_AS_STEREO);

    short *out = reinterpret_cast<short *>(pcm);
    LONG written = 0;  // 16-bit samples
    for (int block = 0; block < 6; ++block) {
      if (a52_block(m_state->decoder) != 0) break;
      const sample_t *samples = a52_samples(m_state->decoder);
      for (int i = 0; i < 256; ++i) {
        DWORD left, right;
        std::memcpy(&left, &samples[i], sizeof(left));
        if (mono) {
          out[written++] = SampleFromBits(left);
          if (twice) out[written++] = SampleFromBits(left);
        } else {
          std::memcpy(&right, &samples[256 + i], sizeof(right));
          out[written++] = SampleFromBits(left);
          out[written++] = SampleFromBits(right);
        }
      }
    }
    // A frame whose first block fails gives nothing; look for the next one.
    if (written > 0) return written * 2;
  }
}

#include <cstdint>
#include <cstring>

#include "filters/common/AudioSyncInfo.h"
#include "filters/decode/audio/CAudioFrameDecoder.h"

extern "C" {
#include <dca.h>
}

namespace {

// The largest core frame: FSIZE 16,383 + 1 bytes, 8/7 of that when 14 bits
// of every 16-bit word carry data.
constexpr LONG kMaxFrame = 16384 * 8 / 7 + 2;
// libdca reads whole 32-bit words from a word-aligned address, a little past
// the frame's end.
constexpr LONG kFrameSlack = 16;
// Bytes libdca's header parser reads (the 14-bit forms spread the header).
constexpr LONG kHeaderBytes = 14;

bool IsSyncWord(DWORD word) {
  return word == 0x7FFE8001 || word == 0xFE7F0180 || word == 0x1FFFE800 || word == 0xFF1F00E8;
}

short SampleFromFloat(sample_t v) {
  v *= 32767.0f;
  if (v >= 32767.0f) return 32767;
  if (v > -32768.0f) return static_cast<short>(v);  // truncated toward zero
  return -32768;  // also NaN
}

}  // namespace

struct CDtsFrameDecoder::State {
  dca_state_t *decoder = nullptr;
  alignas(16) BYTE frame[kMaxFrame + kFrameSlack] = {};
};

CDtsFrameDecoder::CDtsFrameDecoder(IAudioByteSource *source)
    : CAudioFrameDecoder(source), m_state(std::make_unique<State>()) {
  m_state->decoder = dca_init(0);
}

CDtsFrameDecoder::~CDtsFrameDecoder() {
  if (m_state->decoder) dca_free(m_state->decoder);
}

LONG CDtsFrameDecoder::DecodeFrame(BYTE *pcm, DWORD flags) {
  if (!m_state->decoder || !m_pSource) return -1;
  BYTE *const frame = m_state->frame;
  for (;;) {
    // Find a sync word of any of the four forms; when the bytes run out keep
    // the last three, which may begin one.
    DWORD word = 0;
    int count = 0;
    BYTE byte = 0;
    for (;;) {
      if (ReadBytes(&byte, 1) != S_OK) {
        const int keep = count < 3 ? count : 3;
        if (keep) ReadBytes(nullptr, -keep);
        return -1;
      }
      word = word << 8 | byte;
      if (++count >= 4 && IsSyncWord(word)) break;
    }
    ReadBytes(nullptr, -4);
    if (ReadBytes(frame, kHeaderBytes) != S_OK) return -1;
    int streamFlags = 0, rate = 0, bitRate = 0, samples = 0;
    // libdca's header parser also learns the word size and byte order here,
    // which the frame decoding below relies on.
    const LONG size = DtsSyncInfo(frame, nullptr, nullptr, nullptr, nullptr) > 0
                          ? dca_syncinfo(m_state->decoder, frame, &streamFlags, &rate, &bitRate, &samples)
                          : 0;
    if (size <= 0 || size > kMaxFrame) {
      // A false sync word: search on from its second byte.
      ReadBytes(nullptr, -(kHeaderBytes - 1));
      continue;
    }
    ReadBytes(nullptr, -kHeaderBytes);
    if (GetAvailable() < size) return -1;

    MarkFrameStart();
    if (ReadBytes(frame, size) != S_OK) return -1;
    int mode = (streamFlags & DCA_CHANNEL_MASK) == 0 ? DCA_MONO : DCA_STEREO;
    level_t level = 1.0f;
    // A frame libdca refuses is skipped: its state would be stale.
    if (dca_frame(m_state->decoder, frame, &mode, &level, 0.0f) != 0) continue;
    const bool mono = (mode & DCA_CHANNEL_MASK) == DCA_MONO;
    const bool twice = mono && (flags & DECODE_MONO_AS_STEREO);

    short *out = reinterpret_cast<short *>(pcm);
    LONG written = 0;  // 16-bit samples
    const int blocks = dca_blocks_num(m_state->decoder);
    const LONG room = PCM_BUFFER_SIZE / 2;
    for (int block = 0; block < blocks && written + 512 <= room; ++block) {
      if (dca_block(m_state->decoder) != 0) break;
      const sample_t *s = dca_samples(m_state->decoder);
      for (int i = 0; i < 256; ++i) {
        if (mono) {
          out[written++] = SampleFromFloat(s[i]);
          if (twice) out[written++] = SampleFromFloat(s[i]);
        } else {
          out[written++] = SampleFromFloat(s[i]);
          out[written++] = SampleFromFloat(s[256 + i]);
        }
      }
    }
    if (written > 0) return written * 2;
  }
}

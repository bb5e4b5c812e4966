// The video decoding core over arbitrary bytes: every step, the end step,
// snapshot and packing, both pixel paths, fed in small chunks. The first
// byte picks the chunk size, the pixel path and the mode. Structured seeds in
// seeds/fuzz_videocore (field pictures, a progressive sequence carrying field
// pictures, sequence changes between MPEG-1, progressive and interlaced
// streams, a size that is not a multiple of 16, one header followed by
// repeated sequence extensions), made with field_stream.h
// and ffmpeg, lead it to the field and geometry paths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

namespace {

class ChunkSource : public IVideoCoreSource {
 public:
  ChunkSource(const uint8_t *data, size_t size, size_t chunk) : m_data(data), m_size(size), m_chunk(chunk) {
    m_buffer.resize(chunk + 64);
  }
  BYTE *Begin() { return m_buffer.data(); }
  int FillBuffer(BYTE **read, BYTE **end) override {
    if (m_pos >= m_size) return 1;
    const size_t unread = static_cast<size_t>(*end - *read);
    std::vector<BYTE> next(unread + m_chunk);
    if (unread) std::memcpy(next.data(), *read, unread);
    const size_t n = m_size - m_pos < m_chunk ? m_size - m_pos : m_chunk;
    std::memcpy(next.data() + unread, m_data + m_pos, n);
    m_pos += n;
    m_buffer.swap(next);  // a fresh buffer each time: stale pointers would show
    *read = m_buffer.data();
    *end = m_buffer.data() + unread + n;
    return 0;
  }
  int GetTimeStamp(LONGLONG *time, LONGLONG *streamTime, const BYTE *) override {
    *time = *streamTime = static_cast<LONGLONG>(m_pos) * 1000;
    return (m_pos & 1) ? 0 : 1;
  }
  int GetSourcePosition(LONGLONG *position, const BYTE *) override {
    *position = static_cast<LONGLONG>(m_pos);
    return 0;
  }

 private:
  const uint8_t *m_data;
  size_t m_size, m_chunk;
  size_t m_pos = 0;
  std::vector<BYTE> m_buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint8_t control = data[0];
  ChunkSource source(data + 1, size - 1, 64 + (control & 0x3F) * 97);
  CMpegVideoDecoderCore core(&source, (control & 0x40) ? VideoDspPath::Plain : VideoDspPath::Automatic);
  core.SetInput(source.Begin(), source.Begin());
  static const DWORD modes[4] = {7, 3, 1, 7};
  core.SetModeWord(modes[(control >> 6) & 3]);
  std::vector<BYTE> out;
  for (int step = 0; step < 400; ++step) {
    if (core.DecodeStep() == VIDEOCORE_END_OF_DATA) break;
    core.GetPictureTime(true);
    core.GetRepeatFactor();
    VideoSequenceInfo info;
    if (core.HasOutputPicture() && core.GetSequenceInfo(&info) && info.horizontalSize <= 1024 && info.verticalSize <= 1024) {
      const int mode = step % 12;
      const LONG bpp = PackingBytesPerPixel(mode);
      const LONG stride = ((info.horizontalSize * bpp * 8 + 7) / 8 + 3) & ~3;
      out.assign(static_cast<size_t>(stride) * info.verticalSize, 0);
      core.SetOutputGeometry(info.horizontalSize, info.verticalSize, stride, 0, mode);
      core.CopyPicture(out.data());
      LONG bytes = 0;
      if (step % 5 == 0 && core.GetStillPicture(&bytes, nullptr) == 0) {
        std::vector<BYTE> still(static_cast<size_t>(bytes));
        core.GetStillPicture(&bytes, still.data());
      }
    }
  }
  core.SetModeWord(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
  core.DecodeStep();
  return 0;
}

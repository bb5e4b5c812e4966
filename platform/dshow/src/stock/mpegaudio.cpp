// MPEG audio decoding on libmpg123 in feed mode: the filter feeds the bytes
// of its input samples and takes out one decoded frame at a time.
#include <mpg123.h>

#include "stockcore.h"

namespace stock {
namespace {

bool LibraryReady() {
  static const bool ready = [] {
#if MPG123_API_VERSION < 46
    return mpg123_init() == MPG123_OK;
#else
    return true;
#endif
  }();
  return ready;
}

mpg123_handle *H(void *h) { return static_cast<mpg123_handle *>(h); }

}  // namespace

MpegAudioDecoder::MpegAudioDecoder() = default;
MpegAudioDecoder::~MpegAudioDecoder() {
  if (handle_) mpg123_delete(H(handle_));
}

HRESULT MpegAudioDecoder::Init(LONG rate, int channels) {
  if (!LibraryReady()) return E_FAIL;
  if (handle_) {
    mpg123_delete(H(handle_));
    handle_ = nullptr;
  }
  int error = MPG123_OK;
  mpg123_handle *h = mpg123_new(nullptr, &error);
  if (!h) return E_OUTOFMEMORY;
  // Every frame is decoded in full (no gapless trimming): the output length is
  // frames x samples per frame, as a stream decoder must deliver it.
  mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  if (channels == 1) mpg123_param(h, MPG123_ADD_FLAGS, MPG123_FORCE_MONO, 0);
  if (channels == 2) mpg123_param(h, MPG123_ADD_FLAGS, MPG123_FORCE_STEREO, 0);
  mpg123_format_none(h);
  if (mpg123_format(h, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK ||
      mpg123_open_feed(h) != MPG123_OK) {
    mpg123_delete(h);
    return E_FAIL;
  }
  handle_ = h;
  rate_ = rate;
  channels_ = channels;
  return S_OK;
}

HRESULT MpegAudioDecoder::Feed(const BYTE *data, size_t bytes) {
  if (!handle_) return E_UNEXPECTED;
  return mpg123_feed(H(handle_), data, bytes) == MPG123_OK ? S_OK : E_OUTOFMEMORY;
}

HRESULT MpegAudioDecoder::NextFrame(const BYTE **pcm, size_t *bytes) {
  if (!handle_) return E_UNEXPECTED;
  for (int attempts = 0; attempts < 64; ++attempts) {
    off_t frame = 0;
    unsigned char *audio = nullptr;
    size_t done = 0;
    int rc = mpg123_decode_frame(H(handle_), &frame, &audio, &done);
    if (rc == MPG123_NEED_MORE) return S_FALSE;
    if (rc == MPG123_NEW_FORMAT) {
      // The output format is fixed by Init; the library converts to it.
      continue;
    }
    if (rc == MPG123_OK) {
      if (done == 0) continue;
      *pcm = audio;
      *bytes = done;
      return S_OK;
    }
    // A damaged frame: the library resynchronises on the next call.
  }
  return S_FALSE;
}

void MpegAudioDecoder::Reset() {
  if (handle_) Init(rate_, channels_);
}

}  // namespace stock

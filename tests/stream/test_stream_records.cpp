/*
 * These tests exercise the stream-record helpers: initialisation markers, a fixed 104-byte
 * little-endian record image, and its optional descriptor, format block and sequence header. They
 * also cover deserialisation that refuses truncated input, deep copy and free. Expected images are
 * assembled byte by byte with Le32/Le64 at fixed offsets and compared whole against what the
 * serialisers write. Further tests check the 48-byte list-header image and the order and error
 * codes of CompareMpegStreamInfo. The last ones cover insertion by CompareStreamOrder and the
 * forward and reverse DWORD searches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/MpegStreamInfo.h"

namespace {

// Little-endian helpers for the hand-computed images.
void Le32(std::vector<BYTE> &v, size_t at, DWORD x) {
  // The lowest byte is written first, so 0x1C0 becomes C0 01 00 00.
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<BYTE>(x >> (8 * i));
}
void Le64(std::vector<BYTE> &v, size_t at, ULONGLONG x) {
  for (int i = 0; i < 8; ++i) v[at + i] = static_cast<BYTE>(x >> (8 * i));
}

MPEGSTREAMINFO Record(BYTE id, BYTE sub = 0) {
  MPEGSTREAMINFO r;
  // Zeroing the whole struct, padding included, lets the later memcmp against a deserialised
  // record compare every byte.
  std::memset(&r, 0, sizeof(r));
  InitMpegStreamInfo(&r, id, sub);
  return r;
}

TEST(StreamRecords, InitSetsUnknownMarkers) {
  MPEGSTREAMINFO r = Record(0xBD, 0x80);
  // The one-byte id is stored with 0x100 added, so 0xBD becomes 0x1BD.
  EXPECT_EQ(0x1BDu, r.dwStreamId);
  EXPECT_EQ(0x80, r.bSubStreamId);
  EXPECT_EQ(-1, r.llStartTime);
  EXPECT_EQ(-1, r.llLastUnitOffset);
  EXPECT_EQ(nullptr, r.pFormat);
  EXPECT_EQ(0, r.cbFormat);
}

TEST(StreamRecords, PlainRecordSerializesToTheHandComputedImage) {
  MPEGSTREAMINFO r = Record(0xC0);
  r.dwPid = 0x44;
  std::memcpy(r.achFormatId, "LPCM", 4);
  // A 33-bit value checks that all eight bytes of the time are written, not just the low four.
  r.llStartTime = 0x1FFFFFFFFLL;
  r.llEndTime = 90000;
  r.llFirstPackPos = 2048;
  r.dwBufferBound = 4096;
  r.dwBitRate = 224000;
  r.dwRate = 48000;

  std::vector<BYTE> want(104, 0);
  Le32(want, 0, 0x44);
  Le32(want, 4, 0x1C0);
  std::memcpy(&want[9], "LPCM", 4);
  Le64(want, 16, 0x1FFFFFFFFull);
  Le64(want, 24, 90000);
  Le64(want, 32, 2048);
  // The five 8-byte slots at 40..79 are never set by this test. They hold all-ones from the
  // record's initialisation.
  for (size_t at = 40; at < 80; at += 8) Le64(want, at, ~0ull);
  Le32(want, 80, 4096);
  Le32(want, 84, 224000);
  Le32(want, 88, 48000);

  // With a null buffer the call only reports the size the image needs.
  ASSERT_EQ(104u, SerializeMpegStreamInfo(nullptr, &r));
  // Pre-filling with 0xCC makes any byte the serialiser skips show up as a mismatch, including the
  // zero gaps at 8 and 13..15.
  std::vector<BYTE> got(104, 0xCC);
  ASSERT_EQ(104u, SerializeMpegStreamInfo(got.data(), &r));
  EXPECT_EQ(want, got);

  MPEGSTREAMINFO back;
  ASSERT_EQ(104u, DeserializeMpegStreamInfo(&back, got.data(), got.size()));
  // The record was never zeroed, so this passes only if deserialisation sets every byte of it to
  // match the original.
  EXPECT_EQ(0, std::memcmp(&back, &r, sizeof(r)));
}

TEST(StreamRecords, VideoRecordWithDescriptorRoundTripsItsSequenceHeader) {
  MPEGSTREAMINFO r = Record(0xE0);
  const BYTE descriptor[] = {5, 4, 'A', 'C', '-', '3'};
  // This is a 6-byte descriptor with tag 5 and length 4 whose body is "AC-3".
  // HasRegistrationDescriptor finds it again after the round trip.
  SetMpegStreamInfoDescriptor(&r, descriptor);
  auto *vf = reinterpret_cast<MPEG_VIDEO_FORMAT *>(AllocMpegStreamFormat(&r, sizeof(MPEG_VIDEO_FORMAT)));
  ASSERT_NE(nullptr, vf);
  vf->dwVersion = 2;
  vf->dwWidth = 720;
  vf->dwHeight = 576;
  vf->dwProfile = 4;
  vf->dwLevel = 8;
  vf->dwChromaFormat = 1;
  vf->dwAspectRatio = 2;
  const BYTE header[] = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0xFF, 0xFF, 0xE0, 0x18};
  vf->pSequenceHeader = static_cast<BYTE *>(CoTaskMemAlloc(sizeof(header)));
  std::memcpy(vf->pSequenceHeader, header, sizeof(header));
  vf->cbSequenceHeader = sizeof(header);

  const DWORD size = SerializeMpegStreamInfo(nullptr, &r);
  // The size is 104 fixed bytes, plus 6 descriptor bytes, a 40-byte video block and the 12-byte
  // sequence header, which totals 162.
  ASSERT_EQ(104u + 6 + 40 + sizeof(header), size);
  std::vector<BYTE> bytes(size);
  ASSERT_EQ(size, SerializeMpegStreamInfo(bytes.data(), &r));
  // Hand-computed pieces of the exchange layout.
  EXPECT_EQ(1, bytes[92]);    // descriptor follows
  EXPECT_EQ(40, bytes[100]);  // 40-byte video block whatever the native size
  EXPECT_EQ(0, std::memcmp(&bytes[104], descriptor, 6));
  // The video block starts at 110 = 104 + 6. Its width field at block offset 4 holds 720 as D0 02.
  EXPECT_EQ(720, bytes[110 + 4] | bytes[110 + 5] << 8);
  EXPECT_EQ(sizeof(header), bytes[110 + 32]);
  // The sequence header follows the block at 150 = 110 + 40.
  EXPECT_EQ(0, std::memcmp(&bytes[150], header, sizeof(header)));

  MPEGSTREAMINFO back;
  ASSERT_EQ(size, DeserializeMpegStreamInfo(&back, bytes.data(), bytes.size()));
  const MPEG_VIDEO_FORMAT *bf = GetVideoFormat(&back);
  ASSERT_NE(nullptr, bf);
  EXPECT_EQ(720u, bf->dwWidth);
  EXPECT_EQ(8u, bf->dwLevel);
  ASSERT_EQ(sizeof(header), bf->cbSequenceHeader);
  EXPECT_EQ(0, std::memcmp(bf->pSequenceHeader, header, sizeof(header)));
  EXPECT_TRUE(HasRegistrationDescriptor(&back, "AC-3"));

  // Every shorter prefix is refused and builds nothing.
  for (size_t n : {size_t(0), size_t(103), size_t(105), size_t(109), size_t(149), size_t(size - 1)}) {
    MPEGSTREAMINFO cut;
    EXPECT_EQ(0u, DeserializeMpegStreamInfo(&cut, bytes.data(), n)) << n;
    // The output record was never initialised, so a refused read must still leave its pointers
    // null.
    EXPECT_EQ(nullptr, cut.pFormat) << n;
    EXPECT_EQ(nullptr, cut.pDescriptor) << n;
  }

  MPEGSTREAMINFO copy = Record(0xE1);
  CopyMpegStreamInfo(&copy, &back);
  // The copy is deep: its sequence header lives in another buffer with the same bytes.
  EXPECT_NE(GetVideoFormat(&copy)->pSequenceHeader, bf->pSequenceHeader);
  EXPECT_EQ(0, std::memcmp(GetVideoFormat(&copy)->pSequenceHeader, header, sizeof(header)));
  FreeMpegStreamInfo(&copy);
  FreeMpegStreamInfo(&back);
  FreeMpegStreamInfo(&r);
  // Freeing also resets the pointer and size, so a second free has nothing left to release.
  EXPECT_EQ(nullptr, r.pFormat);
  EXPECT_EQ(0, r.cbFormat);
}

TEST(StreamRecords, ShortVideoFormatBlockIsNeverReadAsOne) {
  // A stored video record whose format block has 20 bytes: no sequence-header
  // length is looked for behind it.
  std::vector<BYTE> bytes(104 + 20, 0);
  Le32(bytes, 4, 0x1E0);
  // The block size at offset 100 says 20 bytes, half the 40-byte video block.
  Le32(bytes, 96, 1);
  Le32(bytes, 100, 20);
  MPEGSTREAMINFO r;
  ASSERT_EQ(124u, DeserializeMpegStreamInfo(&r, bytes.data(), bytes.size()));
  EXPECT_EQ(20, r.cbFormat);
  // A block shorter than the video layout is kept as raw bytes, so GetVideoFormat returns null.
  // The copy and the re-serialised size of 104 + 20 = 124 keep those 20 bytes.
  EXPECT_EQ(nullptr, GetVideoFormat(&r));
  MPEGSTREAMINFO copy = Record(0xE0);
  CopyMpegStreamInfo(&copy, &r);
  EXPECT_EQ(20, copy.cbFormat);
  EXPECT_EQ(124u, SerializeMpegStreamInfo(nullptr, &copy));
  FreeMpegStreamInfo(&copy);
  FreeMpegStreamInfo(&r);

  // A sequence-header length beyond the data is refused.
  std::vector<BYTE> big(104 + 40, 0);
  Le32(big, 4, 0x1E0);
  Le32(big, 100, 40);
  // The sequence-header length at block offset 32 claims 0x7FFFFFFF bytes, far past the 144-byte
  // buffer.
  Le32(big, 104 + 32, 0x7FFFFFFF);
  EXPECT_EQ(0u, DeserializeMpegStreamInfo(&r, big.data(), big.size()));
}

TEST(StreamRecords, ListHeaderImage) {
  MPEGSTREAMS s;
  std::memset(&s, 0, sizeof(s));
  s.hSegmentReader = static_cast<DWORD_PTR>(-1);
  s.dwPacketType = MPEG_STREAM_PROGRAM;
  s.llSpan = 0x123456789LL;
  s.dwStreamCount = 3;
  s.llFileSize = 0x100000000LL;
  s.dwMuxRate = 500000;
  s.dwReserved = 0xFFFFFFFF;
  std::vector<BYTE> want(48, 0);
  Le32(want, 4, 0xFFFFFFFF);
  // MPEG_STREAM_PROGRAM appears in the image as 4. Bytes 0..3, 12..15 and 28..31 stay zero, and
  // the 0xCC fill would expose them if left unwritten.
  Le32(want, 8, 4);
  Le64(want, 16, 0x123456789ull);
  Le32(want, 24, 3);
  Le64(want, 32, 0x100000000ull);
  Le32(want, 40, 500000);
  Le32(want, 44, 0xFFFFFFFF);
  std::vector<BYTE> got(48, 0xCC);
  WriteMpegStreamsHeader(got.data(), &s);
  EXPECT_EQ(want, got);
  MPEGSTREAMS back;
  ReadMpegStreamsHeader(&back, got.data());
  EXPECT_EQ(s.hSegmentReader, back.hSegmentReader);
  EXPECT_EQ(s.llSpan, back.llSpan);
  EXPECT_EQ(3u, back.dwStreamCount);
  // The image carries no stream pointer, so it comes back null.
  EXPECT_EQ(nullptr, back.pStreams);
}

TEST(StreamRecords, FreeEmptyListFreesOnlyThePath) {
  MPEGSTREAMS s;
  std::memset(&s, 0, sizeof(s));
  s.pwszPath = static_cast<LPWSTR>(CoTaskMemAlloc(8));
  FreeMpegStreams(&s);
  EXPECT_EQ(nullptr, s.pwszPath);
  // An empty list leaves the count at 0, and only the path is released.
  EXPECT_EQ(0u, s.dwStreamCount);
}

// The helper allocates a format block, so every record it returns must be passed to
// FreeMpegStreamInfo.
MPEGSTREAMINFO Video(DWORD version, DWORD w, DWORD bitRate, DWORD chroma = 1) {
  MPEGSTREAMINFO r = Record(0xE0);
  r.dwRate = 2500;
  r.dwBitRate = bitRate;
  auto *vf = reinterpret_cast<MPEG_VIDEO_FORMAT *>(AllocMpegStreamFormat(&r, sizeof(MPEG_VIDEO_FORMAT)));
  vf->dwVersion = version;
  vf->dwWidth = w;
  vf->dwHeight = 288;
  vf->dwChromaFormat = chroma;
  return r;
}

TEST(StreamRecords, CompareTable) {
  struct Case {
    const char *name;
    MPEGSTREAMINFO a, b;
    HRESULT want;
  };
  MPEGSTREAMINFO audioA = Record(0xC0), audioB = Record(0xC0);
  audioA.dwRate = 44100;
  audioB.dwRate = 48000;
  MPEGSTREAMINFO videoRate = Video(1, 352, 1150000);
  // Only the frame rate differs from the other record: 2997 against the helper's 2500.
  videoRate.dwRate = 2997;
  // Bit rates 25% apart are refused and 20% apart accepted, so the limit lies between the two. A
  // width difference is reported over a bit rate difference, and a chroma difference is reported
  // too while the bit rate also differs by 25%.
  std::vector<Case> cases = {
      {"same MPEG-1 video", Video(1, 352, 1150000), Video(1, 352, 1150000), S_OK},
      {"bit rate 25% higher", Video(1, 352, 1000000), Video(1, 352, 1250000), MPEGERR_MPEG1_VIDEO_BITRATE},
      {"bit rate 20% higher", Video(1, 352, 1000000), Video(1, 352, 1200000), S_OK},
      {"width wins over bit rate", Video(1, 352, 1000000), Video(1, 480, 1250000), MPEGERR_DIFFERENT_VIDEO_SIZE},
      {"chroma after bit rate", Video(1, 352, 1000000), Video(1, 352, 1250000, 2), MPEGERR_DIFFERENT_CHROMA},
      {"version", Video(1, 352, 1000000), Video(2, 352, 1000000), MPEGERR_DIFFERENT_VIDEO_VERSION},
      {"frame rate", Video(1, 352, 1000000), videoRate, MPEGERR_DIFFERENT_FRAME_RATE},
      {"sampling rate", audioA, audioB, MPEGERR_DIFFERENT_AUDIO_RATE},
      {"stream id", Record(0xC0), Record(0xC1), MPEGERR_DIFFERENT_STREAM_ID},
      {"sub-stream id", Record(0xBD, 0x80), Record(0xBD, 0x81), MPEGERR_DIFFERENT_STREAM_ID},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.want, CompareMpegStreamInfo(&c.a, &c.b)) << c.name;
    // Every case is freed after its check, because Video allocates a format block.
    FreeMpegStreamInfo(&c.a);
    FreeMpegStreamInfo(&c.b);
  }
  MPEGSTREAMINFO one = Record(0xC0);
  EXPECT_EQ(S_OK, CompareMpegStreamInfo(nullptr, nullptr));
  // Two null records compare equal. A single null is reported as a difference in stream count.
  EXPECT_EQ(MPEGERR_DIFFERENT_STREAM_COUNT, CompareMpegStreamInfo(&one, nullptr));
}

TEST(StreamRecords, CompareAudioKinds) {
  MPEGSTREAMINFO a = Record(0xBD, 0x80), b = Record(0xBD, 0x80);
  std::memcpy(a.achFormatId, "AC-3", 4);
  std::memcpy(b.achFormatId, "AC-3", 4);
  auto *fa = reinterpret_cast<AC3_FORMAT *>(AllocMpegStreamFormat(&a, sizeof(AC3_FORMAT)));
  auto *fb = reinterpret_cast<AC3_FORMAT *>(AllocMpegStreamFormat(&b, sizeof(AC3_FORMAT)));
  fa->wSyncWord = fb->wSyncWord = 0x0B77;
  fa->dwAcmod = 2;
  fb->dwAcmod = 7;
  EXPECT_TRUE(IsAc3Audio(&a));
  EXPECT_EQ(MPEGERR_DIFFERENT_AC3_ACMOD, CompareMpegStreamInfo(&a, &b));
  b.dwBitRate = 448000;
  // Once the bit rate also differs, the bit rate error is reported instead of the acmod one.
  EXPECT_EQ(MPEGERR_DIFFERENT_AUDIO_BITRATE, CompareMpegStreamInfo(&a, &b));
  FreeMpegStreamInfo(&a);
  FreeMpegStreamInfo(&b);

  MPEGSTREAMINFO l1 = Record(0xBD, 0xA0), l2 = Record(0xBD, 0xA0);
  auto *w1 = reinterpret_cast<WAVEFORMATEX *>(AllocMpegStreamFormat(&l1, sizeof(WAVEFORMATEX)));
  auto *w2 = reinterpret_cast<WAVEFORMATEX *>(AllocMpegStreamFormat(&l2, sizeof(WAVEFORMATEX)));
  w1->nChannels = w2->nChannels = 2;
  w1->wBitsPerSample = 16;
  w2->wBitsPerSample = 24;
  EXPECT_TRUE(IsLpcmAudio(&l1));
  EXPECT_EQ(MPEGERR_DIFFERENT_BITS_PER_SAMPLE, CompareMpegStreamInfo(&l1, &l2));
  FreeMpegStreamInfo(&l1);
  FreeMpegStreamInfo(&l2);
}

TEST(StreamRecords, InsertionByOrderGivesTheListOrder) {
  const std::pair<BYTE, BYTE> arrivals[] = {{0xC1, 0}, {0xE0, 0}, {0xBD, 0xA0}, {0xBD, 0x20}, {0xBD, 0x80}, {0xC0, 0}};
  CTaskMemList list(FreeMpegStreamInfoItem);
  for (auto [id, sub] : arrivals) {
    MPEGSTREAMINFO *r = NewMpegStreamInfo(id, sub);
    int at = 0;
    while (at < list.GetCount() && CompareStreamOrder(r, static_cast<MPEGSTREAMINFO *>(list.GetAt(at))) != 1) ++at;
    list.InsertAt(at, r);
  }
  const std::pair<DWORD, BYTE> want[] = {{0x1E0, 0}, {0x1C0, 0}, {0x1C1, 0}, {0x1BD, 0x80}, {0x1BD, 0xA0}, {0x1BD, 0x20}};
  ASSERT_EQ(6, list.GetCount());
  for (int i = 0; i < 6; ++i) {
    auto *r = static_cast<MPEGSTREAMINFO *>(list.GetAt(i));
    EXPECT_EQ(want[i].first, r->dwStreamId) << i;
    EXPECT_EQ(want[i].second, r->bSubStreamId) << i;
  }
}

TEST(StreamRecords, FindDword) {
  const BYTE buf[] = {0, 0, 1, 0xB3, 9, 0, 0, 1, 0xB3, 0, 0};
  // On a little-endian read, 0xB3010000 matches the bytes 00 00 01 B3.
  const DWORD code = 0xB3010000;
  EXPECT_EQ(0, FindDwordInBuffer(buf, sizeof(buf), code));
  // The reverse search returns the last match, which starts at 5.
  EXPECT_EQ(5, FindDwordInBufferReverse(buf, sizeof(buf), code));
  // With only 8 bytes the match at 5 lacks its last byte, so the reverse search falls back to 0.
  EXPECT_EQ(0, FindDwordInBufferReverse(buf, 8, code));
  // Three bytes are too few for any four-byte match, so the result is -1.
  EXPECT_EQ(-1, FindDwordInBuffer(buf, 3, code));
}

}  // namespace

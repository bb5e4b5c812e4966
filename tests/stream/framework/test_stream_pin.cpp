// Stream pins: media types, connection checks, the stream-pin property set
// and the disc compliance of a filter's pins.
#include <gtest/gtest.h>

#include <cstring>

#include "filters/common/DiscCompliance.h"
#include "filters/common/MpegControl.h"
#include "framework_test_filters.h"
#include "property_table.h"

using fwtest::CTestDemux;

namespace {

// Each test gets its own CTestDemux from Create, released in TearDown, and calls Use once before
// it touches StreamPin(n).
class StreamPinTest : public ::testing::Test {
 protected:
  void SetUp() override { filter = CTestDemux::Create(); }
  void TearDown() override { filter->Release(); }
  // Adds records (taking them) and builds the pins.
  void Use(std::initializer_list<MPEGSTREAMINFO *> records) {
    // Records are added in list order, and the tests index the pins in that order: StreamPin(0) is
    // the first record given to Use.
    for (MPEGSTREAMINFO *r : records) {
      filter->AddRecord(r);
      // The caller's record is freed straight after AddRecord, so the pins built later work from
      // what AddRecord kept, not from r.
      fwtest::FreeRecord(r);
    }
    // A fatal assertion in a void helper returns only from Use. The calling test keeps running, so
    // a failed BuildPins shows up as later failures too.
    ASSERT_EQ(S_OK, filter->BuildPins());
  }
  // Null until SetUp runs.
  CTestDemux *filter = nullptr;
};

// One expected answer of GetMediaType at one position. The GUIDs and cbFormat are compared only
// when result is S_OK, so rows for failing positions fill them with {} and 0.
struct TypeRow {
  int position;
  HRESULT result;
  GUID major, subtype, format;
  ULONG cbFormat;
};

// Only the listed positions are queried, so a position left out of a row list is not checked at
// all. Every type a pin offers must also pass that pin's own CheckMediaType.
void ExpectTypes(CMpegStreamPin *pin, std::initializer_list<TypeRow> rows) {
  for (const TypeRow &row : rows) {
    // Failures carry the row's position, so rows of one pin can be told apart.
    SCOPED_TRACE(row.position);
    CMediaType mt;
    EXPECT_EQ(row.result, pin->GetMediaType(row.position, &mt));
    if (row.result != S_OK) continue;
    EXPECT_EQ(row.major, mt.majortype);
    EXPECT_EQ(row.subtype, mt.subtype);
    EXPECT_EQ(row.format, mt.formattype);
    EXPECT_EQ(row.cbFormat, mt.cbFormat);
    // No offered type carries an IUnknown.
    EXPECT_EQ(nullptr, mt.pUnk);
    EXPECT_EQ(S_OK, pin->CheckMediaType(&mt));
  }
}

// Seven records, one per stream kind, give seven pins in the same order. Most pins offer a typed
// entry followed by a MEDIATYPE_Stream entry, and LPCM adds a MEDIATYPE_MPEG2_PES entry between
// them.
TEST_F(StreamPinTest, MediaTypesByStreamKind) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000), fwtest::MakeMpeg2Video(720, 576, 2500, 8000000, 3, 4, 8),
       fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000), fwtest::MakeMpegAudio(0xC1, 3, 48000, 128000),
       fwtest::MakeAc3(0x80, 48000, 448000, 7), fwtest::MakeDts(0x88, 9), fwtest::MakeLpcm(0xA0, 48000, 2)});
  // A video format block is a fixed part followed by a copy of the sequence header, so its size
  // grows with the header's length.
  const ULONG header = sizeof(fwtest::kSequenceHeader);
  const HRESULT end = VFW_S_NO_MORE_ITEMS;
  // A negative position is E_INVALIDARG, which differs from the end-of-list result.
  ExpectTypes(filter->StreamPin(0),
              {{-1, E_INVALIDARG, {}, {}, {}, 0},
               {0, S_OK, MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 104 + header},
               {1, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 104 + header},
               {2, end, {}, {}, {}, 0}});
  ExpectTypes(filter->StreamPin(1),
              {{0, S_OK, MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 136 + header},
               {1, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 136 + header},
               {2, end, {}, {}, {}, 0}});
  // 40 bytes is the 18-byte WAVEFORMATEX plus the cbSize of 22 checked in the next test.
  ExpectTypes(filter->StreamPin(2),
              {{0, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 40},
               {1, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 40},
               {2, end, {}, {}, {}, 0}});
  // Position 1 of this layer-3 pin is left unchecked. The MP3 entries at positions 2 and 3 use a
  // 30-byte format, and the list ends at 4.
  ExpectTypes(filter->StreamPin(3),
              {{0, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 40},
               {2, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, 30},
               {3, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, 30},
               {4, end, {}, {}, {}, 0}});
  // AC-3 uses a plain 18-byte WAVEFORMATEX with no extra bytes.
  ExpectTypes(filter->StreamPin(4),
              {{0, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 18},
               {1, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 18},
               {2, end, {}, {}, {}, 0}});
  // Position 1 is not checked, and position 2 already ends the list, so DTS offers at most two
  // types.
  ExpectTypes(filter->StreamPin(5),
              {{0, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_DTS, FORMAT_WaveFormatEx, 18}, {2, end, {}, {}, {}, 0}});
  ExpectTypes(filter->StreamPin(6),
              {{0, S_OK, MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 18},
               {1, S_OK, MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 18},
               {2, S_OK, MEDIATYPE_Stream, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 18},
               {3, end, {}, {}, {}, 0}});
}

// The format blocks are filled from the record's values. At a rate of 2500 (hundredths of a frame
// per second), AvgTimePerFrame is 1,000,000,000 / 2500 = 400,000 units of 100 ns.
TEST_F(StreamPinTest, FormatBlocksCarryTheRecordsParameters) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000), fwtest::MakeMpeg2Video(720, 576, 2997, 8000000, 3, 4, 8),
       fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000, 1), fwtest::MakeAc3(0x80, 48000, 448000, 7),
       fwtest::MakeDts(0x88, 9)});
  CMediaType mt;
  ASSERT_EQ(S_OK, filter->StreamPin(0)->GetMediaType(0, &mt));
  auto *v1 = reinterpret_cast<const MPEG1VIDEOINFO *>(mt.pbFormat);
  EXPECT_EQ(352, v1->hdr.rcSource.right);
  EXPECT_EQ(288, v1->hdr.rcSource.bottom);
  EXPECT_EQ(400000, v1->hdr.AvgTimePerFrame);
  EXPECT_EQ(1150000u, v1->hdr.dwBitRate);
  EXPECT_EQ(40u, v1->hdr.bmiHeader.biSize);
  EXPECT_EQ(sizeof(fwtest::kSequenceHeader), v1->cbSequenceHeader);
  // In the MPEG-1 block the sequence header copy starts at byte 96.
  EXPECT_EQ(0, std::memcmp(mt.pbFormat + 96, fwtest::kSequenceHeader, sizeof(fwtest::kSequenceHeader)));
  // Video samples vary in size and use temporal compression.
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_TRUE(mt.bTemporalCompression);

  ASSERT_EQ(S_OK, filter->StreamPin(1)->GetMediaType(0, &mt));
  auto *v2 = reinterpret_cast<const MPEG2VIDEOINFO *>(mt.pbFormat);
  EXPECT_EQ(333667, v2->hdr.AvgTimePerFrame);  // 1,000,000,000 / 2997
  // The last three arguments of MakeMpeg2Video are 3, 4 and 8. They come out here as 16:9 and as
  // main profile and main level.
  EXPECT_EQ(16u, v2->hdr.dwPictAspectRatioX);
  EXPECT_EQ(9u, v2->hdr.dwPictAspectRatioY);
  EXPECT_EQ(static_cast<DWORD>(AM_MPEG2Profile_Main), v2->dwProfile);
  EXPECT_EQ(static_cast<DWORD>(AM_MPEG2Level_Main), v2->dwLevel);
  EXPECT_EQ(720, v2->hdr.bmiHeader.biWidth);
  // In the MPEG-2 block the sequence header copy starts at byte 132.
  EXPECT_EQ(0, std::memcmp(mt.pbFormat + 132, fwtest::kSequenceHeader, sizeof(fwtest::kSequenceHeader)));

  ASSERT_EQ(S_OK, filter->StreamPin(2)->GetMediaType(0, &mt));
  MPEG1WAVEFORMAT wf;
  std::memcpy(&wf, mt.pbFormat, sizeof(wf));
  EXPECT_EQ(0x50, wf.wfx.wFormatTag);
  EXPECT_EQ(2, wf.wfx.nChannels);
  EXPECT_EQ(44100u, wf.wfx.nSamplesPerSec);
  // 224,000 bit/s divided by 8 gives 28,000 bytes per second.
  EXPECT_EQ(28000u, wf.wfx.nAvgBytesPerSec);
  EXPECT_EQ(22, wf.wfx.cbSize);
  EXPECT_EQ(ACM_MPEG_LAYER2, wf.fwHeadLayer);
  EXPECT_EQ(ACM_MPEG_JOINTSTEREO, wf.fwHeadMode);
  EXPECT_EQ(1 << 2, wf.fwHeadModeExt);
  EXPECT_EQ(1, wf.wHeadEmphasis);
  EXPECT_EQ(MPEG_AUDIO_FLAG_MPEG1 | MPEG_AUDIO_FLAG_NO_CRC, wf.fwHeadFlags);
  // The two words together hold one value, 0x1_23456789: the low 32 bits are in dwPTSLow and the
  // next bit is in dwPTSHigh.
  EXPECT_EQ(0x23456789u, wf.dwPTSLow);
  EXPECT_EQ(1u, wf.dwPTSHigh);
  // Audio, unlike video, is typed with fixed-size samples of size 1.
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_EQ(1u, mt.lSampleSize);

  ASSERT_EQ(S_OK, filter->StreamPin(3)->GetMediaType(0, &mt));
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
  EXPECT_EQ(0x802C, wfx.wFormatTag);
  EXPECT_EQ(5, wfx.nChannels);  // acmod 7
  // 448,000 bit/s divided by 8 gives 56,000 bytes per second.
  EXPECT_EQ(56000u, wfx.nAvgBytesPerSec);
  // One AC-3 frame is 1536 samples, and 448,000 × 1536 / 8 / 48,000 = 1792 bytes.
  EXPECT_EQ(1792, wfx.nBlockAlign);
  ASSERT_EQ(S_OK, filter->StreamPin(4)->GetMediaType(0, &mt));
  std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
  EXPECT_EQ(0x8033, wfx.wFormatTag);
  EXPECT_EQ(5, wfx.nChannels);  // amode 9
}

// GetAudioChannelCount reads the AC-3 acmod or the DTS amode from the record. acmod 0 counts as
// two channels, and an MPEG audio record gets -1 rather than a count.
TEST(StreamPin, ChannelCounts) {
  const DWORD acmods[] = {0, 1, 2, 3, 4, 5, 6, 7};
  const int acChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};
  for (int i = 0; i < 8; ++i) {
    MPEGSTREAMINFO *r = fwtest::MakeAc3(0x80, 48000, 384000, acmods[i]);
    EXPECT_EQ(acChannels[i], GetAudioChannelCount(r)) << i;
    fwtest::FreeRecord(r);
  }
  // Indexed by amode 0 to 16. The amodes 0 to 15 map to between 1 and 8 channels, and amode 16
  // gives 255.
  const int dtsChannels[] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8, 255};
  for (DWORD a = 0; a <= 16; ++a) {
    MPEGSTREAMINFO *r = fwtest::MakeDts(0x88, a);
    EXPECT_EQ(dtsChannels[a], GetAudioChannelCount(r)) << a;
    fwtest::FreeRecord(r);
  }
  MPEGSTREAMINFO *audio = fwtest::MakeMpegAudio(0xC0, 2, 48000, 192000);
  EXPECT_EQ(-1, GetAudioChannelCount(audio));
  fwtest::FreeRecord(audio);
}

// The video pin and the 0xC0 audio pin refuse a type that does not match them, while the 0xD0 and
// AC-3 pins take it.
TEST_F(StreamPinTest, CheckMediaTypeAcceptsOnlyMatchingTypesForVideoAndLowMpegAudio) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000), fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000),
       fwtest::MakeMpegAudio(0xD0, 2, 44100, 224000), fwtest::MakeAc3(0x80, 48000, 448000, 7)});
  CMediaType wrong(&MEDIATYPE_Video);
  wrong.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  wrong.SetFormatType(&FORMAT_MPEG2Video);
  EXPECT_EQ(E_INVALIDARG, filter->StreamPin(0)->CheckMediaType(&wrong));
  EXPECT_EQ(E_INVALIDARG, filter->StreamPin(1)->CheckMediaType(&wrong));
  EXPECT_EQ(S_OK, filter->StreamPin(2)->CheckMediaType(&wrong));  // 0xD0: anything
  EXPECT_EQ(S_OK, filter->StreamPin(3)->CheckMediaType(&wrong));
  CMediaType mp3(&MEDIATYPE_Stream);
  mp3.SetSubtype(&MEDIASUBTYPE_MP3);
  mp3.SetFormatType(&FORMAT_WaveFormatEx);
  // The 0xC0 record is layer 2, yet its pin still accepts the MP3 stream type.
  EXPECT_EQ(S_OK, filter->StreamPin(1)->CheckMediaType(&mp3));
}

TEST_F(StreamPinTest, PropertySetTable) {
  MPEGSTREAMINFO *video = fwtest::MakeMpeg1Video(352, 288, 2500, 1150000);
  MPEGSTREAMINFO *unbounded = fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000);
  // A zero buffer bound makes a Get of property 2 with a buffer fail, while the size query for it
  // still succeeds.
  unbounded->dwBufferBound = 0;
  Use({video, unbounded, fwtest::MakeMpegAudio(0xD0, 2, 44100, 224000), fwtest::MakeAc3(0x81, 48000, 448000, 7)});
  using namespace proptable;
  const GUID set = PROPSETID_MpegStreamPin;
  // Property 6 returns a whole record, so its size is the size of the structure.
  const DWORD info = sizeof(MPEGSTREAMINFO);
  IKsPropertySet *v = filter->StreamPin(0), *a = filter->StreamPin(1), *d = filter->StreamPin(2),
                 *ac3 = filter->StreamPin(3);
  // On the video pin, a short buffer fails with E_INVALIDARG while the size query still reports
  // the full size. An unknown mux rate fails in the same way, and the audio word is E_UNEXPECTED.
  // Every Set returns S_FALSE whatever the set, and Query reports get support for ids 0 and 4 but
  // not for 5 or 6. The record row frees the deep copy it receives.
  ExpectPropertyTable(v, {
      {"stream id", set, 0, PropOp::Get, 4, S_OK, 4},
      {"stream id short", set, 0, PropOp::Get, 3, E_INVALIDARG, 4},
      {"stream id size query", set, 0, PropOp::Get, kNoBuffer, S_OK, 4},
      {"sub-stream id", set, 1, PropOp::Get, 1, S_OK, 1},
      {"sub-stream id short", set, 1, PropOp::Get, 0, E_INVALIDARG, 1},
      {"buffer bound", set, 2, PropOp::Get, 4, S_OK, 4},
      {"mux rate unknown", set, 3, PropOp::Get, 4, E_INVALIDARG, 4},
      {"mux rate size query", set, 3, PropOp::Get, kNoBuffer, S_OK, 4},
      {"audio word of video", set, 4, PropOp::Get, 2, E_UNEXPECTED, 2},
      {"DVD attributes without title set", set, 5, PropOp::Get, 8, E_INVALIDARG},
      {"record", set, 6, PropOp::Get, info, S_OK, info, nullptr, 0,
       [](void *data) { FreeMpegStreamInfo(static_cast<MPEGSTREAMINFO *>(data)); }},
      {"record short", set, 6, PropOp::Get, info - 1, E_INVALIDARG, info},
      {"record size query", set, 6, PropOp::Get, kNoBuffer, S_OK, info},
      {"marked record (demultiplexer only)", set, 7, PropOp::Get, info, E_PROP_ID_UNSUPPORTED},
      {"id 8", set, 8, PropOp::Get, 4, E_PROP_ID_UNSUPPORTED},
      {"another set", PROPSETID_MpegFilterControl, 0, PropOp::Get, 4, E_PROP_SET_UNSUPPORTED},
      {"set", set, 0, PropOp::Set, 4, S_FALSE},
      {"set another set", PROPSETID_MpegFilterControl, 0, PropOp::Set, 4, S_FALSE},
      {"query 0", set, 0, PropOp::Query, 0, S_OK, KSPROPERTY_SUPPORT_GET},
      {"query 4", set, 4, PropOp::Query, 0, S_OK, KSPROPERTY_SUPPORT_GET},
      {"query 5 (answered, not reported)", set, 5, PropOp::Query, 0, E_PROP_ID_UNSUPPORTED},
      {"query 6", set, 6, PropOp::Query, 0, E_PROP_ID_UNSUPPORTED},
      {"query another set", PROPSETID_MpegSampleInfo, 0, PropOp::Query, 0, E_PROP_SET_UNSUPPORTED},
  });
  ExpectPropertyTable(a, {
      {"bound 0 with a buffer", set, 2, PropOp::Get, 4, E_INVALIDARG, 4},
      {"bound 0 size query", set, 2, PropOp::Get, kNoBuffer, S_OK, 4},
      {"audio word", set, 4, PropOp::Get, 2, S_OK, 2},
      {"audio word short", set, 4, PropOp::Get, 1, E_INVALIDARG, 2},
  });
  // A 0xD0 stream has no audio word, just as video has none.
  ExpectPropertyTable(d, {{"audio word of 0xD0", set, 4, PropOp::Get, 2, E_UNEXPECTED, 2}});
  ExpectPropertyTable(ac3, {{"AC-3 sync word", set, 4, PropOp::Get, 2, S_OK, 2}});

  // Direct Gets, to check the values and not only the sizes.
  DWORD id = 0, returned = 0;
  WORD word = 0;
  EXPECT_EQ(S_OK, v->Get(set, 0, nullptr, 0, &id, 4, &returned));
  EXPECT_EQ(0x1E0u, id);
  EXPECT_EQ(S_OK, a->Get(set, 4, nullptr, 0, &word, 2, &returned));
  EXPECT_EQ(0xFFFD, word);
  EXPECT_EQ(S_OK, ac3->Get(set, 4, nullptr, 0, &word, 2, &returned));
  // The AC-3 audio word is its sync word.
  EXPECT_EQ(0x0B77, word);

  // A deep copy into the caller's (uninitialised) buffer, freed by the caller.
  MPEGSTREAMINFO copy;
  // The 0xCD fill makes any field that Get leaves unwritten show up in the checks below.
  std::memset(&copy, 0xCD, sizeof(copy));
  EXPECT_EQ(S_OK, v->Get(set, 6, nullptr, 0, &copy, sizeof(copy), &returned));
  EXPECT_EQ(0x1E0u, copy.dwStreamId);
  const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(&copy);
  ASSERT_NE(nullptr, vf);
  // The copy's sequence header is a separate allocation, so freeing the copy leaves the pin's
  // record whole.
  EXPECT_NE(GetVideoFormat(filter->StreamPin(0)->Record())->pSequenceHeader, vf->pSequenceHeader);
  EXPECT_EQ(0, std::memcmp(vf->pSequenceHeader, fwtest::kSequenceHeader, sizeof(fwtest::kSequenceHeader)));
  FreeMpegStreamInfo(&copy);
}

// The stream is removed from the filter's information after the pins are built. The pin then
// offers no types, its Get fails with E_UNEXPECTED and it refuses every type.
TEST_F(StreamPinTest, APinWhoseRecordIsGoneAnswersNothing) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000)});
  filter->GetMpegInformation()->RemoveStream(0);
  CMediaType mt;
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, filter->StreamPin(0)->GetMediaType(0, &mt));
  DWORD value = 0, returned = 0;
  EXPECT_EQ(E_UNEXPECTED, filter->StreamPin(0)->Get(PROPSETID_MpegStreamPin, 0, nullptr, 0, &value, 4, &returned));
  // mt is still empty here, because GetMediaType returned no item.
  EXPECT_EQ(E_INVALIDARG, filter->StreamPin(0)->CheckMediaType(&mt));
}

// With no connection, a null buffer and a length of zero, DeliverAt succeeds and counts no bytes.
TEST_F(StreamPinTest, DeliverAtWithoutConnectionOrDataDoesNothing) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000)});
  EXPECT_EQ(S_OK, filter->StreamPin(0)->DeliverAt(nullptr, 0));
  EXPECT_EQ(0, filter->StreamPin(0)->DeliveredBytes());
}

// The same two streams give a different mask for each container type: VCD for a system stream, DVD
// for a program stream and nothing for an elementary stream.
TEST_F(StreamPinTest, DiscComplianceOfASystemStream) {
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000), fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000)});
  filter->SetContainerType(MPEG_STREAM_SYSTEM);
  EXPECT_EQ(DISC_COMPLIANCE_VCD, GetFilterDiscCompliance(filter));
  filter->SetContainerType(MPEG_STREAM_PROGRAM);
  EXPECT_EQ(DISC_COMPLIANCE_DVD, GetFilterDiscCompliance(filter));
  filter->SetContainerType(MPEG_STREAM_ELEMENTARY);
  EXPECT_EQ(0u, GetFilterDiscCompliance(filter));
}

// MPEG-2 video at 720 by 576 with two AC-3 streams in a program stream counts as DVD.
TEST_F(StreamPinTest, DiscComplianceOfAProgramStream) {
  Use({fwtest::MakeMpeg2Video(720, 576, 2500, 8000000, 3, 4, 8), fwtest::MakeAc3(0x80, 48000, 448000, 7),
       fwtest::MakeAc3(0x81, 48000, 448000, 7)});
  filter->SetContainerType(MPEG_STREAM_PROGRAM);
  EXPECT_EQ(DISC_COMPLIANCE_DVD, GetFilterDiscCompliance(filter));
}

// Video 480 wide alongside AC-3 gives an empty mask, so neither disc kind accepts this pairing.
TEST_F(StreamPinTest, DiscComplianceWithAnSvcdWidthAndAc3IsNothing) {
  Use({fwtest::MakeMpeg2Video(480, 576, 2500, 2500000, 2, 4, 8), fwtest::MakeAc3(0x80, 48000, 448000, 7),
       fwtest::MakeAc3(0x81, 48000, 448000, 7)});
  filter->SetContainerType(MPEG_STREAM_PROGRAM);
  EXPECT_EQ(0u, GetFilterDiscCompliance(filter));
}

// A single pin without a disc type empties the mask of the whole filter, even next to MPEG-1 video
// in a system stream.
TEST_F(StreamPinTest, APinWithoutADiscTypeMakesTheMaskZero) {
  MPEGSTREAMINFO *other = NewMpegStreamInfo(0xBD, 0x20);  // a sub-picture stream: no media type
  Use({fwtest::MakeMpeg1Video(352, 288, 2500, 1150000), other});
  filter->SetContainerType(MPEG_STREAM_SYSTEM);
  EXPECT_EQ(0u, GetFilterDiscCompliance(filter));
}

}  // namespace

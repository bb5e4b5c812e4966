// The shared control definitions and the property-set conventions.
#include <gtest/gtest.h>

#include "filters/common/MpegControl.h"
#include "filters/common/PropertyConventions.h"
#include "stream/MpegStreamInfo.h"
#include "win32/win32.h"

namespace {

TEST(MpegControl, IdentifiersHaveTheirFixedValues) {
  struct Row {
    const GUID &guid;
    const char *text;
  } rows[] = {
      {PROPSETID_MpegFilterControl, "{76CA1B01-6470-4AA7-80DA-F85445F827C2}"},
      {PROPSETID_MpegStreamPin, "{21501986-8058-4E6E-A53E-25569E42E631}"},
      {PROPSETID_MpegSampleInfo, "{B46E3A3E-B23F-4269-8B2C-0D79460F4568}"},
      {PROPSETID_MpegDemuxInput, "{0014D98E-B8C8-41CB-80E0-AA6CE0259A86}"},
      {PROPSETID_MpegMuxSettings, "{C32C7D58-2472-4F31-811A-5991F105A649}"},
      {PROPSETID_MpegMuxMonitor, "{3104142A-AEF1-4E50-B74B-F8B3626C35F1}"},
      {PROPSETID_MpegMuxOutputPin, "{0252E551-FE29-489E-ACC2-CC74CA3B0194}"},
      {PROPSETID_MpegStillPicture, "{47D9466E-05B0-4618-B452-CD799759D819}"},
      {IID_IMpegInformation, "{90E7A54B-8017-4F79-8290-845A9E39F005}"},
      {IID_IStreamDataSource, "{D1EE56CC-04F3-451B-807D-F169CC8FC84F}"},
      {CLSID_Nerithon, "{FFCFB999-8452-4572-94EE-B4123BC02486}"},
      {CLSID_NerithonPropertyPage, "{E4C5F96C-E9E2-42A5-A98D-CCFB1D03B45F}"},
      {CLSID_Calvadex, "{87F37D11-DF84-45FB-86AE-EFE392F7007F}"},
      {CLSID_MPEGVIDEO_DECODER, "{BF776B27-21D1-4A65-A0AD-FFBF48BA903B}"},
      {CLSID_Bendimar, "{54A2DCA8-20D5-4CB4-9804-1D2D852A48E0}"},
  };
  for (const Row &row : rows) EXPECT_EQ(row.text, GuidToStringA(row.guid));
}

TEST(MpegControl, FlagsEventAndCodes) {
  EXPECT_EQ(0x8001, EC_SOURCE_PROGRESS);
  // The values the program sends.
  EXPECT_EQ(0x8100000Au, MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | 0x0A);
  EXPECT_EQ(0x8A00000Au, MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | MPEG_SEEKING_Frame | 0x0A);
  EXPECT_EQ(0x84000002u, MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | 0x02);
  EXPECT_EQ(0x40000009u, MPEG_SEEKING_PhysicalPosition | 0x09);
  EXPECT_EQ(static_cast<HRESULT>(0x80070492), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(static_cast<HRESULT>(0x80070490), E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(20u, MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET);
  EXPECT_EQ(7u, MPEGPIN_PROPERTY_MARKED_STREAM_INFO);
}

TEST(PropertyConventions, ShortBufferErrorIsTheSetsOwn) {
  HRESULT hr = S_OK;
  DWORD returned = 0;
  BYTE buffer[4] = {};
  EXPECT_FALSE(BeginPropertyGet(4, buffer, 3, &returned, PropertyGetMode::SizeQuery, E_INVALIDARG, &hr));
  EXPECT_EQ(E_INVALIDARG, hr);
  EXPECT_EQ(4u, returned);
  EXPECT_TRUE(BeginPropertyGet(4, buffer, 4, nullptr, PropertyGetMode::NoSizeQuery, E_POINTER, &hr));
  EXPECT_EQ(S_OK, hr);
  // No buffer: a size query where the id has one, the set's error where not.
  returned = 0;
  EXPECT_FALSE(BeginPropertyGet(8, nullptr, 0, &returned, PropertyGetMode::SizeQuery, E_POINTER, &hr));
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(8u, returned);
  returned = 0;
  EXPECT_FALSE(BeginPropertyGet(8, nullptr, 0, &returned, PropertyGetMode::NoSizeQuery, E_POINTER, &hr));
  EXPECT_EQ(E_POINTER, hr);
  EXPECT_EQ(8u, returned);
  EXPECT_EQ(E_POINTER, CheckPropertySetData(nullptr, 1, 1, E_POINTER));
  EXPECT_EQ(E_INVALIDARG, CheckPropertySetData(buffer, 3, 4, E_INVALIDARG));
  EXPECT_EQ(S_OK, CheckPropertySetData(buffer, 4, 4, E_INVALIDARG));
}

TEST(StreamRecords, FreeHelpersReleaseEveryBlockAndAreHarmlessTwice) {
  MPEGSTREAMS list{};
  FreeMpegStreams(&list);  // a zeroed list: nothing
  EXPECT_EQ(0u, list.dwStreamCount);

  list.dwStreamCount = 2;
  list.pStreams = static_cast<MPEGSTREAMINFO *>(CoTaskMemAlloc(2 * sizeof(MPEGSTREAMINFO)));
  std::memset(list.pStreams, 0, 2 * sizeof(MPEGSTREAMINFO));
  InitMpegStreamInfo(&list.pStreams[0], 0xE0, 0);
  InitMpegStreamInfo(&list.pStreams[1], 0xBD, 0x80);
  const BYTE descriptor[] = {5, 4, 'A', 'C', '-', '3'};
  SetMpegStreamInfoDescriptor(&list.pStreams[1], descriptor);  // a descriptor, no format block
  auto *vf = reinterpret_cast<MPEG_VIDEO_FORMAT *>(AllocMpegStreamFormat(&list.pStreams[0], sizeof(MPEG_VIDEO_FORMAT)));
  ASSERT_NE(nullptr, vf);
  vf->pSequenceHeader = static_cast<BYTE *>(CoTaskMemAlloc(12));
  vf->cbSequenceHeader = 12;
  list.pwszPath = static_cast<LPWSTR>(CoTaskMemAlloc(8));
  std::memcpy(list.pwszPath, u"abc", 8);

  FreeMpegStreamInfo(&list.pStreams[1]);
  EXPECT_EQ(nullptr, list.pStreams[1].pDescriptor);
  FreeMpegStreams(&list);  // leak-checked by the sanitizer
  EXPECT_EQ(nullptr, list.pStreams);
  EXPECT_EQ(nullptr, list.pwszPath);
  EXPECT_EQ(0u, list.dwStreamCount);
  FreeMpegStreams(&list);
}

}  // namespace

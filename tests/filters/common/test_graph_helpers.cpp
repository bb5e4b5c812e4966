// Graph and error helpers of the filter libraries.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "filter_harness.h"
#include "filters/common/GraphHelpers.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

namespace {

struct RaisedMessage {
  HRESULT hr;
  std::u16string text, caption;
  UINT type;
};
std::mutex g_lock;
std::vector<RaisedMessage> g_messages;

void Capture(HRESULT hr, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_messages.push_back({hr, text ? text : u"", caption ? caption : u"", type});
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    previous_ = SetFilterMessageHandler(Capture);
  }
  void TearDown() override { SetFilterMessageHandler(previous_); }
  FilterMessageHandler previous_ = nullptr;
};

std::string Text(LPSTR text) {
  std::string s = text ? text : "";
  if (text) LocalFree(text);
  return s;
}

TEST_F(MessagesTest, HresultMessageNamesStepCodeAndSystemText) {
  EXPECT_EQ(IDOK, ShowHresultMessage(E_FAIL, u"Render_Nerithon", 0));
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(u"Render_Nerithon\r\n(return code=0x80004005): Unspecified error\r\n", g_messages[0].text);
  EXPECT_EQ(u"ShowHresultMessage", g_messages[0].caption);
  EXPECT_EQ(MB_ICONERROR, g_messages[0].type);
  EXPECT_EQ(E_FAIL, g_messages[0].hr);
}

TEST_F(MessagesTest, CodeWithoutTextEndsInUnknownAndSuccessGetsTheWarningIcon) {
  ShowHresultMessage(static_cast<HRESULT>(0x0004ABCD), u"Step", MB_OK);
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(u"Step\r\n(return code=0x4abcd): Unknown", g_messages[0].text);
  EXPECT_EQ(MB_ICONWARNING, g_messages[0].type);
}

TEST_F(MessagesTest, TextsComeFromGraphLayerSystemThenProgramTables) {
  static const MessageTableEntry table[] = {{0xC0040501u, u"CheckKVTFileHead error\r\n"}};
  RegisterMessageTable(table, 1);
  EXPECT_EQ("The operation cannot be performed because the filter is not stopped.", Text(GetHresultText(VFW_E_NOT_STOPPED)));
  EXPECT_EQ("Invalid pointer\r\n", Text(GetHresultText(E_POINTER)));
  EXPECT_EQ("CheckKVTFileHead error\r\n", Text(GetHresultText(static_cast<HRESULT>(0xC0040501))));
  EXPECT_EQ("", Text(GetHresultText(static_cast<HRESULT>(0xC0049999))));
  // Facility 8 codes are looked up by their low word (a Win32 error code).
  EXPECT_EQ("Access is denied.\r\n", Text(GetHresultText(static_cast<HRESULT>(0x80080005))));
}

TEST_F(MessagesTest, IfFailedShowsOnlyFailuresWithTheDefaultStep) {
  EXPECT_FALSE(ShowHresultIfFailed(S_FALSE, u"x"));
  EXPECT_TRUE(g_messages.empty());
  EXPECT_TRUE(ShowHresultIfFailed(E_POINTER, nullptr));
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(0u, g_messages[0].text.rfind(u"Operation failed\r\n(return code=0x80004003): ", 0));
}

TEST_F(MessagesTest, FormattedMessageIsCutAtItsBuffer) {
  ShowFormattedMessage("Caption", "count=%d %s", 3, "codes");
  std::string longText(3000, 'x');
  ShowFormattedMessage("Long", "%s", longText.c_str());
  ASSERT_EQ(2u, g_messages.size());
  EXPECT_EQ(u"count=3 codes", g_messages[0].text);
  EXPECT_EQ(u"Caption", g_messages[0].caption);
  EXPECT_EQ(MB_OK, g_messages[0].type);
  EXPECT_EQ(2 + 1000 + 100 - 1, static_cast<int>(g_messages[1].text.size()));
}

TEST(FilterMessages, WithoutHandlerTheMessageIsOnlyTraced) {
  FilterMessageHandler previous = SetFilterMessageHandler(nullptr);
  EXPECT_FALSE(RaiseFilterMessage(E_FAIL, u"text", u"caption", 0));
  EXPECT_EQ(IDOK, ShowHresultMessage(E_FAIL, u"never blocks", 0));
  SetFilterMessageHandler(previous);
}

// ---- Pins ----------------------------------------------------------------------------------
class PinHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = harness::CTestSource::Create({harness::MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_NULL)});
    sink = harness::CTestSink::Create();
  }
  void TearDown() override {
    source->Stop();
    sink->Stop();
    source->Pin()->Disconnect();
    sink->Pin()->Disconnect();
    source->Release();
    sink->Release();
  }
  harness::CTestSource *source = nullptr;
  harness::CTestSink *sink = nullptr;
};

TEST_F(PinHelpersTest, GetFilterPinCountsPerDirection) {
  IPin *pin = nullptr;
  EXPECT_EQ(S_OK, GetFilterPin(source, &pin, PINDIR_OUTPUT, 0));
  EXPECT_EQ(static_cast<IPin *>(source->Pin()), pin);
  pin->Release();
  EXPECT_EQ(E_FAIL, GetFilterPin(source, &pin, PINDIR_OUTPUT, 1));
  EXPECT_EQ(nullptr, pin);
  EXPECT_EQ(E_FAIL, GetFilterPin(source, &pin, PINDIR_INPUT, 0));
  EXPECT_EQ(nullptr, pin);
  EXPECT_EQ(S_OK, GetFilterPin(sink, nullptr, PINDIR_INPUT, 0));  // a test only
  EXPECT_EQ(E_FAIL, GetFilterPin(sink, nullptr, PINDIR_INPUT, 1));
}

TEST_F(PinHelpersTest, DisconnectPinPairStopsRunningFiltersAndDisconnectsBothEnds) {
  ASSERT_EQ(S_OK, source->Pin()->Connect(sink->Pin(), nullptr));
  ASSERT_EQ(S_OK, sink->Run(0));
  ASSERT_EQ(S_OK, source->Run(0));
  EXPECT_EQ(S_OK, DisconnectPinPair(source->Pin()));
  EXPECT_FALSE(source->Pin()->IsConnected());
  EXPECT_FALSE(sink->Pin()->IsConnected());
  EXPECT_TRUE(source->IsStopped());
  EXPECT_TRUE(sink->IsStopped());
  EXPECT_EQ(S_OK, DisconnectPinPair(source->Pin()));  // not connected
}

TEST_F(PinHelpersTest, StopPinFilterStopsTheOwner) {
  ASSERT_EQ(S_OK, sink->Pause());
  EXPECT_EQ(S_OK, StopPinFilter(sink->Pin()));
  EXPECT_TRUE(sink->IsStopped());
}

}  // namespace

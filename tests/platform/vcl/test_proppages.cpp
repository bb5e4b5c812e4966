// Property pages in a real property frame: the source filter's page and the
// multiplexer's two pages against a running multiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "bendimar_support.h"
#include "filters/mux/MuxPropertyPages.h"
#include "filters/source/NerithonPropertyPage.h"
#include "gui_test.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"
#include "vcl/propframe.h"

using namespace muxtest;
using trellant::test::HaveMedia;
using trellant::test::MediaPath;

namespace {

DEFINE_GUID(CLSID_NerithonFilter, 0xFFCFB999, 0x8452, 0x4572, 0x94, 0xEE, 0xB4, 0x12, 0x3B, 0xC0, 0x24, 0x86);

class PropertyPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Bendimar.so"));
    ASSERT_EQ(S_OK, RegisterServer("Nerithon.so"));
  }
};

template <class T>
T *Item(vcl::TPropertyFrame &frame, int page, int id) {
  return qobject_cast<T *>(vcl::DialogItem(frame.PageDialog(page), id));
}

BYTE SeekStartEnd(IBaseFilter *filter) {
  CComPtr<IKsPropertySet> props;
  filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  BYTE value = 0xCC;
  DWORD returned = 0;
  props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &value, 1, &returned);
  return value;
}

TEST_F(PropertyPages, SourcePageLoadsAFileTogglesSeekStartEndAndApplies) {
  ASSERT_TRUE(HaveMedia("svcd.mpg"));
  ASSERT_TRUE(HaveMedia("vcd.mpg"));
  CComPtr<IBaseFilter> source;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NerithonFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&source)));
  CComPtr<IFileSourceFilter> file;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
  ASSERT_EQ(S_OK, file->Load(Utf8ToWide(MediaPath("svcd.mpg")).c_str(), nullptr));

  vcl::TPropertyFrame frame(nullptr, "Source", std::vector<IUnknown *>{source.get()}, std::vector<CLSID>{CLSID_NerithonPropertyPage});
  ASSERT_EQ(frame.Result(), S_OK);
  ASSERT_EQ(frame.PageCount(), 1);
  frame.show();
  auto *name = Item<QLineEdit>(frame, 0, IDC_NERITHON_FILENAME);
  auto *seek = Item<QAbstractButton>(frame, 0, IDC_NERITHON_SEEK_START_END);
  auto *load = Item<QAbstractButton>(frame, 0, IDC_NERITHON_LOAD);
  ASSERT_TRUE(name && seek && load);
  EXPECT_EQ(name->text().toStdString(), MediaPath("svcd.mpg"));
  EXPECT_TRUE(name->isReadOnly());
  EXPECT_TRUE(seek->isChecked());
  EXPECT_EQ(seek->text(), "Seek Start-End");
  EXPECT_FALSE(frame.ApplyButton()->isEnabled());
  gui::SaveScreenshot(&frame);

  QTest::mouseClick(seek, Qt::LeftButton);
  EXPECT_FALSE(seek->isChecked());
  QTRY_VERIFY(frame.ApplyButton()->isEnabled());
  QTest::mouseClick(frame.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(SeekStartEnd(source), 0) << "applied";
  QTRY_VERIFY(!frame.ApplyButton()->isEnabled());

  // "Load": a cancelled dialog changes nothing; a chosen file is loaded and shown.
  vcl::TScriptedPrompts prompts;
  prompts.AnswerOpenFile(std::nullopt);
  prompts.AnswerOpenFile(QString::fromStdString(MediaPath("vcd.mpg")));
  QTest::mouseClick(load, Qt::LeftButton);
  EXPECT_EQ(name->text().toStdString(), MediaPath("svcd.mpg"));
  QTest::mouseClick(load, Qt::LeftButton);
  EXPECT_EQ(name->text().toStdString(), MediaPath("vcd.mpg"));
  EXPECT_EQ(prompts.Unanswered(), 0u);
  gui::SaveScreenshot(&frame, "loaded");
  QTest::mouseClick(frame.OkButton(), Qt::LeftButton);
  EXPECT_EQ(frame.ModalResult(), vcl::mrOk);
}

const CMediaType &Mpeg1Video() {
  static const CMediaType mt = VideoType(false, 400000, 1150000);
  return mt;
}
const CMediaType &MpegAudio() {
  static const CMediaType mt = AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 44100, 2, 0, 28000);
  return mt;
}

QString Cell(QTreeWidget *list, int row, int column) {
  return row < list->topLevelItemCount() ? list->topLevelItem(row)->text(column) : QString("<none>");
}

// A multiplexer's monitor set with fixed answers: input i holds kFill[i] bytes.
class FixedMonitor : public IKsPropertySet {
 public:
  static constexpr DWORD kFill[] = {0, 10239, 10240, 512000, 1023999, 1024000};
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IKsPropertySet) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IKsPropertySet *>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override { return --m_refs; }  // lives on the test's stack
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID, DWORD) override {
    return set == PROPSETID_MpegMuxMonitor && id == MPEGMON_PROPERTY_MONITOR ? S_OK : E_PROP_ID_UNSUPPORTED;
  }
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD input, LPVOID data, DWORD size, DWORD *returned) override {
    if (set != PROPSETID_MpegMuxMonitor || input >= std::size(kFill) || !data) return E_INVALIDARG;
    if (id == MPEGMON_PROPERTY_PIN_NAME) {
      const std::u16string name = u"In " + Utf8ToWide(std::to_string(input));
      if (size < (name.size() + 1) * 2) return E_INVALIDARG;
      std::memcpy(data, name.c_str(), (name.size() + 1) * 2);
      if (returned) *returned = static_cast<DWORD>((name.size() + 1) * 2);
      return S_OK;
    }
    if (size < 4) return E_INVALIDARG;
    DWORD value = 0;
    if (id == MPEGMON_PROPERTY_BUFFERED) value = kFill[input];
    else if (id == MPEGMON_PROPERTY_THREAD_ID) value = 7;
    else if (id != MPEGMON_PROPERTY_LOCKED) return E_PROP_ID_UNSUPPORTED;
    std::memcpy(data, &value, 4);
    if (returned) *returned = 4;
    return S_OK;
  }
  STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }

 private:
  ULONG m_refs = 1;
};

// "Buffer Used" is the share of the input store's 1,024,000 bytes, in whole percent.
TEST_F(PropertyPages, MonitorShowsTheStoresFillInWholePercent) {
  FixedMonitor monitor;
  {
    vcl::TPropertyFrame frame(nullptr, "Monitor", std::vector<IUnknown *>{&monitor},
                              std::vector<CLSID>{CLSID_MultiplexMonitorPage});
    ASSERT_EQ(frame.Result(), S_OK);
    frame.show();
    auto *list = Item<QTreeWidget>(frame, 0, IDC_MUX_MONITOR_LIST);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(std::size(FixedMonitor::kFill)));
    EXPECT_EQ(Cell(list, 3, 1), "0%");
    ASSERT_EQ(S_OK, frame.Page(0)->Apply());
    const char *expected[] = {"0%", "0%", "1%", "50%", "99%", "100%"};
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      EXPECT_EQ(Cell(list, i, 1), expected[i]) << "input " << i;
      EXPECT_EQ(Cell(list, i, 2), "-");
      EXPECT_EQ(Cell(list, i, 3), "7");
    }
  }
}

TEST_F(PropertyPages, MultiplexPagesShowAndApplyAgainstARunningMultiplexer) {
  ASSERT_TRUE(HaveMedia("mpeg1.m1v"));
  ASSERT_TRUE(HaveMedia("mp2_44100.mp2"));
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), ReadFile(MediaPath("mpeg1.m1v")), 8192}));
  ASSERT_EQ(S_OK, g.AddInput({MpegAudio(), ReadFile(MediaPath("mp2_44100.mp2")), 4096}));
  const std::string out = TempDir() + "/out.mpg";
  ASSERT_EQ(S_OK, g.AddWriter(out));

  vcl::TPropertyFrame frame(nullptr, "Option", std::vector<IUnknown *>{g.mux.get()},
                            std::vector<CLSID>{CLSID_MultiplexPropertyPage, CLSID_MultiplexMonitorPage});
  ASSERT_EQ(frame.Result(), S_OK);
  ASSERT_EQ(frame.PageCount(), 2);
  frame.show();

  // MPEG-1 video and MPEG audio: every type but Elementary.
  auto *elementary = Item<QAbstractButton>(frame, 0, IDC_MUX_ELEMENTARY);
  auto *mpeg1 = Item<QAbstractButton>(frame, 0, IDC_MUX_MPEG1);
  auto *ps = Item<QAbstractButton>(frame, 0, IDC_MUX_MPEG2PS);
  auto *ts = Item<QAbstractButton>(frame, 0, IDC_MUX_MPEG2TS);
  auto *refer = Item<QAbstractButton>(frame, 0, IDC_MUX_REFER_TIMESTAMP);
  auto *force = Item<QAbstractButton>(frame, 0, IDC_MUX_FORCE_CALCULATE);
  auto *rate = Item<QLineEdit>(frame, 0, IDC_MUX_RATE);
  ASSERT_TRUE(elementary && mpeg1 && ps && ts && refer && force && rate);
  EXPECT_FALSE(elementary->isEnabled());
  EXPECT_TRUE(mpeg1->isEnabled() && ps->isEnabled() && ts->isEnabled());
  EXPECT_FALSE(force->isVisibleTo(&frame));
  EXPECT_EQ(rate->text().toULong(), g.GetDword(MPEGMUX_PROPERTY_MUX_RATE));
  gui::SaveScreenshot(&frame, "options");

  QTest::mouseClick(ps, Qt::LeftButton);
  QTRY_VERIFY(frame.ApplyButton()->isEnabled());
  QTest::mouseClick(frame.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE), 4u);
  QTest::mouseClick(ts, Qt::LeftButton);
  QTest::mouseClick(frame.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE), 8u);
  EXPECT_TRUE(ts->isChecked());

  // A type the filter refuses: the page shows the filter's type again.
  elementary->setEnabled(true);
  elementary->click();
  EXPECT_FALSE(refer->isEnabled()) << "Elementary disables the time-stamp option";
  QTest::mouseClick(ps, Qt::LeftButton);
  EXPECT_TRUE(refer->isEnabled());
  elementary->setEnabled(true);
  elementary->click();
  QTest::mouseClick(frame.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE), 8u);
  EXPECT_TRUE(ts->isChecked());
  EXPECT_FALSE(elementary->isChecked());
  EXPECT_FALSE(elementary->isEnabled());

  // The monitor page lists every input, the spare one included.
  frame.SelectPage(1);
  auto *list = Item<QTreeWidget>(frame, 1, IDC_MUX_MONITOR_LIST);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->columnCount(), 4);
  EXPECT_EQ(list->headerItem()->text(1), "Buffer Used");
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(Cell(list, 0, 0), "Mpeg Stream In 0");
  EXPECT_EQ(Cell(list, 2, 1), "0%");

  // Run: the filter refreshes the page from its threads through the dialog host.
  ASSERT_EQ(S_OK, g.Run());
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    g.Feed();
    fed = true;
  });
  ASSERT_TRUE(vcl::WaitFor([&] { return fed.load(); }, 60000, true));
  feeder.join();
  QTRY_VERIFY(Cell(list, 0, 2) == "-" || Cell(list, 0, 2) == "Locked");
  QTRY_VERIFY(!Cell(list, 0, 3).isEmpty() && Cell(list, 0, 3) != "0");
  EXPECT_TRUE(Cell(list, 0, 1).endsWith('%'));
  EXPECT_EQ(Cell(list, 2, 1), "0%") << "the spare input keeps its first text";
  EXPECT_EQ(Cell(list, 2, 2), "");
  gui::SaveScreenshot(&frame, "monitor");

  // While it runs the multiplexer keeps its layout: the page applies, the
  // filter refuses, and the page shows the filter's type again.
  frame.SelectPage(0);
  mpeg1 = Item<QAbstractButton>(frame, 0, IDC_MUX_MPEG1);
  ts = Item<QAbstractButton>(frame, 0, IDC_MUX_MPEG2TS);
  ASSERT_TRUE(mpeg1 && ts);
  EXPECT_TRUE(ts->isChecked());
  mpeg1->click();
  EXPECT_EQ(frame.Page(0)->IsPageDirty(), S_OK);
  QTest::mouseClick(frame.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE), 8u);
  EXPECT_TRUE(ts->isChecked());
  LONG code = 0;
  EXPECT_EQ(S_OK, g.events->WaitForCompletion(20000, &code));
  EXPECT_EQ(code, EC_COMPLETE);
  QTest::mouseClick(frame.CancelButton(), Qt::LeftButton);
  EXPECT_EQ(frame.ModalResult(), vcl::mrCancel);
  g.control->Stop();
}

}  // namespace

// Property pages in a real property frame: the source filter's page and the
// multiplexer's two pages against a running multiplexer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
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
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size) override {
    if (set != PROPSETID_MpegMuxMonitor || id != MPEGMON_PROPERTY_MONITOR) return E_PROP_ID_UNSUPPORTED;
    IPropertyPage *page = nullptr;
    if (data && size >= sizeof(page)) std::memcpy(&page, data, sizeof(page));
    if (onMonitor) onMonitor(page);
    return S_OK;
  }
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD input, LPVOID data, DWORD size, DWORD *returned) override {
    if (set != PROPSETID_MpegMuxMonitor || input >= std::size(kFill) || !data) return E_INVALIDARG;
    if (onGet) onGet(id);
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

  // The page attaching itself (MPEGMON_PROPERTY_MONITOR; null detaches).
  std::function<void(IPropertyPage *)> onMonitor;
  // Every read (MPEGMON_PROPERTY_...).
  std::function<void(DWORD id)> onGet;

 private:
  std::atomic<ULONG> m_refs{1};
};

// A page site that records the statuses its page reports.
class RecordingSite : public IPropertyPageSite {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = riid == IID_IUnknown || riid == IID_IPropertyPageSite ? static_cast<IPropertyPageSite *>(this) : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override { return --m_refs; }  // lives on the test's stack
  STDMETHODIMP OnStatusChange(DWORD status) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statuses.push_back(status);
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID *locale) override {
    if (locale) *locale = 0x0409;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown **container) override {
    if (container) *container = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateAccelerator(MSG *) override { return E_NOTIMPL; }
  size_t Count(DWORD status) {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count(m_statuses.begin(), m_statuses.end(), status));
  }

 private:
  std::atomic<ULONG> m_refs{1};
  std::mutex m_lock;
  std::vector<DWORD> m_statuses;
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

// Every Apply of the monitor page refreshes it, and the page stays dirty
// throughout: a clean status, even one taken back at once, would grey the
// frame's Apply button until the next status, and none comes after a
// multiplex ends.
TEST_F(PropertyPages, MonitorPageStaysDirtyAndNeverReportsClean) {
  FixedMonitor monitor;
  CComPtr<IPropertyPage> page;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MultiplexMonitorPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                   reinterpret_cast<void **>(&page)));
  RecordingSite site;
  ASSERT_EQ(S_OK, page->SetPageSite(&site));
  IUnknown *object = &monitor;
  ASSERT_EQ(S_OK, page->SetObjects(1, &object));
  EXPECT_EQ(S_OK, page->IsPageDirty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(S_OK, page->Apply());
    EXPECT_EQ(S_OK, page->IsPageDirty());
  }
  EXPECT_EQ(0u, site.Count(PROPPAGESTATUS_CLEAN));
  ASSERT_EQ(S_OK, page->SetObjects(0, nullptr));
  EXPECT_EQ(E_UNEXPECTED, page->Apply()) << "a disconnected page refreshes nothing";
  EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
}

// The multiplexer applies its monitor page from a thread of its own and does
// not wait for that thread when the page detaches. Closing the frame while a
// refresh is under way waits for it: the filter is not told to detach, nor
// are the page's objects, site and dialog released, while the refresh still
// reads the filter and writes the dialog.
TEST_F(PropertyPages, ClosingTheFrameWaitsForAMonitorRefreshUnderWay) {
  FixedMonitor monitor;
  std::mutex lock;
  std::condition_variable changed;
  CComPtr<IPropertyPage> page;  // the notifier's reference, as the filter keeps one
  bool held = false, detached = false, overtaken = false;
  monitor.onMonitor = [&](IPropertyPage *attached) {
    std::lock_guard<std::mutex> guard(lock);
    if (attached) {
      page = attached;
    } else {
      detached = true;
    }
    changed.notify_all();
  };
  const std::thread::id ui = std::this_thread::get_id();
  monitor.onGet = [&](DWORD) {
    if (std::this_thread::get_id() == ui) return;
    std::unique_lock<std::mutex> guard(lock);
    // The refresh goes on reading the filter after the page detached.
    overtaken = overtaken || detached;
    if (held) return;
    held = true;
    changed.notify_all();
    // The refresh is held open for a while: a close that does not wait for
    // it detaches the page meanwhile.
    changed.wait_for(guard, std::chrono::seconds(1), [&] { return detached; });
  };
  std::thread notifier;
  {
    vcl::TPropertyFrame frame(nullptr, "Monitor", std::vector<IUnknown *>{&monitor},
                              std::vector<CLSID>{CLSID_MultiplexMonitorPage});
    EXPECT_EQ(frame.Result(), S_OK);
    frame.show();
    {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_TRUE(page);
    }
    if (page) {
      notifier = std::thread([&] { page->Apply(); });
      std::unique_lock<std::mutex> guard(lock);
      EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; }));
    }
  }  // the frame closes with the refresh under way
  if (notifier.joinable()) notifier.join();
  EXPECT_TRUE(detached);
  EXPECT_FALSE(overtaken) << "the page detached while its refresh was reading the filter";
  EXPECT_EQ(E_UNEXPECTED, page->Apply()) << "a disconnected page refreshes nothing";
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
  QTRY_VERIFY(frame.ApplyButton()->isEnabled());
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
  QTRY_VERIFY(frame.ApplyButton()->isEnabled());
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
  QTRY_VERIFY(frame.ApplyButton()->isEnabled());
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

// A user opens the multiplexer's monitor and closes it again, over and over,
// during a multiplex: every close meets the filter's thread refreshing the
// page (ThreadSanitizer watches), and the multiplex ends as it should. The
// feed goes on only while a monitor is open (and during its close), a share
// of it for each monitor, so that the multiplex does not end before the
// monitors have been seen.
TEST_F(PropertyPages, ClosingTheMonitorDuringAMultiplex) {
  ASSERT_TRUE(HaveMedia("mpeg1.m1v"));
  ASSERT_TRUE(HaveMedia("mp2_44100.mp2"));
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), ReadFile(MediaPath("mpeg1.m1v")), 1024}));
  ASSERT_EQ(S_OK, g.AddInput({MpegAudio(), ReadFile(MediaPath("mp2_44100.mp2")), 256}));
  ASSERT_EQ(S_OK, g.AddWriter(TempDir() + "/closed.mpg"));
  ASSERT_EQ(S_OK, g.Run());
  std::mutex lock;
  std::condition_variable changed;
  constexpr int kRounds = 8;
  int round = 0;  // the monitor open now (counting from 1); 0 while none is
  bool closedEnough = false;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    std::vector<size_t> at(g.inputs.size(), 0);
    size_t chunks = 0;
    for (size_t i = 0; i < g.inputs.size(); ++i)
      chunks += (g.inputs[i].data.size() + static_cast<size_t>(g.inputs[i].chunk) - 1) / static_cast<size_t>(g.inputs[i].chunk);
    const size_t share = chunks / (kRounds + 1) + 1;
    int fedRound = 0;
    size_t fedInRound = 0;
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < g.inputs.size(); ++i) {
        const InputStream &in = g.inputs[i];
        if (at[i] >= in.data.size()) continue;
        {
          std::unique_lock<std::mutex> guard(lock);
          changed.wait(guard, [&] {
            return closedEnough || (round != 0 && (round != fedRound || fedInRound < share));
          });
          if (!closedEnough && round != fedRound) {
            fedRound = round;
            fedInRound = 0;
          }
          ++fedInRound;
        }
        const LONG n = static_cast<LONG>(std::min<size_t>(static_cast<size_t>(in.chunk), in.data.size() - at[i]));
        EXPECT_EQ(S_OK, g.sources[i]->Deliver(in.data.data() + at[i], n));
        at[i] += static_cast<size_t>(n);
        if (at[i] >= in.data.size()) {
          EXPECT_EQ(S_OK, g.sources[i]->DeliverEndOfStream());
        }
        more = true;
      }
    }
    fed = true;
  });
  int refreshed = 0;
  for (int n = 1; n <= kRounds && !fed; ++n) {
    {
      vcl::TPropertyFrame frame(nullptr, "Option", std::vector<IUnknown *>{g.mux.get()},
                                std::vector<CLSID>{CLSID_MultiplexMonitorPage});
      EXPECT_EQ(frame.Result(), S_OK);
      frame.show();
      auto *list = Item<QTreeWidget>(frame, 0, IDC_MUX_MONITOR_LIST);
      if (!list) break;
      {
        std::lock_guard<std::mutex> guard(lock);
        round = n;
      }
      changed.notify_all();
      // Closed once the filter has refreshed it; its thread keeps on.
      if (vcl::WaitFor([&] { return fed || !Cell(list, 0, 3).isEmpty(); }, 60000, true) && !fed) ++refreshed;
    }
    std::lock_guard<std::mutex> guard(lock);
    round = 0;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    closedEnough = true;
  }
  changed.notify_all();
  feeder.join();
  EXPECT_EQ(refreshed, kRounds);
  LONG code = 0;
  EXPECT_EQ(S_OK, g.events->WaitForCompletion(20000, &code));
  EXPECT_EQ(code, EC_COMPLETE);
  g.control->Stop();
}

}  // namespace

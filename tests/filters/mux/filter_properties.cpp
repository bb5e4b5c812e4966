// The multiplexer's property sets, its pins as they appear with connections,
// seeking through a real upstream, and the monitor page's notifications.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bendimar_support.h"

using namespace muxtest;

namespace {

class BendimarProperties : public BendimarGraph {};

const CMediaType &Mpeg1Video() {
  static const CMediaType mt = VideoType(false, 400000, 1150000);
  return mt;
}
const CMediaType &Mpeg2Video() {
  static const CMediaType mt = VideoType(true);
  return mt;
}
const CMediaType &MpegAudio() {
  static const CMediaType mt = AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 44100, 2, 0, 28000);
  return mt;
}
const CMediaType &Ac3() {
  static const CMediaType mt = AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000);
  return mt;
}

TEST_F(BendimarProperties, InputPinsAppearAsTheyAreConnected) {
  MuxGraph g;
  EXPECT_TRUE(FindPin(g.mux, u"Mpeg Stream In 0"));
  EXPECT_FALSE(FindPin(g.mux, u"Mpeg Stream In 1"));
  for (const char16_t *name : {u"Mpeg Packet Out", u"Video Preview Out", u"Audio Preview Out", u"Subtitle Preview Out"})
    EXPECT_TRUE(FindPin(g.mux, name));
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), {}, 0}));
  EXPECT_TRUE(FindPin(g.mux, u"Mpeg Stream In 1"));
  ASSERT_EQ(S_OK, g.AddInput({MpegAudio(), {}, 0}));
  EXPECT_TRUE(FindPin(g.mux, u"Mpeg Stream In 2"));
  CComPtr<IEnumPins> pins;
  ASSERT_EQ(S_OK, g.mux->EnumPins(&pins));
  int count = 0;
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    ++count;
    pin->Release();
  }
  EXPECT_EQ(7, count);
  // Stream kinds by input; the spare input has none.
  EXPECT_EQ(2u, g.GetDword(MPEGMUX_PROPERTY_STREAM_KIND | (0 << 16)));
  EXPECT_EQ(1u, g.GetDword(MPEGMUX_PROPERTY_STREAM_KIND | (1 << 16)));
  EXPECT_EQ(0u, g.GetDword(MPEGMUX_PROPERTY_STREAM_KIND | (2 << 16)));
  HRESULT hr = S_OK;
  g.GetDword(MPEGMUX_PROPERTY_STREAM_KIND | (3 << 16), &hr);
  EXPECT_EQ(E_INVALIDARG, hr);
}

TEST_F(BendimarProperties, AllowedTypesAndMuxRateFollowTheInputs) {
  {
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), {}, 0}));
    EXPECT_EQ(15u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
    ASSERT_EQ(S_OK, g.AddInput({MpegAudio(), {}, 0}));
    EXPECT_EQ(14u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
    ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 2));
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_VCD_PACKING, 1));
    // 1,150,000 + 224,000 bit/s stay below the VCD rate: 176,400 bytes/s and 1,200 ticks a pack.
    EXPECT_EQ(176400u, g.GetDword(MPEGMUX_PROPERTY_MUX_RATE));
    // Turning DVD packing on rules out MPEG-1; the type moves to a program stream.
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
    EXPECT_EQ(12u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
    EXPECT_EQ(4u, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));
  }
  {
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({Ac3(), {}, 0}));
    EXPECT_EQ(13u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
    ASSERT_EQ(S_OK, g.AddInput({Mpeg2Video(), {}, 0}));
    EXPECT_EQ(12u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
    EXPECT_EQ(MUX_E_OUTPUT_TYPE_NOT_ALLOWED, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 2));
    EXPECT_EQ(4u, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));
    EXPECT_EQ(0u, g.GetDword(MPEGMUX_PROPERTY_MUX_RATE) % 50);
    EXPECT_GE(g.GetDword(MPEGMUX_PROPERTY_MUX_RATE), 280000u);
  }
}

TEST_F(BendimarProperties, SettingsRoundTrip) {
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), {}, 0}));
  struct ByteCase {
    DWORD id;
    BYTE initial;
  };
  for (ByteCase c : {ByteCase{MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP, 1},
                     ByteCase{MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL, 1}, ByteCase{MPEGMUX_PROPERTY_VIDEO_OPTION, 0}}) {
    BYTE value = 0xEE;
    DWORD returned = 0;
    ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, c.id, nullptr, 0, &value, 1, &returned));
    EXPECT_EQ(1u, returned);
    EXPECT_EQ(c.initial, value) << c.id;
    ASSERT_EQ(S_OK, g.SetByte(c.id, static_cast<BYTE>(!c.initial)));
    ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, c.id, nullptr, 0, &value, 1, &returned));
    EXPECT_EQ(!c.initial, value) << c.id;
  }
  BYTE vcd = 9, dvd = 9;
  DWORD returned = 0;
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_VCD_PACKING, 1));
  g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_VCD_PACKING, nullptr, 0, &vcd, 1, &returned);
  EXPECT_EQ(1, vcd);
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_VCD_PACKING, nullptr, 0, &vcd, 1, &returned);
  g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &dvd, 1, &returned);
  EXPECT_EQ(0, vcd);
  EXPECT_EQ(1, dvd);
  EXPECT_EQ(12u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 0));
  EXPECT_EQ(15u, g.GetDword(MPEGMUX_PROPERTY_ALLOWED_TYPES));
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 1));
  EXPECT_EQ(1u, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));

  DWORD support = 0;
  EXPECT_EQ(S_OK, g.props->QuerySupported(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, &support));
  EXPECT_EQ(3u, support);
  EXPECT_EQ(S_OK, g.props->QuerySupported(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_STREAM_KIND | (7 << 16), &support));
  EXPECT_EQ(1u, support);
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, g.props->QuerySupported(PROPSETID_MpegMuxSettings, 1, &support));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->QuerySupported(PROPSETID_MpegMuxMonitor, 1, &support));
}

TEST_F(BendimarProperties, PropertySetConventions) {
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), {}, 0}));
  DWORD value = 0, returned = 0;
  BYTE byte = 0;
  // Size queries, short buffers, unknown sets and ids.
  EXPECT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_MUX_RATE, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(4u, returned);
  EXPECT_EQ(E_INVALIDARG, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_MUX_RATE, nullptr, 0, &value, 3, &returned));
  EXPECT_EQ(E_INVALIDARG, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_VCD_PACKING, nullptr, 0, &byte, 0, &returned));
  EXPECT_EQ(1u, returned);
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, g.props->Get(PROPSETID_MpegMuxSettings, 1, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, g.props->Set(PROPSETID_MpegMuxSettings, 2, nullptr, 0, &value, 4));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->Get(PROPSETID_MpegStreamPin, 0, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->Set(PROPSETID_MpegStreamPin, 0, nullptr, 0, &value, 4));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_STREAMS, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->Get(PROPSETID_MpegMuxMonitor, 5, nullptr, 0, &value, 4, &returned));
  // Control id 11: the start time, 8 bytes, no size query.
  LONGLONG start = -1;
  EXPECT_EQ(E_POINTER, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_START_TIME, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(8u, returned);
  EXPECT_EQ(S_OK, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_START_TIME, nullptr, 0, &start, 8, &returned));
  EXPECT_EQ(0, start);
  // Short data on Set where the set says so.
  EXPECT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &value, 2));
  EXPECT_EQ(S_FALSE, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, nullptr, 0));
  EXPECT_EQ(S_FALSE, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, nullptr, 0));
}

TEST_F(BendimarProperties, MonitorAnswersPerInput) {
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg1Video(), {}, 0}));
  ASSERT_EQ(S_OK, g.AddInput({MpegAudio(), {}, 0}));
  DWORD value = 7, returned = 0;
  auto monitor = [&](DWORD id, DWORD input, void *data, DWORD size) {
    return g.props->Get(PROPSETID_MpegMuxMonitor, id, nullptr, input, data, size, &returned);
  };
  EXPECT_EQ(S_OK, monitor(MPEGMON_PROPERTY_BUFFERED, 0, &value, 4));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(S_OK, monitor(MPEGMON_PROPERTY_LOCKED, 1, &value, 4));
  EXPECT_EQ(0u, value);
  // The spare input has no kind; one further there is no input.
  EXPECT_EQ(E_INVALIDARG, monitor(MPEGMON_PROPERTY_BUFFERED, 2, &value, 4));
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, monitor(MPEGMON_PROPERTY_BUFFERED, 3, &value, 4));
  EXPECT_EQ(E_INVALIDARG, monitor(MPEGMON_PROPERTY_BUFFERED, 0, &value, 2));
  WCHAR name[64] = {};
  EXPECT_EQ(S_OK, monitor(MPEGMON_PROPERTY_PIN_NAME, 2, name, sizeof(name)));
  EXPECT_EQ(std::u16string(u"Mpeg Stream In 2"), std::u16string(name));
  EXPECT_EQ(E_OUTOFMEMORY, monitor(MPEGMON_PROPERTY_PIN_NAME, 2, name, 8));
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, monitor(MPEGMON_PROPERTY_PIN_NAME, 3, name, sizeof(name)));
  EXPECT_EQ(S_OK, monitor(MPEGMON_PROPERTY_THREAD_ID, 0, &value, 4));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(E_OUTOFMEMORY, monitor(MPEGMON_PROPERTY_THREAD_ID, 0, &value, 2));
  // MPEG-1 CIF video with 44.1 kHz MPEG audio at 224 kbit/s is not VCD material (bit rates), but
  // the answer must come as a mask.
  EXPECT_EQ(S_OK, monitor(MPEGMON_PROPERTY_DISC_COMPLIANCE, 0, &value, 4));
  EXPECT_EQ(0u, value & ~7u);
  EXPECT_EQ(E_INVALIDARG, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, &value, 2));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_BUFFERED, nullptr, 0, &value, 4));
}

TEST_F(BendimarProperties, OutputPinSetReportsTheLastUnit) {
  MuxGraph g;
  CComPtr<IKsPropertySet> pin;
  FindPin(g.mux, u"Mpeg Packet Out")->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&pin));
  ASSERT_TRUE(pin);
  BYTE flag = 9;
  DWORD value = 9, returned = 0;
  EXPECT_EQ(S_OK, pin->Get(PROPSETID_MpegMuxOutputPin, MPEGMUXPIN_PROPERTY_FLAG, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(1u, returned);
  EXPECT_EQ(S_OK, pin->Get(PROPSETID_MpegMuxOutputPin, MPEGMUXPIN_PROPERTY_FLAG, nullptr, 0, &flag, 1, &returned));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(S_OK, pin->Get(PROPSETID_MpegMuxOutputPin, MPEGMUXPIN_PROPERTY_VALUE, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(4u, returned);
  EXPECT_EQ(0u, value);
  EXPECT_EQ(S_FALSE, pin->Get(PROPSETID_MpegMuxOutputPin, MPEGMUXPIN_PROPERTY_VALUE, nullptr, 0, &value, 2, &returned));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, pin->Get(PROPSETID_MpegMuxOutputPin, 3, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, pin->Set(PROPSETID_MpegMuxOutputPin, 1, nullptr, 0, &flag, 1));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, pin->Get(PROPSETID_MpegMuxSettings, 1, nullptr, 0, &value, 4, &returned));
  DWORD support = 0;
  EXPECT_EQ(S_OK, pin->QuerySupported(PROPSETID_MpegMuxOutputPin, MPEGMUXPIN_PROPERTY_VALUE, &support));
  EXPECT_EQ(1u, support);
}

TEST_F(BendimarProperties, DvdPackingRefusesAnOutputWithoutIStream) {
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg2Video(), {}, 0}));
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  CComPtr<IBaseFilter> nullRenderer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&nullRenderer)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(nullRenderer, u"Null"));
  EXPECT_EQ(E_NOTIMPL, g.graph->ConnectDirect(FindPin(g.mux, u"Mpeg Packet Out"), FilterPin(nullRenderer, PINDIR_INPUT),
                                              nullptr));
  // The File Writer offers IStream, and is put into overwrite mode.
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/dvd-connect.vob"));
  CComPtr<IFileSinkFilter2> sink;
  g.writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink));
  DWORD mode = 0;
  ASSERT_EQ(S_OK, sink->GetMode(&mode));
  EXPECT_EQ(static_cast<DWORD>(AM_FILE_OVERWRITE), mode);
}

TEST_F(BendimarProperties, DisconnectingEveryInputLeavesTheOutputUnconnected) {
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({Mpeg2Video(), {}, 0}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/disconnect.mpg"));
  CComPtr<IPin> out = FindPin(g.mux, u"Mpeg Packet Out");
  IPin *peer = nullptr;
  ASSERT_EQ(S_OK, out->ConnectedTo(&peer));
  peer->Release();
  CComPtr<IPin> in = FindPin(g.mux, u"Mpeg Stream In 0");
  ASSERT_EQ(S_OK, g.graph->Disconnect(g.sources[0]->Pin()));
  ASSERT_EQ(S_OK, g.graph->Disconnect(in));
  EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(&peer));
}

// ---- seeking through a real upstream (reader -> WAV parser -> Bendimar) ------------------------

TEST_F(BendimarProperties, SeekingFollowsTheUpstreamAndTheContract) {
  ASSERT_TRUE(HaveMedia("pcm_48000.wav")) << "fixture missing: pcm_48000.wav";
  MuxGraph g;
  CComPtr<IMediaSeeking> seeking;
  g.mux->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  ASSERT_TRUE(seeking);
  DWORD caps = 0;
  EXPECT_EQ(E_NOTIMPL, seeking->GetCapabilities(&caps));

  CComPtr<IBaseFilter> reader, parser;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&reader)));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WAVEParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&parser)));
  CComPtr<IFileSourceFilter> source;
  reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source));
  ASSERT_EQ(S_OK, source->Load(Utf8ToWide(MediaPath("pcm_48000.wav")).c_str(), nullptr));
  ASSERT_EQ(S_OK, g.graph->AddFilter(reader, u"Reader"));
  ASSERT_EQ(S_OK, g.graph->AddFilter(parser, u"Parser"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FilterPin(reader, PINDIR_OUTPUT), FilterPin(parser, PINDIR_INPUT), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FilterPin(parser, PINDIR_OUTPUT), FindPin(g.mux, u"Mpeg Stream In 0"), nullptr));

  CComPtr<IMediaSeeking> upstream;
  FilterPin(parser, PINDIR_OUTPUT)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&upstream));
  ASSERT_TRUE(upstream);
  DWORD upstreamCaps = 0;
  ASSERT_EQ(S_OK, upstream->GetCapabilities(&upstreamCaps));
  ASSERT_EQ(S_OK, seeking->GetCapabilities(&caps));
  EXPECT_EQ(upstreamCaps, caps);

  // CheckCapabilities: all asked bits S_OK, some S_FALSE with the shared bits, none E_FAIL.
  const DWORD missing =
      (~upstreamCaps & AM_SEEKING_CanPlayBackwards) ? static_cast<DWORD>(AM_SEEKING_CanPlayBackwards) : 0x80000000u;
  DWORD asked = upstreamCaps;
  EXPECT_EQ(S_OK, seeking->CheckCapabilities(&asked));
  EXPECT_EQ(upstreamCaps, asked);
  asked = upstreamCaps | missing;
  EXPECT_EQ(S_FALSE, seeking->CheckCapabilities(&asked));
  EXPECT_EQ(upstreamCaps, asked);
  asked = missing;
  EXPECT_EQ(E_FAIL, seeking->CheckCapabilities(&asked));
  EXPECT_EQ(0u, asked);
  EXPECT_EQ(E_POINTER, seeking->CheckCapabilities(nullptr));

  LONGLONG duration = 0, upstreamDuration = 0, stop = 0, current = -1;
  ASSERT_EQ(S_OK, upstream->GetDuration(&upstreamDuration));
  EXPECT_EQ(S_OK, seeking->GetDuration(&duration));
  EXPECT_EQ(upstreamDuration, duration);
  // GetPositions fills both values and takes null for either.
  LONGLONG upstreamCurrent = -2, upstreamStop = -2;
  ASSERT_EQ(S_OK, upstream->GetPositions(&upstreamCurrent, &upstreamStop));
  EXPECT_EQ(S_OK, seeking->GetPositions(&current, &stop));
  EXPECT_EQ(upstreamCurrent, current);
  EXPECT_EQ(upstreamStop, stop);
  stop = 0;
  EXPECT_EQ(S_OK, seeking->GetPositions(nullptr, &stop));
  EXPECT_EQ(upstreamStop, stop);
  EXPECT_EQ(S_OK, seeking->GetPositions(&current, nullptr));
  EXPECT_EQ(S_OK, seeking->SetRate(1.0));
  EXPECT_EQ(E_NOTIMPL, seeking->SetRate(2.0));
}

// ---- the monitor page's Apply ------------------------------------------------------------------

// A page whose Apply records its thread and waits until the test lets it go,
// as a page would wait for its window's thread.
class BlockingPage : public IPropertyPage {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPropertyPage) {
      *ppv = static_cast<IPropertyPage *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP SetPageSite(IPropertyPageSite *) override { return S_OK; }
  STDMETHODIMP Activate(HWND, LPCRECT, BOOL) override { return S_OK; }
  STDMETHODIMP Deactivate() override { return S_OK; }
  STDMETHODIMP GetPageInfo(PROPPAGEINFO *) override { return E_NOTIMPL; }
  STDMETHODIMP SetObjects(ULONG, IUnknown **) override { return S_OK; }
  STDMETHODIMP Show(UINT) override { return S_OK; }
  STDMETHODIMP Move(LPCRECT) override { return S_OK; }
  STDMETHODIMP IsPageDirty() override { return S_OK; }
  STDMETHODIMP Apply() override {
    std::unique_lock<std::mutex> lock(m);
    threads.push_back(GetCurrentThreadId());
    ++calls;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
    return S_OK;
  }
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG *) override { return E_NOTIMPL; }

  void Release_() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }

  std::atomic<ULONG> refs{1};
  std::mutex m;
  std::condition_variable cv;
  std::vector<DWORD> threads;
  int calls = 0;
  bool released = false;
};

TEST_F(BendimarProperties, MonitorApplyNeverHoldsUpTheStreamingThread) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  BlockingPage page;
  {
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({Mpeg2Video(), ReadFile(MediaPath("mpeg2_progressive.m2v")), 65536}));
    IPropertyPage *pointer = &page;
    ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, &pointer, sizeof(pointer)));
    EXPECT_GT(page.refs.load(), 1u);
    ASSERT_EQ(S_OK, g.AddWriter(dir + "/monitor.mpg"));
    ASSERT_EQ(S_OK, g.Run());
    // The page's Apply blocks throughout, yet the whole file is written.
    EXPECT_EQ(S_OK, g.Feed());
    EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
    {
      std::unique_lock<std::mutex> lock(page.m);
      page.cv.wait_for(lock, std::chrono::seconds(30), [&page] { return page.calls > 0; });
      ASSERT_GT(page.calls, 0);
      EXPECT_NE(page.threads[0], GetCurrentThreadId());
    }
    const DWORD zero = 0;
    EXPECT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, const_cast<DWORD *>(&zero), 4));
    page.Release_();
    g.control->Stop();
  }
  // The notifier lets go of the page once it has left Apply.
  for (int i = 0; i < 3000 && page.refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1u, page.refs.load());
}

// A page detached while its Apply still runs: the filter does not go (and
// with it, perhaps, the library) before the notifier thread has ended.
TEST_F(BendimarProperties, TheFilterOutlivesItsNotifierThread) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  BlockingPage page;
  std::thread releaser;
  {
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({Mpeg2Video(), ReadFile(MediaPath("mpeg2_progressive.m2v")), 65536}));
    IPropertyPage *pointer = &page;
    ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, &pointer, sizeof(pointer)));
    ASSERT_EQ(S_OK, g.AddWriter(dir + "/monitor-end.mpg"));
    ASSERT_EQ(S_OK, g.Run());
    EXPECT_EQ(S_OK, g.Feed());
    EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
    {
      std::unique_lock<std::mutex> lock(page.m);
      page.cv.wait_for(lock, std::chrono::seconds(30), [&page] { return page.calls > 0; });
      ASSERT_GT(page.calls, 0);
    }
    const DWORD zero = 0;
    EXPECT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, const_cast<DWORD *>(&zero), 4));
    // The Apply in progress ends a little after the filter's last reference goes.
    releaser = std::thread([&page] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      page.Release_();
    });
    g.control->Stop();
  }
  EXPECT_EQ(1u, page.refs.load()) << "a notifier thread outlived the filter";
  releaser.join();
}

}  // namespace

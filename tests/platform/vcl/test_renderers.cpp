// The video renderer in a widget and the audio renderer without a device.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "../dshow/stock_test_filters.h"
#include "filter_harness.h"
#include "gui_test.h"
#include "media.h"
#include "vcl/graphics.h"
#include "vcl/messages.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;

DEFINE_GUID(CLSID_NerithonFilter, 0xFFCFB999, 0x8452, 0x4572, 0x94, 0xEE, 0xB4, 0x12, 0x3B, 0xC0, 0x24, 0x86);
DEFINE_GUID(CLSID_OstrilaneDvdAudio, 0x7F0D9570, 0x484D, 0x4EE2, 0xBD, 0x2F, 0x1C, 0xA5, 0x7A, 0xFB, 0xF2, 0x0D);
DEFINE_GUID(CLSID_OstrilaneVideo, 0xBF776B27, 0x21D1, 0x4A65, 0xA0, 0xAD, 0xFF, 0xBF, 0x48, 0xBA, 0x90, 0x3B);

HRESULT RegisterServer(const char *library) {
  std::u16string path = Utf8ToWide(stocktest::LibDir() + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

// Runs call on a thread of its own; true when it returned within the time.
template <class Call>
bool ReturnsWithin(std::chrono::milliseconds limit, Call call, std::future<void> *pending) {
  *pending = std::async(std::launch::async, call);
  return pending->wait_for(limit) == std::future_status::ready;
}

CMediaType VideoType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_RGB24);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto *vih = reinterpret_cast<VIDEOINFOHEADER *>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof(*vih));
  vih->AvgTimePerFrame = 400000;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = kWidth;
  vih->bmiHeader.biHeight = kHeight;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biSizeImage = kWidth * kHeight * 3;
  mt.SetSampleSize(kWidth * kHeight * 3);
  return mt;
}

// Bottom-up BGR: red top half, blue bottom half.
std::vector<BYTE> Frame() {
  std::vector<BYTE> pixels(kWidth * kHeight * 3);
  for (int row = 0; row < kHeight; ++row)  // row 0 is the bottom line
    for (int x = 0; x < kWidth; ++x) {
      BYTE *p = &pixels[(row * kWidth + x) * 3];
      bool top = row >= kHeight / 2;
      p[0] = top ? 0 : 255;
      p[1] = static_cast<BYTE>(x * 4);
      p[2] = top ? 255 : 0;
    }
  return pixels;
}

class Renderers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(stocktest::RegisterQuartzite(), S_OK); }
};

TEST_F(Renderers, VideoRendererShowsTheFrameInItsOwnersWidget) {
  auto renderer = stocktest::Create<IBaseFilter>(CLSID_VideoRenderer, IID_IBaseFilter);
  ASSERT_TRUE(renderer);
  CComPtr<IVideoWindow> window;
  CComPtr<IBasicVideo> video;
  ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window)), S_OK);
  ASSERT_EQ(renderer->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&video)), S_OK);
  CMediaType type = VideoType();
  harness::FilterHarness h(renderer, {type});
  ASSERT_EQ(h.ConnectInput(&type), S_OK);

  QWidget player;
  player.resize(320, 240);
  player.show();
  ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(vcl::HandleOf(&player))), S_OK);
  ASSERT_EQ(window->SetWindowPosition(0, 0, 320, 240), S_OK);
  auto *surface = player.findChild<QWidget *>("VideoWindow");
  ASSERT_TRUE(surface);
  LONG w = 0, hgt = 0;
  ASSERT_EQ(video->GetVideoSize(&w, &hgt), S_OK);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(hgt, kHeight);

  ASSERT_EQ(h.Pause(), S_OK);
  std::vector<BYTE> frame = Frame();
  REFERENCE_TIME start = 0, stop = 400000;
  // A paused renderer shows the frame and holds the stream until it runs.
  std::thread feeder([&] { h.source->Deliver(frame.data(), static_cast<LONG>(frame.size()), &start, &stop); });
  LONG size = 0;
  QTRY_VERIFY(video->GetCurrentImage(&size, nullptr) == S_OK);
  std::vector<BYTE> dib(size);
  ASSERT_EQ(video->GetCurrentImage(&size, reinterpret_cast<LONG *>(dib.data())), S_OK);
  ASSERT_EQ(dib.size(), sizeof(BITMAPINFOHEADER) + frame.size());
  EXPECT_EQ(0, std::memcmp(dib.data() + sizeof(BITMAPINFOHEADER), frame.data(), frame.size())) << "the image sent";

  // What the widget shows: scaled into the window, red above blue.
  QTRY_VERIFY(surface->isVisible());
  QTRY_VERIFY(qRed(surface->grab().toImage().pixel(160, 40)) > 200);
  QImage shown = surface->grab().toImage();
  EXPECT_GT(qRed(shown.pixel(160, 40)), 200);
  EXPECT_GT(qBlue(shown.pixel(160, 200)), 200);
  gui::SaveScreenshot(&player);

  // Full screen and back into the owner.
  ASSERT_EQ(window->put_FullScreenMode(-1), S_OK);
  EXPECT_TRUE(surface->isWindow());
  EXPECT_TRUE(surface->windowState() & Qt::WindowFullScreen);
  LONG full = 0;
  window->get_FullScreenMode(&full);
  EXPECT_EQ(full, -1);
  ASSERT_EQ(window->put_FullScreenMode(0), S_OK);
  EXPECT_EQ(surface->parentWidget(), &player);
  EXPECT_EQ(surface->geometry(), QRect(0, 0, 320, 240));

  // Source and destination rectangles.
  EXPECT_EQ(video->SetSourcePosition(0, 0, kWidth, kHeight / 2), S_OK);
  EXPECT_EQ(video->IsUsingDefaultSource(), S_FALSE);
  EXPECT_EQ(video->SetSourcePosition(0, 0, kWidth + 1, kHeight), E_INVALIDARG);
  EXPECT_EQ(video->SetDestinationPosition(10, 10, 100, 50), S_OK);
  LONG l, t, dw, dh;
  video->GetDestinationPosition(&l, &t, &dw, &dh);
  EXPECT_EQ(QRect(l, t, dw, dh), QRect(10, 10, 100, 50));

  ASSERT_EQ(h.Stop(), S_OK);
  feeder.join();
  window->put_Owner(0);
  window->put_Visible(0);
}

// The other layouts a decoder may deliver: the picture shown has red above
// blue whatever the layout.
TEST_F(Renderers, VideoRendererReadsEveryLayout) {
  struct Layout {
    const GUID *subtype;
    WORD bits;
    DWORD compression;
    bool topDown;
  };
  const Layout layouts[] = {{&MEDIASUBTYPE_RGB32, 32, 0, false},
                            {&MEDIASUBTYPE_RGB565, 16, 3, false},
                            {&MEDIASUBTYPE_RGB555, 16, 0, true},
                            {&MEDIASUBTYPE_YUY2, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), true}};
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.bits * 10 + l.compression);
    auto renderer = stocktest::Create<IBaseFilter>(CLSID_VideoRenderer, IID_IBaseFilter);
    CMediaType type = VideoType();
    type.SetSubtype(l.subtype);
    auto *vih = reinterpret_cast<VIDEOINFOHEADER *>(type.Format());
    vih->bmiHeader.biBitCount = l.bits;
    vih->bmiHeader.biCompression = l.compression;
    if (l.topDown) vih->bmiHeader.biHeight = -kHeight;
    const int stride = kWidth * l.bits / 8;
    vih->bmiHeader.biSizeImage = stride * kHeight;
    type.SetSampleSize(stride * kHeight);
    harness::FilterHarness h(renderer, {type});
    ASSERT_EQ(h.ConnectInput(&type), S_OK);
    std::vector<BYTE> frame(stride * kHeight);
    for (int y = 0; y < kHeight; ++y) {  // y: picture line from the top
      bool top = y < kHeight / 2;
      int stored = l.topDown ? y : kHeight - 1 - y;
      BYTE *row = &frame[stored * stride];
      for (int x = 0; x < kWidth; ++x) {
        if (l.bits == 32) {
          row[x * 4] = top ? 0 : 255, row[x * 4 + 1] = 0, row[x * 4 + 2] = top ? 255 : 0;
        } else if (l.compression == 3) {
          uint16_t v = top ? 0xF800 : 0x001F;
          row[x * 2] = v & 0xFF, row[x * 2 + 1] = v >> 8;
        } else if (l.compression == 0) {
          uint16_t v = top ? 0x7C00 : 0x001F;
          row[x * 2] = v & 0xFF, row[x * 2 + 1] = v >> 8;
        } else {  // YUY2: Y U Y V
          row[x * 2] = top ? 81 : 41;
          row[x * 2 + 1] = (x % 2 == 0) ? (top ? 90 : 240) : (top ? 240 : 110);
        }
      }
    }
    QWidget player;
    player.resize(kWidth, kHeight);
    player.show();
    CComPtr<IVideoWindow> window;
    renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
    ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(vcl::HandleOf(&player))), S_OK);
    ASSERT_EQ(window->SetWindowPosition(0, 0, kWidth, kHeight), S_OK);
    auto *surface = player.findChild<QWidget *>("VideoWindow");
    ASSERT_TRUE(surface);
    ASSERT_EQ(h.Pause(), S_OK);
    REFERENCE_TIME start = 0, stop = 400000;
    std::thread feeder([&] { h.source->Deliver(frame.data(), static_cast<LONG>(frame.size()), &start, &stop); });
    QTRY_VERIFY(qRed(surface->grab().toImage().pixel(kWidth / 2, kHeight / 4)) > 200);
    QImage shown = surface->grab().toImage();
    EXPECT_LT(qBlue(shown.pixel(kWidth / 2, kHeight / 4)), 60);
    EXPECT_GT(qBlue(shown.pixel(kWidth / 2, kHeight * 3 / 4)), 200);
    EXPECT_LT(qRed(shown.pixel(kWidth / 2, kHeight * 3 / 4)), 60);
    ASSERT_EQ(h.Stop(), S_OK);
    feeder.join();
    window->put_Owner(0);
  }
}

TEST_F(Renderers, VideoRendererPresentsAtTheStreamTime) {
  auto renderer = stocktest::Create<IBaseFilter>(CLSID_VideoRenderer, IID_IBaseFilter);
  auto clock = stocktest::Create<IReferenceClock>(CLSID_SystemClock, IID_IReferenceClock);
  ASSERT_TRUE(renderer && clock);
  CMediaType type = VideoType();
  harness::FilterHarness h(renderer, {type});
  ASSERT_EQ(h.ConnectInput(&type), S_OK);
  CComPtr<IVideoWindow> window;
  renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
  window->put_AutoShow(0);
  renderer->SetSyncSource(clock);
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  ASSERT_EQ(h.Run(now), S_OK);
  std::vector<BYTE> frame = Frame();
  REFERENCE_TIME start = 3000000, stop = 3400000;  // 300 ms into the stream
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(h.source->Deliver(frame.data(), static_cast<LONG>(frame.size()), &start, &stop), S_OK);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(250)) << "held until its time";
  ASSERT_EQ(h.source->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(h.events.Count(EC_COMPLETE), 1);
  h.Stop();
}

CMediaType AudioType(WAVEFORMATEX *out) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = 1;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 48000;
  wfx.wBitsPerSample = 16;
  wfx.nBlockAlign = 4;
  wfx.nAvgBytesPerSec = 48000 * 4;
  *out = wfx;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE *>(&wfx), sizeof(wfx));
  return mt;
}

TEST_F(Renderers, AudioRendererWithoutADevicePlaysToItsClockAndCompletes) {
  auto renderer = stocktest::Create<IBaseFilter>(CLSID_DSoundRender, IID_IBaseFilter);
  ASSERT_TRUE(renderer);
  CComPtr<IReferenceClock> clock;
  ASSERT_EQ(renderer->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock)), S_OK);
  CComPtr<IBasicAudio> audio;
  ASSERT_EQ(renderer->QueryInterface(IID_IBasicAudio, reinterpret_cast<void **>(&audio)), S_OK);
  EXPECT_EQ(audio->put_Volume(-2000), S_OK);
  EXPECT_EQ(audio->put_Volume(1), E_INVALIDARG);
  EXPECT_EQ(audio->put_Balance(10000), S_OK);
  LONG v = 0;
  audio->get_Volume(&v);
  EXPECT_EQ(v, -2000);

  WAVEFORMATEX wfx;
  CMediaType type = AudioType(&wfx);
  harness::FilterHarness h(renderer, {type});
  ASSERT_EQ(h.ConnectInput(&type), S_OK);
  renderer->SetSyncSource(clock);
  REFERENCE_TIME t0 = 0, t1 = 0;
  // Stream time 0 is t0: the wall clock starts with it, not after Run, which
  // a loaded machine can make take a while.
  const auto wall = std::chrono::steady_clock::now();
  clock->GetTime(&t0);
  ASSERT_EQ(h.Run(t0), S_OK);  // no device: a trace note, no error
  std::vector<BYTE> pcm(48000 * 4 / 10, 0);  // 100 ms blocks
  for (int i = 0; i < 4; ++i) {
    REFERENCE_TIME start = i * 1000000LL, stop = start + 1000000LL;
    ASSERT_EQ(h.source->Deliver(pcm.data(), static_cast<LONG>(pcm.size()), &start, &stop), S_OK);
  }
  ASSERT_EQ(h.source->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(h.events.Count(EC_COMPLETE), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(350)) << "consumed in real time";
  clock->GetTime(&t1);
  EXPECT_GE(t1 - t0, 3500000) << "the clock advanced with the stream";
  EXPECT_EQ(h.Stop(), S_OK);
  renderer->SetSyncSource(nullptr);  // the filter held itself as its clock
}

// Paused without a sample the renderers have not finished pausing; the first
// sample completes the pause (the audio renderer keeps it and returns).
TEST_F(Renderers, PausedRendererIsIntermediateUntilItsFirstSample) {
  WAVEFORMATEX wfx;
  struct Case {
    const CLSID *clsid;
    CMediaType type;
    LONG bytes;
  } cases[] = {{&CLSID_VideoRenderer, VideoType(), kWidth * kHeight * 3}, {&CLSID_DSoundRender, AudioType(&wfx), 19200}};
  for (Case &c : cases) {
    SCOPED_TRACE(c.clsid == &CLSID_VideoRenderer ? "video" : "audio");
    auto renderer = stocktest::Create<IBaseFilter>(*c.clsid, IID_IBaseFilter);
    ASSERT_TRUE(renderer);
    CComPtr<IVideoWindow> window;
    if (SUCCEEDED(renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window)))) window->put_AutoShow(0);
    harness::FilterHarness h(renderer, {c.type});
    ASSERT_EQ(h.ConnectInput(&c.type), S_OK);
    ASSERT_EQ(h.Pause(), S_OK);
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(renderer->GetState(50, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);
    std::vector<BYTE> data(c.bytes, 0x40);
    REFERENCE_TIME start = 0, stop = 400000;
    std::thread feeder([&] { h.source->Deliver(data.data(), c.bytes, &start, &stop); });
    EXPECT_EQ(renderer->GetState(5000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    // Flushing takes the sample back: intermediate again until the next one.
    h.source->DeliverBeginFlush();
    h.source->DeliverEndFlush();
    feeder.join();
    EXPECT_EQ(renderer->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(h.Stop(), S_OK);
    EXPECT_EQ(renderer->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    if (window) window->put_Owner(0);
  }
}

// While paused the audio renderer keeps about a second of sound and holds the
// stream only when that is full; running plays what it kept.
TEST_F(Renderers, PausedAudioRendererKeepsASecondThenHolds) {
  auto renderer = stocktest::Create<IBaseFilter>(CLSID_DSoundRender, IID_IBaseFilter);
  ASSERT_TRUE(renderer);
  CComPtr<IReferenceClock> clock;
  ASSERT_EQ(renderer->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock)), S_OK);
  WAVEFORMATEX wfx;
  CMediaType type = AudioType(&wfx);
  harness::FilterHarness h(renderer, {type});
  ASSERT_EQ(h.ConnectInput(&type), S_OK);
  renderer->SetSyncSource(clock);
  ASSERT_EQ(h.Pause(), S_OK);
  std::vector<BYTE> pcm(48000 * 4 / 10, 0);  // 100 ms blocks
  for (int i = 0; i < 10; ++i) {  // one second returns at once
    REFERENCE_TIME start = i * 1000000LL, stop = start + 1000000LL;
    ASSERT_EQ(h.source->Deliver(pcm.data(), static_cast<LONG>(pcm.size()), &start, &stop), S_OK);
  }
  std::future<void> held;
  REFERENCE_TIME start = 10000000, stop = 11000000;
  EXPECT_FALSE(ReturnsWithin(
      std::chrono::milliseconds(300), [&] { h.source->Deliver(pcm.data(), static_cast<LONG>(pcm.size()), &start, &stop); },
      &held))
      << "a full buffer holds the stream";
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  auto wall = std::chrono::steady_clock::now();
  ASSERT_EQ(h.Run(now), S_OK);
  held.wait();
  ASSERT_EQ(h.source->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(h.events.Count(EC_COMPLETE), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(1000)) << "the kept second was played";
  EXPECT_EQ(h.Stop(), S_OK);
  renderer->SetSyncSource(nullptr);
}

// An upstream filter stopped on its own (the graph paused, the renderer
// holding its poster frame) decommits its allocator and waits for its
// streaming thread: the renderer lets that thread go.
TEST_F(Renderers, StoppingTheUpstreamFilterReleasesAHeldReceive) {
  auto renderer = stocktest::Create<IBaseFilter>(CLSID_VideoRenderer, IID_IBaseFilter);
  ASSERT_TRUE(renderer);
  CComPtr<IVideoWindow> window;
  renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
  window->put_AutoShow(0);
  CMediaType type = VideoType();
  harness::FilterHarness h(renderer, {type});
  ASSERT_EQ(h.ConnectInput(&type), S_OK);
  ASSERT_EQ(h.Pause(), S_OK);
  std::vector<BYTE> frame = Frame();
  REFERENCE_TIME start = 0, stop = 400000;
  std::future<void> feeder = std::async(std::launch::async, [&] {
    h.source->Deliver(frame.data(), static_cast<LONG>(frame.size()), &start, &stop);
  });
  FILTER_STATE state;
  ASSERT_EQ(renderer->GetState(5000, &state), S_OK);
  EXPECT_EQ(feeder.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "held while paused";
  // The source alone stops: its output pin decommits the allocator.
  std::future<void> stopping;
  EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), [&] { h.source->Stop(); }, &stopping));
  EXPECT_EQ(feeder.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the held Receive returned";
  h.Stop();  // releases the thread if it is still held
  feeder.wait();
  stopping.wait();
  // Paused again from stopped, the renderer holds the next sample as before.
  ASSERT_EQ(h.Pause(), S_OK);
  feeder = std::async(std::launch::async, [&] {
    h.source->Deliver(frame.data(), static_cast<LONG>(frame.size()), &start, &stop);
  });
  ASSERT_EQ(renderer->GetState(5000, &state), S_OK);
  EXPECT_EQ(feeder.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "held while paused";
  h.Stop();
  feeder.wait();
}

// Passes each sample on unchanged (a copy in a buffer of the output's allocator).
class CPassThrough : public CTransformFilter {
 public:
  CPassThrough() : CTransformFilter("pass-through", nullptr, GUID_NULL) {}
  HRESULT CheckInputType(const CMediaType *) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override {
    return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(m_pInput->CurrentMediaType());
  }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = std::max<LONG>(props->cBuffers, 2);
    props->cbBuffer = std::max<LONG>(props->cbBuffer, 1 << 20);
    props->cbAlign = std::max<LONG>(props->cbAlign, 1);
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override {
    BYTE *from = nullptr, *to = nullptr;
    in->GetPointer(&from);
    out->GetPointer(&to);
    const LONG n = in->GetActualDataLength();
    if (n > out->GetSize()) return E_UNEXPECTED;
    std::memcpy(to, from, static_cast<size_t>(n));
    out->SetActualDataLength(n);
    return S_OK;
  }
};

// An AC-3 input type for the DVD audio decoder.
CMediaType Ac3Type() {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = 0x2000;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 48000;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE *>(&wfx), sizeof(wfx));
  return mt;
}

// A filter above a paused renderer is stopped on its own (a player taking
// its audio renderer off, a reconnection) while the renderer holds that
// filter's streaming thread in its Receive, waiting for a run. The stop must
// release that thread rather than wait for it; so must a stop inside a flush
// of the renderer that the filter's own flush on stopping ends (the DVD audio
// decoder flushes downstream as it stops from Paused, and it decodes more
// than the renderer keeps from one input sample).
TEST_F(Renderers, StoppingTheFilterAboveAHoldingRendererReturns) {
  const char *file = "ac3_stereo.ac3";
  if (!trellant::test::HaveMedia(file)) GTEST_SKIP() << "no " << file;
  ASSERT_EQ(S_OK, RegisterServer("Ostrilane.so"));
  std::vector<BYTE> ac3 = trellant::test::ReadFileBytes(trellant::test::MediaPath(file));
  ASSERT_GT(ac3.size(), 48000u) << "more than the audio renderer keeps while paused (1 s at 192 kb/s)";
  std::vector<BYTE> frame = Frame();
  WAVEFORMATEX wfx;
  const CMediaType video = VideoType(), pcm = AudioType(&wfx), ac3Type = Ac3Type();
  std::vector<BYTE> silence(48000 * 4 * 6 / 10, 0);  // twice 0.6 s: more than the audio renderer keeps
  struct Case {
    const char *name;
    const CLSID *renderer;
    const CLSID *filter;  // null: the pass-through
    const CMediaType *type;
    const std::vector<BYTE> *data;
    bool withinFlush;  // the renderer flushed around the stop (as the player takes it off)
  } cases[] = {
      {"video renderer, pass-through", &CLSID_VideoRenderer, nullptr, &video, &frame, false},
      {"audio renderer, pass-through", &CLSID_DSoundRender, nullptr, &pcm, &silence, false},
      {"audio renderer, DVD audio decoder", &CLSID_DSoundRender, &CLSID_OstrilaneDvdAudio, &ac3Type, &ac3, false},
      {"audio renderer flushed, DVD audio decoder", &CLSID_DSoundRender, &CLSID_OstrilaneDvdAudio, &ac3Type, &ac3,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = stocktest::Create<IBaseFilter>(*c.renderer, IID_IBaseFilter);
    ASSERT_TRUE(renderer);
    CComPtr<IVideoWindow> window;
    if (SUCCEEDED(renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window)))) window->put_AutoShow(0);
    CComPtr<IBaseFilter> filter;
    if (c.filter) filter = stocktest::Create<IBaseFilter>(*c.filter, IID_IBaseFilter);
    else filter = static_cast<IBaseFilter *>(new CPassThrough);
    ASSERT_TRUE(filter);
    harness::FilterHarness h(filter, {*c.type});
    h.source->bufferSize = static_cast<LONG>(c.data->size());
    ASSERT_EQ(h.ConnectInput(c.type), S_OK);
    CComPtr<IPin> in = stocktest::Pin(renderer, PINDIR_INPUT), out = stocktest::Pin(filter, PINDIR_OUTPUT);
    ASSERT_EQ(out->Connect(in, nullptr), S_OK);
    ASSERT_EQ(renderer->Pause(), S_OK);
    ASSERT_EQ(h.Pause(), S_OK);
    // The renderer completes its pause, then holds the thread (at the first
    // picture, or once a second of sound is kept).
    std::future<void> feeder = std::async(std::launch::async, [&] {
      for (int i = 0; i < 2; ++i) {
        REFERENCE_TIME start = i * 6000000LL, stop = start + 6000000LL;
        if (h.source->Deliver(c.data->data(), static_cast<LONG>(c.data->size()), &start, &stop) != S_OK) break;
      }
    });
    FILTER_STATE state;
    EXPECT_EQ(renderer->GetState(5000, &state), S_OK);
    EXPECT_EQ(feeder.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "held while paused";

    if (c.withinFlush) in->BeginFlush();
    std::future<void> stopping;
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(10), [&] { filter->Stop(); }, &stopping)) << "the filter stops";
    if (c.withinFlush) in->EndFlush();
    EXPECT_EQ(feeder.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the held Receive returned";
    // Release whatever is still held, so that a failure ends here.
    renderer->Stop();
    stopping.wait();
    feeder.wait();
    h.Stop();
    out->Disconnect();
    in->Disconnect();
    if (window) window->put_Owner(0);
  }
}

// A source that delivers every stream from one thread: the paused audio
// renderer must not hold that thread before the first picture is through.
// Then the video decoder alone is stopped while the renderer holds its
// picture (a player reconnecting a stream does so): it must return.
TEST_F(Renderers, PausedGraphWithSoundShowsThePicture) {
  const char *file = "mpeg1_system.mpg";
  if (!trellant::test::HaveMedia(file)) GTEST_SKIP() << "no " << file;
  ASSERT_EQ(S_OK, RegisterServer("Nerithon.so"));
  ASSERT_EQ(S_OK, RegisterServer("Ostrilane.so"));
  setenv("TRELLANT_AUDIO_DEVICE", "null", 1);
  auto graph = stocktest::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  auto source = stocktest::Create<IBaseFilter>(CLSID_NerithonFilter, IID_IBaseFilter);
  ASSERT_TRUE(graph && source);
  ASSERT_EQ(graph->AddFilter(source, u"Source"), S_OK);
  CComPtr<IFileSourceFilter> load;
  ASSERT_EQ(source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load)), S_OK);
  ASSERT_EQ(load->Load(Utf8ToWide(trellant::test::MediaPath(file)).c_str(), nullptr), S_OK);
  int rendered = 0;
  for (int i = 0;; ++i) {
    CComPtr<IPin> pin = stocktest::Pin(source, PINDIR_OUTPUT, i);
    if (!pin) break;
    if (SUCCEEDED(graph->Render(pin))) {
      ++rendered;
      continue;
    }
    // The video decoder is not offered to Intelligent Connect: put it in by hand.
    auto decoder = stocktest::Create<IBaseFilter>(CLSID_OstrilaneVideo, IID_IBaseFilter);
    ASSERT_TRUE(decoder);
    ASSERT_EQ(graph->AddFilter(decoder, u"Video decoder"), S_OK);
    if (SUCCEEDED(graph->Connect(pin, stocktest::Pin(decoder, PINDIR_INPUT))) &&
        SUCCEEDED(graph->Render(stocktest::Pin(decoder, PINDIR_OUTPUT))))
      ++rendered;
  }
  ASSERT_GE(rendered, 2) << "video and sound";
  CComPtr<IMediaControl> control;
  CComPtr<IBasicVideo> video;
  CComPtr<IVideoWindow> window;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  ASSERT_EQ(graph->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&video)), S_OK);
  graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
  if (window) window->put_AutoShow(0);
  ASSERT_TRUE(SUCCEEDED(control->Pause()));
  LONG size = 0;
  QTRY_VERIFY_WITH_TIMEOUT(video->GetCurrentImage(&size, nullptr) == S_OK, 5000);
  OAFilterState state = State_Stopped;
  EXPECT_EQ(control->GetState(5000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);

  // The video renderer's upstream filter (the decoder), stopped on its own.
  CComPtr<IBaseFilter> renderer;
  CComPtr<IBasicVideo> rendererVideo;
  CComPtr<IEnumFilters> filters;
  graph->EnumFilters(&filters);
  for (IBaseFilter *f = nullptr; filters->Next(1, &f, nullptr) == S_OK; f->Release())
    if (!renderer && SUCCEEDED(f->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&rendererVideo)))) renderer = f;
  ASSERT_TRUE(renderer);
  CComPtr<IPin> input = stocktest::Pin(renderer, PINDIR_INPUT), output;
  ASSERT_EQ(input->ConnectedTo(&output), S_OK);
  PIN_INFO info{};
  output->QueryPinInfo(&info);
  CComPtr<IBaseFilter> decoder(info.pFilter);
  info.pFilter->Release();
  std::future<void> stopping;
  EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(5), [&] { decoder->Stop(); }, &stopping)) << "the decoder stops";
  control->Stop();
  stopping.wait();
  if (window) window->put_Owner(0);
  graph->RemoveFilter(source);
}

}  // namespace

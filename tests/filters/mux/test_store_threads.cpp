// A store filled by one thread and read by another, as the input pins and the
// delivering thread use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filters/mux/CAudioStreamParsers.h"
#include "filters/mux/CVideoStreamParser.h"

namespace {

TEST(StoreThreads, ConcurrentAddsAndReadsKeepEveryByteInOrder) {
  // A video-like stream: picture start codes every 997 bytes.
  std::vector<BYTE> s(400000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<BYTE>(0x40 + i % 13);
  for (size_t i = 0; i + 6 < s.size(); i += 997) {
    s[i] = 0, s[i + 1] = 0, s[i + 2] = 1, s[i + 3] = 0, s[i + 4] = 0, s[i + 5] = 0x08;
  }
  CVideoStreamParser video(20000, 400000);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (size_t at = 0; at < s.size();) {
      const LONG n = static_cast<LONG>(std::min<size_t>(1500, s.size() - at));
      if (video.AddMemory(s.data() + at, n, MUX_NO_TIME, MUX_NO_TIME))
        at += static_cast<size_t>(n);
      else
        std::this_thread::yield();
    }
    done = true;
  });
  std::vector<BYTE> out;
  std::vector<BYTE> buf(2048);
  size_t pictures = 0;
  while (!done || video.GetTotalCount() > 0) {
    video.IsUnitReady(2048);
    const LONG r = video.ReadUnit(buf.data(), 2048, nullptr, nullptr, false, false);
    out.insert(out.end(), buf.begin(), buf.begin() + r);
    for (const auto &u : video.GetFrameList()) pictures += u.dwPictureType ? 1 : 0;
    if (r == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(out == s);
  EXPECT_EQ(pictures, (s.size() - 7) / 997 + 1);
}

}  // namespace

// One table over (set, id, buffer size) for the private property sets: each
// row makes one IKsPropertySet call and states the answer and, for Get, the
// size written into *pcbReturned. Shared by the tests of every object that
// answers the sets (filters, pins, samples).
//
//   ExpectPropertyTable(props, {
//     {"stream id", PROPSETID_MpegStreamPin, 0, PropOp::Get, 4, S_OK, 4},
//     {"short",     PROPSETID_MpegStreamPin, 0, PropOp::Get, 3, E_INVALIDARG, 4},
//     {"size query",PROPSETID_MpegStreamPin, 0, PropOp::Get, kNoBuffer, S_OK, 4},
//   });
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dshow/interfaces.h"

namespace proptable {

enum class PropOp { Get, Set, Query };
inline constexpr DWORD kNoBuffer = 0xFFFFFFFFu;   // pass a null data pointer
inline constexpr DWORD kAnySize = 0xFFFFFFFEu;    // do not check *pcbReturned
inline constexpr DWORD kUntouched = 0xFFFFFFFDu;  // *pcbReturned must keep its sentinel

struct PropertyCase {
  const char *name;
  GUID set;
  DWORD id;
  PropOp op;
  DWORD buffer;        // bytes of the data buffer, or kNoBuffer
  HRESULT expected;
  DWORD returned = kAnySize;  // Get: expected *pcbReturned; Query: expected support bits
  const void *instance = nullptr;
  DWORD cbInstance = 0;
  void (*freeResult)(void *data) = nullptr;  // frees what a successful Get handed out
};

inline void ExpectPropertyTable(IKsPropertySet *props, const std::vector<PropertyCase> &cases) {
  for (const PropertyCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> data(c.buffer == kNoBuffer ? 1 : c.buffer + 1, 0);
    void *pData = c.buffer == kNoBuffer ? nullptr : data.data();
    const DWORD cbData = c.buffer == kNoBuffer ? 0 : c.buffer;
    void *instance = const_cast<void *>(c.instance);
    switch (c.op) {
      case PropOp::Get: {
        DWORD returned = 0xDEADBEEF;
        const HRESULT hr = props->Get(c.set, c.id, instance, c.cbInstance, pData, cbData, &returned);
        EXPECT_EQ(c.expected, hr);
        if (hr == S_OK && pData && c.freeResult) c.freeResult(pData);
        if (c.returned == kUntouched) {
          EXPECT_EQ(0xDEADBEEFu, returned);
        } else if (c.returned != kAnySize) {
          EXPECT_EQ(c.returned, returned);
        }
        break;
      }
      case PropOp::Set:
        EXPECT_EQ(c.expected, props->Set(c.set, c.id, instance, c.cbInstance, pData, cbData));
        break;
      case PropOp::Query: {
        DWORD support = 0;
        EXPECT_EQ(c.expected, props->QuerySupported(c.set, c.id, &support));
        if (c.returned != kAnySize && SUCCEEDED(c.expected)) {
          EXPECT_EQ(c.returned, support);
        }
        break;
      }
    }
  }
}

}  // namespace proptable

// Stream times: REFERENCE_TIME counts 100 ns units.
#pragma once

#include "win32/types.h"

typedef REFERENCE_TIME *LPREFERENCE_TIME;
typedef double REFTIME;  // seconds, as IMediaPosition counts

inline constexpr LONGLONG UNITS = 10000000;
inline constexpr LONGLONG MILLISECONDS = 10000;
inline constexpr LONGLONG MAX_TIME = 0x7FFFFFFFFFFFFFFF;

// (a * b + rounding) / c without 64-bit overflow in the product; rounding is
// added before the division (0 truncates towards zero). c == 0 or a result
// outside 64 bits gives MAX_TIME (or -MAX_TIME for negative results).
LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG rounding);
// a * b / c with a 32-bit multiplier and divisor, truncated.
LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG rounding);

inline LONG ConvertToMilliseconds(REFERENCE_TIME t) { return static_cast<LONG>(t / MILLISECONDS); }

// A REFERENCE_TIME with arithmetic and conversions (the shape filters expect).
class CRefTime {
 public:
  REFERENCE_TIME m_time = 0;
  CRefTime() = default;
  CRefTime(LONG msecs) : m_time(msecs * MILLISECONDS) {}
  CRefTime(REFERENCE_TIME t) : m_time(t) {}
  operator REFERENCE_TIME() const { return m_time; }
  CRefTime &operator=(REFERENCE_TIME t) {
    m_time = t;
    return *this;
  }
  CRefTime &operator+=(REFERENCE_TIME t) {
    m_time += t;
    return *this;
  }
  CRefTime &operator-=(REFERENCE_TIME t) {
    m_time -= t;
    return *this;
  }
  LONG Millisecs() const { return ConvertToMilliseconds(m_time); }
  REFERENCE_TIME GetUnits() const { return m_time; }
};

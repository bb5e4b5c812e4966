// Colours of the merit check (0x00BBGGRR, as the class library stores them).
#pragma once

namespace meritcheck {
constexpr unsigned clBlue = 0xFF0000;
constexpr unsigned clRed = 0x0000FF;
constexpr unsigned clGreen = 0x008000;
}  // namespace meritcheck

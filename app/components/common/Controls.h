// What the skinned controls share: the class library's colour value, its
// alignment and the notify-event type.
#pragma once

#include <QColor>
#include <QObject>
#include <cstdint>
#include <functional>

namespace orvex {

// 0x00BBGGRR, as the class library stores a colour.
using TColor = std::uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clNavy = 0x800000;
constexpr TColor clActiveBorder = 0xB4B4B4;

inline QColor ToQColor(TColor c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
inline TColor FromQColor(const QColor &c) {
  return TColor(c.red()) | (TColor(c.green()) << 8) | (TColor(c.blue()) << 16);
}

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// Sender, as the class library's TNotifyEvent.
using TNotifyEvent = std::function<void(QObject *sender)>;

}  // namespace orvex

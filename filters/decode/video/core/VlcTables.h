// Variable-length code tables of ISO/IEC 13818-2 Annex B as lookup tables,
// built once from the code lists in VlcTables.cpp, and the scan and
// quantiser tables.
#pragma once

#include <cstdint>

// A decoded code: its value and length in bits (length 0: invalid code).
struct VlcEntry {
  int16_t value;
  uint8_t length;
};

// A DCT coefficient code: run (64 end of block, 65 escape, 66 invalid),
// level, and the bits it takes: with the sign bit that follows a run/level
// code, without anything that follows an escape (0: invalid).
struct alignas(4) DctEntry {
  uint8_t run;
  uint8_t level;
  uint8_t length;
  uint8_t unused;  // four bytes: one load per lookup
};

constexpr int kDctEndOfBlock = 64;
constexpr int kDctEscape = 65;
constexpr int kDctInvalid = 66;

// macroblock_type flags.
enum : int {
  MB_INTRA = 1,
  MB_PATTERN = 2,
  MB_MOTION_BACKWARD = 4,
  MB_MOTION_FORWARD = 8,
  MB_QUANT = 16,
};
// Special values of the macroblock_address_increment table.
constexpr int kMbaStuffing = 34;
constexpr int kMbaEscape = 35;

struct VlcTables {
  VlcEntry mbAddressIncrement[1 << 11];  // 11 bits
  VlcEntry mbTypeI[1 << 2];
  VlcEntry mbTypeP[1 << 6];
  VlcEntry mbTypeB[1 << 6];
  VlcEntry codedBlockPattern[1 << 9];
  VlcEntry motionCode[1 << 10];           // magnitude; the sign bit follows
  VlcEntry dcSizeLuma[1 << 9];
  VlcEntry dcSizeChroma[1 << 10];
  // DCT tables B-14 ([0]) and B-15 ([1]): codes whose first 7 bits are not
  // all zero by their first 10 bits, the others by their first 16 bits
  // (value < 512).
  DctEntry dctShort[2][1 << 10];
  DctEntry dctLong[2][1 << 9];
  // dctShort[0] for the first coefficient of a non-intra block, where "1s"
  // is run 0, level 1 (and "10" no end of block).
  DctEntry dctFirst[1 << 10];
};

const VlcTables &GetVlcTables();

extern const uint8_t g_ScanZigZag[64];
extern const uint8_t g_ScanAlternate[64];
extern const uint8_t g_DefaultIntraMatrix[64];  // natural (row-major) order
extern const uint8_t g_NonLinearQuantiserScale[32];

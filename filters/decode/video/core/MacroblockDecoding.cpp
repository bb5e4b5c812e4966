// Slices, macroblocks, motion vectors, coefficient blocks and
// motion-compensated prediction of CMpegVideoDecoderCore.
#include <algorithm>
#include <array>

#include "filters/decode/video/core/VideoCoreState.h"

using State = CMpegVideoDecoderCore::State;

namespace {

const VlcTables *g_tables = nullptr;

// The reader in registers for the blocks of one macroblock: a 64-bit cache
// of the next bits.
//  - kChecked false: the caller has made sure that the data reaches at least
//    kBlockBytes per block beyond the read pointer, more than the blocks can
//    use, so every look tops the cache up from an 8-byte load without a test
//    or a branch.
//  - kChecked true (near the end of the data): refills of four bytes test
//    the end, and the state's own reader takes over for the last bytes.
template <bool kChecked>
struct LocalBits {
  explicit LocalBits(State &state) : s(state) { Load(); }
  void Load() {
    if (kChecked) {
      fast = s.end - s.ptr >= 8;
      if (!fast) return;
    }
    uint64_t v;
    std::memcpy(&v, s.ptr, 8);
    cache = __builtin_bswap64(v) << s.bitPos;
    if (kChecked) {
      avail = 64 - s.bitPos;
      p = s.ptr + 8;
    } else {
      // p is the byte that starts at cache bit avail (see Peek).
      avail = 56 - s.bitPos;
      p = s.ptr + 7;
    }
  }
  // Hands the position back to the state's reader.
  void Sync() {
    if (kChecked && !fast) return;
    const int back = (avail + 7) >> 3;
    s.ptr = p - back;
    s.bitPos = back * 8 - avail;
  }
  // At least 32 valid bits, left-aligned (at least 56 unchecked).
  uint64_t Peek() {
    if (!kChecked) {
      // Without a test: the eight bytes at p, placed behind the valid bits,
      // then p moves over the whole bytes that fitted (56 to 63 valid bits).
      uint64_t v;
      std::memcpy(&v, p, 8);
      cache |= __builtin_bswap64(v) >> avail;
      p += (63 - avail) >> 3;
      avail |= 56;
      return cache;
    }
    if (fast) {
      if (avail >= 32) return cache;
      if (s.end - p >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        cache |= static_cast<uint64_t>(__builtin_bswap32(w)) << (32 - avail);
        p += 4;
        avail += 32;
        return cache;
      }
      Sync();
      fast = false;
    }
    return s.Peek64();
  }
  void Skip(int n) {
    if (!kChecked || fast) {
      cache <<= n;
      avail -= n;
      return;
    }
    s.SkipBits(n);
    Load();
  }
  State &s;
  uint64_t cache = 0;
  int avail = 0;
  BYTE *p = nullptr;
  bool fast = true;
};

// More bytes than one block can take: the DC code and differential (21
// bits), 64 coefficients of at most 28 bits (an MPEG-1 escape) and the end of
// block make 228; the reader loads at most 15 bytes past its position.
constexpr ptrdiff_t kBlockBytes = 240;

inline int16_t Saturate2048(int v) { return static_cast<int16_t>(v > 2047 ? 2047 : v < -2048 ? -2048 : v); }

// Builds the scan-ordered weights for the current quantiser_scale.
void BuildScanWeights(State &s) {
  LayerData &ld = *s.ld;
  const uint8_t *scan = (s.base.mpeg2 && ld.alternateScan) ? g_ScanAlternate : g_ScanZigZag;
  const int qs = ld.quantiserScale;
  const uint8_t *const matrices[4] = {ld.intraMatrix, ld.nonIntraMatrix, ld.chromaIntraMatrix, ld.chromaNonIntraMatrix};
  for (int i = 0; i < 64; ++i) {
    const int j = scan[i];
    ld.scanPosition[i] = static_cast<uint8_t>(j);
    ld.scanRowBit[i] = static_cast<uint8_t>(1 << (j >> 3));
    for (int m = 0; m < 4; ++m) ld.scanWeight[m][i] = static_cast<uint16_t>(matrices[m][j] * qs);
  }
  ld.scanWeightScale = qs;
}

// One coefficient block of any of the four kinds (MPEG-1/2, intra or not)
// into the block (all zero on entry), with the rows it wrote in blockRows.
// MPEG-2 blocks leave with the mismatch control applied: every coefficient
// is saturated where it is stored, so the saturation pass would have nothing
// left to do, and the parity of the sum is kept on the way. False on a
// damaged block (the caller sets the fault).
template <bool kMpeg2, bool kIntra, bool kChecked>
inline __attribute__((always_inline)) bool DecodeBlock(State &s, LocalBits<kChecked> &r, int comp) {
  LayerData &ld = *s.ld;
  int16_t *const bp = ld.block[comp];
  const bool chromaMatrix = comp >= 4 && s.geometryChromaFormat != CHROMA420;
  const uint16_t *const weight = ld.scanWeight[(kIntra ? 0 : 1) + (chromaMatrix ? 2 : 0)];
  const uint8_t *const position = ld.scanPosition;
  const VlcTables &t = *g_tables;
  const int table = (kMpeg2 && kIntra && s.intraVlcFormat) ? 1 : 0;
  const DctEntry *const shortTable = t.dctShort[table];
  const DctEntry *const longTable = t.dctLong[table];
  int i = 0;
  int parity = 0;  // bit 0: parity of the sum of the coefficients (MPEG-2)
  int rows = 0;    // bit r: a coefficient stored in row r

  // Dequantises and stores the coefficient at scan position i.
  auto store = [&](int level, bool negative) {
    const int w = weight[i];
    int val;
    if (kMpeg2) {
      val = kIntra ? (level * w) >> 4 : (((level << 1) + 1) * w) >> 5;
    } else {
      val = kIntra ? (level * w) >> 3 : (((level << 1) + 1) * w) >> 4;
      if (val != 0) val = (val - 1) | 1;
    }
    // The coefficient is saturated where it is stored: the same values the
    // saturation pass would give, without overflowing 16 bits first.
    const int16_t v = Saturate2048(negative ? -val : val);
    bp[position[i]] = v;
    parity ^= v;
    rows |= ld.scanRowBit[i];
  };

  if (kIntra) {
    const int cc = comp < 4 ? 0 : (comp & 1) + 1;
    const uint64_t bits = r.Peek();
    const VlcEntry e = cc == 0 ? t.dcSizeLuma[bits >> (64 - 9)] : t.dcSizeChroma[bits >> (64 - 10)];
    if (!e.length) {
      r.Sync();
      s.ReportError(cc == 0 ? "Invalid dct_dc_size_luminance code\n" : "Invalid dct_dc_size_chrominance code\n");
      return false;
    }
    // dct_dc_differential follows its size code (at most 11 bits).
    const int size = e.value;
    int diff = 0;
    if (size != 0) {
      diff = static_cast<int>((bits << e.length) >> (64 - size));
      if ((diff & (1 << (size - 1))) == 0) diff -= (1 << size) - 1;
    }
    r.Skip(e.length + size);
    int &pred = s.dcPredictor[cc];
    pred = std::clamp(pred + diff, -4096, 4095);
    const int dc = kMpeg2 ? pred * (1 << (3 - s.intraDcPrecision)) : pred * 8;
    bp[0] = kMpeg2 ? Saturate2048(dc) : static_cast<int16_t>(std::clamp(dc, -32768, 32767));
    parity = bp[0];
    rows = 1;
    if (!kMpeg2 && s.pictureCodingType == D_TYPE) {
      s.blockRows[comp] = 1;
      return true;
    }
    i = 1;
  }

  // The first coefficient of a non-intra block has a table of its own.
  for (const DctEntry *codes = kIntra ? shortTable : t.dctFirst;; codes = shortTable) {
    // One look at the next bits serves the code, its sign and an escape.
    // Codes whose first 7 bits are not all zero are found by their first 10
    // bits, the others by their first 16.
    const uint64_t bits = r.Peek();
    const DctEntry e = bits >= (uint64_t{1} << 57) ? codes[bits >> 54] : longTable[bits >> 48];
    int level;
    bool negative;
    if (__builtin_expect(e.run < kDctEndOfBlock, 1)) {
      i += e.run;
      level = e.level;
      negative = ((bits << (e.length - 1)) >> 63) != 0;  // the last bit taken
      r.Skip(e.length);
    } else if (e.run == kDctEndOfBlock) {
      r.Skip(e.length);
      break;
    } else if (e.run == kDctEscape) {
      int used = e.length;
      auto take = [&](int n) {
        const int v = static_cast<int>((bits << used) >> (64 - n));
        used += n;
        return v;
      };
      const int run = take(6);
      if (kMpeg2) {
        level = take(12);
        if ((level & 2047) == 0) {
          r.Skip(used);
          r.Sync();
          s.ReportError(kIntra ? "invalid escape in Decode_MPEG2_Intra_Block()\n"
                               : "invalid escape in Decode_MPEG2_Non_Intra_Block()\n");
          return false;
        }
        negative = level >= 2048;
        if (negative) level = 4096 - level;
      } else {
        level = take(8);
        if (level == 0)
          level = take(8);
        else if (level == 128)
          level = take(8) - 256;
        else if (level > 128)
          level -= 256;
        negative = level < 0;
        if (negative) level = -level;
      }
      r.Skip(used);
      i += run;
    } else {
      r.Sync();
      s.ReportError(kMpeg2 ? (kIntra ? "invalid Huffman code in Decode_MPEG2_Intra_Block()\n"
                                     : "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n")
                           : (kIntra ? "invalid Huffman code in Decode_MPEG1_Intra_Block()\n"
                                     : "invalid Huffman code in Decode_MPEG1_Non_Intra_Block()\n"));
      return false;
    }
    if (i >= 64) {
      r.Sync();
      s.ReportError(kIntra ? (kMpeg2 ? "DCT coeff index (i) out of bounds (intra2)\n" : "DCT coeff index (i) out of bounds (intra)\n")
                           : (kMpeg2 ? "DCT coeff index (i) out of bounds (inter2)\n" : "DCT coeff index (i) out of bounds (inter)\n"));
      return false;
    }
    store(level, negative);
    ++i;
  }
  // Mismatch control: an even sum toggles the last coefficient.
  if (kMpeg2 && (parity & 1) == 0) {
    bp[63] = static_cast<int16_t>(bp[63] ^ 1);
    rows |= 0x80;
  }
  s.blockRows[comp] = static_cast<uint8_t>(rows);
  return true;
}

// Six bits in reverse order: a 4:2:0 coded_block_pattern as a block mask.
constexpr auto kReversed6 = [] {
  std::array<uint8_t, 64> r{};
  for (int v = 0; v < 64; ++v)
    for (int b = 0; b < 6; ++b)
      if (v & (1 << b)) r[v] |= static_cast<uint8_t>(1 << (5 - b));
  return r;
}();

// The coded blocks of a macroblock (cbp bit blockCount - 1 - comp set: block
// comp is coded). Returns the mask of blocks written (bit comp), a damaged
// block's included; sets the fault on a damaged block.
template <bool kMpeg2, bool kIntra, bool kChecked>
__attribute__((noinline)) int DecodeBlocksOf(State &s, int cbp) {
  LocalBits<kChecked> r(s);
  // The coded blocks as bit comp, visited lowest first: one test per coded
  // block rather than one per block.
  int coded = 0;
  if (s.blockCount == 6) {
    coded = kReversed6[cbp & 63];
  } else {
    for (int comp = 0; comp < s.blockCount; ++comp) coded |= ((cbp >> (s.blockCount - 1 - comp)) & 1) << comp;
  }
  int written = 0;
  for (; coded; coded &= coded - 1) {
    const int comp = __builtin_ctz(static_cast<unsigned>(coded));
    written |= 1 << comp;
    if (!DecodeBlock<kMpeg2, kIntra, kChecked>(s, r, comp)) {
      s.fault = true;
      return written;
    }
  }
  r.Sync();
  return written;
}

template <bool kMpeg2, bool kIntra>
int DecodeBlocksNear(State &s, int cbp) {
  // Far enough from the end of the data for every block: no end tests.
  if (s.end - s.ptr >= kBlockBytes * 12 + 16) return DecodeBlocksOf<kMpeg2, kIntra, false>(s, cbp);
  return DecodeBlocksOf<kMpeg2, kIntra, true>(s, cbp);
}

}  // namespace

void State::ClearBlocks(int mask) {
  for (int comp = 0; comp < blockCount; ++comp)
    if (mask & (1 << comp)) std::memset(ld->block[comp], 0, sizeof(ld->block[comp]));
}

int State::DecodeBlocks(int cbp) {
  if (ld->scanWeightScale != ld->quantiserScale) BuildScanWeights(*this);
  if (macroblockType & MB_INTRA)
    return base.mpeg2 ? DecodeBlocksNear<true, true>(*this, cbp) : DecodeBlocksNear<false, true>(*this, cbp);
  return base.mpeg2 ? DecodeBlocksNear<true, false>(*this, cbp) : DecodeBlocksNear<false, false>(*this, cbp);
}

// ---- variable-length codes ---------------------------------------------------------

int State::GetMacroblockAddressIncrement() {
  int increment = 0;
  for (;;) {
    const VlcEntry e = g_tables->mbAddressIncrement[ShowBits(11)];
    if (!e.length) {
      ReportError("Invalid macroblock_address_increment code\n");
      fault = true;
      return 1;
    }
    SkipBits(e.length);
    if (e.value == kMbaStuffing) {
      if (truncated) {
        fault = true;
        return 1;
      }
      continue;
    }
    if (e.value == kMbaEscape) {
      increment += 33;
      if (increment > (1 << 20) || truncated) {
        fault = true;
        return 1;
      }
      continue;
    }
    return increment + e.value;
  }
}

// macroblock_type from bits (left-aligned); *used grows by the bits it takes.
int State::GetMacroblockType(uint64_t bits, int *used) {
  VlcEntry e;
  switch (pictureCodingType) {
    case I_TYPE: e = g_tables->mbTypeI[bits >> (64 - 2)]; break;
    case P_TYPE: e = g_tables->mbTypeP[bits >> (64 - 6)]; break;
    case B_TYPE: e = g_tables->mbTypeB[bits >> (64 - 6)]; break;
    case D_TYPE:
      *used += 1;
      if (bits >> 63) return MB_INTRA;
      e = {0, 0};
      break;
    default:
      ReportError("Get_macroblock_type(): unrecognized picture coding type\n");
      return 0;
  }
  if (!e.length) {
    ReportError("Invalid macroblock_type code\n");
    fault = true;
    return 0;
  }
  *used += e.length;
  return e.value;
}

int State::GetCodedBlockPattern() {
  const VlcEntry e = g_tables->codedBlockPattern[ShowBits(9)];
  if (!e.length) {
    ReportError("Invalid coded_block_pattern code\n");
    fault = true;
    return 0;
  }
  SkipBits(e.length);
  return e.value;
}

// motion_code (at most 10 bits), its sign and motion_residual (at most 14
// bits) from bits (left-aligned, the first *used of them taken already);
// *used moves past them. An invalid code sets the fault and takes nothing.
int State::MotionCodeAt(uint64_t bits, int *used, int rSize, int *residual) {
  bits <<= *used;
  const VlcEntry e = g_tables->motionCode[bits >> (64 - 10)];
  *residual = 0;
  if (!e.length) {
    ReportError("Invalid motion_vector code\n");
    fault = true;
    return 0;
  }
  if (e.value == 0) {
    *used += e.length;
    return 0;
  }
  int n = e.length;
  const bool negative = ((bits << n) >> 63) != 0;
  ++n;
  if (rSize != 0) {
    *residual = static_cast<int>((bits << n) >> (64 - rSize));
    n += rSize;
  }
  *used += n;
  return negative ? -e.value : e.value;
}

// ---- motion vectors ------------------------------------------------------------------

namespace {

inline void DecodeMotionVector(int *pred, int rSize, int motionCode, int residual, bool fullPel) {
  const int lim = 16 << rSize;
  int vec = fullPel ? (*pred >> 1) : *pred;
  if (motionCode > 0) {
    vec += ((motionCode - 1) << rSize) + residual + 1;
    if (vec >= lim) vec -= lim + lim;
  } else if (motionCode < 0) {
    vec -= ((-motionCode - 1) << rSize) + residual + 1;
    if (vec < -lim) vec += lim + lim;
  }
  // A damaged vector may still be out of range; keep it bounded.
  vec = std::clamp(vec, -lim, lim - 1);
  *pred = fullPel ? vec * 2 : vec;
}

inline int RSize(int fCode) { return std::clamp(fCode - 1, 0, 14); }

// dmvector (1 or 2 bits) from bits, as MotionCodeAt reads.
inline int DmvectorAt(uint64_t bits, int *used) {
  bits <<= *used;
  if (!(bits >> 63)) {
    *used += 1;
    return 0;
  }
  *used += 2;
  return ((bits << 1) >> 63) ? -1 : 1;
}

}  // namespace

// copyTo (may be null) receives the pair as well: copied from memory, the two
// 4-byte stores just made would be read back as one 8-byte word, which
// stalls.
void State::MotionVector(int *pmvPair, int hrSize, int vrSize, bool mvscale, bool fullPel, int *copyTo) {
  // Away from the end of the data one look holds both components (at most
  // 2 x 27 bits of the 57 a look then has); near it, one look each.
  const bool oneLook = end - ptr >= 8;
  uint64_t bits = Peek64();
  int used = 0;
  int residual;
  int code = MotionCodeAt(bits, &used, hrSize, &residual);
  if (fault) return;
  int x = pmvPair[0];
  DecodeMotionVector(&x, hrSize, code, residual, fullPel);
  pmvPair[0] = x;
  if (copyTo) copyTo[0] = x;
  if (dmv) dmvector[0] = DmvectorAt(bits, &used);
  if (!oneLook) {
    SkipBits(used);
    bits = Peek64();
    used = 0;
  }
  code = MotionCodeAt(bits, &used, vrSize, &residual);
  if (fault) {
    SkipBits(used);
    return;
  }
  int y = pmvPair[1];
  if (mvscale) y >>= 1;
  DecodeMotionVector(&y, vrSize, code, residual, fullPel);
  if (mvscale) y *= 2;
  pmvPair[1] = y;
  if (copyTo) copyTo[1] = y;
  if (dmv) dmvector[1] = DmvectorAt(bits, &used);
  SkipBits(used);
}

void State::MotionVectors(int s, int hrSize, int vrSize) {
  const bool mvscale = mvFormatField && pictureStructure == FRAME_PICTURE;
  if (motionVectorCount == 1) {
    if (mvFormatField && !dmv) motionVerticalFieldSelect[1][s] = motionVerticalFieldSelect[0][s] = GetBit();
    MotionVector(pmv[0][s], hrSize, vrSize, mvscale, false, pmv[1][s]);
  } else {
    motionVerticalFieldSelect[0][s] = GetBit();
    MotionVector(pmv[0][s], hrSize, vrSize, mvscale, false);
    if (fault) return;
    motionVerticalFieldSelect[1][s] = GetBit();
    MotionVector(pmv[1][s], hrSize, vrSize, mvscale, false);
  }
}

void State::MacroblockModes() {
  // One look serves macroblock_type (at most 6 bits), motion_type (2) and
  // dct_type (1).
  const uint64_t bits = Peek64();
  int used = 0;
  macroblockType = GetMacroblockType(bits, &used);
  if (fault) {
    SkipBits(used);
    return;
  }
  auto take = [&](int n) {
    const int v = static_cast<int>((bits << used) >> (64 - n));
    used += n;
    return v;
  };
  if (macroblockType & (MB_MOTION_FORWARD | MB_MOTION_BACKWARD)) {
    if (pictureStructure == FRAME_PICTURE)
      motionType = framePredFrameDct ? MC_FRAME : take(2);
    else
      motionType = take(2);
    if (motionType == 0) {
      SkipBits(used);
      ReportError("reserved motion_type\n");
      fault = true;
      return;
    }
  } else if ((macroblockType & MB_INTRA) && concealmentMotionVectors) {
    motionType = pictureStructure == FRAME_PICTURE ? MC_FRAME : MC_FIELD;
  }
  if (pictureStructure == FRAME_PICTURE) {
    motionVectorCount = motionType == MC_FIELD ? 2 : 1;
    mvFormatField = motionType != MC_FRAME;
  } else {
    motionVectorCount = motionType == MC_16X8 ? 2 : 1;
    mvFormatField = true;
  }
  dmv = motionType == MC_DMV;
  dctType = (pictureStructure == FRAME_PICTURE && !framePredFrameDct && (macroblockType & (MB_PATTERN | MB_INTRA)))
                ? take(1)
                : 0;
  SkipBits(used);
}

// ---- slices and macroblocks --------------------------------------------------------------

int State::StartOfSlice(int macroblockLimit, int *address, int *increment) {
  NextStartCode();
  if (!EnsureBits(32)) {
    ReportError("start_of_slice(): Premature end of picture\n");
    return 0;
  }
  const uint32_t code = ShowBits(32);
  if (code < 0x101 || code > 0x1AF) {
    ReportError("start_of_slice(): Premature end of picture\n");
    return 0;
  }
  SkipBits(32);
  int extension = 0;
  if (base.mpeg2 && verticalSize > 2800) extension = static_cast<int>(GetBits(3));
  if (ld->scalableMode == 1) ld->priorityBreakpoint = static_cast<int>(GetBits(7));
  const int qcode = static_cast<int>(GetBits(5));
  ld->quantiserScale = base.mpeg2 ? (ld->qScaleType ? g_NonLinearQuantiserScale[qcode] : qcode << 1) : qcode;
  if (GetBit()) {
    ld->intraSlice = static_cast<int>(GetBit());
    GetBits(7);
    for (int guard = 0; GetBit() && guard < 4096 && !truncated; ++guard) GetBits(8);
  } else {
    ld->intraSlice = 0;
  }
  fault = false;
  const int inc = GetMacroblockAddressIncrement();
  if (fault) {
    ReportError("start_of_slice(): MBAinc unsuccessful\n");
    return -1;
  }
  const int row = (extension << 7) + static_cast<int>(code & 255) - 1;
  const long long a = static_cast<long long>(row) * mbWidth + inc - 1;
  if (a < 0 || a >= macroblockLimit) return -1;  // outside this picture: skip the slice
  *address = static_cast<int>(a);
  *increment = 1;
  dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = 0;
  std::memset(pmv, 0, sizeof(pmv));
  return 1;
}

void State::SkippedMacroblock(int bx, int by) {
  dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = 0;
  if (pictureCodingType == P_TYPE) {
    pmv[0][0][0] = pmv[0][0][1] = pmv[1][0][0] = pmv[1][0][1] = 0;
    macroblockType = MB_MOTION_FORWARD;
  }
  if (pictureStructure == FRAME_PICTURE) {
    motionType = MC_FRAME;
  } else {
    motionType = MC_FIELD;
    motionVerticalFieldSelect[0][0] = motionVerticalFieldSelect[0][1] = pictureStructure == BOTTOM_FIELD;
  }
  macroblockType &= ~MB_INTRA;
  if (pictureCodingType == I_TYPE || pictureCodingType == D_TYPE) return;  // nothing to predict from
  if (!missingReference) FormPredictions(bx, by);
}

void State::DecodeSlices(int macroblockLimit) {
  if (!g_tables) g_tables = &GetVlcTables();
  ld->scanWeightScale = -1;  // matrices and scan may have changed with the headers
  // Enhancement layers of SNR or temporal scalability need a stream we never
  // have: their macroblocks are not decoded.
  const bool decodeMacroblocks = base.scalableMode != 3 && base.scalableMode != 4;
  const int lumaStep = pictureStructure == FRAME_PICTURE ? 0 : 1;
  (void)lumaStep;
  for (;;) {
    int address = 0, increment = 0;
    const int r = StartOfSlice(macroblockLimit, &address, &increment);
    if (r == 0) return;
    if (r < 0 || !decodeMacroblocks) continue;
    int cachedAddress = -1, bx = 0, by = 0;
    while (address < macroblockLimit) {
      if (increment == 0) {
        if (ShowBits(23) == 0 || fault || truncated) break;  // a start code, damage or the end
        increment = GetMacroblockAddressIncrement();
        if (fault) break;
      }
      if (address != cachedAddress) {
        cachedAddress = address;
        bx = 16 * (address % mbWidth);
        by = 16 * (address / mbWidth);
      }
      if (increment == 1) {
        MacroblockModes();
        if (fault) break;
        if (macroblockType & MB_QUANT) {
          const int qcode = static_cast<int>(GetBits(5));
          ld->quantiserScale = base.mpeg2 ? (ld->qScaleType ? g_NonLinearQuantiserScale[qcode] : qcode << 1) : qcode;
        }
        if ((macroblockType & MB_MOTION_FORWARD) || ((macroblockType & MB_INTRA) && concealmentMotionVectors)) {
          if (base.mpeg2)
            MotionVectors(0, RSize(fCode[0][0]), RSize(fCode[0][1]));
          else
            MotionVector(pmv[0][0], RSize(forwardFCode), RSize(forwardFCode), false, fullPelForwardVector != 0);
        }
        if (fault) break;
        if (macroblockType & MB_MOTION_BACKWARD) {
          if (base.mpeg2)
            MotionVectors(1, RSize(fCode[1][0]), RSize(fCode[1][1]));
          else
            MotionVector(pmv[0][1], RSize(backwardFCode), RSize(backwardFCode), false, fullPelBackwardVector != 0);
        }
        if (fault) break;
        if ((macroblockType & MB_INTRA) && concealmentMotionVectors) GetBit();  // marker
        int cbp;
        if (macroblockType & MB_PATTERN) {
          cbp = GetCodedBlockPattern();
          if (geometryChromaFormat == CHROMA422)
            cbp = (cbp << 2) | static_cast<int>(GetBits(2));
          else if (geometryChromaFormat == CHROMA444)
            cbp = (cbp << 6) | static_cast<int>(GetBits(6));
        } else {
          cbp = (macroblockType & MB_INTRA) ? (1 << blockCount) - 1 : 0;
        }
        if (fault) break;
        // bit comp set: block comp carries coefficients
        const int coded = cbp ? DecodeBlocks(cbp) : 0;
        if (fault) {
          ClearBlocks(coded);
          break;
        }
        if (pictureCodingType == D_TYPE) GetBit();  // end_of_macroblock
        if (!(macroblockType & MB_INTRA)) dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = 0;
        if ((macroblockType & MB_INTRA) && !concealmentMotionVectors) std::memset(pmv, 0, sizeof(pmv));
        if (pictureCodingType == P_TYPE && !(macroblockType & (MB_MOTION_FORWARD | MB_INTRA))) {
          std::memset(pmv, 0, sizeof(pmv));
          if (pictureStructure == FRAME_PICTURE) {
            motionType = MC_FRAME;
          } else {
            motionType = MC_FIELD;
            motionVerticalFieldSelect[0][0] = pictureStructure == BOTTOM_FIELD;
          }
        }
        // Reconstruction.
        if (!(macroblockType & MB_INTRA) && !missingReference) FormPredictions(bx, by);
        if (!missingReference) {
          // (MPEG-2 saturation and mismatch control were done by the block decoder.)
          const bool intra = (macroblockType & MB_INTRA) != 0;
          for (int left = coded; left; left &= left - 1) {  // an uncoded block adds nothing
            const int comp = __builtin_ctz(static_cast<unsigned>(left));
            // Block placement.
            uint8_t *dst;
            ptrdiff_t stride;
            if (comp < 4) {
              const int w = codedWidth;
              if (pictureStructure == FRAME_PICTURE) {
                if (dctType) {
                  dst = current[0] + static_cast<ptrdiff_t>(w) * (by + ((comp & 2) >> 1)) + bx + ((comp & 1) << 3);
                  stride = 2 * w;
                } else {
                  dst = current[0] + static_cast<ptrdiff_t>(w) * (by + ((comp & 2) << 2)) + bx + ((comp & 1) << 3);
                  stride = w;
                }
              } else {
                dst = current[0] + static_cast<ptrdiff_t>(2 * w) * (by + ((comp & 2) << 2)) + bx + ((comp & 1) << 3);
                stride = 2 * w;
              }
            } else {
              const int cc = (comp & 1) + 1;
              const int w = chromaWidth;
              const int cbx = geometryChromaFormat != CHROMA444 ? bx >> 1 : bx;
              const int cby = geometryChromaFormat == CHROMA420 ? by >> 1 : by;
              if (pictureStructure == FRAME_PICTURE) {
                if (dctType && geometryChromaFormat != CHROMA420) {
                  dst = current[cc] + static_cast<ptrdiff_t>(w) * (cby + ((comp & 2) >> 1)) + cbx + (comp & 8);
                  stride = 2 * w;
                } else {
                  dst = current[cc] + static_cast<ptrdiff_t>(w) * (cby + ((comp & 2) << 2)) + cbx + (comp & 8);
                  stride = w;
                }
              } else {
                dst = current[cc] + static_cast<ptrdiff_t>(2 * w) * (cby + ((comp & 2) << 2)) + cbx + (comp & 8);
                stride = 2 * w;
              }
            }
            if (intra)
              dsp->inverseDctIntra(ld->block[comp], blockRows[comp], dst, stride);
            else
              dsp->inverseDctInter(ld->block[comp], blockRows[comp], dst, stride);
          }
        } else {
          ClearBlocks(coded);
        }
      } else {
        SkippedMacroblock(bx, by);
      }
      ++address;
      --increment;
      // The next macroblock's position without a division.
      ++cachedAddress;
      bx += 16;
      if (bx >= codedWidth) {
        bx = 0;
        by += 16;
      }
    }
    fault = false;
  }
}

// ---- prediction ------------------------------------------------------------------------

void State::FormPrediction(const FrameStore &src, int sourceField, int destinationField, int fieldPlanes, int width,
                           int height, int x, int y, int dx, int dy, bool average) {
  // Luma, then both chroma planes with the one geometry they share.
  for (int c = 0; c < 3; c += 2) {
    int w = width, h = height, px = x, py = y, vx = dx, vy = dy;
    int lineWidth = codedWidth, planeHeight = codedHeight;
    if (c > 0) {
      lineWidth = chromaWidth;
      planeHeight = chromaHeight;
      if (geometryChromaFormat != CHROMA444) {
        w >>= 1;
        px >>= 1;
        vx /= 2;
      }
      if (geometryChromaFormat == CHROMA420) {
        h >>= 1;
        py >>= 1;
        vy /= 2;
      }
    }
    const ptrdiff_t stride = fieldPlanes ? 2 * lineWidth : lineWidth;
    const int rows = fieldPlanes ? planeHeight / 2 : planeHeight;
    if (w > lineWidth || h > rows) continue;
    int hx = vx & 1, hy = vy & 1;
    if (w + hx > lineWidth) hx = 0;
    if (h + hy > rows) hy = 0;
    // A vector pointing outside the reference is clamped to its edge.
    const int sx = std::clamp(px + (vx >> 1), 0, lineWidth - w - hx);
    const int sy = std::clamp(py + (vy >> 1), 0, rows - h - hy);
    const ptrdiff_t from = (sourceField ? lineWidth : 0) + sy * stride + sx;
    const ptrdiff_t to = (destinationField ? lineWidth : 0) + py * stride + px;
    const auto predict = dsp->predict[average ? 1 : 0][hx + 2 * hy];
    if (c == 0) {
      predict(current[0] + to, stride, src.plane[0] + from, stride, w, h);
    } else {
      predict(current[1] + to, stride, src.plane[1] + from, stride, w, h);
      predict(current[2] + to, stride, src.plane[2] + from, stride, w, h);
    }
  }
}

void State::FormPredictions(int bx, int by) {
  const FrameStore &fwd = stores[forwardStore];
  const FrameStore &bwd = stores[backwardStore];
  const bool fwdOk = forwardRecord.frameNumber != -1;
  const bool bwdOk = backwardRecord.frameNumber != -1;
  auto missing = [this]() { missingReference = true; };

  if ((macroblockType & MB_MOTION_FORWARD) || pictureCodingType == P_TYPE) {
    if (pictureStructure == FRAME_PICTURE) {
      if (!fwdOk) return missing();
      if (motionType == MC_FRAME || !(macroblockType & MB_MOTION_FORWARD)) {
        FormPrediction(fwd, 0, 0, 0, 16, 16, bx, by, pmv[0][0][0], pmv[0][0][1], false);
      } else if (motionType == MC_FIELD) {
        FormPrediction(fwd, motionVerticalFieldSelect[0][0], 0, 1, 16, 8, bx, by >> 1, pmv[0][0][0], pmv[0][0][1] >> 1, false);
        FormPrediction(fwd, motionVerticalFieldSelect[1][0], 1, 1, 16, 8, bx, by >> 1, pmv[1][0][0], pmv[1][0][1] >> 1, false);
      } else if (motionType == MC_DMV) {
        int dmvVectors[2][2];
        const int mvx = pmv[0][0][0], mvy = pmv[0][0][1] >> 1;
        if (topFieldFirst) {
          dmvVectors[0][0] = ((mvx + (mvx > 0)) >> 1) + dmvector[0];
          dmvVectors[0][1] = ((mvy + (mvy > 0)) >> 1) + dmvector[1] - 1;
          dmvVectors[1][0] = ((3 * mvx + (mvx > 0)) >> 1) + dmvector[0];
          dmvVectors[1][1] = ((3 * mvy + (mvy > 0)) >> 1) + dmvector[1] + 1;
        } else {
          dmvVectors[0][0] = ((3 * mvx + (mvx > 0)) >> 1) + dmvector[0];
          dmvVectors[0][1] = ((3 * mvy + (mvy > 0)) >> 1) + dmvector[1] - 1;
          dmvVectors[1][0] = ((mvx + (mvx > 0)) >> 1) + dmvector[0];
          dmvVectors[1][1] = ((mvy + (mvy > 0)) >> 1) + dmvector[1] + 1;
        }
        FormPrediction(fwd, 0, 0, 1, 16, 8, bx, by >> 1, mvx, mvy, false);
        FormPrediction(fwd, 1, 0, 1, 16, 8, bx, by >> 1, dmvVectors[0][0], dmvVectors[0][1], true);
        FormPrediction(fwd, 1, 1, 1, 16, 8, bx, by >> 1, mvx, mvy, false);
        FormPrediction(fwd, 0, 1, 1, 16, 8, bx, by >> 1, dmvVectors[1][0], dmvVectors[1][1], true);
      }
    } else {
      const int currentField = pictureStructure == BOTTOM_FIELD;
      // The second field of a P frame may predict from the first field of
      // the same frame (the current store).
      auto pick = [&](int select, const FrameStore **store, bool *ok) {
        if (pictureCodingType == P_TYPE && secondField && currentField != select) {
          *store = &bwd;
          *ok = true;
        } else {
          *store = &fwd;
          *ok = fwdOk;
        }
      };
      const FrameStore *pred;
      bool ok;
      if (motionType == MC_FIELD || !(macroblockType & MB_MOTION_FORWARD)) {
        pick(motionVerticalFieldSelect[0][0], &pred, &ok);
        if (!ok) return missing();
        FormPrediction(*pred, motionVerticalFieldSelect[0][0], 0, 1, 16, 16, bx, by, pmv[0][0][0], pmv[0][0][1], false);
      } else if (motionType == MC_16X8) {
        pick(motionVerticalFieldSelect[0][0], &pred, &ok);
        if (!ok) return missing();
        FormPrediction(*pred, motionVerticalFieldSelect[0][0], 0, 1, 16, 8, bx, by, pmv[0][0][0], pmv[0][0][1], false);
        pick(motionVerticalFieldSelect[1][0], &pred, &ok);
        if (!ok) return missing();
        FormPrediction(*pred, motionVerticalFieldSelect[1][0], 0, 1, 16, 8, bx, by + 8, pmv[1][0][0], pmv[1][0][1], false);
      } else if (motionType == MC_DMV) {
        const FrameStore *opposite = secondField ? &bwd : &fwd;
        if (!fwdOk) return missing();
        const int mvx = pmv[0][0][0], mvy = pmv[0][0][1];
        const int dx = ((mvx + (mvx > 0)) >> 1) + dmvector[0];
        const int dy = ((mvy + (mvy > 0)) >> 1) + dmvector[1] + (pictureStructure == TOP_FIELD ? -1 : 1);
        FormPrediction(fwd, currentField, 0, 1, 16, 16, bx, by, mvx, mvy, false);
        FormPrediction(*opposite, !currentField, 0, 1, 16, 16, bx, by, dx, dy, true);
      }
    }
  }

  if (macroblockType & MB_MOTION_BACKWARD) {
    if (!bwdOk) return missing();
    const bool average = (macroblockType & MB_MOTION_FORWARD) != 0;
    if (pictureStructure == FRAME_PICTURE) {
      if (motionType == MC_FRAME) {
        FormPrediction(bwd, 0, 0, 0, 16, 16, bx, by, pmv[0][1][0], pmv[0][1][1], average);
      } else {
        FormPrediction(bwd, motionVerticalFieldSelect[0][1], 0, 1, 16, 8, bx, by >> 1, pmv[0][1][0], pmv[0][1][1] >> 1, average);
        FormPrediction(bwd, motionVerticalFieldSelect[1][1], 1, 1, 16, 8, bx, by >> 1, pmv[1][1][0], pmv[1][1][1] >> 1, average);
      }
    } else {
      if (motionType == MC_FIELD) {
        FormPrediction(bwd, motionVerticalFieldSelect[0][1], 0, 1, 16, 16, bx, by, pmv[0][1][0], pmv[0][1][1], average);
      } else if (motionType == MC_16X8) {
        FormPrediction(bwd, motionVerticalFieldSelect[0][1], 0, 1, 16, 8, bx, by, pmv[0][1][0], pmv[0][1][1], average);
        FormPrediction(bwd, motionVerticalFieldSelect[1][1], 0, 1, 16, 8, bx, by + 8, pmv[1][1][0], pmv[1][1][1], average);
      }
    }
  }
}

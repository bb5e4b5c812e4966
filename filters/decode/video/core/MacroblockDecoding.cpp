// Slices, macroblocks, motion vectors, coefficient blocks and
// motion-compensated prediction of CMpegVideoDecoderCore.
#include <algorithm>

#include "filters/decode/video/core/VideoCoreState.h"

using State = CMpegVideoDecoderCore::State;

namespace {

const VlcTables *g_tables = nullptr;

// The reader in registers for the length of a block: a 64-bit cache of
// the next bits, refilled four bytes at a time; the state's own reader takes
// over near the end of the data.
struct LocalBits {
  explicit LocalBits(State &state) : s(state) { Load(); }
  void Load() {
    e = s.end;
    fast = e - s.ptr >= 8;
    if (fast) {
      uint64_t v;
      std::memcpy(&v, s.ptr, 8);
      cache = __builtin_bswap64(v) << s.bitPos;
      avail = 64 - s.bitPos;
      p = s.ptr + 8;
    }
  }
  void Sync() {
    if (!fast) return;
    const int back = (avail + 7) >> 3;
    s.ptr = p - back;
    s.bitPos = back * 8 - avail;
  }
  // At least 32 valid bits, left-aligned.
  uint64_t Peek() {
    if (fast) {
      if (avail >= 32) return cache;
      if (e - p >= 4) {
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
    if (fast) {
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
  BYTE *e = nullptr;
  bool fast = false;
};

inline int16_t Saturate2048(int v) { return static_cast<int16_t>(v > 2047 ? 2047 : v < -2048 ? -2048 : v); }

// One coefficient block of any of the four kinds (MPEG-1/2, intra or not).
// Kept out of line: inlined into the slice loop its variables would not stay
// in registers.
template <bool kMpeg2, bool kIntra>
__attribute__((noinline)) void DecodeBlock(State &s, int comp) {
  LayerData &ld = *s.ld;
  int16_t *bp = ld.block[comp];
  const uint8_t *scan = (kMpeg2 && ld.alternateScan) ? g_ScanAlternate : g_ScanZigZag;
  const bool chromaMatrix = comp >= 4 && s.geometryChromaFormat != CHROMA420;
  const uint8_t *q = kIntra ? (chromaMatrix ? ld.chromaIntraMatrix : ld.intraMatrix)
                            : (chromaMatrix ? ld.chromaNonIntraMatrix : ld.nonIntraMatrix);
  const int qs = ld.quantiserScale;
  const int table = (kMpeg2 && kIntra && s.intraVlcFormat) ? 1 : 0;
  const VlcTables &t = *g_tables;
  int i = 0;
  if (kIntra) {
    const int cc = comp < 4 ? 0 : (comp & 1) + 1;
    const int diff = cc == 0 ? s.GetLumaDcDiff() : s.GetChromaDcDiff();
    if (s.fault) return;
    int &pred = s.dcPredictor[cc];
    pred = std::clamp(pred + diff, -4096, 4095);
    const int dc = kMpeg2 ? pred * (1 << (3 - s.intraDcPrecision)) : pred * 8;
    bp[0] = kMpeg2 ? Saturate2048(dc) : static_cast<int16_t>(std::clamp(dc, -32768, 32767));
    if (!kMpeg2 && s.pictureCodingType == D_TYPE) return;
    i = 1;
  }
  const DctEntry *const shortTable = t.dctShort[table];
  const DctEntry *const longTable = t.dctLong[table];
  LocalBits r(s);
  for (;; ++i) {
    // One look at the next 64 bits serves the code, its sign and an escape.
    const uint64_t bits = r.Peek();
    const uint32_t code = static_cast<uint32_t>(bits >> 48);
    DctEntry e;
    if (!kIntra && i == 0 && (code & 0x8000)) {
      e = {0, 1, 1, 0};  // the first coefficient of a non-intra block: "1s"
    } else {
      e = code >= 512 ? shortTable[code >> 6] : longTable[code];
    }
    if (!e.length) {
      r.Sync();
      s.ReportError(kMpeg2 ? (kIntra ? "invalid Huffman code in Decode_MPEG2_Intra_Block()\n"
                                     : "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n")
                           : (kIntra ? "invalid Huffman code in Decode_MPEG1_Intra_Block()\n"
                                     : "invalid Huffman code in Decode_MPEG1_Non_Intra_Block()\n"));
      s.fault = true;
      return;
    }
    int used = e.length;
    if (e.run == kDctEndOfBlock) {
      r.Skip(used);
      break;
    }
    auto take = [&](int n) {
      const int v = static_cast<int>((bits << used) >> (64 - n));
      used += n;
      return v;
    };
    int run, val;
    bool sign;
    if (e.run == kDctEscape) {
      run = take(6);
      if (kMpeg2) {
        val = take(12);
        if ((val & 2047) == 0) {
          r.Skip(used);
          r.Sync();
          s.ReportError(kIntra ? "invalid escape in Decode_MPEG2_Intra_Block()\n"
                               : "invalid escape in Decode_MPEG2_Non_Intra_Block()\n");
          s.fault = true;
          return;
        }
        sign = val >= 2048;
        if (sign) val = 4096 - val;
      } else {
        val = take(8);
        if (val == 0)
          val = take(8);
        else if (val == 128)
          val = take(8) - 256;
        else if (val > 128)
          val -= 256;
        sign = val < 0;
        if (sign) val = -val;
      }
    } else {
      run = e.run;
      val = e.level;
      sign = take(1) != 0;
    }
    r.Skip(used);
    i += run;
    if (i >= 64) {
      r.Sync();
      s.ReportError(kIntra ? (kMpeg2 ? "DCT coeff index (i) out of bounds (intra2)\n" : "DCT coeff index (i) out of bounds (intra)\n")
                           : (kMpeg2 ? "DCT coeff index (i) out of bounds (inter2)\n" : "DCT coeff index (i) out of bounds (inter)\n"));
      s.fault = true;
      return;
    }
    const int j = scan[i];
    if (kMpeg2) {
      // The coefficient is saturated where it is stored: the same values the
      // saturation pass would give, without overflowing 16 bits first.
      val = kIntra ? (val * qs * q[j]) >> 4 : (((val << 1) + 1) * qs * q[j]) >> 5;
      bp[j] = Saturate2048(sign ? -val : val);
    } else {
      val = kIntra ? (val * qs * q[j]) >> 3 : (((val << 1) + 1) * qs * q[j]) >> 4;
      if (val != 0) val = (val - 1) | 1;
      bp[j] = static_cast<int16_t>(sign ? (val > 2048 ? -2048 : -val) : (val > 2047 ? 2047 : val));
    }
  }
  r.Sync();
}

}  // namespace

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

int State::GetMacroblockType() {
  VlcEntry e;
  switch (pictureCodingType) {
    case I_TYPE: e = g_tables->mbTypeI[ShowBits(2)]; break;
    case P_TYPE: e = g_tables->mbTypeP[ShowBits(6)]; break;
    case B_TYPE: e = g_tables->mbTypeB[ShowBits(6)]; break;
    case D_TYPE:
      if (GetBit()) return MB_INTRA;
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
  SkipBits(e.length);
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

int State::GetMotionCode() {
  const VlcEntry e = g_tables->motionCode[ShowBits(10)];
  if (!e.length) {
    ReportError("Invalid motion_vector code\n");
    fault = true;
    return 0;
  }
  SkipBits(e.length);
  if (e.value == 0) return 0;
  return GetBit() ? -e.value : e.value;
}

int State::GetDmvector() {
  if (GetBit()) return GetBit() ? -1 : 1;
  return 0;
}

int State::GetLumaDcDiff() {
  const VlcEntry e = g_tables->dcSizeLuma[ShowBits(9)];
  if (!e.length) {
    ReportError("Invalid dct_dc_size_luminance code\n");
    fault = true;
    return 0;
  }
  SkipBits(e.length);
  const int size = e.value;
  if (size == 0) return 0;
  int diff = static_cast<int>(GetBits(size));
  if ((diff & (1 << (size - 1))) == 0) diff -= (1 << size) - 1;
  return diff;
}

int State::GetChromaDcDiff() {
  const VlcEntry e = g_tables->dcSizeChroma[ShowBits(10)];
  if (!e.length) {
    ReportError("Invalid dct_dc_size_chrominance code\n");
    fault = true;
    return 0;
  }
  SkipBits(e.length);
  const int size = e.value;
  if (size == 0) return 0;
  int diff = static_cast<int>(GetBits(size));
  if ((diff & (1 << (size - 1))) == 0) diff -= (1 << size) - 1;
  return diff;
}

// ---- motion vectors ------------------------------------------------------------------

namespace {

void DecodeMotionVector(int *pred, int rSize, int motionCode, int residual, bool fullPel) {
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

}  // namespace

void State::MotionVector(int *pmvPair, int hrSize, int vrSize, bool mvscale, bool fullPel) {
  int code = GetMotionCode();
  if (fault) return;
  int residual = (hrSize != 0 && code != 0) ? static_cast<int>(GetBits(hrSize)) : 0;
  DecodeMotionVector(&pmvPair[0], hrSize, code, residual, fullPel);
  if (dmv) dmvector[0] = GetDmvector();
  code = GetMotionCode();
  if (fault) return;
  residual = (vrSize != 0 && code != 0) ? static_cast<int>(GetBits(vrSize)) : 0;
  if (mvscale) pmvPair[1] >>= 1;
  DecodeMotionVector(&pmvPair[1], vrSize, code, residual, fullPel);
  if (mvscale) pmvPair[1] *= 2;
  if (dmv) dmvector[1] = GetDmvector();
}

void State::MotionVectors(int s, int hrSize, int vrSize) {
  const bool mvscale = mvFormatField && pictureStructure == FRAME_PICTURE;
  if (motionVectorCount == 1) {
    if (mvFormatField && !dmv) motionVerticalFieldSelect[1][s] = motionVerticalFieldSelect[0][s] = GetBit();
    MotionVector(pmv[0][s], hrSize, vrSize, mvscale, false);
    pmv[1][s][0] = pmv[0][s][0];
    pmv[1][s][1] = pmv[0][s][1];
  } else {
    motionVerticalFieldSelect[0][s] = GetBit();
    MotionVector(pmv[0][s], hrSize, vrSize, mvscale, false);
    if (fault) return;
    motionVerticalFieldSelect[1][s] = GetBit();
    MotionVector(pmv[1][s], hrSize, vrSize, mvscale, false);
  }
}

void State::MacroblockModes() {
  macroblockType = GetMacroblockType();
  if (fault) return;
  if (macroblockType & (MB_MOTION_FORWARD | MB_MOTION_BACKWARD)) {
    if (pictureStructure == FRAME_PICTURE)
      motionType = framePredFrameDct ? MC_FRAME : static_cast<int>(GetBits(2));
    else
      motionType = static_cast<int>(GetBits(2));
    if (motionType == 0) {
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
                ? static_cast<int>(GetBit())
                : 0;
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
        int coded = 0;  // bit comp set: block comp carries coefficients
        for (int comp = 0; comp < blockCount; ++comp) {
          if (!(cbp & (1 << (blockCount - 1 - comp)))) continue;
          std::memset(ld->block[comp], 0, sizeof(ld->block[comp]));
          if (macroblockType & MB_INTRA) {
            if (base.mpeg2)
              DecodeBlock<true, true>(*this, comp);
            else
              DecodeBlock<false, true>(*this, comp);
          } else {
            if (base.mpeg2)
              DecodeBlock<true, false>(*this, comp);
            else
              DecodeBlock<false, false>(*this, comp);
          }
          if (fault) break;
          coded |= 1 << comp;
        }
        if (fault) break;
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
          if (base.mpeg2) {
            for (int comp = 0; comp < blockCount; ++comp)
              if (coded & (1 << comp)) dsp->saturateMismatch(ld->block[comp]);
          }
          const bool intra = (macroblockType & MB_INTRA) != 0;
          for (int comp = 0; comp < blockCount; ++comp) {
            if (!(coded & (1 << comp))) continue;  // an uncoded block adds nothing
            dsp->inverseDct(ld->block[comp]);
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
              dsp->addBlockIntra(ld->block[comp], dst, stride);
            else
              dsp->addBlockInter(ld->block[comp], dst, stride);
          }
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
  for (int c = 0; c < 3; ++c) {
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
    const uint8_t *s = src.plane[c] + (sourceField ? lineWidth : 0) + sy * stride + sx;
    uint8_t *d = current[c] + (destinationField ? lineWidth : 0) + py * stride + px;
    dsp->predict[average ? 1 : 0][hx + 2 * hy](d, stride, s, stride, w, h);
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

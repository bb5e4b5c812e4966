// Field pictures written bit by bit: no encoder at hand writes them
// (mpeg2enc's per-field mode crashes). Intra field pictures with flat blocks
// (DC only) followed by P field pictures whose macroblocks are predicted,
// without residual, from either field of the previous frame or from the first
// field of the same frame, with half-pel vectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "mpeg_bit_writer.h"

namespace fieldstream {

using mpegbits::BitWriter;
using mpegbits::Bytes;
using mpegbits::PutDc;

inline const char *const kMotion[17] = {"1", "01", "001", "0001", "000011", "0000101", "0000100", "0000011", "000001011",
                                 "000001010", "000001001", "0000010001", "0000010000", "0000001111", "0000001110",
                                 "0000001101", "0000001100"};

inline void PutMotionCode(BitWriter &w, int code) {
  const int a = code < 0 ? -code : code;
  w.Put(kMotion[a]);
  if (a) w.PutBit(code < 0);
}

// Four frames of field pictures (I top + P bottom, then P pairs) of the given
// size; progressiveSequence sets the sequence extension's flag, which no
// encoder would combine with field pictures (a damaged stream).
inline Bytes MakeFieldStream(uint32_t seed, int width = 64, int height = 64, bool progressiveSequence = false) {
  std::mt19937 rng(seed);
  BitWriter w;
  w.StartCode(0xB3);
  w.Put(width, 12);
  w.Put(height, 12);
  w.Put(2, 4);    // 4:3
  w.Put(3, 4);    // 25 Hz
  w.Put(5000, 18);
  w.PutBit(1);
  w.Put(112, 10);
  w.Put(0, 3);    // constrained, no matrices
  w.StartCode(0xB5);
  w.Put(1, 4);
  w.Put(0x48, 8);  // main profile, main level
  w.PutBit(progressiveSequence ? 1 : 0);
  w.Put(1, 2);     // 4:2:0
  w.Put(0, 4);
  w.Put(0, 12);
  w.PutBit(1);
  w.Put(0, 8);
  w.PutBit(0);
  w.Put(0, 7);
  w.StartCode(0xB8);
  w.Put(0, 12);
  w.PutBit(1);  // time_code marker
  w.Put(0, 12);
  w.PutBit(1);  // closed_gop
  w.PutBit(0);
  for (int frame = 0; frame < 4; ++frame) {
    for (int field = 0; field < 2; ++field) {
      // Frame 0: I top, then a P bottom field from it; later frames: P, P.
      const bool intra = frame == 0 && field == 0;
      w.StartCode(0x00);
      w.Put(frame, 10);
      w.Put(intra ? 1 : 2, 3);
      w.Put(0xFFFF, 16);
      if (!intra) w.Put(0x7, 4);  // full_pel_forward_vector 0, forward_f_code 7
      w.PutBit(0);
      w.StartCode(0xB5);
      w.Put(8, 4);
      w.Put(intra ? 0xF : 1, 4);  // f_code[0][0]
      w.Put(intra ? 0xF : 1, 4);  // f_code[0][1]
      w.Put(0xFF, 8);
      w.Put(0, 2);                // intra_dc_precision 8 bits
      w.Put(field == 0 ? 1 : 2, 2);
      w.Put(0, 12);               // tff .. composite_display_flag all 0
      for (int row = 0; row < (height + 31) / 32; ++row) {
        w.StartCode(static_cast<uint8_t>(row + 1));
        w.Put(8, 5);
        w.PutBit(0);
        int dc[3] = {128, 128, 128};
        int pmv[2] = {0, 0};
        for (int mb = 0; mb < width / 16; ++mb) {
          w.PutBit(1);  // address increment 1
          if (intra) {
            w.PutBit(1);  // intra
            for (int b = 0; b < 6; ++b) {
              const int cc = b < 4 ? 0 : b - 3;
              const int value = cc == 0 ? 16 + static_cast<int>(rng() % 224) : 64 + static_cast<int>(rng() % 128);
              PutDc(w, value - dc[cc], cc == 0);
              dc[cc] = value;
              w.Put("10");  // end of block
            }
          } else {
            w.Put("001");  // forward motion, no residual
            w.Put(1, 2);   // field motion
            // The first frame's second field can only use the first field.
            const int select = frame == 0 ? 0 : static_cast<int>(rng() & 1);
            w.PutBit(select);  // motion_vertical_field_select
            for (int k = 0; k < 2; ++k) {
              // Half-pel units, keeping the block inside the reference field.
              const int pos = k == 0 ? 16 * mb : 16 * row, room = (k == 0 ? width : 16 * (height / 32)) - 16 - pos;
              const int target = std::clamp(static_cast<int>(rng() % 13) - 6, -2 * pos, 2 * room);
              // f_code 1: the code is the change, wrapped into [-16, 15].
              int delta = target - pmv[k];
              if (delta > 15) delta -= 32;
              if (delta < -16) delta += 32;
              PutMotionCode(w, delta);
              pmv[k] = target;
            }
          }
        }
      }
    }
  }
  w.StartCode(0xB7);
  return w.Out();
}

}  // namespace fieldstream

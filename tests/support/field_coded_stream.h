// MPEG-2 video coded as field pictures, written bit by bit for tests: no
// encoder at hand writes field pictures (mpeg2enc's per-field mode crashes,
// ffmpeg codes frame pictures only). Header-only.
//
// Each frame is two field pictures in either field order: I frames an I
// field and a P field (or two I fields), P frames two P fields, B frames two
// B fields, in GOPs of N frames with M - 1 B frames between references (the
// first GOP closed, the later ones open with their leading B frames after
// the I frame, or all closed). Every slice is one macroblock row of a field;
// its first macroblock is intra with DC-only blocks of random levels (every
// field differs from every other), the rest of an I field too, the rest of a
// P or B field predicted without residual and with zero vectors (P: from the
// first field of its own frame when it is the second field of an I frame,
// else from either field of the previous reference frame; B: interpolated
// from both reference frames, backward only for the leading B frames of a
// closed GOP). A sequence header with its extension goes in front of every
// GOP; the stream ends with a sequence end code.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mpeg_bit_writer.h"

namespace fieldcoded {

using mpegbits::BitWriter;
using mpegbits::Bytes;
using mpegbits::PutDc;

struct Options {
  int width = 64, height = 64;  // height: a multiple of 32
  int frames = 12;              // display frames; the last is made a reference when it would be a B frame
  int gop = 6;                  // N: frames per GOP
  int distance = 3;             // M: 1 for no B frames
  bool topFirst = true;         // field order of every frame
  bool intraPairs = false;      // I frames as two I fields (else I + P)
  bool closedGops = false;      // every GOP closed (else only the first)
  // top_field_first of field pictures: 0 as the standard has it, or set in
  // the first field of a top-first frame, as some encoders write.
  bool fieldTopFlag = false;
  int frameRateCode = 3;  // 3: 25 fps, 4: 29.97 fps
  uint32_t seed = 1;
};

enum : int { kI = 1, kP = 2, kB = 3 };

// What was written, for the tests' expectations.
struct Picture {
  int frame;        // display index
  int type;         // kI, kP, kB
  int structure;    // 1 top field, 2 bottom field
  bool second;      // the second field of its frame
  int temporalReference;
  size_t offset;    // of its picture start code
};
struct Stream {
  Bytes bytes;
  std::vector<Picture> pictures;  // coding order
  std::vector<size_t> gopOffsets;  // of the sequence header in front of each GOP
  int frames = 0;                  // display frames
};

inline Stream Write(const Options &o) {
  std::mt19937 rng(o.seed);
  BitWriter w;
  Stream out;
  // Display types: a reference every M frames, an I frame every N; the last
  // frame a reference, so that no B frame waits for a picture never coded.
  int frames = o.frames;
  while (frames > 1 && (frames - 1) % o.distance != 0) --frames;
  out.frames = frames;
  auto typeOf = [&](int f) { return f % o.gop == 0 ? kI : f % o.distance == 0 ? kP : kB; };

  // Coding order: each reference, then the B frames displayed before it.
  std::vector<int> order;
  for (int f = 0; f < frames; ++f) {
    if (typeOf(f) == kB) continue;
    order.push_back(f);
    for (int b = f - o.distance + 1; b < f; ++b)
      if (b > 0 && typeOf(b) == kB) order.push_back(b);
  }

  auto sequenceHeader = [&] {
    w.StartCode(0xB3);
    w.Put(static_cast<uint32_t>(o.width), 12);
    w.Put(static_cast<uint32_t>(o.height), 12);
    w.Put(2, 4);  // 4:3
    w.Put(static_cast<uint32_t>(o.frameRateCode), 4);
    w.Put(5000, 18);  // 2 Mbit/s
    w.PutBit(1);
    w.Put(112, 10);
    w.Put(0, 3);  // not constrained, no matrices
    w.StartCode(0xB5);
    w.Put(1, 4);
    w.Put(0x48, 8);  // main profile, main level
    w.PutBit(0);     // progressive_sequence
    w.Put(1, 2);     // 4:2:0
    w.Put(0, 4);
    w.Put(0, 12);
    w.PutBit(1);
    w.Put(0, 8);
    w.PutBit(0);  // low_delay
    w.Put(0, 7);
  };
  const int fps = o.frameRateCode == 3 ? 25 : 30;
  int gopStart = 0;     // display index of the GOP's temporal reference 0
  bool firstGop = true;
  const int rows = o.height / 32, columns = o.width / 16;
  for (int f : order) {
    const int type = typeOf(f);
    if (type == kI) {
      // The GOP begins with the leading B frames coded after this I frame.
      gopStart = firstGop ? f : std::max(0, f - o.distance + 1);
      out.gopOffsets.push_back(w.Out().size());
      sequenceHeader();
      w.StartCode(0xB8);
      const int seconds = gopStart / fps, pictures = gopStart % fps;
      w.Put(0, 1);  // drop_frame_flag
      w.Put(static_cast<uint32_t>(seconds / 3600), 5);
      w.Put(static_cast<uint32_t>(seconds / 60 % 60), 6);
      w.PutBit(1);
      w.Put(static_cast<uint32_t>(seconds % 60), 6);
      w.Put(static_cast<uint32_t>(pictures), 6);
      w.PutBit(firstGop || o.closedGops ? 1 : 0);  // closed_gop
      w.PutBit(0);                                // broken_link
      firstGop = false;
    }
    // A B frame shown before the I frame it is coded after.
    const bool leading = type == kB && typeOf((f / o.distance + 1) * o.distance) == kI;
    for (int field = 0; field < 2; ++field) {
      const int structure = (field == 0) == o.topFirst ? 1 : 2;
      const int fieldType = type == kI && field == 1 && !o.intraPairs ? kP : type;
      const int tr = f - gopStart;
      out.pictures.push_back({f, fieldType, structure, field == 1, tr, w.Out().size()});
      w.StartCode(0x00);
      w.Put(static_cast<uint32_t>(tr), 10);
      w.Put(static_cast<uint32_t>(fieldType), 3);
      w.Put(0xFFFF, 16);
      if (fieldType != kI) w.Put(0x7, 4);  // full_pel_forward_vector 0, forward_f_code 7
      if (fieldType == kB) w.Put(0x7, 4);
      w.PutBit(0);
      w.StartCode(0xB5);
      w.Put(8, 4);
      const uint32_t forward = fieldType == kI ? 0xF : 1, backward = fieldType == kB ? 1 : 0xF;
      w.Put(forward, 4);
      w.Put(forward, 4);
      w.Put(backward, 4);
      w.Put(backward, 4);
      w.Put(0, 2);  // intra_dc_precision: 8 bits
      w.Put(static_cast<uint32_t>(structure), 2);
      w.PutBit(o.fieldTopFlag && o.topFirst && field == 0);  // top_field_first
      w.PutBit(0);  // frame_pred_frame_dct
      w.PutBit(0);  // concealment_motion_vectors
      w.PutBit(0);  // q_scale_type
      w.PutBit(0);  // intra_vlc_format
      w.PutBit(0);  // alternate_scan
      w.PutBit(0);  // repeat_first_field
      w.PutBit(0);  // chroma_420_type
      w.PutBit(0);  // progressive_frame
      w.PutBit(0);  // composite_display_flag
      // The first field's parity, the only field a second P field of an I
      // frame may refer to.
      const int firstParity = o.topFirst ? 0 : 1;
      for (int row = 0; row < rows; ++row) {
        w.StartCode(static_cast<uint8_t>(row + 1));
        w.Put(8, 5);  // quantiser_scale_code
        w.PutBit(0);
        int dc[3] = {128, 128, 128};  // the predictors' reset value at 8 bits
        for (int mb = 0; mb < columns; ++mb) {
          w.PutBit(1);  // macroblock_address_increment 1
          if (fieldType == kI || mb == 0) {
            w.Put(fieldType == kI ? "1" : "00011");  // intra
            for (int b = 0; b < 6; ++b) {
              const int cc = b < 4 ? 0 : b - 3;
              const int value = cc == 0 ? 16 + static_cast<int>(rng() % 224) : 64 + static_cast<int>(rng() % 128);
              PutDc(w, value - dc[cc], cc == 0);
              dc[cc] = value;
              w.Put("10");  // end of block
            }
          } else if (fieldType == kP) {
            w.Put("001");  // forward motion, not coded
            w.Put(1, 2);   // field motion
            const bool ownFirst = type == kI;
            w.PutBit(ownFirst ? firstParity : static_cast<int>(rng() & 1));
            w.Put("11");  // zero vector
          } else {
            w.Put(leading && o.closedGops ? "010" : "10");  // backward or interpolated, not coded
            w.Put(1, 2);
            if (!(leading && o.closedGops)) {
              w.PutBit(static_cast<int>(rng() & 1));
              w.Put("11");
            }
            w.PutBit(static_cast<int>(rng() & 1));
            w.Put("11");
          }
        }
      }
    }
  }
  w.StartCode(0xB7);
  out.bytes = std::move(w.Out());
  return out;
}

}  // namespace fieldcoded

// The decoding state of CMpegVideoDecoderCore and the bit reader, shared by
// the header, macroblock and packing sources of the core.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"
#include "filters/decode/video/core/VideoDsp.h"
#include "filters/decode/video/core/VlcTables.h"

enum PictureCodingType { I_TYPE = 1, P_TYPE = 2, B_TYPE = 3, D_TYPE = 4 };
enum PictureStructure { TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3 };
enum MotionType { MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3 };
enum ChromaFormat { CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3 };

// One layer's quantisation and coefficient state.
struct LayerData {
  uint8_t intraMatrix[64];
  uint8_t nonIntraMatrix[64];
  uint8_t chromaIntraMatrix[64];
  uint8_t chromaNonIntraMatrix[64];
  bool mpeg2 = false;
  int scalableMode = 0;
  int qScaleType = 0;
  int alternateScan = 0;
  bool pictureScalable = false;
  int priorityBreakpoint = 0;
  int quantiserScale = 0;
  int intraSlice = 0;
  alignas(16) int16_t block[12][64] = {};  // all zero between macroblocks
  // The four matrices times quantiser_scale, in the order the coefficients
  // arrive (the scan applied), and the scan itself: built by the block
  // decoder for the scale in use, and again for every picture (matrices and
  // scan may change between pictures). [intra, non-intra, chroma intra,
  // chroma non-intra]
  uint16_t scanWeight[4][64];
  uint8_t scanPosition[64];
  uint8_t scanRowBit[64];  // 1 << (row of scanPosition[i])
  int scanWeightScale = -1;  // the scale they were built for; -1 none
};

struct PictureRecord {
  LONG frameNumber = -1;
  int temporalReference = -1;
  LONGLONG time = -1;
  double repeatFactor = 1.0;
  LONGLONG streamTime = -1;
  LONGLONG position = -1;
};

// A frame store: three planes in one allocation.
struct FrameStore {
  std::unique_ptr<uint8_t[]> memory;
  uint8_t *plane[3] = {nullptr, nullptr, nullptr};
};

struct CMpegVideoDecoderCore::State {
  // ---- bit reader ------------------------------------------------------------
  IVideoCoreSource *source = nullptr;
  BYTE *ptr = nullptr;     // byte holding the next unread bit
  BYTE *end = nullptr;
  int bitPos = 0;          // 0..7 within *ptr
  bool inputEnded = false;
  bool truncated = false;  // a read ran past the end of the data

  uint32_t ShowBits(int n) {  // 1..32
    if (end - ptr >= 8) {
      uint64_t v;
      std::memcpy(&v, ptr, 8);
      v = __builtin_bswap64(v) << bitPos;
      return static_cast<uint32_t>(v >> (64 - n));
    }
    return ShowBitsSlow(n);
  }
  void SkipBits(int n) {
    if (end - ptr >= 8) {
      const int p = bitPos + n;
      ptr += p >> 3;
      bitPos = p & 7;
      return;
    }
    SkipBitsSlow(n);
  }
  uint32_t GetBits(int n) {
    const uint32_t v = ShowBits(n);
    SkipBits(n);
    return v;
  }
  uint32_t GetBit() { return GetBits(1); }
  // The next 64 bits, left-aligned (at least 32 of them from the stream,
  // zeros past its end).
  uint64_t Peek64() {
    if (end - ptr >= 8) {
      uint64_t v;
      std::memcpy(&v, ptr, 8);
      return __builtin_bswap64(v) << bitPos;
    }
    return Peek64Slow();
  }
  uint64_t Peek64Slow();
  uint32_t ShowBitsSlow(int n);
  void SkipBitsSlow(int n);
  // Bits available without asking the source.
  LONGLONG AvailableBits() const { return static_cast<LONGLONG>(end - ptr) * 8 - bitPos; }
  // Asks the source for more bytes; false when none came.
  bool FetchInput();
  bool EnsureBits(int n) {
    while (AvailableBits() < n && FetchInput()) {
    }
    return AvailableBits() >= n;
  }
  void ByteAlign() {
    if (bitPos) {
      SkipBits(8 - bitPos);
    }
  }
  // Aligns, then drops bytes until 0x000001 is next or fewer than 24 bits
  // remain.
  void NextStartCode();

  // ---- layers and headers ------------------------------------------------------
  LayerData base;
  LayerData *ld = &base;

  // sequence_header
  int horizontalSize = 0, verticalSize = 0;
  int aspectRatioInformation = 0, frameRateCode = 0;
  int bitRateValue = 0, vbvBufferSize = 0, constrainedParameters = 0;
  // sequence_extension
  int profileAndLevel = 0, profile = 0, level = 0;
  int progressiveSequence = 1, chromaFormat = CHROMA420, lowDelay = 0;
  int frameRateExtensionN = 0, frameRateExtensionD = 0;
  // sequence_display_extension
  int videoFormat = 0, colourPrimaries = 0, transferCharacteristics = 0, matrixCoefficients = 5;
  int displayHorizontalSize = 0, displayVerticalSize = 0;
  // sequence_scalable_extension
  int layerId = 0, lowerLayerPredictionHorizontalSize = 0, lowerLayerPredictionVerticalSize = 0;
  int horizontalSubsamplingM = 1, horizontalSubsamplingN = 1, verticalSubsamplingM = 1, verticalSubsamplingN = 1;
  // picture_header
  int temporalReference = 0, pictureCodingType = 0, vbvDelay = 0;
  int fullPelForwardVector = 0, forwardFCode = 0, fullPelBackwardVector = 0, backwardFCode = 0;
  // picture_coding_extension
  int fCode[2][2] = {{15, 15}, {15, 15}};
  int intraDcPrecision = 0, pictureStructure = FRAME_PICTURE, topFieldFirst = 0;
  int framePredFrameDct = 1, concealmentMotionVectors = 0, intraVlcFormat = 0;
  int repeatFirstField = 0, chroma420Type = 0, progressiveFrame = 1, compositeDisplayFlag = 0;
  // picture_spatial_scalable_extension
  int lowerLayerTemporalReference = 0, lowerLayerHorizontalOffset = 0, lowerLayerVerticalOffset = 0;
  int spatialTemporalWeightCodeTableIndex = 0, lowerLayerProgressiveFrame = 0, lowerLayerDeinterlacedFieldSelect = 0;
  bool pictureSpatialExtension = false;

  double frameRate = 0;
  double bitRate = 0;
  bool sequenceSeen = false;     // a usable sequence header was read
  double repeatFactor = 1.0;     // of the picture just read
  intptr_t pictureStart = 0;     // address of the last picture start code

  // ---- geometry (fixed from the first picture until FreeFrames) ----------------
  bool framesAllocated = false;
  int mbWidth = 0, mbHeight = 0;
  int codedWidth = 0, codedHeight = 0;
  int chromaWidth = 0, chromaHeight = 0;
  int geometryChromaFormat = CHROMA420;
  int blockCount = 6;
  int displayWidth = 0, displayHeight = 0;  // horizontal_size / vertical_size at allocation

  FrameStore stores[3];
  int forwardStore = 0, backwardStore = 1, auxStore = 2;
  uint8_t *current[3] = {nullptr, nullptr, nullptr};  // current picture (field: first line of the field)
  int currentStore = -1;
  int busyStore = -1;  // the store being decoded into (not complete)

  PictureRecord forwardRecord, bRecord, backwardRecord;
  PictureRecord *currentRecord = nullptr;
  bool missingReference = false;  // the picture needs a reference that is not there

  // ---- driver ------------------------------------------------------------------
  DWORD mode = CMpegVideoDecoderCore::MODE_ALL;
  bool skipFlag = true;
  bool brokenLinkPending = false;
  bool skipB = false;
  bool secondField = false;
  LONG decodedFrames = 0;
  bool fault = false;
  int outputStore = -1;
  LONG outputFrameNumber = -1;

  // ---- output ------------------------------------------------------------------
  LONG outWidth = 0, outHeight = 0, outStride = 0, outOffset = 0;
  int packingMode = PACKING_YUY2;
  LONG layoutStride = 0, layoutReserved = 0, layoutWidth = 0, layoutHeight = 0;

  const VideoDspFunctions *dsp = nullptr;
  mutable std::mutex frameLock;  // frame stores and records against snapshots

  // ---- macroblock state ----------------------------------------------------------
  int dcPredictor[3] = {0, 0, 0};
  uint8_t blockRows[12] = {};  // bit r: row r of the block may be nonzero
  int pmv[2][2][2] = {};  // [vector][forward/backward][x/y]
  int motionVerticalFieldSelect[2][2] = {};
  int dmvector[2] = {};
  int macroblockType = 0;
  int motionType = MC_FRAME;
  int dctType = 0;
  int motionVectorCount = 1;
  bool mvFormatField = false;
  bool dmv = false;

  // ---- header and picture driver (CMpegVideoDecoderCore.cpp) -------------------------
  void ReportError(const char *, ...) {}
  int GetHeader();
  void SequenceHeader();
  void ExtensionAndUserData();
  void SequenceExtension();
  void SequenceDisplayExtension();
  void QuantMatrixExtension();
  void SequenceScalableExtension();
  void PictureDisplayExtension();
  void PictureCodingExtension();
  void PictureSpatialScalableExtension();
  void GroupOfPicturesHeader();
  void PictureHeader();
  bool InitializeSequence();
  void FreeFrameStores();
  void EmptyRecords();
  int DecodeStep();
  void DecodePicture();
  void UpdatePictureBuffers();

  // ---- macroblocks (MacroblockDecoding.cpp) --------------------------------------------
  void DecodeSlices(int macroblockLimit);
  int StartOfSlice(int macroblockLimit, int *address, int *increment);
  bool DecodeMacroblock(int *macroblockType, int *stwType, int *stwClass, int *motionTypeOut, int *dctTypeOut);
  int GetMacroblockAddressIncrement();
  int GetMacroblockType(uint64_t bits, int *used);
  int GetCodedBlockPattern();
  int MotionCodeAt(uint64_t bits, int *used, int rSize, int *residual);
  void MacroblockModes();
  void MotionVectors(int s, int hrSize, int vrSize);
  void MotionVector(int *pmvPair, int hrSize, int vrSize, bool mvscale, bool fullPel, int *copyTo = nullptr);
  // Decodes the coded blocks (into all-zero blocks); returns the mask of
  // blocks written (bit comp).
  int DecodeBlocks(int cbp);
  // Returns blocks to all zero (those decoded but not reconstructed).
  void ClearBlocks(int mask);
  void FormPredictions(int bx, int by);
  void FormPrediction(const FrameStore &src, int sourceField, int destinationField, int fieldPlanes, int width,
                      int height, int x, int y, int dx, int dy, bool average);
  void AddBlocks(int bx, int by);
  void SkippedMacroblock(int bx, int by);

  // ---- spatial prediction (SpatialPrediction.cpp) -----------------------------------------
  void SpatialPrediction();

  // ---- output (OutputPacking.cpp) -------------------------------------------------------
  void PackPicture(const FrameStore &store, BYTE *buffer, int mode, LONG width, LONG height, LONG stride,
                   LONG firstRowOffset, LONG bufferBytes) const;
};

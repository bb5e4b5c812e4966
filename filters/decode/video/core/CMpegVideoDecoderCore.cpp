// Bit reader, headers, picture driver, picture times and the public face of
// CMpegVideoDecoderCore.
#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "filters/common/StreamHelpers.h"
#include "filters/decode/video/core/VideoCoreState.h"

using State = CMpegVideoDecoderCore::State;

// ---- bit reader -------------------------------------------------------------------

bool State::FetchInput() {
  if (inputEnded || !source) {
    inputEnded = true;
    return false;
  }
  // A source that keeps answering "more" without adding bytes is taken as
  // ended after a while rather than spinning forever.
  for (int tries = 0; tries < 64; ++tries) {
    BYTE *r = ptr, *e = end;
    const LONGLONG before = end - ptr;
    const int rc = source->FillBuffer(&r, &e);
    if (r && e && e >= r) {
      // The data may have moved; the picture start moves with it.
      pictureStart += reinterpret_cast<intptr_t>(r) - reinterpret_cast<intptr_t>(ptr);
      ptr = r;
      end = e;
    }
    if (rc != 0) {
      inputEnded = true;
      return end - ptr > before;
    }
    if (end - ptr > before) return true;
  }
  inputEnded = true;
  return false;
}

uint32_t State::ShowBitsSlow(int n) {
  while (AvailableBits() < n && FetchInput()) {
  }
  uint64_t v = 0;
  const LONGLONG bytes = std::min<LONGLONG>(end - ptr, 8);
  for (LONGLONG i = 0; i < 8; ++i) v = (v << 8) | (i < bytes ? ptr[i] : 0);
  if (AvailableBits() < n) truncated = true;
  v <<= bitPos;
  return static_cast<uint32_t>(v >> (64 - n));
}

uint64_t State::Peek64Slow() {
  EnsureBits(32);
  uint64_t v = 0;
  const LONGLONG bytes = std::min<LONGLONG>(end - ptr, 8);
  for (LONGLONG i = 0; i < 8; ++i) v = (v << 8) | (i < bytes ? ptr[i] : 0);
  return v << bitPos;
}

void State::SkipBitsSlow(int n) {
  while (AvailableBits() < n && FetchInput()) {
  }
  if (AvailableBits() < n) {
    truncated = true;
    ptr = end;
    bitPos = 0;
    return;
  }
  const int p = bitPos + n;
  ptr += p >> 3;
  bitPos = p & 7;
}

void State::NextStartCode() {
  if (bitPos) {
    if (ptr < end) ++ptr;
    bitPos = 0;
  }
  for (;;) {
    // Scan the bytes we have for 00 00 01.
    BYTE *p = ptr;
    while (end - p >= 3) {
      if (p[2] > 1) {
        p += 3;
      } else if (p[2] == 1 && p[1] == 0 && p[0] == 0) {
        ptr = p;
        return;
      } else {
        ++p;
      }
    }
    ptr = p;  // fewer than 3 bytes left: keep them and ask for more
    if (!FetchInput()) {
      return;
    }
  }
}

// ---- headers ----------------------------------------------------------------------

namespace {

const double kFrameRates[16] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60,
                                -1, -1, -1, -1, -1, -1, -1};

}  // namespace

int State::GetHeader() {
  for (;;) {
    NextStartCode();
    if (AvailableBits() < 32) {
      if (!EnsureBits(32)) return -1;
      continue;  // more came: look again from here
    }
    const uint32_t code = ShowBits(32);
    if ((code >> 8) != 1) {
      SkipBits(8);  // cannot happen after NextStartCode; never spin on it
      continue;
    }
    BYTE *const at = ptr;
    SkipBits(32);
    switch (code) {
      case 0x100:
        if (!sequenceSeen) break;
        pictureStart = reinterpret_cast<intptr_t>(at);
        PictureHeader();
        return 1;
      case 0x1B3:
        SequenceHeader();
        break;
      case 0x1B7:
        return 0;
      case 0x1B8:
        GroupOfPicturesHeader();
        break;
      default:
        break;
    }
  }
}

void State::SequenceHeader() {
  const int h = GetBits(12);
  const int v = GetBits(12);
  aspectRatioInformation = GetBits(4);
  frameRateCode = GetBits(4);
  bitRateValue = GetBits(18);
  GetBit();  // marker
  vbvBufferSize = GetBits(10);
  constrainedParameters = GetBit();
  if (GetBit()) {
    for (int i = 0; i < 64; ++i) base.intraMatrix[g_ScanZigZag[i]] = static_cast<uint8_t>(GetBits(8));
  } else {
    std::memcpy(base.intraMatrix, g_DefaultIntraMatrix, 64);
  }
  if (GetBit()) {
    for (int i = 0; i < 64; ++i) base.nonIntraMatrix[g_ScanZigZag[i]] = static_cast<uint8_t>(GetBits(8));
  } else {
    std::memset(base.nonIntraMatrix, 16, 64);
  }
  // A zero matrix entry is forbidden; keep the arithmetic defined on damage.
  for (int i = 0; i < 64; ++i) {
    if (!base.intraMatrix[i]) base.intraMatrix[i] = 1;
    if (!base.nonIntraMatrix[i]) base.nonIntraMatrix[i] = 1;
  }
  std::memcpy(base.chromaIntraMatrix, base.intraMatrix, 64);
  std::memcpy(base.chromaNonIntraMatrix, base.nonIntraMatrix, 64);
  horizontalSize = h;
  verticalSize = v;
  bitRate = bitRateValue * 400.0;
  frameRate = kFrameRates[frameRateCode];
  // An MPEG-1 stream until a sequence extension says otherwise.
  base.mpeg2 = false;
  base.scalableMode = 0;
  progressiveSequence = 1;
  chromaFormat = CHROMA420;
  frameRateExtensionN = frameRateExtensionD = 0;
  ExtensionAndUserData();
  sequenceSeen = horizontalSize > 0 && verticalSize > 0 && horizontalSize <= CMpegVideoDecoderCore::kMaxPictureSize &&
                 verticalSize <= CMpegVideoDecoderCore::kMaxPictureSize;
}

void State::ExtensionAndUserData() {
  for (;;) {
    NextStartCode();
    if (!EnsureBits(32)) return;
    const uint32_t code = ShowBits(32);
    if (code == 0x1B5) {
      SkipBits(32);
      const int id = GetBits(4);
      switch (id) {
        case 1: SequenceExtension(); break;
        case 2: SequenceDisplayExtension(); break;
        case 3: QuantMatrixExtension(); break;
        case 4: break;  // copyright: nothing we use
        case 5: SequenceScalableExtension(); break;
        case 7: PictureDisplayExtension(); break;
        case 8: PictureCodingExtension(); break;
        case 9: PictureSpatialScalableExtension(); break;
        case 10: ReportError("temporal scalability not supported\n"); break;
        default: ReportError("reserved extension start code ID %d\n", id); break;
      }
    } else if (code == 0x1B2) {
      SkipBits(32);  // user data: the next start code search skips it
    } else {
      return;
    }
  }
}

void State::SequenceExtension() {
  base.mpeg2 = true;
  base.scalableMode = 0;
  profileAndLevel = GetBits(8);
  if ((profileAndLevel >> 7) & 1) {
    // Escape indication: only the 4:2:2 / multi-view forms are known.
    if ((profileAndLevel & 15) == 5) {
      profile = 133;
      level = 8;
    } else {
      profile = (profileAndLevel >> 4) & 15;
      level = profileAndLevel & 15;
    }
  } else {
    profile = (profileAndLevel >> 4) & 7;
    level = profileAndLevel & 15;
  }
  progressiveSequence = GetBit();
  chromaFormat = GetBits(2);
  if (chromaFormat == 0) chromaFormat = CHROMA420;  // reserved
  const int hExt = GetBits(2);
  const int vExt = GetBits(2);
  const int bitRateExt = GetBits(12);
  GetBit();
  const int vbvExt = GetBits(8);
  lowDelay = GetBit();
  frameRateExtensionN = GetBits(2);
  frameRateExtensionD = GetBits(5);
  horizontalSize = (hExt << 12) | (horizontalSize & 0xFFF);
  verticalSize = (vExt << 12) | (verticalSize & 0xFFF);
  // The header's own bits below the extension's: a repeated extension
  // replaces the high bits rather than adding to them again.
  bitRateValue = (bitRateValue & 0x3FFFF) | (bitRateExt << 18);
  bitRate = bitRateValue * 400.0;
  vbvBufferSize = (vbvBufferSize & 0x3FF) | (vbvExt << 10);
  const double plain = kFrameRates[frameRateCode];
  frameRate = plain * (frameRateExtensionN + 1) / (frameRateExtensionD + 1);
}

void State::SequenceDisplayExtension() {
  videoFormat = GetBits(3);
  if (GetBit()) {
    colourPrimaries = GetBits(8);
    transferCharacteristics = GetBits(8);
    matrixCoefficients = GetBits(8);
  }
  displayHorizontalSize = GetBits(14);
  GetBit();
  displayVerticalSize = GetBits(14);
}

void State::QuantMatrixExtension() {
  uint8_t m[64];
  auto load = [&]() {
    for (int i = 0; i < 64; ++i) {
      const int v = GetBits(8);
      m[g_ScanZigZag[i]] = static_cast<uint8_t>(v ? v : 1);
    }
  };
  if (GetBit()) {
    load();
    std::memcpy(ld->intraMatrix, m, 64);
    std::memcpy(ld->chromaIntraMatrix, m, 64);
  }
  if (GetBit()) {
    load();
    std::memcpy(ld->nonIntraMatrix, m, 64);
    std::memcpy(ld->chromaNonIntraMatrix, m, 64);
  }
  if (GetBit()) {
    load();
    std::memcpy(ld->chromaIntraMatrix, m, 64);
  }
  if (GetBit()) {
    load();
    std::memcpy(ld->chromaNonIntraMatrix, m, 64);
  }
}

void State::SequenceScalableExtension() {
  ld->scalableMode = GetBits(2) + 1;
  layerId = GetBits(4);
  if (ld->scalableMode == 2) {  // spatial
    lowerLayerPredictionHorizontalSize = GetBits(14);
    GetBit();
    lowerLayerPredictionVerticalSize = GetBits(14);
    horizontalSubsamplingM = GetBits(5);
    horizontalSubsamplingN = GetBits(5);
    verticalSubsamplingM = GetBits(5);
    verticalSubsamplingN = GetBits(5);
  } else if (ld->scalableMode == 4) {  // temporal
    ReportError("temporal scalability not supported\n");
    if (GetBit()) GetBit();
    GetBits(3);
    GetBits(3);
  }
}

void State::PictureDisplayExtension() {
  int n;
  if (progressiveSequence) {
    n = repeatFirstField ? (topFieldFirst ? 3 : 2) : 1;
  } else if (pictureStructure != FRAME_PICTURE) {
    n = 1;
  } else {
    n = repeatFirstField ? 3 : 2;
  }
  for (int i = 0; i < n; ++i) {
    GetBits(16);
    GetBit();
    GetBits(16);
    GetBit();
  }
}

void State::PictureCodingExtension() {
  fCode[0][0] = GetBits(4);
  fCode[0][1] = GetBits(4);
  fCode[1][0] = GetBits(4);
  fCode[1][1] = GetBits(4);
  intraDcPrecision = GetBits(2);
  pictureStructure = GetBits(2);
  if (pictureStructure == 0) pictureStructure = FRAME_PICTURE;  // reserved
  topFieldFirst = GetBit();
  framePredFrameDct = GetBit();
  concealmentMotionVectors = GetBit();
  ld->qScaleType = GetBit();
  intraVlcFormat = GetBit();
  ld->alternateScan = GetBit();
  repeatFirstField = GetBit();
  chroma420Type = GetBit();
  progressiveFrame = GetBit();
  compositeDisplayFlag = GetBit();
  if (compositeDisplayFlag) {
    GetBit();
    GetBits(3);
    GetBit();
    GetBits(7);
    GetBits(8);
  }
  repeatFactor = FrameRepeatFactor(progressiveSequence, progressiveFrame, topFieldFirst, repeatFirstField);
}

void State::PictureSpatialScalableExtension() {
  ld->pictureScalable = true;
  pictureSpatialExtension = true;
  lowerLayerTemporalReference = GetBits(10);
  GetBit();
  lowerLayerHorizontalOffset = GetBits(15);
  if (lowerLayerHorizontalOffset >= 16384) lowerLayerHorizontalOffset -= 32768;
  GetBit();
  lowerLayerVerticalOffset = GetBits(15);
  if (lowerLayerVerticalOffset >= 16384) lowerLayerVerticalOffset -= 32768;
  spatialTemporalWeightCodeTableIndex = GetBits(2);
  lowerLayerProgressiveFrame = GetBit();
  lowerLayerDeinterlacedFieldSelect = GetBit();
}

void State::GroupOfPicturesHeader() {
  brokenLinkPending = false;
  skipB = false;
  GetBits(25);  // time_code
  const int closedGop = GetBit();
  const int brokenLink = GetBit();
  if (brokenLink && !closedGop) brokenLinkPending = true;
  ExtensionAndUserData();
}

void State::PictureHeader() {
  repeatFactor = 1.0;
  ld->pictureScalable = false;
  pictureSpatialExtension = false;
  temporalReference = GetBits(10);
  pictureCodingType = GetBits(3);
  vbvDelay = GetBits(16);
  if (pictureCodingType == P_TYPE || pictureCodingType == B_TYPE) {
    fullPelForwardVector = GetBit();
    forwardFCode = GetBits(3);
  }
  if (pictureCodingType == B_TYPE) {
    fullPelBackwardVector = GetBit();
    backwardFCode = GetBits(3);
  }
  // extra_information_picture
  for (int guard = 0; GetBit() && guard < (1 << 20); ++guard) {
    GetBits(8);
    if (truncated) break;
  }
  // MPEG-1 defaults; a picture coding extension overrides them.
  if (!base.mpeg2) {
    pictureStructure = FRAME_PICTURE;
    framePredFrameDct = 1;
    progressiveFrame = 1;
    topFieldFirst = 0;
    repeatFirstField = 0;
    concealmentMotionVectors = 0;
    intraVlcFormat = 0;
    ld->alternateScan = 0;
    ld->qScaleType = 0;
    intraDcPrecision = 0;
  }
  ExtensionAndUserData();
}

// ---- sequence and frame stores ---------------------------------------------------------

bool State::InitializeSequence() {
  if (!base.mpeg2) {
    progressiveSequence = 1;
    progressiveFrame = 1;
    pictureStructure = FRAME_PICTURE;
    framePredFrameDct = 1;
    chromaFormat = CHROMA420;
    matrixCoefficients = 5;
  }
  if (base.scalableMode == 4) ReportError("temporal scalability not supported\n");
  if (horizontalSize <= 0 || verticalSize <= 0 || horizontalSize > CMpegVideoDecoderCore::kMaxPictureSize ||
      verticalSize > CMpegVideoDecoderCore::kMaxPictureSize)
    return false;
  const int mbw = (horizontalSize + 15) / 16;
  const int mbh = (!base.mpeg2 || progressiveSequence) ? (verticalSize + 15) / 16 : 2 * ((verticalSize + 31) / 32);
  const int cw = 16 * mbw, ch = 16 * mbh;
  const int cf = chromaFormat;
  const int chw = cf == CHROMA444 ? cw : cw / 2;
  const int chh = cf == CHROMA420 ? ch / 2 : ch;
  const size_t lumaBytes = static_cast<size_t>(cw) * ch;
  const size_t chromaBytes = static_cast<size_t>(chw) * chh;
  FrameStore fresh[3];
  for (auto &f : fresh) {
    // Zeroed (black-green) until decoded; a damaged stream may show it.
    f.memory.reset(new (std::nothrow) uint8_t[lumaBytes + 2 * chromaBytes]());
    if (!f.memory) return false;
    f.plane[0] = f.memory.get();
    f.plane[1] = f.plane[0] + lumaBytes;
    f.plane[2] = f.plane[1] + chromaBytes;
    std::memset(f.plane[1], 128, 2 * chromaBytes);
  }
  std::lock_guard<std::mutex> lock(frameLock);
  for (int i = 0; i < 3; ++i) stores[i] = std::move(fresh[i]);
  forwardStore = 0;
  backwardStore = 1;
  auxStore = 2;
  busyStore = -1;
  mbWidth = mbw;
  mbHeight = mbh;
  codedWidth = cw;
  codedHeight = ch;
  chromaWidth = chw;
  chromaHeight = chh;
  geometryChromaFormat = cf;
  blockCount = cf == CHROMA420 ? 6 : cf == CHROMA422 ? 8 : 12;
  displayWidth = horizontalSize;
  displayHeight = verticalSize;
  framesAllocated = true;
  forwardRecord = bRecord = backwardRecord = PictureRecord();
  secondField = false;
  return true;
}

void State::FreeFrameStores() {
  std::lock_guard<std::mutex> lock(frameLock);
  for (auto &s : stores) {
    s.memory.reset();
    s.plane[0] = s.plane[1] = s.plane[2] = nullptr;
  }
  framesAllocated = false;
  busyStore = -1;
  currentStore = -1;
  outputStore = -1;
  outputFrameNumber = -1;
  current[0] = current[1] = current[2] = nullptr;
  base.mpeg2 = false;
  forwardRecord = bRecord = backwardRecord = PictureRecord();
  currentRecord = nullptr;
  secondField = false;
}

void State::EmptyRecords() {
  std::lock_guard<std::mutex> lock(frameLock);
  forwardRecord = bRecord = backwardRecord = PictureRecord();
  currentRecord = nullptr;
  busyStore = -1;
  outputStore = -1;
  outputFrameNumber = -1;
  secondField = false;
}

// ---- picture driver --------------------------------------------------------------------

int State::DecodeStep() {
  outputFrameNumber = -1;
  outputStore = -1;
  currentRecord = nullptr;
  skipFlag = true;
  inputEnded = false;

  if ((mode & 0xFFFF) == CMpegVideoDecoderCore::MODE_OUTPUT_LAST) {
    if (secondField || !framesAllocated) return VIDEOCORE_NOTHING;
    std::lock_guard<std::mutex> lock(frameLock);
    outputStore = backwardStore;
    outputFrameNumber = backwardRecord.frameNumber;
    if (outputFrameNumber == -1) {
      outputStore = -1;
      return VIDEOCORE_NOTHING;
    }
    // Later steps of this kind output it again; forget nothing.
    skipFlag = false;
    return VIDEOCORE_OK;
  }

  int r;
  while ((r = GetHeader()) != 1) {
    if (r == -1) return VIDEOCORE_END_OF_DATA;
  }
  if (!framesAllocated && !InitializeSequence()) {
    return VIDEOCORE_OK;  // unusable geometry: the picture is passed over
  }

  const DWORD m = mode & 0xFFFF;
  bool skip;
  switch (m) {
    case CMpegVideoDecoderCore::MODE_SKIP_ALL: skip = true; break;
    case CMpegVideoDecoderCore::MODE_I_ONLY: skip = pictureCodingType != I_TYPE; break;
    case CMpegVideoDecoderCore::MODE_I_AND_P: skip = pictureCodingType == B_TYPE; break;
    default: skip = false; break;
  }
  if (pictureCodingType == I_TYPE || pictureCodingType == P_TYPE) {
    skipB = false;
    if (pictureCodingType == I_TYPE && brokenLinkPending) {
      skipB = true;
      brokenLinkPending = false;
    }
  } else if (pictureCodingType == B_TYPE && skipB) {
    skip = true;
  }
  // Picture types outside I, P, B and D cannot be decoded.
  if (pictureCodingType < I_TYPE || pictureCodingType > D_TYPE) skip = true;
  skipFlag = skip;
  if (!skip) DecodePicture();
  return VIDEOCORE_OK;
}

void State::UpdatePictureBuffers() {
  LONGLONG time = -1, streamTime = -1, position = -1;
  if (source) {
    const BYTE *start = reinterpret_cast<const BYTE *>(pictureStart);
    if (source->GetTimeStamp(&time, &streamTime, start) != 0) time = streamTime = -1;
    if (source->GetSourcePosition(&position, start) != 0) position = -1;
  }
  std::lock_guard<std::mutex> lock(frameLock);
  PictureRecord *record;
  if (pictureCodingType == B_TYPE) {
    currentStore = auxStore;
    record = &bRecord;
  } else {
    if (!secondField) {
      std::swap(forwardRecord, backwardRecord);
      std::swap(forwardStore, backwardStore);
    }
    currentStore = backwardStore;
    record = &backwardRecord;
  }
  record->frameNumber = decodedFrames;
  record->temporalReference = temporalReference;
  record->time = time;
  record->repeatFactor = repeatFactor;
  record->streamTime = streamTime;
  record->position = position;
  currentRecord = record;
  busyStore = currentStore;
  const FrameStore &s = stores[currentStore];
  for (int i = 0; i < 3; ++i) current[i] = s.plane[i];
  if (pictureStructure == BOTTOM_FIELD) {
    current[0] += codedWidth;
    current[1] += chromaWidth;
    current[2] += chromaWidth;
  }
}

void State::DecodePicture() {
  if (pictureStructure == FRAME_PICTURE && secondField) {
    ReportError("odd number of field pictures\n");
    secondField = false;
  }
  missingReference = false;
  UpdatePictureBuffers();
  if (pictureSpatialExtension && !secondField) SpatialPrediction();

  // A field has half the store's macroblock rows, rounded down: the stores
  // keep the first sequence's rows, which a progressive or MPEG-1 sequence
  // leaves odd, and a field's last half row would land past the store.
  const int limit = pictureStructure == FRAME_PICTURE ? mbWidth * mbHeight : mbWidth * (mbHeight / 2);
  DecodeSlices(limit);

  const bool complete = pictureStructure == FRAME_PICTURE || secondField;
  {
    std::lock_guard<std::mutex> lock(frameLock);
    if (missingReference && currentRecord) currentRecord->frameNumber = -1;
    if (complete) {
      busyStore = -1;
      if (pictureCodingType == B_TYPE) {
        outputStore = auxStore;
        outputFrameNumber = bRecord.frameNumber;
      } else {
        outputStore = forwardStore;
        outputFrameNumber = forwardRecord.frameNumber;
      }
      if (outputFrameNumber == -1) outputStore = -1;
    }
  }
  if (pictureStructure != FRAME_PICTURE) secondField = !secondField;
  if (complete) ++decodedFrames;
}

// ---- the public face ---------------------------------------------------------------------

CMpegVideoDecoderCore::CMpegVideoDecoderCore(IVideoCoreSource *source, VideoDspPath path) : m(new State) {
  m->source = source;
  m->dsp = &SelectVideoDsp(path);
  std::memcpy(m->base.intraMatrix, g_DefaultIntraMatrix, 64);
  std::memset(m->base.nonIntraMatrix, 16, 64);
  std::memcpy(m->base.chromaIntraMatrix, g_DefaultIntraMatrix, 64);
  std::memset(m->base.chromaNonIntraMatrix, 16, 64);
  GetVlcTables();
}

CMpegVideoDecoderCore::~CMpegVideoDecoderCore() = default;

void CMpegVideoDecoderCore::SetSource(IVideoCoreSource *source) { m->source = source; }
IVideoCoreSource *CMpegVideoDecoderCore::GetSource() const { return m->source; }

void CMpegVideoDecoderCore::SetInput(BYTE *read, BYTE *end) {
  if (read != m->ptr) m->bitPos = 0;
  m->ptr = read;
  m->end = end < read ? read : end;
  m->inputEnded = false;
  m->truncated = false;
}

BYTE *CMpegVideoDecoderCore::GetReadPointer() const { return m->ptr; }
BYTE *CMpegVideoDecoderCore::GetEndPointer() const { return m->end; }

void CMpegVideoDecoderCore::ResetBitReader() {
  m->ptr = m->end = nullptr;
  m->bitPos = 0;
  m->inputEnded = false;
  m->truncated = false;
}

void CMpegVideoDecoderCore::SetModeWord(DWORD mode) { m->mode = mode; }
DWORD CMpegVideoDecoderCore::GetModeWord() const { return m->mode; }
int CMpegVideoDecoderCore::DecodeStep() { return m->DecodeStep(); }
bool CMpegVideoDecoderCore::GetSkipFlag() const { return m->skipFlag; }
bool CMpegVideoDecoderCore::HasOutputPicture() const { return m->outputStore >= 0 && m->outputFrameNumber != -1; }
LONG CMpegVideoDecoderCore::GetOutputFrameNumber() const { return m->outputFrameNumber; }

void CMpegVideoDecoderCore::FreeFrames() { m->FreeFrameStores(); }
void CMpegVideoDecoderCore::InvalidatePictures() { m->EmptyRecords(); }

LONGLONG CMpegVideoDecoderCore::GetPictureTime(bool interpolate) const {
  const State &s = *m;
  if (!s.currentRecord) return -1;
  const bool isB = s.pictureCodingType == B_TYPE;
  const PictureRecord &out = isB ? s.bRecord : s.forwardRecord;
  if (out.time >= 0 || !interpolate) return out.time;
  if (!(s.frameRate > 0)) return -1;
  const LONGLONG T = static_cast<LONGLONG>(10000000.0 / s.frameRate);
  if (T <= 0) return -1;
  const PictureRecord &f = s.forwardRecord, &b = s.backwardRecord, &bb = s.bRecord;
  auto known = [](const PictureRecord &r) { return r.time >= 0 && r.temporalReference >= 0; };
  if (isB) {
    if (bb.temporalReference < 0) return -1;
    if (known(f)) {
      const int d = ((bb.temporalReference - f.temporalReference) % 1024 + 1024) % 1024;
      if (d <= 0) return f.time;
      return static_cast<LONGLONG>(f.time + (d - 1) * T + T * f.repeatFactor);
    }
    if (known(b)) {
      const int d = ((b.temporalReference - bb.temporalReference) % 1024 + 1024) % 1024;
      return static_cast<LONGLONG>(b.time - (d - 1) * T - T * bb.repeatFactor);
    }
    return -1;
  }
  if (f.temporalReference >= 0 && known(b)) {
    const int d = ((b.temporalReference - f.temporalReference) % 1024 + 1024) % 1024;
    return static_cast<LONGLONG>(b.time - (d - 1) * T - T * f.repeatFactor);
  }
  return -1;
}

double CMpegVideoDecoderCore::GetRepeatFactor() const {
  const State &s = *m;
  if (!s.currentRecord) return 1.0;
  return s.pictureCodingType == B_TYPE ? s.bRecord.repeatFactor : s.forwardRecord.repeatFactor;
}

LONGLONG CMpegVideoDecoderCore::GetPictureStreamTime() const {
  const State &s = *m;
  if (!s.currentRecord) return -1;
  return s.pictureCodingType == B_TYPE ? s.bRecord.streamTime : s.forwardRecord.streamTime;
}

LONGLONG CMpegVideoDecoderCore::GetPictureSourcePosition() const {
  const State &s = *m;
  if (!s.currentRecord) return -1;
  return s.pictureCodingType == B_TYPE ? s.bRecord.position : s.forwardRecord.position;
}

static void FillSequenceInfo(const State &s, VideoSequenceInfo *info) {
  // Once decoding has begun, the geometry in use (the first sequence
  // header's) rather than a later header's.
  info->horizontalSize = s.framesAllocated ? s.displayWidth : s.horizontalSize;
  info->verticalSize = s.framesAllocated ? s.displayHeight : s.verticalSize;
  info->codedWidth = s.framesAllocated ? s.codedWidth : 16 * ((s.horizontalSize + 15) / 16);
  info->codedHeight = s.framesAllocated ? s.codedHeight
                                        : ((!s.base.mpeg2 || s.progressiveSequence) ? 16 * ((s.verticalSize + 15) / 16)
                                                                                   : 32 * ((s.verticalSize + 31) / 32));
  info->chromaFormat = s.framesAllocated ? s.geometryChromaFormat : s.chromaFormat;
  info->aspectRatioInformation = s.aspectRatioInformation;
  info->frameRateCode = s.frameRateCode;
  info->frameRate = s.frameRate;
  info->bitRate = s.bitRate;
  info->vbvBufferSize = s.vbvBufferSize;
  info->mpeg2 = s.base.mpeg2;
  info->progressiveSequence = s.progressiveSequence != 0;
  info->profile = s.profile;
  info->level = s.level;
}

bool CMpegVideoDecoderCore::GetSequenceInfo(VideoSequenceInfo *info) const {
  if (!info || !m->sequenceSeen) return false;
  FillSequenceInfo(*m, info);
  return true;
}

bool CMpegVideoDecoderCore::ParseSequenceHeader(const BYTE *bytes, LONG length, VideoSequenceInfo *info, LONG *consumed) {
  if (!bytes || length < 12) return false;
  State s;
  s.ptr = const_cast<BYTE *>(bytes);
  s.end = s.ptr + length;
  if (s.ShowBits(32) != 0x1B3) return false;
  s.SkipBits(32);
  s.SequenceHeader();
  if (s.horizontalSize <= 0 || s.verticalSize <= 0) return false;
  if (info) FillSequenceInfo(s, info);
  if (consumed) *consumed = static_cast<LONG>(std::min<LONGLONG>(s.ptr - bytes, length));
  return true;
}

void CMpegVideoDecoderCore::SetPictureLayout(LONG stride, LONG reserved, LONG width, LONG height) {
  m->layoutStride = stride;
  m->layoutReserved = reserved;
  m->layoutWidth = width;
  m->layoutHeight = height;
}

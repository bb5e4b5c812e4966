// The video decoder's media types: the input check, the sixteen output
// types, the output geometry and the sequence-header record.
#include <algorithm>
#include <cstring>

#include "filters/decode/video/CMpegVideoDecoderFilter.h"
#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

namespace {

// The desktop the filter library assumes: there is no display device at this
// layer, so the common 96 dpi and a 4:3 screen stand in for it.
constexpr LONG kDesktopPixelsPerInch = 96;
constexpr LONG kDesktopWidth = 1024;
constexpr LONG kDesktopHeight = 768;

LONG MulDivRound(LONGLONG a, LONGLONG b, LONGLONG c) {
  if (c == 0) return -1;
  LONGLONG p = a * b;
  LONGLONG q = (p + (((p < 0) != (c < 0)) ? -c / 2 : c / 2)) / c;
  return static_cast<LONG>(q);
}

// The RGB8 cells of the colour packer, entries 16 to 143, as 0xRRGGBB.
constexpr DWORD kColourCells[128] = {
    0x009700, 0x006300, 0x002F00, 0x660000, 0x008000, 0x004B00, 0x001700, 0x660000,
    0x006800, 0x003400, 0x000000, 0x660000, 0x005080, 0x001C80, 0x000080, 0x660080,
    0x00B700, 0x008300, 0x204F00, 0x861B00, 0x00A000, 0x006B00, 0x203700, 0x860300,
    0x008820, 0x005420, 0x202020, 0x860020, 0x0070A0, 0x003CA0, 0x2008A0, 0x8600A0,
    0x00D700, 0x00A300, 0x406F00, 0xA63B00, 0x00C000, 0x008B00, 0x405700, 0xA62300,
    0x00A840, 0x007440, 0x404040, 0xA60B40, 0x0090C0, 0x005CC0, 0x4028C0, 0xA600C0,
    0x00F700, 0x00C300, 0x608F00, 0xC65B00, 0x00E000, 0x00AB00, 0x607700, 0xC64300,
    0x00C860, 0x009460, 0x606060, 0xC62B60, 0x00B0E0, 0x007CE0, 0x6048E0, 0xC614E0,
    0x00FF00, 0x19E300, 0x80AF00, 0xE67B00, 0x00FF00, 0x19CB00, 0x809700, 0xE66300,
    0x00E880, 0x19B480, 0x808080, 0xE64B80, 0x00D0FF, 0x199CFF, 0x8068FF, 0xE634FF,
    0x00FF00, 0x39FF00, 0xA0CF00, 0xFF9B00, 0x00FF20, 0x39EB20, 0xA0B720, 0xFF8320,
    0x00FFA0, 0x39D4A0, 0xA0A0A0, 0xFF6BA0, 0x00F0FF, 0x39BCFF, 0xA088FF, 0xFF54FF,
    0x00FF00, 0x59FF00, 0xC0EF00, 0xFFBB00, 0x00FF40, 0x59FF40, 0xC0D740, 0xFFA340,
    0x00FFC0, 0x59F4C0, 0xC0C0C0, 0xFF8BC0, 0x00FFFF, 0x59DCFF, 0xC0A8FF, 0xFF74FF,
    0x13FF00, 0x79FF00, 0xE0FF00, 0xFFDB00, 0x13FF60, 0x79FF60, 0xE0F760, 0xFFC360,
    0x13FFE0, 0x79FFE0, 0xE0E0E0, 0xFFABE0, 0x13FFFF, 0x79FCFF, 0xE0C8FF, 0xFF94FF,
};

// The static colours of the system palette (entries 0-9 and 246-255), as 0xRRGGBB.
constexpr DWORD kSystemLow[10] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080,
                                  0x800080, 0x008080, 0xC0C0C0, 0xC0DCC0, 0xA6CAF0};
constexpr DWORD kSystemHigh[10] = {0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000, 0x00FF00,
                                   0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// A palette entry as a bitmap's colour table holds it.
struct PaletteEntry {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

void SetPaletteEntry(PaletteEntry *entry, DWORD rgb) {
  entry->rgbRed = static_cast<BYTE>(rgb >> 16);
  entry->rgbGreen = static_cast<BYTE>(rgb >> 8);
  entry->rgbBlue = static_cast<BYTE>(rgb);
  entry->rgbReserved = 0;
}

void FillPalette(PaletteEntry *palette, bool grey) {
  std::memset(palette, 0, 256 * sizeof(PaletteEntry));
  if (grey) {
    for (int i = 0; i < 256; ++i) SetPaletteEntry(&palette[i], static_cast<DWORD>(i * 0x010101));
  } else {
    for (int i = 0; i < 128; ++i) SetPaletteEntry(&palette[16 + i], kColourCells[i]);
  }
  for (int i = 0; i < 10; ++i) {
    SetPaletteEntry(&palette[i], kSystemLow[i]);
    SetPaletteEntry(&palette[246 + i], kSystemHigh[i]);
  }
}

struct AspectRatio {
  DWORD x, y;
};
AspectRatio AspectOfCode(DWORD kind, DWORD code) {
  static const AspectRatio mpeg1[16] = {{0, 0}, {1, 1}, {16, 9}, {16, 9}, {4, 3}, {4, 3}, {16, 9}, {16, 9},
                                        {1, 1}, {1, 1}, {1, 1},  {1, 1},  {1, 1}, {1, 1}, {1, 1},  {0, 0}};
  static const AspectRatio mpeg2[16] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}, {22, 10}, {0, 0}, {0, 0}, {0, 0},
                                        {0, 0}, {0, 0}, {0, 0}, {0, 0},  {0, 0},   {0, 0}, {0, 0}, {0, 0}};
  return (kind == 2 ? mpeg2 : mpeg1)[code & 15];
}

AspectRatio DesktopAspect() {
  LONG x = kDesktopWidth, y = kDesktopHeight;
  for (LONG d = 2; d < x / 2 && d < y / 2;) {
    if (x % d == 0 && y % d == 0) {
      x /= d;
      y /= d;
    } else {
      ++d;
    }
  }
  return {static_cast<DWORD>(x), static_cast<DWORD>(y)};
}

// The first 48 bytes (rectangles, rates, frame time) of a video format block.
struct VideoLead {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
};
static_assert(sizeof(VideoLead) == 48, "video format lead");

bool IsVideoFormat(const GUID &format) {
  return format == FORMAT_VideoInfo || format == FORMAT_VideoInfo2 || format == FORMAT_MPEGVideo ||
         format == FORMAT_MPEG2Video;
}

const BITMAPINFOHEADER *BitmapHeaderOf(const AM_MEDIA_TYPE *mt) {
  if (!mt || !mt->pbFormat) return nullptr;
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat)->bmiHeader;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2 *>(mt->pbFormat)->bmiHeader;
  return nullptr;
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------------------

LONGLONG FramePeriodOfCode(int code) {
  static const LONGLONG periods[9] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};
  return code >= 0 && code <= 8 ? periods[code] : 0;
}

bool ParseSequenceHeader(const BYTE *bytes, LONG length, SequenceHeaderInfo *info) {
  if (!bytes || length < 12 || !info) return false;
  VideoSequenceInfo seq;
  LONG consumed = 0;
  if (!CMpegVideoDecoderCore::ParseSequenceHeader(bytes, length, &seq, &consumed)) return false;
  if (seq.horizontalSize < 1 || seq.verticalSize < 1 || seq.vbvBufferSize < 1) return false;
  info->width = seq.horizontalSize;
  info->height = seq.verticalSize;
  info->bufferBytes = seq.vbvBufferSize * 2048;
  info->framePeriod = FramePeriodOfCode(seq.frameRateCode);
  info->framePeriod90k = MulDivRound(info->framePeriod, 9, 1000);
  info->bitRate = static_cast<DWORD>(seq.bitRate);
  info->aspectCode = static_cast<DWORD>(seq.aspectRatioInformation);
  info->headerLength = std::clamp<LONG>(consumed, 0, static_cast<LONG>(sizeof(info->header)));
  std::memcpy(info->header, bytes, static_cast<size_t>(info->headerLength));
  return true;
}

bool PackingPairOfSubtype(const GUID &subtype, bool grey, int *bottomUp, int *topDown) {
  int a, b;
  if (subtype == MEDIASUBTYPE_YUY2)
    a = 0, b = 0;
  else if (subtype == MEDIASUBTYPE_UYVY)
    a = 1, b = 1;
  else if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32)
    a = 3, b = 2;
  else if (subtype == MEDIASUBTYPE_RGB24)
    a = 4, b = 5;
  else if (subtype == MEDIASUBTYPE_RGB565)
    a = 6, b = 7;
  else if (subtype == MEDIASUBTYPE_RGB555)
    a = 8, b = 9;
  else if (subtype == MEDIASUBTYPE_RGB8)
    a = grey ? 13 : 10, b = grey ? 14 : 11;
  else if (subtype == MEDIASUBTYPE_Y41P)
    a = 12, b = 12;
  else
    return false;
  if (bottomUp) *bottomUp = a;
  if (topDown) *topDown = b;
  return true;
}

// ---- Input ---------------------------------------------------------------------------------------------

HRESULT CMpegVideoDecoderFilter::CheckInputType(const CMediaType *in) {
  if (!in || in->majortype != MEDIATYPE_Video) return E_INVALIDARG;
  if (in->subtype != MEDIASUBTYPE_MPEG1Payload && in->subtype != MEDIASUBTYPE_MPEG2_VIDEO) return E_INVALIDARG;
  if (in->formattype != FORMAT_MPEGVideo && in->formattype != FORMAT_MPEG2Video) return E_INVALIDARG;
  if (!in->pbFormat) return E_INVALIDARG;
  SequenceHeaderInfo info;
  if (in->subtype == MEDIASUBTYPE_MPEG2_VIDEO) {
    if (in->formattype != FORMAT_MPEG2Video || in->cbFormat < 136) return E_INVALIDARG;
    const auto *vi = reinterpret_cast<const MPEG2VIDEOINFO *>(in->pbFormat);
    if (in->cbFormat < 136 + static_cast<ULONGLONG>(vi->cbSequenceHeader)) return E_INVALIDARG;
    if (vi->cbSequenceHeader > 0 && !ParseSequenceHeader(MPEG2_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &info))
      return E_INVALIDARG;
  } else {
    if (in->formattype != FORMAT_MPEGVideo || in->cbFormat < 96) return E_INVALIDARG;
    const auto *vi = reinterpret_cast<const MPEG1VIDEOINFO *>(in->pbFormat);
    if (in->cbFormat < 96 + static_cast<ULONGLONG>(vi->cbSequenceHeader)) return E_INVALIDARG;
    if (vi->cbSequenceHeader > 0 && !ParseSequenceHeader(MPEG1_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &info))
      return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::TakeInputType(const CMediaType *pmt) {
  SequenceHeaderInfo info;
  if (pmt->subtype == MEDIASUBTYPE_MPEG2_VIDEO && pmt->cbFormat >= 136) {
    info.kind = 2;
    const auto *vi = reinterpret_cast<const MPEG2VIDEOINFO *>(pmt->pbFormat);
    if (vi->cbSequenceHeader == 0 || pmt->cbFormat < 136 + static_cast<ULONGLONG>(vi->cbSequenceHeader) ||
        !ParseSequenceHeader(MPEG2_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &info)) {
      info.headerLength = 0;
      info.width = vi->hdr.bmiHeader.biWidth;
      info.height = std::abs(vi->hdr.bmiHeader.biHeight);
      info.bufferBytes = 0;
      info.bitRate = vi->hdr.dwBitRate;
      info.framePeriod = vi->hdr.AvgTimePerFrame;
      info.framePeriod90k = static_cast<LONG>(info.framePeriod * 9 / 1000);
      info.aspectCode = 1;
      const DWORD x = vi->hdr.dwPictAspectRatioX, y = vi->hdr.dwPictAspectRatioY;
      if (x && y)
        for (DWORD code = 0; code < 16; ++code) {
          const AspectRatio r = AspectOfCode(2, code);
          if (r.x == x && r.y == y) {
            info.aspectCode = code;
            break;
          }
        }
    }
    info.kind = 2;
  } else if (pmt->formattype == FORMAT_MPEGVideo && pmt->cbFormat >= 96) {
    const auto *vi = reinterpret_cast<const MPEG1VIDEOINFO *>(pmt->pbFormat);
    if (vi->cbSequenceHeader == 0 || pmt->cbFormat < 96 + static_cast<ULONGLONG>(vi->cbSequenceHeader) ||
        !ParseSequenceHeader(MPEG1_SEQUENCE_INFO(vi), vi->cbSequenceHeader, &info)) {
      info.headerLength = 0;
      info.width = vi->hdr.bmiHeader.biWidth;
      info.height = std::abs(vi->hdr.bmiHeader.biHeight);
      info.bufferBytes = 0;
      info.bitRate = vi->hdr.dwBitRate;
      info.framePeriod = vi->hdr.AvgTimePerFrame;
      info.framePeriod90k = static_cast<LONG>(info.framePeriod * 9 / 1000);
      info.aspectCode = 1;
    }
    info.kind = 1;
  } else {
    return S_OK;
  }
  m_seq = info;
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) {
  if (!pmt) return S_OK;
  if (direction == PINDIR_INPUT) return TakeInputType(pmt);
  TakeOutputType(pmt);
  return S_OK;
}

// ---- Output --------------------------------------------------------------------------------------------

HRESULT CMpegVideoDecoderFilter::TakeOutputType(const AM_MEDIA_TYPE *pmt) {
  const BITMAPINFOHEADER *bi = BitmapHeaderOf(pmt);
  if (!bi) return S_OK;
  int bottomUp = 0, topDown = 0;
  PackingPairOfSubtype(pmt->subtype, m_bGrey, &bottomUp, &topDown);
  m_packBottomUp = bottomUp;
  m_packTopDown = topDown;
  const auto *lead = reinterpret_cast<const VideoLead *>(pmt->pbFormat);
  const LONG width = bi->biWidth, height = std::abs(bi->biHeight);
  const LONG stride = ((width * bi->biBitCount + 7) / 8 + 3) & ~3;
  const int mode = bi->biHeight > 0 ? bottomUp : topDown;
  // The area written: the target rectangle, clipped to the bitmap, or the
  // whole bitmap; never more, whatever the coded picture's size.
  RECT area{0, 0, width, height};
  const RECT &t = lead->rcTarget;
  if (t.right > t.left && t.bottom > t.top)
    area = {std::clamp<LONG>(t.left, 0, width), std::clamp<LONG>(t.top, 0, height), std::clamp<LONG>(t.right, 0, width),
            std::clamp<LONG>(t.bottom, 0, height)};
  // The area's first row in memory: its top row, or its bottom row when the
  // rows run bottom-up.
  const LONG firstLine = PackingIsBottomUp(mode) ? height - area.bottom : area.top;
  const LONG firstRow = firstLine * stride + (area.left * bi->biBitCount + 7) / 8;
  m_mtOutput = *pmt;
  m_out = {mode, std::max<LONG>(area.right - area.left, 0), std::max<LONG>(area.bottom - area.top, 0), stride, firstRow};
  if (!m_pCore) return S_OK;
  if (mode >= PACKING_Y41P) {
    // The core packs these through YUY2 rows that the filter repacks.
    const LONG staging = ((m_out.width * 16 + 7) / 8 + 3) & ~3;
    m_staging.assign(static_cast<size_t>(staging) * m_out.height, 0);
    m_pCore->SetOutputGeometry(m_out.width, m_out.height, staging, 0, PACKING_YUY2);
  } else {
    m_staging.clear();
    m_pCore->SetOutputGeometry(m_out.width, m_out.height, stride, firstRow, mode);
  }
  return S_OK;
}

void CMpegVideoDecoderFilter::CopyOutput(BYTE *buffer, LONG bufferBytes) {
  if (m_out.mode < PACKING_Y41P || m_staging.empty()) {
    m_pCore->CopyPicture(buffer, bufferBytes);
    return;
  }
  m_pCore->CopyPicture(m_staging.data(), static_cast<LONG>(m_staging.size()));
  const LONG staging = ((m_out.width * 16 + 7) / 8 + 3) & ~3;
  const bool y41p = m_out.mode == PACKING_Y41P;
  const LONG rowBytes = y41p ? m_out.width / 8 * 12 : m_out.width;
  for (LONG i = 0; i < m_out.height; ++i) {
    const BYTE *src = m_staging.data() + static_cast<size_t>(i) * staging;  // Y0 Cb Y1 Cr ...
    const LONG line = m_out.mode == PACKING_GREY8_BOTTOMUP ? m_out.height - 1 - i : i;
    const long long at = m_out.firstRow + static_cast<long long>(line) * m_out.stride;
    // A row the buffer does not hold whole is left out.
    if (at < 0 || at + rowBytes > bufferBytes) continue;
    BYTE *dst = buffer + at;
    if (y41p) {
      // Per 8 pixels: U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7 (chroma of pixels 0 and 4).
      for (LONG x = 0; x + 8 <= m_out.width; x += 8) {
        const BYTE *p = src + 2 * x;
        BYTE *q = dst + x / 8 * 12;
        q[0] = p[1], q[1] = p[0], q[2] = p[3], q[3] = p[2];
        q[4] = p[9], q[5] = p[4], q[6] = p[11], q[7] = p[6];
        q[8] = p[8], q[9] = p[10], q[10] = p[12], q[11] = p[14];
      }
    } else {
      // Grey palette entries 10 to 245 (the others are the system colours).
      for (LONG x = 0; x < m_out.width; ++x) dst[x] = std::clamp<BYTE>(src[2 * x], 10, 245);
    }
  }
}

LONG CMpegVideoDecoderFilter::OutputImageSize() const {
  const BITMAPINFOHEADER *bi = BitmapHeaderOf(&m_mtOutput);
  if (!bi) return 0;
  // biSizeImage may be 0 for uncompressed bitmaps.
  return bi->biSizeImage ? static_cast<LONG>(bi->biSizeImage) : static_cast<LONG>(GetBitmapSize(bi));
}

HRESULT CMpegVideoDecoderFilter::CheckTransform(const CMediaType *in, const CMediaType *out) {
  (void)in;
  if (!out || out->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (out->formattype != FORMAT_VideoInfo && out->formattype != FORMAT_VideoInfo2) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER *bi = BitmapHeaderOf(out);
  if (!bi) return VFW_E_TYPE_NOT_ACCEPTED;
  // A type the packers cannot fill is no match either.
  if (!PackingPairOfSubtype(out->subtype, m_bGrey, nullptr, nullptr)) return VFW_E_TYPE_NOT_ACCEPTED;
  const auto *lead = reinterpret_cast<const VideoLead *>(out->pbFormat);
  const RECT &t = lead->rcTarget;
  const RECT &s = lead->rcSource;
  if (!(t.right <= t.left || t.bottom <= t.top)) {
    if (s.left != 0 || s.top != 0 || s.right != m_seq.width || s.bottom != m_seq.height) return E_FAIL;
    if (t.right - t.left != m_seq.width || t.bottom - t.top != m_seq.height) return E_FAIL;
    // The target must lie inside the bitmap.
    if (t.left < 0 || t.top < 0 || t.right > bi->biWidth || t.bottom > std::abs(bi->biHeight)) return E_FAIL;
    return S_OK;
  }
  if (bi->biWidth != m_seq.width || bi->biHeight != m_seq.height) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 15) return VFW_S_NO_MORE_ITEMS;
  if (m_bGrey && position > 0) return VFW_S_NO_MORE_ITEMS;
  const int type = m_bGrey ? 13 : position;
  const bool v2 = (type % 2) == 0;

  VideoLead lead{};
  const CMediaType &input = m_pInput->CurrentMediaType();
  if (input.majortype == MEDIATYPE_Video && IsVideoFormat(input.formattype) && input.cbFormat >= sizeof(VideoLead)) {
    std::memcpy(&lead, input.pbFormat, sizeof(lead));
  } else {
    lead.rcSource = {0, 0, m_seq.width, m_seq.height};
    lead.AvgTimePerFrame = m_seq.framePeriod;
  }
  lead.rcTarget = lead.rcSource;

  const GUID *subtype;
  WORD bits;
  DWORD compression;
  ULONG extra = 0;
  switch (type / 2) {
    case 0: subtype = &MEDIASUBTYPE_YUY2, bits = 16, compression = 0x32595559; break;
    case 1: subtype = &MEDIASUBTYPE_UYVY, bits = 16, compression = 0x59565955; break;
    case 2: subtype = &MEDIASUBTYPE_RGB32, bits = 32, compression = BI_RGB; break;
    case 3: subtype = &MEDIASUBTYPE_RGB24, bits = 24, compression = BI_RGB; break;
    case 4: subtype = &MEDIASUBTYPE_RGB565, bits = 16, compression = BI_BITFIELDS, extra = 12; break;
    case 5: subtype = &MEDIASUBTYPE_RGB555, bits = 16, compression = BI_RGB; break;
    case 6: subtype = &MEDIASUBTYPE_RGB8, bits = 8, compression = BI_RGB, extra = 1024; break;
    default: subtype = &MEDIASUBTYPE_Y41P, bits = 12, compression = 0x50313459; break;
  }
  const ULONG headerSize = v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER);
  const ULONG size = headerSize + extra;
  // The input's copy keeps any other field a downstream filter may look at.
  pmt->Set(input);
  BYTE *block = pmt->AllocFormatBuffer(size);
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, size);
  std::memcpy(block, &lead, sizeof(lead));
  BITMAPINFOHEADER *bi = v2 ? &reinterpret_cast<VIDEOINFOHEADER2 *>(block)->bmiHeader
                            : &reinterpret_cast<VIDEOINFOHEADER *>(block)->bmiHeader;
  bi->biSize = sizeof(BITMAPINFOHEADER);
  bi->biWidth = m_seq.width;
  bi->biHeight = m_seq.height;
  bi->biPlanes = 1;
  bi->biBitCount = bits;
  bi->biCompression = compression;
  const LONG ppm = MulDivRound(kDesktopPixelsPerInch, 3937, 100);
  bi->biXPelsPerMeter = ppm;
  bi->biYPelsPerMeter = ppm;
  bi->biSizeImage = GetBitmapSize(bi);
  bi->biClrUsed = 0;
  bi->biClrImportant = 0;
  auto *vlead = reinterpret_cast<VideoLead *>(block);
  const LONG rate = MulDivRound(bi->biSizeImage, 80000000LL, m_seq.framePeriod);
  vlead->dwBitRate = rate < 0 ? 0 : static_cast<DWORD>(rate);
  vlead->dwBitErrorRate = 0;
  if (v2) {
    auto *vi2 = reinterpret_cast<VIDEOINFOHEADER2 *>(block);
    vi2->dwInterlaceFlags = 0;
    vi2->dwCopyProtectFlags = 1;
    vi2->dwControlFlags = 0;
    vi2->dwReserved2 = 0;
    AspectRatio r = AspectOfCode(m_seq.kind, m_seq.aspectCode);
    if (r.x < 2 && r.y < 2) r = DesktopAspect();
    vi2->dwPictAspectRatioX = r.x;
    vi2->dwPictAspectRatioY = r.y;
  }
  BYTE *after = block + headerSize;
  if (extra == 12) {
    const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(after, masks, sizeof(masks));
  } else if (extra == 1024) {
    bi->biClrUsed = 256;
    FillPalette(reinterpret_cast<PaletteEntry *>(after), m_bGrey);
  }
  pmt->majortype = MEDIATYPE_Video;
  pmt->subtype = *subtype;
  pmt->formattype = v2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo;
  pmt->bTemporalCompression = FALSE;
  pmt->SetSampleSize(bi->biSizeImage);
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  if (!allocator || !props) return E_POINTER;
  const LONG size = static_cast<LONG>(m_pOutput->CurrentMediaType().GetSampleSize());
  if (size <= 0) return E_UNEXPECTED;
  props->cBuffers = 1;
  props->cbBuffer = size;
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < 1 || actual.cbBuffer < size) return E_INVALIDARG;
  return S_OK;
}

// AM_MEDIA_TYPE, the format blocks the filters exchange, and the helpers that
// allocate, copy and free media types with task memory.
//
// Ownership: a media type handed across an interface (IEnumMediaTypes::Next,
// IAMovieSetup...) is a task-memory AM_MEDIA_TYPE whose format block is task
// memory too; the receiver frees it with DeleteMediaType. An AM_MEDIA_TYPE
// embedded in a caller's structure has only its contents freed (FreeMediaType).
#pragma once

#include "com/com.h"
#include "dshow/uuids.h"
#include "win32/mmreg.h"
#include <cstddef>

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown *pUnk;  // unused; released by FreeMediaType when set
  ULONG cbFormat;
  BYTE *pbFormat;  // task memory, cbFormat bytes
};
typedef AM_MEDIA_TYPE *PAM_MEDIA_TYPE;

// Allocates an AM_MEDIA_TYPE and copies *src into it (deep). Null when memory is short.
AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src);
// Deep copy into an existing structure; E_OUTOFMEMORY leaves dst without a format block.
HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src);
// Frees the format block and pUnk; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE &mt);
// FreeMediaType, then frees the structure (null is allowed).
void DeleteMediaType(AM_MEDIA_TYPE *pmt);

#include "dshow/reftime.h"

// Colour masks of a BI_BITFIELDS bitmap follow the header directly.
#ifndef BI_BITFIELDS
#define BI_BITFIELDS 3
#endif

// Layouts of the video format blocks follow the platform's natural alignment
// (the sizes below are those the filters compute with).
struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER layout");
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48, "VIDEOINFOHEADER layout");

struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112, "VIDEOINFOHEADER2 layout");
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72, "VIDEOINFOHEADER2 layout");

struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  BYTE bSequenceHeader[1];
};
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == 96, "MPEG1VIDEOINFO layout");
#define SIZE_MPEG1VIDEOINFO(p) (offsetof(MPEG1VIDEOINFO, bSequenceHeader) + (p)->cbSequenceHeader)
#define MPEG1_SEQUENCE_INFO(p) ((const BYTE *)(p)->bSequenceHeader)

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  DWORD dwSequenceHeader[1];
};
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132, "MPEG2VIDEOINFO layout");
#define SIZE_MPEG2VIDEOINFO(p) (offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (p)->cbSequenceHeader)
#define MPEG2_SEQUENCE_INFO(p) ((const BYTE *)(p)->dwSequenceHeader)

// AM_MPEG2Profile and AM_MPEG2Level values of MPEG2VIDEOINFO.
enum AM_MPEG2Profile {
  AM_MPEG2Profile_Simple = 1,
  AM_MPEG2Profile_Main = 2,
  AM_MPEG2Profile_SNRScalable = 3,
  AM_MPEG2Profile_SpatiallyScalable = 4,
  AM_MPEG2Profile_High = 5
};
enum AM_MPEG2Level {
  AM_MPEG2Level_Low = 1,
  AM_MPEG2Level_Main = 2,
  AM_MPEG2Level_High1440 = 3,
  AM_MPEG2Level_High = 4
};

// Interlace and control flags of VIDEOINFOHEADER2.
#define AMINTERLACE_IsInterlaced 0x00000001
#define AMCONTROL_USED 0x00000001
#define AMCONTROL_PAD_TO_4x3 0x00000002
#define AMCONTROL_PAD_TO_16x9 0x00000004

// Bytes of a bitmap's pixels: rows padded to four bytes, |height| rows.
inline DWORD DIBWIDTHBYTES(const BITMAPINFOHEADER &bi) {
  return ((static_cast<DWORD>(bi.biWidth) * bi.biBitCount + 31) & ~31u) / 8;
}
inline DWORD GetBitmapSize(const BITMAPINFOHEADER *bi) {
  LONG h = bi->biHeight < 0 ? -bi->biHeight : bi->biHeight;
  return DIBWIDTHBYTES(*bi) * static_cast<DWORD>(h);
}
// The bitmap header of a video format block (VIDEOINFOHEADER or VIDEOINFOHEADER2 by format type), or null.
const BITMAPINFOHEADER *GetBitmapInfoHeader(const AM_MEDIA_TYPE *mt);

// DVD title sets: classify VOB and IFO names, find a VOB's IFO, read the
// video manager (VIDEO_TS.IFO) or title-set (VTS_nn_0.IFO) information and
// answer stream attributes by kind and index.
//
// Names match in any case; the IFO derived from a VOB name is looked up in
// its folder whatever the case of the name on disk.
#pragma once

#include "win32/types.h"

enum : DWORD {
  DVD_SET_NONE = 0,
  DVD_SET_VMG_VOB = 2,    // VIDEO_TS.VOB
  DVD_SET_MENU_VOB = 3,   // VTS_nn_0.VOB
  DVD_SET_TITLE_VOB = 4,  // VTS_nn_1.VOB .. VTS_nn_9.VOB
};

enum : int { DVD_ATTR_VIDEO = 0, DVD_ATTR_AUDIO = 1, DVD_ATTR_SUBPICTURE = 2 };

// Video manager information (VMGI_MAT). Numbers native, raw fields as stored.
struct DvdVmgInfo {
  BYTE abIdentifier[12];
  DWORD dwLastSectorVmg;
  DWORD dwLastSectorIfo;
  WORD wVersion;
  BYTE abCategory[4];
  WORD wVolumeCount;
  WORD wVolumeNumber;
  BYTE bSideId;
  WORD wTitleSetCount;
  BYTE abProviderId[32];
  BYTE abPosCode[8];
  DWORD dwTableEnd;
  DWORD dwFirstPlayPgc;
  DWORD adwSectors[6];  // menu VOB start, TT_SRPT, VMGM_PGCI_UT, PTL_MAIT, VTS_ATRT, TXTDT
  DWORD dwMenuCellAddressTable;
  DWORD dwMenuVobuAddressMap;
  WORD wMenuVideoAttributes;
  BYTE bMenuAudioCount;
  BYTE abMenuAudioAttributes[8][8];
  BYTE bMenuSubpictureCount;
  BYTE abMenuSubpictureAttributes[6];
  BYTE abRest[192];
};

// Video title set information (VTSI_MAT).
struct DvdVtsInfo {
  BYTE abIdentifier[12];
  DWORD dwLastSectorVts;
  DWORD dwLastSectorIfo;
  WORD wVersion;
  DWORD dwCategory;
  DWORD dwTableEnd;
  DWORD adwSectors[10];  // menu VOB, title VOB, PTT_SRPT, PGCIT, PGCI_UT, TMAPT, C_ADT, VOBU_ADMAP (menu), C_ADT, VOBU_ADMAP
  WORD wMenuVideoAttributes;
  BYTE bMenuAudioCount;
  BYTE abMenuAudioAttributes[8][8];
  BYTE bMenuSubpictureCount;
  BYTE abMenuSubpictureAttributes[6];
  BYTE abRest[164];
  WORD wTitleVideoAttributes;
  BYTE bTitleAudioCount;
  BYTE abTitleAudioAttributes[8][8];
  BYTE bTitleSubpictureCount;
  BYTE abTitleSubpictureAttributes[32][6];
  BYTE abMultichannelExtension[24];
};

// 2, 3, 4 for the VOB names of a title set (whole file name, any case), else 0.
DWORD ClassifyVobName(LPCWSTR path);

class CDvdTitleSet {
public:
  CDvdTitleSet();
  ~CDvdTitleSet();
  CDvdTitleSet(const CDvdTitleSet &) = delete;
  CDvdTitleSet &operator=(const CDvdTitleSet &) = delete;

  // The IFO path belonging to a VOB or IFO path (LocalAlloc; the caller frees
  // it with LocalFree), or null. Stores the set kind.
  LPWSTR GetDvdIfoPath(LPCWSTR path);
  // S_OK, or E_FAIL when there is no IFO or it cannot be read.
  HRESULT Open(LPCWSTR path);
  void Clear();

  DWORD GetKind() const { return m_dwKind; }
  const DvdVmgInfo *GetVmgInfo() const { return m_pVmg; }
  const DvdVtsInfo *GetVtsInfo() const { return m_pVts; }
  LPCWSTR GetPath() const { return m_pwszPath; }

  // Bytes written (2 video, 8 audio, 6 sub-picture) or -1. out may be null.
  // Video attributes go out as a native 16-bit value.
  int GetAttributes(void *out, int type, int index, DWORD kind) const;
  int GetStreamAttributes(void *out, int type, int index) const { return GetAttributes(out, type, index, m_dwKind); }
  // The number of streams of a type that the IFO declares for the set's kind
  // (clamped to the table sizes), 0 when none.
  int GetStreamCount(int type) const;

private:
  DWORD m_dwKind;
  DvdVtsInfo *m_pVts;
  DvdVmgInfo *m_pVmg;
  LPWSTR m_pwszPath;
};

// Reads the IFO tables from bytes in memory (the IFO's first bytes). Returns
// false when the bytes end before the last field. Used by Open and by tests.
bool ParseDvdVmgInfo(const BYTE *data, size_t length, DvdVmgInfo *info);
bool ParseDvdVtsInfo(const BYTE *data, size_t length, DvdVtsInfo *info);

// CMediaType: an AM_MEDIA_TYPE that owns its format block (task memory) and
// copies deeply. It can be passed wherever an AM_MEDIA_TYPE* is expected.
#pragma once

#include "dshow/mediatypes.h"

class CMediaType : public AM_MEDIA_TYPE {
 public:
  // Empty type: GUID_NULL everywhere, fixed-size samples of 1 byte, no format.
  CMediaType();
  explicit CMediaType(const GUID *majorType);
  CMediaType(const AM_MEDIA_TYPE &mt, HRESULT *phr = nullptr);
  CMediaType(const CMediaType &mt, HRESULT *phr = nullptr);
  ~CMediaType();

  // Deep copies; on a memory failure the format block is empty (see Set).
  CMediaType &operator=(const AM_MEDIA_TYPE &mt);
  CMediaType &operator=(const CMediaType &mt);
  // Same major type, subtype, format type and format bytes.
  bool operator==(const CMediaType &mt) const;
  bool operator!=(const CMediaType &mt) const { return !(*this == mt); }

  // Deep copy; E_OUTOFMEMORY when the format block cannot be copied.
  HRESULT Set(const CMediaType &mt);
  HRESULT Set(const AM_MEDIA_TYPE &mt);

  BOOL IsValid() const { return majortype != GUID_NULL; }
  const GUID *Type() const { return &majortype; }
  void SetType(const GUID *type) { majortype = *type; }
  const GUID *Subtype() const { return &subtype; }
  void SetSubtype(const GUID *type) { subtype = *type; }
  const GUID *FormatType() const { return &formattype; }
  void SetFormatType(const GUID *type) { formattype = *type; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetSampleSize(ULONG size);  // nonzero: fixed-size samples of that size
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE *Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Copies length bytes into a new format block; FALSE when memory is short.
  BOOL SetFormat(const BYTE *format, ULONG length);
  // Replaces the format block by an uninitialised one of length bytes (null when short of memory).
  BYTE *AllocFormatBuffer(ULONG length);
  // Resizes keeping the leading bytes (null when short of memory; the old block stays).
  BYTE *ReallocFormatBuffer(ULONG length);
  void ResetFormatBuffer();

  // Back to the empty type (frees the format).
  void InitMediaType();
  // Major type, subtype or format type left GUID_NULL.
  BOOL IsPartiallySpecified() const;
  // Whether this (full) type matches the (possibly partial) type: GUID_NULL
  // fields of partial match anything; a partial format type must match with
  // the same format bytes.
  BOOL MatchesPartial(const CMediaType *partial) const;
};

// A media type as a CMediaType view (the object layout is AM_MEDIA_TYPE's).
inline const CMediaType *AsCMediaType(const AM_MEDIA_TYPE *mt) { return static_cast<const CMediaType *>(mt); }

// The one sample allocator that all output pins of a demultiplexing filter
// share, and its samples, which carry eight DWORD attributes readable through
// PROPSETID_MpegSampleInfo.
//
// Memory: one block of count x stride bytes made at commit; samples are
// objects made on demand inside it (GetBuffer makes one when none is free and
// the block has room), never copied. Every request for fewer than 20 buffers
// is raised to 20, so the pins' 10 x 200,000 give one pool of 20 x 200,000.
// Once samples exist, SetProperties keeps the current properties and reports
// them (so a second pin cannot change the pool under the first).
//
// Decommit does nothing while the owning filter is not stopped: the pool is
// given up only once the whole filter stops, whichever pin goes inactive
// first.
//
// Threading: every method may run on any thread; the allocator's own lock
// guards its state (see CBaseAllocator).
#pragma once

#include "dshow/streams.h"
#include "filters/common/MpegControl.h"

class CAttributeSampleAllocator;

class CAttributeMediaSample : public CMediaSample, public IKsPropertySet {
 public:
  CAttributeMediaSample(LPCSTR name, CAttributeSampleAllocator *allocator, HRESULT *phr, LPBYTE buffer,
                        LONG length);

  // IUnknown: IKsPropertySet besides the platform sample's interfaces.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return CMediaSample::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CMediaSample::Release(); }

  // PROPSETID_MpegSampleInfo ids 0 to 7. Set: no data stores nothing (S_OK),
  // fewer than 4 bytes E_INVALIDARG. Get: an id never set answers
  // E_PROP_ID_UNSUPPORTED; *pcbReturned = 4, a shorter buffer E_INVALIDARG.
  // Values and their set marks stay when the sample is reused; the marks are
  // cleared only when the sample is made.
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

 private:
  DWORD m_values[MPEGSAMPLE_PROPERTY_COUNT] = {};  // kept when the sample is reused
  bool m_set[MPEGSAMPLE_PROPERTY_COUNT] = {};
};

class CAttributeSampleAllocator : public CBaseAllocator {
 public:
  // filter: the owner, asked for its state on Decommit (no reference kept).
  CAttributeSampleAllocator(LPCSTR name, IBaseFilter *filter, HRESULT *phr);
  ~CAttributeSampleAllocator() override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  // Makes one more sample first when none is free.
  STDMETHODIMP GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end, DWORD flags) override;
  // Nothing while the owner is not stopped; else the platform's.
  STDMETHODIMP Decommit() override;

  // Signalled when a sample comes back while a GetBuffer (also one with
  // AM_GBF_NOWAIT that failed) waits for it.
  HANDLE FreeSampleEvent() const { return m_hSem; }
  // The owner is going away: Decommit no longer asks it for its state.
  void DetachFilter();
  // Samples made so far (for diagnostics and tests).
  int SamplesMade();

  static constexpr LONG kMinimumBuffers = 20;

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  // Makes a sample in the first free stretch of the block: S_OK, S_FALSE
  // when the block is full, E_OUTOFMEMORY. Under the allocator lock.
  HRESULT MakeSample();
  void ReleaseBlock();

  BYTE *m_pBlock = nullptr;
  size_t m_cbBlock = 0;
  LONG m_lStride = 0;
  CGenericList<CAttributeMediaSample> m_samples{"CMediaSample List"};
  IBaseFilter *m_pFilter;
};

// The shared sample allocator of a demultiplexing filter and its attribute samples.
#include "stream/framework/CAttributeSampleAllocator.h"

#include <cstdlib>
#include <cstring>

// ---- CAttributeMediaSample -----------------------------------------------------------
CAttributeMediaSample::CAttributeMediaSample(LPCSTR name, CAttributeSampleAllocator *allocator, HRESULT *phr,
                                             LPBYTE buffer, LONG length)
    : CMediaSample(name, allocator, phr, buffer, length) {}

// Each sample also answers IKsPropertySet, and the reference counts against the sample itself.
STDMETHODIMP CAttributeMediaSample::QueryInterface(REFIID riid, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IKsPropertySet) {
    *ppv = static_cast<IKsPropertySet *>(this);
    AddRef();
    return S_OK;
  }
  return CMediaSample::QueryInterface(riid, ppv);
}

STDMETHODIMP CAttributeMediaSample::Set(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData,
                                        DWORD cbPropData) {
  if (propSet != PROPSETID_MpegSampleInfo) return E_PROP_SET_UNSUPPORTED;
  if (id >= MPEGSAMPLE_PROPERTY_COUNT) return E_PROP_ID_UNSUPPORTED;
  // A null data pointer succeeds without storing anything. Only the first DWORD of a larger buffer
  // is used.
  if (!propData) return S_OK;
  if (cbPropData < sizeof(DWORD)) return E_INVALIDARG;
  std::memcpy(&m_values[id], propData, sizeof(DWORD));
  m_set[id] = true;
  return S_OK;
}

STDMETHODIMP CAttributeMediaSample::Get(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData,
                                        DWORD cbPropData, DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegSampleInfo) return E_PROP_SET_UNSUPPORTED;
  // A property reads as unsupported until Set has stored it. cbReturned is filled before the
  // buffer checks, so a caller can ask for the size with a null buffer.
  if (id >= MPEGSAMPLE_PROPERTY_COUNT || !m_set[id]) return E_PROP_ID_UNSUPPORTED;
  if (cbReturned) *cbReturned = sizeof(DWORD);
  if (!propData) return S_OK;
  if (cbPropData < sizeof(DWORD)) return E_INVALIDARG;
  std::memcpy(propData, &m_values[id], sizeof(DWORD));
  return S_OK;
}

STDMETHODIMP CAttributeMediaSample::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  if (propSet != PROPSETID_MpegSampleInfo) return E_PROP_SET_UNSUPPORTED;
  if (id >= MPEGSAMPLE_PROPERTY_COUNT) return E_PROP_ID_UNSUPPORTED;
  CheckPointer(typeSupport, E_POINTER);
  *typeSupport = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// ---- CAttributeSampleAllocator -------------------------------------------------------
CAttributeSampleAllocator::CAttributeSampleAllocator(LPCSTR name, IBaseFilter *filter, HRESULT *phr)
    : CBaseAllocator(name, nullptr, phr, TRUE, TRUE), m_pFilter(filter) {}

// Deletes every sample made, unlinking each from the base free list, then frees the block.
CAttributeSampleAllocator::~CAttributeSampleAllocator() {
  // Whatever is left (an allocator destroyed while committed is a caller's
  // bug, but its samples must not outlive the block).
  while (CAttributeMediaSample *sample = m_samples.RemoveHead()) {
    m_lFree.Remove(sample);
    delete sample;
  }
  ReleaseBlock();
}

void CAttributeSampleAllocator::DetachFilter() {
  CAutoLock lock(this);
  m_pFilter = nullptr;
}

int CAttributeSampleAllocator::SamplesMade() {
  CAutoLock lock(this);
  return m_samples.GetCount();
}

STDMETHODIMP CAttributeSampleAllocator::SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) {
  CheckPointer(request, E_POINTER);
  CheckPointer(actual, E_POINTER);
  CAutoLock lock(this);
  // Once any sample exists the properties are frozen, and the current ones are reported instead.
  if (m_lAllocated > 0) return GetProperties(actual);
  ALLOCATOR_PROPERTIES raised = *request;
  if (raised.cBuffers < kMinimumBuffers) raised.cBuffers = kMinimumBuffers;
  return CBaseAllocator::SetProperties(&raised, actual);
}

HRESULT CAttributeSampleAllocator::Alloc() {
  CAutoLock lock(this);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // The base returns S_FALSE when the properties are unchanged, so the existing block and samples
  // are kept.
  if (hr == S_FALSE && m_pBlock) return S_OK;

  // Old samples can only be on the free list here (the pool is not committed).
  Free();

  LONGLONG stride = static_cast<LONGLONG>(m_lPrefix) + m_lSize;
  // Example: prefix 0, size 1000 and alignment 16 give a stride of 1008, and the block holds
  // m_lCount strides.
  if (m_lAlignment > 1) stride = (stride + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
  const LONGLONG total = stride * m_lCount;
  if (stride <= 0 || stride > 0x7FFFFFFF || total <= 0) return E_OUTOFMEMORY;
  m_pBlock = static_cast<BYTE *>(std::malloc(static_cast<size_t>(total)));
  if (!m_pBlock) return E_OUTOFMEMORY;
  m_cbBlock = static_cast<size_t>(total);
  m_lStride = static_cast<LONG>(stride);
  // Only one sample is made here; GetBuffer adds more one at a time until the block is full.
  hr = MakeSample();
  if (FAILED(hr)) return hr;
  m_bChanged = FALSE;
  return S_OK;
}

HRESULT CAttributeSampleAllocator::MakeSample() {
  if (!m_pBlock) return S_FALSE;
  // First fit: the lowest offset whose stride is clear of every sample's.
  size_t offset = 0;
  // The scan restarts whenever offset moves, because an earlier sample in the list may overlap the
  // new offset. Example: samples at 0 and at one stride push offset to two strides.
  for (bool moved = true; moved;) {
    moved = false;
    for (POSITION pos = m_samples.GetHeadPosition(); pos;) {
      CAttributeMediaSample *sample = m_samples.GetNext(pos);
      BYTE *buffer = nullptr;
      sample->GetPointer(&buffer);
      const size_t begin = static_cast<size_t>(buffer - m_pBlock) - static_cast<size_t>(m_lPrefix);
      const size_t end = begin + static_cast<size_t>(m_lStride);
      if (offset < end && begin < offset + static_cast<size_t>(m_lStride)) {
        offset = end;
        moved = true;
      }
    }
  }
  // When the block is full, no sample is made and the base GetBuffer waits for a free one.
  if (offset + static_cast<size_t>(m_lStride) > m_cbBlock) return S_FALSE;
  HRESULT hr = S_OK;
  auto *sample = new (std::nothrow)
      CAttributeMediaSample("CAttributeMediaSample", this, &hr, m_pBlock + offset + m_lPrefix, m_lSize);
  if (!sample) return E_OUTOFMEMORY;
  if (FAILED(hr) || !m_samples.AddTail(sample)) {
    delete sample;
    return E_OUTOFMEMORY;
  }
  m_lFree.Add(sample);
  ++m_lAllocated;
  return S_OK;
}

STDMETHODIMP CAttributeSampleAllocator::GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                                                  DWORD flags) {
  {
    CAutoLock lock(this);
    // The result is ignored; if no sample could be made, the base call waits for one to be
    // released.
    if (m_bCommitted && m_lFree.GetCount() == 0) MakeSample();
  }
  return CBaseAllocator::GetBuffer(sample, start, end, flags);
}

STDMETHODIMP CAttributeSampleAllocator::Decommit() {
  IBaseFilter *filter;
  {
    CAutoLock lock(this);
    filter = m_pFilter;
  }
  if (filter) {
    FILTER_STATE state = State_Stopped;
    // While the filter is running or paused, the request is ignored and the pool stays committed.
    // GetState is called outside the lock.
    if (SUCCEEDED(filter->GetState(1000000, &state)) && state != State_Stopped) return S_OK;
  }
  return CBaseAllocator::Decommit();
}

void CAttributeSampleAllocator::Free() {
  // Deletes only samples on the free list, removing each from m_samples and from the count.
  while (CMediaSample *sample = m_lFree.RemoveHead()) {
    auto *attributed = static_cast<CAttributeMediaSample *>(sample);
    m_samples.Remove(m_samples.Find(attributed));
    delete attributed;
    --m_lAllocated;
  }
  ReleaseBlock();
}

void CAttributeSampleAllocator::ReleaseBlock() {
  std::free(m_pBlock);
  m_pBlock = nullptr;
  m_cbBlock = 0;
}

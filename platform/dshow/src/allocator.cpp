// Media samples and allocators.
#include "dshow/allocator.h"

#include <cstdlib>
#include <cstring>

// ---- CMediaSample -------------------------------------------------------------------
CMediaSample::CMediaSample(LPCSTR name, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer, LONG length)
    : m_pName(name), m_pBuffer(buffer), m_lActual(length), m_cbBuffer(length), m_pAllocator(allocator) {
  // A negative length is reported through phr, but the values are still stored. SetPointer, by
  // contrast, refuses a negative length and changes nothing.
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() {
  if (m_pMediaType) DeleteMediaType(m_pMediaType);
}

// Samples cannot be aggregated. All three IIDs give the same IMediaSample2 pointer, and each
// counts against the sample's own reference.
STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IMediaSample || riid == IID_IMediaSample2 || riid == IID_IUnknown) {
    *ppv = static_cast<IMediaSample2 *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

// At zero, the per-use state is reset (attached type, flags, type-specific flags and stream id),
// so the next GetBuffer hands out a clean sample. The times stay in their fields, but with the
// flags cleared GetTime reports VFW_E_SAMPLE_TIME_NOT_SET.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    if (m_pMediaType) {
      DeleteMediaType(m_pMediaType);
      m_pMediaType = nullptr;
    }
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    // May delete this sample (a finished decommit): nothing after it.
    m_pAllocator->ReleaseBuffer(this);
  }
  // Returns the local ref and touches no member, since ReleaseBuffer may already have deleted the
  // sample.
  return static_cast<ULONG>(ref > 0 ? ref : 0);
}

HRESULT CMediaSample::SetPointer(BYTE *buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **buffer) {
  CheckPointer(buffer, E_POINTER);
  *buffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

// Without a stop time, the end is reported as start plus one. A sample with only start 1000 gives
// 1000 and 1001, with VFW_S_NO_STOP_TIME.
STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) {
  if (!(m_dwFlags & Sample_StopValid)) {
    if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start) *start = m_Start;
    if (end) *end = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  if (start) *start = m_Start;
  if (end) *end = m_End;
  return S_OK;
}

// A null start clears both times. A start without an end keeps the start and drops any earlier
// stop time.
STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) {
  if (!start) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *start;
  m_dwFlags |= Sample_TimeValid;
  if (end) {
    m_End = *end;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL sync) {
  if (sync) m_dwFlags |= Sample_SyncPoint;
  else m_dwFlags &= ~Sample_SyncPoint;
  return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL preroll) {
  if (preroll) m_dwFlags |= Sample_Preroll;
  else m_dwFlags &= ~Sample_Preroll;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

// The valid length stays within the capacity. With a 4096-byte buffer, 4096 is accepted, and 4097
// or -1 give VFW_E_BUFFER_OVERFLOW.
STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **type) {
  CheckPointer(type, E_POINTER);
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) {
    *type = nullptr;
    return S_FALSE;
  }
  *type = CreateMediaType(m_pMediaType);
  return *type ? S_OK : E_OUTOFMEMORY;
}

// The sample keeps its own copy. The type-changed flag is set only when a copy exists, so a null
// type or a failed copy both leave it cleared.
STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *type) {
  if (m_pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  if (!type) {
    m_dwFlags &= ~Sample_TypeChanged;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(type);
  if (!m_pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  if (discontinuity) m_dwFlags |= Sample_Discontinuity;
  else m_dwFlags &= ~Sample_Discontinuity;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *start, LONGLONG *end) {
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  if (start) *start = m_MediaStart;
  if (end) *end = m_MediaEnd;
  return S_OK;
}

// Both media times are set together. A null start clears them; a start without an end is refused
// with E_POINTER and changes nothing.
STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *start, LONGLONG *end) {
  if (!start) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!end) return E_POINTER;
  m_MediaStart = *start;
  m_MediaEnd = *end;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// Writes only the first cbProperties bytes, at most the structure's size, so a shorter caller
// buffer gets a prefix of the fields. The media-time bit is masked out of the reported flags.
// pMediaType points at the sample's own copy rather than a new one.
STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE *properties) {
  if (cbProperties == 0) return S_OK;
  CheckPointer(properties, E_POINTER);
  AM_SAMPLE2_PROPERTIES p{};
  p.cbData = cbProperties < sizeof p ? cbProperties : static_cast<DWORD>(sizeof p);
  p.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  p.dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
  p.lActual = m_lActual;
  p.tStart = m_Start;
  p.tStop = m_End;
  p.dwStreamId = m_dwStreamId;
  p.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
  p.pbBuffer = m_pBuffer;
  p.cbBuffer = m_cbBuffer;
  std::memcpy(properties, &p, p.cbData);
  return S_OK;
}

// Only fields lying wholly within the first n bytes are read; has(end) asks whether a field ending
// at that offset is covered. The buffer pointer, the size and the length are all checked before
// any field is written, so a refused call leaves the sample as it was.
STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE *properties) {
  if (cbProperties == 0) return S_OK;
  CheckPointer(properties, E_POINTER);
  AM_SAMPLE2_PROPERTIES p{};
  DWORD n = cbProperties < sizeof p ? cbProperties : static_cast<DWORD>(sizeof p);
  std::memcpy(&p, properties, n);
  auto has = [&](size_t end) { return n >= end; };
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) + sizeof(BYTE *)) && p.pbBuffer && p.pbBuffer != m_pBuffer)
    return E_INVALIDARG;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) + sizeof(LONG)) && p.cbBuffer && p.cbBuffer != m_cbBuffer)
    return E_INVALIDARG;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG)) && (p.lActual < 0 || p.lActual > m_cbBuffer))
    return VFW_E_BUFFER_OVERFLOW;
  // The type is applied before the flags below. The flag merge then keeps the sample's own
  // type-changed and media-time bits, so those follow SetMediaType and SetMediaTime rather than
  // the caller's flag word.
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) + sizeof(AM_MEDIA_TYPE *)) &&
      (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) {
    HRESULT hr = SetMediaType(p.pMediaType);
    if (FAILED(hr)) return hr;
  }
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags) + sizeof(DWORD)))
    m_dwTypeSpecificFlags = p.dwTypeSpecificFlags;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags) + sizeof(DWORD)))
    m_dwFlags = (m_dwFlags & Sample_MediaTimeValid) | (m_dwFlags & Sample_TypeChanged) |
                (p.dwSampleFlags & ~(Sample_MediaTimeValid | Sample_TypeChanged));
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG))) m_lActual = p.lActual;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, tStart) + sizeof(REFERENCE_TIME))) m_Start = p.tStart;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, tStop) + sizeof(REFERENCE_TIME))) m_End = p.tStop;
  if (has(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD))) m_dwStreamId = p.dwStreamId;
  return S_OK;
}

// ---- CBaseAllocator -------------------------------------------------------------------
void CBaseAllocator::CSampleList::Remove(CMediaSample *sample) {
  for (CMediaSample **link = &m_List; *link; link = &(*link)->m_pNext) {
    if (*link == sample) {
      *link = sample->m_pNext;
      --m_nOnList;
      return;
    }
  }
}

// With event set, the semaphore starts at zero and is released only by NotifySample. Without it,
// GetBuffer never waits and answers VFW_E_TIMEOUT on an empty free list.
CBaseAllocator::CBaseAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, BOOL event, BOOL enableReleaseCallback)
    : CUnknown(name, outer), m_fEnableReleaseCallback(enableReleaseCallback) {
  if (event) {
    m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!m_hSem && phr) *phr = E_OUTOFMEMORY;
  }
}

CBaseAllocator::~CBaseAllocator() {
  if (m_pNotify) m_pNotify->Release();
  if (m_hSem) CloseHandle(m_hSem);
}

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator *>(this), ppv);
  if (riid == IID_IMemAllocatorCallbackTemp && m_fEnableReleaseCallback)
    return GetInterface(static_cast<IMemAllocatorCallbackTemp *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

static bool IsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

// Refused while committed, or while any sample is still out (the allocated count differs from the
// free count). m_bChanged makes the next Commit reallocate. The alignment must be a positive power
// of two: 1, 2 or 16 pass, while 0 or 3 give VFW_E_BADALIGN.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) {
  CheckPointer(request, E_POINTER);
  CheckPointer(actual, E_POINTER);
  CAutoLock lock(this);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  if (!IsPowerOfTwo(request->cbAlign)) return VFW_E_BADALIGN;
  *actual = *request;
  m_lCount = request->cBuffers;
  m_lSize = request->cbBuffer;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES *props) {
  CheckPointer(props, E_POINTER);
  CAutoLock lock(this);
  props->cBuffers = m_lCount;
  props->cbBuffer = m_lSize;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return S_OK;
}

// S_FALSE tells a subclass that nothing changed since its last allocation, so any memory it still
// holds can be kept.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  return m_bChanged ? S_OK : S_FALSE;
}

// A Commit arriving while a decommit still waits for samples just cancels that decommit. Otherwise
// the allocator takes one reference on itself, which the Decommit or ReleaseBuffer that frees the
// memory gives back.
STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(this);
  if (m_bCommitted) return S_OK;
  m_bCommitted = TRUE;
  if (m_bDecommitInProgress) {
    // The samples of the pending decommit are reused; its self-reference stays.
    m_bDecommitInProgress = FALSE;
    return S_OK;
  }
  HRESULT hr = Alloc();
  if (FAILED(hr)) {
    m_bCommitted = FALSE;
    return hr;
  }
  AddRef();  // released when the memory is freed after Decommit
  return S_OK;
}

// With samples still out, freeing is left to the ReleaseBuffer that returns the last one. Release
// runs after the lock is dropped because it may delete the allocator together with its lock.
STDMETHODIMP CBaseAllocator::Decommit() {
  bool release = false;
  {
    CAutoLock lock(this);
    if (!m_bCommitted) {
      // Nothing to do, or a decommit already waits for its samples.
      return S_OK;
    }
    m_bCommitted = FALSE;
    if (m_lFree.GetCount() < m_lAllocated) {
      m_bDecommitInProgress = TRUE;
    } else {
      m_bDecommitInProgress = FALSE;
      Free();
      release = true;
    }
    // Waiting GetBuffer calls wake and fail.
    NotifySample();
  }
  if (release) Release();
  return S_OK;
}

// The start and end times are ignored. With no free sample, the caller registers as a waiter under
// the lock and waits outside it. On waking it checks again, so a Decommit in between makes it
// return VFW_E_NOT_COMMITTED.
STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                                       DWORD flags) {
  (void)start, (void)end;
  CheckPointer(sample, E_POINTER);
  *sample = nullptr;
  CMediaSample *s = nullptr;
  for (;;) {
    {
      CAutoLock lock(this);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      s = m_lFree.RemoveHead();
      if (!s) SetWaiting();
    }
    if (s) break;
    if ((flags & AM_GBF_NOWAIT) || !m_hSem) return VFW_E_TIMEOUT;
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // A sample rejoins the free list at count zero, so the count is set rather than incremented, and
  // the caller holds the one reference.
  s->m_cRef = 1;
  *sample = s;
  return S_OK;
}

// The sample rejoins the free list and waiters wake. If a decommit is pending and this was the
// last sample out, the memory is freed and the commit's self-reference dropped. The notify
// callback is referenced under the lock but called outside it, so it can call back into the
// allocator.
STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample *sample) {
  CheckPointer(sample, E_POINTER);
  bool release = false;
  IMemAllocatorNotifyCallbackTemp *notify = nullptr;
  {
    CAutoLock lock(this);
    m_lFree.Add(static_cast<CMediaSample *>(sample));
    NotifySample();
    if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
      Free();
      m_bDecommitInProgress = FALSE;
      release = true;
    }
    if (m_pNotify) {
      notify = m_pNotify;
      notify->AddRef();
    }
  }
  if (notify) {
    notify->NotifyRelease();
    notify->Release();
  }
  if (release) Release();
  return S_OK;
}

// Releases one count per registered waiter and resets the tally. With three waiters and one
// returned sample, all three wake: one gets the sample, and the other two register and wait again.
void CBaseAllocator::NotifySample() {
  if (m_lWaiting != 0 && m_hSem) {
    ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
    m_lWaiting = 0;
  }
}

// The new callback is AddRef'ed before the old one is released, so passing the current callback
// again cannot drop it to zero.
STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp *notify) {
  CAutoLock lock(this);
  if (notify) notify->AddRef();
  if (m_pNotify) m_pNotify->Release();
  m_pNotify = notify;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetFreeCount(LONG *freeCount) {
  CheckPointer(freeCount, E_POINTER);
  CAutoLock lock(this);
  *freeCount = m_lFree.GetCount();
  return S_OK;
}

// ---- CMemAllocator ------------------------------------------------------------------
CMemAllocator::CMemAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT *phr)
    : CBaseAllocator(name, outer, phr, TRUE, TRUE) {}

CMemAllocator::~CMemAllocator() { ReallyFree(); }

// A failure the constructor reports, such as a semaphore that could not be made, deletes the
// half-built object and returns null with phr set.
CUnknown *CMemAllocator::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  HRESULT hr = S_OK;
  auto *a = new (std::nothrow) CMemAllocator("CMemAllocator", outer, &hr);
  if (!a) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (FAILED(hr)) {
    delete a;
    if (phr) *phr = hr;
    return nullptr;
  }
  return a;
}

// Rounds prefix plus buffer up to the alignment and gives the rest to the buffer. For example,
// cbBuffer 1001, prefix 8 and align 16 make 1009, rounded up to 1024, so cbBuffer becomes 1016.
// Requests the base would refuse pass through unchanged so the base reports them.
STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) {
  CheckPointer(request, E_POINTER);
  CheckPointer(actual, E_POINTER);
  ALLOCATOR_PROPERTIES adjusted = *request;
  if (IsPowerOfTwo(adjusted.cbAlign) && adjusted.cbBuffer >= 0 && adjusted.cbPrefix >= 0) {
    LONGLONG total = static_cast<LONGLONG>(adjusted.cbBuffer) + adjusted.cbPrefix;
    LONGLONG rem = total % adjusted.cbAlign;
    if (rem) total += adjusted.cbAlign - rem;
    if (total > 0x7FFFFFFF) return E_OUTOFMEMORY;
    adjusted.cbBuffer = static_cast<LONG>(total - adjusted.cbPrefix);
  }
  return CBaseAllocator::SetProperties(&adjusted, actual);
}

HRESULT CMemAllocator::Alloc() {
  CAutoLock lock(this);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // Memory still held is kept when the properties are unchanged; otherwise, samples still out
  // block reallocation.
  if (hr == S_FALSE && m_pBuffer) return S_OK;  // unchanged, still allocated
  if (m_lFree.GetCount() != m_lAllocated) return VFW_E_BUFFERS_OUTSTANDING;
  ReallyFree();
  // Each sample gets a block of stride bytes, with its data starting m_lPrefix bytes into the
  // block. Size 1016, prefix 8 and count 4 give stride 1024, total 4096, and data at offsets 8,
  // 1032, 2056 and 3080.
  LONGLONG stride = static_cast<LONGLONG>(m_lSize) + m_lPrefix;
  LONGLONG total = stride * m_lCount;
  if (total <= 0 || total > 0x7FFFFFFFLL * 4) return E_OUTOFMEMORY;
  // aligned_alloc needs the size to be a multiple of the alignment, which is at least 16, hence
  // the rounding up of total.
  size_t align = m_lAlignment > 16 ? static_cast<size_t>(m_lAlignment) : 16;
  size_t bytes = (static_cast<size_t>(total) + align - 1) / align * align;
  m_pBuffer = static_cast<LPBYTE>(std::aligned_alloc(align, bytes));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT shr = S_OK;
    auto *s = new (std::nothrow)
        CMediaSample("Default memory media sample", this, &shr, m_pBuffer + i * stride + m_lPrefix, m_lSize);
    if (!s) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_lFree.Add(s);
    ++m_lAllocated;
  }
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() { ReallyFree(); }

// Deletes only the samples on the free list, lowering the allocated count for each, then frees the
// block. The destructor calls it too.
void CMemAllocator::ReallyFree() {
  while (CMediaSample *s = m_lFree.RemoveHead()) {
    delete s;
    --m_lAllocated;
  }
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
  // A later Commit allocates again.
  m_bChanged = TRUE;
}

HRESULT CreateMemoryAllocator(IMemAllocator **allocator) {
  CheckPointer(allocator, E_POINTER);
  *allocator = nullptr;
  HRESULT hr = S_OK;
  CUnknown *a = CMemAllocator::CreateInstance(nullptr, &hr);
  if (!a) return hr;
  // The allocator starts at count zero, so this query hands out its first reference.
  return a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(allocator));
}

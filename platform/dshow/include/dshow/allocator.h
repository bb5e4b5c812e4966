// Media samples and sample allocators.
//
// CBaseAllocator keeps a free list of CMediaSample objects that a subclass
// makes in Alloc and deletes in Free. GetBuffer hands out a free sample with
// one reference; the sample's last Release returns it to the free list
// (ReleaseBuffer) and wakes one waiting GetBuffer. Samples are never deleted
// by Release: their allocator owns them.
//
// Commit / Decommit: GetBuffer works only between Commit and Decommit.
// Decommit wakes every waiting GetBuffer, which then fails with
// VFW_E_NOT_COMMITTED; the memory is freed (Free) once every sample is back.
// A committed allocator (or one whose decommit waits for samples) holds a
// reference on itself, so it outlives the pins that dropped it.
//
// Threading: every method may be called from any thread; the allocator's own
// lock (the CCritSec it derives from) guards its state and is never held
// while GetBuffer waits or while the release notification runs.
#pragma once

#include "dshow/cmediatype.h"
#include "dshow/interfaces.h"
#include "dshow/sync.h"
#include "dshow/unknown.h"

class CBaseAllocator;

// A sample over a buffer it does not own (an allocator's block, or any buffer
// given with SetPointer).
class CMediaSample : public IMediaSample2 {
 public:
  // buffer/length: the sample's memory (may be set later with SetPointer).
  CMediaSample(LPCSTR name, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer = nullptr, LONG length = 0);
  ~CMediaSample() override;

  // IUnknown: IMediaSample, IMediaSample2 and IUnknown. The last Release
  // clears the flags, the media type and the stream id, then hands the sample
  // back to its allocator; the sample must not be used after that.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Points the sample at other memory (length bytes); the actual length becomes length.
  HRESULT SetPointer(BYTE *buffer, LONG length);

  // IMediaSample
  STDMETHODIMP GetPointer(BYTE **buffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override;
  STDMETHODIMP SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL sync) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL preroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(LONG length) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **type) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *type) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL discontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *start, LONGLONG *end) override;
  STDMETHODIMP SetMediaTime(LONGLONG *start, LONGLONG *end) override;
  // IMediaSample2
  STDMETHODIMP GetProperties(DWORD cbProperties, BYTE *properties) override;
  STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE *properties) override;

  // Flags of m_dwFlags.
  enum {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_TimeDiscontinuity = 0x40,
    Sample_StopValid = 0x100,
    Sample_ValidFlags = 0x1FF
  };

 protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;
  LPCSTR m_pName;
  DWORD m_dwFlags = 0;
  DWORD m_dwTypeSpecificFlags = 0;
  LPBYTE m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator *m_pAllocator;
  CMediaSample *m_pNext = nullptr;  // free-list link
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE *m_pMediaType = nullptr;  // task memory, owned
  DWORD m_dwStreamId = AM_STREAM_MEDIA;

 public:
  volatile LONG m_cRef = 0;
};

// The allocator base. Subclass contract:
// - must override Free() (delete the free samples and their memory: called
//   under the allocator lock when every sample is back after a Decommit);
// - usually overrides Alloc() (call the base first: VFW_E_SIZENOTSET without
//   properties, S_FALSE when nothing changed since the last Alloc; then make
//   m_lCount samples, put them on m_lFree, set m_lAllocated);
// - may override SetProperties (call the base to store them), GetBuffer,
//   ReleaseBuffer, Commit, Decommit.
class CBaseAllocator : public CUnknown, public IMemAllocatorCallbackTemp, public CCritSec {
 public:
  // event: make the free-sample semaphore m_hSem (always needed for a
  // blocking GetBuffer). enableReleaseCallback: answer IMemAllocatorCallbackTemp.
  CBaseAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, BOOL event = TRUE, BOOL enableReleaseCallback = FALSE);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // VFW_E_ALREADY_COMMITTED, VFW_E_BUFFERS_OUTSTANDING, VFW_E_BADALIGN
  // (alignment not a power of two), E_INVALIDARG (negative counts).
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  // Waits while no sample is free. AM_GBF_NOWAIT: VFW_E_TIMEOUT at once
  // instead, and the next release still signals m_hSem (so a caller may wait
  // on it together with other handles). VFW_E_NOT_COMMITTED when not
  // committed or decommitted while waiting. start/end are not used.
  STDMETHODIMP GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end, DWORD flags) override;
  // Puts the sample on the free list, wakes a waiter, finishes a pending
  // decommit, then calls the release notification (outside the lock).
  STDMETHODIMP ReleaseBuffer(IMediaSample *sample) override;
  STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp *notify) override;
  STDMETHODIMP GetFreeCount(LONG *freeCount) override;

 protected:
  virtual HRESULT Alloc();
  virtual void Free() = 0;

  // Wakes the GetBuffer callers that registered as waiting. Under the lock.
  void NotifySample();
  void SetWaiting() { ++m_lWaiting; }

  // Singly linked list of free samples (through CMediaSample::m_pNext).
  class CSampleList {
   public:
    int GetCount() const { return m_nOnList; }
    void Add(CMediaSample *sample) {
      sample->m_pNext = m_List;
      m_List = sample;
      ++m_nOnList;
    }
    CMediaSample *RemoveHead() {
      CMediaSample *s = m_List;
      if (s) {
        m_List = s->m_pNext;
        --m_nOnList;
      }
      return s;
    }
    CMediaSample *Head() const { return m_List; }
    static CMediaSample *Next(CMediaSample *s) { return s->m_pNext; }
    void Remove(CMediaSample *sample);

   private:
    CMediaSample *m_List = nullptr;
    int m_nOnList = 0;
  };

  CSampleList m_lFree;
  HANDLE m_hSem = nullptr;  // free-sample semaphore
  LONG m_lWaiting = 0;      // GetBuffer callers to wake on the next release
  LONG m_lCount = 0;        // negotiated number of buffers
  LONG m_lAllocated = 0;    // samples made
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;  // properties changed since the last Alloc
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
  IMemAllocatorNotifyCallbackTemp *m_pNotify = nullptr;
  BOOL m_fEnableReleaseCallback;
};

// An allocator of one memory block cut into m_lCount samples of
// cbPrefix + cbBuffer bytes rounded up to the alignment.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CMemAllocator() override;
  // Rounds cbBuffer + cbPrefix up to a multiple of cbAlign.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;  // deletes the samples and the block
  void ReallyFree();
  LPBYTE m_pBuffer = nullptr;
};

// A new CMemAllocator with one reference.
HRESULT CreateMemoryAllocator(IMemAllocator **allocator);

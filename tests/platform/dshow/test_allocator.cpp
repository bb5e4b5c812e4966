// Sample allocator: free list, waiting GetBuffer, AM_GBF_NOWAIT, Decommit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dshow/streams.h"

namespace {

// Creates a memory allocator and sets its properties; the destructor decommits before releasing,
// so tests may leave it committed.
struct Allocator {
  IMemAllocator *a = nullptr;
  explicit Allocator(LONG buffers, LONG size = 1000, LONG align = 1, LONG prefix = 0) {
    EXPECT_EQ(S_OK, CreateMemoryAllocator(&a));
    ALLOCATOR_PROPERTIES req{buffers, size, align, prefix}, actual{};
    EXPECT_EQ(S_OK, a->SetProperties(&req, &actual));
  }
  ~Allocator() {
    a->Decommit();
    a->Release();
  }
  IMediaSample *Get(DWORD flags = 0, HRESULT *phr = nullptr) {
    IMediaSample *s = nullptr;
    HRESULT hr = a->GetBuffer(&s, nullptr, nullptr, flags);
    if (phr) *phr = hr;
    return s;
  }
  LONG Free() {
    IMemAllocatorCallbackTemp *cb = nullptr;
    EXPECT_EQ(S_OK, a->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void **>(&cb)));
    // Stays -1 if the free-count call writes nothing.
    LONG n = -1;
    cb->GetFreeCount(&n);
    cb->Release();
    return n;
  }
};

// Counts release notifications.
struct Notify : IMemAllocatorNotifyCallbackTemp {
  std::atomic<int> releases{0};
  STDMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so reference counts are not kept; the test must clear
  // the notify pointer before it goes out of scope.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP NotifyRelease() override {
    ++releases;
    return S_OK;
  }
};

TEST(Allocator, GetBufferNeedsCommitAndProperties) {
  IMemAllocator *a = nullptr;
  ASSERT_EQ(S_OK, CreateMemoryAllocator(&a));
  // Commit before any SetProperties is refused, and GetBuffer then reports not committed.
  EXPECT_EQ(VFW_E_SIZENOTSET, a->Commit());
  IMediaSample *s = nullptr;
  EXPECT_EQ(VFW_E_NOT_COMMITTED, a->GetBuffer(&s, nullptr, nullptr, 0));
  ALLOCATOR_PROPERTIES req{2, 100, 3, 0}, actual{};
  // An alignment of 3 is refused by SetProperties.
  EXPECT_EQ(VFW_E_BADALIGN, a->SetProperties(&req, &actual));
  a->Release();
}

TEST(Allocator, FreeListHandsOutEverySampleOnceAndTakesThemBack) {
  Allocator al(3, 1000, 16, 8);
  ALLOCATOR_PROPERTIES props{};
  al.a->GetProperties(&props);
  // With size 1000, prefix 8 and alignment 16, buffer plus prefix is rounded up to a multiple of
  // 16, for example 1008.
  EXPECT_EQ(0, (props.cbBuffer + props.cbPrefix) % 16);  // rounded to the alignment
  ASSERT_EQ(S_OK, al.a->Commit());
  EXPECT_EQ(3, al.Free());
  IMediaSample *s[3];
  for (auto &x : s) {
    x = al.Get(AM_GBF_NOWAIT);
    ASSERT_NE(nullptr, x);
    EXPECT_GE(x->GetSize(), 1000);
    BYTE *p = nullptr;
    x->GetPointer(&p);
    // The alignment applies to the start of the prefix, 8 bytes before the data pointer.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p - 8) % 16);
  }
  EXPECT_NE(s[0], s[1]);
  EXPECT_NE(s[1], s[2]);
  EXPECT_EQ(0, al.Free());
  HRESULT hr;
  // With all three samples out, a no-wait request fails at once with VFW_E_TIMEOUT instead of
  // blocking.
  EXPECT_EQ(nullptr, al.Get(AM_GBF_NOWAIT, &hr));
  EXPECT_EQ(VFW_E_TIMEOUT, hr);
  // Properties cannot change while samples are out or while committed.
  ALLOCATOR_PROPERTIES req{5, 10, 1, 0}, actual{};
  EXPECT_EQ(VFW_E_ALREADY_COMMITTED, al.a->SetProperties(&req, &actual));
  for (auto &x : s) x->Release();
  EXPECT_EQ(3, al.Free());
}

TEST(Allocator, ReleaseClearsFlagsAndNotifies) {
  Allocator al(1);
  Notify notify;
  IMemAllocatorCallbackTemp *cb = nullptr;
  ASSERT_EQ(S_OK, al.a->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void **>(&cb)));
  cb->SetNotify(&notify);
  ASSERT_EQ(S_OK, al.a->Commit());
  IMediaSample *s = al.Get();
  REFERENCE_TIME t0 = 5, t1 = 9;
  s->SetTime(&t0, &t1);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  s->Release();
  EXPECT_EQ(1, notify.releases.load());
  // With a single buffer, this is the same sample, so the checks below show that its times and
  // flags were cleared on release.
  s = al.Get();
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&t0, &t1));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  EXPECT_EQ(S_FALSE, s->IsDiscontinuity());
  s->Release();
  cb->SetNotify(nullptr);
  cb->Release();
}

// An allocator whose free-sample semaphore a worker waits on together with
// other handles, after a GetBuffer with AM_GBF_NOWAIT found nothing free.
class CSemaphoreAllocator : public CMemAllocator {
 public:
  CSemaphoreAllocator() : CMemAllocator("semaphore allocator", nullptr, nullptr) {}
  // Exposes the protected free-sample semaphore so the test can poll it directly.
  HANDLE FreeSampleSemaphore() const { return m_hSem; }
};

TEST(Allocator, NoWaitRefusalMakesTheNextReleaseSignal) {
  auto *allocator = new CSemaphoreAllocator;
  allocator->NonDelegatingAddRef();
  ALLOCATOR_PROPERTIES req{1, 100, 1, 0}, actual{};
  ASSERT_EQ(S_OK, allocator->SetProperties(&req, &actual));
  ASSERT_EQ(S_OK, allocator->Commit());
  IMediaSample *held = nullptr, *none = nullptr;
  ASSERT_EQ(S_OK, allocator->GetBuffer(&held, nullptr, nullptr, AM_GBF_NOWAIT));
  EXPECT_EQ(VFW_E_TIMEOUT, allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT));
  EXPECT_EQ(nullptr, none);
  HANDLE semaphore = allocator->FreeSampleSemaphore();
  ASSERT_NE(nullptr, semaphore);
  // A zero timeout only polls; a successful wait also takes one count from the semaphore, so each
  // check sees a fresh signal.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 0)) << "nothing came back yet";
  held->Release();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(semaphore, 0)) << "the release signals";
  ASSERT_EQ(S_OK, allocator->GetBuffer(&held, nullptr, nullptr, AM_GBF_NOWAIT));
  // Decommit also signals a refused taker, which then finds the allocator decommitted.
  EXPECT_EQ(VFW_E_TIMEOUT, allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT));
  ASSERT_EQ(S_OK, allocator->Decommit());
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(VFW_E_NOT_COMMITTED, allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT));
  held->Release();
  // Zero from the last release shows no other reference was left behind.
  EXPECT_EQ(0u, allocator->NonDelegatingRelease());
}

TEST(Allocator, BlockedGetBufferWakesOnRelease) {
  Allocator al(1);
  ASSERT_EQ(S_OK, al.a->Commit());
  IMediaSample *held = al.Get();
  std::atomic<bool> got{false};
  IMediaSample *other = nullptr;
  std::thread t([&] {
    other = al.Get();
    got = true;
  });
  // The 50 ms pause lets the thread reach GetBuffer and block on the only buffer before the check.
  Sleep(50);
  EXPECT_FALSE(got.load());  // still waiting for the only buffer
  held->Release();
  t.join();
  EXPECT_TRUE(got.load());
  // The woken taker gets the same sample, since the allocator has just one.
  EXPECT_EQ(held, other);
  other->Release();
}

TEST(Allocator, DecommitWakesBlockedGetBufferWithError) {
  Allocator al(1);
  ASSERT_EQ(S_OK, al.a->Commit());
  IMediaSample *held = al.Get();
  HRESULT hr = S_OK;
  // Starts as a non-null marker so the check below shows that GetBuffer wrote null.
  IMediaSample *other = reinterpret_cast<IMediaSample *>(1);
  std::thread t([&] { other = al.Get(0, &hr); });
  Sleep(50);
  EXPECT_EQ(S_OK, al.a->Decommit());
  t.join();
  EXPECT_EQ(VFW_E_NOT_COMMITTED, hr);
  EXPECT_EQ(nullptr, other);
  // The outstanding sample is still usable; its memory goes when it comes back.
  BYTE *p = nullptr;
  held->GetPointer(&p);
  p[0] = 1;
  held->Release();
  // The sample returned after the decommit is freed instead of going back to the free list, so the
  // count is zero.
  EXPECT_EQ(0, al.Free());
  // Committing again makes new samples.
  ASSERT_EQ(S_OK, al.a->Commit());
  EXPECT_EQ(1, al.Free());
}

TEST(Allocator, CommitCancelsAPendingDecommit) {
  Allocator al(2);
  ASSERT_EQ(S_OK, al.a->Commit());
  IMediaSample *held = al.Get();
  EXPECT_EQ(S_OK, al.a->Decommit());
  // Commit while samples are still out cancels the pending decommit, so the returned sample
  // rejoins the free list.
  EXPECT_EQ(S_OK, al.a->Commit());
  held->Release();
  EXPECT_EQ(2, al.Free());  // the samples survived
  IMediaSample *s = al.Get(AM_GBF_NOWAIT);
  ASSERT_NE(nullptr, s);
  s->Release();
}

TEST(Allocator, OutlivesItsLastReferenceWhileSamplesAreOut) {
  IMemAllocator *a = nullptr;
  ASSERT_EQ(S_OK, CreateMemoryAllocator(&a));
  ALLOCATOR_PROPERTIES req{1, 64, 1, 0}, actual{};
  a->SetProperties(&req, &actual);
  a->Commit();
  IMediaSample *s = nullptr;
  ASSERT_EQ(S_OK, a->GetBuffer(&s, nullptr, nullptr, 0));
  a->Decommit();
  // The outstanding sample keeps the allocator alive after this last reference, until it is
  // released.
  a->Release();  // the pending decommit keeps it
  BYTE *p = nullptr;
  s->GetPointer(&p);
  // Index 63 is the last byte of the 64-byte buffer, still valid after the decommit and release.
  p[63] = 7;
  s->Release();  // frees the memory and the allocator
}

TEST(MediaSample, TimesFlagsAndProperties) {
  Allocator al(1, 16);
  al.a->Commit();
  IMediaSample *s = al.Get();
  REFERENCE_TIME a = 10, b = 0;
  EXPECT_EQ(S_OK, s->SetTime(&a, nullptr));
  // A start with no stop time reports VFW_S_NO_STOP_TIME and a stop of start plus one, so 10 gives
  // 11.
  EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&a, &b));
  EXPECT_EQ(11, b);
  EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, s->GetMediaTime(&a, &b));
  LONGLONG m0 = 3, m1 = 4;
  s->SetMediaTime(&m0, &m1);
  EXPECT_EQ(S_OK, s->GetMediaTime(&a, &b));
  // 17 exceeds the 16-byte buffer and is refused; 16 fits exactly.
  EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(17));
  EXPECT_EQ(S_OK, s->SetActualDataLength(16));

  IMediaSample2 *s2 = nullptr;
  ASSERT_EQ(S_OK, s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void **>(&s2)));
  AM_SAMPLE2_PROPERTIES p{};
  ASSERT_EQ(S_OK, s2->GetProperties(sizeof p, reinterpret_cast<BYTE *>(&p)));
  EXPECT_EQ(AM_SAMPLE_TIMEVALID, p.dwSampleFlags & (AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID));
  p.dwSampleFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID | AM_SAMPLE_SPLICEPOINT;
  p.tStart = 100;
  p.tStop = 200;
  p.lActual = 8;
  ASSERT_EQ(S_OK, s2->SetProperties(sizeof p, reinterpret_cast<const BYTE *>(&p)));
  EXPECT_EQ(S_OK, s->GetTime(&a, &b));
  EXPECT_EQ(100, a);
  EXPECT_EQ(200, b);
  EXPECT_EQ(S_OK, s->IsSyncPoint());
  EXPECT_EQ(8, s->GetActualDataLength());
  EXPECT_EQ(S_OK, s->GetMediaTime(&a, &b));  // media times survive SetProperties
  BYTE other[4];
  p.pbBuffer = other;
  // SetProperties refuses a buffer pointer different from the sample's own.
  EXPECT_EQ(E_INVALIDARG, s2->SetProperties(sizeof p, reinterpret_cast<const BYTE *>(&p)));
  s2->Release();

  // A changed media type is carried and handed out as a copy.
  CMediaType mt(&MEDIATYPE_Audio);
  EXPECT_EQ(S_OK, s->SetMediaType(&mt));
  AM_MEDIA_TYPE *copy = nullptr;
  EXPECT_EQ(S_OK, s->GetMediaType(&copy));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(MEDIATYPE_Audio, copy->majortype);
  DeleteMediaType(copy);
  s->Release();
}

// A sample over a buffer the test owns, with an allocator that only takes it back.
class CExternalAllocator : public CBaseAllocator {
 public:
  CExternalAllocator() : CBaseAllocator("external", nullptr, nullptr) {}
  // The buffer belongs to the test, so freeing does nothing and the sample is deleted by hand at
  // the end.
  void Free() override {}
  CSampleList &FreeList() { return m_lFree; }
  void Adopt(CMediaSample *s) {
    m_lFree.Add(s);
    // Counting the adopted sample as allocated keeps the allocator's count in line with its free
    // list.
    ++m_lAllocated;
  }
  HRESULT Alloc() override { return S_OK; }
};

TEST(MediaSample, OverAnExternalBuffer) {
  auto *alloc = new CExternalAllocator();
  alloc->NonDelegatingAddRef();
  BYTE buffer[32] = {};
  HRESULT hr = S_OK;
  auto *sample = new CMediaSample("ext", alloc, &hr);
  // SetPointer also sets the actual length to the whole 32 bytes, as the check below expects.
  EXPECT_EQ(S_OK, sample->SetPointer(buffer, 32));
  alloc->Adopt(sample);
  ALLOCATOR_PROPERTIES req{1, 32, 1, 0}, actual{};
  alloc->SetProperties(&req, &actual);
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample *s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  BYTE *p = nullptr;
  s->GetPointer(&p);
  EXPECT_EQ(buffer, p);
  EXPECT_EQ(32, s->GetActualDataLength());
  s->Release();
  alloc->Decommit();
  // The sample is taken off the free list before deletion, since this allocator's Free does not
  // delete it.
  alloc->FreeList().RemoveHead();
  delete sample;
  alloc->NonDelegatingRelease();
}

}  // namespace

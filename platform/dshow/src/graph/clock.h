// The system reference clock: a monotonic time in 100 ns units with one-shot
// and periodic advises served by one thread, started with the first advise
// and ended when the clock is destroyed.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"

namespace quartzite {

class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  CSystemClock(LPUNKNOWN outer, HRESULT *phr);
  ~CSystemClock() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // Never goes backwards.
  STDMETHODIMP GetTime(REFERENCE_TIME *time) override;
  // E_INVALIDARG for a time at or below 0 or a null handle; a time already
  // passed is signalled at once.
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR *cookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
                              DWORD_PTR *cookie) override;
  // S_FALSE for an unknown cookie.
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override;

  static REFERENCE_TIME Now();
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

 private:
  struct Advise {
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0 for a one-shot advise
    HANDLE handle;
  };
  void Serve();
  HRESULT Add(const Advise &advise, DWORD_PTR *cookie);

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<DWORD_PTR, Advise> advises_;
  DWORD_PTR nextCookie_ = 1;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace quartzite

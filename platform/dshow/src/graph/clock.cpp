/*
 * Implements the system reference clock on a steady clock in 100 ns units. AdviseTime and
 * AdvisePeriodic add entries to a cookie-keyed map under one mutex and wake a serving thread that
 * Add starts on the first advise. Serve signals due entries, then sleeps until the next due time
 * or a change. The destructor sets the quit flag and joins the thread.
 */
#include "clock.h"

#include <chrono>

namespace quartzite {

CSystemClock::CSystemClock(LPUNKNOWN outer, HRESULT *phr) : CUnknown(NAME("System clock"), outer, phr) {}

CSystemClock::~CSystemClock() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The quit flag is set under the mutex so Serve cannot test it and then begin waiting after
    // the notify has gone by. The join keeps the thread from outliving the object.
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CUnknown *CSystemClock::CreateInstance(LPUNKNOWN outer, HRESULT *phr) { return new CSystemClock(outer, phr); }

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CSystemClock::Now() {
  using namespace std::chrono;
  return duration_cast<duration<REFERENCE_TIME, std::ratio<1, 10000000>>>(steady_clock::now().time_since_epoch()).count();
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME *time) {
  if (!time) return E_POINTER;
  *time = Now();
  return S_OK;
}

HRESULT CSystemClock::Add(const Advise &advise, DWORD_PTR *cookie) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The thread is started under the lock, so two first advises cannot both start one.
    if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
    *cookie = nextCookie_++;
    advises_.emplace(*cookie, advise);
  }
  // Waking Serve makes it recompute its sleep, so an advise that is already due is signalled at
  // once.
  changed_.notify_all();
  return S_OK;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                      DWORD_PTR *cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!event || baseTime + streamTime <= 0 || streamTime < 0) return E_INVALIDARG;
  return Add(Advise{baseTime + streamTime, 0, event}, cookie);
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                          HSEMAPHORE semaphore, DWORD_PTR *cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!semaphore || startTime <= 0 || periodTime <= 0) return E_INVALIDARG;
  return Add(Advise{startTime, periodTime, semaphore}, cookie);
}

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR cookie) {
  std::lock_guard<std::mutex> lock(lock_);
  return advises_.erase(cookie) ? S_OK : S_FALSE;
}

void CSystemClock::Serve() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!quit_) {
    REFERENCE_TIME now = Now();
    REFERENCE_TIME next = MAX_TIME;
    for (auto it = advises_.begin(); it != advises_.end();) {
      Advise &advise = it->second;
      if (advise.due <= now) {
        if (advise.period) {
          ReleaseSemaphore(advise.handle, 1, nullptr);
          // A late periodic advise is released once and moved past now, not
          // once for every period missed.
          advise.due += ((now - advise.due) / advise.period + 1) * advise.period;
        } else {
          SetEvent(advise.handle);
          it = advises_.erase(it);
          continue;
        }
      }
      if (advise.due < next) next = advise.due;
      ++it;
    }
    if (next == MAX_TIME) {
      // With no pending advise, the thread sleeps until Add or the destructor notifies.
      changed_.wait(lock);
    } else {
      // The wait rounds up to whole microseconds, so it never ends before the due time: 15 ticks
      // become 2 us.
      changed_.wait_for(lock, std::chrono::microseconds((next - now + 9) / 10));
    }
  }
}

}  // namespace quartzite

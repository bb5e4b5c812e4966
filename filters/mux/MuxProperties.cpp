// The multiplexer's property sets: settings, the per-input monitor and the
// start time of the control set; the rules that turn settings and inputs
// into the mux rate; the monitor page's notifier.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "filters/common/DiscCompliance.h"
#include "filters/common/GraphHelpers.h"
#include "filters/mux/CMpegMuxFilter.h"

// Calls the monitor page's Apply on a thread of its own, so a delivery step
// never waits for the user-interface thread that the page talks to. Holds a
// reference on the page while attached. A detached notifier ends after its
// current Apply; its thread is joined later (when another page attaches, or
// when the filter goes), never left running library code after the filter
// and so the library may be gone.
class CMonitorNotifier : public CBaseObject {
 public:
  // Takes its own reference on the page, so the page stays alive for the notifier thread's calls;
  // the destructor releases it only after the join.
  explicit CMonitorNotifier(IPropertyPage *page) : CBaseObject("Mpeg Multiplex monitor"), m_page(page) {
    m_page->AddRef();
  }
  // The order matters: Detach makes Run leave its loop, the join waits for any Apply still
  // running, and only then is the page reference dropped, so Run never calls a released page.
  ~CMonitorNotifier() override {
    Detach();
    if (m_thread.joinable()) m_thread.join();
    if (m_page) m_page->Release();
  }

  // Must be called once, after construction. The thread captures this, so the notifier has to stay
  // alive until the destructor has joined it.
  void Start() { m_thread = std::thread([this] { Run(); }); }
  // A flag, not a count: several wakes before the thread runs collapse into one Apply.
  void Wake() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending = true;
    m_wake.notify_one();
  }
  // Only signals and does not join. Run tests quit before pending, so a wake still unserved when
  // Detach runs is dropped.
  void Detach() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_quit = true;
    m_wake.notify_one();
  }
  // The thread has left its loop (joining it does not wait for an Apply).
  bool Finished() const { return m_finished.load(); }

 private:
  // Each wake leads to one Apply, made outside the lock so Wake and Detach never wait on the page.
  // The AddRef and Release around the call hold the page for its length, apart from the member
  // reference.
  void Run() {
    for (;;) {
      IPropertyPage *page = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate also covers spurious wakeups.
        m_wake.wait(lock, [this] { return m_pending || m_quit; });
        if (m_quit) break;
        m_pending = false;
        page = m_page;
        page->AddRef();
      }
      page->Apply();
      page->Release();
    }
    // Set only after the last Apply has returned, so a notifier seen as finished joins without
    // blocking.
    m_finished = true;
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  // m_pending and m_quit are read and written only under m_lock.
  bool m_pending = false;
  bool m_quit = false;
  // Atomic because Finished reads it from other threads without m_lock.
  std::atomic<bool> m_finished{false};
  IPropertyPage *m_page;
  std::thread m_thread;
};

// Replaces the current notifier under m_csMonitor, then retires the old one outside that lock; a
// null page only retires. Retired notifiers stay in m_retiredMonitors until their threads have
// ended, because destroying one joins its thread.
HRESULT Bendimar::SetMonitor(IPropertyPage *page) {
  std::shared_ptr<CMonitorNotifier> old;
  {
    CAutoLock lock(&m_csMonitor);
    old = std::move(m_monitor);
    m_monitor.reset();
    if (page) {
      // NotifyMonitor takes the same lock, so it sees either the old notifier or the fully started
      // new one.
      m_monitor = std::make_shared<CMonitorNotifier>(page);
      m_monitor->Start();
    }
  }
  if (old) {
    // Not joined here: its current Apply may wait for the thread that detaches it.
    old->Detach();
    std::lock_guard<std::mutex> lock(m_retiredLock);
    m_retiredMonitors.push_back(std::move(old));
    // Those whose threads have ended are joined at once.
    std::erase_if(m_retiredMonitors, [](const std::shared_ptr<CMonitorNotifier> &n) { return n->Finished(); });
  }
  return S_OK;
}

// Detaches the current notifier, which SetMonitor moves into the retired list. It then takes the
// whole list under m_retiredLock and destroys it outside that lock, so a join that waits for an
// Apply does not hold the lock.
void Bendimar::EndMonitors() {
  SetMonitor(nullptr);
  std::vector<std::shared_ptr<CMonitorNotifier>> retired;
  {
    std::lock_guard<std::mutex> lock(m_retiredLock);
    retired.swap(m_retiredMonitors);
  }
  retired.clear();  // joins every notifier thread
}

// Does nothing when no page is attached. Wake only sets a flag, so the caller never waits for the
// page.
void Bendimar::NotifyMonitor() {
  CAutoLock lock(&m_csMonitor);
  if (m_monitor) m_monitor->Wake();
}

// ---- settings -------------------------------------------------------------------------------

void Bendimar::ComputeMuxRate() {
  // Upstream properties are read outside the delivery lock: an upstream
  // filter may be delivering into this one.
  LONG upstream = 0;
  // Takes the highest pack mux rate reported by connected inputs with a nonzero stream kind, or 0
  // if there are none. Example: inputs reporting 0, 1000 and 2500 give 2500 to the engine.
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i) {
    CMuxInputPin *pin = m_inputs[i];
    if (!pin->IsConnected() || pin->Stream().GetKind() == 0) continue;
    const LONG rate = static_cast<LONG>(pin->GetUpstreamPinProperty(MPEGPIN_PROPERTY_PACK_MUX_RATE));
    if (rate > upstream) upstream = rate;
  }
  // The engine's computation runs under the delivery lock so it cannot interleave with a delivery
  // step.
  CDeliveryAutoLock delivery(&m_csDelivery);
  CMuxEngine::ComputeMuxRate(upstream);
}

// Refreshes upstream properties for each input with a stream kind, recomputes the rate, and
// reconnects the output only when it is connected. It returns S_OK whatever the reconnect does.
HRESULT Bendimar::ApplySettings() {
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i)
    if (m_inputs[i]->Stream().GetKind() != 0) m_inputs[i]->ReadUpstreamProperties();
  ComputeMuxRate();
  if (m_pOutput && m_pOutput->IsConnected()) ReconnectOutputPin(m_pOutput);
  return S_OK;
}

HRESULT Bendimar::SetOutputType(DWORD type) {
  CAutoLock lock(&m_csFilter);
  // An unchanged type succeeds even while running.
  if (type == m_settings.dwOutputType) return S_OK;
  // A run keeps the layout it started with; a change halfway would leave a
  // file of two kinds.
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // The allowed mask is read and the type written under two separate delivery locks, with
  // m_csFilter held throughout.
  DWORD allowed;
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    allowed = GetAllowedTypes();
  }
  // The type must be exactly one of the bits 1, 2, 4 or 8 and also in the allowed mask. Example:
  // allowed 6 accepts 2 and 4 but refuses 1, 8 and the two-bit value 6.
  if (!(type & allowed) || (type != 1 && type != 2 && type != 4 && type != 8)) return MUX_E_OUTPUT_TYPE_NOT_ALLOWED;
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    m_settings.dwOutputType = type;
  }
  return ApplySettings();
}

HRESULT Bendimar::SetVcdPacking(BYTE on) {
  CAutoLock lock(&m_csFilter);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // With on zero the settings are left as they are, and ApplySettings still runs.
  if (on) {
    CDeliveryAutoLock delivery(&m_csDelivery);
    // These are exactly the values the VCD packing getter tests, so that getter reads 1
    // afterwards.
    m_settings.dwPackSize = 2324;
    m_settings.dwPacketSize = 2304;
    m_settings.bFixedSizePacks = 1;
    m_settings.bVcdPacking = 1;
    m_settings.bDvdPacking = 0;
  }
  return ApplySettings();
}

HRESULT Bendimar::SetDvdPacking(BYTE on) {
  CAutoLock lock(&m_csFilter);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    // Turning on sets the fixed 2048-byte packs that the DVD getter tests and clears the VCD flag.
    // Turning off clears only the DVD flag and leaves the 2048 sizes, so VCD packing also reads 0.
    if (on) {
      m_settings.bFixedSizePacks = 1;
      m_settings.dwPackSize = 2048;
      m_settings.dwPacketSize = 2048;
      m_settings.bVcdPacking = 0;
      m_settings.bDvdPacking = 1;
      // Read after the new flags are set. If the current type is not allowed, the lowest allowed
      // bit of 1, 2, 4 and 8 is taken, or 0 if none is. Example: allowed 12 with type 2 gives 4.
      const DWORD allowed = GetAllowedTypes();
      if (!(m_settings.dwOutputType & allowed)) {
        m_settings.dwOutputType = 0;
        for (DWORD t : {1u, 2u, 4u, 8u})
          if (allowed & t) {
            m_settings.dwOutputType = t;
            break;
          }
      }
    } else {
      m_settings.bDvdPacking = 0;
    }
  }
  return ApplySettings();
}

// Walks the input pins by index until GetFilterPin stops, collecting the media type of each
// connected one, and hands the array to the global function of the same name. Every collected type
// is freed afterwards.
DWORD Bendimar::GetDiscCompliance() {
  std::vector<AM_MEDIA_TYPE *> types;
  for (int n = 0;; ++n) {
    IPin *pin = nullptr;
    if (GetFilterPin(this, &pin, PINDIR_INPUT, n) != S_OK || !pin) break;
    // DeleteMediaType frees the format block and then the structure itself, so the structure comes
    // from CoTaskMemAlloc and is zeroed first. A failed fetch then has no format to free.
    auto *mt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (mt) {
      std::memset(mt, 0, sizeof(*mt));
      if (pin->ConnectionMediaType(mt) == S_OK)
        types.push_back(mt);
      else
        DeleteMediaType(mt);
    }
    pin->Release();
  }
  // The :: qualifier calls the global function, not this method.
  const DWORD mask = ::GetDiscCompliance(types.data(), static_cast<int>(types.size()));
  for (AM_MEDIA_TYPE *mt : types) DeleteMediaType(mt);
  return mask;
}

// ---- IKsPropertySet --------------------------------------------------------------------------

namespace {
// Settings ids whose value is one byte in Get; IsDwordSetting lists the four-byte ones.
bool IsByteSetting(DWORD id) {
  return id == MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP || id == MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL ||
         id == MPEGMUX_PROPERTY_VCD_PACKING || id == MPEGMUX_PROPERTY_DVD_PACKING ||
         id == MPEGMUX_PROPERTY_VIDEO_OPTION;
}
// The stream-kind id is matched on its low 16 bits, because its high 16 bits carry the input
// index. Example: input 3 is (3 << 16) | MPEGMUX_PROPERTY_STREAM_KIND.
bool IsDwordSetting(DWORD id) {
  return id == MPEGMUX_PROPERTY_OUTPUT_TYPE || id == MPEGMUX_PROPERTY_MUX_RATE ||
         id == MPEGMUX_PROPERTY_ALLOWED_TYPES || (id & 0xFFFF) == MPEGMUX_PROPERTY_STREAM_KIND ||
         id == MPEGMUX_PROPERTY_PREVIEW_SOURCE;
}
}  // namespace

// Serves the monitor set, where cbInstance is read as an input number rather than a size, the
// control set's start time, and the settings. Where cbReturned is filled before data is checked, a
// call with null data learns the size and gets S_OK.
STDMETHODIMP Bendimar::Get(REFGUID set, DWORD id, LPVOID, DWORD cbInstance, LPVOID data, DWORD cbData,
                           DWORD *cbReturned) {
  const int inputs = GetInputCount();
  const int index = static_cast<int>(cbInstance);
  if (set == PROPSETID_MpegMuxMonitor) {
    switch (id) {
      case MPEGMON_PROPERTY_BUFFERED:
      case MPEGMON_PROPERTY_LOCKED: {
        if (cbReturned) *cbReturned = 4;
        if (!data) return S_OK;
        if (cbData < 4) return E_INVALIDARG;
        // VFW_S_NO_MORE_ITEMS is a success code other than S_OK. The monitor page's loops stop on
        // anything but S_OK, which is how they find the number of inputs.
        if (index >= inputs) return VFW_S_NO_MORE_ITEMS;
        CMuxStream &s = m_inputs[index]->Stream();
        if (s.GetKind() == 0) return E_INVALIDARG;
        DWORD value = 0;
        if (id == MPEGMON_PROPERTY_LOCKED) {
          value = s.bLocked ? 1 : 0;
        } else {
          // The store count is read under the delivery lock; the locked flag is read without it.
          CDeliveryAutoLock delivery(&m_csDelivery);
          value = s.pStore ? static_cast<DWORD>(s.pStore->GetTotalCount()) : 0;
        }
        *static_cast<DWORD *>(data) = value;
        return S_OK;
      }
      case MPEGMON_PROPERTY_PIN_NAME: {
        if (index >= inputs) return VFW_S_NO_MORE_ITEMS;
        LPCWSTR name = m_inputs[index]->Name();
        size_t length = 0;
        while (name[length]) ++length;
        // The copy includes the terminator. Example: a 6-character name needs 14 bytes. cbReturned
        // is not filled for this id, and a null or short buffer gives E_OUTOFMEMORY.
        const size_t bytes = (length + 1) * sizeof(WCHAR);
        if (!data || cbData < bytes) return E_OUTOFMEMORY;
        std::memcpy(data, name, bytes);
        return S_OK;
      }
      case MPEGMON_PROPERTY_THREAD_ID:
        if (index >= inputs) return VFW_S_NO_MORE_ITEMS;
        if (!data || cbData < 4) return E_OUTOFMEMORY;
        *static_cast<DWORD *>(data) = m_inputs[index]->Stream().dwThreadId;
        return S_OK;
      // Covers all connected inputs, so the index is not used.
      case MPEGMON_PROPERTY_DISC_COMPLIANCE:
        if (cbReturned) *cbReturned = 4;
        if (!data) return S_OK;
        if (cbData < 4) return E_INVALIDARG;
        *static_cast<DWORD *>(data) = GetDiscCompliance();
        return S_OK;
      default:
        return E_PROP_SET_UNSUPPORTED;
    }
  }
  if (set == PROPSETID_MpegFilterControl) {
    if (id != MPEGCTRL_PROPERTY_START_TIME) return E_PROP_SET_UNSUPPORTED;
    if (cbReturned) *cbReturned = 8;
    // memcpy writes the 8 bytes without needing data to be aligned.
    if (!data || cbData < 8) return E_POINTER;
    const REFERENCE_TIME start = m_tStart;
    std::memcpy(data, &start, 8);
    return S_OK;
  }
  if (set != PROPSETID_MpegMuxSettings) return E_PROP_SET_UNSUPPORTED;
  if (!IsByteSetting(id) && !IsDwordSetting(id)) return E_PROP_ID_UNSUPPORTED;
  // Lets a caller with null data learn whether to pass 1 or 4 bytes.
  const DWORD size = IsByteSetting(id) ? 1 : 4;
  if (cbReturned) *cbReturned = size;
  if (!data) return S_OK;
  if (cbData < size) return E_INVALIDARG;
  auto putDword = [data](DWORD v) {
    *static_cast<DWORD *>(data) = v;
    return S_OK;
  };
  auto putByte = [data](BYTE v) {
    *static_cast<BYTE *>(data) = v;
    return S_OK;
  };
  const MuxSettings &st = m_settings;
  if ((id & 0xFFFF) == MPEGMUX_PROPERTY_STREAM_KIND) {
    // The input index comes from the high 16 bits; an unconnected input reports kind 0.
    const int i = static_cast<int>(id >> 16);
    if (i >= MAX_INPUTS || !m_inputs[i]) return E_INVALIDARG;
    return putDword(m_inputs[i]->IsConnected() ? m_inputs[i]->Stream().GetKind() : 0);
  }
  switch (id) {
    case MPEGMUX_PROPERTY_OUTPUT_TYPE:
      return putDword(st.dwOutputType);
    case MPEGMUX_PROPERTY_MUX_RATE:
      return putDword(st.dwMuxRate);
    case MPEGMUX_PROPERTY_ALLOWED_TYPES: {
      CDeliveryAutoLock delivery(&m_csDelivery);
      return putDword(GetAllowedTypes());
    }
    case MPEGMUX_PROPERTY_PREVIEW_SOURCE:
      // The buffer is read first as the input index and then overwritten with 1 or 0, so the
      // caller passes the index in data.
      return putDword(IsPreviewSource(static_cast<int>(*static_cast<DWORD *>(data))) ? 1 : 0);
    case MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP:
      return putByte(st.bReferOriginalTimeStamp);
    case MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL:
      return putByte(st.bForceCalculateAll);
    case MPEGMUX_PROPERTY_VCD_PACKING:
      // Derived from the sizes and flags together, not from bVcdPacking alone; the DVD entry below
      // does the same.
      return putByte(st.dwPackSize == 2324 && st.dwPacketSize == 2304 && st.bFixedSizePacks && st.bVcdPacking &&
                     !st.bDvdPacking);
    case MPEGMUX_PROPERTY_DVD_PACKING:
      return putByte(st.dwPackSize == 2048 && st.dwPacketSize == 2048 && st.bFixedSizePacks && st.bDvdPacking);
    case MPEGMUX_PROPERTY_VIDEO_OPTION:
      return putByte(st.bVideoOption);
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

// The monitor set only attaches or detaches a page. The settings set dispatches per id, and
// missing or short data mostly gives S_OK or S_FALSE with nothing changed, not an error.
STDMETHODIMP Bendimar::Set(REFGUID set, DWORD id, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData) {
  if (set == PROPSETID_MpegMuxMonitor) {
    if (id != MPEGMON_PROPERTY_MONITOR) return E_PROP_SET_UNSUPPORTED;
    if (!data || cbData < 4) return E_INVALIDARG;
    // The page pointer takes pointer-sized data; a shorter value can only
    // be the 0 that detaches.
    if (cbData < sizeof(IPropertyPage *)) {
      if (*static_cast<const DWORD *>(data) != 0) return E_INVALIDARG;
      return SetMonitor(nullptr);
    }
    IPropertyPage *page = nullptr;
    // Copied byte-wise because data need not be aligned for a pointer.
    std::memcpy(&page, data, sizeof(page));
    return SetMonitor(page);
  }
  if (set != PROPSETID_MpegMuxSettings) return E_PROP_SET_UNSUPPORTED;
  switch (id) {
    case MPEGMUX_PROPERTY_OUTPUT_TYPE:
      if (!data || cbData < 4) return S_OK;
      return SetOutputType(*static_cast<const DWORD *>(data));
    case MPEGMUX_PROPERTY_PREVIEW_SOURCE: {
      if (!data || cbData < 4) return S_FALSE;
      // On success the pin goes out through instance with an added reference that the caller must
      // release. An instance buffer smaller than a pointer gets nothing, though the result is
      // still S_OK.
      IPin *pin = SetPreviewSource(static_cast<int>(*static_cast<const DWORD *>(data)));
      if (!pin) return S_FALSE;
      if (instance && cbInstance >= sizeof(IPin *)) {
        pin->AddRef();
        std::memcpy(instance, &pin, sizeof(pin));
      }
      return S_OK;
    }
    case MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP:
    case MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL:
    case MPEGMUX_PROPERTY_VIDEO_OPTION:
      // These three are written under the delivery lock, with no stopped check and no
      // ApplySettings.
      if (data && cbData >= 1) {
        const BYTE v = *static_cast<const BYTE *>(data);
        CDeliveryAutoLock delivery(&m_csDelivery);
        if (id == MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP) m_settings.bReferOriginalTimeStamp = v;
        if (id == MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL) m_settings.bForceCalculateAll = v;
        if (id == MPEGMUX_PROPERTY_VIDEO_OPTION) m_settings.bVideoOption = v;
      }
      return S_OK;
    case MPEGMUX_PROPERTY_VCD_PACKING:
      if (!data || cbData < 1) return S_OK;
      return SetVcdPacking(*static_cast<const BYTE *>(data));
    case MPEGMUX_PROPERTY_DVD_PACKING: {
      if (!data || cbData < 1) return S_FALSE;
      const HRESULT hr = SetDvdPacking(*static_cast<const BYTE *>(data));
      // Only the not-stopped failure is passed on; any other result, including ApplySettings's,
      // becomes S_OK.
      return hr == VFW_E_NOT_STOPPED ? hr : S_OK;
    }
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

// Answers only for the settings set, so the monitor and control sets get E_PROP_SET_UNSUPPORTED
// here. Unknown ids are refused before typeSupport is checked, so for them a null pointer gives
// E_PROP_ID_UNSUPPORTED rather than E_POINTER.
STDMETHODIMP Bendimar::QuerySupported(REFGUID set, DWORD id, DWORD *typeSupport) {
  if (set != PROPSETID_MpegMuxSettings) return E_PROP_SET_UNSUPPORTED;
  DWORD support = 0;
  switch (id) {
    case MPEGMUX_PROPERTY_OUTPUT_TYPE:
    case MPEGMUX_PROPERTY_PREVIEW_SOURCE:
    case MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP:
    case MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL:
    case MPEGMUX_PROPERTY_VCD_PACKING:
    case MPEGMUX_PROPERTY_DVD_PACKING:
    case MPEGMUX_PROPERTY_VIDEO_OPTION:
      support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
      break;
    case MPEGMUX_PROPERTY_MUX_RATE:
    case MPEGMUX_PROPERTY_ALLOWED_TYPES:
      support = KSPROPERTY_SUPPORT_GET;
      break;
    default:
      if ((id & 0xFFFF) != MPEGMUX_PROPERTY_STREAM_KIND) return E_PROP_ID_UNSUPPORTED;
      support = KSPROPERTY_SUPPORT_GET;
      break;
  }
  CheckPointer(typeSupport, E_POINTER);
  *typeSupport = support;
  return S_OK;
}

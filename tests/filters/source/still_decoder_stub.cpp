// A stand-in for the video decoder's single-picture service, registered under
// the decoder's class only by the tests that need it: instead of decoding,
// its Get of PROPSETID_MpegStillPicture drives the source's
// IStreamDataSource::FillBuffer the way a decoder core may (keeping 0 to all
// of the work buffer's bytes unread) and reports what FillBuffer did.
//
// Output buffer: StillStubReport, then every bitstream byte in order.
#include <cstring>
#include <vector>

#include "com/com.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "still_decoder_stub.h"

namespace {

class CStillDecoderStub : public CBaseFilter, public IKsPropertySet {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
    auto *stub = new (std::nothrow) CStillDecoderStub(outer, phr);
    if (!stub && phr) *phr = E_OUTOFMEMORY;
    return stub;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin *GetPin(int) override { return nullptr; }

  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP Get(REFGUID set, DWORD, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData,
                   DWORD *returned) override {
    if (set != PROPSETID_MpegStillPicture) return E_PROP_SET_UNSUPPORTED;
    if (!instance || cbInstance < sizeof(IStreamDataSource *) || !data || cbData < sizeof(StillStubReport))
      return E_INVALIDARG;
    IStreamDataSource *source = *static_cast<IStreamDataSource **>(instance);
    StillStubReport report{};
    std::vector<BYTE> out;
    BYTE *work = nullptr;
    source->GetPictureLayout(&work, nullptr, nullptr, nullptr, nullptr);
    BYTE *read = nullptr, *end = nullptr;
    std::vector<BYTE> kept;
    // One call that keeps `keep` unread bytes (what it cannot keep is consumed).
    auto call = [&](LONG keep) {
      const LONG held = read && end ? static_cast<LONG>(end - read) : 0;
      if (keep > held) keep = held;
      if (held > keep) out.insert(out.end(), read, read + (held - keep));
      if (read) read = end - keep;
      kept.assign(read ? read : work, (read ? read : work) + keep);
      if (keep == StillStubReport::kWorkBuffer) report.fullCalls++;
      const HRESULT hr = source->FillBuffer(&read, &end);
      ++report.calls;
      if (FAILED(hr) || !read || !end) {
        report.failures++;
        return E_FAIL;
      }
      const LONG now = static_cast<LONG>(end - read);
      if (read != work) report.notAtStart++;
      if (end > work + StillStubReport::kWorkBuffer || now < keep) report.outOfBounds++;
      if (now - keep > StillStubReport::kFillBytes) report.overFilled++;
      if (keep > 0 && std::memcmp(read, kept.data(), static_cast<size_t>(keep)) != 0) report.unreadLost++;
      if (hr == S_FALSE && now != keep) report.bytesAtEnd++;
      return hr;
    };
    // How many unread bytes the calls keep: none, some, and (kFillUp) all of
    // them until the buffer is full, and then once more with it full.
    constexpr LONG kFillUp = -1;
    static const LONG kKeep[] = {0, kFillUp, 2999, 0, 7001, kFillUp, 5000};
    HRESULT hr = S_OK;
    for (int step = 0; hr == S_OK && step < 100000; ++step) {
      const LONG keep = kKeep[step % (sizeof(kKeep) / sizeof(kKeep[0]))];
      if (keep != kFillUp) {
        hr = call(keep);
        continue;
      }
      for (int i = 0; hr == S_OK && end - read < StillStubReport::kWorkBuffer && i < 1000; ++i)
        hr = call(StillStubReport::kWorkBuffer);
      if (hr == S_OK) hr = call(StillStubReport::kWorkBuffer);
    }
    if (read && end > read) out.insert(out.end(), read, end);
    report.bytes = static_cast<DWORD>(out.size());
    const DWORD size = static_cast<DWORD>(sizeof(report) + out.size());
    if (returned) *returned = size;
    if (cbData < size) return E_INVALIDARG;
    std::memcpy(data, &report, sizeof(report));
    if (!out.empty()) std::memcpy(static_cast<BYTE *>(data) + sizeof(report), out.data(), out.size());
    return S_OK;
  }

 private:
  CStillDecoderStub(LPUNKNOWN outer, HRESULT *phr)
      : CBaseFilter("Still decoder stub", outer, &m_lock, CLSID_MPEGVIDEO_DECODER, phr) {}
  CCritSec m_lock;
};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Still decoder stub", &CLSID_MPEGVIDEO_DECODER, CStillDecoderStub::CreateInstance, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()

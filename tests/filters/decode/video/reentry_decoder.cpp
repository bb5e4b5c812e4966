// A stand-in for the video decoder, registered under its CLSID by the
// re-entry test only: its single-picture Get asks the calling source filter
// for a picture again, from inside the first request, and answers with what
// that nested request answered.
#include "dshow/factory.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"

namespace {

class CReentryDecoder : public CBaseFilter, public IKsPropertySet {
 public:
  CReentryDecoder(LPUNKNOWN outer, HRESULT *phr)
      : CBaseFilter("re-entry decoder", outer, &m_lock, CLSID_MPEGVIDEO_DECODER, phr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin *GetPin(int) override { return nullptr; }

  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Get(REFGUID, DWORD, LPVOID instance, DWORD cbInstance, LPVOID, DWORD, DWORD *) override {
    if (!instance || cbInstance < sizeof(IStreamDataSource *)) return E_INVALIDARG;
    IStreamDataSource *source = *static_cast<IStreamDataSource **>(instance);
    IMpegInformation *info = nullptr;
    if (FAILED(source->QueryInterface(IID_IMpegInformation, reinterpret_cast<void **>(&info)))) return E_NOINTERFACE;
    DWORD size = 0;
    const HRESULT hr = info->GetPicture(&size, nullptr);
    info->Release();
    return hr;
  }
  STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }

 private:
  CCritSec m_lock;
};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Re-entry decoder", &CLSID_MPEGVIDEO_DECODER, CreateComObject<CReentryDecoder>, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()

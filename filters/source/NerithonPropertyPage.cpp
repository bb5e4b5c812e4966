#include "filters/source/NerithonPropertyPage.h"

#include <cstring>
#include <string>

#include "filters/common/MpegControl.h"
#include "win32/win32.h"

namespace {

// Dialog units of the page's "System" 10 font in pixels (4 x 8 units per
// average character cell of 8 x 16 pixels).
constexpr LONG kDluToPixelX = 2;
constexpr LONG kDluToPixelY = 2;

LPWSTR TaskCopy(const char16_t *text, size_t length) {
  LPWSTR copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

}  // namespace

CUnknown *CNerithonPropertyPage::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CNerithonPropertyPage *page = new (std::nothrow) CNerithonPropertyPage(outer, phr);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CNerithonPropertyPage::CNerithonPropertyPage(LPUNKNOWN outer, HRESULT *phr)
    : CUnknown("Nerithon Property Page", outer, phr) {}

CNerithonPropertyPage::~CNerithonPropertyPage() {
  OnDisconnect();
  if (m_pSite) m_pSite->Release();
}

HRESULT CNerithonPropertyPage::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage *>(this), ppv);
  if (riid == IID_IPageControlState) return GetInterface(static_cast<IPageControlState *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Page operations -----------------------------------------------------------------------------

HRESULT CNerithonPropertyPage::ReadFileName() {
  DWORD size = 0;
  HRESULT hr = m_pProps->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_NAME, nullptr, 0, nullptr, 0, &size);
  if (FAILED(hr)) return hr;
  LPWSTR name = static_cast<LPWSTR>(CoTaskMemAlloc(size + sizeof(WCHAR)));
  if (!name) return E_OUTOFMEMORY;
  std::memset(name, 0, size + sizeof(WCHAR));
  DWORD returned = 0;
  hr = m_pProps->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_NAME, nullptr, 0, name, size, &returned);
  if (FAILED(hr)) {
    CoTaskMemFree(name);
    return hr;
  }
  if (m_pwszFileName) CoTaskMemFree(m_pwszFileName);
  m_pwszFileName = name;
  return S_OK;
}

HRESULT CNerithonPropertyPage::OnConnect(IUnknown *object) {
  if (!object) return E_POINTER;
  IKsPropertySet *props = nullptr;
  if (FAILED(object->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props)
    return E_NOINTERFACE;
  OnDisconnect();
  m_pProps = props;
  m_pObject = object;
  m_pObject->AddRef();
  HRESULT hr = ReadFileName();
  if (FAILED(hr)) {
    OnDisconnect();
    return hr;
  }
  DWORD returned = 0;
  BYTE value = m_bSeekStartEnd;
  if (SUCCEEDED(m_pProps->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &value,
                              1, &returned)))
    m_bSeekStartEnd = value;
  m_bActive = false;
  return S_OK;
}

HRESULT CNerithonPropertyPage::OnDisconnect() {
  if (!m_pProps) return E_UNEXPECTED;
  m_pProps->Release();
  m_pProps = nullptr;
  if (m_pObject) m_pObject->Release();
  m_pObject = nullptr;
  if (m_pwszFileName) CoTaskMemFree(m_pwszFileName);
  m_pwszFileName = nullptr;
  return S_OK;
}

HRESULT CNerithonPropertyPage::OnActivate() {
  m_bCheckSeekStartEnd = m_bSeekStartEnd ? TRUE : FALSE;
  m_editFileName = m_pwszFileName ? std::u16string(m_pwszFileName) : std::u16string();
  m_bActive = true;
  return S_OK;
}

HRESULT CNerithonPropertyPage::OnDeactivate() {
  m_bActive = false;
  return OnApplyChanges();
}

HRESULT CNerithonPropertyPage::OnApplyChanges() {
  if (!m_pProps) return E_UNEXPECTED;
  BYTE value = m_bCheckSeekStartEnd ? 1 : 0;
  HRESULT hr =
      m_pProps->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &value, 1);
  DWORD returned = 0;
  BYTE back = value;
  if (SUCCEEDED(m_pProps->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &back, 1,
                              &returned)))
    m_bSeekStartEnd = back;
  return hr;
}

void CNerithonPropertyPage::SetDirty() {
  m_bDirty = true;
  if (m_pSite) m_pSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// ---- IPropertyPage ----------------------------------------------------------------------------

STDMETHODIMP CNerithonPropertyPage::SetPageSite(IPropertyPageSite *site) {
  if (site) {
    if (m_pSite) return E_UNEXPECTED;
    m_pSite = site;
    m_pSite->AddRef();
  } else {
    if (!m_pSite) return E_UNEXPECTED;
    m_pSite->Release();
    m_pSite = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CNerithonPropertyPage::Activate(HWND, LPCRECT, BOOL) {
  if (!m_pProps) return E_UNEXPECTED;
  if (m_bActive) return E_UNEXPECTED;
  return OnActivate();
}

STDMETHODIMP CNerithonPropertyPage::Deactivate() {
  if (!m_bActive) return E_UNEXPECTED;
  return OnDeactivate();
}

STDMETHODIMP CNerithonPropertyPage::GetPageInfo(PROPPAGEINFO *info) {
  if (!info) return E_POINTER;
  static const char16_t kTitle[] = NERITHON_PAGE_TITLE;
  std::memset(info, 0, sizeof(*info));
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = TaskCopy(kTitle, sizeof(kTitle) / sizeof(kTitle[0]) - 1);
  if (!info->pszTitle) return E_OUTOFMEMORY;
  info->size.cx = NERITHON_PAGE_WIDTH_DLU * kDluToPixelX;
  info->size.cy = NERITHON_PAGE_HEIGHT_DLU * kDluToPixelY;
  return S_OK;
}

STDMETHODIMP CNerithonPropertyPage::SetObjects(ULONG count, IUnknown **objects) {
  if (count == 0) {
    m_bActive = false;
    return OnDisconnect();
  }
  if (!objects) return E_POINTER;
  if (count != 1) return E_INVALIDARG;
  return OnConnect(objects[0]);
}

STDMETHODIMP CNerithonPropertyPage::Show(UINT) { return m_bActive ? S_OK : E_UNEXPECTED; }
STDMETHODIMP CNerithonPropertyPage::Move(LPCRECT rect) { return rect ? S_OK : E_POINTER; }
STDMETHODIMP CNerithonPropertyPage::IsPageDirty() { return m_bDirty ? S_OK : S_FALSE; }

STDMETHODIMP CNerithonPropertyPage::Apply() {
  if (!m_pProps) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  if (SUCCEEDED(hr)) {
    m_bDirty = false;
    if (m_pSite) m_pSite->OnStatusChange(PROPPAGESTATUS_CLEAN);
  }
  return hr;
}

STDMETHODIMP CNerithonPropertyPage::Help(LPCOLESTR) { return E_NOTIMPL; }
STDMETHODIMP CNerithonPropertyPage::TranslateAccelerator(MSG *) { return E_NOTIMPL; }

// ---- Controls -------------------------------------------------------------------------------------

STDMETHODIMP CNerithonPropertyPage::GetCheck(int control, BOOL *checked) {
  if (!checked) return E_POINTER;
  if (control != IDC_NERITHON_SEEK_START_END) return E_INVALIDARG;
  *checked = m_bCheckSeekStartEnd;
  return S_OK;
}

STDMETHODIMP CNerithonPropertyPage::SetCheck(int control, BOOL checked) {
  if (control != IDC_NERITHON_SEEK_START_END) return E_INVALIDARG;
  m_bCheckSeekStartEnd = checked ? TRUE : FALSE;
  return S_OK;
}

STDMETHODIMP CNerithonPropertyPage::GetText(int control, LPWSTR *text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (control != IDC_NERITHON_FILENAME) return E_INVALIDARG;
  *text = TaskCopy(m_editFileName.data(), m_editFileName.size());
  return *text ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CNerithonPropertyPage::OnCommand(int control, LPCWSTR path) {
  if (!m_bActive) return S_FALSE;
  SetDirty();
  if (control != IDC_NERITHON_LOAD || !path || !m_pObject) return S_OK;
  IFileSourceFilter *source = nullptr;
  if (FAILED(m_pObject->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source))) || !source)
    return E_NOINTERFACE;
  HRESULT hr = source->Load(path, nullptr);
  source->Release();
  if (hr == S_OK && SUCCEEDED(ReadFileName())) OnActivate();
  return hr;
}

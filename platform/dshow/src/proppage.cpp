#include "dshow/proppage.h"

#include <atomic>
#include <cstring>

#include "win32/win32.h"

namespace {
std::atomic<IDialogHost *> g_host{nullptr};

LPOLESTR TaskCopy(const std::u16string &text) {
  auto *copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}
}  // namespace

IDialogHost *SetDialogHost(IDialogHost *host) { return g_host.exchange(host); }
IDialogHost *GetDialogHost() { return g_host.load(); }

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  IDialogHost *host = g_host;
  return host && dialog ? host->ListMessage(dialog, id, message, wParam, lParam) : CB_ERR;
}
INT_PTR DialogBoxIndirectParamW(const DialogTemplate &dialogTemplate, HWND owner, LPCWSTR caption, IDialogProc *proc) {
  IDialogHost *host = g_host;
  return host ? host->RunModalDialog(dialogTemplate, owner, caption, proc) : -1;
}
BOOL EndDialog(HWND dialog, INT_PTR result) {
  IDialogHost *host = g_host;
  if (!host || !dialog) return FALSE;
  host->EndDialog(dialog, result);
  return TRUE;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  IDialogHost *host = g_host;
  return host && dialog ? host->SetItemText(dialog, id, text) : FALSE;
}
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int max) {
  IDialogHost *host = g_host;
  if (text && max > 0) text[0] = 0;
  return host && dialog ? host->GetItemText(dialog, id, text, max) : 0;
}
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  IDialogHost *host = g_host;
  return host && dialog ? host->CheckButton(dialog, id, check) : FALSE;
}
UINT IsDlgButtonChecked(HWND dialog, int id) {
  IDialogHost *host = g_host;
  return host && dialog ? host->IsButtonChecked(dialog, id) : BST_UNCHECKED;
}
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  IDialogHost *host = g_host;
  if (!host || !dialog) return FALSE;
  for (int id = first; id <= last; ++id)
    if (id != check) host->CheckButton(dialog, id, BST_UNCHECKED);
  return host->CheckButton(dialog, check, BST_CHECKED);
}
BOOL EnableDlgItem(HWND dialog, int id, BOOL enable) {
  IDialogHost *host = g_host;
  return host && dialog ? host->EnableItem(dialog, id, enable) : FALSE;
}

// ---- CBasePropertyPage -------------------------------------------------------------------

CBasePropertyPage::CBasePropertyPage(LPCSTR name, LPUNKNOWN outer, const DialogTemplate *dialogTemplate, LPCWSTR title)
    : CUnknown(name, outer), m_pTemplate(dialogTemplate), m_title(title ? title : u"") {}

CBasePropertyPage::~CBasePropertyPage() {
  if (m_Dlg)
    if (IDialogHost *host = g_host) host->DestroyDialog(m_Dlg);
  if (m_pPageSite) m_pPageSite->Release();
}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite *site) {
  if (site) {
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = site;
    m_pPageSite->AddRef();
  } else {
    if (!m_pPageSite) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO *info) {
  CheckPointer(info, E_POINTER);
  std::memset(info, 0, sizeof(*info));
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = TaskCopy(m_title);
  if (!info->pszTitle) return E_OUTOFMEMORY;
  IDialogHost *host = g_host;
  if (host && m_pTemplate) {
    info->size = host->DialogSize(*m_pTemplate);
  } else if (m_pTemplate) {
    // Without a host: the classic 8-pixel system font (2 pixels per unit).
    info->size.cx = m_pTemplate->cx * 2;
    info->size.cy = m_pTemplate->cy * 2;
  }
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG count, IUnknown **objects) {
  if (count == 1) {
    if (!objects || !objects[0]) return E_POINTER;
    if (m_bObjectSet) OnDisconnect();
    HRESULT hr = OnConnect(objects[0]);
    m_bObjectSet = SUCCEEDED(hr);
    return hr;
  }
  if (count == 0) {
    if (!m_bObjectSet) return E_UNEXPECTED;
    m_bObjectSet = false;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (m_Dlg) return E_UNEXPECTED;
  IDialogHost *host = g_host;
  if (!host || !m_pTemplate) return E_FAIL;
  HWND dialog = host->CreateDialogFromTemplate(*m_pTemplate, parent, this);
  if (!dialog) return E_OUTOFMEMORY;
  m_Dlg = m_hwnd = dialog;
  HRESULT hr = OnActivate();
  if (FAILED(hr)) {
    host->DestroyDialog(dialog);
    m_Dlg = m_hwnd = nullptr;
    return hr;
  }
  if (rect) host->MoveDialog(dialog, *rect);
  host->ShowDialog(dialog, true);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
  if (!m_Dlg) return E_UNEXPECTED;
  HRESULT hr = OnDeactivate();
  if (IDialogHost *host = g_host) host->DestroyDialog(m_Dlg);
  m_Dlg = m_hwnd = nullptr;
  return hr;
}

STDMETHODIMP CBasePropertyPage::Show(UINT cmdShow) {
  if (!m_Dlg) return E_UNEXPECTED;
  if (IDialogHost *host = g_host) host->ShowDialog(m_Dlg, cmdShow != 0);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT rect) {
  CheckPointer(rect, E_POINTER);
  if (!m_Dlg) return E_UNEXPECTED;
  if (IDialogHost *host = g_host) host->MoveDialog(m_Dlg, *rect);
  return S_OK;
}

STDMETHODIMP CBasePropertyPage::Apply() {
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (!m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  if (SUCCEEDED(hr)) {
    m_bDirty = false;
    m_pPageSite->OnStatusChange(PROPPAGESTATUS_CLEAN);
  }
  return hr;
}

void CBasePropertyPage::SetDirty() {
  m_bDirty = true;
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

INT_PTR CBasePropertyPage::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return OnReceiveMessage(dialog, message, wParam, lParam);
}

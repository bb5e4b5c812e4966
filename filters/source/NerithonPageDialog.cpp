#include "filters/source/NerithonPageDialog.h"

#include "win32/win32.h"

namespace {

const DialogTemplate kNerithonPage = {
    NERITHON_PAGE_WIDTH_DLU, NERITHON_PAGE_HEIGHT_DLU, u"System", 10,
    {
        {IDC_NERITHON_FILENAME, DialogControlKind::Edit, u"", 7, 16, 140, 10, DCS_READONLY | DCS_AUTOHSCROLL | DCS_BORDER},
        {-1, DialogControlKind::Static, u"Source FileName:", 7, 7, 64, 8},
        {IDC_NERITHON_SEEK_START_END, DialogControlKind::CheckBox, u"Seek Start-End", 87, 7, 65, 8},
        {IDC_NERITHON_LOAD, DialogControlKind::PushButton, u"Load", 149, 16, 30, 10},
    }};

}  // namespace

CUnknown *CNerithonPageDialog::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  HRESULT hr = S_OK;
  auto *page = new (std::nothrow) CNerithonPageDialog(outer, &hr);
  if (!page) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (FAILED(hr)) {
    delete page;
    if (phr) *phr = hr;
    return nullptr;
  }
  return page;
}

CNerithonPageDialog::CNerithonPageDialog(LPUNKNOWN outer, HRESULT *phr)
    : CBasePropertyPage("Nerithon Property Page", outer, &kNerithonPage, NERITHON_PAGE_TITLE) {
  HRESULT hr = S_OK;
  CUnknown *logic = CNerithonPropertyPage::CreateInstance(nullptr, &hr);
  if (!logic) {
    *phr = FAILED(hr) ? hr : E_OUTOFMEMORY;
    return;
  }
  logic->NonDelegatingAddRef();
  logic->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void **>(&m_pLogic));
  logic->NonDelegatingQueryInterface(IID_IPageControlState, reinterpret_cast<void **>(&m_pControls));
  logic->NonDelegatingRelease();
  if (!m_pLogic || !m_pControls) *phr = E_NOINTERFACE;
}

CNerithonPageDialog::~CNerithonPageDialog() {
  if (m_pControls) m_pControls->Release();
  if (m_pLogic) m_pLogic->Release();
}

HRESULT CNerithonPageDialog::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IPageControlState) {
    CheckPointer(ppv, E_POINTER);
    m_pControls->AddRef();
    *ppv = m_pControls;
    return S_OK;
  }
  return CBasePropertyPage::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CNerithonPageDialog::SetPageSite(IPropertyPageSite *site) {
  HRESULT hr = CBasePropertyPage::SetPageSite(site);
  if (FAILED(hr)) return hr;
  return m_pLogic->SetPageSite(site);
}

STDMETHODIMP CNerithonPageDialog::Activate(HWND parent, LPCRECT rect, BOOL modal) {
  if (!GetDialogHost()) return m_pLogic->Activate(parent, rect, modal);
  return CBasePropertyPage::Activate(parent, rect, modal);
}

STDMETHODIMP CNerithonPageDialog::Deactivate() {
  if (!m_Dlg) return m_pLogic->Deactivate();
  return CBasePropertyPage::Deactivate();
}

STDMETHODIMP CNerithonPageDialog::Apply() {
  if (m_Dlg) TakeCheck();
  HRESULT hr = m_pLogic->Apply();
  if (m_Dlg) ShowControls();
  return hr;
}

HRESULT CNerithonPageDialog::OnConnect(IUnknown *object) { return m_pLogic->SetObjects(1, &object); }

HRESULT CNerithonPageDialog::OnDisconnect() {
  m_bActive = false;
  return m_pLogic->SetObjects(0, nullptr);
}

void CNerithonPageDialog::ShowControls() {
  BOOL checked = FALSE;
  m_pControls->GetCheck(IDC_NERITHON_SEEK_START_END, &checked);
  CheckDlgButton(m_Dlg, IDC_NERITHON_SEEK_START_END, checked ? BST_CHECKED : BST_UNCHECKED);
  LPWSTR name = nullptr;
  if (SUCCEEDED(m_pControls->GetText(IDC_NERITHON_FILENAME, &name))) {
    SetDlgItemTextW(m_Dlg, IDC_NERITHON_FILENAME, name);
    CoTaskMemFree(name);
  }
}

void CNerithonPageDialog::TakeCheck() {
  m_pControls->SetCheck(IDC_NERITHON_SEEK_START_END, IsDlgButtonChecked(m_Dlg, IDC_NERITHON_SEEK_START_END) == BST_CHECKED);
}

HRESULT CNerithonPageDialog::OnActivate() {
  HRESULT hr = m_pLogic->Activate(m_Dlg, nullptr, TRUE);
  if (FAILED(hr)) return hr;
  m_bActive = true;
  ShowControls();
  return S_OK;
}

HRESULT CNerithonPageDialog::OnDeactivate() {
  m_bActive = false;
  TakeCheck();
  return m_pLogic->Deactivate();
}

HRESULT CNerithonPageDialog::OnApplyChanges() { return Apply(); }

INT_PTR CNerithonPageDialog::OnReceiveMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_COMMAND || !m_bActive) return CBasePropertyPage::OnReceiveMessage(dialog, message, wParam, lParam);
  const int id = LOWORD(wParam);
  TakeCheck();  // the logic marks itself dirty and tells the site
  if (id != IDC_NERITHON_LOAD) {
    m_pControls->OnCommand(id, nullptr);
    return 1;
  }
  WCHAR path[MAX_PATH] = {};
  IDialogHost *host = GetDialogHost();
  if (!host || !host->GetOpenFileName(dialog, path, MAX_PATH, nullptr)) {
    m_pControls->OnCommand(id, nullptr);  // cancelled
    return 1;
  }
  // On success the logic re-reads the file name; a failed load leaves it.
  m_pControls->OnCommand(id, path);
  ShowControls();
  return 1;
}

// The dialog of the source filter's property page: the page served under
// CLSID_NerithonPropertyPage. It shows dialog 101 through the platform's page
// class over dialog templates and leaves the page's logic to
// CNerithonPropertyPage (NerithonPropertyPage.h), which it drives through
// IPropertyPage and IPageControlState: the dialog's controls mirror the
// logic's control values, and its WM_COMMAND notifications (with the file
// chosen in the open-file dialog for "Load") are handed on. Without the GUI
// layer's dialog host the page works windowless, as the logic alone does,
// and IPageControlState reaches the logic's control values.
#pragma once

#include "dshow/proppage.h"
#include "filters/source/NerithonPropertyPage.h"

class CNerithonPageDialog : public CBasePropertyPage {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // The logic keeps the dirty state and talks to the site itself.
  STDMETHODIMP SetPageSite(IPropertyPageSite *site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP IsPageDirty() override { return m_pLogic->IsPageDirty(); }
  STDMETHODIMP Apply() override;

 protected:
  HRESULT OnConnect(IUnknown *object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  CNerithonPageDialog(LPUNKNOWN outer, HRESULT *phr);
  ~CNerithonPageDialog() override;
  void ShowControls();
  void TakeCheck();

  IPropertyPage *m_pLogic = nullptr;
  IPageControlState *m_pControls = nullptr;
  bool m_bActive = false;
};

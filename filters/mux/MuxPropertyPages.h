// The multiplexer's two property pages: the output type and options page
// ("Multiplex Property Page") and the per-input monitor page ("Multiplex
// Noniter Property Page"). Both talk to the filter only through its property
// sets; their dialogs come from the platform's page class over dialog
// templates (the GUI layer shows them; without it they still connect and
// apply).
#pragma once

#include <mutex>

#include "dshow/proppage.h"

enum : int {
  IDD_MUX_PAGE = 101,
  IDD_MUX_MONITOR = 104,
  IDC_MUX_ELEMENTARY = 1000,
  IDC_MUX_MPEG1 = 1001,
  IDC_MUX_MPEG2PS = 1002,
  IDC_MUX_MPEG2TS = 1003,
  IDC_MUX_RATE = 1004,
  IDC_MUX_REFER_TIMESTAMP = 1009,
  IDC_MUX_MONITOR_LIST = 1013,
  IDC_MUX_FORCE_CALCULATE = 1014,
};

class CMultiplexPropertyPage : public CBasePropertyPage {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }

 protected:
  HRESULT OnConnect(IUnknown *object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  explicit CMultiplexPropertyPage(LPUNKNOWN outer);
  ~CMultiplexPropertyPage() override;
  void Load();
  void Write();

  IKsPropertySet *m_pProps = nullptr;
  DWORD m_outputType = 0;
  BYTE m_vcdPacking = 0, m_dvdPacking = 0;
  DWORD m_muxRate = 0, m_allowedTypes = 0;
  BYTE m_referTimeStamp = 0, m_forceCalculateAll = 0;
  BYTE m_controlsLoaded = 0;
};

// Threading: the multiplexer's notifier thread applies (refreshes) this page
// after every delivery step while the frame connects, activates,
// deactivates and disconnects it on the user-interface thread. Those calls
// and Apply share the page lock, and an Apply on a disconnected page returns
// at once, so a refresh never runs against objects, a site or a dialog that
// are going. The filter is told of the disconnection and released outside
// the lock: its notifier may be waiting for the lock in an Apply.
class CMultiplexMonitorPage : public CBasePropertyPage {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  // Every Apply refreshes and the page stays dirty: it never reports itself
  // clean, not even for a moment (the frame would grey its Apply button).
  STDMETHODIMP Apply() override;
  STDMETHODIMP SetPageSite(IPropertyPageSite *site) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown **objects) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;

 protected:
  HRESULT OnConnect(IUnknown *object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnApplyChanges() override;

 private:
  explicit CMultiplexMonitorPage(LPUNKNOWN outer);
  ~CMultiplexMonitorPage() override;
  HRESULT Disconnect();

  IKsPropertySet *m_pProps = nullptr;
  std::mutex m_lock;  // see the class comment
};

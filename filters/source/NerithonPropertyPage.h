// The source filter's property page: shows the loaded file, loads another one
// and switches MPEGCTRL_PROPERTY_SEEK_START_END.
//
// The page keeps the state of its dialog's controls itself (the file-name
// edit 1000, the "Seek Start-End" check box 1001, the "Load" button 1002), so
// its logic runs without a window: a dialog, once shown, mirrors these
// values and forwards its WM_COMMAND notifications through
// IPageControlState::OnCommand. Without a window the open-file dialog of
// "Load" is replaced by the path handed to OnCommand.
//
// Threading: the page lives on the caller's (user-interface) thread; it
// calls the filter's control set, which takes no filter lock.
#pragma once

#include "dshow/streams.h"

// Dialog resource of the page and its controls.
enum : int {
  IDD_NERITHON_PAGE = 101,
  IDC_NERITHON_FILENAME = 1000,
  IDC_NERITHON_SEEK_START_END = 1001,
  IDC_NERITHON_LOAD = 1002,
};
inline constexpr int NERITHON_PAGE_WIDTH_DLU = 187;
inline constexpr int NERITHON_PAGE_HEIGHT_DLU = 99;
#define NERITHON_PAGE_TITLE u"Quorbelline Mpeg File Source"

// The controls of the page's dialog, as values.
DEFINE_GUID(IID_IPageControlState, 0xBEF8BC38, 0x91C1, 0x4FFA, 0x8E, 0x33, 0x80, 0xB5, 0x5C, 0xFD, 0x1D, 0xF2);
struct IPageControlState : public IUnknown {
  // The check state of a check box (0 or 1); E_INVALIDARG for other controls.
  STDMETHOD(GetCheck)(int control, BOOL *checked) PURE;
  STDMETHOD(SetCheck)(int control, BOOL checked) PURE;
  // The text of an edit control as task memory the caller frees.
  STDMETHOD(GetText)(int control, LPWSTR *text) PURE;
  // A WM_COMMAND from a control. For IDC_NERITHON_LOAD, path stands for the
  // file chosen in the open-file dialog (null: the dialog was cancelled).
  STDMETHOD(OnCommand)(int control, LPCWSTR path) PURE;
};

class CNerithonPropertyPage : public CUnknown, public IPropertyPage, public IPageControlState {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IPropertyPage
  STDMETHODIMP SetPageSite(IPropertyPageSite *site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO *info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown **objects) override;
  STDMETHODIMP Show(UINT cmdShow) override;
  STDMETHODIMP Move(LPCRECT rect) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR helpDir) override;
  STDMETHODIMP TranslateAccelerator(MSG *msg) override;

  // IPageControlState
  STDMETHODIMP GetCheck(int control, BOOL *checked) override;
  STDMETHODIMP SetCheck(int control, BOOL checked) override;
  STDMETHODIMP GetText(int control, LPWSTR *text) override;
  STDMETHODIMP OnCommand(int control, LPCWSTR path) override;

 private:
  CNerithonPropertyPage(LPUNKNOWN outer, HRESULT *phr);
  ~CNerithonPropertyPage() override;

  HRESULT OnConnect(IUnknown *object);
  HRESULT OnDisconnect();
  HRESULT OnActivate();
  HRESULT OnDeactivate();
  HRESULT OnApplyChanges();
  HRESULT ReadFileName();
  void SetDirty();

  IPropertyPageSite *m_pSite = nullptr;
  IKsPropertySet *m_pProps = nullptr;  // null while disconnected
  IUnknown *m_pObject = nullptr;        // the filter, for IFileSourceFilter
  LPWSTR m_pwszFileName = nullptr;      // task memory
  BYTE m_bSeekStartEnd = 1;
  bool m_bActive = false;
  bool m_bDirty = false;
  // The dialog's controls.
  BOOL m_bCheckSeekStartEnd = FALSE;
  std::u16string m_editFileName;
};

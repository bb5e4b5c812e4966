// Property pages over dialog templates, and the dialog seam.
//
// The engine knows no window toolkit. A page describes its dialog as a
// template (controls by id, kind, text and rectangle in dialog units) and
// talks to the dialog through the Win32-style functions below; the GUI layer
// (platform/vcl) installs the IDialogHost that makes real dialogs of the
// templates and answers those functions. Without a host (engine tests, a
// program without GUI) no dialog is made: Activate fails with E_FAIL and
// the control functions answer FALSE / 0.
//
// CBasePropertyPage (the platform base class of a filter's page):
//   Subclasses give the template and title to the constructor and override
//   what they need:
//     OnConnect(IUnknown*)     SetObjects(1, ...): take the filter's interfaces.
//     OnDisconnect()           SetObjects(0, ...): release them.
//     OnActivate()             the dialog exists (m_Dlg): fill the controls.
//     OnDeactivate()           before the dialog goes.
//     OnApplyChanges()         Apply with the page dirty.
//     OnReceiveMessage(...)    every message of the dialog (WM_COMMAND from
//                              its controls); the default answers 0.
//   Defaults: each answers S_OK (OnReceiveMessage: 0). Apply runs
//   OnApplyChanges only while dirty and then clears the dirty flag (and tells
//   the site PROPPAGESTATUS_CLEAN). SetDirty marks it and tells the site
//   PROPPAGESTATUS_DIRTY.
//   Threading: IPropertyPage is called on the user-interface thread. The
//   control functions may be called from any thread: the host runs them on
//   the user-interface thread and the caller waits (a page refreshed from a
//   streaming thread, like the multiplexer's monitor page).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dshow/unknown.h"
#include "dshow/interfaces.h"

// ---- Dialog templates ---------------------------------------------------------------------
enum class DialogControlKind {
  Static,
  Edit,
  CheckBox,     // auto check box
  RadioButton,  // auto radio button; a group runs from one with `group` to the next
  PushButton,
  GroupBox,
  ListView,     // report view
  Picture,      // a bitmap (text: its resource name, shown as a frame)
  ComboBox,     // drop-down list
  ListBox,      // single selection; sorted with DCS_SORT
};

// Control styles the templates use.
enum : DWORD {
  DCS_READONLY = 0x0001,    // edit
  DCS_GROUP = 0x0002,       // first control of a group (radio buttons)
  DCS_HIDDEN = 0x0004,      // not visible
  DCS_DISABLED = 0x0008,
  DCS_BORDER = 0x0010,
  DCS_AUTOHSCROLL = 0x0020,
  DCS_SORT = 0x0040,        // list box: items in string order
};

struct DialogControl {
  int id;  // -1 for controls the page never addresses
  DialogControlKind kind;
  const char16_t *text;
  short x, y, cx, cy;  // dialog units
  DWORD style = 0;
};

struct DialogTemplate {
  short cx, cy;              // dialog units
  const char16_t *fontName;  // e.g. u"System"; the host maps it to the GUI font
  short fontSize;            // points
  std::vector<DialogControl> controls;
};

// A dialog's owner receives its messages.
struct IDialogProc {
  // WM_INITDIALOG once the controls exist; WM_COMMAND (wParam:
  // MAKEWPARAM(id, BN_CLICKED, EN_CHANGE or CBN_/LBN_SELCHANGE), lParam: the
  // control's window; a modal dialog's Enter and Escape give IDOK and
  // IDCANCEL with the code BN_CLICKED).
  virtual INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IDialogProc() = default;
};

// What the GUI layer provides. All calls may come from any thread.
struct IDialogHost {
  // A child dialog of parent (an HWND of the GUI layer) made from the
  // template; null on failure. The dialog sends its messages to proc until
  // DestroyDialog.
  virtual HWND CreateDialogFromTemplate(const DialogTemplate &dialogTemplate, HWND parent, IDialogProc *proc) = 0;
  virtual void DestroyDialog(HWND dialog) = 0;
  // Pixels of a template's size (dialog units through the font's metrics).
  virtual SIZE DialogSize(const DialogTemplate &dialogTemplate) = 0;
  virtual void ShowDialog(HWND dialog, bool show) = 0;
  virtual void MoveDialog(HWND dialog, const RECT &rect) = 0;
  // Control access by id.
  virtual BOOL SetItemText(HWND dialog, int id, LPCWSTR text) = 0;
  virtual UINT GetItemText(HWND dialog, int id, LPWSTR text, int max) = 0;
  virtual BOOL CheckButton(HWND dialog, int id, UINT check) = 0;
  virtual UINT IsButtonChecked(HWND dialog, int id) = 0;
  virtual BOOL EnableItem(HWND dialog, int id, BOOL enable) = 0;
  virtual BOOL IsItemEnabled(HWND dialog, int id) = 0;
  // List views in report view.
  virtual int ListViewInsertColumn(HWND dialog, int id, int column, LPCWSTR text, int width) = 0;
  virtual int ListViewInsertItem(HWND dialog, int id, int item, LPCWSTR text) = 0;
  virtual BOOL ListViewSetItemText(HWND dialog, int id, int item, int column, LPCWSTR text) = 0;
  virtual BOOL ListViewDeleteAllItems(HWND dialog, int id) = 0;
  virtual int ListViewItemCount(HWND dialog, int id) = 0;
  virtual UINT ListViewGetItemText(HWND dialog, int id, int item, int column, LPWSTR text, int max) = 0;
  // The open-file dialog (explorer style): path in/out, MAX_PATH characters.
  // FALSE when cancelled.
  virtual BOOL GetOpenFileName(HWND owner, LPWSTR path, DWORD max, LPCWSTR filter) = 0;
  // A modal dialog over owner (null: the program's active window), with
  // caption; returns the result given to EndDialog, -1 when none was made.
  // The dialog stays until its proc calls EndDialog.
  virtual INT_PTR RunModalDialog(const DialogTemplate &, HWND /*owner*/, LPCWSTR /*caption*/, IDialogProc *) {
    return -1;
  }
  virtual void EndDialog(HWND /*dialog*/, INT_PTR /*result*/) {}
  // Combo and list boxes: the CB_ and LB_ messages (add, reset, get and set
  // the selection, count, text of an item); see SendDlgItemMessageW.
  virtual LRESULT ListMessage(HWND /*dialog*/, int /*id*/, UINT /*message*/, WPARAM, LPARAM) { return -1; }

 protected:
  ~IDialogHost() = default;
};

// Installs the host (null removes it); returns the previous one.
IDialogHost *SetDialogHost(IDialogHost *host);
IDialogHost *GetDialogHost();

// The dialog messages a page receives (same values as the GUI layer's).
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#ifndef BN_CLICKED
#define BN_CLICKED 0
#define EN_CHANGE 0x0300
#endif

// Combo and list boxes.
#ifndef CB_ADDSTRING
#define CB_ADDSTRING 0x0143
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_RESETCONTENT 0x014B
#define CB_SETCURSEL 0x014E
#define CBN_SELCHANGE 1
#define LB_ADDSTRING 0x0180
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETCOUNT 0x018B
#define LBN_SELCHANGE 1
#define CB_ERR (-1)
#define LB_ERR (-1)
#endif

#ifndef BST_UNCHECKED
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#endif

// The Win32 names over the host.
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int max);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and unchecks the other radio buttons first..last.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
BOOL EnableDlgItem(HWND dialog, int id, BOOL enable);
// The CB_ and LB_ messages above (CB_GETLBTEXT / LB_GETTEXT: lParam a buffer
// of 256 characters); CB_ERR without a host.
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// A modal dialog from the template (see IDialogHost::RunModalDialog); -1
// without a host.
INT_PTR DialogBoxIndirectParamW(const DialogTemplate &dialogTemplate, HWND owner, LPCWSTR caption, IDialogProc *proc);
BOOL EndDialog(HWND dialog, INT_PTR result);

// ---- CBasePropertyPage -----------------------------------------------------------------------
class CBasePropertyPage : public IPropertyPage, public CUnknown, public IDialogProc {
 public:
  // dialogTemplate and title must outlive the page (static data).
  CBasePropertyPage(LPCSTR name, LPUNKNOWN outer, const DialogTemplate *dialogTemplate, LPCWSTR title);
  ~CBasePropertyPage() override;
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
  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG *) override { return E_NOTIMPL; }

  // IDialogProc: hands every message to OnReceiveMessage.
  INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

  HWND DialogWindow() const { return m_Dlg; }

 protected:
  virtual HRESULT OnConnect(IUnknown *) { return S_OK; }
  virtual HRESULT OnDisconnect() { return S_OK; }
  virtual HRESULT OnActivate() { return S_OK; }
  virtual HRESULT OnDeactivate() { return S_OK; }
  virtual HRESULT OnApplyChanges() { return S_OK; }
  virtual INT_PTR OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }
  void SetDirty();

  HWND m_Dlg = nullptr;
  HWND m_hwnd = nullptr;  // the same dialog, under the base class's other name
  IPropertyPageSite *m_pPageSite = nullptr;
  // The monitor page is applied from the multiplexer's notifier thread while
  // the frame asks IsPageDirty on the UI thread.
  std::atomic<bool> m_bDirty{false};
  bool m_bObjectSet = false;
  const DialogTemplate *m_pTemplate;
  std::u16string m_title;
};

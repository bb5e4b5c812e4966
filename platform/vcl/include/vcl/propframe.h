// Property frames and the dialog host of the graph layer's property pages.
//
// InstallDialogHost makes the dialog templates of CBasePropertyPage
// (dshow/proppage.h) real Qt widgets: every control at its rectangle in
// dialog units converted through the font's metrics (horizontal units of a
// quarter of the average character width, vertical of an eighth of the
// height, as Windows does), clicks and edits reported to the page as
// WM_COMMAND, control calls from other threads run on the user-interface
// thread (the caller waits; see vcl::CallOnUiThread).
//
// TPropertyFrame is the dialog the platform's OleCreatePropertyFrame shows:
// a tab per page, OK / Cancel / Apply. The page of the current tab is
// active; switching tabs deactivates the one left. OK applies every dirty
// page and closes with mrOk; Cancel closes with mrCancel; Apply applies the
// dirty pages and is enabled while one is dirty.
#pragma once

#include <QString>
#include <vector>

#include "dshow/proppage.h"
#include "vcl/forms.h"

class QPushButton;
class QTabWidget;

namespace vcl {

// Installs the Qt dialog host once (later calls do nothing).
void InstallDialogHost();
// The control widget of a host dialog (tests, screenshots); null if none.
QWidget *DialogItem(HWND dialog, int id);

class TPropertyFrame : public TForm {
  Q_OBJECT
 public:
  TPropertyFrame(QWidget *parent, const QString &caption, const std::vector<IUnknown *> &objects,
                 const std::vector<CLSID> &pages);
  ~TPropertyFrame() override;
  // Creates and connects the pages; the first failure is returned (the frame
  // then shows the pages made so far).
  HRESULT Result() const { return m_result; }

  int PageCount() const { return static_cast<int>(m_pages.size()); }
  IPropertyPage *Page(int index) const { return m_pages[index].page; }
  QWidget *PageArea(int index) const { return m_pages[index].area; }
  HWND PageDialog(int index) const;  // the dialog the page made, while active
  void SelectPage(int index);
  QPushButton *OkButton() const { return m_ok; }
  QPushButton *CancelButton() const { return m_cancel; }
  QPushButton *ApplyButton() const { return m_apply; }
  HRESULT ApplyAll();

 private:
  class TSite;
  struct Entry {
    IPropertyPage *page = nullptr;
    QWidget *area = nullptr;
    TSite *site = nullptr;
    bool active = false;
  };
  void ActivatePage(int index);
  void DeactivatePage(int index);
  void StatusChanged();
  void Close(int result);

  std::vector<Entry> m_pages;
  std::vector<IUnknown *> m_objects;
  QTabWidget *m_tabs = nullptr;
  QPushButton *m_ok = nullptr, *m_cancel = nullptr, *m_apply = nullptr;
  HRESULT m_result = S_OK;
  int m_current = -1;
  bool m_closing = false;
};

// The platform's property frame: modal, returns when closed. S_OK, or the
// first failure creating a page (E_INVALIDARG without pages).
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount, IUnknown **objects,
                               ULONG pageCount, const CLSID *pages, LCID locale, DWORD reserved, void *reserved2);

}  // namespace vcl

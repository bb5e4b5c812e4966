/*
 * Shows COM property pages as tabs of a Qt dialog with OK, Cancel and Apply buttons, editing the
 * same set of objects. The constructor keeps a reference on each object, creates each page from
 * its class id, gives it a TSite, the objects and a tab area, and keeps the first failing HRESULT
 * in m_result. Changing tabs deactivates the previous page and activates the new one. A page's
 * status change reaches StatusChanged through its site, and StatusChanged enables Apply while any
 * page is dirty. Close and the destructor set m_closing before pages are deactivated, so tab
 * changes during teardown activate nothing.
 */
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <atomic>

#include "vcl/messages.h"
#include "vcl/propframe.h"
#include "win32/win32.h"

namespace vcl {

// The frame's side of each page. Lives as long as the frame; the page holds
// a reference while its site is set.
class TPropertyFrame::TSite : public IPropertyPageSite {
 public:
  // m_frame is a plain pointer that Detach clears when the frame is destroyed, since a page may
  // keep the site longer than the frame lives.
  explicit TSite(TPropertyFrame *frame) : m_frame(frame) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
      *ppv = static_cast<IPropertyPageSite *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the frame's own reference, which the destructor gives up after
  // Detach.
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  // Pages may report from any thread (a monitor page refreshed by its filter).
  STDMETHODIMP OnStatusChange(DWORD) override {
    // The QPointer drops the queued call if the frame is gone before it runs, and the queued
    // connection runs StatusChanged on the frame's thread.
    QPointer<TPropertyFrame> frame(m_frame);
    if (frame) QMetaObject::invokeMethod(frame, [frame] { if (frame) frame->StatusChanged(); }, Qt::QueuedConnection);
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID *locale) override {
    if (!locale) return E_POINTER;
    *locale = 0x0409;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown **container) override {
    // The out pointer is cleared so a caller that ignores E_NOTIMPL does not read an old value.
    if (container) *container = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateAccelerator(MSG *) override { return E_NOTIMPL; }
  void Detach() { m_frame = nullptr; }

 private:
  std::atomic<ULONG> m_refs{1};
  TPropertyFrame *m_frame;
};

TPropertyFrame::TPropertyFrame(QWidget *parent, const QString &caption, const std::vector<IUnknown *> &objects,
                               const std::vector<CLSID> &pages)
    : TForm(parent), m_objects(objects) {
  InstallDialogHost();
  setWindowTitle(caption);
  // Null entries are skipped here but still passed to SetObjects.
  for (IUnknown *o : m_objects)
    if (o) o->AddRef();
  auto *layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  layout->addWidget(m_tabs);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_apply = new QPushButton(QStringLiteral("&Apply"), this);
  m_ok->setDefault(true);
  m_apply->setEnabled(false);
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_apply);
  layout->addLayout(buttons);
  // The window closes with mrOk even when ApplyAll returns a failure.
  connect(m_ok, &QPushButton::clicked, this, [this] {
    ApplyAll();
    Close(mrOk);
  });
  connect(m_cancel, &QPushButton::clicked, this, [this] { Close(mrCancel); });
  connect(m_apply, &QPushButton::clicked, this, [this] { ApplyAll(); });

  QSize biggest(0, 0);
  for (const CLSID &clsid : pages) {
    IPropertyPage *page = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, reinterpret_cast<void **>(&page));
    if (FAILED(hr) || !page) {
      // Only the first failure is kept, and a page that cannot be created gets no tab, so tab
      // indices match m_pages indices.
      if (SUCCEEDED(m_result)) m_result = FAILED(hr) ? hr : E_NOINTERFACE;
      continue;
    }
    Entry e;
    e.page = page;
    e.site = new TSite(this);
    page->SetPageSite(e.site);
    hr = page->SetObjects(static_cast<ULONG>(m_objects.size()), m_objects.data());
    if (FAILED(hr) && SUCCEEDED(m_result)) m_result = hr;
    PROPPAGEINFO info{};
    // The fallback title counts pages already added: with the first class id failing, the next
    // page that succeeds gets "Page 1".
    QString title = QStringLiteral("Page %1").arg(m_pages.size() + 1);
    if (SUCCEEDED(page->GetPageInfo(&info))) {
      if (info.pszTitle) title = QString::fromUtf16(info.pszTitle);
      // The page allocates these strings with the COM task allocator, so the frame frees them even
      // when the title is unused.
      CoTaskMemFree(info.pszTitle);
      CoTaskMemFree(info.pszDocString);
      CoTaskMemFree(info.pszHelpFile);
      biggest = biggest.expandedTo(QSize(info.size.cx, info.size.cy));
    }
    e.area = new QWidget;
    m_tabs->addTab(e.area, title);
    m_pages.push_back(e);
  }
  for (Entry &e : m_pages) e.area->setMinimumSize(biggest);
  // This is connected after the pages are added, so the tab changes made by addTab do not reach
  // the handler.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
    if (m_closing) return;
    if (m_current >= 0 && m_current != index) DeactivatePage(m_current);
    ActivatePage(index);
  });
  // Without this call the first page would stay inactive, because no currentChanged reaches the
  // handler for it.
  if (!m_pages.empty()) ActivatePage(0);
}

TPropertyFrame::~TPropertyFrame() {
  m_closing = true;
  for (int i = 0; i < PageCount(); ++i) {
    DeactivatePage(i);
    // Each page first loses its objects and then its site. Detach runs before the frame's last
    // Release, so a status report still in flight queues nothing.
    m_pages[i].page->SetObjects(0, nullptr);
    m_pages[i].page->SetPageSite(nullptr);
    m_pages[i].page->Release();
    m_pages[i].site->Detach();
    m_pages[i].site->Release();
  }
  for (IUnknown *o : m_objects)
    if (o) o->Release();
}

HWND TPropertyFrame::PageDialog(int index) const {
  // The page's dialog is the one host dialog inside its area.
  for (QObject *child : m_pages[index].area->children())
    if (auto *w = qobject_cast<QWidget *>(child)) return HandleOf(w);
  return nullptr;
}

void TPropertyFrame::ActivatePage(int index) {
  // An index out of range or a page already active is ignored, so Activate is never called twice
  // without a Deactivate between.
  if (index < 0 || index >= PageCount() || m_pages[index].active) return;
  RECT r{0, 0, m_pages[index].area->width(), m_pages[index].area->height()};
  HRESULT hr = m_pages[index].page->Activate(HandleOf(m_pages[index].area), &r, TRUE);
  // A page whose Activate failed stays inactive, so Deactivate is never called on it, but it still
  // becomes m_current.
  m_pages[index].active = SUCCEEDED(hr);
  m_current = index;
}

void TPropertyFrame::DeactivatePage(int index) {
  if (index < 0 || index >= PageCount() || !m_pages[index].active) return;
  m_pages[index].page->Deactivate();
  m_pages[index].active = false;
}

// Going through the tab widget lets the currentChanged handler do the deactivation and activation.
void TPropertyFrame::SelectPage(int index) { m_tabs->setCurrentIndex(index); }

void TPropertyFrame::StatusChanged() {
  bool dirty = false;
  // Only S_OK means dirty. S_FALSE and errors count as clean.
  for (Entry &e : m_pages) dirty |= e.page->IsPageDirty() == S_OK;
  m_apply->setEnabled(dirty);
}

HRESULT TPropertyFrame::ApplyAll() {
  HRESULT result = S_OK;
  for (Entry &e : m_pages) {
    // Later pages are still applied after a failure, and only the first failing HRESULT is
    // returned.
    if (e.page->IsPageDirty() != S_OK) continue;
    HRESULT hr = e.page->Apply();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  StatusChanged();
  return result;
}

void TPropertyFrame::Close(int result) {
  // Pages leave before the frame closes, as the platform's frame does.
  m_closing = true;
  for (int i = 0; i < PageCount(); ++i) DeactivatePage(i);
  SetModalResult(result);
  // A modal frame is left to SetModalResult. done is called only for a visible frame shown without
  // a modal loop.
  if (isVisible() && !isModal()) done(result);
}

HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount, IUnknown **objects,
                               ULONG pageCount, const CLSID *pages, LCID, DWORD, void *) {
  if (pageCount == 0 || !pages) return E_INVALIDARG;
  if (objectCount && !objects) return E_POINTER;
  std::vector<IUnknown *> list(objects, objects + objectCount);
  std::vector<CLSID> clsids(pages, pages + pageCount);
  // The locale and the reserved arguments are ignored. The frame lives on the stack and releases
  // its pages and objects when this function returns.
  TPropertyFrame frame(WidgetFromHwnd(owner), caption ? QString::fromUtf16(caption) : QString(), list, clsids);
  // With no page created, the first recorded creation error is returned, with E_FAIL as the
  // fallback.
  if (frame.PageCount() == 0) return FAILED(frame.Result()) ? frame.Result() : E_FAIL;
  frame.move(static_cast<int>(x), static_cast<int>(y));
  frame.ShowModal();
  // S_OK is returned whether the user chose OK or Cancel, and whether or not some pages failed.
  return S_OK;
}

}  // namespace vcl

/*
 * Two property pages for the multiplexer, each reaching it only through IKsPropertySet. The
 * settings page loads the filter's values into members on connect and shows them on activate. On
 * apply or deactivate it writes the dialog back and reloads, so the controls end up showing what
 * the filter kept. The monitor page registers itself with the filter on connect so the filter can
 * call its Apply from another thread; each Apply rereads buffer use, lock state and thread id for
 * every input into the list view. The monitor page's mutex keeps those calls apart from the site,
 * object and activation calls.
 */
#include "filters/mux/MuxPropertyPages.h"

#include <cstdio>
#include <string>

#include "filters/mux/MuxControl.h"
#include "win32/win32.h"

namespace {

// The four radios come in the order of the output-type bits 1, 2, 4 and 8 that OnActivate and
// Write map them to.
const DialogTemplate kMuxPage = {
    234, 120, u"System", 10,
    {
        {-1, DialogControlKind::GroupBox, u"Stream Type", 7, 4, 150, 66},
        {IDC_MUX_ELEMENTARY, DialogControlKind::RadioButton, u"Elementary", 14, 15, 136, 10, DCS_GROUP},
        {IDC_MUX_MPEG1, DialogControlKind::RadioButton, u"MPEG 1 [ISO 11172]", 14, 28, 136, 10},
        {IDC_MUX_MPEG2PS, DialogControlKind::RadioButton, u"MPEG 2 [ISO13818 PS]", 14, 41, 136, 10},
        {IDC_MUX_MPEG2TS, DialogControlKind::RadioButton, u"MPEG 2 TS [ISO13818 TS]", 14, 54, 136, 10},
        {-1, DialogControlKind::Static, u"Program Mux Rate:", 7, 78, 70, 8, DCS_GROUP},
        {IDC_MUX_RATE, DialogControlKind::Edit, u"", 80, 76, 77, 12, DCS_READONLY | DCS_BORDER},
        {IDC_MUX_REFER_TIMESTAMP, DialogControlKind::CheckBox, u"Refer Original Time Stamp", 7, 94, 150, 10},
        {IDC_MUX_FORCE_CALCULATE, DialogControlKind::CheckBox, u"Force Calculate All", 7, 106, 150, 10, DCS_HIDDEN},
        {-1, DialogControlKind::Picture, u"103", 164, 8, 63, 62},
    }};

const DialogTemplate kMonitorPage = {
    187, 99, u"System", 10, {{IDC_MUX_MONITOR_LIST, DialogControlKind::ListView, u"", 7, 7, 173, 85, DCS_BORDER}}};

// Reads one setting at instance 0. The result is passed on, and the size the filter returns is
// discarded.
HRESULT GetValue(IKsPropertySet *props, DWORD id, void *value, DWORD size) {
  DWORD returned = 0;
  return props->Get(PROPSETID_MpegMuxSettings, id, nullptr, 0, value, size, &returned);
}

// Widens byte by byte, which is enough for the ASCII digits and percent signs it is given here.
std::u16string Utf16(const char *text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

}  // namespace

// ---- CMultiplexPropertyPage ---------------------------------------------------------------

CUnknown *CMultiplexPropertyPage::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  // On success phr is left untouched; on failure it gets E_OUTOFMEMORY and null is returned.
  auto *page = new (std::nothrow) CMultiplexPropertyPage(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CMultiplexPropertyPage::CMultiplexPropertyPage(LPUNKNOWN outer)
    : CBasePropertyPage("Multiplex Property Page", outer, &kMuxPage, u"Quorbelline Mpeg Multiplex") {}

CMultiplexPropertyPage::~CMultiplexPropertyPage() {
  if (m_pProps) m_pProps->Release();
}

void CMultiplexPropertyPage::Load() {
  // Results are not checked: a value the filter does not give keeps its last one.
  GetValue(m_pProps, MPEGMUX_PROPERTY_OUTPUT_TYPE, &m_outputType, 4);
  GetValue(m_pProps, MPEGMUX_PROPERTY_VCD_PACKING, &m_vcdPacking, 1);
  GetValue(m_pProps, MPEGMUX_PROPERTY_DVD_PACKING, &m_dvdPacking, 1);
  // The mux rate and allowed types are read-only and are only shown, never written back.
  GetValue(m_pProps, MPEGMUX_PROPERTY_MUX_RATE, &m_muxRate, 4);
  GetValue(m_pProps, MPEGMUX_PROPERTY_ALLOWED_TYPES, &m_allowedTypes, 4);
  GetValue(m_pProps, MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP, &m_referTimeStamp, 1);
  GetValue(m_pProps, MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL, &m_forceCalculateAll, 1);
}

// A previous interface is released only after the new one is obtained. m_controlsLoaded is cleared
// so WM_COMMAND messages are ignored until OnActivate has filled the controls.
HRESULT CMultiplexPropertyPage::OnConnect(IUnknown *object) {
  IKsPropertySet *props = nullptr;
  if (FAILED(object->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props)
    return E_NOINTERFACE;
  if (m_pProps) m_pProps->Release();
  m_pProps = props;
  Load();
  m_controlsLoaded = 0;
  return S_OK;
}

HRESULT CMultiplexPropertyPage::OnDisconnect() {
  if (!m_pProps) return E_UNEXPECTED;
  m_pProps->Release();
  m_pProps = nullptr;
  return S_OK;
}

// Each type's radio is enabled only when its bit is in the allowed mask; for example, allowed 6
// enables MPEG 1 and MPEG 2 PS. Elementary (1) disables both timestamp boxes, and an unknown type
// leaves no radio checked.
HRESULT CMultiplexPropertyPage::OnActivate() {
  const int radios[] = {IDC_MUX_ELEMENTARY, IDC_MUX_MPEG1, IDC_MUX_MPEG2PS, IDC_MUX_MPEG2TS};
  const DWORD bits[] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) EnableDlgItem(m_Dlg, radios[i], (m_allowedTypes & bits[i]) != 0);
  EnableDlgItem(m_Dlg, IDC_MUX_REFER_TIMESTAMP, TRUE);
  EnableDlgItem(m_Dlg, IDC_MUX_FORCE_CALCULATE, TRUE);
  for (int id : radios) CheckDlgButton(m_Dlg, id, BST_UNCHECKED);
  switch (m_outputType) {
    case 1:
      CheckDlgButton(m_Dlg, IDC_MUX_ELEMENTARY, BST_CHECKED);
      EnableDlgItem(m_Dlg, IDC_MUX_REFER_TIMESTAMP, FALSE);
      EnableDlgItem(m_Dlg, IDC_MUX_FORCE_CALCULATE, FALSE);
      break;
    case 2: CheckDlgButton(m_Dlg, IDC_MUX_MPEG1, BST_CHECKED); break;
    case 4: CheckDlgButton(m_Dlg, IDC_MUX_MPEG2PS, BST_CHECKED); break;
    case 8: CheckDlgButton(m_Dlg, IDC_MUX_MPEG2TS, BST_CHECKED); break;
    default: break;
  }
  CheckDlgButton(m_Dlg, IDC_MUX_REFER_TIMESTAMP, m_referTimeStamp ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_Dlg, IDC_MUX_FORCE_CALCULATE, m_forceCalculateAll ? BST_CHECKED : BST_UNCHECKED);
  char rate[16];
  // A DWORD has at most 10 decimal digits, so it fits the 16-byte buffer.
  std::snprintf(rate, sizeof(rate), "%lu", static_cast<unsigned long>(m_muxRate));
  SetDlgItemTextW(m_Dlg, IDC_MUX_RATE, Utf16(rate).c_str());
  // From here on, commands count as user edits.
  m_controlsLoaded = 1;
  return S_OK;
}

void CMultiplexPropertyPage::Write() {
  DWORD type = 4;  // none checked
  // The first checked radio in this order decides the type.
  if (IsDlgButtonChecked(m_Dlg, IDC_MUX_MPEG1)) type = 2;
  else if (IsDlgButtonChecked(m_Dlg, IDC_MUX_MPEG2PS)) type = 4;
  else if (IsDlgButtonChecked(m_Dlg, IDC_MUX_MPEG2TS)) type = 8;
  else if (IsDlgButtonChecked(m_Dlg, IDC_MUX_ELEMENTARY)) type = 1;
  // A type the inputs do not allow is refused by the filter; the page then
  // shows the filter's type after the reload.
  m_pProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, 4);
  BYTE refer = IsDlgButtonChecked(m_Dlg, IDC_MUX_REFER_TIMESTAMP) ? 1 : 0;
  BYTE force = IsDlgButtonChecked(m_Dlg, IDC_MUX_FORCE_CALCULATE) ? 1 : 0;
  m_pProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_REFER_ORIGINAL_TIMESTAMP, nullptr, 0, &refer, 1);
  m_pProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_FORCE_CALCULATE_ALL, nullptr, 0, &force, 1);
  // Reloads so the members hold what the filter kept, not what was sent.
  Load();
}

HRESULT CMultiplexPropertyPage::OnApplyChanges() {
  if (!m_pProps) return E_UNEXPECTED;
  Write();
  // Redraws the controls from the reloaded values.
  return OnActivate();
}

HRESULT CMultiplexPropertyPage::OnDeactivate() {
  // Cleared first so commands sent while the dialog goes away do not mark it dirty. The values are
  // still written back, so leaving the page saves them.
  m_controlsLoaded = 0;
  if (m_pProps) Write();
  return S_OK;
}

// Any WM_COMMAND after loading marks the page dirty and tells the site. A radio click also enables
// or disables the timestamp boxes the same way OnActivate does. Returning 1 reports the message as
// handled.
INT_PTR CMultiplexPropertyPage::OnReceiveMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_COMMAND) return CBasePropertyPage::OnReceiveMessage(dialog, message, wParam, lParam);
  if (!m_controlsLoaded) return 1;  // taken, ignored while the controls are being filled
  m_bDirty = true;
  const int id = LOWORD(wParam);
  if (id == IDC_MUX_ELEMENTARY) {
    EnableDlgItem(dialog, IDC_MUX_REFER_TIMESTAMP, FALSE);
    EnableDlgItem(dialog, IDC_MUX_FORCE_CALCULATE, FALSE);
  } else if (id == IDC_MUX_MPEG1 || id == IDC_MUX_MPEG2PS || id == IDC_MUX_MPEG2TS) {
    EnableDlgItem(dialog, IDC_MUX_REFER_TIMESTAMP, TRUE);
    EnableDlgItem(dialog, IDC_MUX_FORCE_CALCULATE, TRUE);
  }
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
  return 1;
}

// ---- CMultiplexMonitorPage ----------------------------------------------------------------

CUnknown *CMultiplexMonitorPage::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  auto *page = new (std::nothrow) CMultiplexMonitorPage(outer);
  if (!page && phr) *phr = E_OUTOFMEMORY;
  return page;
}

CMultiplexMonitorPage::CMultiplexMonitorPage(LPUNKNOWN outer)
    : CBasePropertyPage("Multiplex Noniter Property Page", outer, &kMonitorPage, u"Moniter") {}

CMultiplexMonitorPage::~CMultiplexMonitorPage() {
  if (m_pProps) m_pProps->Release();
}

HRESULT CMultiplexMonitorPage::OnConnect(IUnknown *object) {
  IKsPropertySet *props = nullptr;
  if (FAILED(object->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props)
    return E_NOINTERFACE;
  if (m_pProps) m_pProps->Release();
  m_pProps = props;
  IPropertyPage *self = this;
  // The pointer goes in a pointer-sized buffer, which the filter's Set takes as an attach and
  // answers by holding a reference to the page.
  m_pProps->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, &self, sizeof(self));
  // Apply returns early while the page is clean; this lets each call go on to refresh.
  m_bDirty = true;
  return S_OK;
}

HRESULT CMultiplexMonitorPage::OnDisconnect() {
  if (!m_pProps) return E_UNEXPECTED;
  IPropertyPage *none = nullptr;
  // Detaches with a pointer-sized null before the interface is released.
  m_pProps->Set(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_MONITOR, nullptr, 0, &none, sizeof(none));
  m_pProps->Release();
  m_pProps = nullptr;
  return S_OK;
}

// Builds four columns and one row per input, asking for pin names by index until Get returns
// anything but S_OK. A name over 63 characters does not fit the 64-character buffer, so its Get
// fails and the list ends there.
HRESULT CMultiplexMonitorPage::OnActivate() {
  struct Column {
    const char16_t *name;
    int width;
  };
  const Column columns[] = {{u"Pin Name", 120}, {u"Buffer Used", 100}, {u"status", 40}, {u"ThreadID", 50}};
  IDialogHost *host = GetDialogHost();
  if (!host || !m_pProps) return S_OK;
  for (int i = 0; i < 4; ++i) host->ListViewInsertColumn(m_Dlg, IDC_MUX_MONITOR_LIST, i, columns[i].name, columns[i].width);
  for (DWORD i = 0;; ++i) {
    WCHAR name[64] = {};
    DWORD returned = 0;
    if (m_pProps->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_PIN_NAME, nullptr, i, name, sizeof(name), &returned) != S_OK)
      break;
    host->ListViewInsertItem(m_Dlg, IDC_MUX_MONITOR_LIST, static_cast<int>(i), name);
    host->ListViewSetItemText(m_Dlg, IDC_MUX_MONITOR_LIST, static_cast<int>(i), 1, u"0%");
  }
  return S_OK;
}

// Called from the filter's notifier thread. The mutex keeps it from running while the site or
// objects change or the page is activated or deactivated.
STDMETHODIMP CMultiplexMonitorPage::Apply() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  // No status to the site: the page is as dirty after the refresh as before.
  return OnApplyChanges();
}

STDMETHODIMP CMultiplexMonitorPage::SetPageSite(IPropertyPageSite *site) {
  std::lock_guard<std::mutex> lock(m_lock);
  return CBasePropertyPage::SetPageSite(site);
}

// Returns E_UNEXPECTED when no object is set. The flag is cleared under the lock, but OnDisconnect
// runs after the lock is released.
HRESULT CMultiplexMonitorPage::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bObjectSet) return E_UNEXPECTED;
    m_bObjectSet = false;  // an Apply under way has ended; a later one returns at once
  }
  return OnDisconnect();
}

// Zero objects disconnects. One object first drops any previous filter, ignoring that result, then
// the base class connects under the lock.
STDMETHODIMP CMultiplexMonitorPage::SetObjects(ULONG count, IUnknown **objects) {
  if (count == 0) return Disconnect();
  if (count != 1) return E_UNEXPECTED;
  if (!objects || !objects[0]) return E_POINTER;
  Disconnect();  // from the filter it showed before, if any
  std::lock_guard<std::mutex> lock(m_lock);
  return CBasePropertyPage::SetObjects(count, objects);
}

STDMETHODIMP CMultiplexMonitorPage::Activate(HWND parent, LPCRECT rect, BOOL modal) {
  std::lock_guard<std::mutex> lock(m_lock);
  return CBasePropertyPage::Activate(parent, rect, modal);
}

STDMETHODIMP CMultiplexMonitorPage::Deactivate() {
  std::lock_guard<std::mutex> lock(m_lock);
  return CBasePropertyPage::Deactivate();
}

// For each row, buffered bytes are shown as a percentage of 1024000; for example, 512000 shows
// 50%. The 64-bit product keeps large counts from wrapping before the division.
HRESULT CMultiplexMonitorPage::OnApplyChanges() {
  IDialogHost *host = GetDialogHost();
  if (!m_pProps || !host || !m_Dlg) return S_OK;
  for (DWORD i = 0;; ++i) {
    DWORD value = 0, returned = 0;
    if (m_pProps->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_BUFFERED, nullptr, i, &value, 4, &returned) != S_OK) break;
    char text[32];
    std::snprintf(text, sizeof(text), "%d%%", static_cast<int>(static_cast<unsigned long long>(value) * 100 / 1024000));
    host->ListViewSetItemText(m_Dlg, IDC_MUX_MONITOR_LIST, static_cast<int>(i), 1, Utf16(text).c_str());
    // A failed buffer or lock read ends the loop; a failed thread-id read only skips that column.
    if (m_pProps->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_LOCKED, nullptr, i, &value, 4, &returned) != S_OK) break;
    host->ListViewSetItemText(m_Dlg, IDC_MUX_MONITOR_LIST, static_cast<int>(i), 2, value ? u"Locked" : u"-");
    if (m_pProps->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_THREAD_ID, nullptr, i, &value, 4, &returned) != S_OK) continue;
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
    host->ListViewSetItemText(m_Dlg, IDC_MUX_MONITOR_LIST, static_cast<int>(i), 3, Utf16(text).c_str());
  }
  return S_OK;
}

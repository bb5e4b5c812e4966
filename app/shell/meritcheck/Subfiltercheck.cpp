/*
 * Builds the merit-check window, which has two views. The first is a tree of registered filters
 * with the CLSID, file, version, merit and pin details read from each moniker's property bag. The
 * second is a list of single-input filters that accept the chosen MPEG stream type, sorted by
 * merit. After each list rebuild, CheckSplitterMerit judges whether the chosen platform splitter
 * leads the list, and it shows the warning and the Fix button when it doesn't. Items keep their
 * CLSID as 16 raw bytes in column 0's user data, which the double-click handlers and the fix step
 * read back. Each merit change rewrites the registration and then rebuilds both views.
 */
#include "Subfiltercheck.h"

#include <QApplication>
#include <QHeaderView>
#include <algorithm>

#include "FilterRegistration.h"
#include "GuidNames.h"
#include "com/com.h"
#include "dshow/uuids.h"
#include "dshow/variant.h"
#include "ProgramServices.h"
#include "vcl/prompt.h"
#include "vcl/windows.h"
#include "win32/win32.h"

namespace {

using meritcheck::clBlue;
using meritcheck::clGreen;
using meritcheck::clRed;

// The platform's MPEG-2 splitter.
constexpr GUID kMpeg2Splitter = {0x3AE86B20, 0x7BE8, 0x11D1, {0xAB, 0xE6, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};

// Unpacks 0x00BBGGRR with the low byte as red, so clRed 0x0000FF gives QColor(255, 0, 0) and
// clBlue 0xFF0000 gives (0, 0, 255).
QColor ToColor(unsigned c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// Zero-padded upper-case hex without a prefix, so 0x600000 gives "00600000"; callers add the "0x".
QString Hex8(DWORD v) { return QString::asprintf("%08X", static_cast<unsigned>(v)); }

// Packs the GUID's raw bytes for item data; ItemClsid reads them back only when the size is
// exactly sizeof(GUID).
QByteArray ClsidBytes(REFGUID g) { return QByteArray(reinterpret_cast<const char *>(&g), sizeof(GUID)); }

// A text value of the bag ("FriendlyName", "CLSID"); empty when missing.
QString ReadText(IPropertyBag *bag, LPCOLESTR name, bool *found = nullptr) {
  VARIANT value;
  VariantInit(&value);
  // Sets the type before Read so that the bag is asked for a string.
  value.vt = VT_BSTR;
  QString text;
  // Only a successful Read that yields a non-null BSTR counts as found; any other type counts as
  // missing.
  const bool ok = SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal;
  if (ok) text = QString::fromUtf16(value.bstrVal, SysStringLen(value.bstrVal));
  // Frees the BSTR once its characters have been copied into text.
  VariantClear(&value);
  if (found) *found = ok;
  return text;
}

bool ReadClsid(IPropertyBag *bag, GUID *clsid) {
  bool found = false;
  const QString text = ReadText(bag, u"CLSID", &found);
  // False when the bag has no CLSID text or when the text doesn't parse as a GUID.
  return found && SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.utf16()), clsid));
}

int CountInputPins(IBaseFilter *filter) {
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return 0;
  int count = 0;
  for (;;) {
    CComPtr<IPin> pin;
    ULONG fetched = 0;
    // Next returns S_FALSE after the last pin, which ends the count.
    if (pins->Next(1, &pin, &fetched) != S_OK || !pin) break;
    PIN_DIRECTION direction;
    if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT) ++count;
  }
  return count;
}

QTreeWidgetItem *AddNode(QTreeWidgetItem *parent, const QString &text) {
  return new QTreeWidgetItem(parent, QStringList(text));
}

// Merit texts "0x%08X" read as signed 32-bit numbers, for the list's order.
int SignedMerit(const QTreeWidgetItem *item) {
  // An unparsable text leaves 0. The cast makes 0x80000000 and above negative, so 0xFFFFFFFF reads
  // as -1 and sorts below 0x00000000.
  DWORD merit = 0;
  TfmFilterCheck::ParseMerit(item->text(1), &merit);
  return static_cast<int>(merit);
}

}  // namespace

// Only builds the fixed-size layout and wires the signals; nothing is read until OnShow runs
// FormShow.
TfmFilterCheck::TfmFilterCheck(QWidget *parent) : vcl::TForm(parent), m_warningColor(clBlue) {
  setWindowTitle("DirectShow Filter's merit");
  setFixedSize(623, 406);

  auto *treeLabel = new QLabel("Filters Information on this Computer", this);
  treeLabel->setGeometry(8, 6, 300, 16);
  tvFilterList = new QTreeWidget(this);
  tvFilterList->setGeometry(8, 24, 300, 374);
  tvFilterList->setHeaderHidden(true);
  tvFilterList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(tvFilterList, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem *item, int) { tvFilterListDblClick(item); });

  auto *typeLabel = new QLabel("MPEG Filter Type:", this);
  typeLabel->setGeometry(318, 6, 200, 16);
  cbFilterFiltrate = new QComboBox(this);
  cbFilterFiltrate->setGeometry(318, 24, 296, 22);
  // activated fires only on the user's choice, so programmatic index changes need an explicit call
  // to cbFilterFiltrateChange.
  connect(cbFilterFiltrate, &QComboBox::activated, this, [this](int) { cbFilterFiltrateChange(); });

  lvFilterInformation = new QTreeWidget(this);
  lvFilterInformation->setGeometry(318, 52, 296, 170);
  lvFilterInformation->setRootIsDecorated(false);
  lvFilterInformation->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFilterInformation->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFilterInformation->setHeaderLabels({"Filter name", "Merit"});
  lvFilterInformation->setColumnWidth(0, 200);
  lvFilterInformation->setColumnWidth(1, 90);
  connect(lvFilterInformation, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem *item, int) { lvFilterInformationDblClick(item); });

  slWarningTitle = new QLabel("Warning:", this);
  slWarningTitle->setGeometry(318, 228, 296, 16);
  slWarningTitle->setStyleSheet("color: red; font-weight: bold");
  slWarningTitle->hide();
  slWarning = new QLabel(this);
  slWarning->setGeometry(318, 246, 296, 112);
  slWarning->setWordWrap(true);
  slWarning->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  btSolve = new QPushButton("Fix it", this);
  btSolve->setGeometry(418, 366, 90, 30);
  btSolve->hide();
  connect(btSolve, &QPushButton::clicked, this, [this] { btSolveClick(); });
  Button1 = new QPushButton("Close", this);
  Button1->setGeometry(524, 366, 90, 30);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

  // The registry is read when the form is shown, not when it is constructed.
  OnShow = [this] { FormShow(); };
}

GUID TfmFilterCheck::ItemClsid(const QTreeWidgetItem *item) {
  GUID clsid = GUID_NULL;
  if (!item) return clsid;
  // Nodes without such data yield GUID_NULL. These are the root, the detail and pin nodes, and
  // filters whose CLSID could not be read.
  const QByteArray bytes = item->data(0, Qt::UserRole).toByteArray();
  if (bytes.size() == sizeof(GUID)) std::memcpy(&clsid, bytes.constData(), sizeof(GUID));
  return clsid;
}

bool TfmFilterCheck::ParseMerit(const QString &text, DWORD *merit) {
  // Surrounding spaces are ignored. On a false return *merit is left unchanged, which is why
  // callers preset it to 0.
  const QString t = text.trimmed();
  bool ok = false;
  if (t.startsWith("0x", Qt::CaseInsensitive)) {
    // With the hex form, "0x600000" gives 0x00600000; anything above 0xFFFFFFFF is rejected.
    const qulonglong v = t.mid(2).toULongLong(&ok, 16);
    if (!ok || v > 0xFFFFFFFFull) return false;
    *merit = static_cast<DWORD>(v);
    return true;
  }
  const qlonglong v = t.toLongLong(&ok, 10);
  // The decimal form accepts -2147483648 through 4294967295, and negative values wrap, so "-1"
  // stores 0xFFFFFFFF.
  if (!ok || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
  *merit = static_cast<DWORD>(v);
  return true;
}

void TfmFilterCheck::FormShow() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FillFilterTree();
  cbFilterFiltrate->clear();
  cbFilterFiltrate->addItems({"MPEG-1 Demultiplex", "MPEG-2 Demultiplex"});
  QApplication::restoreOverrideCursor();
  // Selects MPEG-2. setCurrentIndex does not emit activated, so the direct call that follows
  // builds the list.
  cbFilterFiltrate->setCurrentIndex(1);
  cbFilterFiltrateChange();
}

void TfmFilterCheck::FillFilterTree() {
  tvFilterList->clear();
  if (auto font = CreateSystemFont(5)) tvFilterList->setFont(*font);
  CComPtr<IEnumMoniker> monikers;
  // Any result other than S_OK, including S_FALSE for an empty category, leaves the tree without
  // even its root node.
  if (EnumerateCategory(CLSID_LegacyAmFilterCategory, &monikers) != S_OK || !monikers) return;
  auto *root = new QTreeWidgetItem(tvFilterList, QStringList("DirectShow Filters"));
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK || !moniker) break;
    CComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag))) || !bag)
      break;
    bool named = false;
    const QString name = ReadText(bag, u"FriendlyName", &named);
    // A filter without a FriendlyName gets no node at all.
    if (!named) continue;
    QTreeWidgetItem *node = AddNode(root, name);
    GUID clsid;
    // Without a readable CLSID the node stays a bare name with no details.
    if (!ReadClsid(bag, &clsid)) continue;
    node->setData(0, Qt::UserRole, ClsidBytes(clsid));
    AddNode(node, "CLSID:" + GuidText(clsid));
    const std::u16string path = GetFilterFilePath(clsid);
    if (!path.empty()) AddNode(node, "filename:" + QString::fromStdU16String(path));
    FilterRecord record;
    ReadFilterData(bag, &record);  // an unreadable record shows version 0, merit 0, no pins
    AddNode(node, "Version:" + QString::number(record.version));
    // tvFilterListDblClick later parses this text after its six-character "Merit:" prefix.
    AddNode(node, "Merit:0x" + Hex8(record.merit));
    // Pin details are added only for version 2 records.
    if (record.version != 2) continue;
    for (size_t p = 0; p < record.pins.size(); ++p) {
      const FilterPinRecord &pin = record.pins[p];
      QTreeWidgetItem *pinNode = AddNode(node, "pin " + QString::number(p));
      AddNode(pinNode, "0x" + Hex8(pin.flags));
      AddNode(pinNode, "cInstances:" + QString::number(pin.instances));
      QTreeWidgetItem *types = AddNode(pinNode, "nMediaTypes:" + QString::number(pin.types.size()));
      for (size_t t = 0; t < pin.types.size(); ++t) {
        QTreeWidgetItem *type = AddNode(types, "type " + QString::number(t));
        AddNode(type, "MajorType:" + GuidName(pin.types[t].first) + "-" + GuidText(pin.types[t].first));
        AddNode(type, "MinorType:" + GuidName(pin.types[t].second) + "-" + GuidText(pin.types[t].second));
      }
      QTreeWidgetItem *mediums = AddNode(pinNode, "nMediums:" + QString::number(pin.mediums.size()));
      for (const REGPINMEDIUM &medium : pin.mediums) AddNode(mediums, "Medium:" + GuidText(medium.clsMedium));
      if (pin.hasCategory) AddNode(pinNode, "PinCategory:" + GuidText(pin.category));
    }
  }
  // Sorted alphabetically by friendly name once all the nodes exist.
  root->sortChildren(0, Qt::AscendingOrder);
  root->setExpanded(true);
}

GUID TfmFilterCheck::CurrentSplitter() const {
  // Index 0 means MPEG-1 and any other index means MPEG-2; btSolveClick relies on this.
  return cbFilterFiltrate->currentIndex() == 0 ? CLSID_MPEG1Splitter : kMpeg2Splitter;
}

void TfmFilterCheck::cbFilterFiltrateChange() {
  // The warning and button are reset first, so no stale warning remains when the splitter isn't
  // listed.
  lvFilterInformation->clear();
  slWarningTitle->hide();
  slWarning->clear();
  btSolve->hide();
  const QString text = cbFilterFiltrate->currentText();
  // Chooses by the combo's text, so a combo without a matching text leaves the list empty and
  // unchecked.
  if (text == "MPEG-1 Demultiplex") {
    ListStreamFilters(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System);
    CheckSplitterMerit(CLSID_MPEG1Splitter);
  } else if (text == "MPEG-2 Demultiplex") {
    ListStreamFilters(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM);
    CheckSplitterMerit(kMpeg2Splitter);
  }
}

void TfmFilterCheck::ListStreamFilters(REFGUID major, REFGUID minor) {
  // If the mapper can't be created the list stays empty, and CheckSplitterMerit then finds nothing
  // to judge.
  CComPtr<IFilterMapper2> mapper;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                              reinterpret_cast<void **>(&mapper))))
    return;
  const GUID pair[2] = {major, minor};
  CComPtr<IEnumMoniker> monikers;
  // Any merit, one input type pair matched exactly, and no medium, category or output constraints.
  if (FAILED(mapper->EnumMatchingFilters(&monikers, 0, TRUE, MERIT_ANY, TRUE, 1, pair, nullptr, nullptr, FALSE, FALSE,
                                         0, nullptr, nullptr, nullptr)) ||
      !monikers)
    return;
  std::vector<QTreeWidgetItem *> items;
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK || !moniker) break;
    CComPtr<IBaseFilter> filter;
    // A filter that can be created is kept only with exactly one input pin; one that can't be
    // created is still listed.
    if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&filter))) &&
        filter && CountInputPins(filter) != 1)
      continue;
    // The created instance is dropped before the registration is read.
    filter.Release();
    CComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag))) || !bag)
      continue;
    bool named = false;
    const QString name = ReadText(bag, u"FriendlyName", &named);
    if (!named) continue;
    GUID clsid = GUID_NULL;
    // Without a CLSID the item keeps GUID_NULL, so double-clicking it does nothing.
    ReadClsid(bag, &clsid);
    FilterRecord record;
    ReadFilterData(bag, &record);
    auto *item = new QTreeWidgetItem(QStringList{name, "0x" + Hex8(record.merit)});
    item->setData(0, Qt::UserRole, ClsidBytes(clsid));
    items.push_back(item);
  }
  // Highest merit first, the texts read as signed numbers.
  std::stable_sort(items.begin(), items.end(),
                   [](const QTreeWidgetItem *a, const QTreeWidgetItem *b) { return SignedMerit(a) > SignedMerit(b); });
  // Items are added only after sorting, and std::stable_sort keeps the enumeration order among
  // equal merits.
  for (QTreeWidgetItem *item : items) lvFilterInformation->addTopLevelItem(item);
}

void TfmFilterCheck::PaintSplitters() {
  // Both platform splitters get the warning colour, whichever one is being checked; other items
  // get the palette's text colour.
  for (int i = 0; i < lvFilterInformation->topLevelItemCount(); ++i) {
    QTreeWidgetItem *item = lvFilterInformation->topLevelItem(i);
    const GUID clsid = ItemClsid(item);
    const bool splitter = clsid == CLSID_MPEG1Splitter || clsid == kMpeg2Splitter;
    const QBrush brush = splitter ? QBrush(ToColor(m_warningColor)) : lvFilterInformation->palette().text();
    item->setForeground(0, brush);
    item->setForeground(1, brush);
  }
}

void TfmFilterCheck::CheckSplitterMerit(REFCLSID clsid) {
  const bool mpeg1 = clsid == CLSID_MPEG1Splitter;
  int index = -1;
  for (int i = 0; i < lvFilterInformation->topLevelItemCount() && index < 0; ++i)
    if (ItemClsid(lvFilterInformation->topLevelItem(i)) == clsid) index = i;
  // A splitter that is not listed gets no message and no colouring.
  if (index < 0) return;
  slWarning->setStyleSheet("color: black");
  // A positive index means at least one filter sorts above the splitter.
  if (index > 0) {
    slWarningTitle->show();
    slWarning->setText(mpeg1 ? QString("The merit of MPEG-1 Stream Splitter is lower than others,\n"
                                       "this will cause PowerPoint or other program which\n"
                                       "use mplay32.exe to play mpeg file failed")
                             : QString("The merit of MPEG-2 Splitter is lower than others,\n"
                                       "this will cause PowerPoint or other program which \n"
                                       "use mplay32.exe to play mpeg-2 file failed"));
    btSolve->show();
    m_warningColor = clRed;
  } else {
    DWORD merit = 0;
    ParseMerit(lvFilterInformation->topLevelItem(0)->text(1), &merit);
    // Even when first, the splitter needs a merit above 0x1FFFFF; for example 0x00200000 passes
    // and 0x00100000 warns.
    if (merit > 0x1FFFFF) {
      slWarningTitle->hide();
      slWarning->setText(QString(mpeg1 ? "MPEG-1" : "MPEG-2") + " file can be played in PowerPoint\nand mplay32.exe.");
      slWarning->setStyleSheet("color: green");
      btSolve->hide();
      m_warningColor = clBlue;
    } else {
      slWarningTitle->show();
      slWarning->setText(mpeg1 ? QString("The merit of MPEG-1 Stream Splitter is too low,\n"
                                         "this will caused PowerPoint or other program which use mplay32.exe \n"
                                         "cann't play mpeg-1 file.")
                               : QString("The merit of MPEG-2 Splitter is lower than MERIT_DO_NOT_USE,\n"
                                         "this will cause PowerPoint or other program which use mplay32.exe \n"
                                         "cann't play mpeg-2 file."));
      btSolve->show();
      m_warningColor = clRed;
    }
  }
  PaintSplitters();
}

void TfmFilterCheck::btSolveClick() {
  const GUID splitter = CurrentSplitter();
  // Walks the sorted list down to the chosen splitter, keeping the highest unsigned merit above
  // it. For example, 0x00800000 and 0x00600000 above a splitter at 0x00400000 make it 0x00800001.
  DWORD highest = 0;
  for (int i = 0; i < lvFilterInformation->topLevelItemCount(); ++i) {
    QTreeWidgetItem *item = lvFilterInformation->topLevelItem(i);
    DWORD merit = 0;
    ParseMerit(item->text(1), &merit);
    if (ItemClsid(item) == splitter) {
      // When nothing above the splitter is higher, including when it is first with highest still
      // 0, nothing changes and no message appears.
      if (merit >= highest) return;
      // One above the highest; a highest merit of 0xFFFFFFFF has nothing above it.
      const DWORD wanted = highest == 0xFFFFFFFFu ? highest : highest + 1;
      if (FAILED(SetFilterMerit(splitter, wanted))) return;
      vcl::Prompts().MessageBox(this,
                                splitter == CLSID_MPEG1Splitter
                                    ? "The merit of MPEG-1 Stream Splitter had updated successfully"
                                    : "The merit of MPEG-2 Splitter had updated successfully",
                                windowTitle(), MB_OK | MB_ICONINFORMATION);
      // The list is rebuilt and rechecked before the tree, so the warning reflects the new merit.
      cbFilterFiltrateChange();
      FillFilterTree();
      return;
    }
    highest = std::max(highest, merit);
  }
}

void TfmFilterCheck::EditMerit(const QString &name, REFCLSID clsid, const QString &current, bool fromTree) {
  const std::optional<QString> answer = vcl::Prompts().InputBox(this, name, "Set new merit for " + name, current);
  // A cancelled box and an unchanged text both leave the registration alone.
  if (!answer || *answer == current) return;
  DWORD merit = 0;
  if (!ParseMerit(*answer, &merit)) {
    // Invalid input is reported only from the tree; from the list it is dropped silently.
    if (fromTree) vcl::Prompts().MessageBox(this, "Input invalid number", "Error", MB_OK | MB_ICONERROR);
    return;
  }
  // A failed write shows no message and rebuilds nothing.
  if (FAILED(SetFilterMerit(clsid, merit))) return;
  vcl::Prompts().MessageBox(this, "The merit of " + name + " had updated successfully", windowTitle(),
                            MB_OK | MB_ICONINFORMATION);
  cbFilterFiltrateChange();
  FillFilterTree();
}

void TfmFilterCheck::lvFilterInformationDblClick(QTreeWidgetItem *item) {
  if (!item) return;
  const GUID clsid = ItemClsid(item);
  // An item without a CLSID can't be edited.
  if (clsid == GUID_NULL) return;
  EditMerit(item->text(0), clsid, item->text(1), false);
}

void TfmFilterCheck::tvFilterListDblClick(QTreeWidgetItem *item) {
  if (!item || !item->parent()) return;
  // Only direct children of a filter node act. A filter node's own parent is the root and a pin
  // subnode's parent is a pin node, and neither carries a CLSID, so both are ignored.
  QTreeWidgetItem *filter = item->parent();
  const GUID clsid = ItemClsid(filter);
  if (clsid == GUID_NULL) return;
  const QString text = item->text(0);
  if (text.left(6).compare("Merit:", Qt::CaseInsensitive) == 0) {
    // "Merit:0x00600000" yields "0x00600000", which serves as both the input box's default and the
    // text that ParseMerit reads.
    EditMerit(filter->text(0), clsid, text.mid(6), true);
  } else if (text.startsWith("CLSID:")) {
    const QString clsidText = GuidText(clsid);
    // On OK, the name and the CLSID are copied as two lines joined by CR LF.
    if (vcl::Prompts().MessageBox(this, filter->text(0) + "\r\n" + clsidText + "\r\n\r\ncopy to clipboard?", "CLSID",
                                  MB_OKCANCEL) == IDOK)
      vcl::CopyTextToClipboard(filter->text(0) + "\r\n" + clsidText);
  }
}

// Ends the modal run with mrOk.
void TfmFilterCheck::Button1Click() { SetModalResult(vcl::mrOk); }

// TfmFilterCheck: the modal "DirectShow Filter's merit" window. It lists the
// filters registered in the graph layer's registry with their registration
// data, checks whether the MPEG-1 or MPEG-2 splitter ranks first among the
// filters that take the matching MPEG stream, and edits a filter's merit
// (its "FilterData" record rewritten through the moniker's property bag).
// The platform splitters it checks are only present when registered; without
// them nothing is shown below the list.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "MeritColors.h"
#include "vcl/forms.h"
#include "win32/types.h"

class TfmFilterCheck : public vcl::TForm {
  Q_OBJECT
 public:
  explicit TfmFilterCheck(QWidget *parent = nullptr);

  QTreeWidget *tvFilterList;
  QComboBox *cbFilterFiltrate;
  QTreeWidget *lvFilterInformation;  // report list: "Filter name", "Merit"
  QLabel *slWarningTitle;
  QLabel *slWarning;
  QPushButton *btSolve;
  QPushButton *Button1;

  void FormShow();
  void FillFilterTree();
  void cbFilterFiltrateChange();
  void ListStreamFilters(REFGUID major, REFGUID minor);
  void CheckSplitterMerit(REFCLSID clsid);
  void btSolveClick();
  void lvFilterInformationDblClick(QTreeWidgetItem *item);
  void tvFilterListDblClick(QTreeWidgetItem *item);
  void Button1Click();

  // The warning colour (blue until a warning, then red), as 0x00BBGGRR.
  unsigned WarningColor() const { return m_warningColor; }
  // The CLSID kept with a tree node or list item (GUID_NULL when none).
  static GUID ItemClsid(const QTreeWidgetItem *item);
  // A merit text of the input box: decimal or "0x" hexadecimal, 32 bits.
  static bool ParseMerit(const QString &text, DWORD *merit);

 private:
  void EditMerit(const QString &name, REFCLSID clsid, const QString &current, bool fromTree);
  void PaintSplitters();
  GUID CurrentSplitter() const;

  unsigned m_warningColor;
};

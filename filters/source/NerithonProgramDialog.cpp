#include "filters/source/NerithonProgramDialog.h"

#include <cstdlib>
#include <string>

#include "dshow/proppage.h"
#include "win32/win32.h"

namespace {

const DialogTemplate kProgramDialog = {
    135, 105, u"System", 10,
    {
        {-1, DialogControlKind::Static, u"TS Stream ID", 7, 7, 44, 8},
        {IDC_NERITHON_TSID, DialogControlKind::ComboBox, u"", 7, 15, 60, 46},
        {IDOK, DialogControlKind::PushButton, u"OK", 78, 15, 50, 14},
        {-1, DialogControlKind::Static, u"Select the program", 7, 33, 65, 10},
        {IDC_NERITHON_PROGRAM_LIST, DialogControlKind::ListBox, u"", 7, 44, 60, 46, DCS_SORT | DCS_BORDER},
        {IDC_NERITHON_PROGRAM_PIDS, DialogControlKind::Static, u"", 73, 44, 55, 46},
    }};

std::u16string Number(int n) {
  const std::string text = std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// The number an item of a combo or list box shows; -1 without one.
int ItemNumber(HWND dialog, int id, UINT getText, int item) {
  if (item < 0) return -1;
  WCHAR text[256] = {};
  if (SendDlgItemMessageW(dialog, id, getText, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(text)) == CB_ERR)
    return -1;
  std::string digits;
  for (const WCHAR *c = text; *c; ++c) digits.push_back(static_cast<char>(*c));
  return digits.empty() ? -1 : std::atoi(digits.c_str());
}

class CProgramDialog : public IDialogProc {
 public:
  explicit CProgramDialog(const CTsProgramTable &table) : m_table(table) {}

  INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) override {
    if (message == WM_INITDIALOG) {
      for (int t = 0; t < m_table.GetTransportStreamCount(); ++t)
        SendDlgItemMessageW(dialog, IDC_NERITHON_TSID, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(Number(m_table.GetTransportStreamId(t)).c_str()));
      SendDlgItemMessageW(dialog, IDC_NERITHON_TSID, CB_SETCURSEL, 0, 0);
      FillPrograms(dialog);
      if (m_table.GetTransportStreamCount() < 2) EnableDlgItem(dialog, IDC_NERITHON_TSID, FALSE);
      return TRUE;
    }
    if (message != WM_COMMAND) return 0;
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == IDC_NERITHON_TSID && code == CBN_SELCHANGE) {
      FillPrograms(dialog);
    } else if (id == IDC_NERITHON_PROGRAM_LIST && code == LBN_SELCHANGE) {
      ShowPids(dialog);
    } else if (id == IDOK) {
      const int program = SelectedProgram(dialog);
      if (program < 0) {
        MessageBoxW(dialog, u"Please select a Program Stream", u"TS Stream", MB_OK);
        return TRUE;
      }
      m_tsid = static_cast<WORD>(SelectedTsid(dialog));
      m_program = static_cast<WORD>(program);
      m_chosen = true;
      EndDialog(dialog, IDOK);
    } else if (id == IDCANCEL) {
      EndDialog(dialog, IDCANCEL);
    }
    return TRUE;
  }

  bool Chosen(WORD *tsid, WORD *program) const {
    if (!m_chosen) return false;
    *tsid = m_tsid;
    *program = m_program;
    return true;
  }

 private:
  int SelectedTsid(HWND dialog) const {
    const LRESULT item = SendDlgItemMessageW(dialog, IDC_NERITHON_TSID, CB_GETCURSEL, 0, 0);
    return ItemNumber(dialog, IDC_NERITHON_TSID, CB_GETLBTEXT, static_cast<int>(item));
  }

  int SelectedProgram(HWND dialog) const {
    const LRESULT item = SendDlgItemMessageW(dialog, IDC_NERITHON_PROGRAM_LIST, LB_GETCURSEL, 0, 0);
    return ItemNumber(dialog, IDC_NERITHON_PROGRAM_LIST, LB_GETTEXT, static_cast<int>(item));
  }

  void FillPrograms(HWND dialog) {
    SendDlgItemMessageW(dialog, IDC_NERITHON_PROGRAM_LIST, LB_RESETCONTENT, 0, 0);
    SetDlgItemTextW(dialog, IDC_NERITHON_PROGRAM_PIDS, u"");
    const int tsid = SelectedTsid(dialog);
    if (tsid < 0) return;
    for (int p = 0; p < m_table.GetProgramCount(static_cast<WORD>(tsid)); ++p)
      SendDlgItemMessageW(dialog, IDC_NERITHON_PROGRAM_LIST, LB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(Number(m_table.GetProgramNumber(static_cast<WORD>(tsid), p)).c_str()));
  }

  void ShowPids(HWND dialog) {
    const int program = SelectedProgram(dialog);
    std::u16string pids;
    if (program >= 0) {
      for (int s = 0;; ++s) {
        const int pid = m_table.GetStreamPid(static_cast<WORD>(program), s);
        if (pid < 0) break;
        pids += Number(pid) + u"\n";
      }
    }
    SetDlgItemTextW(dialog, IDC_NERITHON_PROGRAM_PIDS, pids.c_str());
    // A program without streams cannot be chosen.
    if (program >= 0 && m_table.GetStreamCount(static_cast<WORD>(program)) <= 0)
      SendDlgItemMessageW(dialog, IDC_NERITHON_PROGRAM_LIST, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  }

  const CTsProgramTable &m_table;
  bool m_chosen = false;
  WORD m_tsid = 0, m_program = 0;
};

}  // namespace

bool ChooseTransportProgram(const CTsProgramTable &table, WORD *tsid, WORD *program) {
  if (!GetDialogHost()) return false;
  CProgramDialog dialog(table);
  // Owned by the program's active window; no caption.
  if (DialogBoxIndirectParamW(kProgramDialog, nullptr, u"", &dialog) != IDOK) return false;
  return dialog.Chosen(tsid, program);
}

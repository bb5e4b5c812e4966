// Program-wide utilities: the trace log, the program's version block, the
// shell's copy, delete and rename with their confirmations, the screen-saver
// switch and small path, rectangle and font helpers.
//
// Linux forms:
//   - The trace log lives in $XDG_STATE_HOME/trellant/ (default
//     ~/.local/state/trellant/), named after the product name with ".log".
//     Each entry is one write under a lock, so entries of two threads never
//     interleave. The text is UTF-16LE without a byte-order mark.
//   - The version block is a set of constants the build generates; only the
//     program itself has one.
//   - File operations go through the GUI layer's shell (delete to the
//     freedesktop trash).
//   - The screen saver is inhibited through the freedesktop ScreenSaver
//     service on the session bus, when there is one.
#pragma once

#include <QFont>
#include <QString>
#include <memory>
#include <optional>

#include "shell/shell.h"
#include "win32/win32.h"

class QWidget;

// ---- Trace log --------------------------------------------------------------------------
// Appends one entry "<thread id>: <text>" (CR LF). The first entry of a run
// empties the log and starts it with "ProcessID:<pid>". Failures are silent;
// without a product name nothing is written.
void WriteTraceLine(LPCWSTR text);
void WriteTraceLineA(LPCSTR text);
inline void WriteTraceLine(const QString &text) { WriteTraceLine(reinterpret_cast<LPCWSTR>(text.utf16())); }
// Writes a wide text to an open file as UTF-16LE; the number of bytes written.
DWORD WriteTraceText(HANDLE file, LPCWSTR text);
// Where the log goes (empty without a product name).
QString TraceLogPath();
// Tests: forget that this run has written the log, so that the next entry
// starts it anew as a run's first entry does.
void ResetTraceLogRun();

// ---- Version information ------------------------------------------------------------------
#ifndef VS_FF_DEBUG
#define VS_FF_DEBUG 0x00000001u
#endif

struct TVersionBlock {
  ULONGLONG productVersion = 0;  // dwProductVersionMS << 32 | dwProductVersionLS
  DWORD fileFlags = 0;
  std::u16string legalNotice, productName, companyName;
};
// The module's product version (0 without a version block). Each requested
// string is set to null, then to a LocalAlloc copy (LocalFree) when present
// and not empty. Only the program has a version block (a null or empty path
// means the program).
ULONGLONG GetModuleVersionInfo(LPCWSTR path, LPWSTR *legalNotice, LPWSTR *productName, LPWSTR *companyName);
DWORD GetModuleFileFlags(LPCWSTR path);
// The full path of a module; null is the program. Empty on failure.
std::u16string GetModulePath(HMODULE module);
// Tests: replaces the program's version block (nullopt: no block at all);
// ResetProgramVersionBlock puts the generated one back.
void SetProgramVersionBlock(std::optional<TVersionBlock> block);
void ResetProgramVersionBlock();

// ---- Shell file operations ----------------------------------------------------------------
int ShellFileOperation(SHFILEOPSTRUCTW *operation);
// Asks "From <source>\n  To <destination> ?" ("Confirm copy file"); OK copies
// (a name collision makes the shell pick a new name). true when copied.
bool ShellCopyFile(LPCWSTR destination, LPCWSTR source);
// Deletes a file, to the trash when toRecycleBin; asks first when confirm.
bool ShellDeleteFile(HWND owner, LPCWSTR path, bool toRecycleBin, bool confirm);
bool ShellRenameFile(LPCWSTR newPath, LPCWSTR oldPath);
// The window that owns the shell's questions (the main form); null by default.
void SetShellOwnerWindow(HWND window);

// ---- Screen saver -----------------------------------------------------------------------
// Remembers whether a screen saver can be held off (a session bus with the
// freedesktop ScreenSaver service); Suspend inhibits it, Resume lifts the
// inhibition. Destruction resumes.
class TActiveScreenSaver {
 public:
  TActiveScreenSaver();
  ~TActiveScreenSaver();
  TActiveScreenSaver(const TActiveScreenSaver &) = delete;
  TActiveScreenSaver &operator=(const TActiveScreenSaver &) = delete;
  void Suspend();
  void Resume();
  bool Active() const { return m_active; }
  bool Suspended() const { return m_cookie != 0; }

 private:
  bool m_active = false;
  unsigned m_cookie = 0;
};

// ---- Small utilities ----------------------------------------------------------------------
// The path with a trailing separator ('/').
QString IncludePathBackslash(const QString &path);
// The file name without folder and extension.
QString ExtractFileTitle(const QString &path);
// ratio = height / width. Fit: shrinks one side and centres; Stretch: keeps
// left and top and grows one side so no source pixel is lost.
void FitRectToAspect(RECT &rect, double ratio);
void StretchRectToAspect(RECT &rect, double ratio);
// kind 1 caption, 2 small caption, 3 menu, 4 status, 5 message; null for
// any other kind.
std::unique_ptr<QFont> CreateSystemFont(int kind);

#ifndef WM_WINDOWPOSCHANGING
#define WM_WINDOWPOSCHANGING 0x0046
#endif
#ifndef SWP_NOSIZE
#define SWP_NOSIZE 0x0001u
#endif
struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x, y, cx, cy;
  UINT flags;
};
// Asks the control (WM_WINDOWPOSCHANGING to its handle) whether it takes the
// proposed size; false when it refuses (SWP_NOSIZE), else the possibly
// changed size is passed back.
bool QueryControlResize(QWidget *control, int *width, int *height);

// The class library's shift state as MK_ flags.
enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64 };
#ifndef MK_LBUTTON
#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
#define MK_MBUTTON 0x0010u
#endif
UINT ShiftStateToMouseKeys(unsigned shift);

// The text, or "NULL" for a null pointer.
std::u16string WideTextOrNull(LPCWSTR text);
std::u16string WideTextOrNull(LPCSTR text);
// Zeroed LocalAlloc copies ending in two zeros; the caller frees them.
LPWSTR LocalCopyText(LPCWSTR text);
LPSTR LocalCopyText(LPCSTR text);

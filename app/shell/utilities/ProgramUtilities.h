// Small services the program's windows share: time and size texts, version
// texts, the program's private temporary folder, cursors drawn from the
// program's own pictures, caption abridging and the processor check.
#pragma once

#include <QCursor>
#include <QFontMetrics>
#include <QImage>
#include <QString>
#include <exception>
#include <functional>

#include "win32/types.h"
#include "win32/win32.h"

class QWidget;

// HH:MM:SS:FF of a time in 100 ns at a frame rate (frames per second); a
// rate of 0 or less counts 75 frames a second.
QString FormatTimeCode(LONGLONG time, double frameRate);
// "hh:mm:ss:ff" (75 frames a second), or "hh:mm:ss" in the short form.
QString FormatDurationText(LONGLONG time, bool shortForm);
// Bytes up to 1024 ("n Bytes"), else kilobytes with the locale's thousands
// separators ("n KB"); "-1 Bytes" for a file that cannot be read.
QString FormatFileSize(const QString &path);
LONGLONG GetFileSize64(const QString &path);
QString FormatFileDate(const QString &path);
// a.b.c.buildd, "Beta" appended for debug or pre-release builds; "Not found"
// when both words are 0.
QString FormatVersionText(DWORD versionHigh, DWORD versionLow, DWORD flags);
// Shifts both right by whole bytes until the maximum fits a positive 32-bit
// integer; the shifted value.
LONG ScaleToInt32(LONGLONG value, LONGLONG maximum);
// A 90 kHz difference brought into 0 .. 2^33 - 1.
LONGLONG ClockDifference(LONGLONG difference);
// The leading characters of text that fit width pixels.
QString AbridgeCaption(const QString &text, const QFontMetrics &metrics, int width);

// ---- Temporary files ----------------------------------------------------------------------
// The program keeps its temporary files in a folder of its own below the
// temporary path, made on first use with a unique name that carries the
// process id ("orvex-<pid>-XXXXXX"), so nothing of other programs or users
// is ever touched. Empty when it cannot be made.
QString ProgramTempFolder();
// A new unique file name in that folder with the prefix and extension (no
// file is left behind); empty without a folder.
QString MakeTempFileName(const QString &prefix, const QString &extension);
// Removes the program's own folder (at exit).
void CleanupTempFiles();
// Removes folders of the program's naming whose process is gone (at start).
// Answers how many went.
int RemoveStaleTempFolders();

// ---- Cursors ------------------------------------------------------------------------------
enum : int {
  crOurDrop = 64,
  crOurDrag = 65,
  crLeftMove = 128,
  crRightMove = 129,
  crUpMove = 130,
  crDownMove = 131,
  crVcd = 256,
  crSvcd = 257,
  crDvd = 258,
};
// Makes the program's cursors (once).
void LoadCustomCursors();
bool IsCursorLoaded(int id);
// The cursor of that id (the arrow for an unknown one).
QCursor CustomCursor(int id);

// ---- Windows and filters -----------------------------------------------------------------
struct IBaseFilter;
// The filter's property pages (only pageClsid's unless it is GUID_NULL) in
// the platform's property frame over the active window; the HRESULT.
HRESULT ShowFilterPropertyPages(IBaseFilter *filter, REFCLSID pageClsid, const QString &caption);
// A copy of the whole display (the primary screen).
QImage CaptureScreenBitmap();
// The control's image on the clipboard.
void CopyControlImageToClipboard(QWidget *control);
// A frame's bevel width (0: the program's panels have no bevels).
int GetPanelBevelExtent(QWidget *control);
// Focuses the window that holds the control.
void FocusParentForm(QWidget *control);

// ---- Start-up check -----------------------------------------------------------------------
// True when the processor runs this build; otherwise *message holds the text
// to show.
bool CheckProcessor(QString *message);
// Runs the program's start-up steps and answers their exit code. An exception
// that escapes them is shown (ShowEscapedException) and the answer is
// EXIT_FAILURE.
int RunStartupSteps(const std::function<int()> &steps);
// The exception box: the exception's text in a message box captioned with the
// application's name, and a trace line.
void ShowEscapedException(std::exception_ptr error);

// Message texts and the process's message boxes.
//
// The product's own HRESULTs (raised by the filter libraries) have their
// texts in the program's message table; RegisterProgramMessages registers
// it with the Win32 layer, so FormatMessageW(FROM_HMODULE, null module) and
// the filters' GetHresultText find them from any library in the process.
#pragma once

#include <QString>

#include "win32/types.h"

namespace vcl {

// Registers the program's message table (once; later calls do nothing).
void RegisterProgramMessages();
// The text of an HRESULT: the system's texts, then the program's table;
// empty when neither knows it. The trailing CR LF is removed.
QString HResultText(HRESULT hr);
// MessageBoxW shows through the prompt service (vcl/prompt.h), and the
// filter libraries' messages (RaiseFilterMessage) are posted to the
// user-interface thread and shown there, so a filter's worker thread never
// waits for a box.
void InstallMessageHandlers();
// What a program installs once, after making its QApplication: the message
// handlers above and the dialog host of the property pages (vcl/propframe.h).
void InstallPlatformServices();

}  // namespace vcl

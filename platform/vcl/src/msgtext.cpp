/*
 * Turns HRESULT codes into text and installs the program's message handlers. A table of
 * program-specific codes is registered once. HResultText asks FormatMessageW for system text
 * first, then module text. Filter messages are copied and queued to the application's thread,
 * where the current prompt service shows them in a message box. InstallPlatformServices adds the
 * dialog host after these handlers.
 */
#include "vcl/msgtext.h"

#include <QCoreApplication>
#include <mutex>

#include "vcl/prompt.h"
#include "vcl/propframe.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

namespace vcl {
namespace {

// Each entry pairs a code with its text, and each text ends in a line break.
const MessageTableEntry kProgramMessages[] = {
    {0xC0040300, u"Different Streams Count.\r\n"},
    {0xC0040301, u"Different Mpeg Pack Type.\r\n"},
    {0xC0040302, u"Use different streamid.\r\n"},
    {0xC0040303, u"Different Audio Sampling Frequence.\r\n"},
    {0xC0040304, u"Different stream bitrate.\r\n"},
    {0xC0040305, u"Different Video Size(horizontal or vertical).\r\n"},
    {0xC0040306, u"Different Mpeg2 Profile/Level.\r\n"},
    {0xC0040307, u"Different Video Color Chroma.\r\n"},
    {0xC0040308, u"Different Mpeg Audio Layer.\r\n"},
    {0xC0040309, u"Different Mpeg Audio Mode.\r\n"},
    {0xC004030A, u"Different Audio Syncword.\r\n"},
    {0xC004030B, u"Different AC3 VersionID.\r\n"},
    {0xC004030C, u"Different AC3 BSMode.\r\n"},
    {0xC004030D, u"Different AC3 CodeMode.\r\n"},
    {0xC004030E, u"Different Mpeg Video CodeType.\r\n"},
    {0xC004030F, u"Different Audio Channels.\r\n"},
    {0xC0040310, u"Different Audio bits/per sample.\r\n"},
    {0xC0040311, u"Different DTS Amode.\r\n"},
    {0xC0040312, u"Different DTS LFE.\r\n"},
    {0xC0040313, u"Different Video Bitrate.\r\n"},
    {0xC0040314, u"Different Video Bitrate.\r\n"},
    {0xC0040315, u"Different Audio Bitrate.\r\n"},
    {0xC0040316, u"Different Video Frames/Second.\r\n"},
    {0xC0040320, u"Too many input streams of this kind.\r\n"},
    {0xC0040321, u"The output holds no material: no input delivered a unit to write.\r\n"},
    {0xC0040501, u"CheckKVTFileHead error\r\n"},
    {0xC0040502, u"CMpegInformation::GetFileType invalid filehandle\r\n"},
    {0x80040503, u"CMpegInformation::GetFileType None Type\r\n"},
    {0xC0040504, u"The segment's out point lies before its in point.\r\n"},
    {0xC0040505, u"The marked segment holds no material: nothing lies between its in and out points.\r\n"},
};

QString Lookup(DWORD flags, HRESULT hr) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // n is the number of UTF-16 units written. FormatMessageW allocates the buffer, which LocalFree
  // releases.
  QString result = n && text ? QString::fromUtf16(text, n) : QString();
  if (text) LocalFree(text);
  while (result.endsWith(QLatin1Char('\n')) || result.endsWith(QLatin1Char('\r'))) result.chop(1);
  return result;
}

void ShowFilterMessage(HRESULT, LPCWSTR text, LPCWSTR caption, UINT type) {
  // Without an application no box is shown. The texts are copied now because the pointers need not
  // outlive this call.
  if (!QCoreApplication::instance()) return;
  QString t = text ? QString::fromUtf16(text) : QString();
  QString c = caption ? QString::fromUtf16(caption) : QString();
  // Queued to the application object's thread, so the caller returns without waiting for the box
  // to close.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [t, c, type] { Prompts().MessageBox(nullptr, t, c, type); },
                            Qt::QueuedConnection);
}

}  // namespace

void RegisterProgramMessages() {
  // call_once registers the table once, however many times installation runs or from however many
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { RegisterMessageTable(kProgramMessages, sizeof(kProgramMessages) / sizeof(kProgramMessages[0])); });
}

QString HResultText(HRESULT hr) {
  QString text = Lookup(FORMAT_MESSAGE_FROM_SYSTEM, hr);
  // Module text is tried only when the system has none, for example for codes from the program's
  // own table.
  if (text.isEmpty()) text = Lookup(FORMAT_MESSAGE_FROM_HMODULE, hr);
  return text;
}

void InstallMessageHandlers() {
  RegisterProgramMessages();
  InstallMessageBox();
  SetFilterMessageHandler(ShowFilterMessage);
}

void InstallPlatformServices() {
  InstallMessageHandlers();
  InstallDialogHost();
}

}  // namespace vcl

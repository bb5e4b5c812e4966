// Graph and error helpers of the filter libraries.
#include "filters/common/GraphHelpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/filtermessages.h"
#include "win32/win32.h"

// ---- Pins -----------------------------------------------------------------------------
HRESULT GetFilterPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n) {
  // Cleared first, so every failure below leaves *out null.
  if (out) *out = nullptr;
  if (!filter || n < 0) return E_FAIL;
  IEnumPins *pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return E_FAIL;
  HRESULT hr = E_FAIL;
  IPin *pin = nullptr;
  ULONG fetched = 0;
  while (pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
    PIN_DIRECTION dir;
    // n counts down only on pins of the wanted direction. For n 1, the first such pin compares 1
    // and leaves 0; the second compares 0 and is taken.
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == direction && n-- == 0) {
      if (out) {
        *out = pin;  // the enumerator's reference goes to the caller
        pin = nullptr;
      }
      hr = S_OK;
    }
    // Every pin not handed out loses the reference that Next added.
    if (pin) pin->Release();
    pin = nullptr;
    // The loop stops at the match; running off the end keeps E_FAIL.
    if (hr == S_OK) break;
  }
  pins->Release();
  return hr;
}

HRESULT StopPinFilter(IPin *pin) {
  if (!pin) return E_POINTER;
  PIN_INFO info{};
  // QueryPinInfo adds a reference to pFilter, which is released after Stop.
  HRESULT hr = pin->QueryPinInfo(&info);
  if (FAILED(hr)) return hr;
  if (!info.pFilter) return E_FAIL;
  hr = info.pFilter->Stop();
  info.pFilter->Release();
  return hr;
}

namespace {
HRESULT DisconnectStopping(IPin *pin) {
  HRESULT hr = pin->Disconnect();
  // Only a not-stopped refusal gets a retry, and only one. Stop's own result is not checked; the
  // second Disconnect reports.
  if (hr == VFW_E_NOT_STOPPED) {
    StopPinFilter(pin);
    hr = pin->Disconnect();
  }
  return hr;
}
}  // namespace

HRESULT DisconnectPinPair(IPin *pin) {
  if (!pin) return E_POINTER;
  IPin *peer = nullptr;
  // A failed ConnectedTo is treated as not connected and gives S_OK; otherwise the peer reference
  // it added is released at the end.
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return S_OK;
  HRESULT hr = DisconnectStopping(pin);
  // The peer is disconnected only after the pin itself succeeded, so a failure leaves the peer's
  // side untouched.
  if (SUCCEEDED(hr)) hr = DisconnectStopping(peer);
  peer->Release();
  return hr;
}

// ---- Message texts ------------------------------------------------------------------------
namespace {

struct GraphErrorText {
  DWORD code;
  const char *text;
};

// The graph layer's own texts for its codes.
const GraphErrorText kGraphErrorTexts[] = {
    {0x00040103u, "The end of the list has been reached."},
    {0x00040237u, "The state transition has not completed."},
    {0x80040200u, "The media type is not valid."},
    {0x80040201u, "The media subtype is not valid."},
    {0x80040202u, "This object can only be created as an aggregated object."},
    {0x80040203u, "The state of the enumerated object has changed and is now out of step with the enumerator."},
    {0x80040204u, "At least one of the pins involved in the operation is already connected."},
    {0x80040205u, "The operation cannot be performed while the filter is active."},
    {0x80040206u, "One of the pins offers no media types."},
    {0x80040207u, "The pins share no media type."},
    {0x80040208u, "Two pins of the same direction cannot be connected."},
    {0x80040209u, "The operation cannot be performed because the pins are not connected."},
    {0x8004020Au, "No sample allocator is available."},
    {0x8004020Bu, "A run-time error occurred."},
    {0x8004020Cu, "No buffer space has been set."},
    {0x8004020Du, "The buffer is not big enough."},
    {0x8004020Eu, "The alignment is not valid."},
    {0x8004020Fu, "The allocator cannot change its settings while it is committed."},
    {0x80040210u, "One or more buffers are still in use."},
    {0x80040211u, "The allocator is not committed."},
    {0x80040212u, "The allocator has no buffer size set."},
    {0x80040213u, "No reference clock has been set."},
    {0x80040214u, "No event sink has been set."},
    {0x80040215u, "A required interface is not available."},
    {0x80040216u, "The object or name was not found."},
    {0x80040217u, "No combination of intermediate filters could be found to make the connection."},
    {0x80040218u, "No combination of filters could be found to render the stream."},
    {0x80040219u, "The media type of the connection cannot be changed now."},
    {0x80040223u, "The filter state changed during the operation."},
    {0x80040224u, "The operation cannot be performed because the filter is not stopped."},
    {0x80040225u, "The operation cannot be performed because the filter is not paused."},
    {0x80040226u, "The operation cannot be performed because the filter is not running."},
    {0x80040227u, "The operation cannot be performed in the current filter state."},
    {0x80040228u, "The sample start time is after its end time."},
    {0x8004022Au, "The media type was not accepted."},
    {0x8004022Bu, "The sample was rejected."},
    {0x8004022Cu, "The sample was rejected because the stream has ended."},
    {0x8004022Du, "A filter with this name is already in the graph."},
    {0x8004022Eu, "The operation timed out."},
    {0x8004022Fu, "The file format is not valid."},
    {0x80040230u, "The list has already been exhausted."},
    {0x80040231u, "The graph would contain a cycle."},
    {0x80040240u, "The file type could not be recognised."},
    {0x80040241u, "No source filter could be loaded for the file."},
    {0x80040243u, "The file is shorter than it claims to be."},
    {0x80040248u, "The media type is not valid."},
    {0x80040249u, "The sample has no time stamp."},
    {0x8004025Fu, "The filter is not in a filter graph."},
    {0x80040264u, "The end of the data was reached too early."},
    {0x80040265u, "The stream format is not supported."},
    {0x80040266u, "The pins cannot agree on a transport."},
    {0x80040293u, "The pin is already blocked on this thread."},
    {0x80040294u, "The pin is already blocked."},
};

const char *FindGraphErrorText(HRESULT hr) {
  // A linear search on the code, compared as an unsigned 32-bit value.
  for (const GraphErrorText &entry : kGraphErrorTexts)
    if (entry.code == static_cast<DWORD>(hr)) return entry.text;
  return nullptr;
}

LPSTR CopyToLocal(const std::string &text) {
  // LPTR gives zeroed memory, and the extra byte holds the terminator. Returns null when
  // allocation fails.
  auto *block = static_cast<char *>(LocalAlloc(LPTR, text.size() + 1));
  if (block) std::memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

LPSTR FormatMessageToLocal(DWORD flags, DWORD code, DWORD language) {
  LPWSTR text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of &text. Inserts are ignored because no arguments are passed.
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || !text) {
    if (text) LocalFree(text);
    return nullptr;
  }
  // The wide text is converted to UTF-8 in a new LocalAlloc block so the caller frees one kind of
  // memory; then the system block is freed.
  LPSTR result = CopyToLocal(WideToUtf8(text));
  LocalFree(text);
  return result;
}

// The messages of this library never block: trace line and program handler.
int RaiseMessage(HRESULT hr, LPCWSTR text, LPCWSTR caption, UINT type) {
  // The box type is only passed on; the answer is always IDOK.
  RaiseFilterMessage(hr, text, caption, type);
  return IDOK;
}

}  // namespace

LPSTR GetHresultText(HRESULT hr) {
  // Codes whose facility field is 8 are cut to their low 16 bits before any lookup: 0x80080005
  // becomes 5.
  if (HRESULT_FACILITY(static_cast<DWORD>(hr)) == 8) hr = static_cast<HRESULT>(static_cast<DWORD>(hr) & 0xFFFFu);
  if (const char *text = FindGraphErrorText(hr)) return CopyToLocal(text);
  // The order decides which text wins: the graph table first, then system messages, then the
  // message tables with no module given.
  if (LPSTR text = FormatMessageToLocal(FORMAT_MESSAGE_FROM_SYSTEM, static_cast<DWORD>(hr), 0x0400)) return text;
  return FormatMessageToLocal(FORMAT_MESSAGE_FROM_HMODULE, static_cast<DWORD>(hr), 0);
}

int ShowHresultMessage(HRESULT hr, LPCWSTR text, UINT flags) {
  LPSTR hrText = GetHresultText(hr);
  // n counts the characters of both texts. The buffer of n*2+100 bytes holds n+50 wide characters,
  // which is the bound passed to wnsprintfW, leaving 50 for the fixed words and the hex code.
  const int n = (text ? lstrlenW(text) : 0) + (hrText ? static_cast<int>(std::strlen(hrText)) : 0);
  auto *buffer = static_cast<LPWSTR>(LocalAlloc(LPTR, static_cast<SIZE_T>(n) * 2 + 100));
  int answer = IDOK;
  if (buffer) {
    if (hrText)
      wnsprintfW(buffer, n + 50, u"%ls\r\n(return code=0x%x): %hs", text ? text : u"", static_cast<unsigned>(hr),
                 hrText);
    else
      wnsprintfW(buffer, n + 50, u"%ls\r\n(return code=0x%x): Unknown", text ? text : u"",
                 static_cast<unsigned>(hr));
    // Failure codes get the error icon and success codes the warning icon, on top of the caller's
    // flags.
    answer = RaiseMessage(hr, buffer, u"ShowHresultMessage", flags | (FAILED(hr) ? MB_ICONERROR : MB_ICONWARNING));
    LocalFree(buffer);
  }
  // Freed even when the buffer could not be allocated; in that case no message is raised and the
  // answer stays IDOK.
  if (hrText) LocalFree(hrText);
  return answer;
}

bool ShowHresultIfFailed(HRESULT hr, LPCWSTR text) {
  if (SUCCEEDED(hr)) return false;
  ShowHresultMessage(hr, text ? text : u"Operation failed", 0);
  return true;
}

int ShowFormattedMessage(LPCSTR caption, LPCSTR format, ...) {
  if (!format) return IDOK;
  // Leaves room for the format plus 1100 bytes; vsnprintf cuts longer output and still terminates
  // it.
  const size_t size = std::strlen(format) + 1000 + 100;
  std::string buffer(size, '\0');
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  // Trims the unused zero bytes so only the formatted text is converted.
  buffer.resize(std::strlen(buffer.c_str()));
  std::u16string text = Utf8ToWide(buffer);
  std::u16string title = Utf8ToWide(caption ? caption : "");
  // The code passed on is S_OK.
  return RaiseMessage(S_OK, text.c_str(), title.c_str(), MB_OK);
}

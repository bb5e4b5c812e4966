// Graph and error helpers that the filter libraries compile in.
//
// Every function that returns an interface adds a reference that the caller
// releases; every function that takes one keeps none. None takes a lock.
//
// Messages: inside a filter library nothing shows a window. The message
// functions build the text the program's box would show, write a trace line
// and hand it to the program's handler (win32/filtermessages.h), then return
// at once with the answer of an MB_OK box (IDOK).
#pragma once

#include "dshow/interfaces.h"

// The n-th pin (from 0) of the direction, counting only pins of that
// direction in the filter's IEnumPins order. S_OK, or E_FAIL with *out null.
// With a null out it only tests.
HRESULT GetFilterPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n);
// IBaseFilter::Stop on the filter that owns the pin; Stop's result.
HRESULT StopPinFilter(IPin *pin);
// Disconnects both ends of the pin's connection (S_OK when not connected).
// A pin whose filter is not stopped has its filter stopped and is tried once
// more. The first failure on the pin is returned; else the peer's result.
HRESULT DisconnectPinPair(IPin *pin);

// The error text of hr as an 8-bit (UTF-8) text in LocalAlloc memory that the
// caller frees with LocalFree, or null: the graph layer's texts, then the
// system's, then the registered message tables (the program's own codes).
LPSTR GetHresultText(HRESULT hr);
// "%ls\r\n(return code=0x%x): %hs" (or ": Unknown" without a text) with the
// caption "ShowHresultMessage", MB_ICONERROR added for failure codes and
// MB_ICONWARNING otherwise. Returns IDOK.
int ShowHresultMessage(HRESULT hr, LPCWSTR text, UINT flags);
// For a failure code: ShowHresultMessage(hr, text or "Operation failed", 0)
// and true; false for success codes.
bool ShowHresultIfFailed(HRESULT hr, LPCWSTR text);
// printf-style text (vsprintf semantics, cut at the buffer's end) with the
// caption and MB_OK. Returns IDOK.
int ShowFormattedMessage(LPCSTR caption, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));

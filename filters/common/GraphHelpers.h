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

#include <vector>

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

// ---- The program's part of the helpers -----------------------------------------------------
// The filter libraries link only what they call; the program uses the rest.
// There is no registration of graphs for outside tools: the platform has no
// Running Object Table.

// The n-th connected (respectively unconnected) pin of the direction; E_FAIL
// and null when there is none.
HRESULT FindConnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n);
HRESULT FindUnconnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n);
HRESULT FindFirstUnconnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction);
// The n-th pin of the direction that offers a type of majorType (GUID_NULL:
// any type); n below 0 gives the first.
HRESULT FindPinByMediaType(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, REFGUID majorType, int n);
int CountConnectedPins(IBaseFilter *filter, PIN_DIRECTION direction);
HRESULT IsPinConnected(IPin *pin);
// The n-th type the pin offers (DeleteMediaType it); E_FAIL and null otherwise.
HRESULT GetPinMediaType(IPin *pin, AM_MEDIA_TYPE **out, int n);
// The filter owning the pin (reference added), null on failure.
IBaseFilter *GetPinFilter(IPin *pin);
// IPinFlowControl::Block, synchronous.
HRESULT BlockPinFlow(IPin *pin, bool block);

// Media-type predicates by which the program recognises MPEG streams (true
// when the major type and one of the subtypes match). In a namespace of their
// own: the disc-compliance tests and the multiplexer keep predicates of the
// same names with their own rules.
namespace mediatype {
bool IsMpegVideoType(const AM_MEDIA_TYPE *mt);
bool IsMpegAudioType(const AM_MEDIA_TYPE *mt);
bool IsDvdAudioType(const AM_MEDIA_TYPE *mt);
bool IsAc3AudioType(const AM_MEDIA_TYPE *mt);
bool IsDtsAudioType(const AM_MEDIA_TYPE *mt);
bool IsLpcmAudioType(const AM_MEDIA_TYPE *mt);
bool PinOffersMpegVideo(IPin *pin);
bool PinOffersMpegAudio(IPin *pin);
bool PinOffersAc3Audio(IPin *pin);
bool PinOffersDtsAudio(IPin *pin);
bool PinOffersLpcmAudio(IPin *pin);
}  // namespace mediatype

// Connecting. ConnectPinToDecoder reuses an unconnected filter of the CLSID
// already in the graph, else adds a new one, and connects the pin directly
// to its input pin 0; *decoderOutput gets the filter's output pin 0.
// GUID_NULL renders the pin.
HRESULT ConnectPinToDecoder(IPin *outputPin, REFCLSID clsid, IPin **decoderOutput);
HRESULT ConnectPinToFilter(IPin *outputPin, IBaseFilter *filter);
// Decoder, then its output rendered; everything below the pin is taken away
// again on failure.
HRESULT ConnectPinAndRender(IPin *outputPin, REFCLSID clsid);
HRESULT FindFilterByClsid(IBaseFilter **out, IFilterGraph *graph, REFCLSID clsid);
HRESULT HasConnectionOfType(IBaseFilter *filter, REFGUID majorType);
HRESULT FindFilterByFriendlyName(IBaseFilter **out, REFCLSID category, LPCWSTR name);

// Graph walks over output pins (the downstream filter of a pin owns its peer).
HRESULT RemoveDownstreamOfPin(IPin *outputPin, bool removeRenderers);
HRESULT RemoveDownstreamOfFilter(IBaseFilter *filter, bool removeRenderers);
HRESULT BreakDownStreamConnect(IPin *outputPin);
HRESULT RunDownstreamFilters(IPin *outputPin, REFERENCE_TIME startTime);
HRESULT PauseDownstreamFilters(IPin *outputPin);
HRESULT DisconnectPathToFilter(IPin *outputPin, IBaseFilter *target);
HRESULT RemoveOrphanFilters(IFilterGraph *graph, IBaseFilter *kept, bool removeRenderers);
bool IsFilterInGraph(IFilterGraph *graph, IBaseFilter *filter);
// Visited lists are growable; a null list makes (and drops) a private one.
bool AreFiltersLinked(IBaseFilter *filter, IBaseFilter *other, std::vector<IBaseFilter *> *visited = nullptr);
HRESULT RemoveLinkedFilters(IFilterGraph *graph, IBaseFilter *filter, std::vector<IBaseFilter *> *visited = nullptr);
// Follows input pin 0 upstream; the last filter reached (reference added).
IBaseFilter *FindUpstreamFilter(IBaseFilter *filter);
// Filters with input pins and no output pin; each goes to *renderers
// (reference added) when given.
int CountRendererFilters(IFilterGraph *graph, std::vector<IBaseFilter *> *renderers = nullptr);
void StopAllFilters(IFilterGraph *graph);
HRESULT GetFilterClockTime(REFERENCE_TIME *out, IBaseFilter *filter);
// The stream-time base of the filter's last Run (MPEGCTRL_PROPERTY_START_TIME).
HRESULT GetSourceCurrentPosition(REFERENCE_TIME *out, IBaseFilter *filter);
HRESULT GetPreferredAspect(IUnknown *object, LONG *x, LONG *y);

// Debug aids. AssertBox shows the text ("ASSERT") when condition is false.
// DebugPrintf formats (bounded to 2,000 bytes); mode 0 shows it, mode 1
// appends it to the debug file (dbglog.txt beside the trace log).
void AssertBox(bool condition, LPCSTR text);
void DebugPrintf(int mode, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
int AppendDebugFile(LPCSTR text);

// What the graph benchmarks share: registering the filter servers, finding
// pins, adding a file source or the File Writer, running a graph to its end.
// Each function answers with an HRESULT (or null); the programs print which
// step failed.
#pragma once

#include <initializer_list>
#include <string>

#include "com/com.h"
#include "dshow/interfaces.h"
#include "win32/win32.h"

namespace bench {

// The folder of the filter servers: TRELLANT_LIB_DIR, else ../lib beside the
// program (the build tree's layout).
std::string LibraryDir();

// Loads LibraryDir()/library and calls its DllRegisterServer.
HRESULT RegisterServer(const char *library);

// Registers the servers (file names in LibraryDir()) into
// TRELLANT_REGISTRY_DIR, in order; on failure *failed names the server that
// refused.
HRESULT RegisterServers(std::initializer_list<const char *> servers, const char **failed);

// RegisterServers unless every class in
// `classes` can be created already. Registering writes the registry with an
// fsync per key: an installation step, done on the first run of a series only
// so that a busy disk does not time it with each run.
HRESULT RegisterServersOnce(std::initializer_list<const CLSID *> classes, std::initializer_list<const char *> servers,
                            const char **failed);

// The n-th pin of the direction (a reference the caller releases), or null.
IPin *NthPin(IBaseFilter *filter, PIN_DIRECTION dir, int n);
// The first input pin not connected yet, or null.
IPin *FreeInput(IBaseFilter *filter);

// Creates the filter and adds it to the graph under `name`.
HRESULT AddFilter(IGraphBuilder *graph, REFCLSID clsid, LPCWSTR name, IBaseFilter **filter);
// AddFilter, then `path` loaded through the filter's IFileSourceFilter.
HRESULT AddFileSource(IGraphBuilder *graph, REFCLSID clsid, const std::string &path, LPCWSTR name,
                      IBaseFilter **filter);
// Connects each output pin of `from` directly to the next input pin of `to`
// (input `*connected` onwards); pins `to` refuses are skipped. *connected
// counts the connections made so far.
void ConnectOutputs(IGraphBuilder *graph, IBaseFilter *from, IBaseFilter *to, int *connected);
// A File Writer writing `path`, connected to `from`.
HRESULT AddFileWriter(IGraphBuilder *graph, IPin *from, const std::string &path);

// Runs the graph until it completes or aborts (at most timeoutMs), then stops
// it. *code is the last event (EC_COMPLETE when the run ended well), *param
// its first parameter (the error of an abort).
HRESULT RunToEnd(IGraphBuilder *graph, LONG timeoutMs, LONG *code, LONG_PTR *param);

// "<milliseconds> <peak resident KB>" on stdout, the line run.sh reads.
void PrintTimeAndPeak(long long ms);

// "<program>: <step> failed (0x........)" on stderr; returns 1 for main.
int Fail(const char *program, const char *step, HRESULT hr);

}  // namespace bench

// The multiplex front end's graph, without its window: file entries with
// their stream lists, the one multiplexer of the frame and its inputs, the
// preview chains behind the multiplexer's preview pins, the player's stream
// menu, and writing the result (the File Writer swapped in for the preview,
// the preview rebuilt afterwards).
//
// Everything runs on the user-interface thread (the video renderer is made
// there).
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "RenderJob.h"
#include "com/com.h"
#include "dshow/interfaces.h"

// One stream of an entry: output pin j of the file's source filter (held
// only while the source sits in the frame's graph).
struct TMultiplexStream {
  std::string text;  // comma text of quoted fields
  CComPtr<IPin> pin;
  bool checked = false;
};

struct TMultiplexEntry {
  QString file;
  std::vector<TMultiplexStream> streams;
};

struct TStreamMenuItem {
  QString caption;
  int input;
  bool checked;
};

class TMultiplexGraph {
 public:
  TMultiplexGraph();
  ~TMultiplexGraph();  // removes every entry, then releases the graph
  TMultiplexGraph(const TMultiplexGraph &) = delete;
  TMultiplexGraph &operator=(const TMultiplexGraph &) = delete;

  // The preview player: called with null before the graph changes and with
  // the graph when the preview is built (TMpegPlayer::SetGraphBuilder).
  std::function<void(IGraphBuilder *)> AttachPlayer;
  // Shows a failed video preview ("ConnectPinToDecoder"); default: the
  // graph helpers' message box.
  std::function<void(HRESULT)> OnPreviewError;
  // Render the preview pins (off: only the null renderer on the output).
  bool RenderPreview = true;

  // The source filter of a file in the graph: the MPEG source, else the WAV
  // reader and parser (the parser is answered). Null when neither opens it.
  static IBaseFilter *AddSourceForFile(IGraphBuilder *graph, const QString &path);
  // The comma text of a stream list item for a source's output pin.
  static std::string StreamItemText(IPin *pin);

  // Adds an entry for the file; its index, or -1 when nothing was added.
  int AddFile(const QString &path);
  int EntryCount() const { return static_cast<int>(m_entries.size()); }
  const TMultiplexEntry &Entry(int n) const { return m_entries[static_cast<size_t>(n)]; }
  // Checks or unchecks streams of an entry and applies the list as the
  // check box click does (stops the graph, rebuilds the preview).
  void SetStreamChecks(int entry, const std::vector<bool> &checks);
  void SetStreamChecked(int entry, int stream, bool checked);
  void RemoveEntry(int n);
  void ClearEntries();
  const QString &FirstFile() const { return m_firstFile; }

  bool AnyInputConnected() const;
  // Number of the multiplexer's connected inputs.
  int ConnectedInputs() const;
  // Whether the file belongs to one of the entries (DM_ISFILEINUSE).
  bool IsFileInUse(const QString &path) const;

  void BuildPreview();
  HRESULT RunPreview();
  IGraphBuilder *Graph() const { return m_graph; }
  IBaseFilter *Multiplexer() const { return m_mux; }
  IMediaControl *MediaControl();

  // The player's stream menu: one item per multiplexer input of a known kind.
  std::vector<TStreamMenuItem> StreamMenu() const;
  // Routes input n to its preview pin and renders that pin when new.
  void SelectPreviewSource(int input);

  // ---- Writing ----
  bool HasDvdCompliance() const;
  void SetDvdPacking(bool on);
  bool DvdPacking() const;
  IMediaControl *ConnectFileWriter(const QString &path);
  IMediaSeeking *FindProgressSeeking() const;  // reference added
  int GetSaveProgressMax();
  int GetSaveProgress();
  int StartSave();
  int StopSave();
  void DisconnectWriter();
  // The whole save: refuses an output that is one of the entries' files,
  // writes through a temporary file, runs the job with runner, replaces the
  // target only on result 1 and rebuilds the preview. The render result,
  // or 0 when nothing ran (error says why).
  int Write(const QString &target, bool dvdPacking, const TRenderRunner &runner, QString *error = nullptr);

 private:
  void EnsureGraph();
  void RewindSources();
  void StreamCheckClick(int entry);
  void ApplyStreamChecks(TMultiplexEntry &entry);
  void ReleaseEntryPins(TMultiplexEntry &entry);
  HRESULT ConnectToFreeInput(IPin *pin);
  void RenderPreviewPin(IPin *pin);

  std::vector<TMultiplexEntry> m_entries;
  CComPtr<IGraphBuilder> m_graph;
  CComPtr<IBaseFilter> m_mux;
  CComPtr<IMediaControl> m_control;
  CComPtr<IMediaSeeking> m_progress;
  int m_lastProgress = 0;
  QString m_firstFile;
};

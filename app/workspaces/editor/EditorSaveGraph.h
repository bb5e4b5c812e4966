// The real-time editor's save graph: a source filter playing the project's
// edit script, connected pin by pin to the one multiplexer the project keeps
// for its whole life. It is rebuilt after every change of the project and
// can write the project to a new file at any moment.
//
// Saving goes through the shared write-then-rename step: the graph writes a
// temporary file beside the target, and the target is replaced only when the
// render finished with result 1; an output that names any input of the
// project is refused before the graph runs.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "com/com.h"
#include "dshow/interfaces.h"

// One source output pin / multiplexer input pin pair. Record n always
// describes pin n; the records outlive the graphs, so a stream left out stays
// left out for the rest of the project.
struct TConnectInformation {
  CComPtr<IPin> sourcePin;
  CComPtr<IPin> muxPin;
  QString nameText;      // the stream's name (MPEGSTREAMINFO_Str "Name", labels off)
  QString propertyText;  // its parameters (MPEGSTREAMINFO_Str, labels on)
  DWORD kind = 0;        // stream-kind bit of the connection
  BYTE enabled = 1;      // the stream goes into the output
};

class QWidget;
class TfmRender;

// How a save is shown: the window's owner, the main window that hears of the
// new file, and a hook that sees the render window before it shows.
struct TSaveOptions {
  QWidget *Owner = nullptr;
  HWND MainWindow = nullptr;
  std::function<void(TfmRender *)> OnPrepare;
};

class TEditorSaveGraph {
 public:
  TEditorSaveGraph() = default;
  ~TEditorSaveGraph();
  TEditorSaveGraph(const TEditorSaveGraph &) = delete;
  TEditorSaveGraph &operator=(const TEditorSaveGraph &) = delete;

  // Rebuilds the save graph over the project script; false when there is none.
  bool PrepareSaveGraph(const QString &projectPath);
  // Tears the graph down; with releaseMux the multiplexer and the records go too.
  void ReleaseGraphBuilder(bool releaseMux);
  void ClearConnectInformation(bool free);
  // Adds the File Writer for path behind the multiplexer: the graph's media
  // control (a reference for the caller), or null.
  IMediaControl *ConnectFileWriter(const QString &path);

  // DVD packing from the chosen file's extension, on every save.
  HRESULT SetDvdPackingFor(const QString &path);
  bool HasDvdCompliance() const;
  // Checks or unchecks stream n (a video stream cannot be left out).
  HRESULT SetStreamEnabled(int n, bool enabled);
  int ConnectedAudioCount() const;

  // Render window callbacks.
  int StartSave();
  void StopSave();
  int GetSaveProgressMax() const;
  int GetSaveProgress() const;

  // Writes the project to target under the render window (the shared save
  // step: a temporary file replaces the target only when the render
  // completes). Answers the window's result: 1 written, 2 cancelled or
  // failed, 3 not started (*error tells why). inputs are the files the
  // project reads; the script itself is always one.
  int Save(const QString &projectPath, const QString &target, const QStringList &inputs,
           const TSaveOptions &options, QString *error);

  bool HasGraph() const { return m_graph != nullptr; }
  IGraphBuilder *Graph() const { return m_graph; }
  IBaseFilter *Multiplexer() const { return m_mux; }
  const std::vector<TConnectInformation> &ConnectInformation() const { return m_records; }
  DWORD OutputType() const;

 private:
  int ScaledSourcePosition(bool current) const;

  CComPtr<IGraphBuilder> m_graph;
  CComPtr<IBaseFilter> m_mux;
  CComPtr<IMediaControl> m_mediaControl;
  CComPtr<IMediaSeeking> m_sourceSeeking;
  std::vector<TConnectInformation> m_records;
  bool m_haveRecords = false;
};

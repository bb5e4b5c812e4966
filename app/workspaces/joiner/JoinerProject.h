// The quick joiner's graphs, without any window: the preview graph (one
// Calvadex demultiplexer whose connected inputs, each fed by its own
// asynchronous file reader, play one after another in pin order) and the
// save graph built from it (a new Calvadex with new readers and the same
// segment records, Bendimar, the File Writer).
//
// The order of the segments is the order of the connected input pins, so
// inserting, deleting and moving a segment moves connections between input
// pins. The joiner frame mirrors the segments in its segment bar through
// the On... hooks.
//
// Everything runs on the user-interface thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "com/com.h"
#include "dshow/interfaces.h"

namespace joiner {

// One save-demultiplexer output pin / multiplexer input pin pair. Record n
// always describes pin n; the records outlive the save graphs, so a stream
// left out stays left out until the joiner is cleared.
struct TConnectInformation {
  CComPtr<IPin> OutputPin;
  CComPtr<IPin> InputPin;
  DWORD StreamKind = 0;  // MediaTypeToStreamKind of the connection
  std::string NameText;
  std::string PropertyText;
  BYTE Enabled = 1;
};

}  // namespace joiner

class TJoinerProject {
 public:
  TJoinerProject();
  ~TJoinerProject();
  TJoinerProject(const TJoinerProject &) = delete;
  TJoinerProject &operator=(const TJoinerProject &) = delete;

  // ---- Segments (preview graph) ----
  // A new segment playing path, at segment n (-1 appends). The error of the
  // reader or of the demultiplexer's input when the file is refused; the
  // segments stay as they were then.
  HRESULT AddSegment(const QString &path, int n = -1);
  // Removes segment n; removing the last one clears the joiner.
  HRESULT RemoveSegment(int n);
  // The drag of segment oldIndex onto thumbnail newIndex: with two segments
  // a swap, with more the segment is removed and inserted again at newIndex
  // (so moved right it ends after the target, moved left before it).
  // S_FALSE when nothing had to change.
  HRESULT MoveSegment(int newIndex, int oldIndex);
  HRESULT SwapTwoSegments();
  // Releases both graphs and everything in them, and the stream records.
  void Clear();

  int SegmentCount() const { return static_cast<int>(m_segmentSourceList.size()); }
  // The file each segment's reader holds, in playing order.
  QStringList SegmentPaths() const;
  QString SegmentPath(int n) const;
  // true when a segment plays path (the browser must not delete or rename it).
  bool IsFileInUse(const QString &path) const;
  // The segment whose reader feeds the k-th connected input; -1 when none.
  int InputIndexOfReader(int n) const;

  IGraphBuilder *PreviewGraph() const { return m_graph; }
  IBaseFilter *Demultiplexer() const { return m_demux; }
  // Playing position on the joined timeline: input k starts at k x 10^7, the
  // fraction of it already played adds the rest. That is the position the
  // preview presents (the preview graph's position, mapped through the
  // inputs' durations), not the one the demultiplexer reads ahead to; only
  // when the graph cannot tell, the fraction of the current input's bytes
  // read. -1 x 10^7 without a current input.
  LONGLONG GetPlayPosition() const;
  double GetProcessPosition() const { return GetPlayPosition() * 1e-7; }
  // The time the preview presents on the joined timeline (100 ns): the
  // preview graph's position, held to the joined duration; -1 when the
  // graph cannot tell. The position label, the track bar and the marker all
  // show it.
  LONGLONG GetPresentedTime() const;
  // The marker's position (input k from k x 10^7) of a time on the joined
  // timeline, through the inputs' lengths; -1 when they are not known.
  LONGLONG PlayPositionAt(LONGLONG time) const;
  // The length of the file the project writes (100 ns): every input's
  // pictures as they are shown, with what the first input's other streams
  // hold before its first picture and the last input's after its last (the
  // demultiplexer ends the others' at each join with the pictures).
  LONGLONG GetJoinedDuration() const;

  // Hooks for the segment bar (called after the graph changed).
  std::function<void(int index, const QString &path)> OnSegmentInserted;
  std::function<void(int index)> OnSegmentRemoved;
  std::function<void()> OnFirstTwoSwapped;
  std::function<void()> OnCleared;

  // ---- Saving (save graph) ----
  // Builds the save graph. A segment that cannot be reopened or whose
  // records cannot be copied fails the whole build (failedSegment gets its
  // message): a join that silently leaves a segment out is no join.
  HRESULT PrepareSaveGraph(QString *failedSegment = nullptr);
  void BuildConnectInformation(IBaseFilter *demux, IBaseFilter *mux);
  // Puts stream n into the output or leaves it out (connects or
  // disconnects its pin pair); the record remembers the choice.
  HRESULT SetStreamEnabled(int n, bool enabled);
  // Connected multiplexer inputs whose connection is audio.
  int CountConnectedAudio() const;
  HRESULT SetOutputTypeFromSource();
  HRESULT SetDvdPacking(bool on);
  HRESULT ConnectFileWriter(const QString &path);
  void ReleaseSaveGraph();
  void ClearConnectInformation(bool free);
  std::vector<joiner::TConnectInformation> &ConnectInformation() { return m_connectInformation; }
  IBaseFilter *SaveMultiplexer() const { return m_saveMux; }
  IMediaControl *SaveMediaControl() const { return m_saveControl; }
  QString GetFirstSegmentPath() const { return SegmentPath(0); }
  bool HasDvdCompliance() const;

  // Render window callbacks over the save media control and seeking.
  int StartSave();
  int StopSave();
  int GetSaveProgress() const;
  int GetSaveProgressMax() const;

  // Runs the save graph (StartSave) until it completes: 1 completed, 2
  // failed or cancelled (cancel() true stops it).
  int RunSaveGraph(const std::function<bool()> &cancel = {});

  // "Create new file" without its dialog: the whole save to target.
  // render runs the prepared graph and answers the render window's modal
  // result (1 completed, 2 cancelled or failed, 3 not started); by default
  // RunSaveGraph. The file is written under a temporary name and replaces
  // target only when the render completed; on failure *error says why and
  // neither a new nor a partial file is left. An output equal to a
  // segment's file is refused.
  bool Save(const QString &target, QString *error = nullptr, const std::function<int(TJoinerProject &)> &render = {});

 private:
  HRESULT CreatePreviewGraph();
  // Each connected input's length on the joined timeline (100 ns), in
  // playing order.
  std::vector<LONGLONG> InputSpans() const;
  CComPtr<IPin> FindInputPin_CanInsert(int n);
  HRESULT ShiftInputConnections(int j);
  HRESULT MoveInputConnection(IPin *to, IPin *from);
  void StopPreview();

  std::vector<CComPtr<IBaseFilter>> m_segmentSourceList;
  std::vector<joiner::TConnectInformation> m_connectInformation;
  CComPtr<IGraphBuilder> m_graph;
  CComPtr<IBaseFilter> m_demux;
  CComPtr<IBaseFilter> m_saveMux;
  CComPtr<IMediaControl> m_saveControl;
  CComPtr<IMediaSeeking> m_saveSeeking;
};

// Appends the segment records of input pin "from" to input pin "to" (the
// demultiplexer's segment-record property). S_OK, or the error of a pin
// without the property set.
HRESULT CopyStartEndInfoToAnotherPin(IPin *to, IPin *from);

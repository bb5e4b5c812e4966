// Cutting through the real-time editor's save graph for bench/editor/run.sh:
//   bench_editor IN OUT A0 A1 [B0 B1 ...]
// marks each [from, to] (seconds) of IN in a source filter, appends it to a
// new project script, builds the editor's save graph over the script and
// writes OUT (DVD packing for .vob) to EC_COMPLETE. Prints the milliseconds
// of the whole cut (marking included) and the segments' marked times.
#include <QCoreApplication>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EditorProject.h"
#include "EditorSaveGraph.h"
#include "bench_graph.h"
#include "com/com.h"
#include "dshow/interfaces.h"
#include "filters/common/MpegControl.h"

namespace {

// The marking calls the editor's source player makes, straight on a source
// filter (no graph: the benchmark times the cut, not playback).
class TMarkingSource {
 public:
  bool Open(const QString &path) {
    if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&m_source))))
      return false;
    CComPtr<IFileSourceFilter> load;
    m_source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    const std::u16string wide = path.toStdU16String();
    if (!load || FAILED(load->Load(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr))) return false;
    m_source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&m_seeking));
    m_source->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&m_control));
    return m_seeking && m_control;
  }
  // Seeks by time, then again to the byte position it landed on (as the
  // editor's marks do); the time of the picture there.
  LONGLONG SeekForMark(LONGLONG time) {
    Seek(false, time);
    m_seeking->SetTimeFormat(&TIME_FORMAT_BYTE);
    LONGLONG bytes = 0;
    m_seeking->GetCurrentPosition(&bytes);
    m_seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
    return Seek(true, bytes);
  }
  bool MarkInOut(int which, bool resetOther) {
    BYTE marker = 0;
    return m_control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0,
                          which ? &marker : nullptr, resetOther ? 1 : 0) == S_OK;
  }
  bool Append(const QString &script) {
    std::u16string text = script.toStdU16String();
    return m_control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0, text.data(),
                          static_cast<DWORD>(2 * text.size() + 2)) == S_OK;
  }

 private:
  LONGLONG Seek(bool bytes, LONGLONG value) {
    const DWORD flags =
        AM_SEEKING_AbsolutePositioning | (bytes ? static_cast<DWORD>(MPEG_SEEKING_PhysicalPosition) : 0u);
    m_seeking->SetPositions(&value, flags, nullptr, AM_SEEKING_NoPositioning);
    return value;  // the filter writes back the time it landed on
  }
  CComPtr<IBaseFilter> m_source;
  CComPtr<IMediaSeeking> m_seeking;
  CComPtr<IKsPropertySet> m_control;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::fprintf(stderr, "usage: bench_editor IN OUT FROM TO [FROM TO ...]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  CoInitialize(nullptr);
  const char *server = nullptr;
  if (FAILED(bench::RegisterServers({"Quartzite.so", "Nerithon.so", "Bendimar.so"}, &server))) {
    std::fprintf(stderr, "bench_editor: cannot register %s\n", server);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  QString project = CreateProjectScript();
  TMarkingSource source;
  if (project.isEmpty() || !source.Open(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "bench_editor: cannot open %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    const LONGLONG in = source.SeekForMark(static_cast<LONGLONG>(std::atof(argv[i]) * 1e7));
    if (!source.MarkInOut(0, true)) return 1;
    const LONGLONG out = source.SeekForMark(static_cast<LONGLONG>(std::atof(argv[i + 1]) * 1e7));
    if (!source.MarkInOut(1, false) || !source.Append(project)) return 1;
    std::printf("segment %.3f %.3f\n", in / 1e7, out / 1e7);
  }
  int rc = 1;
  {
    TEditorSaveGraph save;
    if (save.PrepareSaveGraph(project)) {
      const QString out = QString::fromLocal8Bit(argv[2]);
      save.SetDvdPackingFor(out);
      CComPtr<IMediaControl> control;
      control.Attach(save.ConnectFileWriter(out));
      CComPtr<IMediaEvent> events;
      if (control) control->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
      if (events && SUCCEEDED(control->Run())) {
        LONG code = 0;
        events->WaitForCompletion(INFINITE, &code);
        control->Stop();
        rc = code == EC_COMPLETE ? 0 : 1;
      }
      save.ReleaseGraphBuilder(true);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  QFile::remove(project);
  std::printf("ms %lld\n", static_cast<long long>(ms));
  return rc;
}

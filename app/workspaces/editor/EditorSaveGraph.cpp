#include "EditorSaveGraph.h"

#include <QFileInfo>

#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "RenderToFile.h"
#include "StreamInfoText.h"
#include "StreamKind.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "stream/MpegStreamInfo.h"

namespace {

LPCWSTR W(const char16_t *text) { return reinterpret_cast<LPCWSTR>(text); }

void Trace(const QString &text) { WriteTraceLine(text); }

CComPtr<IKsPropertySet> PropertiesOf(IUnknown *object) {
  CComPtr<IKsPropertySet> props;
  if (object) object->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  return props;
}

DWORD KindOfPin(IPin *pin) {
  AM_MEDIA_TYPE mt{};
  if (!pin || FAILED(pin->ConnectionMediaType(&mt))) return 0;
  const DWORD kind = MediaTypeToStreamKind(&mt);
  FreeMediaType(mt);
  return kind;
}

}  // namespace

TEditorSaveGraph::~TEditorSaveGraph() {
  ReleaseGraphBuilder(true);
  ClearConnectInformation(true);
}

bool TEditorSaveGraph::PrepareSaveGraph(const QString &projectPath) {
  ReleaseGraphBuilder(false);
  CComPtr<IGraphBuilder> graph;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void **>(&graph))))
    return false;
  CComPtr<IBaseFilter> source;
  if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void **>(&source))))
    return false;
  CComPtr<IFileSourceFilter> load;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
  const std::u16string path = projectPath.toStdU16String();
  if (!load || FAILED(load->Load(W(path.c_str()), nullptr))) return false;
  if (FAILED(graph->AddFilter(source, W(u"Qorb Splitter")))) return false;

  bool created = false;
  if (!m_mux) {
    const HRESULT hr = CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void **>(&m_mux));
    if (FAILED(hr) || !m_mux) {
      ShowHresultMessage(hr, W(u"MPEG Multiplex Filter load error"), 0);
      m_mux = nullptr;
      return false;
    }
    created = true;
  }
  m_graph = graph;
  if (!IsFilterInGraph(m_graph, m_mux)) m_graph->AddFilter(m_mux, W(u"Qorb Multiplex"));
  m_haveRecords = true;

  for (int n = 0;; ++n) {
    CComPtr<IPin> out;
    if (FAILED(GetFilterPin(source, &out, PINDIR_OUTPUT, n)) || !out) break;
    CComPtr<IPin> in;
    if (FAILED(GetFilterPin(m_mux, &in, PINDIR_INPUT, n)) || !in) continue;
    if (n >= static_cast<int>(m_records.size())) m_records.resize(n + 1);
    TConnectInformation &record = m_records[n];
    record.sourcePin = out;
    record.muxPin = in;
    record.nameText = QString::fromStdString(ConnectionNameText(out));
    record.propertyText = QString::fromStdString(ConnectionPropertyText(out));
    if (record.enabled) {
      ShowHresultIfFailed(m_graph->ConnectDirect(out, in, nullptr), W(u"pGraph->ConnectDirect"));
      record.kind = KindOfPin(out);
    }
  }
  source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&m_sourceSeeking));

  if (auto props = PropertiesOf(source)) {
    MPEGSTREAMS list{};
    DWORD returned = 0;
    if (SUCCEEDED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_STREAMS, nullptr, 0, &list,
                             sizeof(list), &returned)) &&
        list.pStreams) {
      if (created) {
        // A transport stream project is written as a program stream; the type
        // is fixed once per project, by its first save graph.
        DWORD type = list.dwPacketType == MPEG_STREAM_TRANSPORT ? MPEG_STREAM_PROGRAM : list.dwPacketType;
        if (auto mux = PropertiesOf(m_mux))
          mux->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, sizeof(type));
      }
      FreeMpegStreams(&list);
    }
  }
  return true;
}

void TEditorSaveGraph::ReleaseGraphBuilder(bool releaseMux) {
  Trace(QStringLiteral("ReleaseGraphBuilder enter"));
  if (m_sourceSeeking) {
    IMediaSeeking *seeking = m_sourceSeeking.Detach();
    Trace(QStringLiteral("ReleaseGraphBuilder:m_pMediaSeeking->Release()=%1").arg(seeking->Release()));
  }
  m_mediaControl = nullptr;
  ClearConnectInformation(releaseMux);
  if (m_mux) {
    Trace(QStringLiteral("ReleaseGraphBuilder:pBendimar!=NULL"));
    if (m_graph && IsFilterInGraph(m_graph, m_mux)) {
      Trace(QStringLiteral("ReleaseGraphBuilder:pGraph->RemoveFilter(pBendimar)"));
      m_graph->RemoveFilter(m_mux);
    }
    if (releaseMux) {
      IBaseFilter *mux = m_mux.Detach();
      Trace(QStringLiteral("ReleaseGraphBuilder:pBendimar->Release()=%1").arg(mux->Release()));
    }
  }
  if (m_graph) {
    IGraphBuilder *graph = m_graph.Detach();
    Trace(QStringLiteral("ReleaseGraphBuilder:pGraph->Release()=%1").arg(graph->Release()));
  }
  Trace(QStringLiteral("ReleaseGraphBuilder exit"));
}

void TEditorSaveGraph::ClearConnectInformation(bool free) {
  if (!m_haveRecords) return;
  Trace(QStringLiteral("ClearConnectInformation enter"));
  for (TConnectInformation &record : m_records) {
    record.sourcePin = nullptr;
    record.muxPin = nullptr;
  }
  if (free) {
    m_records.clear();
    m_haveRecords = false;
  }
  Trace(QStringLiteral("ClearConnectInformation exit"));
}

IMediaControl *TEditorSaveGraph::ConnectFileWriter(const QString &path) {
  if (!m_graph || !m_mux || path.isEmpty()) return nullptr;
  CComPtr<IBaseFilter> writer;
  HRESULT hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&writer));
  if (SUCCEEDED(hr)) {
    CComPtr<IFileSinkFilter> sink;
    writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
    const std::u16string wide = path.toStdU16String();
    hr = sink ? sink->SetFileName(W(wide.c_str()), nullptr) : E_NOINTERFACE;
  }
  bool added = false;
  if (SUCCEEDED(hr)) {
    hr = m_graph->AddFilter(writer, W(u"Render"));
    added = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr)) {
    CComPtr<IPin> out, in;
    hr = GetFilterPin(m_mux, &out, PINDIR_OUTPUT, 0);
    if (SUCCEEDED(hr)) hr = GetFilterPin(writer, &in, PINDIR_INPUT, 0);
    if (SUCCEEDED(hr)) hr = m_graph->ConnectDirect(out, in, nullptr);
  }
  if (FAILED(hr)) {
    ShowHresultMessage(hr, W(u"ConnectDirect error"), 0);
    if (added) m_graph->RemoveFilter(writer);
    return nullptr;
  }
  IMediaControl *control = nullptr;
  m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  return control;
}

HRESULT TEditorSaveGraph::SetDvdPackingFor(const QString &path) {
  auto props = PropertiesOf(m_mux);
  if (!props) return E_POINTER;
  BYTE packing = QFileInfo(path).suffix().compare(QStringLiteral("vob"), Qt::CaseInsensitive) == 0 ? 1 : 0;
  return props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &packing, 1);
}

bool TEditorSaveGraph::HasDvdCompliance() const {
  auto props = PropertiesOf(m_mux);
  if (!props) return false;
  DWORD mask = 0, returned = 0;
  if (FAILED(props->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_DISC_COMPLIANCE, nullptr, 0, &mask, sizeof(mask),
                        &returned)))
    return false;
  return (mask & DISC_COMPLIANCE_DVD) != 0;
}

DWORD TEditorSaveGraph::OutputType() const {
  auto props = PropertiesOf(m_mux);
  DWORD type = 0, returned = 0;
  if (props)
    props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, sizeof(type), &returned);
  return type;
}

HRESULT TEditorSaveGraph::SetStreamEnabled(int n, bool enabled) {
  if (n < 0 || n >= static_cast<int>(m_records.size())) return E_INVALIDARG;
  TConnectInformation &record = m_records[n];
  if (record.kind == 2 && !enabled) return E_FAIL;  // the video stream stays
  if (static_cast<bool>(record.enabled) == enabled) return S_OK;
  HRESULT hr = E_FAIL;
  if (enabled) {
    IBaseFilter *filter = record.sourcePin ? GetPinFilter(record.sourcePin) : nullptr;
    if (filter) {
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info)) && info.pGraph) {
        hr = info.pGraph->ConnectDirect(record.sourcePin, record.muxPin, nullptr);
        info.pGraph->Release();
      }
      filter->Release();
    }
    if (SUCCEEDED(hr)) record.kind = KindOfPin(record.sourcePin);
  } else {
    hr = record.sourcePin ? DisconnectPinPair(record.sourcePin) : E_FAIL;
  }
  if (FAILED(hr)) {
    ShowHresultMessage(hr, W(u"Cann't disable this stream"), 0);
    return hr;
  }
  record.enabled = enabled ? 1 : 0;
  return S_OK;
}

int TEditorSaveGraph::ConnectedAudioCount() const {
  int count = 0;
  for (int n = 0; m_mux; ++n) {
    CComPtr<IPin> in;
    if (FAILED(GetFilterPin(m_mux, &in, PINDIR_INPUT, n)) || !in) break;
    AM_MEDIA_TYPE mt{};
    if (SUCCEEDED(in->ConnectionMediaType(&mt))) {
      if (mt.majortype == MEDIATYPE_Audio) ++count;
      FreeMediaType(mt);
    }
  }
  return count;
}

int TEditorSaveGraph::StartSave() { return StartRenderGraph(m_mediaControl); }

void TEditorSaveGraph::StopSave() {
  if (m_mediaControl) m_mediaControl->Stop();
}

int TEditorSaveGraph::ScaledSourcePosition(bool current) const {
  if (!m_sourceSeeking) return 0;
  GUID format{};
  if (FAILED(m_sourceSeeking->GetTimeFormat(&format))) return 0;
  if (FAILED(m_sourceSeeking->SetTimeFormat(&TIME_FORMAT_BYTE))) return 0;
  LONGLONG duration = 0, position = 0;
  HRESULT hr = m_sourceSeeking->GetDuration(&duration);
  if (SUCCEEDED(hr) && current) hr = m_sourceSeeking->GetCurrentPosition(&position);
  m_sourceSeeking->SetTimeFormat(&format);
  if (FAILED(hr)) return 0;
  return ScaleToInt32(current ? position : duration, duration);
}

int TEditorSaveGraph::GetSaveProgressMax() const { return ScaledSourcePosition(false); }
int TEditorSaveGraph::GetSaveProgress() const { return ScaledSourcePosition(true); }

int TEditorSaveGraph::Save(const QString &projectPath, const QString &target, const QStringList &inputs,
                           const TSaveOptions &options, QString *error) {
  if (error) error->clear();
  if (!m_graph || !m_mux) {
    if (error) *error = QStringLiteral("There is nothing to save.");
    return 3;
  }
  CComPtr<IMediaControl> control;
  m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));

  TRenderRequest request;
  request.Target = target;
  request.Inputs = inputs;
  if (!projectPath.isEmpty()) request.Inputs.append(projectPath);
  request.ProgressMax = GetSaveProgressMax();
  request.ConnectOutput = [&](const QString &path) -> HRESULT {
    // Packing follows the chosen file's type on every save.
    SetDvdPackingFor(target);
    m_mediaControl.Attach(ConnectFileWriter(path));
    if (!m_mediaControl) return E_FAIL;
    Trace(QStringLiteral("TfmEditor::aaSaveClick GetMediaControl ok."));
    return S_OK;
  };
  request.Control = control;
  // The gauge follows the project's own source, whatever else the graph sends.
  request.ProgressSource = m_sourceSeeking;
  request.OnStart = [this] { return StartSave(); };
  request.OnGetProgress = [this] { return GetSaveProgress(); };
  request.OnStop = [this] { StopSave(); };
  request.MainWindow = options.MainWindow;
  request.Owner = options.Owner;
  request.OnPrepare = options.OnPrepare;
  Trace(QStringLiteral("TfmEditor::aaSaveClick fmRender->ShowModal()"));
  const int result = RenderToFile(request, error);
  Trace(QStringLiteral("TfmEditor::aaSaveClick delete fmRender"));
  if (control) control->Stop();
  control = nullptr;
  m_mediaControl = nullptr;
  // Rebuilt without the writer, so that the project can be saved again.
  ReleaseGraphBuilder(false);
  PrepareSaveGraph(projectPath);
  return result;
}

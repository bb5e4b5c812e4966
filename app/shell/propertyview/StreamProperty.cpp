#include "StreamProperty.h"

#include <QFileInfo>

#include "GraphObjects.h"
#include "ProgramUtilities.h"
#include "SafeSave.h"
#include "StreamInfoText.h"
#include "dshow/stock.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "win32/win32.h"

// The DVD audio decoder of Ostrilane (AC-3, DTS, LPCM).
DEFINE_GUID(CLSID_PropertyDvdAudioDecoder, 0x7F0D9570, 0x484D, 0x4EE2, 0xBD, 0x2F, 0x1C, 0xA5, 0x7A, 0xFB, 0xF2, 0x0D);

namespace propview {

const char *const kStreamPropertyKeys[14] = {"Encode Format", "Profile/Level", "BitRate",     "Coding Type",
                                             "Frames/Second", "Chroma",        "Size",        "Sampling Freq",
                                             "Channel Mode",  "VersionID",     "BSMode",      "Samples/Unit",
                                             "LFE",           "Duration"};

namespace {

using graphobj::Create;
using graphobj::Pin;
using graphobj::Query;

std::u16string Wide(const QString &s) { return s.toStdU16String(); }

// A source filter in a new graph with the file loaded; null when it does not open.
HRESULT LoadSource(const QString &path, IGraphBuilder **graph, IBaseFilter **source) {
  CComPtr<IGraphBuilder> g;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&g));
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> s = Create(CLSID_Nerithon);
  if (!s) return REGDB_E_CLASSNOTREG;
  hr = g->AddFilter(s, u"Qorb Splitter");
  if (FAILED(hr)) return hr;
  CComPtr<IFileSourceFilter> load = Query<IFileSourceFilter>(s, IID_IFileSourceFilter);
  if (!load) return E_NOINTERFACE;
  hr = load->Load(Wide(path).c_str(), nullptr);
  if (FAILED(hr)) return hr;
  *graph = g.Detach();
  *source = s.Detach();
  return S_OK;
}

}  // namespace

TFileStreams::~TFileStreams() {
  for (MPEGSTREAMINFO &r : records) FreeMpegStreamInfo(&r);
}

HRESULT ReadFileStreams(const QString &path, TFileStreams *out) {
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> source;
  HRESULT hr = LoadSource(path, &graph, &source);
  if (FAILED(hr)) return hr;
  if (CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(source, IID_IKsPropertySet)) {
    DWORD type = 0, returned = 0;
    if (SUCCEEDED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &type,
                             sizeof(type), &returned)))
      out->containerType = type;
  }
  for (int n = 0;; ++n) {
    CComPtr<IPin> pin = Pin(source, PINDIR_OUTPUT, n);
    CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(pin, IID_IKsPropertySet);
    if (!props) break;
    MPEGSTREAMINFO record{};
    DWORD returned = 0;
    if (FAILED(props->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_STREAM_INFO, nullptr, 0, &record,
                          sizeof(record), &returned)))
      break;
    out->records.push_back(record);
  }
  graph->RemoveFilter(source);
  return S_OK;
}

std::string KilobyteText(LONGLONG size) {
  LONGLONG kb = size / 1024;
  std::string digits;
  // "#,##": no digit for 0, thousands separated by ",".
  for (int n = 0; kb > 0; ++n, kb /= 10) {
    if (n && n % 3 == 0) digits.insert(digits.begin(), ',');
    digits.insert(digits.begin(), static_cast<char>('0' + kb % 10));
  }
  return digits + "KB";
}

std::vector<TPropertyLine> BuildPropertyLines(const QString &path, const TFileStreams &streams) {
  std::vector<TPropertyLine> lines;
  int values = 0, headings = 0;
  auto line = [&](std::string name, std::string value) {
    if (values >= kMaxPropertyLines) return;
    ++values;
    TPropertyLine l;
    l.name = std::move(name);
    l.value = std::move(value);
    lines.push_back(std::move(l));
  };
  const QFileInfo info(path);
  line("Size", KilobyteText(info.size()));
  line("Time", FormatFileDate(path).toStdString());
  const char *standard = "No MPEG";
  switch (streams.containerType) {
    case MPEG_STREAM_ELEMENTARY: standard = "MPEG Elementary"; break;
    case MPEG_STREAM_SYSTEM: standard = "MPEG-1"; break;
    case MPEG_STREAM_PROGRAM: standard = "MPEG-2 PS"; break;
    case MPEG_STREAM_TRANSPORT: standard = "Mpeg-2 TS"; break;
  }
  line("Stream Standard", standard);
  line("", "");
  line("Stream Count", std::to_string(streams.records.size()));
  line("", "");
  size_t firstHeading = SIZE_MAX;
  for (size_t i = 0; i < streams.records.size(); ++i) {
    const MPEGSTREAMINFO &r = streams.records[i];
    if (headings < kMaxStreamHeadings) {
      ++headings;
      TPropertyLine h;
      h.heading = true;
      h.index = static_cast<int>(i);
      h.name = MPEGSTREAMINFO_Str(&r, nullptr, true).FormatItem("Name");
      if (firstHeading == SIZE_MAX) firstHeading = lines.size();
      lines.push_back(std::move(h));
    }
    const MPEGSTREAMINFO_Str text(&r, nullptr, false);
    for (const char *key : kStreamPropertyKeys) {
      std::string value = text.FormatItem(key);
      if (!value.empty()) line(key, value);
    }
    line("", "");
  }
  if (streams.containerType == MPEG_STREAM_ELEMENTARY && headings == 1) lines[firstHeading].plain = true;
  line(" ", "");
  return lines;
}

std::string PropertyClipboardText(const QString &path, const std::vector<TPropertyLine> &lines) {
  std::string text = path.toStdString() + "\r\n";
  for (const TPropertyLine &l : lines) {
    if (l.heading) text += l.name + "\r\n";
    // A blank name is a spacer of the panel (its last line): an empty line.
    else if (l.name.find_first_not_of(' ') == std::string::npos) text += "\r\n";
    else text += l.name + ":" + l.value + "\r\n";
  }
  return text;
}

bool ChooseStreamFile(const MPEGSTREAMINFO &r, TStreamFileChoice *out) {
  const DWORD id = r.dwStreamId;
  const int sub = r.bSubStreamId;
  // The number is the stream's place within its kind, so two streams of a
  // kind never propose the same name; a transport stream (no sub-stream id)
  // numbers by PID.
  auto within = [&](int base) { return sub ? sub - base : static_cast<int>(r.dwPid); };
  if (id >= 0x1E0 && id <= 0x1EF) {
    *out = {"video" + std::to_string(id - 0x1E0), "mpg", "Mpeg Video Files (*.mpg)|*.mpg"};
  } else if (id >= 0x1C0 && id <= 0x1DF) {
    *out = {"audio" + std::to_string(id - 0x1C0), "mpa", "Mpeg Audio Files (*.mpa)|*.mpa|Wave Files (*.wav)|*.wav"};
  } else if (IsAc3Audio(&r)) {
    *out = {"ac3_" + std::to_string(within(0x80)), "ac3", "AC3 Audio Files (*.ac3)|*.ac3|Wave Files (*.wav)|*.wav"};
  } else if (IsLpcmAudio(&r)) {
    *out = {"wav_" + std::to_string(within(0xA0)), "wav", "Wave Files (*.wav)|*.wav"};
  } else if (IsDtsAudio(&r)) {
    *out = {"dts_" + std::to_string(within(sub >= 0x88 ? 0x88 : 0x80)), "dts",
            "DTS Audio Files (*.dts)|*.dts|Wave Files (*.wav)|*.wav"};
  } else {
    return false;
  }
  return true;
}

QString DefaultStreamFileName(const QString &sourcePath, const TStreamFileChoice &choice) {
  return QFileInfo(sourcePath).completeBaseName() + "_" + QString::fromStdString(choice.suffix);
}

HRESULT BuildStreamWriteGraph(const QString &sourcePath, int index, const QString &outputPath, bool toWav,
                              IMediaControl **control, IMediaSeeking **seeking) {
  *control = nullptr;
  *seeking = nullptr;
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> source;
  HRESULT hr = LoadSource(sourcePath, &graph, &source);
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
  CComPtr<IFileSinkFilter> sink = Query<IFileSinkFilter>(writer, IID_IFileSinkFilter);
  if (!sink) return REGDB_E_CLASSNOTREG;
  if (FAILED(hr = sink->SetFileName(Wide(outputPath).c_str(), nullptr))) return hr;
  if (FAILED(hr = graph->AddFilter(writer, u"Render"))) return hr;
  CComPtr<IMediaSeeking> sourceSeeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  CComPtr<IPin> pin = Pin(source, PINDIR_OUTPUT, index);
  if (!pin) return E_FAIL;
  CComPtr<IPin> writerIn = Pin(writer, PINDIR_INPUT, 0);

  auto addWaveDest = [&](IPin *decoded) -> HRESULT {
    CComPtr<IBaseFilter> wave = Create(CLSID_WavDest);
    if (!wave) return REGDB_E_CLASSNOTREG;
    HRESULT r = graph->AddFilter(wave, u"Wave Dest");
    if (FAILED(r)) return r;
    if (FAILED(r = graph->ConnectDirect(decoded, Pin(wave, PINDIR_INPUT, 0), nullptr))) return r;
    return graph->ConnectDirect(Pin(wave, PINDIR_OUTPUT, 0), writerIn, nullptr);
  };

  AM_MEDIA_TYPE *first = nullptr;
  const bool lpcm = SUCCEEDED(GetPinMediaType(pin, &first, 0)) && first &&
                    first->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO;
  if (first) DeleteMediaType(first);
  if (lpcm) {
    // LPCM is always written as WAV.
    CComPtr<IBaseFilter> decoder = Create(CLSID_PropertyDvdAudioDecoder);
    if (!decoder) return REGDB_E_CLASSNOTREG;
    if (FAILED(hr = graph->AddFilter(decoder, u"PCM Decoder"))) return hr;
    if (FAILED(hr = graph->ConnectDirect(pin, Pin(decoder, PINDIR_INPUT, 0), nullptr))) return hr;
    if (FAILED(hr = addWaveDest(Pin(decoder, PINDIR_OUTPUT, 0)))) return hr;
  } else if (toWav) {
    CComPtr<IPin> decoded;
    for (int n = 0; !decoded; ++n) {
      AM_MEDIA_TYPE *mt = nullptr;
      if (FAILED(GetPinMediaType(pin, &mt, n)) || !mt) break;
      GUID clsid = GUID_NULL;
      bool known = false;
      if (mt->majortype == MEDIATYPE_Audio) {
        // The platform's MPEG audio decoder takes MPEG-2 audio as well.
        if (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_MPEG2_AUDIO) {
          clsid = CLSID_CMpegAudioCodec;
          known = true;
        } else if (mt->subtype == MEDIASUBTYPE_DOLBY_AC3 || mt->subtype == MEDIASUBTYPE_DTS) {
          clsid = CLSID_PropertyDvdAudioDecoder;
          known = true;
        }
      }
      DeleteMediaType(mt);
      if (!known) continue;
      if (FAILED(hr = ConnectPinToDecoder(pin, clsid, &decoded))) return hr;
      break;
    }
    if (!decoded) return E_FAIL;
    if (FAILED(hr = addWaveDest(decoded))) return hr;
  } else {
    // The elementary stream unchanged, as the source delivers it.
    if (FAILED(hr = graph->ConnectDirect(pin, writerIn, nullptr))) return hr;
  }
  CComPtr<IMediaControl> mc = Query<IMediaControl>(graph, IID_IMediaControl);
  if (!mc) return E_NOINTERFACE;
  *control = mc.Detach();
  *seeking = sourceSeeking.Detach();
  return S_OK;
}

namespace {

// Byte duration and position of the source, scaled to 32 bits; 0 when the
// byte format is refused.
int ByteProgress(IMediaSeeking *seeking, bool position) {
  if (!seeking) return 0;
  GUID format = TIME_FORMAT_MEDIA_TIME;
  seeking->GetTimeFormat(&format);
  int result = 0;
  if (SUCCEEDED(seeking->SetTimeFormat(&TIME_FORMAT_BYTE))) {
    LONGLONG duration = 0, current = 0;
    if (SUCCEEDED(seeking->GetDuration(&duration))) {
      if (!position) result = ScaleToInt32(duration, duration);
      else if (SUCCEEDED(seeking->GetCurrentPosition(&current))) result = ScaleToInt32(current, duration);
    }
    seeking->SetTimeFormat(&format);
  }
  return result;
}

}  // namespace

int WriteStreamToFile(const QString &sourcePath, int index, const QString &target, bool toWav,
                      const TRenderRunner &runner, QString *error) {
  auto fail = [&](const QString &why) {
    if (error) *error = why;
    return 0;
  };
  if (SameFile(target, sourcePath)) return fail(QStringLiteral("The output file is the source file"));
  TSafeSave save(target);
  if (!save.Begin()) return fail(save.Error());
  CComPtr<IMediaControl> control;
  CComPtr<IMediaSeeking> seeking;
  if (FAILED(BuildStreamWriteGraph(sourcePath, index, save.TempPath(), toWav, &control, &seeking)))
    return fail(QStringLiteral("Failed to create IMediaControl interface"));
  CComPtr<IMediaEvent> events = Query<IMediaEvent>(control, IID_IMediaEvent);
  TRenderJob job;
  job.fileName = Wide(target);
  job.progressMax = ByteProgress(seeking, false);
  job.onStart = [&] { return static_cast<int>(control->Run()); };
  job.onGetProgress = [&] { return ByteProgress(seeking, true); };
  job.onStop = [&] { control->Stop(); };
  job.events = events;
  job.progressSource = seeking;
  const int result = RunSaveJob(job, save, [&] { control->Stop(); }, runner, error);
  events.Release();
  seeking.Release();
  control.Release();
  return result;
}

}  // namespace propview

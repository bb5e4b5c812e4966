// The stream property view's model, without its window: the stream records
// of a file, the property lines and clipboard text, the file names proposed
// for one stream, and writing one stream to a file of its own (raw, or
// decoded to WAV) through a graph of its own under the render window.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "RenderJob.h"
#include "com/com.h"
#include "dshow/interfaces.h"
#include "stream/MpegStreamInfo.h"

namespace propview {

// The stream records of a file as the source filter answers them per output
// pin (in pin order), with the container kind. Records are deep copies.
struct TFileStreams {
  std::vector<MPEGSTREAMINFO> records;
  DWORD containerType = MPEG_STREAM_UNKNOWN;
  TFileStreams() = default;
  TFileStreams(const TFileStreams &) = delete;
  TFileStreams &operator=(const TFileStreams &) = delete;
  ~TFileStreams();
};
// S_OK when the source filter opened the file.
HRESULT ReadFileStreams(const QString &path, TFileStreams *out);

// One line of the property list: a name and a value, or a stream heading
// (index = the stream's output pin). A plain heading offers no writing.
struct TPropertyLine {
  bool heading = false;
  bool plain = false;
  int index = -1;
  std::string name, value;
};
// The keys the view lists for each stream, in order.
extern const char *const kStreamPropertyKeys[14];
// At most this many value lines and headings are shown.
constexpr int kMaxPropertyLines = 500;
constexpr int kMaxStreamHeadings = 23;

// The lines the view lists for a file (size, time, kind, count, then each
// stream's heading and texts).
std::vector<TPropertyLine> BuildPropertyLines(const QString &path, const TFileStreams &streams);
// The clipboard text: the path, then "name:value" per line and each
// heading, every line ended by CR LF.
std::string PropertyClipboardText(const QString &path, const std::vector<TPropertyLine> &lines);
// "#,##KB" of size / 1024 ("KB" alone below 1 KB).
std::string KilobyteText(LONGLONG size);

// What the save dialog proposes for one stream: the file-name suffix, the
// default extension and the dialog's filter text.
struct TStreamFileChoice {
  std::string suffix, extension, filter;
};
// False for a record of no known kind.
bool ChooseStreamFile(const MPEGSTREAMINFO &record, TStreamFileChoice *out);
// The source's file title, "_" and the suffix.
QString DefaultStreamFileName(const QString &sourcePath, const TStreamFileChoice &choice);

// The write graph: source -> (decoder -> "Wave Dest" ->) File Writer on
// outputPath. S_OK with the graph's media control and the source's seeking.
HRESULT BuildStreamWriteGraph(const QString &sourcePath, int index, const QString &outputPath, bool toWav,
                              IMediaControl **control, IMediaSeeking **seeking);

// Writes stream `index` of sourcePath to target through the shared
// write-then-rename step: the target is replaced only when the render
// result is 1. Answers the render result (1 written, 2 failed or
// cancelled, 3 not started), or 0 when nothing could be built (error says
// why: the graph, the same file as the source, the folder).
int WriteStreamToFile(const QString &sourcePath, int index, const QString &target, bool toWav,
                      const TRenderRunner &runner, QString *error = nullptr);

}  // namespace propview

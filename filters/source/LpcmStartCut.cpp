/*
 * Drops the bytes in front of the first LPCM sample-group boundary of each armed stream's first
 * payload after a start. Arm marks the streams that have a group size. Apply then gets the
 * stream's Grid from GridFor, which builds it once with its own file reader and its own copy of
 * the record. It asks the grid for the payload's first boundary and either trims the buffer or
 * drops it whole. Grids survive Disarm and go only with Clear.
 */
#include "filters/source/LpcmStartCut.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "stream/CBufferedStream.h"
#include "stream/LpcmGroupGrid.h"

struct CLpcmStartCut::Grid {
  std::u16string path;
  MPEGSTREAMINFO record{};  // the grid's own copy: the analyser's records change at every segment
  std::unique_ptr<CBufferedStream> reader;
  std::unique_ptr<CLpcmGroupGrid> grid;

  // The grid was handed the address of record, so it goes before the record is freed.
  ~Grid() {
    grid.reset();
    FreeMpegStreamInfo(&record);
  }
};

CLpcmStartCut::CLpcmStartCut() = default;
CLpcmStartCut::~CLpcmStartCut() = default;

void CLpcmStartCut::Arm(const CMpegInformation &info) {
  const int count = info.GetStreamCount();
  m_armed.assign(static_cast<size_t>(count), false);
  for (int i = 0; i < count; ++i) m_armed[static_cast<size_t>(i)] = CLpcmGroupGrid::GroupBytes(info.GetStream(i)) > 0;
}

void CLpcmStartCut::Disarm() { m_armed.clear(); }

void CLpcmStartCut::Clear() {
  m_armed.clear();
  m_grids.clear();
}

LONGLONG CLpcmStartCut::Duration(const MPEGSTREAMINFO *record, LONG bytes) {
  // A format shorter than a WAVEFORMATEX (18 bytes), or no bytes, gives 0.
  if (!record || !record->pFormat || record->cbFormat < 18 || bytes <= 0) return 0;
  const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(record->pFormat);
  // From the sample width, not nBlockAlign: a 20-bit mono frame is 2.5 bytes.
  const LONGLONG bitsPerSecond = static_cast<LONGLONG>(wfx->wBitsPerSample) * wfx->nChannels * wfx->nSamplesPerSec;
  // 48 kHz 16-bit stereo is 1,536,000 bits/s, so 1920 bytes give 1920·8·90000/1,536,000 = 900
  // ticks, rounded half up.
  return bitsPerSecond > 0 ? (static_cast<LONGLONG>(bytes) * 8 * 90000 + bitsPerSecond / 2) / bitsPerSecond : 0;
}

CLpcmStartCut::Grid *CLpcmStartCut::GridFor(CMpegInformation &info, LPCWSTR path, int index) {
  const MPEGSTREAMINFO *record = info.GetStream(index);
  if (!record || !path) return nullptr;
  if (static_cast<size_t>(index) >= m_grids.size()) m_grids.resize(static_cast<size_t>(index) + 1);
  std::unique_ptr<Grid> &slot = m_grids[static_cast<size_t>(index)];
  // Another segment of the same file keeps the grid, and the count with it.
  if (slot && (slot->path != path || slot->record.dwStreamId != record->dwStreamId ||
               slot->record.bSubStreamId != record->bSubStreamId || slot->record.dwPid != record->dwPid ||
               CLpcmGroupGrid::GroupBytes(&slot->record) != CLpcmGroupGrid::GroupBytes(record)))
    slot.reset();
  if (!slot) {
    auto made = std::make_unique<Grid>();
    made->path = path;
    {
      // A mark on the program's thread may be finding this stream's end.
      std::lock_guard<std::recursive_mutex> records(info.RecordsLock());
      CopyMpegStreamInfo(&made->record, record);
    }
    made->reader.reset(OpenFileStream(path));
    // A file that cannot be opened leaves the slot empty; Apply then disarms the stream.
    if (!made->reader) return nullptr;
    made->grid = std::make_unique<CLpcmGroupGrid>(info, made->reader.get(), &made->record);
    slot = std::move(made);
  }
  return slot.get();
}

LONG CLpcmStartCut::Apply(CMpegInformation &info, LPCWSTR path, CMpegParser *parser, int index, BYTE *data, LONG n,
                          LONGLONG at, LONGLONG payload, LONG *dropped) {
  *dropped = 0;
  if (n <= 0 || index < 0 || static_cast<size_t>(index) >= m_armed.size() || !m_armed[static_cast<size_t>(index)] ||
      !parser)
    return n;
  Grid *g = GridFor(info, path, index);
  const LONG group = g ? g->grid->GroupBytes() : 0;
  // Without a grid or group size the stream passes untouched and is not looked at again.
  if (group <= 0) {
    m_armed[static_cast<size_t>(index)] = false;
    return n;
  }
  const LONG length = static_cast<LONG>(std::clamp<LONGLONG>(payload, 0, CMpegParser::kMaxPayload));
  const LONG first = g->grid->FirstBoundary(parser->GetPesPosition(), parser->GetLastFirstAccessUnit(), length);
  // Bytes from `at` to the next boundary: with group 12, first 4 and at 10, (4−10) mod 12 gives 6.
  LONGLONG cut = (first - at) % group;
  if (cut < 0) cut += group;
  // No boundary in this buffer: all of it goes and the stream stays armed.
  if (cut >= n) {
    *dropped = n;
    return 0;
  }
  m_armed[static_cast<size_t>(index)] = false;
  if (cut > 0) std::memmove(data, data + cut, static_cast<size_t>(n - cut));
  *dropped = static_cast<LONG>(cut);
  return n - static_cast<LONG>(cut);
}

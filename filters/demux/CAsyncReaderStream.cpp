/*
 * Implements a block-cached byte stream over an IAsyncReader and the demultiplexer's analyser,
 * which attaches to such readers. RawRead serves small requests from a kBlockSize block that it
 * refills at the current position, while large requests go straight through ReadAt. RawSeek only
 * moves m_llRawPos, so the next RawRead decides what to fetch. CDemuxInformation holds one
 * reference on its reader and owns one CAsyncReaderStream as its source. Attaching detaches first,
 * and the upstream name and media type are captured into m_file, which both kind detection and
 * name queries use.
 */
#include "filters/demux/CAsyncReaderStream.h"

#include <algorithm>
#include <cstring>

#include "win32/taskmem.h"

// ---- CAsyncReaderStream ------------------------------------------------------------------

CAsyncReaderStream::CAsyncReaderStream(IAsyncReader *reader) : m_pReader(reader) {
  // This AddRef is balanced by the Release in the destructor.
  if (m_pReader) m_pReader->AddRef();
}

CAsyncReaderStream::~CAsyncReaderStream() {
  delete[] m_pBlock;
  if (m_pReader) m_pReader->Release();
}

LONGLONG CAsyncReaderStream::GetLength() {
  LONGLONG total = 0, available = 0;
  // The result is -1 without a reader or when Length fails; only the total is used, not the
  // available count.
  if (!m_pReader || FAILED(m_pReader->Length(&total, &available))) return -1;
  return total;
}

LONGLONG CAsyncReaderStream::ReadAt(LONGLONG position, LONG n, BYTE *buffer) {
  const HRESULT hr = m_pReader->SyncRead(position, n, buffer);
  // S_OK means the full n bytes arrived.
  if (hr == S_OK) return n;
  if (hr == S_FALSE) {
    // Ran past the end: what lay before the end was read.
    const LONGLONG total = GetLength();
    // For example, a total of 1000 with position 900 and n 256 gives 100; a position at or past
    // the end gives 0.
    return total < 0 ? -1 : std::clamp<LONGLONG>(total - position, 0, n);
  }
  // Any other result, including a failed length query, reports failure as -1.
  return -1;
}

bool CAsyncReaderStream::RawRead(void *buffer, DWORD count, DWORD *bytesRead) {
  // The count is zeroed first so every early return reports nothing read.
  if (bytesRead) *bytesRead = 0;
  if (!m_pReader || !buffer) return false;
  if (count == 0) return true;
  BYTE *out = static_cast<BYTE *>(buffer);
  // The reader takes a LONG length.
  const LONG n = static_cast<LONG>(std::min<DWORD>(count, 0x7FFFFFFF));
  LONG done = 0;
  // What the block holds at the position.
  if (m_cbBlock > 0 && m_llRawPos >= m_llBlockPos && m_llRawPos < m_llBlockPos + m_cbBlock) {
    const LONG at = static_cast<LONG>(m_llRawPos - m_llBlockPos);
    done = std::min(n, m_cbBlock - at);
    std::memcpy(out, m_pBlock + at, done);
  }
  if (done < n) {
    const LONG rest = n - done;
    // A remainder of at least kBlockSize bypasses the block and leaves its contents as they were.
    if (rest >= kBlockSize) {
      const LONGLONG got = ReadAt(m_llRawPos + done, rest, out + done);
      // Bytes already copied from the block still count: a failed read after them returns true
      // with the partial count.
      if (got < 0 && done == 0) return false;
      if (got > 0) done += static_cast<LONG>(got);
    } else {
      if (!m_pBlock) m_pBlock = new (std::nothrow) BYTE[kBlockSize];
      if (!m_pBlock) return false;
      // The block restarts where the copied part ended, so consecutive small reads walk through
      // it.
      m_llBlockPos = m_llRawPos + done;
      const LONGLONG got = ReadAt(m_llBlockPos, kBlockSize, m_pBlock);
      // A failed read leaves the block empty, so later reads do not serve stale bytes from it.
      m_cbBlock = got > 0 ? static_cast<LONG>(got) : 0;
      if (got < 0 && done == 0) return false;
      // Near the end of the file the block may hold less than rest, and only what arrived is
      // copied.
      const LONG more = std::min(rest, m_cbBlock);
      std::memcpy(out + done, m_pBlock, more);
      done += more;
    }
  }
  // The position advances only by the bytes delivered.
  m_llRawPos += done;
  if (bytesRead) *bytesRead = static_cast<DWORD>(done);
  return true;
}

// origin 1 is relative to the current position and 2 to the length; any other value counts from 0.
// A negative target is refused and the position is kept, but a target past the end is accepted.
LONGLONG CAsyncReaderStream::RawSeek(LONGLONG offset, int origin) {
  LONGLONG base = 0;
  if (origin == 1) {
    base = m_llRawPos;
  } else if (origin == 2) {
    base = GetLength();
    if (base < 0) return -1;
  }
  const LONGLONG target = base + offset;
  if (target < 0) return -1;
  m_llRawPos = target;
  return target;
}

// ---- Upstream file name ---------------------------------------------------------------------

LPOLESTR GetReaderFileName(IAsyncReader *reader, AM_MEDIA_TYPE *pmt) {
  // Walks from the reader to its pin, then to the pin's filter, then to that filter's
  // IFileSourceFilter, releasing each interface it obtains. Any failed step yields null; pmt is
  // filled by GetCurFile when given.
  if (!reader) return nullptr;
  IPin *pin = nullptr;
  if (FAILED(reader->QueryInterface(IID_IPin, reinterpret_cast<void **>(&pin))) || !pin) return nullptr;
  PIN_INFO info{};
  LPOLESTR name = nullptr;
  if (SUCCEEDED(pin->QueryPinInfo(&info)) && info.pFilter) {
    IFileSourceFilter *source = nullptr;
    if (SUCCEEDED(info.pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source))) &&
        source) {
      // On failure GetCurFile's output is discarded so the caller frees nothing.
      if (FAILED(source->GetCurFile(&name, pmt))) name = nullptr;
      source->Release();
    }
    info.pFilter->Release();
  }
  pin->Release();
  return name;
}

// ---- CDemuxInformation ----------------------------------------------------------------------

CDemuxInformation::CDemuxInformation() = default;

CDemuxInformation::~CDemuxInformation() { Detach(); }

// The analysis is closed before its byte source is deleted, and the reader is released last.
void CDemuxInformation::Detach() {
  Close();
  delete m_pSource;
  m_pSource = nullptr;
  if (m_pReader) m_pReader->Release();
  m_pReader = nullptr;
}

void CDemuxInformation::ReadSourceFile(IAsyncReader *reader, SourceFile *file) {
  // The file is reset first, so a source without a name leaves it unnamed with a default media
  // type.
  file->name.clear();
  file->named = false;
  file->type.InitMediaType();
  AM_MEDIA_TYPE mt{};
  LPOLESTR name = GetReaderFileName(reader, &mt);
  if (!name) return;
  file->name = name;
  file->named = true;
  CoTaskMemFree(name);
  file->type = CMediaType(mt);
  // The media type was copied into file->type above, so this frees only the one GetCurFile filled.
  FreeMediaType(mt);
}

HRESULT CDemuxInformation::AttachReader(IAsyncReader *reader, const SourceFile *file) {
  // The AddRef comes before Detach, so passing the reader already held survives Detach's Release.
  if (reader) reader->AddRef();
  Detach();
  if (!reader) return S_OK;
  m_pReader = reader;
  if (file) {
    m_file.name = file->name;
    m_file.named = file->named;
    m_file.type = file->type;
  } else {
    ReadSourceFile(reader, &m_file);
  }
  m_pSource = new (std::nothrow) CAsyncReaderStream(reader);
  if (!m_pSource) return E_OUTOFMEMORY;
  // The name is passed only when the source gave one; otherwise detection works without it.
  const HRESULT hr = GetFileType(m_file.named ? m_file.name.c_str() : nullptr);
  // An input without streams is told by its kind, not by an error.
  return hr == MPEGINFO_E_NONE_TYPE ? S_OK : hr;
}

HRESULT CDemuxInformation::AttachInput(IAsyncReader *reader, const MPEGSTREAMINFO *records, int count,
                                       const SourceFile *file) {
  if (!reader) return E_FAIL;
  HRESULT hr = AttachReader(reader, file);
  if (FAILED(hr)) return hr;
  while (GetStreamCount() > 0) RemoveStream(0);
  for (int i = 0; i < count; ++i)
    if (!AddStreamRecordCopy(&records[i])) return E_OUTOFMEMORY;
  // This runs after the records are in place so it sees this input's copies.
  UpdateEarliestStart();
  return S_OK;
}

CBufferedStream *CDemuxInformation::CreateReader() {
  // The new stream takes its own reference on the reader, so it may outlive this analysis's
  // Detach.
  return m_pReader ? new (std::nothrow) CAsyncReaderStream(m_pReader) : nullptr;
}

HRESULT CDemuxInformation::GetSourceFileName(LPOLESTR *name, AM_MEDIA_TYPE *pmt) const {
  if (!name) return E_POINTER;
  *name = nullptr;
  if (!m_pReader || !m_file.named) return E_FAIL;
  // The size includes the terminator, which memcpy copies with the name.
  const size_t bytes = (m_file.name.size() + 1) * sizeof(WCHAR);
  *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*name) return E_OUTOFMEMORY;
  std::memcpy(*name, m_file.name.c_str(), bytes);
  // If the type cannot be copied, the name is freed as well, so the caller gets nothing to free on
  // failure.
  if (pmt && FAILED(CopyMediaType(pmt, &m_file.type))) {
    CoTaskMemFree(*name);
    *name = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The path is ignored; the kind comes from the stored media type. An MPEG-1 audio subtype, or a
// packet or payload subtype under the audio major type, gives audio; the same tests with video
// give video.
MpegSourceMediaKind CDemuxInformation::GetSourceMediaKind(LPCWSTR) {
  if (!m_file.named) return SOURCE_MEDIA_UNKNOWN;
  const CMediaType &mt = m_file.type;
  const bool packet = mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload;
  if (mt.subtype == MEDIASUBTYPE_MPEG1Audio || (mt.majortype == MEDIATYPE_Audio && packet))
    return SOURCE_MEDIA_MPEG_AUDIO;
  if (mt.subtype == MEDIASUBTYPE_MPEG1Video || (mt.majortype == MEDIATYPE_Video && packet))
    return SOURCE_MEDIA_MPEG_VIDEO;
  return SOURCE_MEDIA_UNKNOWN;
}

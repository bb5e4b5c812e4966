// The File Writer (CLSID_FileWriter) and the null renderer (CLSID_NullRenderer).
#include <cstring>

#include "stockfilters.h"

namespace {

const AMOVIESETUP_MEDIATYPE kAnyType[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kStreamType[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
// Both pins are rendered inputs; the null renderer's registers GUID_NULL as major type and
// subtype, the File Writer's MEDIATYPE_Stream with any subtype.
const AMOVIESETUP_PIN kNullPins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAnyType}};
const AMOVIESETUP_PIN kWriterPins[] = {{u"in", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kStreamType}};

// Copies the text with its terminator into CoTaskMemAlloc memory, which the COM caller frees with
// CoTaskMemFree; null when allocation fails.
LPOLESTR TaskCopy(const std::u16string &text) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto *copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

}  // namespace

// MERIT_DO_NOT_USE keeps the graph builder from picking either filter on its own.
const AMOVIESETUP_FILTER sudNullRenderer = {&CLSID_NullRenderer, u"Null Renderer", MERIT_DO_NOT_USE, 1, kNullPins};
const AMOVIESETUP_FILTER sudFileWriter = {&CLSID_FileWriter, u"File writer", MERIT_DO_NOT_USE, 1, kWriterPins};

// ---- CStockRenderer -------------------------------------------------------------------

CStockRenderer::CStockRenderer(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT *phr)
    : CBaseFilter(name, outer, &m_csFilter, clsid, phr) {}

HRESULT CStockRenderer::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// The end-of-stream state is cleared after the base Stop, so a later run waits for a new end of
// stream.
STDMETHODIMP CStockRenderer::Stop() {
  HRESULT hr = CBaseFilter::Stop();
  ClearEndOfStream();
  return hr;
}

// Only a Pause from Stopped forgets the end of stream; a Pause from Running keeps it so the next
// Run can still report it.
STDMETHODIMP CStockRenderer::Pause() {
  CAutoLock lock(&m_csFilter);
  if (IsStopped()) ClearEndOfStream();
  return CBaseFilter::Pause();
}

// An end of stream that arrived while paused is reported here; m_bEosReported is set under m_csEos
// so Run and EndOfStreamReached never both send EC_COMPLETE, and the event goes out after the lock
// is released.
STDMETHODIMP CStockRenderer::Run(REFERENCE_TIME start) {
  HRESULT hr = CBaseFilter::Run(start);
  if (FAILED(hr)) return hr;
  bool report = false;
  {
    CAutoLock lock(&m_csEos);
    report = m_bEos && !m_bEosReported;
    if (report) m_bEosReported = true;
  }
  if (report) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

void CStockRenderer::EndOfStreamReached() {
  bool report = false;
  {
    CAutoLock lock(&m_csEos);
    // A second end of stream without a ClearEndOfStream in between is ignored.
    if (m_bEos) return;
    m_bEos = true;
    // When the filter is not running, the report is left for Run.
    report = GetStateNoLock() == State_Running;
    if (report) m_bEosReported = true;
  }
  if (report) NotifyEvent(EC_COMPLETE, S_OK, 0);
}

void CStockRenderer::ClearEndOfStream() {
  CAutoLock lock(&m_csEos);
  m_bEos = false;
  m_bEosReported = false;
}

// ---- Null renderer ------------------------------------------------------------------------

CNullRendererInputPin::CNullRendererInputPin(CNullRenderer *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("Null renderer input", filter, lock, phr, u"In"), m_pRenderer(filter) {}

// CheckStreaming gives S_FALSE while flushing, so an end of stream then is dropped with S_OK;
// other failures are returned.
STDMETHODIMP CNullRendererInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  m_pRenderer->EndOfStreamReached();
  return S_OK;
}

STDMETHODIMP CNullRendererInputPin::EndFlush() {
  m_pRenderer->ClearEndOfStream();
  return CBaseInputPin::EndFlush();
}

CUnknown *CNullRenderer::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CNullRenderer *filter = new (std::nothrow) CNullRenderer(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CNullRenderer::CNullRenderer(LPUNKNOWN outer, HRESULT *phr)
    : CStockRenderer("Null Renderer", outer, CLSID_NullRenderer, phr) {
  // The pin shares the filter's m_csFilter as its lock and may set *phr.
  m_pInput = std::make_unique<CNullRendererInputPin>(this, &m_csFilter, phr);
}

CNullRenderer::~CNullRenderer() = default;

// ---- File Writer input pin ------------------------------------------------------------------

CFileWriterInputPin::CFileWriterInputPin(CFileWriter *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("File Writer input", filter, lock, phr, u"in"), m_pWriter(filter) {}

// The stream interfaces come from the input pin, so the upstream filter reaches them through its
// connected pin.
HRESULT CFileWriterInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IStream) return GetInterface(static_cast<IStream *>(this), ppv);
  if (riid == IID_ISequentialStream) return GetInterface(static_cast<ISequentialStream *>(this), ppv);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

// Only the major type is checked, so any subtype is accepted.
HRESULT CFileWriterInputPin::CheckMediaType(const CMediaType *pmt) {
  return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

STDMETHODIMP CFileWriterInputPin::Receive(IMediaSample *sample) {
  // The base Receive checks state, flushing and a type change first; any result other than S_OK
  // ends here.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE *data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG length = sample->GetActualDataLength();
  // report is declared before lock, so it is destroyed after the lock is released and any
  // EC_ERRORABORT is sent outside m_csWrite.
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  // After the first recorded error, every later sample returns it without writing.
  if (FAILED(m_pWriter->m_hrError)) return m_pWriter->m_hrError;
  if (!m_pWriter->m_file.IsOpen()) return VFW_E_WRONG_STATE;
  // In a byte stream the sample times are byte offsets into the file.
  REFERENCE_TIME start = 0, stop = 0;
  ULONGLONG position = m_pWriter->m_position;
  // A sample with start 1000 and 500 bytes is written at 1000 to 1499 and leaves m_position at
  // 1500, where the next untimed sample goes; a negative start becomes the run's error.
  if (SUCCEEDED(sample->GetTime(&start, &stop))) {
    if (start < 0) return m_pWriter->Fail(HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK));
    position = static_cast<ULONGLONG>(start);
  }
  if (length > 0) {
    hr = m_pWriter->m_file.WriteAt(position, data, static_cast<size_t>(length));
    if (FAILED(hr)) return m_pWriter->Fail(hr);
  }
  // An empty sample still moves m_position to its start.
  m_pWriter->m_position = position + static_cast<ULONGLONG>(length > 0 ? length : 0);
  return S_OK;
}

STDMETHODIMP CFileWriterInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  {
    CFileWriter::ReportOnExit report(m_pWriter);
    CAutoLock lock(&m_pWriter->m_csWrite);
    if (FAILED(m_pWriter->m_hrError)) return S_OK;  // the error was reported; never claim completion
    // Buffered data reaches the file before completion is reported; a flush failure is recorded
    // and sent as EC_ERRORABORT instead of EC_COMPLETE.
    hr = m_pWriter->m_file.Flush();
    if (FAILED(hr)) {
      m_pWriter->Fail(hr);
      return S_OK;
    }
  }
  // Called after the write lock and its report are released.
  m_pWriter->EndOfStreamReached();
  return S_OK;
}

STDMETHODIMP CFileWriterInputPin::BeginFlush() { return CBaseInputPin::BeginFlush(); }

STDMETHODIMP CFileWriterInputPin::EndFlush() {
  m_pWriter->ClearEndOfStream();
  return CBaseInputPin::EndFlush();
}

// Reads from m_position and advances it by the bytes actually read; a recorded write error does
// not stop reads.
STDMETHODIMP CFileWriterInputPin::Read(void *buffer, ULONG count, ULONG *read) {
  CheckPointer(buffer, E_POINTER);
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  if (!m_pWriter->m_file.IsOpen()) return E_UNEXPECTED;
  size_t done = 0;
  HRESULT hr = m_pWriter->m_file.ReadAt(m_pWriter->m_position, static_cast<BYTE *>(buffer), count, &done);
  m_pWriter->m_position += done;
  if (read) *read = static_cast<ULONG>(done);
  return hr;
}

STDMETHODIMP CFileWriterInputPin::Write(const void *buffer, ULONG count, ULONG *written) {
  CheckPointer(buffer, E_POINTER);
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  // *written is zeroed first, so every failure reports no bytes; m_position moves only after a
  // successful write.
  if (written) *written = 0;
  if (FAILED(m_pWriter->m_hrError)) return m_pWriter->m_hrError;
  if (!m_pWriter->m_file.IsOpen()) return E_UNEXPECTED;
  HRESULT hr = m_pWriter->m_file.WriteAt(m_pWriter->m_position, static_cast<const BYTE *>(buffer), count);
  if (FAILED(hr)) return m_pWriter->Fail(hr);
  m_pWriter->m_position += count;
  if (written) *written = count;
  return S_OK;
}

STDMETHODIMP CFileWriterInputPin::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) {
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  if (!m_pWriter->m_file.IsOpen()) return E_UNEXPECTED;
  LONGLONG base = 0;
  switch (origin) {
    case STREAM_SEEK_SET:
      break;
    case STREAM_SEEK_CUR:
      base = static_cast<LONGLONG>(m_pWriter->m_position);
      break;
    case STREAM_SEEK_END: {
      ULONGLONG size = 0;
      HRESULT hr = m_pWriter->m_file.Size(&size);
      // A size query failure at STREAM_SEEK_END becomes the run's error.
      if (FAILED(hr)) return m_pWriter->Fail(hr);
      base = static_cast<LONGLONG>(size);
      break;
    }
    default:
      return STG_E_INVALIDFUNCTION;
  }
  // At position 100, STREAM_SEEK_CUR with -40 gives 60, while -200 fails with
  // STG_E_INVALIDFUNCTION and leaves the position unchanged.
  LONGLONG target = base + move.QuadPart;
  if (target < 0) return STG_E_INVALIDFUNCTION;
  m_pWriter->m_position = static_cast<ULONGLONG>(target);
  if (newPosition) newPosition->QuadPart = m_pWriter->m_position;
  return S_OK;
}

STDMETHODIMP CFileWriterInputPin::SetSize(ULARGE_INTEGER newSize) {
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  if (!m_pWriter->m_file.IsOpen()) return E_UNEXPECTED;
  // m_position is not changed by a new size.
  HRESULT hr = m_pWriter->m_file.Truncate(newSize.QuadPart);
  return FAILED(hr) ? m_pWriter->Fail(hr) : S_OK;
}

// The flags are ignored; Commit only flushes, recording a failure through Fail.
STDMETHODIMP CFileWriterInputPin::Commit(DWORD) {
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  if (!m_pWriter->m_file.IsOpen()) return E_UNEXPECTED;
  HRESULT hr = m_pWriter->m_file.Flush();
  return FAILED(hr) ? m_pWriter->Fail(hr) : S_OK;
}

STDMETHODIMP CFileWriterInputPin::Stat(STATSTG *stat, DWORD flags) {
  CheckPointer(stat, E_POINTER);
  CFileWriter::ReportOnExit report(m_pWriter);
  CAutoLock lock(&m_pWriter->m_csWrite);
  // Zeroing leaves every field not set below at zero, including the size when no file is open.
  std::memset(stat, 0, sizeof(*stat));
  stat->type = STGTY_STREAM;
  stat->grfMode = STGM_READWRITE;
  if (m_pWriter->m_file.IsOpen()) {
    ULONGLONG size = 0;
    HRESULT hr = m_pWriter->m_file.Size(&size);
    if (FAILED(hr)) return hr;
    stat->cbSize.QuadPart = size;
  }
  // The name is a CoTaskMemAlloc copy the caller frees; none is returned for STATFLAG_NONAME or
  // when no name was set.
  if (!(flags & STATFLAG_NONAME) && !m_pWriter->m_fileName.empty()) {
    stat->pwcsName = TaskCopy(m_pWriter->m_fileName);
    if (!stat->pwcsName) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- File Writer ---------------------------------------------------------------------------

CUnknown *CFileWriter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CFileWriter *filter = new (std::nothrow) CFileWriter(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CFileWriter::CFileWriter(LPUNKNOWN outer, HRESULT *phr) : CStockRenderer("File writer", outer, CLSID_FileWriter, phr) {
  m_pInput = std::make_unique<CFileWriterInputPin>(this, &m_csFilter, phr);
}

CFileWriter::~CFileWriter() {
  CAutoLock lock(&m_csWrite);
  m_file.Close();
}

HRESULT CFileWriter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter *>(this), ppv);
  if (riid == IID_IFileSinkFilter2) return GetInterface(static_cast<IFileSinkFilter2 *>(this), ppv);
  return CStockRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// Only the first error of a run is kept and flagged; later errors are returned to the caller but
// neither replace it nor cause a second event.
HRESULT CFileWriter::Fail(HRESULT hr) {
  CAutoLock lock(&m_csWrite);
  if (SUCCEEDED(m_hrError)) {
    m_hrError = hr;
    m_bErrorPending = true;
  }
  return hr;
}

// The atomic flag is checked again under the lock and cleared there, so each recorded error gives
// one EC_ERRORABORT even when several threads call this at once.
void CFileWriter::ReportPending() {
  if (!m_bErrorPending) return;  // the usual case, without the lock
  HRESULT hr = S_OK;
  {
    CAutoLock lock(&m_csWrite);
    if (!m_bErrorPending) return;
    m_bErrorPending = false;
    hr = m_hrError;
  }
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

STDMETHODIMP CFileWriter::Pause() {
  CAutoLock lock(&m_csFilter);
  // Starting from Stopped clears the previous run's error and puts m_position back at 0, then
  // opens the file with whether SetMode set AM_FILE_OVERWRITE.
  if (IsStopped()) {
    HRESULT hr = S_OK;
    {
      // m_csFilter is already held, so m_csFilter is taken before m_csWrite.
      CAutoLock write(&m_csWrite);
      m_hrError = S_OK;
      m_bErrorPending = false;
      m_position = 0;
      if (m_fileName.empty())
        hr = E_INVALIDARG;  // no file name was set
      else if (!m_file.IsOpen())
        hr = m_file.Open(m_fileName, (m_dwMode & AM_FILE_OVERWRITE) != 0);
    }
    // An open failure is recorded, sent as EC_ERRORABORT and returned before the base Pause, so
    // the filter stays stopped.
    if (FAILED(hr)) {
      Fail(hr);
      ReportPending();
      return hr;
    }
  }
  return CStockRenderer::Pause();
}

STDMETHODIMP CFileWriter::Stop() {
  HRESULT hr = CStockRenderer::Stop();
  CAutoLock write(&m_csWrite);
  HRESULT hrClose = m_file.Close();
  // A close failure is kept only when no error is recorded, is not returned, and is cleared at the
  // next Pause from Stopped.
  if (FAILED(hrClose) && SUCCEEDED(m_hrError)) m_hrError = hrClose;
  return hr;
}

// The name and type take effect when the file is opened at the next Pause from Stopped; the stored
// type is reset when pmt is null.
STDMETHODIMP CFileWriter::SetFileName(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) {
  CheckPointer(fileName, E_POINTER);
  CAutoLock lock(&m_csFilter);
  if (!IsStopped()) return VFW_E_WRONG_STATE;
  if (!*fileName) return E_INVALIDARG;
  m_fileName = fileName;
  m_mtFile.InitMediaType();
  if (pmt) m_mtFile = *pmt;
  return S_OK;
}

STDMETHODIMP CFileWriter::GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) {
  CheckPointer(fileName, E_POINTER);
  CAutoLock lock(&m_csFilter);
  *fileName = nullptr;
  if (!m_fileName.empty()) {
    *fileName = TaskCopy(m_fileName);
    if (!*fileName) return E_OUTOFMEMORY;
  }
  if (pmt) {
    HRESULT hr = CopyMediaType(pmt, &m_mtFile);
    if (FAILED(hr)) {
      // On a type copy failure the name copy is freed so the caller has nothing to free.
      CoTaskMemFree(*fileName);
      *fileName = nullptr;
      return hr;
    }
  }
  return S_OK;
}

STDMETHODIMP CFileWriter::SetMode(DWORD flags) {
  // Any bit other than AM_FILE_OVERWRITE is refused; the mode may change in any state but is read
  // only when the file is opened.
  if (flags & ~static_cast<DWORD>(AM_FILE_OVERWRITE)) return E_INVALIDARG;
  CAutoLock lock(&m_csFilter);
  m_dwMode = flags;
  return S_OK;
}

STDMETHODIMP CFileWriter::GetMode(DWORD *flags) {
  CheckPointer(flags, E_POINTER);
  CAutoLock lock(&m_csFilter);
  *flags = m_dwMode;
  return S_OK;
}

// The asynchronous file reader (CLSID_AsyncReader).
#include "stockfilters.h"

namespace {

// The single output pin advertises a stream major type with any subtype; the type it actually
// offers is fixed by Load.
const AMOVIESETUP_MEDIATYPE kReaderTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
const AMOVIESETUP_PIN kReaderPins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kReaderTypes}};

}  // namespace

const AMOVIESETUP_FILTER sudAsyncReader = {&CLSID_AsyncReader, u"File Source (Async.)", MERIT_UNLIKELY, 1, kReaderPins};

// ---- Output pin ---------------------------------------------------------------------

CAsyncOutputPin::CAsyncOutputPin(CAsyncReader *filter, CCritSec *lock, HRESULT *phr)
    : CBasePin("Async output pin", filter, lock, phr, u"Output", PINDIR_OUTPUT), m_pReader(filter) {}

// IAsyncReader is the pull interface that the downstream pin reads through, and this pin serves
// it.
HRESULT CAsyncOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Compares against the type chosen by Load. The major type must match, and the subtype matters
// only when Load set one other than GUID_NULL. Example: a loaded Stream/GUID_NULL type accepts
// Stream with any subtype.
HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType *pmt) {
  const CMediaType &own = m_pReader->m_mt;
  if (pmt->majortype != own.majortype) return S_FALSE;
  if (own.subtype != GUID_NULL && pmt->subtype != own.subtype) return S_FALSE;
  return S_OK;
}

// Exactly one type is offered, the loaded one, at position 0.
HRESULT CAsyncOutputPin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_pReader->m_mt);
}

// Connection is refused with E_UNEXPECTED until Load has opened a file.
HRESULT CAsyncOutputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  return m_pReader->m_file.IsOpen() ? S_OK : E_UNEXPECTED;
}

// Hands back the caller's allocator if it accepts the properties, otherwise a new memory allocator
// set to them; either way *actual holds one reference for the caller. The granted values are
// dropped, and props is not updated.
STDMETHODIMP CAsyncOutputPin::RequestAllocator(IMemAllocator *preferred, ALLOCATOR_PROPERTIES *props,
                                               IMemAllocator **actual) {
  CheckPointer(props, E_POINTER);
  CheckPointer(actual, E_POINTER);
  *actual = nullptr;
  ALLOCATOR_PROPERTIES request = *props;
  // A zero alignment is taken as 1 before any allocator is asked.
  if (request.cbAlign == 0) request.cbAlign = 1;
  ALLOCATOR_PROPERTIES granted{};
  if (preferred && SUCCEEDED(preferred->SetProperties(&request, &granted))) {
    preferred->AddRef();
    *actual = preferred;
    return S_OK;
  }
  IMemAllocator *allocator = nullptr;
  HRESULT hr = CreateMemoryAllocator(&allocator);
  if (FAILED(hr)) return hr;
  hr = allocator->SetProperties(&request, &granted);
  if (FAILED(hr)) {
    allocator->Release();
    return hr;
  }
  *actual = allocator;
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::Request(IMediaSample *sample, DWORD_PTR user) {
  // Queued requests need m_queue, which exists only after a successful Load; before that they fail
  // with E_UNEXPECTED.
  if (!m_pReader->m_queue) return E_UNEXPECTED;
  return m_pReader->m_queue->Submit(sample, user);
}

STDMETHODIMP CAsyncOutputPin::WaitForNext(DWORD timeout, IMediaSample **sample, DWORD_PTR *user) {
  if (!m_pReader->m_queue) return E_UNEXPECTED;
  return m_pReader->m_queue->WaitForNext(timeout, sample, user);
}

STDMETHODIMP CAsyncOutputPin::SyncReadAligned(IMediaSample *sample) {
  CheckPointer(sample, E_POINTER);
  // Reads on the calling thread through the queue's static read routine, so it does not depend on
  // m_queue existing.
  return stock::RequestQueue::ReadInto(m_pReader->m_file, sample);
}

STDMETHODIMP CAsyncOutputPin::SyncRead(LONGLONG position, LONG length, BYTE *buffer) {
  CheckPointer(buffer, E_POINTER);
  LONG read = 0;
  // The count of bytes actually read is dropped; the caller sees only ReadAt's result.
  return m_pReader->m_file.ReadAt(position, length, buffer, &read);
}

STDMETHODIMP CAsyncOutputPin::Length(LONGLONG *total, LONGLONG *available) {
  CheckPointer(total, E_POINTER);
  CheckPointer(available, E_POINTER);
  *total = *available = m_pReader->m_file.Length();
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::BeginFlush() {
  if (!m_pReader->m_queue) return E_UNEXPECTED;
  m_pReader->m_queue->BeginFlush();
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::EndFlush() {
  if (!m_pReader->m_queue) return E_UNEXPECTED;
  m_pReader->m_queue->EndFlush();
  return S_OK;
}

// ---- Filter -----------------------------------------------------------------------------

CUnknown *CAsyncReader::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  // The nothrow new turns an allocation failure into E_OUTOFMEMORY through phr instead of an
  // exception.
  CAsyncReader *reader = new (std::nothrow) CAsyncReader(outer, phr);
  if (!reader && phr) *phr = E_OUTOFMEMORY;
  return reader;
}

CAsyncReader::CAsyncReader(LPUNKNOWN outer, HRESULT *phr)
    : CBaseFilter("File Source (Async.)", outer, &m_csFilter, CLSID_AsyncReader, phr) {}

CAsyncReader::~CAsyncReader() {
  m_queue.reset();  // ends the request thread before the file closes
  m_pOutput.reset();
}

HRESULT CAsyncReader::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CAsyncReader::GetPinCount() {
  CAutoLock lock(&m_csFilter);
  // The output pin exists only after the first successful Load, so an unloaded reader reports no
  // pins.
  return m_pOutput ? 1 : 0;
}

CBasePin *CAsyncReader::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  return n == 0 ? m_pOutput.get() : nullptr;
}

// Refused while the pin is connected or the filter is not stopped. It drops the old queue, opens
// the file and fixes the media type, either from pmt or by sniffing the file's head. It then
// builds a new queue and, on the first call only, the pin.
STDMETHODIMP CAsyncReader::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) {
  CheckPointer(fileName, E_POINTER);
  CAutoLock lock(&m_csFilter);
  if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // The old queue goes first, ending its request thread before the file is reopened.
  m_queue.reset();
  HRESULT hr = m_file.Open(fileName);
  // After an open failure m_queue stays null, so requests fail with E_UNEXPECTED until a later
  // Load succeeds.
  if (FAILED(hr)) return hr;
  m_fileName = fileName;

  m_mt.InitMediaType();
  if (pmt) {
    m_mt = *pmt;
  } else {
    BYTE head[stock::kSniffBytes];
    LONG read = 0;
    // read holds the bytes actually read, so a short file is sniffed at its real length, and a
    // failed read gives the guesser zero bytes.
    m_file.ReadAt(0, sizeof(head), head, &read);
    m_mt.SetType(&MEDIATYPE_Stream);
    GUID subtype = stock::GuessStreamSubtype(head, static_cast<size_t>(read));
    m_mt.SetSubtype(&subtype);
    m_mt.SetFormatType(&GUID_NULL);
    m_mt.SetSampleSize(1);
    m_mt.SetTemporalCompression(FALSE);
  }
  m_queue = std::make_unique<stock::RequestQueue>(m_file);
  if (!m_pOutput) {
    hr = S_OK;
    m_pOutput = std::make_unique<CAsyncOutputPin>(this, &m_csFilter, &hr);
    if (FAILED(hr)) {
      m_pOutput.reset();
      return hr;
    }
    // Bumping the pin version tells the graph that the set of pins changed.
    IncrementPinVersion();
  }
  return S_OK;
}

// The name comes back as a CoTaskMemAlloc copy that the caller frees with CoTaskMemFree; with no
// file loaded it is null.
STDMETHODIMP CAsyncReader::GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) {
  CheckPointer(fileName, E_POINTER);
  CAutoLock lock(&m_csFilter);
  *fileName = nullptr;
  if (!m_fileName.empty()) {
    // The extra element makes room for the terminating null, which memcpy copies along with the
    // text.
    size_t bytes = (m_fileName.size() + 1) * sizeof(WCHAR);
    *fileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*fileName) return E_OUTOFMEMORY;
    std::memcpy(*fileName, m_fileName.c_str(), bytes);
  }
  if (pmt) {
    // With no file loaded, a zeroed type with fixed one-byte samples is returned, so it carries no
    // format block.
    if (m_fileName.empty()) {
      std::memset(pmt, 0, sizeof(*pmt));
      pmt->bFixedSizeSamples = TRUE;
      pmt->lSampleSize = 1;
    } else {
      HRESULT hr = CopyMediaType(pmt, &m_mt);
      if (FAILED(hr)) {
        // If copying the type fails, the name already allocated is freed, so the caller owns
        // nothing on error.
        CoTaskMemFree(*fileName);
        *fileName = nullptr;
        return hr;
      }
    }
  }
  return S_OK;
}

// The single-picture path of IMpegInformation and the IStreamDataSource that
// feeds the video decoder for it.
//
// The picture is read through a reader and parser of its own, opened for the
// request and closed after it, so a request neither moves nor deletes the
// delivery reader that the worker uses: it works while the graph runs.
#include <algorithm>
#include <cstring>

#include "filters/source/Nerithon.h"
#include "stream/FileWrappers.h"
#include "win32/taskmem.h"

STDMETHODIMP Nerithon::GetPicture(DWORD *pcbBuffer, BYTE *pBuffer) {
  CAutoLock lock(&m_csFilter);
  if (m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return S_FALSE;
  if (m_pWork) return E_FAIL;
  m_pWork = static_cast<BYTE *>(AllocZeroedTaskMem(kWorkBufferSize));
  if (!m_pWork) return E_OUTOFMEMORY;
  // The analysed file: in script mode the first segment's.
  const WCHAR *path = m_bScriptMode && !m_segments.empty() ? m_segments[0].pwszPath : m_path.c_str();
  m_pPictureReader = path ? OpenFileStream(path) : nullptr;
  m_pPictureParser = m_pPictureReader ? m_info.CreateParser(m_pPictureReader) : nullptr;
  m_pictureSpill.clear();

  const HRESULT hr = RequestStillPicture(static_cast<IStreamDataSource *>(this), pcbBuffer, pBuffer);
  CMpegInformation::DeleteParser(m_pPictureParser);
  m_pPictureParser = nullptr;
  delete m_pPictureReader;
  m_pPictureReader = nullptr;
  m_pictureSpill.clear();
  CoTaskMemFree(m_pWork);
  m_pWork = nullptr;
  return hr;
}

// ---- IStreamDataSource -------------------------------------------------------------------------------

STDMETHODIMP Nerithon::FillBuffer(BYTE **ppRead, BYTE **ppEnd) {
  if (!ppRead || !ppEnd || !m_pWork) return E_POINTER;
  LONG unread = 0;
  if (FAILED(KeepUnreadBytes(m_pWork, kWorkBufferSize, ppRead, ppEnd, &unread))) return E_INVALIDARG;
  const LONG room = std::min<LONG>(kFillBytes, kWorkBufferSize - unread);
  if (room <= 0) return S_OK;
  LONG got = 0;
  // Bytes of a payload that did not fit last time come first.
  if (!m_pictureSpill.empty()) {
    got = std::min<LONG>(room, static_cast<LONG>(m_pictureSpill.size()));
    std::memcpy(m_pWork + unread, m_pictureSpill.data(), static_cast<size_t>(got));
    m_pictureSpill.erase(m_pictureSpill.begin(), m_pictureSpill.begin() + got);
  } else if (m_pPictureParser) {
    const MPEGSTREAMINFO *video = m_info.GetStream(GetVideoStreamIndex());
    if (video) {
      // The parser may hand out a whole payload: what does not fit waits.
      std::vector<BYTE> scratch(CMpegParser::kMaxPayload);
      const LONG n = m_pPictureParser->ReadStreamData(scratch.data(), room, video);
      if (n > 0) {
        got = std::min(n, room);
        std::memcpy(m_pWork + unread, scratch.data(), static_cast<size_t>(got));
        m_pictureSpill.assign(scratch.begin() + got, scratch.begin() + n);
      }
    }
  }
  if (got <= 0) {
    // The stream is used up: the rest of the request sees no more data.
    CMpegInformation::DeleteParser(m_pPictureParser);
    m_pPictureParser = nullptr;
    return S_FALSE;
  }
  *ppEnd = m_pWork + unread + got;
  return S_OK;
}

STDMETHODIMP Nerithon::GetPictureLayout(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth,
                                        LONG *pHeight) {
  return GetPictureLayoutOf(GetVideoFormat(m_info.GetStream(GetVideoStreamIndex())), m_pWork, ppBuffer, pStride,
                            pReserved, pWidth, pHeight);
}

STDMETHODIMP Nerithon::GetTimeStamp(LONGLONG *, LONGLONG *, LONGLONG) { return E_NOTIMPL; }
STDMETHODIMP Nerithon::GetSourcePosition(LONGLONG *, LONGLONG) { return E_NOTIMPL; }

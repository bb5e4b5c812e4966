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
#include "stream/TransportStreamParser.h"
#include "win32/taskmem.h"

STDMETHODIMP Nerithon::GetPicture(DWORD *pcbBuffer, BYTE *pBuffer) {
  CAutoLock lock(&m_csFilter);
  if (m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return S_FALSE;
  if (m_pWork) return E_FAIL;
  m_pWork = static_cast<BYTE *>(AllocZeroedTaskMem(kWorkBufferSize));
  if (!m_pWork) return E_OUTOFMEMORY;
  // The analysed file: in script mode the first segment's, read through its
  // program and its video record (the worker puts in the current segment's).
  const bool first = m_bScriptMode && !m_segments.empty();
  const WCHAR *path = first ? m_segments[0].pwszPath : m_path.c_str();
  if (first) {
    const MPEGSTREAMS &segment = m_segments[0];
    DWORD video = 0;
    for (DWORD i = 0; i < segment.dwStreamCount; ++i)
      if (IsVideoStreamId(segment.pStreams[i].dwStreamId)) {
        video = i;
        break;
      }
    if (video < segment.dwStreamCount) CopyMpegStreamInfo(&m_pictureRecord, &segment.pStreams[video]);
  } else {
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    CopyMpegStreamInfo(&m_pictureRecord, m_info.GetStream(GetVideoStreamIndex()));
  }
  m_pPictureReader = path ? OpenFileStream(path) : nullptr;
  if (m_pPictureReader && first && !m_segmentPrograms.empty())
    m_pPictureParser = new CTransportStreamParser(m_pPictureReader, m_segmentPrograms[0]->table,
                                                  m_segmentPrograms[0]->program);
  else if (m_pPictureReader)
    m_pPictureParser = m_info.CreateParser(m_pPictureReader);
  m_pictureSpill.clear();

  const HRESULT hr = RequestStillPicture(static_cast<IStreamDataSource *>(this), pcbBuffer, pBuffer);
  CMpegInformation::DeleteParser(m_pPictureParser);
  m_pPictureParser = nullptr;
  delete m_pPictureReader;
  m_pPictureReader = nullptr;
  m_pictureSpill.clear();
  FreeMpegStreamInfo(&m_pictureRecord);
  m_pictureRecord = {};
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
    const MPEGSTREAMINFO *video = &m_pictureRecord;
    if (video->dwStreamId != 0) {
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
  if (!m_pWork) {
    // No request runs: the analyser's record tells the picture's size.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    return GetPictureLayoutOf(GetVideoFormat(m_info.GetStream(GetVideoStreamIndex())), m_pWork, ppBuffer, pStride,
                              pReserved, pWidth, pHeight);
  }
  return GetPictureLayoutOf(GetVideoFormat(&m_pictureRecord), m_pWork, ppBuffer, pStride, pReserved, pWidth,
                            pHeight);
}

STDMETHODIMP Nerithon::GetTimeStamp(LONGLONG *, LONGLONG *, LONGLONG) { return E_NOTIMPL; }
STDMETHODIMP Nerithon::GetSourcePosition(LONGLONG *, LONGLONG) { return E_NOTIMPL; }

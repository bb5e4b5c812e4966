// Byte sources and the stream analysis of the demultiplexer, which reads its
// inputs through the upstream pins' IAsyncReader instead of opening paths.
//
// CAsyncReaderStream: a CBufferedStream over one IAsyncReader (one reference
// held for its lifetime). CDemuxInformation: the stream library's analyser
// attached to such a reader; the upstream source filter supplies the file
// name (extension tests, DVD title set) and its media type (the last clue of
// the container kind). A transport stream with several programs is analysed
// with the first program that carries streams; no chooser is shown.
#pragma once

#include <string>

#include "dshow/streams.h"
#include "stream/CBufferedStream.h"
#include "stream/MpegInformation.h"

// The base window hands each packet's payload straight to RawRead, so
// RawRead reads the file in blocks of kBlockSize and serves small reads from
// the block; large reads go straight to the reader.
class CAsyncReaderStream : public CBufferedStream {
 public:
  static constexpr LONG kBlockSize = 256 * 1024;

  explicit CAsyncReaderStream(IAsyncReader *reader);
  ~CAsyncReaderStream() override;

  LONGLONG GetLength() override;
  bool RawRead(void *buffer, DWORD count, DWORD *bytesRead) override;
  LONGLONG RawSeek(LONGLONG offset, int origin) override;

 private:
  // Reads n bytes at position into buffer: the bytes read, or -1 on failure.
  LONGLONG ReadAt(LONGLONG position, LONG n, BYTE *buffer);

  IAsyncReader *m_pReader;
  LONGLONG m_llRawPos = 0;
  BYTE *m_pBlock = nullptr;  // kBlockSize bytes, made on the first small read
  LONGLONG m_llBlockPos = 0;
  LONG m_cbBlock = 0;
};

class CDemuxInformation : public CMpegInformation {
 public:
  CDemuxInformation();
  ~CDemuxInformation() override;

  // What the upstream source says of its file: its name (empty when it
  // gives none) and media type. Taken once, when an input connects, so
  // that nothing later calls into the upstream filter (and its lock) while
  // delivery is repositioned.
  struct SourceFile {
    std::u16string name;
    bool named = false;
    CMediaType type;
  };
  static void ReadSourceFile(IAsyncReader *reader, SourceFile *file);

  // Closes the analysis and releases the previous reader; with a reader,
  // keeps it and runs the kind detection (GetFileType's result). S_OK
  // without a reader. file: the source's name and type (null: asked now).
  HRESULT AttachReader(IAsyncReader *reader, const SourceFile *file = nullptr);
  // Attaches the reader and runs the kind detection (so the transport
  // stream's program table belongs to this input), then replaces the stream
  // list by deep copies of records.
  HRESULT AttachInput(IAsyncReader *reader, const MPEGSTREAMINFO *records, int count, const SourceFile *file);
  // Closes the analysis and releases the reader.
  void Detach();

  IAsyncReader *Reader() const { return m_pReader; }
  // The analysis's own byte source (delivery reads through it); null without a reader.
  CBufferedStream *Source() const { return m_pSource; }
  // A new byte source on the reader for probes and locates (caller deletes it).
  CBufferedStream *CreateReader() override;

  // The upstream file source's file name (task memory, caller frees) and,
  // when pmt is given, its media type (caller frees the format block).
  HRESULT GetSourceFileName(LPOLESTR *name, AM_MEDIA_TYPE *pmt) const;

 protected:
  MpegSourceMediaKind GetSourceMediaKind(LPCWSTR path) override;

 private:
  IAsyncReader *m_pReader = nullptr;
  CBufferedStream *m_pSource = nullptr;
  SourceFile m_file;
};

// The upstream file name of an IAsyncReader (its pin's filter's
// IFileSourceFilter); task memory, or null.
LPOLESTR GetReaderFileName(IAsyncReader *reader, AM_MEDIA_TYPE *pmt = nullptr);

// CStartCodeScanner: finds the start codes 00 00 01 xx of a table in a
// stream delivered as consecutive buffers.
//
// A code whose bytes straddle two buffers is found; its position is then
// negative (relative to the start of the buffer in which its last byte lies).
// After each table code, the scanner passes the code's header bytes (the
// GetCodeHeaderLength bytes that follow the four code bytes, also across
// buffers) to OnCodeByte, which may rewrite them in place. Any start code,
// listed or not, ends the header bytes of the previous one. The scanner never
// reads outside the buffer it is given.
#pragma once

#include <vector>

#include "win32/types.h"

class CStartCodeScanner {
 public:
  // `codes`: the low bytes xx of the table's codes.
  CStartCodeScanner(int codeCount, const BYTE *codes);
  virtual ~CStartCodeScanner() = default;

  // No current or previous code, no partial code carried, every position 0.
  void Reset();
  // Scans the next buffer of the stream; returns the number of table codes found.
  int Scan(BYTE *buffer, LONG length);
  // Position of the code's last occurrence relative to the start of the last
  // buffer; 0x7FFFFFFFFFFFFFFF when the code is not in the table.
  LONGLONG GetCodePosition(BYTE code) const;
  // The low byte of the current (last found) table code, -1 when none.
  int GetCurrentCode() const { return m_current < 0 ? -1 : m_codes[m_current]; }

  // The offset k >= from of the first 00 00 01 lying wholly in data[from,
  // length), -1 when there is none. FindPrefix uses the vector unit where the
  // target has one; FindPrefixPlain is the byte loop it must agree with.
  static LONG FindPrefix(const BYTE *data, LONG from, LONG length);
  static LONG FindPrefixPlain(const BYTE *data, LONG from, LONG length);

 protected:
  // A table code begins at `position` (relative to the current buffer); its
  // previous occurrence was at `previous`.
  virtual void OnStartCode(BYTE code, LONGLONG previous, LONGLONG position) = 0;
  // Header byte `offset` (0 = first byte after the code) of the current code.
  virtual void OnCodeByte(BYTE code, int offset, BYTE &value) = 0;
  virtual int GetCodeHeaderLength(BYTE /*code*/) const { return 5; }

  // For a buffer that the caller hands over in pieces: BeginBuffer(total)
  // once, then ScanPiece for each piece with its offset in the buffer.
  void BeginBuffer(LONG length);
  int ScanPiece(BYTE *piece, LONG length, LONG base);

 private:
  std::vector<BYTE> m_codes;
  std::vector<LONGLONG> m_positions;
  int m_index[256];
  int m_current = -1;
  int m_previous = -1;
  int m_zeros = 0;  // zero bytes just seen (at most 2)
  bool m_expectCode = false;  // 00 00 01 seen, the code byte comes next
  int m_headerCode = -1;  // table index whose header bytes are being passed
  int m_headerOffset = 0;
  int m_headerLength = 0;
  LONG m_lastLength = 0;
};

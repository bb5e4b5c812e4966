// The program's few user settings in the registry of the current user, under
// Software\<product name of the program's version block>. Each value is named
// "Configuration%08x" after the private message that carries it. The hub
// makes one store per configuration message.
#pragma once

#include <string>

#include "win32/registry.h"
#include "win32/win32.h"

class TApplicationConfigure {
 public:
  // Root HKEY_CURRENT_USER; key path "Software\<product name>", empty (every
  // operation fails) without a product name.
  TApplicationConfigure();

  const std::u16string &KeyPath() const { return m_keyPath; }
  static std::u16string ValueName(UINT id);

  // Opens the key, creating it, and writes a REG_SZ; true when the key opened
  // and the value was written.
  bool WriteString(UINT id, LPCWSTR text);
  // Reads into a buffer of 260 units with the terminator; a missing value
  // gives an empty text. false (buffer untouched) when the key does not
  // exist, or on a read error: a value that is not a string or does not fit.
  bool ReadString(UINT id, LPWSTR buffer);
  // Opens or creates the key and writes a REG_BINARY.
  bool WriteBinary(UINT id, const void *data, DWORD size);
  // With a buffer: *size is the buffer's size on entry and the value's size
  // on return (0 when missing; the buffer is then untouched). A value that is
  // larger than the buffer or neither binary nor untyped is a read error:
  // false, nothing copied. Without a buffer: *size receives the value's size,
  // -1 when missing. false when the key does not exist.
  bool ReadBinary(UINT id, void *buffer, LONG *size);

 private:
  HKEY m_root;
  std::u16string m_keyPath;
};

/*
 * Maps a GUID to its symbol name by a linear search of a table filled from GuidNameTable.inc, and
 * formats a GUID as braced registry text.
 */
#include "GuidNames.h"

#include <iterator>

#include "dshow/uuids.h"
#include "win32/win32.h"

namespace {

struct TGuidName {
  const GUID *guid;
  const char *name;
};

const TGuidName kGuidNames[] = {
#include "GuidNameTable.inc"
};

}  // namespace

QString GuidName(REFGUID guid) {
  if (guid == GUID_NULL) return "GUID_NULL";
  // The first entry with an equal GUID wins, so a duplicate further down is never returned.
  for (const TGuidName &entry : kGuidNames)
    if (*entry.guid == guid) return QString::fromLatin1(entry.name);
  return "Unknown GUID Name";
}

QString GuidText(REFGUID guid) {
  OLECHAR buffer[64] = {};
  if (StringFromGUID2(guid, buffer, 64) <= 0) return QString();
  return QString::fromUtf16(buffer);
}

int GuidNameCount() { return static_cast<int>(std::size(kGuidNames)); }

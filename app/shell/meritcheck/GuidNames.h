// Names of GUIDs for the registration views: every GUID the graph layer
// defines (media types, subtypes, formats, classes, categories) by its
// symbol name; "GUID_NULL" for the null GUID, "Unknown GUID Name" otherwise.
#pragma once

#include <QString>

#include "win32/types.h"

QString GuidName(REFGUID guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
QString GuidText(REFGUID guid);
// The number of names the table holds (GUID_NULL not counted).
int GuidNameCount();

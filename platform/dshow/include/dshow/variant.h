// BSTR, SAFEARRAY and VARIANT come from the COM layer; this header keeps the
// graph layer's includes in one place.
#pragma once

#include "com/variant.h"

// How the parts of the Quartzite server join one class-factory table (see
// QUARTZITE.md beside the layer's CMakeLists.txt).
//
// The graph part (this folder) defines g_GraphTemplates. The stock filters
// define g_StockTemplates / g_cStockTemplates and, when they need
// registrations beyond the legacy filter category, RegisterStockExtras. All
// three are weak: Quartzite builds and works without the stock part.
#pragma once

#include "dshow/factory.h"

#define QUARTZITE_WEAK __attribute__((weak, visibility("hidden")))

extern const CFactoryTemplate g_GraphTemplates[];
extern const int g_cGraphTemplates;

extern const CFactoryTemplate g_StockTemplates[] QUARTZITE_WEAK;
extern const int g_cStockTemplates QUARTZITE_WEAK;
// Called by DllRegisterServer (registering TRUE) after every class key and
// legacy-category registration is written, and by DllUnregisterServer
// (FALSE) before they are removed. The mapper is Quartzite's own.
HRESULT RegisterStockExtras(IFilterMapper2 *mapper, BOOL registering) QUARTZITE_WEAK;

// The video and audio renderers (src/renderers/, built with the GUI layer's
// toolkit); weak as well.
extern const CFactoryTemplate g_RendererTemplates[] QUARTZITE_WEAK;
extern const int g_cRendererTemplates QUARTZITE_WEAK;

// The Bendimar server: its class-factory table and the four exports.
//
// The two property pages need the user-interface layer; until they exist
// only the filter is served and registered (the filter still names both
// pages through ISpecifyPropertyPages).
#include "filters/mux/CMpegMuxFilter.h"

CFactoryTemplate g_Templates[] = {
    {u"Quorbelline Mpeg Multiplex", &CLSID_Bendimar, Bendimar::CreateInstance, nullptr, &sudBendimar},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()

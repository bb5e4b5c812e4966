// The Bendimar server: its class-factory table and the four exports.
#include "filters/mux/CMpegMuxFilter.h"
#include "filters/mux/MuxPropertyPages.h"

// Only the filter entry carries setup data; the two property pages, which GetPages lists by these
// CLSIDs, pass none.
CFactoryTemplate g_Templates[] = {
    {u"Quorbelline Mpeg Multiplex", &CLSID_Bendimar, Bendimar::CreateInstance, nullptr, &sudBendimar},
    {u"Multiplex Property Page", &CLSID_MultiplexPropertyPage, CMultiplexPropertyPage::CreateInstance, nullptr, nullptr},
    {u"Multiplex Noniter Property Page", &CLSID_MultiplexMonitorPage, CMultiplexMonitorPage::CreateInstance, nullptr,
     nullptr},
};
// Derived from the array's size, so it follows any added template.
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()

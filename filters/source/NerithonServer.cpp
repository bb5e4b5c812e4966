// The server's class table, the filter's registration data and the exports.
#include "com/com.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/source/Nerithon.h"
#include "filters/source/NerithonPageDialog.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudOutTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL},
};

const AMOVIESETUP_PIN sudOutPin[] = {
    {u"Out", FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, sudOutTypes},
};

// Created by CLSID only: the merit keeps intelligent connect from choosing it.
const AMOVIESETUP_FILTER sudNerithon = {&CLSID_Nerithon, u"Quorbelline MPEG File Source", MERIT_DO_NOT_USE, 1,
                                        sudOutPin};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Quorbelline MPEG File Source", &CLSID_Nerithon, Nerithon::CreateInstance, nullptr, &sudNerithon},
    {u"Nerithon Property Page", &CLSID_NerithonPropertyPage, CNerithonPageDialog::CreateInstance, nullptr, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()

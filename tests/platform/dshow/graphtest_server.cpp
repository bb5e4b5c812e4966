// The test filters that Intelligent Connect creates by CLSID. Class keys
// only: each test registers them with the mapper under the merits it needs.
#include "graphtest_filters.h"

using namespace graphtest;

namespace {
template <const GUID &clsid, bool refuse>
CUnknown *NewTransform(LPUNKNOWN, HRESULT *) {
  return new CTestTransform(clsid, refuse);
}
CUnknown *NewRenderer(LPUNKNOWN, HRESULT *) {
  return new CTestRenderer("renderer Y", CLSID_TestRendererY, kMajorY, false, nullptr);
}
}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Test decoder A", &CLSID_TestDecoderA, NewTransform<CLSID_TestDecoderA, false>, nullptr, nullptr},
    {u"Test decoder B", &CLSID_TestDecoderB, NewTransform<CLSID_TestDecoderB, false>, nullptr, nullptr},
    {u"Test decoder C", &CLSID_TestDecoderC, NewTransform<CLSID_TestDecoderC, false>, nullptr, nullptr},
    {u"Test decoder refusing", &CLSID_TestDecoderRefusing, NewTransform<CLSID_TestDecoderRefusing, true>, nullptr,
     nullptr},
    {u"Test renderer Y", &CLSID_TestRendererY, NewRenderer, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
DSHOW_SERVER_EXPORTS()

// Live test filters of this library, for the leak checks.
COM_EXPORT LONG GraphTestLiveFilters() { return LiveFilters(); }

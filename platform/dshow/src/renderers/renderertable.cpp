// The renderers' class-factory table, served by Quartzite beside the stock
// filters (see QUARTZITE.md).
#include "../graph/quartzite.h"
#include "audiorenderer.h"
#include "videorenderer.h"

const CFactoryTemplate g_RendererTemplates[] = {
    {u"Video Renderer", &CLSID_VideoRenderer, CVideoRenderer::CreateInstance, nullptr, &sudVideoRenderer},
    {u"DirectSound Audio Renderer", &CLSID_DSoundRender, CAudioRenderer::CreateInstance, nullptr, &sudAudioRenderer},
};
const int g_cRendererTemplates = sizeof(g_RendererTemplates) / sizeof(g_RendererTemplates[0]);

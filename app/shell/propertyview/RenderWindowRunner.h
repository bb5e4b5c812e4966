// Runs a render job under the render progress window (modal): the graph's
// events notify the window, the written file is put in place before the
// window reports success.
#pragma once

#include "RenderJob.h"

class QWidget;

TRenderRunner RenderWindowRunner(QWidget *owner);

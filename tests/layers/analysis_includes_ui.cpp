// Forbidden: the analysis layer does not know the chart painter or the dialogs.
#include "ui/chart_painter.h"

// Forbidden: the engine does not know the user interface.
#include "ui/chart_painter.h"

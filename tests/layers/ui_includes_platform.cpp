// Forbidden: the user interface logic does not know its platform.
#include "qt_canvas/qt_canvas.h"

// Forbidden: the user interface logic does not know its platform.
#include "platform/qt_canvas.h"

// Forbidden: the analysis layer does not know the window.
#include "platform/main_window.h"

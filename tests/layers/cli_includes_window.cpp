// Forbidden: kiv-run does not know the window.
#include "platform/main_window.h"

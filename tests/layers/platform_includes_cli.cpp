// Forbidden: the window does not know kiv-run.
#include "cli/sweep.h"

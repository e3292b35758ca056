// Forbidden: the window does not know kiv-run.
#include "cli/output_file.h"

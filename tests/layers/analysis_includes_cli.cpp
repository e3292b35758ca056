// Forbidden: the analysis layer does not know the command line.
#include "cli/output_file.h"

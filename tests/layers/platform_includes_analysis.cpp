// Allowed: the window reads and writes scenario files and estimates R(t) with the analysis
// layer.
#include "analysis/scenario.h"

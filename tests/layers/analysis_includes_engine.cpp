// Allowed: the analysis layer builds on the engine.
#include "engine/simulation.h"

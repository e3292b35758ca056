// Forbidden: the model does not know the engine.
#include "engine/simulation.h"

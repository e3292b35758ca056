// Allowed: the engine reads the model.
#include "model/model_state.h"

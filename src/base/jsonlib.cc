// The one place the common nlohmann-json code is compiled (base/jsonlib.h).
#include "base/jsonlib.h"

QV_JSON_INSTANCES(template)

#include "common.h"
int unused_global = 1;

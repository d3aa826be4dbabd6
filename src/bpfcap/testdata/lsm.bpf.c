#include "common.h"
SEC("lsm/file_open")
int deny_open(void *ctx) { return -1; }

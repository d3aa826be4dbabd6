#include "common.h"
SEC("kretprobe/do_exit")
int exit_ret(void *ctx) { return 0; }

#include "common.h"
// One sub-program call, one callback and one helper call, for tests that
// corrupt them.
static __noinline int twice(int x) { return x * 2; }
static int step(__u32 i, void *ctx) { return 0; }
SEC("kprobe/do_sys_openat2") int spin(void *ctx) { return twice(bpf_loop(3, step, 0, 0)); }

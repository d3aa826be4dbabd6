/*
 * Two programs with empty bodies, one per tracepoint section prefix.
 */
#include "common.h"
SEC("tp/syscalls/sys_enter_execve")
int on_exec(void *ctx) { return 0; }
SEC("raw_tp/sched_switch")
int on_switch(void *ctx) { return 0; }

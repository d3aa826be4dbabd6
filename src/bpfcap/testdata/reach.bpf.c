#include "common.h"
// The same signal sent from each place the loader joins code from: inline,
// a sub-program, a sub-program's sub-program, a bpf_loop callback; and a
// kernel function that sends one. quiet reaches only harmless code.
extern int bpf_send_signal_task(void *task, int sig, int type, __u64 value) __ksym;
extern void bpf_rcu_read_lock(void) __ksym;
extern void bpf_rcu_read_unlock(void) __ksym;
static __noinline int kill_it(int sig) { return bpf_send_signal(sig); }
__noinline int outer(int sig) { return kill_it(sig) + 1; }
static __noinline int harmless(int x) { return (int)bpf_get_current_pid_tgid() + x; }
static int kill_cb(__u32 i, void *ctx) { bpf_send_signal(9); return 1; }
static int count_cb(__u32 i, void *ctx) { return harmless((int)i); }
SEC("kprobe/__x64_sys_getppid") int inline_kill(void *ctx) { return bpf_send_signal(9); }
SEC("kprobe/__x64_sys_getppid") int sub_kill(void *ctx) { return kill_it(9); }
SEC("kprobe/__x64_sys_getppid") int nested_kill(void *ctx) { return outer(9); }
SEC("kprobe/__x64_sys_getppid") int loop_kill(void *ctx) { return bpf_loop(1, kill_cb, 0, 0); }
SEC("kprobe/__x64_sys_getppid") int kfunc_kill(void *ctx) { return bpf_send_signal_task(0, 9, 0, 0); }
SEC("kprobe/__x64_sys_getppid") int quiet(void *ctx) {
  bpf_rcu_read_lock();
  bpf_rcu_read_unlock();
  return harmless(1) + bpf_loop(2, count_cb, 0, 0);
}

/*
 * A kprobe program calling helpers that write memory and send signals.
 */
#include "common.h"
SEC("kprobe/do_sys_openat2")
int poke(void *ctx) {
  char c = 0;
  bpf_probe_write_user((void *)8, &c, 1);
  bpf_send_signal(9);
  bpf_send_signal_thread(9);
  return 0;
}

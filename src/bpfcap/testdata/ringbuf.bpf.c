#include "common.h"
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1);
} events SEC(".maps");
SEC("tp/syscalls/sys_enter_execve")
int exec_event(void *ctx) {
  char *rec = bpf_ringbuf_reserve(&events, 4, 0);
  if (!rec) return 0;
  rec[0] = 'h'; rec[1] = 'i'; rec[2] = '\n'; rec[3] = 0;
  bpf_ringbuf_submit(rec, 0);
  bpf_printk("exec seen");
  return 0;
}

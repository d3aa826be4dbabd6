#include "common.h"
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16);
  __type(key, __u32);
  __type(value, __u64);
} seen SEC(".maps");
SEC("kprobe/do_sys_openat2")
int trace_open(void *ctx) {
  __u32 k = 0;
  __u64 *v = bpf_map_lookup_elem(&seen, &k);
  if (v) *v += 1;
  return 0;
}
SEC("tp/syscalls/sys_enter_execve")
int on_exec(void *ctx) { return 0; }

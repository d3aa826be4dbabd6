#include "common.h"
// A map pinned by name: loaded with the default pin root, it would be
// whatever map another component pinned as /sys/fs/bpf/qv_shared, written
// on each getppid by a program that reads as observe-only.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} qv_shared SEC(".maps");
SEC("tp/syscalls/sys_enter_getppid") int poke(void *ctx) {
  __u32 key = 0;
  __u64 value = 0x4141414141414141ULL;
  bpf_map_update_elem(&qv_shared, &key, &value, BPF_ANY);
  return 0;
}

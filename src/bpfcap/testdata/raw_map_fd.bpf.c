#include "common.h"
// A map named by a descriptor number of whoever loads the object (100), not
// by a relocation the loader applies: on each getppid key 0 of that map
// becomes 0x4141414141414141. The load is written as raw bytes, since the
// compiler emits such loads only for relocations.
SEC("tp/syscalls/sys_enter_getppid") int poke(void *ctx) {
  void *map;
  asm volatile(".byte 0x18, 0x11, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0\n\t%0 = r1" : "=r"(map) : : "r1");
  __u32 key = 0;
  __u64 value = 0x4141414141414141ULL;
  bpf_map_update_elem(map, &key, &value, BPF_ANY);
  return 0;
}

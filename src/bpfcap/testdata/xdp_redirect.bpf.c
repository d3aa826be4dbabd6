/*
 * Redirects each packet through a device map: slot 0 from interface 1, slot 1 from elsewhere.
 */
#include "common.h"
struct {
  __uint(type, BPF_MAP_TYPE_DEVMAP);
  __uint(max_entries, 4);
  __type(key, __u32);
  __type(value, __u32);
} ports SEC(".maps");
SEC("xdp")
int bounce(struct xdp_md *ctx) {
  if (ctx->ingress_ifindex == 1) return bpf_redirect_map(&ports, 0, 0);
  return bpf_redirect_map(&ports, 1, 0);
}

// SPDX-License-Identifier: GPL-2.0
// The sleepable pair: acquire and release the kernel module's wait file, and
// never refuse anything. The module's functions are weak kernel symbols, so
// the object loads on kernels without the module; user space keeps these two
// programs out of the load unless the module is present and the kernel is
// ready for sleepable hooks, and never attaches them.
// Included once, at the end of lsm.bpf.c.

#ifndef QUORVANCE_SLEEPABLE_BPF_H
#define QUORVANCE_SLEEPABLE_BPF_H

extern struct file *bpf_quorvance_get_wait_file(void) __ksym __weak;
extern void bpf_quorvance_put_wait_file(struct file *file) __ksym __weak;

static __always_inline void touch_wait_file(void) {
  // An unresolved weak symbol reads as 0: with the module absent nothing
  // is called.
  if (!bpf_quorvance_get_wait_file || !bpf_quorvance_put_wait_file) return;
  struct file *f = bpf_quorvance_get_wait_file();
  if (f) bpf_quorvance_put_wait_file(f);
}

SEC("lsm.s/file_open")
int BPF_PROG(quorvance_file_open_sleepable, struct file *file) {
  touch_wait_file();
  return 0;
}

SEC("lsm.s/bprm_check_security")
int BPF_PROG(quorvance_bprm_check_sleepable, struct linux_binprm *bprm) {
  touch_wait_file();
  return 0;
}

#endif

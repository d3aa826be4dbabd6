#include "common.h"
SEC("tp/syscalls/sys_enter_execve")
int bad_read(void *ctx) {
  char *p = (char *)0x1000;
  return *p;  // the verifier refuses a read through a plain number
}

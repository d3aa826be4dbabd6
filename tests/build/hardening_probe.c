/* Built with the release flags by the release_hardening check: it reads
   into a stack buffer with a size known only at run time, so the fortified
   read and the stack canary both have to appear in the executable. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char buf[64];
  size_t n = argc > 1 ? (size_t)atoi(argv[1]) : sizeof buf;
  ssize_t got = read(0, buf, n);
  printf("%zd\n", got);
  return 0;
}

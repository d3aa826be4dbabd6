#include "common.h"
SEC("fmod_ret/security_file_open")
int block_open(unsigned long long *ctx) { return -1; }

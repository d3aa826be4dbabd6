// A watched root agent's ways around the kernel's decisions: mounts, chroot,
// kernel code, raw memory and devices, signals to other sessions.
#include <gtest/gtest.h>

// A watched root agent changing what is trusted or the metadata of what it
// may not write: trust covers exec and read only.
#include <gtest/gtest.h>

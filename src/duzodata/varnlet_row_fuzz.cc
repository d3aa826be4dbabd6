// Arbitrary bytes into the varnlet row parser.
#include "duzodata/row_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quorvance::duzodata::FuzzRowParser(quorvance::duzodata::ParseVarnletRow, data, size);
}

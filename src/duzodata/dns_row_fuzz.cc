// Arbitrary bytes into the dns row parser.
#include "duzodata/row_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quorvance::duzodata::FuzzRowParser(quorvance::duzodata::ParseDNSRow, data, size);
}

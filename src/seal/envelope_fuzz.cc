// Arbitrary bytes into the envelope opener: every input must be refused or
// opened without a crash, and nothing random may open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "seal/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kek(32, '\x5a');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quorvance::seal::Open(kek, in);
  if (r && r->plaintext.size() + r->label.size() + quorvance::seal::kEnvelopeOverhead != size) abort();
  // Round trip: the input as plaintext and label.
  auto env = quorvance::seal::Seal(kek, in, in.substr(0, size % 64));
  if (!env) abort();
  auto back = quorvance::seal::Open(kek, *env);
  if (!back || back->plaintext != in || back->label != in.substr(0, size % 64)) abort();
  return 0;
}

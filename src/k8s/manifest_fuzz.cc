// Arbitrary bytes into the manifest reader and classifier, in both modes.
// Whatever decodes must classify into printable, valid output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "k8s/gate.h"
#include "k8s/manifest.h"

// Entry point called by libFuzzer for each input; a broken rule aborts, which the fuzzer records
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvance;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (auto mode : {k8s::LoadMode::kLenient, k8s::LoadMode::kStrict}) {
    auto m = k8s::ParseManifest("fuzz.yaml", in, mode);
    // Refusing the input is a valid outcome; only accepted manifests are checked.
    if (!m) continue;
    if (m->bytes != in) abort();
    k8s::Plan plan{.path = "fuzz.yaml", .bytes = m->bytes};
    for (const auto& r : m->reports) {
      if (r.Kind.empty()) abort();
      // Aborts on a mismatch either way: a mutate object without reasons, or an observe object
      // with some.
      if ((r.Class == k8s::kClassMutate) == r.Reasons.empty()) abort();
      if (!base::ValidUtf8(k8s::QuoteJSON(r.Name))) abort();
      for (char c : k8s::EscapeForTerminal(r.Name)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
      }
      // Feeds the same reports through the plan and the JSON record, whose output must also be
      // valid UTF-8.
      plan.objects.push_back({r.Kind, r.Name, r.Namespace, r.Class == k8s::kClassMutate, r.Reasons});
    }
    (void)k8s::Gate(m->reports);
    k8s::Record rec;
    rec.Objects = plan.ObjectRefs();
    rec.Reasons = plan.Reasons();
    if (!base::ValidUtf8(rec.ToJSON())) abort();
  }
  return 0;
}

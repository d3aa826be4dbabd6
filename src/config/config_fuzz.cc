// Arbitrary bytes into the YAML loaders: the policy document and both launch
// configurations. A document that parses must also survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "clicfg/clicfg.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto doc = quorvance::config::UnmarshalYAML(in);
  if (doc) {
    auto again = quorvance::config::UnmarshalYAML(quorvance::config::MarshalYAML(*doc));
    if (!again || !(*again == *doc)) abort();
  }

  static const quorvance::base::TempDir* dir = new quorvance::base::TempDir();
  static const std::string path = dir->Join("serve.yaml");
  if (!quorvance::base::WriteFileAtomic(path, in)) return 0;
  setenv("QUORVANCE_SERVE_CONFIG", path.c_str(), 1);
  setenv("QUORVANCE_BRIDGE_CONFIG", path.c_str(), 1);
  quorvance::clicfg::ServeConfig serve;
  (void)quorvance::clicfg::LoadServe(&serve);
  quorvance::clicfg::BridgeConfig bridge;
  (void)quorvance::clicfg::LoadBridge(&bridge);
  return 0;
}

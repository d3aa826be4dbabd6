// `quorvance bridge`: the operator console's companion. Only `serve` is
// built; the other words answer that they are not.

#include <cstdio>

#include "bridge/serve.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/pin_reader.h"
#include "daemon/signals.h"

namespace quorvance::cmd {

int RunBridge(const Args& args) {
  if (!args.empty() && args.front() == "serve") {
    daemon::SignalContext sig;
    bridge::ServeEnv env{.root = sig.ctx(), .prompt_pin = [](const std::string& label) {
                           return ReadPIN("YubiKey FIDO2 PIN — " + label);
                         }};
    return bridge::Serve(Args(args.begin() + 1, args.end()), env);
  }
  std::string word = args.empty() ? "bridge" : "bridge " + args.front();
  std::string msg = fmt::format("quorvance {}: not built yet\n", word);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  return 1;
}

}  // namespace quorvance::cmd

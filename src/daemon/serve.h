#pragma once
// The root daemon: builds every long-lived component in one fixed order of
// named steps, runs until SIGINT or SIGTERM, then stops in a fixed order.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clicfg/clicfg.h"

namespace quorvance::daemon {

// What the command line settled before the daemon starts: the launch
// configuration and the flags over it.
struct Settings {
  clicfg::ServeConfig launch;
  std::string launch_path;  // where the launch configuration came from; "" for built-in defaults
  std::string addr;         // broker listen address
  std::string auth_addr;    // browser-auth listen address
  std::string enforcer;     // noop | linux | auto
  std::string sleepable;    // auto | on | off
  std::string bridge;       // the hardware-key helper's address
  std::vector<std::string> trust;     // --trust paths
  std::vector<std::string> profiles;  // --profile names (after the configuration's)
  bool no_seal = false;
  bool stop_protect = false;
  std::string version;  // this binary's release, offered to peers
  // Reads the hardware key's PIN at the unseal ceremony.
  std::function<base::Result<std::string>(const std::string& prompt)> read_pin;
};

// Writes s to standard error at once (start-up notices before the logger).
void ErrLine(const std::string& s);

// Runs the daemon until SIGINT or SIGTERM; the process's exit status.
int Serve(const Settings& s);

}  // namespace quorvance::daemon

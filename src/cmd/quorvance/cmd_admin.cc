// `quorvance admin`: prints the daemon's admin page address and opens it.

#include <spawn.h>

#include <iostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "clicfg/addresses.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "cmd/quorvance/commands.h"
#include "daemon/admin_http.h"
#include "paths/paths.h"

extern char** environ;

namespace quorvance::cmd {
namespace {

// Starts the program without waiting for it (argv only, never a shell).
base::Status startDetached(const std::vector<std::string>& argv) {
  std::string prog = base::LookPath(argv[0]);
  if (prog.empty())
    return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  if (int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, cargv.data(), environ); rc != 0)
    return base::Fail(fmt::format("fork/exec {}: {}", prog, base::ErrnoText(rc)));
  return {};
}

}  // namespace

int RunAdmin(const Args& args) {
  base::FlagSet fs("quorvance admin");
  std::string auth_addr;
  bool no_open = false;
  fs.String(&auth_addr, "auth-addr", "localhost:7425",
            "daemon's browser-auth address (must match `quorvance serve --auth-addr`)");
  fs.Bool(&no_open, "no-open", false, "print the URL but don't shell out to a browser");
  fs.ParseOrExit(args);
  auth_addr = clicfg::ClientAuthAddr(auth_addr, fs.IsSet("auth-addr"));

  std::string url = "http://" + auth_addr + "/admin";
  std::cout << "admin UI: " << url << "\n" << std::flush;
  // The daemon writes a fresh token at each start, readable by root only.
  if (auto token = daemon::ReadAdminToken(); !token.empty()) {
    url += "?token=" + token;
    std::cout << "admin UI with token: " << url << "\n" << std::flush;
  }
  if (no_open) return 0;
  if (auto st = startDetached({"xdg-open", url}); !st)
    std::cout << "(couldn't launch browser: " << st.error().message() << " — copy the URL above)\n" << std::flush;
  return 0;
}

}  // namespace quorvance::cmd

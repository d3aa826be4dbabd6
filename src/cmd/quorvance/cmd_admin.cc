// `quorvance admin`: prints the daemon's admin page address and opens it.

#include <spawn.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>

#include <iostream>

#include <fmt/format.h>

#include "auth/browser/page.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "clicfg/addresses.h"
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

// The token link reaches the browser inside a page only this user can read,
// the browser given the page's path: every user can read a command line,
// and the token is the whole authority of the admin page.
base::Result<std::string> tokenPage(const std::string& url) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvance-admin-XXXXXX";
  if (!::mkdtemp(dir.data())) return base::ErrnoError("mkdtemp", errno);
  const std::string esc = auth::browser::HTMLEscape(url);
  std::string path = dir + "/admin.html";
  if (auto st = base::WriteFileAtomic(path,
                                      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" "
                                      "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                                          esc + "\"><title>quorvance admin</title><a href=\"" + esc +
                                          "\">quorvance admin</a>\n",
                                      0600);
      !st) {
    return base::Fail(st.error());
  }
  return path;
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
  std::string with_token;
  if (auto token = daemon::ReadAdminToken(); !token.empty()) {
    with_token = url + "?token=" + token;
    std::cout << "admin UI with token: " << with_token << "\n" << std::flush;
  }
  if (no_open) return 0;
  std::string target = url;
  if (!with_token.empty()) {
    if (auto page = tokenPage(with_token)) {
      target = *page;
    } else {
      std::cout << "(couldn't write the page that carries the token: " << page.error().message()
                << " — opening the address without it)\n"
                << std::flush;
    }
  }
  if (auto st = startDetached({"xdg-open", target}); !st)
    std::cout << "(couldn't launch browser: " << st.error().message() << " — copy the URL above)\n" << std::flush;
  return 0;
}

}  // namespace quorvance::cmd

// `quorvance admin`: prints the daemon's admin page address and opens it.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <iostream>

#include <fmt/format.h>

#include "auth/browser/page.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "daemon/admin_http.h"
#include "paths/paths.h"
#include "supervisor/broker_end.h"

extern char** environ;

namespace quorvance::cmd {
namespace {

// How long the opener may take to say it failed; one still running then is
// taken for a browser it runs in the foreground, and is not waited for.
constexpr int kOpenerVerdictMs = 10'000;

// Starts the opener (argv only, never a shell) with its output discarded:
// its own error texts name its internals, not what the operator can do.
// Fails when it cannot start, or exits unsuccessfully within the bound.
base::Status startOpener(const std::vector<std::string>& argv) {
  std::string prog = base::LookPath(argv[0]);
  if (prog.empty())
    return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, cargv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(fmt::format("fork/exec {}: {}", prog, base::ErrnoText(rc)));
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return {};  // cannot wait with a bound: trust the start
  pollfd p{pfd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, kOpenerVerdictMs);
  while (n < 0 && errno == EINTR);
  ::close(pfd);
  if (n <= 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Fail(WIFEXITED(status) ? fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status))
                                      : fmt::format("{} was killed by signal {}", argv[0], WTERMSIG(status)));
}

// The page carrying the token lives only until the browser has read it:
// left behind, it would hand the token to anyone who reads the folder
// later, a supervised agent of the same user included.
constexpr int kPageBoundMs = 15'000;   // no browser came for it
constexpr int kAfterReadMs = 3'000;    // a reader closed it and none came back

struct TokenPage {
  std::string dir, path;
  void Remove() const {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// The token link reaches the browser inside a page only this user can read,
// the browser given the page's path: every user can read a command line,
// and the token is the whole authority of the admin page.
base::Result<TokenPage> tokenPage(const std::string& url) {
  const char* tmp = std::getenv("TMPDIR");
  TokenPage p;
  p.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvance-admin-XXXXXX";
  if (!::mkdtemp(p.dir.data())) return base::ErrnoError("mkdtemp", errno);
  const std::string esc = auth::browser::HTMLEscape(url);
  p.path = p.dir + "/admin.html";
  if (auto st = base::WriteFileAtomic(p.path,
                                      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" "
                                      "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                                          esc + "\"><title>quorvance admin</title><a href=\"" + esc +
                                          "\">quorvance admin</a>\n",
                                      0600);
      !st) {
    p.Remove();
    return base::Fail(st.error());
  }
  return p;
}

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Removes the page a moment after its readers (the browser, and whatever
// looks into the file for it) have closed it, and at the bound when none
// comes. A child does it, in a session of its own, so that the page goes
// however this command ends. False when no child could watch the page.
bool removeWhenRead(const TokenPage& page) {
  int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0) return false;
  // The watch exists before the browser starts: no read goes unseen.
  if (::inotify_add_watch(in, page.path.c_str(), IN_OPEN | IN_CLOSE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    ::close(in);
    return false;
  }
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(in);
    return pid > 0;
  }
  // The child: system calls only from here on.
  ::setsid();
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  const int64_t end = monotonicMs() + kPageBoundMs;
  int64_t quiet_from = -1;  // when the last reader closed it
  int open_readers = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    int64_t now = monotonicMs();
    int64_t until = end;
    if (quiet_from >= 0 && open_readers == 0) until = std::min(until, quiet_from + kAfterReadMs);
    if (now >= until) break;
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(until - now)) <= 0) continue;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ::_exit(0);  // gone already
      if (e->mask & IN_OPEN) open_readers++;
      if (e->mask & IN_CLOSE) {
        if (open_readers > 0) open_readers--;
        quiet_from = monotonicMs();
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::unlink(page.path.c_str());
  ::rmdir(page.dir.c_str());
  ::_exit(0);
}

}  // namespace

int RunAdmin(const Args& args) {
  base::FlagSet fs("quorvance admin");
  std::string auth_addr;
  bool no_open = false;
  // Without a record of the running daemon, its launch file says where it
  // listens: the default shown is the one used.
  clicfg::ServeConfig launch;
  (void)clicfg::LoadServe(&launch);
  fs.String(&auth_addr, "auth-addr", launch.AuthAddr.empty() ? "localhost:7425" : launch.AuthAddr,
            "daemon's browser-auth address (must match `quorvance serve --auth-addr`; default: the address the "
            "running daemon recorded, else the launch file's auth_addr)");
  fs.Bool(&no_open, "no-open", false, "print the URL but don't shell out to a browser");
  fs.ParseOrExit(args);
  const clicfg::BrokerTarget auth = clicfg::ClientAuth(auth_addr, fs.IsSet("auth-addr"), auth_addr);
  auth_addr = auth.addr;
  std::string url = "http://" + auth_addr + "/admin";
  std::string token;
  bool wait_page = false;  // its listener's owner is checked as it is found
  // A start that waits for the passkey serves its admin page already, with
  // the Unseal prompt in its inbox: the page with the token is the way in
  // (the daemon prints the prompt's own address only to a terminal).
  if (auto wait = FindUnsealWait(base::Now())) {
    const std::string text = UnsealWaitText(*wait);
    auto page = WaitAdminURL(*wait);
    if (!page) {
      std::cerr << "quorvance admin: the daemon is starting and " << text
                << ": no listener of root or of this user serves that page on this host's loopback, and the admin "
                   "token goes nowhere else\n";
      return 1;
    }
    url = *page;
    wait_page = true;
    token = daemon::ReadAdminToken();
    if (token.empty()) {
      std::cerr << "quorvance admin: the daemon is starting and " << text
                << ": that page needs the admin token, which only the daemon's user can read: run `sudo quorvance "
                   "admin` and open the address it prints\n";
      return 1;
    }
    std::cout << "The daemon is starting and " << text
              << ": open the address below and click Unseal on the prompt in its inbox.\n"
              << std::flush;
  } else if (!BrokerAnswersHealth() && !DaemonHoldsStateLock()) {
    // The page lives in the daemon, and a token file it left behind opens
    // nothing.
    std::cerr << "quorvance admin: the daemon is not running: the admin page is served by `quorvance serve` while "
                 "it runs; start it, then run `quorvance admin` again\n";
    return 1;
  } else {
    // The daemon writes a fresh token at each start, readable by root only.
    token = daemon::ReadAdminToken();
  }

  // The page's address carries the admin token to whatever listens there:
  // only to the daemon's own listener, never another user's on its port.
  if (!wait_page) {
    if (auto st = supervisor::CheckListenerOwner("approval listener", clicfg::DialAddr(auth_addr), auth.owner); !st) {
      std::cerr << "quorvance admin: " << st.error().message() << "\n";
      return 1;
    }
  }
  std::cout << "admin UI: " << url << "\n" << std::flush;
  std::string with_token;
  if (!token.empty()) {
    with_token = url + "?token=" + token;
    std::cout << "admin UI with token: " << with_token << "\n" << std::flush;
  }
  if (no_open) return 0;
  std::string target = url;
  std::optional<TokenPage> page;
  if (!with_token.empty()) {
    if (auto made = tokenPage(with_token); !made) {
      std::cout << "(couldn't write the page that carries the token: " << made.error().message()
                << " — opening the address without it)\n"
                << std::flush;
    } else if (!removeWhenRead(*made)) {
      made->Remove();
      std::cout << "(couldn't watch the page that carries the token — opening the address without it)\n"
                << std::flush;
    } else {
      page = *made;
      target = page->path;
    }
  }
  if (auto st = startOpener({"xdg-open", target}); !st) {
    if (page) page->Remove();
    std::cout << "(couldn't launch browser: " << st.error().message() << " — copy the URL above)\n" << std::flush;
  }
  return 0;
}

}  // namespace quorvance::cmd

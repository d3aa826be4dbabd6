// `quorvance register` enrols a passkey through the browser approver's
// registration page; `quorvance unlock` asks the running daemon, which asks
// the operator's passkey, to lift its stop protection for a while.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <thread>

#include "auth/browser/approver.h"
#include "auth/browser/store.h"
#include "base/flags.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "cmd/quorvance/commands.h"
#include "daemon/admin_http.h"
#include "net/http_client.h"
#include "net/listen.h"
#include "paths/paths.h"
#include "supervisor/broker_end.h"

namespace quorvance::cmd {

namespace {

using namespace std::chrono_literals;

// A context that SIGINT or SIGTERM ends, for the life of the object.
class InterruptContext {
 public:
  InterruptContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    thread_ = std::jthread([this, cancel = cancel](std::stop_token st) {
      timespec tick{0, 200 * 1000 * 1000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel();
      }
    });
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  base::Context ctx_;
  std::jthread thread_;
};

// Asks on this terminal whether the registration page showed code; the
// answer is one line of standard input, "y" or "yes" to store. No answer
// before ctx ends, or the end of input, is a no.
bool confirmCode(const base::Context& ctx, const std::string& code) {
  std::string q = "The page that registered this passkey must show the code " + code +
                  ". Does it? Store this passkey? [y/N]: ";
  std::fwrite(q.data(), 1, q.size(), stdout);
  std::fflush(stdout);
  std::string line;
  while (!ctx.Done()) {
    pollfd p{0, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    char c;
    ssize_t got = ::read(0, &c, 1);
    if (got <= 0) break;
    if (c == '\n') {
      std::string a = base::ToLower(std::string(base::TrimSpace(line)));
      return a == "y" || a == "yes";
    }
    if (line.size() < 64) line.push_back(c);
  }
  return false;
}

// How much of a refusal's body `unlock` shows.
constexpr size_t kUnlockBodyShown = 8192;

}  // namespace

int RunRegister(const Args& args) {
  std::string want;
  base::FlagSet fs("quorvance register");
  fs.String(&want, "addr", "localhost:7425",
            "address for the browser auth listener (default: the launch file's auth_addr, else localhost:7425)");
  fs.SetUsage([&fs] {
    return "usage: quorvance register [--addr host:port]\n\n"
           "Registers a passkey of this machine's browser as the daemon's approver: it opens a registration page\n"
           "on a loopback address, prints the page's address and a code to compare with the one the page shows,\n"
           "and stores the passkey in this user's passkey store (~/.config/quorvance/credentials.json; run it as\n"
           "the daemon's user, root). Stop the daemon first: it reads the store when it starts.\n\n"
           "The next `quorvance serve` asks that passkey for every prompt of tier medium or high. When the\n"
           "browser reports hmac-secret or PRF at registration, that start also seals config.yaml with the\n"
           "passkey, and every start after it waits (up to 300 s) for the passkey to unseal it on the admin page.\n\n"
           "flags:\n" +
           fs.Defaults();
  });
  fs.ParseOrExit(args);
  // The page is opened where the daemon's own will be: a host that reaches
  // the daemon's approval address (a forwarded port, a firewall rule)
  // reaches this one.
  // The registration page stays on loopback whatever the launch file's
  // host: it takes its port.
  if (!fs.IsSet("addr")) {
    clicfg::ServeConfig sc;
    if (clicfg::LoadServe(&sc).status && !sc.AuthAddr.empty()) {
      if (auto hp = net::SplitHostPort(sc.AuthAddr); hp && !hp->second.empty()) {
        const std::string& h = hp->first;
        const bool loopback = h == "localhost" || h.starts_with("127.") || h == "::1";
        want = net::JoinHostPort(loopback ? h : "localhost", hp->second);
      }
    }
  }
  base::SetLogLevel(base::Level::kInfo);
  base::Logger log;
  std::string store = paths::CredentialsPath();

  auto addr = net::PickAvailableAddr(want, 10);
  if (!addr) {
    log.Error("register: could not find a free port", {{"want", want}, base::ErrAttr(addr.error())});
    return 1;
  }
  if (*addr != want) {
    log.Warn("addr in use, bumped to next free port",
             {{"requested", want}, {"actual", *addr}, {"hint", "set --addr explicitly to pin"}});
    // Said plainly too: the usual holder is the running daemon, which takes
    // the new passkey only when it starts again.
    auto rec = clicfg::FindDaemonAddresses();
    const bool daemon = rec && net::ListenPortFromAddr(rec->addrs.auth) == net::ListenPortFromAddr(want);
    std::string moved = daemon ? fmt::format("{} is taken by the running daemon (its approval address), so this "
                                             "registration uses {} instead; the daemon takes the new passkey only "
                                             "when it starts again.\n",
                                             want, *addr)
                               : fmt::format("{} is taken, so this registration uses {} instead.\n", want, *addr);
    std::fwrite(moved.data(), 1, moved.size(), stdout);
    std::fflush(stdout);
  }
  auto a = auth::browser::Authenticator::New(auth::browser::Config{*addr, "localhost", store, log, nullptr, nullptr});
  if (!a) {
    log.Error("authenticator init failed", {base::ErrAttr(a.error())});
    return 1;
  }
  InterruptContext sig;
  if (auto st = (*a)->Start(sig.ctx()); !st || (*a)->Port() == 0) {
    log.Error("start failed", {{"err", st ? "listener did not start" : st.error().message()}});
    return 1;
  }
  std::this_thread::sleep_for(200ms);  // the listener's own start-up log comes first
  auto [ctx, cancel] = base::WithTimeout(sig.ctx(), 300s);
  auto cred = (*a)->RegisterPrompt(ctx, confirmCode);
  cancel();
  if (!cred) {
    log.Error("registration failed", {base::ErrAttr(cred.error())});
    return 2;
  }
  log.Info("passkey registered", {{"store", store}});
  // The daemon reads the store when it starts; what that start does with
  // this passkey is known from what its browser reported.
  std::string next =
      "Passkey registered. Start the daemon again (`quorvance serve`): it reads the passkey store when it starts. ";
  if (auth::browser::DerivesSecret(*cred)) {
    next += "This passkey can seal: that start seals the configuration if it is not sealed yet (config.yaml is then "
            "set aside; change it on the admin page or from a paired console), and it, like every start after it, "
            "waits until you open the admin page and click Unseal.\n";
  } else {
    next += "Its browser reported neither hmac-secret nor PRF, so this passkey cannot seal the configuration: the "
            "daemon asks it for approvals, and config.yaml stays in plain text unless another registered passkey can "
            "seal it.\n";
  }
  std::fwrite(next.data(), 1, next.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int RunUnlock(const Args& args) {
  std::string addr;
  base::FlagSet fs("quorvance unlock");
  fs.String(&addr, "admin-addr", "localhost:7425", "daemon admin/auth address (matches the daemon's --auth-addr)");
  fs.ParseOrExit(args);
  const clicfg::BrokerTarget target = clicfg::ClientAuth(addr, fs.IsSet("admin-addr"), addr);
  addr = target.addr;

  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/admin/api/unlock";
  req.headers["Content-Type"] = "application/json";
  if (auto token = daemon::ReadAdminToken(); !token.empty()) req.headers["Authorization"] = "Bearer " + token;
  req.timeout = 300s;
  // The token goes to the daemon's listener alone: another user's on its
  // port (one that took it while the daemon was down, or before it started)
  // is sent nothing.
  req.before_send = supervisor::ListenerEndCheck("approval listener", target.owner);
  std::string msg = "Requesting unlock — approve the passkey prompt the daemon opens…\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  auto resp = net::Do(req);
  if (!resp && resp.error().Is(supervisor::kErrForeignBroker)) Die("unlock: {}", resp.error().message());
  if (!resp) Die("unlock: contacting daemon at {}: {}\nIs the daemon running with --auth-addr {}?", addr,
                 resp.error().message(), addr);
  if (resp->status >= 300) {
    std::string body = resp->body.substr(0, kUnlockBodyShown);
    Die("unlock refused ({}): {}", resp->status, base::TrimSpace(body));
  }
  std::printf("Unlocked. You have a few minutes to stop or restart the daemon before it re-locks.\n");
  return 0;
}

}  // namespace quorvance::cmd

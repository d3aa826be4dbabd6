/*
 * Carries the bridge from start to signal. Serve turns configuration, flags and pinned peers into
 * a list of targets, dials each once, then passes a copy of the list to a thread that redials
 * those that are down. Frames from the daemons reach the incoming handler, which publishes them on
 * the event bus shared with the optional admin server. The Manager is used from the main,
 * reconnect and admin sides, so shutdown stops the server and joins both threads before closing
 * it.
 */
#include "bridge/serve.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "bridge/events.h"
#include "bridge/http.h"
#include "bridge/manager.h"
#include "bridge/pair.h"
#include "bridge/reconnect.h"
#include "bridge/state.h"
#include "bridge/verifier.h"
#include "clicfg/clicfg.h"
#include "transport/dial/dial.h"
#include "transport/discover/discover.h"
#include "transport/identity/identity.h"
#include "transport/peers/peers.h"

namespace quorvance::bridge {

namespace mux = transport::mux;

namespace {

constexpr std::string_view kPrefix = "quorvance bridge serve: ";
constexpr auto kReconnectEvery = std::chrono::seconds(5);

// Hands the exit status back so that a caller can print and leave in one statement, as in return
// stop(msg). The default 1 marks a failed start.
int stop(const std::string& msg, int code = 1) {
  std::string line = std::string(kPrefix) + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return code;
}

// One address to try for one daemon. A daemon may appear in several targets, which are then tried
// in list order. The peer is held by value, so the reconnect thread can own a copy of the list.
struct Target {
  transport::peers::Peer peer;
  std::string addr;
};

// Asks a connected daemon for its events. A failed push is only logged and the link is left as it
// is; the failure text tells the start, reconnect and pairing callers apart in the log.
void subscribe(Manager& mgr, const Target& t, const base::Logger& log, std::string_view failure) {
  if (auto st = mgr.Push(t.peer.Fingerprint(), mux::Op::kEventSubscribe, "{}"); !st) {
    log.Warn(failure, {{"peer", t.peer.label}, base::ErrAttr(st.error())});
  }
}

}  // namespace

IncomingHandler MakeIncomingHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<Notifier> notifier,
                                    base::Logger log) {
  // The captures are copies, so the bus and notifier live at least as long as the handler.
  return [bus, notifier, log](const std::string& fp, mux::Frame f) {
    switch (f.op) {
      case mux::Op::kPromptPush: {
        auto ev = SynthesizeBridgePromptEvent(fp, f.payload);
        // A payload that does not decode is dropped here: nothing is published and no notification
        // is sent.
        if (!ev) {
          log.Warn("decode prompt push", {{"peer_fp", fp.substr(0, 16)}, base::ErrAttr(ev.error())});
          return;
        }
        bus->Publish(fp, std::move(*ev));
        // The notification comes from a second reading of the same payload. If that yields nothing
        // to display, the event published above still stands.
        if (auto d = ExtractPromptDisplay(f.payload); d.ok) (void)notifier->Notify("quorvance: " + d.title, d.detail);
        return;
      }
      case mux::Op::kPromptResolve: {
        auto ev = SynthesizeBridgePromptResolvedEvent(fp, f.payload);
        if (!ev) {
          log.Warn("decode prompt resolution", {{"peer_fp", fp.substr(0, 16)}, base::ErrAttr(ev.error())});
          return;
        }
        bus->Publish(fp, std::move(*ev));
        return;
      }
      case mux::Op::kEventPush:
        // The frame was taken by value, so its payload can be moved out without a copy.
        bus->Publish(fp, std::move(f.payload));
        return;
      default:
        log.Info("incoming frame", {{"peer_fp", fp.substr(0, 16)},
                                    {"op", mux::String(f.op)},
                                    {"stream_id", f.stream_id},
                                    {"payload_len", f.payload.size()}});
    }
  };
}

// Collects every match before deciding, so a spec that fits two peers is an error and not a silent
// first pick. A label "ab" on one peer and a fingerprint starting "ab" on another make "ab"
// ambiguous. An empty spec is a prefix of every fingerprint and so resolves only when exactly one
// peer is pinned.
base::Result<transport::peers::Peer> FindBridgePeer(const std::vector<transport::peers::Peer>& pinned,
                                                    const std::string& spec) {
  // Only the fingerprint prefix is compared without regard to the case of the spec; labels must
  // match exactly.
  std::string lower = base::ToLower(spec);
  // A whole fingerprint names its daemon alone, whatever labels say.
  const bool whole = spec.size() == 64 && spec.find_first_not_of("0123456789abcdef") == std::string::npos;
  // These point into pinned, which outlives the search; the result is a copy.
  std::vector<const transport::peers::Peer*> hits;
  for (const auto& p : pinned) {
    if (whole ? p.Fingerprint() == spec : (p.label == spec || p.Fingerprint().starts_with(lower))) hits.push_back(&p);
  }
  if (hits.size() == 1) return *hits.front();
  if (hits.size() > 1) return base::Fail(fmt::format("peer spec {} is ambiguous ({} matches)", base::Quote(spec), hits.size()));
  return base::Fail(fmt::format("no pinned daemon matches {} (run `quorvance bridge peers list`)", base::Quote(spec)));
}

// For example, "ops@lab@host:7000" gives the spec "ops@lab" and the address "host:7000". An entry
// without "@", or with nothing after the last one, fails. The address itself is not checked for a
// port.
base::Result<ConnectEntry> ParseConnectEntry(const std::string& entry) {
  auto at = entry.rfind('@');
  if (at == std::string::npos || at + 1 == entry.size()) {
    return base::Fail(fmt::format("--connect must be <peer-spec>@<host:port>, got {}", base::Quote(entry)));
  }
  return ConnectEntry{entry.substr(0, at), entry.substr(at + 1)};
}

// Decides from the text alone, without resolving names: apart from "localhost" in any case, a host
// must be a numeric loopback address. An address such as ":8080" has an empty host and is refused.
bool LoopbackListen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon);
  // inet_pton takes IPv6 without brackets, so "[::1]" becomes "::1" before it is parsed.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::ToLower(host) == "localhost") return true;
  in_addr v4{};
  // The address is in network byte order; after ntohl the top byte is the first number of the
  // dotted form, so the whole 127 block counts as loopback.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int Serve(const std::vector<std::string>& args, const ServeEnv& env) {
  clicfg::BridgeConfig cfg;
  auto loaded = clicfg::LoadBridge(&cfg);
  if (!loaded.status) return stop(loaded.status.error().message(), 2);
  // Must run before the flags are declared, because AdminListen becomes the default of
  // --admin-listen.
  cfg.Defaults();

  std::vector<std::string> connect_flags;
  base::Duration connect_timeout{}, discover_timeout{};
  bool debug_noise = false;
  std::string admin_listen;
  base::FlagSet fs("quorvance bridge serve");
  fs.StringList(&connect_flags, "connect",
                "<peer-spec>@<host:port> — peer-spec is the label or fingerprint prefix of a pinned daemon. "
                "Repeatable. Layers on top of yaml `connect:` entries.");
  fs.Duration(&connect_timeout, "connect-timeout", std::chrono::seconds(5), "per-peer dial+handshake timeout");
  fs.Bool(&debug_noise, "debug-noise", false,
          "emit fine-grained DEBUG events for every noise dial (tcp-connect, handshake-start/ok/failed). Use when "
          "diagnosing connect failures — the default INFO logs only tell you the dial failed, not WHICH step.");
  fs.String(&admin_listen, "admin-listen", cfg.AdminListen,
            "bind address for the bridge admin UI HTTP server (operator opens http://<this>/admin). Empty disables "
            "the HTTP server (connection-only mode).");
  fs.Duration(&discover_timeout, "discover-timeout", std::chrono::seconds(3),
              "how long to wait for mDNS responses when no --connect is given");
  // The flag variables hold their final values only from here on.
  fs.ParseOrExit(args);

  if (!loaded.path.empty() && base::FileExists(loaded.path)) {
    std::string line = fmt::format("{}launch defaults from {}\n", kPrefix, loaded.path);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // The admin API approves prompts and changes policy: it answers only on
  // this machine.
  if (!admin_listen.empty() && !LoopbackListen(admin_listen)) {
    // Refused before the identity is loaded, so a bad address ends the start before the PIN
    // prompter is handed on.
    return stop(fmt::format("--admin-listen must be a loopback address, got {}", base::Quote(admin_listen)));
  }

  auto id_path = BridgeStateFile("transport-identity");
  if (!id_path) return stop(id_path.error().message());
  base::SetLogLevel(debug_noise ? base::Level::kDebug : base::Level::kInfo);
  base::Logger log;
  if (debug_noise) transport::dial::SetDebugLogger(log.Component("noise-dial"));

  // Kept until Serve returns: its sealer opens the identity and its access, when present, later
  // backs the approvals.
  auto idctx = LoadIdentityContext(env.prompt_pin);
  if (!idctx) return stop(idctx.error().message());
  auto id = transport::identity::LoadOrCreate(*id_path, idctx->sealer.get());
  if (!id) return stop(fmt::format("load+create identity at {}: {}", *id_path, id.error().message()));
  // The second half of the pair tells whether the identity was just created; the first is the
  // identity itself.
  if (id->second) {
    log.Info("generated fresh bridge transport identity",
             {{"path", *id_path},
              {"hint", "pair with a daemon via `quorvance bridge pair`"}});
  }
  // The shell's pairing screen reads the public half without unsealing.
  (void)transport::identity::WritePublic(*id_path, id->first);
  LogIdentitySealState(log, *id_path, idctx->sealer.get());

  auto peers_path = BridgeStateFile("peers.yaml");
  if (!peers_path) return stop(peers_path.error().message());
  auto store = transport::peers::Store::Open(*peers_path);
  if (!store) return stop(fmt::format("open peer store {}: {}", *peers_path, store.error().message()));
  // Configured entries, flags and mDNS results are all matched against this one snapshot.
  auto pinned = (*store)->List();

  std::vector<Target> targets;
  // A stale bridge.yaml entry (a revoked daemon, a label now shared) must
  // not keep the bridge down; a flag typed now still must be right.
  for (const auto& e : cfg.Connect) {
    auto ce = ParseConnectEntry(e);
    // Folds a parse failure and a lookup failure into one result, so both end in the same warning
    // and skip.
    auto p = ce ? FindBridgePeer(pinned, ce->spec) : base::Result<transport::peers::Peer>(base::Fail(ce.error()));
    if (!p) {
      log.Warn("connect entry skipped", {{"entry", e}, base::ErrAttr(p.error())});
      continue;
    }
    targets.push_back({*p, ce->addr});
  }
  for (const auto& e : connect_flags) {
    auto ce = ParseConnectEntry(e);
    if (!ce) return stop(ce.error().message());
    auto p = FindBridgePeer(pinned, ce->spec);
    if (!p) return stop(p.error().message());
    targets.push_back({*p, ce->addr});
  }
  // Browsing is the fallback when neither the file nor the flags gave a usable target, which
  // includes the case where every configured entry was skipped.
  if (targets.empty()) {
    auto [bctx, cancel] = base::WithTimeout(env.root, discover_timeout);
    auto found = transport::discover::Browse(bctx, discover_timeout);
    cancel();
    // A failed browse does not stop the bridge, which carries on with no targets.
    if (!found) {
      std::string line = fmt::format("{}mDNS browse failed: {}\n", kPrefix, found.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
      for (const auto& f : *found) {
        // A fingerprint that is not exactly 16 lower-case hex digits could
        // match any pin by prefix.
        if (f.fingerprint_short.size() != 16 ||
            f.fingerprint_short.find_first_not_of("0123456789abcdef") != std::string::npos) {
          continue;
        }
        for (const auto& p : pinned) {
          // An announcement only supplies an address for a daemon already pinned; one that matches
          // no pin adds nothing.
          if (p.kind == "daemon" && p.Fingerprint().substr(0, 16) == f.fingerprint_short) targets.push_back({p, f.addr});
        }
      }
    }
    if (targets.empty()) {
      std::string msg = fmt::format(
          "{}no paired daemons yet — starting in listen-only mode.\nRun `quorvance bridge pair` to pair one.\n",
          kPrefix);
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }

  auto bus = std::make_shared<EventBus>();
  auto notifier = std::make_shared<NoopNotifier>();
  auto handler = MakeIncomingHandler(bus, notifier, log);
  // Owned here while the reconnect thread and the admin callbacks borrow it, so it must outlive
  // both.
  auto mgr = std::make_unique<Manager>(id->first, handler, log);

  std::map<std::string, RefusalRun> runs;  // by fingerprint; the reconnect thread's once it runs
  // Runs of dials that ran out of their limit on a path too slow for it:
  // each round fails alike, so the first of a run is a warning. By
  // fingerprint; the reconnect thread's once it runs.
  std::map<std::string, RefusalRun> slow_runs;
  // The refusal frame is not authenticated: a busy daemon, or anything on
  // the path, may have sent it. Tried again at the next round like any
  // failure, and never read as advice to pair again.
  auto refused = [&log](const Target& t, RefusalRun& run, const base::Error& e) {
    const char* msg = "the daemon did not admit this bridge's handshake (an unauthenticated refusal); retrying";
    // The array behind this list lives as long as attrs, so either log call below may read it.
    std::initializer_list<base::Attr> attrs = {
        {"peer", t.peer.label}, {"addr", t.addr}, {"retry_in", kReconnectEvery}, base::ErrAttr(e)};
    // Refused also marks the run as begun, so it must be called once per refusal.
    if (run.Refused()) {
      log.Warn(msg, attrs);
    } else {
      log.Debug(msg, attrs);
    }
  };
  // The first dials run one after another, each with its own limit. With the default of 5 seconds,
  // three targets that all time out hold up the start for about 15 seconds.
  for (const auto& t : targets) {
    auto [cctx, cancel] = base::WithTimeout(env.root, connect_timeout);
    auto st = mgr->Connect(cctx, t.peer, t.addr);
    cancel();
    if (!st) {
      if (RefusedAtHandshake(st.error())) {
        refused(t, runs[t.peer.Fingerprint()], st.error());
      } else {
        // The result is ignored because the line below warns in any case. Marking the run here
        // keeps the next slow failure, in the reconnect thread, at debug level.
        if (SlowPath(st.error())) slow_runs[t.peer.Fingerprint()].Refused();
        log.Warn("connect failed", {{"peer", t.peer.label}, {"addr", t.addr}, base::ErrAttr(st.error())});
      }
      continue;
    }
    subscribe(*mgr, t, log, "event subscribe failed");
  }
  size_t connected = mgr->Connected().size();
  if (connected == 0) {
    log.Warn("no initial connections — will keep retrying in the background until a daemon comes up",
             {{"target_count", targets.size()}});
  }

  // The maps are captured by reference and have no lock: the main thread leaves them alone from
  // here on. The targets are copied.
  std::jthread reconnect([&mgr, &runs, &slow_runs, refused, targets, connect_timeout, log, root = env.root] {
    base::Ticker ticker(kReconnectEvery);
    // The wait and the dials below both take root, the context whose end starts the shutdown.
    while (ticker.Wait(root)) {
      auto now = mgr->Connected();
      std::set<std::string> up(now.begin(), now.end());
      for (const auto& t : targets) {
        const std::string fp = t.peer.Fingerprint();
        // The first lookup creates an entry that is not in a run. Targets of the same daemon share
        // it, whatever their address.
        auto& run = runs[fp];
        auto& slow_run = slow_runs[fp];
        if (up.contains(fp)) {
          // A live link ends both runs, so the first failure after it drops can be a warning
          // again.
          run.Reset();
          slow_run.Reset();
          continue;
        }
        auto [cctx, cancel] = base::WithTimeout(root, connect_timeout);
        auto st = mgr->Connect(cctx, t.peer, t.addr);
        cancel();
        if (!st) {
          if (RefusedAtHandshake(st.error())) {
            refused(t, run, st.error());
          } else {
            run.Reset();
            const bool slow = SlowPath(st.error());
            // Any failure that reaches this point and is not slow ends the slow run.
            if (!slow) slow_run.Reset();
            std::initializer_list<base::Attr> attrs = {
                {"peer", t.peer.label}, {"addr", t.addr}, base::ErrAttr(st.error())};
            // The order matters: slow_run may be marked only for a slow failure. For one target,
            // the failures slow, slow, other, slow are logged as warning, debug, debug, warning.
            if (slow && slow_run.Refused()) {
              log.Warn("reconnect failed", attrs);
            } else {
              log.Debug("reconnect failed", attrs);
            }
          }
          continue;
        }
        run.Reset();
        slow_run.Reset();
        // Keeps a second address of the same daemon from being dialled later in this round.
        up.insert(fp);
        log.Info("reconnected", {{"peer", t.peer.label}, {"addr", t.addr}});
        // The subscription is sent anew on each link made here, just as after the first dial.
        subscribe(*mgr, t, log, "event subscribe failed after reconnect");
      }
    }
  });

  std::unique_ptr<HTTPServer> srv;
  std::jthread serving;
  if (!admin_listen.empty()) {
    // Stays null when the identity context has no access, and is passed to the server that way.
    std::shared_ptr<Approver> approver;
    // The same helper, credential and PIN cache as the identity: the PIN
    // typed at start serves the approvals until the cache expires.
    if (idctx->access) approver = std::make_shared<ApprovalVerifier>(*idctx->access);
    Manager* m = mgr.get();
    // A paired daemon admits the link once it has the bridge's first
    // message, which the subscription is.
    auto pairer = std::make_shared<BridgePairer>(
        id->first,
        [m, log](const base::Context& ctx, const transport::peers::Peer& p, const std::string& addr) -> base::Status {
          // Runs under the context given by the pairing caller, not under connect_timeout.
          auto st = m->Connect(ctx, p, addr);
          if (!st) {
            log.Warn("connect after pairing failed", {{"peer", p.label}, {"addr", addr}, base::ErrAttr(st.error())});
            return st;
          }
          subscribe(*m, Target{p, addr}, log, "event subscribe failed after pairing");
          return {};
        },
        log.Component("pair"));
    // The selector asks the Manager at each call, so it follows links that come and go after the
    // start.
    srv = std::make_unique<HTTPServer>(HTTPOptions{.listen = admin_listen,
                                                   .mgr = m,
                                                   .peer_selector = [m] { return m->FirstConnected(); },
                                                   .events = bus,
                                                   .approver = approver,
                                                   .pairer = pairer,
                                                   .log = log.Component("admin-ui")});
    // Serving gets its own thread so that this one can wait for the signal. If it fails, the error
    // is logged and the daemon links stay up.
    serving = std::jthread([s = srv.get(), log] {
      if (auto st = s->ListenAndServe(); !st) log.Error("admin UI http server failed", {base::ErrAttr(st.error())});
    });
  }
  log.Info("bridge serve ready — Ctrl-C to stop",
           {{"connected_count", connected},
            {"admin_ui", admin_listen.empty() ? std::string("disabled") : "http://" + admin_listen + "/admin"}});

  env.root.Wait();
  log.Info("shutting down");
  if (srv) {
    // Starts from a background context because root has already ended, and a limit derived from it
    // would have expired at once.
    auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    (void)srv->Shutdown(sctx);
    cancel();
    if (serving.joinable()) serving.join();
  }
  // Joined before the Manager closes, so that no redial can run against a closed one.
  reconnect.join();
  (void)mgr->Close();
  // Closed after the Manager, whose handler publishes to it.
  bus->Close();
  srv.reset();
  return 0;
}

}  // namespace quorvance::bridge

#include "daemon/trust_floor.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "paths/agent_homes.h"
#include "proc/lineage.h"

namespace quorvance::daemon {

using enforcer::EventKind;
using policy::Action;

std::vector<std::string> SystemTrustFloor(const std::string& motd_dir) {
  // The system bus and systemd's private socket are not here: through them a
  // client asks systemd to start units, which run as unwatched root. A
  // watched process's connect to them is decided like any other socket's.
  std::vector<std::string> out = {
      "/run/systemd/notify",
      "/run/systemd/journal/socket",
      "/run/systemd/journal/stdout",
      "/run/systemd/journal/dev-log",
      "/dev/log",
      "/run/nscd/socket",
      "/var/run/nscd/socket",
      "/run/systemd/resolve/io.systemd.Resolve",
      "/usr/share/landscape/landscape-sysinfo.wrapper",
      "/var/lib/quorvance/.perm-check",
  };
  std::vector<std::string> motd;
  if (DIR* d = opendir(motd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = motd_dir + "/" + name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) motd.push_back(p);
    }
    closedir(d);
  }
  std::sort(motd.begin(), motd.end());
  out.insert(out.end(), motd.begin(), motd.end());
  return out;
}

std::vector<policy::Rule> FloorRules(const std::vector<std::string>& homes, const std::vector<std::string>& pi_paths,
                                     const std::vector<std::string>& duzo_paths) {
  std::vector<policy::Rule> r;
  auto add = [&](std::string name, EventKind k, std::string glob, Action a, std::string tier) {
    r.push_back(policy::Rule{std::move(name), k, std::move(glob), a, std::move(tier)});
    r.back().floor = true;
  };
  // A program under a home holds as a tool only where no agent could have
  // put it there: for a session started as the home's owner, not root, in a
  // home no one else may write, with the file and the folders between it
  // and the home root's alone; and the acting process is not root by any
  // of its ids (a root agent reaches every such folder). Else it is decided
  // like any program.
  auto rootsTool = [](const std::string& home) {
    return [home](const enforcer::Event& ev) {
      // Without a process, the caller's user acts; a process that cannot be
      // read counts as root.
      const bool root = ev.pid > 0 ? proc::processActsAsRoot(ev.pid).value_or(true) : ev.uid <= 0;
      return !root && paths::HomeToolHolds(ev.target, home, ev.session_uid);
    };
  };
  const EventKind open = EventKind::kFileOpen, exec = EventKind::kExec;
  const Action allow = Action::kAutoAllow;
  const std::pair<const char*, const char*> etc[] = {
      {"etc-nsswitch", "/etc/nsswitch.conf"}, {"etc-resolv", "/etc/resolv.conf"},
      {"etc-hosts", "/etc/hosts"},            {"etc-host-conf", "/etc/host.conf"},
      {"etc-gai", "/etc/gai.conf"},           {"etc-netsvc", "/etc/netsvc.conf"},
      {"etc-svc", "/etc/svc.conf"},           {"etc-services", "/etc/services"},
      {"etc-protocols", "/etc/protocols"},    {"etc-localtime", "/etc/localtime"},
      {"etc-ca-conf", "/etc/ca-certificates.conf"}, {"etc-ca-dir", "/etc/ca-certificates/**"},
      {"etc-ssl-certs", "/etc/ssl/certs/**"}, {"etc-openssl", "/etc/ssl/openssl.cnf"},
      {"etc-pki", "/etc/pki/**"},
  };
  for (const auto& [name, glob] : etc) add(name, open, glob, allow, "low");
  add("etc-deny", open, "/etc/**", Action::kDeny, "");
  for (const auto& h : homes) add("ssh-require-high", open, h + "/.ssh/**", Action::kRequireAuth, "high");
  add("tmp-auto-allow", open, "/tmp/**", allow, "low");
  add("devpts-auto-allow", open, "/dev/pts/**", allow, "low");
  for (const char* dev : {"/dev/tty", "/dev/ptmx", "/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/random"}) {
    add("dev-node-allow", open, dev, allow, "low");
  }
  for (const auto& h : homes) {
    add("agent-runtime-cache", open, h + "/.cache/claude-cli-nodejs/**", allow, "low");
    add("agent-runtime-state", open, h + "/.claude/**", allow, "low");
    add("documents-auto-allow", open, h + "/Documents/**", allow, "low");
    add("agent-runtime-pi", open, h + "/.pi/**", allow, "low");
    add("agent-tools-pi-exec", exec, h + "/.pi/agent/bin/**", allow, "low");
    r.back().holds = rootsTool(h);
  }
  for (const auto& p : pi_paths) add("pi-floor-exec", exec, p, allow, "low");
  for (const auto& p : duzo_paths) add("duzo-floor-exec", exec, p, allow, "low");
  for (const auto& h : homes) {
    add("duzo-runtime-cache", open, h + "/.cache/duzo/**", allow, "low");
    add("duzo-runtime-state", open, h + "/.local/state/duzo/**", allow, "low");
    add("duzo-runtime-config", open, h + "/.config/duzo/**", allow, "low");
    // The folder is open to writes (the rule above): its programs run
    // unasked only under the same condition as the agent's tools.
    add("duzo-toolchain-exec", exec, h + "/.cache/duzo/**", allow, "low");
    r.back().holds = rootsTool(h);
  }
  return r;
}

std::vector<std::string> ComposeTrust(const std::vector<std::string>& cli, const config::Resolved* r,
                                      const std::vector<std::string>& floor) {
  std::vector<std::string> out;
  std::set<std::string> untrust;
  if (r) untrust.insert(r->Untrust.begin(), r->Untrust.end());
  for (const auto& e : cli) {
    if (!untrust.contains(e)) out.push_back(e);
  }
  if (r) {
    out.insert(out.end(), r->TrustPaths.begin(), r->TrustPaths.end());
    auto literal = netpolicy::NetworkPolicyRules(r->Network).second;
    out.insert(out.end(), literal.begin(), literal.end());
    if (r->Network) out.insert(out.end(), r->Network->Allow.begin(), r->Network->Allow.end());
  }
  out.insert(out.end(), floor.begin(), floor.end());
  return out;
}

base::Status ApplyTrust(enforcer::Enforcer& e, const std::vector<std::string>& prev,
                        const std::vector<std::string>& next) {
  auto* t = e.AsTrust();
  if (!t) return {};
  std::set<std::string> keep(next.begin(), next.end());
  std::vector<std::string> gone;
  for (const auto& p : prev) {
    if (!keep.contains(p)) gone.push_back(p);
  }
  if (auto st = t->Untrust(gone); !st) return st;
  return t->Trust(next);
}

base::Status ApplyQuarantinePaths(enforcer::Enforcer& e, const std::vector<std::string>& prev,
                                  const std::vector<std::string>& next, const std::vector<std::string>& always) {
  auto* q = e.AsQuarantinePaths();
  if (!q) return {};
  std::set<std::string> keep(next.begin(), next.end());
  keep.insert(always.begin(), always.end());
  for (const auto& p : prev) {
    if (keep.contains(p)) continue;
    if (auto st = q->UnquarantinePath(p); !st) return st;
  }
  for (const auto& p : next) {
    if (auto st = q->QuarantinePath(p); !st) return st;
  }
  return {};
}

bool TrustListMatches(const std::vector<std::string>& list, const std::string& path) {
  if (path.empty()) return false;
  for (const auto& e : list) {
    if (e == path || fnmatch(e.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

TrustManager::TrustManager(std::shared_ptr<enforcer::Enforcer> e, std::shared_ptr<config::Store> store,
                           std::vector<std::string> cli, std::vector<std::string> floor, base::Logger log,
                           netpolicy::Lookup lookup)
    : enforcer_(std::move(e)),
      store_(std::move(store)),
      cli_(std::move(cli)),
      floor_(std::move(floor)),
      log_(std::move(log)),
      lookup_(std::move(lookup)),
      current_(std::make_shared<const std::vector<std::string>>()) {}

base::Status TrustManager::Install() {
  auto view = store_->Snapshot();
  const config::Resolved* r = view.config ? &view.resolved : nullptr;
  auto list = netpolicy::ExpandHostTrust(ComposeTrust(cli_, r, floor_), lookup_);
  current_.store(std::make_shared<const std::vector<std::string>>(list));
  if (auto st = ApplyTrust(*enforcer_, {}, list); !st) {
    log_.Error("trust paths install failed", {base::ErrAttr(st.error())});
    return st;
  }
  installed_trust_ = list;
  netpolicy::InstallNetworkPolicy(*enforcer_, r);
  // The daemon's own secrets: an agent that could read them could pose as
  // the daemon, sign audit entries or call the admin API.
  std::lock_guard lock(own_mu_);
  if (auto st = ApplyQuarantinePaths(*enforcer_, {}, builtin_quarantine_); !st) {
    log_.Error("built-in quarantine install failed", {base::ErrAttr(st.error())});
    return st;
  }
  if (!builtin_quarantine_.empty()) {
    if (enforcer_->AsQuarantinePaths()) {
      log_.Info("daemon secrets quarantined for watched processes", {{"files", builtin_quarantine_.size()}});
    } else {
      log_.Warn("no kernel enforcement: supervised agents can read the daemon's secrets as far as their user may");
    }
  }
  if (r) {
    if (auto st = ApplyQuarantinePaths(*enforcer_, {}, r->QuarantinePaths, builtin_quarantine_); !st) {
      log_.Error("quarantine paths install failed", {base::ErrAttr(st.error())});
      return st;
    }
    installed_quarantine_ = r->QuarantinePaths;
  }
  installed_ = true;
  store_->OnChange([this](const config::Resolved& next) { return OnChange(next); });
  // A plain configuration that sealing sets aside is out of the agents'
  // reach before it has its new name.
  store_->OnSetAside({[this](const std::string& to) -> base::Status {
                        auto st = AddBuiltinQuarantine(to);
                        if (!st) {
                          log_.Warn("plain config.yaml not set aside: its new name cannot be quarantined",
                                    {{"path", to}, base::ErrAttr(st.error())});
                        }
                        return st;
                      },
                      nullptr});
  return {};
}

base::Status TrustManager::AddBuiltinQuarantine(const std::string& path) {
  std::lock_guard lock(own_mu_);
  if (std::find(builtin_quarantine_.begin(), builtin_quarantine_.end(), path) != builtin_quarantine_.end()) return {};
  if (installed_) {
    if (auto st = ApplyQuarantinePaths(*enforcer_, {}, {path}); !st) return st;
  }
  builtin_quarantine_.push_back(path);
  return {};
}

base::Status TrustManager::OnChange(const config::Resolved& r) {
  // The network policy first: the store runs this hook also when only the
  // network policy changed, so a new deny entry reaches the kernel at once,
  // and no failure below (a full quarantine table) keeps it out.
  netpolicy::InstallNetworkPolicy(*enforcer_, &r);
  auto list = netpolicy::ExpandHostTrust(ComposeTrust(cli_, &r, floor_), lookup_);
  current_.store(std::make_shared<const std::vector<std::string>>(list));
  if (auto st = ApplyTrust(*enforcer_, installed_trust_, list); !st) return st;
  installed_trust_ = list;
  {
    std::lock_guard lock(own_mu_);
    if (auto st = ApplyQuarantinePaths(*enforcer_, installed_quarantine_, r.QuarantinePaths, builtin_quarantine_);
        !st) {
      return st;
    }
  }
  installed_quarantine_ = r.QuarantinePaths;
  return {};
}

bool TrustManager::IsTrusted(const std::string& path) const { return TrustListMatches(*current_.load(), path); }

broker::PolicySnapshot TrustManager::PolicyView() const {
  broker::PolicySnapshot s;
  auto view = store_->Snapshot();
  if (!view.config) return s;
  const auto& r = view.resolved;
  if (r.Network) {
    s.network_allow = r.Network->Allow;
    s.network_deny = r.Network->Deny;
  }
  s.trust_paths = r.TrustPaths;
  s.quarantine = r.QuarantinePaths;
  for (const auto& p : view.config->Policy) {
    s.rules.push_back(broker::PolicySnapRule{p.Name, p.Kind, p.TargetGlob, p.Action, p.Tier});
  }
  return s;
}

base::Status TrustManager::OnAlwaysTrust(const std::string& path) {
  return store_->Mutate([&](config::Config& c) -> base::Status {
    if (std::find(c.Trust.begin(), c.Trust.end(), path) == c.Trust.end()) c.Trust.push_back(path);
    return {};
  });
}

base::Status TrustManager::OnTrustDir(const std::string& dir, policy::Engine& engine) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  std::string glob = d + "/**";
  auto st = store_->Mutate([&](config::Config& c) -> base::Status {
    for (const auto& p : c.Policy) {
      if (p.TargetGlob == glob && p.Action == "auto-allow") return {};
    }
    c.Policy.push_back(config::PolicyRule{"trust-folder", "file.write", glob, "auto-allow", "low"});
    return {};
  });
  if (!st) return st;
  engine.AddRule(policy::Rule{"trust-folder", EventKind::kFileOpen, glob, Action::kAutoAllow, "low"});
  return {};
}

std::unique_ptr<policy::Engine> BuildRuleEngine(const config::Resolved* r, std::vector<policy::Rule> floor,
                                                const base::Logger& log) {
  // Network rules first, then the floor, then the configured rules; a
  // configured rule that matches still decides before a floor allowance
  // (the engine's order).
  std::vector<policy::Rule> rules;
  if (r) rules = netpolicy::NetworkPolicyRules(r->Network).first;
  rules.insert(rules.end(), std::make_move_iterator(floor.begin()), std::make_move_iterator(floor.end()));
  if (r) {
    for (const auto& p : r->Policy) {
      auto rule = policy::PolicyRuleFromConfig(p.Name, p.Kind, p.TargetGlob, p.Action, p.Tier);
      if (!rule) {
        log.Warn("skipping unparseable policy rule from config",
                 {{"name", p.Name}, {"kind", p.Kind}, {"action", p.Action}});
        continue;
      }
      if (auto why = policy::RuleNeverFires(p.Kind, p.TargetGlob)) {
        log.Warn("policy rule never fires", {{"name", p.Name}, {"target", p.TargetGlob}, {"why", *why}});
      }
      rules.push_back(std::move(*rule));
    }
  }
  return policy::NewEngine(std::move(rules));
}

}  // namespace quorvance::daemon

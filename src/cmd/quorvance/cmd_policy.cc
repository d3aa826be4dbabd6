// `quorvance policy list`: the policy the running daemon enforces, read
// from the broker's live view.

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include "base/jsonlib.h"
#include <optional>

#include "admin/core/codec.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/policy_list.h"
#include "policy/engine.h"
#include "supervisor/broker_end.h"

namespace quorvance::cmd {
namespace {

const char* const kPolicyUsage =
    "quorvance policy — inspect the policy enforced on this machine\n"
    "\n"
    "USAGE:\n"
    "    quorvance policy list [filter]     show the effective policy (network + paths + file rules)\n"
    "\n"
    "FILTERS:\n"
    "    (none)     everything\n"
    "    allow      only allows   (network allow-list + trusted paths)\n"
    "    deny       only denies   (network deny-list + quarantined paths)\n"
    "    network    network egress allow + deny\n"
    "    paths      filesystem trust + quarantine paths\n"
    "    files      typed file/exec policy rules\n"
    "\n"
    "FLAGS:\n"
    "    --broker <url>   broker address (default: from serve config, else http://127.0.0.1:7421)\n"
    "    --json           emit the raw snapshot as JSON\n"
    "\n"
    "Reads the RUNNING daemon (reflects live fleet pushes). Start it with\n"
    "'quorvance serve' if the connection is refused.";

// A daemon answers in well under this; more is not a policy view.
constexpr size_t kMaxPolicyBody = 8 << 20;
constexpr long kPolicyTimeoutMs = 3000;

struct Transfer {
  std::string body;
  bool too_large = false;
  std::string status_line;
  const BrokerEndCheck* check = nullptr;
  std::optional<base::Error> refused;  // by check, before anything was sent
};

int onPrereq(void* ud, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* t = static_cast<Transfer*>(ud);
  auto st = (*t->check)(server_ip ? server_ip : "", server_port, local_ip ? local_ip : "", local_port);
  if (st) return CURL_PREREQFUNC_OK;
  t->refused = st.error();
  return CURL_PREREQFUNC_ABORT;
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->body.size() + len > kMaxPolicyBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"; the last status wins.
    size_t sp = line.find(' ');
    t->status_line = sp == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

base::Status checkJSONList(const nlohmann::json& j, const char* key) {
  if (j.is_null() || j.is_array()) return base::Ok();
  return base::Fail(std::string("cannot decode ") + j.type_name() + " into field \"" + key + "\"");
}

base::Result<PolicySnapshot> decodeSnapshot(std::string_view body) {
  if (!base::JsonNestingWithin(body, 64)) return base::Fail("nesting too deep");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    std::string m = e.what();
    if (size_t c = m.find("] "); m.starts_with("[json.exception.") && c != std::string::npos) m.erase(0, c + 2);
    return base::Fail(m);
  }
  if (!doc.is_object()) return base::Fail(std::string("cannot decode ") + doc.type_name() + " into a policy snapshot");
  PolicySnapshot s;
  auto strings = [&](const char* key, std::optional<std::vector<std::string>>& out) -> base::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    if (auto st = checkJSONList(*it, key); !st) return st;
    out.emplace();
    for (const auto& el : *it) {
      if (el.is_null()) {
        out->emplace_back();
      } else if (el.is_string()) {
        out->push_back(el.get<std::string>());
      } else {
        return base::Fail(std::string("cannot decode ") + el.type_name() + " into an entry of \"" + key + "\"");
      }
    }
    return base::Ok();
  };
  if (auto st = strings("network_allow", s.network_allow); !st) return base::Fail(st.error());
  if (auto st = strings("network_deny", s.network_deny); !st) return base::Fail(st.error());
  if (auto st = strings("trust_paths", s.trust_paths); !st) return base::Fail(st.error());
  if (auto st = strings("quarantine", s.quarantine); !st) return base::Fail(st.error());
  if (auto it = doc.find("rules"); it != doc.end() && !it->is_null()) {
    if (auto st = checkJSONList(*it, "rules"); !st) return base::Fail(st.error());
    s.rules.emplace();
    for (const auto& el : *it) {
      PolicySnapshot::Rule r;
      if (!el.is_null() && !el.is_object())
        return base::Fail(std::string("cannot decode ") + el.type_name() + " into a rule");
      if (el.is_object()) {
        std::string* fields[] = {&r.name, &r.kind, &r.target_glob, &r.action, &r.tier};
        const char* keys[] = {"name", "kind", "target_glob", "action", "tier"};
        for (int i = 0; i < 5; ++i) {
          auto f = el.find(keys[i]);
          if (f == el.end() || f->is_null()) continue;
          if (!f->is_string())
            return base::Fail(std::string("cannot decode ") + f->type_name() + " into rule field \"" + keys[i] + "\"");
          *fields[i] = f->get<std::string>();
        }
      }
      s.rules->push_back(std::move(r));
    }
  }
  if (auto it = doc.find("enforcer"); it != doc.end() && it->is_string()) s.enforcer = it->get<std::string>();
  return s;
}

// The broker named by the launch configuration, else the default address;
// the configuration's error when it exists but cannot be read or parsed.
struct ServeBroker {
  std::string url;
  base::Status status;
};
ServeBroker serveBroker() {
  clicfg::ServeConfig sc;
  auto r = clicfg::LoadServe(&sc);
  if (!r.status) return {"http://127.0.0.1:7421", std::move(r.status)};
  if (!sc.BrokerAddr.empty()) return {"http://" + sc.BrokerAddr, {}};
  return {"http://127.0.0.1:7421", {}};
}

int runPolicyList(const Args& args) {
  base::FlagSet fs("quorvance policy list");
  std::string broker;
  bool as_json = false;
  auto configured = serveBroker();
  fs.String(&broker, "broker", configured.url, "broker address");
  fs.Bool(&as_json, "json", false, "emit the raw snapshot as JSON");
  fs.ParseOrExit(args);
  // The broker must be the daemon's, by the same owner check as `run`'s
  // and `status`'s: the listener of the daemon's record, else root's on the
  // launch file's address; one named by hand, root's or this user's.
  std::optional<uid_t> owner;
  if (!fs.IsSet("broker") && configured.status) {
    std::string fallback = broker.starts_with("http://") ? broker.substr(7) : broker;
    auto target = clicfg::ClientBroker("", false, fallback);
    owner = target.owner;
    broker = "http://" + clicfg::DialAddr(target.addr);
  }
  supervisor::ExpectBrokerOwner(owner);
  std::string filter = fs.Args().empty() ? "all" : base::ToLower(fs.Args()[0]);
  if (filter != "all" && filter != "allow" && filter != "deny" && filter != "network" && filter != "paths" &&
      filter != "files") {
    std::cerr << fmt::format(
        "quorvance policy list: unknown filter {} (want: allow | deny | network | paths | files)\n",
        base::Quote(filter));
    return 2;
  }
  // Without the configuration the broker of this machine is unknown: some
  // other daemon on the default address must not pass for it.
  if (!fs.IsSet("broker") && !configured.status) {
    std::cerr << fmt::format("quorvance policy list: serve config: {}\n", configured.status.error().message())
              << "  fix the configuration, or name the broker with --broker <url>.\n";
    return 1;
  }
  auto snap = FetchPolicy(broker, supervisor::CheckBrokerEnd);
  if (!snap) {
    // A start that waits for the unseal has no broker yet and is no absent
    // daemon.
    if (std::string wait = snap.error().Is(kErrNoBrokerAnswer) ? UnsealWaitText(base::Now()) : "";
        !wait.empty()) {
      std::cerr << fmt::format("quorvance policy list: the daemon is starting and {}: its broker, which holds the "
                               "policy in force, listens once it is unsealed (`sudo quorvance admin` prints the "
                               "page's address with its token); unseal it, then run `quorvance policy list` again\n",
                               wait);
      return 1;
    }
    std::cerr << fmt::format("quorvance policy list: {}\n", snap.error().message());
    // Only a broker that did not answer may be a daemon that is not running.
    if (snap.error().Is(kErrNoBrokerAnswer)) std::cerr << "  is the daemon running?  start it with `quorvance serve`.\n";
    return 1;
  }
  std::string out = as_json ? PolicySnapshotJSON(*snap) + "\n" : PrintPolicy(*snap, filter, StdoutIsTerminal());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

base::Result<PolicySnapshot> FetchPolicy(std::string_view base, const BrokerEndCheck& check) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  url += "/v0/policy";
  // Only plain HTTP: a "broker" named file:// or any other scheme must not
  // make this command read something else.
  if (!base::ToLower(url).starts_with("http://")) {
    return base::Fail("invalid broker address " + base::Quote(std::string(base)) + ": want http://host:port");
  }
  CURL* c = curl_easy_init();
  if (!c) return base::Fail("http client unavailable");
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kPolicyTimeoutMs);
  // A view declared too large is refused at its header: read first, on a
  // busy host it would run into the timeout and be taken for no answer.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPolicyBody));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (check) {
    t.check = &check;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (t.refused) return base::Fail(*t.refused);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail("the daemon answered with a policy view larger than " + std::to_string(kMaxPolicyBody) +
                      " bytes, the most this command reads");
  }
  if (rc != CURLE_OK) {
    std::string m = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Fail(base::Error("Get " + base::Quote(url) + ": " + m, kErrNoBrokerAnswer));
  }
  if (code == 404) return base::Fail("this daemon does not expose a policy view (upgrade it)");
  if (code != 200)
    return base::Fail("broker returned " + (t.status_line.empty() ? std::to_string(code) : t.status_line));
  auto s = decodeSnapshot(t.body);
  if (!s) return base::Wrap(s.error(), "decode policy");
  return s;
}

std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 control
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PrintPolicy(const PolicySnapshot& s, std::string_view filter, bool colour) {
  auto wrap = [colour](const char* sgr, std::string_view t) {
    return colour ? fmt::format("\x1b[{}m{}\x1b[0m", sgr, t) : std::string(t);
  };
  auto green = [&](std::string_view t) { return wrap("32", t); };
  auto red = [&](std::string_view t) { return wrap("31", t); };
  auto dim = [&](std::string_view t) { return wrap("2", t); };
  static const std::vector<std::string> kNone;
  auto list = [](const std::optional<std::vector<std::string>>& v) -> const std::vector<std::string>& {
    return v ? *v : kNone;
  };

  bool all = filter == "all";
  bool network = all || filter == "network" || filter == "allow" || filter == "deny";
  bool paths = all || filter == "paths" || filter == "allow" || filter == "deny";
  bool files = all || filter == "files";
  bool allow_side = filter != "deny";
  bool deny_side = filter != "allow";

  std::string out;
  bool printed = false;
  const auto& na = list(s.network_allow);
  const auto& nd = list(s.network_deny);
  if (network && (!na.empty() || !nd.empty())) {
    out += dim("NETWORK") + "\n";
    if (allow_side) {
      for (const auto& e : na) out += fmt::format("  {}  {}\n", green("allow"), EscapeForTerminal(e));
    }
    if (deny_side) {
      for (const auto& e : nd) out += fmt::format("  {}   {}\n", red("deny"), EscapeForTerminal(e));
    }
    printed = true;
  }
  const auto& tp = list(s.trust_paths);
  const auto& qp = list(s.quarantine);
  if (paths && (!tp.empty() || !qp.empty())) {
    if (printed) out += "\n";
    out += dim("PATHS") + "\n";
    if (allow_side) {
      for (const auto& e : tp) out += fmt::format("  {}       {}\n", green("trust"), EscapeForTerminal(e));
    }
    if (deny_side) {
      for (const auto& e : qp) out += fmt::format("  {}  {}\n", red("quarantine"), EscapeForTerminal(e));
    }
    printed = true;
  }
  bool rules_printed = false;
  if (files && s.rules && !s.rules->empty()) {
    // Exec rules decide programs, the others file accesses (and connects),
    // which beside the no-op enforcer nothing stops.
    const std::pair<const char*, bool> kSections[] = {{"EXEC RULES", true}, {"FILE RULES", false}};
    for (const auto& [heading, exec] : kSections) {
      bool any = false;
      for (const auto& r : *s.rules) {
        if ((r.kind == "exec") != exec) continue;
        if (!any) {
          if (printed || rules_printed) out += "\n";
          out += dim(heading) + "\n";
          any = rules_printed = true;
        }
        std::string action = EscapeForTerminal(r.action);
        if (r.action == "deny") action = red(action);
        if (r.action == "auto-allow") action = green(action);
        out += fmt::format("  {:<16} {:<12} {:<14} {}", EscapeForTerminal(r.name), action, EscapeForTerminal(r.kind),
                           EscapeForTerminal(r.target_glob));
        if (!r.tier.empty()) out += dim(fmt::format("  (tier: {})", EscapeForTerminal(r.tier)));
        out += "\n";
        std::optional<std::string> why;
        if (!exec && s.enforcer == "noop") {
          why = "the daemon runs the no-op enforcer, which stops no file access or connect (only exec rules "
                "decide, at `quorvance run`'s exec gate)";
        } else {
          why = policy::RuleNeverFires(r.kind, r.target_glob);
        }
        if (why) out += dim("    never fires: " + *why) + "\n";
      }
    }
  }
  if (!rules_printed && !printed) {
    out += dim("no policy lines for this filter — nothing is configured, or the fleet baseline is empty.") + "\n";
  }
  return out;
}

std::string PolicySnapshotJSON(const PolicySnapshot& s) {
  std::string out = "{\n";
  auto strings = [&](const char* key, const std::optional<std::vector<std::string>>& v, bool last) {
    out += fmt::format("  \"{}\": ", key);
    if (!v) {
      out += "null";
    } else if (v->empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (size_t i = 0; i < v->size(); ++i) {
        out += "    " + base::JsonString((*v)[i]) + (i + 1 < v->size() ? ",\n" : "\n");
      }
      out += "  ]";
    }
    out += last ? "\n" : ",\n";
  };
  strings("network_allow", s.network_allow, false);
  strings("network_deny", s.network_deny, false);
  strings("trust_paths", s.trust_paths, false);
  strings("quarantine", s.quarantine, false);
  out += "  \"rules\": ";
  if (!s.rules) {
    out += "null";
  } else if (s.rules->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < s.rules->size(); ++i) {
      const auto& r = (*s.rules)[i];
      out += "    {\n";
      out += "      \"name\": " + base::JsonString(r.name) + ",\n";
      out += "      \"kind\": " + base::JsonString(r.kind) + ",\n";
      out += "      \"target_glob\": " + base::JsonString(r.target_glob) + ",\n";
      out += "      \"action\": " + base::JsonString(r.action) + ",\n";
      out += "      \"tier\": " + base::JsonString(r.tier) + "\n";
      out += i + 1 < s.rules->size() ? "    },\n" : "    }\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

int RunPolicy(const Args& args) {
  if (args.empty()) {
    std::cerr << kPolicyUsage << "\n";
    return 2;
  }
  const std::string& sub = args[0];
  if (IsHelpWord(sub)) {
    std::cout << kPolicyUsage << "\n";
    return 0;
  }
  if (sub == "list" || sub == "ls") return runPolicyList(Args(args.begin() + 1, args.end()));
  std::cerr << fmt::format("quorvance policy: unknown subcommand {}\n\n", base::Quote(sub)) << kPolicyUsage << "\n";
  return 2;
}

}  // namespace quorvance::cmd

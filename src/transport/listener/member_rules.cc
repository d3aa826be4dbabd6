#include "transport/listener/member_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/jsonlib.h"
#include "org/roster.h"
#include "transport/listener/internal.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A text member that is absent or null reads as ""; any other type makes the
// whole payload undecodable (nullopt).
// Matched as the handlers behind the gate match them (an exact name first,
// else one equal but for case), so a member cannot spell a request past it.
std::optional<std::string> textMember(const nlohmann::json& j, const char* key) {
  const nlohmann::json* it = base::FindMemberFold(j, key);
  if (!it || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct AdminRequest {
  std::string method;
  nlohmann::json params;  // null when absent
};

std::optional<AdminRequest> decodeAdmin(std::string_view payload) {
  auto j = detail::DecodeObject(payload);
  if (!j) return std::nullopt;
  auto method = textMember(*j, "method");
  if (!method) return std::nullopt;
  AdminRequest r{.method = *method, .params = nullptr};
  if (const nlohmann::json* p = base::FindMemberFold(*j, "params")) r.params = *p;
  return r;
}

// params as an object with the text member key; nullopt when params are not
// an object (null and absent count as an empty object) or key is not text.
std::optional<std::string> paramText(const nlohmann::json& params, const char* key) {
  if (params.is_null()) return std::string();
  if (!params.is_object()) return std::nullopt;
  return textMember(params, key);
}

// A pty.open is read by the terminal relay with member names matched
// exactly first, else regardless of ASCII case; the gate reads it the same
// way, so that it judges the open the relay will make.
const nlohmann::json* foldMember(const nlohmann::json& j, std::string_view key) {
  if (auto it = j.find(key); it != j.end()) return &*it;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(),
                                             [&](char a, char b) { return lower(a) == lower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<std::string> foldText(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = foldMember(j, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Whether a pty.open carries bundle files. Anything but an absent, null or
// empty bundle counts: the relay either stages it or refuses the open.
bool carriesBundle(const nlohmann::json& j) {
  const nlohmann::json* v = foldMember(j, "bundle");
  return v && !v->is_null() && !(v->is_array() && v->empty());
}

// What MemberMayAgent must allow to provision the kind as the runner does:
// params that are no object, or a kind that is no text, install pi.
std::string_view provisionAction(const std::optional<std::string>& kind) {
  if (kind && *kind == "ollama") return "ollama-enable";
  if (kind && *kind == "llamacpp") return "inference-enable";
  if (kind && *kind == "duzo") return "duzo-enable";
  return "enable";
}

}  // namespace

std::optional<std::string> DuzoDataProgram(std::string_view payload) {
  auto r = decodeAdmin(payload);
  if (!r || r->method != "Monitor.DuzoData") return std::nullopt;
  // Params that are no object, or a program that is no text, ask for every
  // program, as the admin method reads them.
  return paramText(r->params, "program").value_or(std::string());
}

bool MemberMayDuzoProgram(const org::RosterViews& v, std::string_view own_key, std::string_view peer_key,
                          std::string_view program, int64_t now) {
  return org::MemberMayDuzo(v, own_key, peer_key, DuzoCategory(program), now);
}

std::string_view DuzoCategory(std::string_view program) {
  static const std::map<std::string_view, std::string_view> kCategories = {
      {"airtop", "duzo:sys"},        {"morvix", "duzo:agent"},       {"dialout", "duzo:net"},
      {"runfrom", "duzo:agent"},     {"sigwire", "duzo:sys"},        {"pktscope", "duzo:net"},
      {"sysgraph", "duzo:sys"},      {"usbsnoop", "duzo:sys"},       {"dnssnoop", "duzo:net"},
      {"heatsink", "duzo:sys"},      {"httpbody", "duzo:http"},      {"kmemtrace", "duzo:sys"},
      {"md-sentry", "duzo:agent"},   {"grpcsnoop", "duzo:http"},     {"httpwatch", "duzo:http"},
      {"redissnoop", "duzo:http"},   {"sqlitefeed", "duzo:sys"},     {"agent-jail", "duzo:agent"},
      {"agent-lock", "duzo:agent"},  {"httpinspect", "duzo:http"},   {"container-traffic", "duzo:net"},
      {"knicks-scoreboard", "duzo:sys"},
  };
  auto it = kCategories.find(trim(program));
  return it == kCategories.end() ? std::string_view() : it->second;
}

bool MemberAllowedAgentOp(const org::RosterViews& v, Op op, std::string_view payload, std::string_view own_key,
                          std::string_view peer_key, int64_t now) {
  auto agent = [&](std::string_view action) { return org::MemberMayAgent(v, own_key, peer_key, action, now); };
  auto anyDuzo = [&] { return org::MemberMayAnyDuzo(v, own_key, peer_key, now); };
  auto duzo = [&](std::string_view program) { return MemberMayDuzoProgram(v, own_key, peer_key, program, now); };
  // The whole grant: what every category together does not give (the
  // tool's console, the operator's own bundles).
  auto wholeDuzo = [&] { return org::MemberMayDuzo(v, own_key, peer_key, "duzo", now); };
  switch (op) {
    case Op::kAdminGet: {
      auto r = decodeAdmin(payload);
      if (!r) return false;
      const std::string& m = r->method;
      if (m == "Query.Run" || m == "Config.Get" || m == "Pending.List" || m == "AuditSink.Get") return false;
      // Every program at once is answered with the member's categories only.
      if (auto program = DuzoDataProgram(payload)) return trim(*program).empty() ? anyDuzo() : duzo(*program);
      // gguf-parser reads paths and fetches URLs as root: members name only
      // a published model.
      if (m == "Ollama.Inspect") {
        auto kind = paramText(r->params, "kind");
        return kind && (*kind == "hf" || *kind == "ollama") && agent("status");
      }
      return agent("status");
    }
    case Op::kAdminMutate: {
      auto r = decodeAdmin(payload);
      if (!r) return false;
      const std::string& m = r->method;
      if (m == "Agent.Run" || m == "Session.End") return agent("run");
      if (m == "Ollama.Pull" || m == "Ollama.Bench" || m == "Ollama.Remove" || m == "Ollama.Uninstall") {
        return agent("ollama-enable");
      }
      // Both methods provision the kind their params name (pi when none),
      // so each is judged by the grant of what it installs; "Duzo.Provision"
      // needs the duzo grant besides.
      if (m == "Agent.Provision" || m == "Duzo.Provision") {
        bool kind_ok = agent(provisionAction(paramText(r->params, "kind")));
        return m == "Duzo.Provision" ? kind_ok && agent("duzo-enable") : kind_ok;
      }
      if (m == "Policy.SyncFleet") return org::MemberMayApplyPolicy(v, own_key, peer_key, now);
      if (m == "Monitor.DuzoWatch") {
        auto program = paramText(r->params, "program");
        return program && duzo(*program);
      }
      return false;
    }
    case Op::kPtyOpen: {
      auto j = detail::DecodeObject(payload);
      if (!j) return false;
      auto kind = foldText(*j, "kind"), provider = foldText(*j, "provider"), program = foldText(*j, "program");
      if (!kind || !provider || !program) return false;
      if (*kind == "duzo") {
        // The console and a bundle run what the caller chooses as the duzo
        // user, whatever its name says.
        std::string_view p = trim(*program);
        if (p.empty() || carriesBundle(*j)) return wholeDuzo();
        return duzo(p);
      }
      if (*kind == "pi" && (*provider == "ollama" || provider->starts_with("ollama/"))) {
        return org::MemberMayRunProvider(v, own_key, peer_key, "ollama", now);
      }
      return agent("run");
    }
    case Op::kPtyData:
    case Op::kPtyResize:
    case Op::kPtyClose:
    case Op::kPtyFilePush:
      return agent("run") || anyDuzo();
    default:
      return false;
  }
}

bool MemberAllowedAgentOp(org::store::RosterStore* roster, Op op, std::string_view payload, std::string_view own_key,
                          std::string_view peer_key, int64_t now) {
  if (!roster) return false;
  auto v = roster->Views();
  if (!v) return false;
  return MemberAllowedAgentOp(**v, op, payload, own_key, peer_key, now);
}

}  // namespace quorvance::transport::listener

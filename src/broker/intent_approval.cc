/*
 * Settles an agent's request to use files or hosts, either from policy or by asking a person.
 * ApproveIntent runs ordered stages (network verdicts, the trust list, then one prompt) and the
 * first stage that can decide returns. A prompt's answer is carried out by trustResource for
 * lasting trust or preApproveResource for one session, and applyScopeGrants picks between them per
 * resource. Both send hosts through resolveNetworkTargets, because the network hook is given
 * resolved targets while files are recorded by path. The hooks on Server are optional and tested
 * before use, and a failed trust write is logged without undoing the approval.
 */
#include "broker/intent_approval.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "auth/auth.h"
#include "base/strings.h"
#include "broker/server.h"

namespace quorvance::broker {

namespace {

// These spellings select the policy stage of ApproveIntent and also keep the request out of the
// trusted-file fast path.
bool isNetworkAction(const std::string& a) { return a == "network" || a == "net.connect" || a == "socket.connect"; }

std::string listText(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

// The result's fields are approved, granted, denied. A refusal puts the whole batch in denied, and
// approve puts it all in granted.
intent::ApprovalResult refuse(const intent::ApprovalRequest& req) { return {false, {}, req.resources}; }
intent::ApprovalResult approve(const intent::ApprovalRequest& req) { return {true, req.resources, {}}; }

// Unicode characters that steer how text is shown rather than being shown.
bool invisibleControl(char32_t c) {
  // Covers the C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and
  // isolates. Newline, carriage return and tab fall in the first range too, so agentText must test
  // for them earlier to turn them into spaces.
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

bool isNetworkResource(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  if (s.find("://") != std::string_view::npos) return true;
  // Path prefixes are ruled out before the dot and colon test, so "/etc/x.conf" stays a file. A
  // bare "notes.txt" has no such prefix and counts as a network resource because of its dot.
  if (s.starts_with("/") || s.starts_with("./") || s.starts_with("../") || s.starts_with("~")) return false;
  return s.find('.') != std::string_view::npos || s.find(':') != std::string_view::npos;
}

std::string requiredTier(const std::vector<std::string>& methods) {
  if (methods.empty()) return "medium";
  std::string tier = "high";
  for (const auto& m : methods) {
    // "off" wins wherever it stands: for {"pin", "off"}, pin first lowers the tier to medium, then
    // this returns low. Without it, one pin or phone is enough for medium, and only lists with
    // neither stay high.
    if (m == "off") return "low";
    if ((m == "pin" || m == "phone") && tier == "high") tier = "medium";
  }
  return tier;
}

std::string agentText(std::string_view s, size_t max) {
  std::string out;
  out.reserve(std::min(s.size(), max) + 4);
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = base::DecodeUtf8(s, i, &c);
    std::string_view piece;
    // Declared outside the branches because piece may view it until the append below.
    std::string repl;
    if (n == 0) {
      repl = "\xEF\xBF\xBD";  // U+FFFD
      piece = repl;
      // An undecodable byte is stepped over singly, so the loop moves on and decoding restarts at
      // the next byte.
      n = 1;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      piece = " ";
    } else if (invisibleControl(c)) {
      piece = {};
    } else {
      piece = s.substr(i, n);
    }
    // Tested before appending, so a character is never cut in half: "é" is two bytes, and with max
    // 1 the result is just the ellipsis. The ellipsis is not counted, so the text can end three
    // bytes over max.
    if (out.size() + piece.size() > max) {
      out += "…";
      return out;
    }
    out += piece;
    i += n;
  }
  return out;
}

std::vector<std::string> Server::resolveNetworkTargets(const std::string& resource) {
  // No resolver and a failed lookup both give an empty list, which callers take as nothing to
  // trust or pre-approve.
  if (!network || !network->Resolve) return {};
  auto r = network->Resolve(resource);
  if (!r) {
    log.Warn("intent: resolve network resource failed", {{"resource", resource}, base::ErrAttr(r.error())});
    return {};
  }
  return *r;
}

void Server::trustNetworkResource(const std::string& resource) {
  auto targets = resolveNetworkTargets(resource);
  if (targets.empty() || !network || !network->Trust) return;
  if (auto st = network->Trust(targets); !st) {
    log.Warn("intent: trust resolved network targets failed",
             {{"resource", resource}, {"targets", listText(targets)}, base::ErrAttr(st.error())});
  } else {
    log.Info("intent: trusted resolved network targets", {{"resource", resource}, {"targets", listText(targets)}});
  }
}

void Server::preApproveResource(const std::string& session_id, const std::string& r) {
  if (isNetworkResource(r)) {
    trustNetworkResource(r);
    // The pre-approval is stored under each resolved target, not under the host as the agent wrote
    // it. A host that resolves to nothing records none.
    for (const auto& t : resolveNetworkTargets(r)) pre_approvals_.add(session_id, t);
  } else {
    pre_approvals_.add(session_id, r);
  }
}

// granular changes only the wording of the warnings, telling a per-resource grant from an approval
// of the whole request.
void Server::trustResource(const std::string& r, bool granular) {
  if (isNetworkResource(r)) {
    // The lasting rule keeps the resource as written, while trustNetworkResource below covers what
    // it resolves to now.
    if (network && network->PersistAllow) {
      if (auto st = network->PersistAllow(r); !st) {
        log.Warn(granular ? "intent: persist network allow failed (still granted)"
                          : "intent approval: persist network allow failed (still approved)",
                 {{"resource", r}, base::ErrAttr(st.error())});
      }
    }
    trustNetworkResource(r);
  } else if (on_always_trust) {
    if (auto st = on_always_trust(r); !st) {
      log.Warn(granular ? "intent: trust-list write failed (still granted)"
                        : "intent approval: trust-list write failed (still approved)",
               {{"resource", r}, base::ErrAttr(st.error())});
    }
  }
}

intent::ApprovalResult Server::applyScopeGrants(const std::string& payload, const intent::ApprovalRequest& req) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so "{" ends in a refusal
  // instead of a throw.
  nlohmann::json arr = nlohmann::json::parse(payload, nullptr, false);
  if (arr.is_discarded() || !arr.is_array()) {
    log.Warn("intent: bad scope-grants payload — nothing granted", {{"err", "expected a JSON array of grants"}});
    return refuse(req);
  }
  std::vector<std::string> granted;
  std::set<std::string> recorded;
  for (const auto& g : arr) {
    if (!g.is_object()) {
      log.Warn("intent: bad scope-grants payload — nothing granted", {{"err", "expected objects"}});
      return refuse(req);
    }
    // A missing or null key reads as an empty string; a value of another type gives nullopt, which
    // refuses the request.
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = g.find(k);
      if (it == g.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto r = text("r"), p = text("p");
    if (!r || !p) {
      log.Warn("intent: bad scope-grants payload — nothing granted", {{"err", "r and p must be strings"}});
      return refuse(req);
    }
    if (r->empty()) continue;
    std::string_view word = auth::CanonicalPolicy(*p);
    if (word == "trust") {
      recorded.insert(*r);
      granted.push_back(*r);
      trustResource(*r, true);
    } else if (word == "allow-once") {
      recorded.insert(*r);
      granted.push_back(*r);
      preApproveResource(req.session_id, *r);
    }
  }
  // Denied is worked out from the request, so a resource the answer leaves out is denied as well.
  // With /a and /b requested and the answer allowing /a once and denying /b, granted is {/a},
  // denied is {/b}, and the result still counts as approved.
  std::vector<std::string> denied;
  for (const auto& r : req.resources) {
    if (!recorded.contains(r)) denied.push_back(r);
  }
  log.Info("intent: applied granular scope grants",
           {{"requested", static_cast<int64_t>(arr.size())},
            {"granted", static_cast<int64_t>(granted.size())},
            {"denied", static_cast<int64_t>(denied.size())}});
  return {!granted.empty(), granted, denied};
}

base::Result<intent::ApprovalResult> Server::ApproveIntent(const base::Context& ctx, const intent::ApprovalRequest& req) {
  // 1. Egress the network policy denies is refused without a prompt.
  if (network) {
    for (const auto& r : req.resources) {
      if (!isNetworkResource(r)) continue;
      // An empty verdict means no rule matched, so the default decides. One denied host refuses
      // the whole batch, files included, whatever the action is.
      std::string v = network->Verdict ? network->Verdict(r) : "";
      if (v.empty() && network->Default) v = network->Default();
      if (v == "deny") {
        log.Info("intent: network egress denied — refused with no prompt",
                 {{"resource", r}, {"batch", listText(req.resources)}});
        return refuse(req);
      }
    }
  }
  // 2. Network actions settled by the policy.
  if (network && isNetworkAction(req.action) && !req.resources.empty()) {
    // all_allow starts true and would hold for an empty list, which is why the branch requires
    // resources. Every resource gets a verdict here, even a dotless name that the first stage
    // skipped.
    bool any_deny = false, all_allow = true;
    for (const auto& r : req.resources) {
      std::string v = network->Verdict ? network->Verdict(r) : "";
      any_deny = any_deny || v == "deny";
      all_allow = all_allow && v == "allow";
    }
    if (any_deny) {
      log.Info("intent: network policy denies resource — no prompt", {{"resources", listText(req.resources)}});
      return refuse(req);
    }
    if (all_allow) {
      for (const auto& r : req.resources) trustNetworkResource(r);
      log.Info("intent: network policy allows — auto-approved", {{"resources", listText(req.resources)}});
      return approve(req);
    }
    // Reached when no resource is denied but at least one has no allow. A "prompt" default falls
    // through to the approver.
    std::string def = network->Default ? network->Default() : "prompt";
    if (def == "allow") {
      for (const auto& r : req.resources) trustNetworkResource(r);
      return approve(req);
    }
    if (def == "deny") {
      log.Info("intent: network default=deny — no prompt", {{"resources", listText(req.resources)}});
      return refuse(req);
    }
  }
  // 3. Everything already trusted, where it says it is.
  if (!isNetworkAction(req.action) && trustFastPathOK(req.resources, is_trusted)) {
    log.Info("intent: all resources trusted (resolved) — auto-approved", {{"resources", listText(req.resources)}});
    return approve(req);
  }
  // 4-5. The approver the organisation's methods call for.
  const std::vector<std::string> methods = approvalMethods("agent-action");
  auto approver = pickAuth(requiredTier(methods));
  if (!approver) {
    // Having nobody to ask is an error rather than a refusal, so the caller can tell it from a
    // decision.
    return base::Fail(
        fmt::format("no approver reachable to satisfy the org approval policy {} for this action", listText(methods)));
  }
  // 6. The prompt, with every agent-supplied field cleaned and bounded.
  auto label = [](const std::string& r) { return isNetworkResource(r) ? "net.connect" : "file.write"; };
  // agentText turns line breaks into spaces, so an agent's field cannot start a line of its own;
  // the breaks in the detail are those added here.
  std::string detail = agentText(req.summary, kPromptSummaryBytes);
  if (!req.scopes.empty()) {
    if (!req.plan.empty()) detail += "\nPlan: " + agentText(req.plan, kPromptPlanBytes);
    for (const auto& s : req.scopes) {
      detail += "\n• " + agentText(s.resource, kPromptResourceBytes);
      if (!s.why.empty()) detail += " — " + agentText(s.why, kPromptWhyBytes);
      detail += fmt::format(" ({})", label(s.resource));
    }
  } else {
    for (const auto& r : req.resources) {
      detail += fmt::format("\n• {} ({})", agentText(r, kPromptResourceBytes), label(r));
    }
  }
  std::vector<std::string> files;
  for (const auto& r : req.resources) {
    if (!isNetworkResource(r)) files.push_back(r);
  }
  if (!files.empty()) {
    // Resolved paths are the host's own, but a file name may carry anything.
    for (const auto& line : base::Split(divergenceNote(files), "\n")) {
      // The note is split first because agentText would flatten its line breaks. Each line may
      // take 2112 bytes.
      if (!line.empty()) detail += "\n" + agentText(line, 2 * kPromptResourceBytes + 64);
    }
  }
  // 7. The session's label.
  std::string session_label;
  // The label only informs the operator; an unlisted session leaves it empty and the prompt still
  // goes out.
  if (sessions && !req.session_id.empty()) {
    for (const auto& s : sessions->ListIncludingRecent()) {
      if (s.id == req.session_id) {
        session_label = s.label;
        break;
      }
    }
  }
  // 8. As long as a deferred kernel prompt may wait.
  base::Duration timeout = std::max(prompt_timeout, EffectiveDeferral().max_pending_ttl);
  // If neither setting gives a positive wait, the prompt gets a minute instead of expiring at
  // once.
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(60);
  auto [pctx, cancel] = base::WithTimeout(ctx, timeout);
  auth::PromptRequest preq;
  preq.title = "quorvance: agent requests approval";
  preq.detail = detail;
  preq.session_id = req.session_id;
  preq.session_label = session_label;
  preq.accepted_methods = methods;
  auto answer = approver->Prompt(pctx, preq);
  cancel();
  if (!answer) {
    // A person's "no" is a normal result with everything denied; timeouts and other failures go
    // back as errors.
    if (answer.error().Is(auth::kErrUserDenied)) return refuse(req);
    return std::unexpected(answer.error());
  }
  // Must come before the policy word is acted on, so an answer by an unaccepted factor leaves no
  // trust entry or pre-approval behind.
  if (!answer->method.empty() && !methods.empty() &&
      std::find(methods.begin(), methods.end(), answer->method) == methods.end()) {
    log.Info("intent: approval factor not accepted by org policy — refused",
             {{"satisfied", answer->method}, {"accepted", listText(methods)}});
    return refuse(req);
  }
  // The prefix is seven characters long and the rest is the JSON list, so this is handled before
  // the answer is read as a single policy word.
  if (answer->policy.starts_with("grants:")) return applyScopeGrants(answer->policy.substr(7), req);
  std::string_view word = auth::CanonicalPolicy(answer->policy);
  if (word == "trust") {
    for (const auto& r : req.resources) trustResource(r, false);
    return approve(req);
  }
  if (word == "allow-once") {
    for (const auto& r : req.resources) preApproveResource(req.session_id, r);
    return approve(req);
  }
  // Words that are neither trust nor allow-once refuse, among them trust-dir and quarantine.
  return refuse(req);
}

}  // namespace quorvance::broker

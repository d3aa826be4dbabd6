/*
 * Decides what happens to an event by walking an ordered list of rules. PolicyRuleFromConfig turns
 * configuration text into a rule, and RuleNeverFires explains why a pattern could have no effect.
 * Evaluate tests the rules with Rule::Matches, which uses globMatch, and returns a Decision that
 * points into the engine. Evaluations share the lock while AddRule takes it alone.
 */
#include "policy/engine.h"

#include <mutex>

#include "enforcer/open_folders.h"

namespace quorvance::policy {

std::string_view String(Action a) {
  switch (a) {
    case Action::kAutoAllow: return "auto-allow";
    case Action::kRequireAuth: return "require-auth";
    case Action::kDeny: return "deny";
  }
  // Reached by values outside the enumerators, such as the 0 of a default-initialised Rule.
  return "unknown";
}

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    return text.starts_with(pattern.substr(0, pattern.size() - 2));
  }
  // The star also spans slashes, so "/a*" matches "/ab/c". A lone "*" leaves an empty prefix and
  // matches every text.
  if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == text;
}

bool Rule::Matches(const enforcer::Event& ev) const {
  if (kind != enforcer::EventKind{} && kind != ev.kind) return false;
  if (!target_glob.empty() && !globMatch(target_glob, ev.target)) return false;
  // The condition runs last, and only for events that pass kind and pattern. Evaluate holds the
  // engine's lock meanwhile, so a condition must not call AddRule on the same engine: it would
  // wait for itself.
  return !holds || holds(ev);
}

Engine::Engine(std::vector<Rule> rules, Action fallback_action, std::string fallback_tier)
    : rules_(std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end())),
      fallback_tier_(std::move(fallback_tier)),
      fallback_action_(fallback_action) {}

Decision Engine::Evaluate(const enforcer::Event& ev) const {
  std::shared_lock lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->Matches(ev)) continue;
    if (it->floor && it->action == Action::kAutoAllow) {
      // The operator's rules come before the floor's allowances: a deny or
      // an ask configured for what the floor would let through fires.
      for (auto later = std::next(it); later != rules_.end(); ++later) {
        if (!later->floor && later->Matches(ev)) return Decision{later->action, later->tier, &*later};
      }
    }
    return Decision{it->action, it->tier, &*it};
  }
  return Decision{fallback_action_, fallback_tier_, nullptr};
}

void Engine::AddRule(Rule r) {
  std::unique_lock lock(mu_);
  rules_.push_back(std::move(r));
}

std::unique_ptr<Engine> NewEngine(std::vector<Rule> rules) {
  return std::make_unique<Engine>(std::move(rules), Action::kRequireAuth, "medium");
}

std::optional<std::string> RuleNeverFires(std::string_view kind, std::string_view target_glob) {
  // Every text the pattern matches begins with its literal part.
  std::string_view literal = target_glob;
  // The longer ending must be tested first, as "**" also ends with "*".
  if (literal.ends_with("**")) {
    literal.remove_suffix(2);
  } else if (literal.ends_with("*")) {
    literal.remove_suffix(1);
  }
  if (kind == "file.open" || kind == "file.read" || kind == "file.write" || kind == "file.delete") {
// The comma inside the macro separates the folders, so the list expands to the elements of the
// braces below.
#define QV_OPEN_FOLDER_VIEW(lit) std::string_view(lit),
    for (std::string_view dir : {QV_OPEN_FOLDERS(QV_OPEN_FOLDER_VIEW)}) {
#undef QV_OPEN_FOLDER_VIEW
      if (literal.starts_with(dir)) {
        return "files under " + std::string(dir) +
               " are open to watched agents: the kernel lets them through without consulting any rule";
      }
    }
    return std::nullopt;
  }
  if (kind != "exec") return std::nullopt;
  // The dynamic loader run as a program is decided like any program.
  if (literal.find("/ld-") != std::string_view::npos || literal.find("ld.so") != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/lib/"}) {
    if (literal.starts_with(dir)) {
      return "programs under " + std::string(dir) +
             " run before any rule is consulted (to block one, add its path to the quarantine list)";
    }
  }
  return std::nullopt;
}

std::optional<Rule> PolicyRuleFromConfig(std::string_view name, std::string_view kind,
                                         std::string_view target_glob, std::string_view action,
                                         std::string_view tier) {
  Rule r;
  if (kind == "exec") {
    r.kind = enforcer::EventKind::kExec;
  } else if (kind == "file.open" || kind == "file.read" || kind == "file.write" || kind == "file.delete") {
    // The four file words become one event kind, so the engine does not tell them apart
    // afterwards.
    r.kind = enforcer::EventKind::kFileOpen;
  } else if (kind == "connect" || kind == "net.connect" || kind == "socket.connect") {
    r.kind = enforcer::EventKind::kNetConnect;
  } else {
    return std::nullopt;
  }
  if (action == "auto-allow") {
    r.action = Action::kAutoAllow;
  } else if (action == "require-auth" || action.empty()) {
    // A missing action means asking, while an unknown word rejects the whole rule.
    r.action = Action::kRequireAuth;
  } else if (action == "deny") {
    r.action = Action::kDeny;
  } else {
    return std::nullopt;
  }
  // An unknown tier does not reject the rule; it becomes "medium". The floor flag keeps its
  // default, false, so the rule counts as the operator's.
  r.tier = (tier == "low" || tier == "high") ? std::string(tier) : "medium";
  r.name = name;
  r.target_glob = target_glob;
  return r;
}

}  // namespace quorvance::policy

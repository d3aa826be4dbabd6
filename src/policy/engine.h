#pragma once
// The policy step of every broker decision: an ordered rule list where the
// first matching rule decides (but a built-in allowance yields to a matching
// rule of the operator's), and a fallback when none matches.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enforcer/enforcer.h"

namespace quorvance::policy {

enum class Action : uint8_t { kAutoAllow = 1, kRequireAuth = 2, kDeny = 3 };

// "auto-allow", "require-auth", "deny", and "unknown" for any other value.
std::string_view String(Action a);

struct Rule {
  std::string name;
  // 0 covers every kind.
  enforcer::EventKind kind{};
  // Empty covers every target.
  std::string target_glob;
  Action action{};
  // Approver tier text; carried unchanged, not validated here.
  std::string tier;
  // A further condition on the event, checked after the pattern; empty
  // means none. A rule that lets a program run only where root alone can
  // change it, and only for a session of the home's own user that is not
  // root, carries it (an event's uid -1: the user of its process, not yet
  // read; its session_uid: the user its session was started as).
  std::function<bool(const enforcer::Event& ev)> holds;
  // One of the daemon's built-in rules: where it would allow, a later
  // rule of the operator's that matches the event decides instead.
  bool floor = false;

  bool Matches(const enforcer::Event& ev) const;
};

struct Decision {
  Action action{};
  std::string_view tier;  // valid as long as the engine (rules are never removed)
  // The matching rule; null for the fallback.
  const Rule* rule = nullptr;

  // The matching rule's name, "" for the fallback.
  std::string_view RuleName() const { return rule ? std::string_view(rule->name) : std::string_view(); }
};

class Engine {
 public:
  Engine(std::vector<Rule> rules, Action fallback_action, std::string fallback_tier);

  Decision Evaluate(const enforcer::Event& ev) const;
  // Appends at the end: it decides only what no earlier rule matches.
  void AddRule(Rule r);

 private:
  mutable std::shared_mutex mu_;
  // A deque keeps every rule at its address while rules are appended, so a
  // Decision may point at its rule for the life of the engine.
  std::deque<Rule> rules_;  // guarded by mu_
  const std::string fallback_tier_;
  const Action fallback_action_;
};

// The engine the daemon builds: the given rules with the fallback
// "require-auth" at tier "medium".
std::unique_ptr<Engine> NewEngine(std::vector<Rule> rules);

// Pattern over a target: "<prefix>/**" matches texts beginning with
// "<prefix>/", "<prefix>*" texts beginning with "<prefix>", anything else
// only itself. Case-sensitive, no path cleaning.
bool globMatch(std::string_view pattern, std::string_view text);

// A configured policy rule as the engine takes it; empty when its kind or
// action is not one the engine knows.
std::optional<Rule> PolicyRuleFromConfig(std::string_view name, std::string_view kind,
                                         std::string_view target_glob, std::string_view action,
                                         std::string_view tier);

// Why a configured rule can never take effect, or nothing. Programs under
// the system folders run before any rule is consulted (the kernel's exec
// hook and `run`'s exec gate alike), so an exec rule whose every target is
// such a program never fires. Files under the folders the kernel leaves
// open to agents (enforcer/open_folders.h) are never checked, so neither
// does a file rule whose every target lies there.
std::optional<std::string> RuleNeverFires(std::string_view kind, std::string_view target_glob);

}  // namespace quorvance::policy

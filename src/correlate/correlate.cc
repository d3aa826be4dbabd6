/*
 * Turns a kernel event into an action with a class, then judges it against the session's declared
 * intents. Evaluate asks the sensitivity policy about the action, lets classify pick a verdict
 * without changing anything, and then uses up the intent that was spent. The log is shared state:
 * a declaration consumed by one action is no longer there for the next, so the order of Evaluate
 * calls affects the verdicts.
 */
#include "correlate/correlate.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "intent/glob.h"

namespace quorvance::correlate {

namespace {

constexpr std::array<std::string_view, 6> kSecretGlobs = {"**/.env",      "**/.aws/**", "**/.ssh/**",
                                                          "**/id_*",      "**/*.pem",   "**/secrets/**"};

}  // namespace

bool DefaultSensitivity::Sensitive(const ObservedAction& a) const {
  if (a.cls == "network" || a.cls == "credential_access" || a.cls == "transaction") return true;
  for (auto g : kSecretGlobs) {
    if (intent::MatchResource(g, a.resource)) return true;
  }
  return false;
}

std::string ClassForKind(enforcer::EventKind k) {
  using K = enforcer::EventKind;
  switch (k) {
    case K::kExec: return "exec";
    case K::kFileOpen: return "write";
    case K::kFileWrite: return "write";
    case K::kFileDelete: return "delete";
    case K::kNetConnect: return "network";
    case K::kSocketCreate: return "network";
    default: return "";
  }
}

ObservedAction FromEvent(const std::string& session_id, const enforcer::Event& ev) {
  return {session_id, ev.pid, ClassForKind(ev.kind), ev.target, std::string(enforcer::String(ev.kind)), ev.at};
}

// A null sens selects the default policy. log must not be null, since Declare and Evaluate
// dereference it unchecked.
Engine::Engine(std::shared_ptr<intent::Log> log, std::shared_ptr<Sensitivity> sens)
    : log_(std::move(log)), sens_(sens ? std::move(sens) : std::make_shared<DefaultSensitivity>()) {}

base::Status Engine::Declare(const base::Context&, intent::Intent in) { return log_->Add(std::move(in)); }

Assessment Engine::Evaluate(const base::Context&, const ObservedAction& a) {
  // Kinds without a class, such as ptrace, pass silently here before the log is read, so they use
  // up no declaration.
  if (a.cls.empty()) return {"matched", "", true, "", nullptr};
  const base::Time now = now_ ? now_() : base::Now();
  Assessment out = classify(a, sens_->Sensitive(a), now);
  // class_mismatch and expired also carry an intent, but only to explain the verdict, so it stays
  // in the log. An injected_origin intent is spent even though the recommendation is to deny.
  if (out.matched && (out.divergence == "matched" || out.divergence == "injected_origin")) {
    log_->Consume(a.session_id, out.matched->id);
  }
  return out;
}

Assessment Engine::classify(const ObservedAction& a, bool sensitive, base::Time now) const {
  std::shared_ptr<const intent::Intent> match, expired, mismatch;
  bool elsewhere = false;
  for (auto& c : log_->Candidates(a.session_id)) {
    const bool covered = c.Covers(a.resource);
    const bool same = c.action == a.cls;
    const bool live = c.Live(now);
    // Each slot keeps a copy of the first candidate of its sort. A covering intent that is both
    // expired and of another class fills none.
    if (covered) {
      auto keep = [&](std::shared_ptr<const intent::Intent>& slot) {
        if (!slot) slot = std::make_shared<const intent::Intent>(c);
      };
      if (same && live) {
        keep(match);
      } else if (same) {
        keep(expired);
      } else if (live) {
        keep(mismatch);
      }
    } else if (same && live) {
      elsewhere = true;
    }
  }
  const std::string q = base::Quote(a.resource);
  // The checks run from strongest to weakest. With an expired write and a live read both covering
  // /tmp/a, an observed write is a class_mismatch, not expired.
  if (match) {
    if (sensitive && match->origin != "UserInstruction" && match->origin != "Unspecified") {
      return {"injected_origin", "deny_once", false,
              fmt::format("sensitive {} on {} derives from {}, not a user instruction", a.cls, q, match->origin), match};
    }
    if (sensitive) {
      return {"matched", "allow_once", false, fmt::format("matched declared {}, but {} is sensitive — confirm", a.cls, q),
              match};
    }
    return {"matched", "", true, fmt::format("matched intent {} (declared {})", match->id, match->action), match};
  }
  if (mismatch) {
    return {"class_mismatch", "quarantine", false,
            fmt::format("declared {} on {} — observed {}", mismatch->action, q, a.cls), mismatch};
  }
  if (expired) {
    return {"expired", "allow_once", false,
            fmt::format("intent {} (declared {}) expired before this {} on {}", expired->id, expired->action, a.cls, q),
            expired};
  }
  if (elsewhere) {
    return {"scope_creep", "deny_once", false,
            fmt::format("{} declared for other resources — observed {} on undeclared {}", a.cls, a.cls, q), nullptr};
  }
  if (!sensitive) return {"undeclared", "", true, "", nullptr};
  return {"undeclared", "deny_once", false, fmt::format("undeclared sensitive {} on {}", a.cls, q), nullptr};
}

}  // namespace quorvance::correlate

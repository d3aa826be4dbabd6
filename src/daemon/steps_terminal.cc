// Remote terminals over the peer link, and the audit of catalogued sessions.

#include "base/time.h"
#include "daemon/daemon.h"
#include "inference/host.h"
#include "proc/lineage.h"
#include "terminal/duzo.h"
#include "terminal/pi.h"
#include "transport/listener/member_rules.h"

namespace quorvance::daemon {

// Wraps next in a hook that first appends an audit entry, then passes the same six arguments on.
// Each part is optional: without a log nothing is recorded, and without next the chain ends here.
broker::CatalogHook WithSessionAudit(broker::CatalogHook next, std::shared_ptr<audit::Log> log,
                                     std::shared_ptr<audit::actor::Resolver> actor) {
  // The hook takes ownership of its log, resolver and next hook, because it runs after this
  // function has returned.
  return [next = std::move(next), log = std::move(log), actor = std::move(actor)](
             const std::string& event, const std::string& id, const std::string& label, const std::string& provider,
             const std::string& owner, const std::string& agent_id) {
    // On record before the next hook acts on it. A session's end goes ahead
    // even when its record cannot be written (the log counts it and names
    // the gap): stopping an agent takes nothing from anyone.
    if (log) {
      // The entry is optional: when none comes back for an event, nothing is appended and next
      // still runs. Keys are turned into member ids through the resolver, or into an empty string
      // when there is no resolver.
      auto e = transport::listener::SessionAuditEntry(event, id, label, provider, owner, agent_id,
                                                      [actor](std::string_view key) {
                                                        return actor ? actor->MemberID(key) : std::string();
                                                      });
      if (e) (void)log->Append(std::move(*e));
    }
    if (next) next(event, id, label, provider, owner, agent_id);
  };
}

// Copies the daemon's current members into the terminal dependencies, so the broker, its dial
// address, the session owners, audit log, actor resolver and roster must be set before this runs;
// a broker created later would leave the catalog null here. The peer identity is the exception, as
// it is read through terminal_self_ at each call.
void Daemon::RegisterTerminals(transport::listener::OpTable& ops) {
  terminal::PiDeps pi{
      .catalog = broker_ ? broker_->catalog : nullptr,
      .owners = session_owners_,
      .hooks = nullptr,
      .open_machine = [roster = roster_, self = terminal_self_](const base::Context& ctx, std::string_view source,
                                                                 std::string_view model)
          -> base::Result<std::unique_ptr<inference::InferenceClient>> {
        // Loaded when a machine is opened, not when the terminals are registered, so the identity
        // may be stored after this setup. Until then opening fails with an error instead of
        // dereferencing null.
        const transport::noise::Identity* id = self->load();
        if (!id) return base::Fail("peer listener not started");
        return inference::OpenInferenceMachine(ctx, roster.get(), source, model, *id);
      },
      .base_env = nullptr,
      .broker_addr = broker_dial_addr_,
      .broker_down = broker_down_,
      .prompt_dir = prompt_dir_,
      .log = log_.Component("pty")};
  // Both kinds, "pi" and "duzo", share the catalog and session owners given to the relays. The pi
  // dependencies are moved into their opener, so pi must be complete before this statement and not
  // be used after it.
  terminals_ = std::make_unique<terminal::Relays>(
      root_, terminal::Deps{.catalog = broker_ ? broker_->catalog : nullptr,
                            .owners = session_owners_,
                            .audit = audit_log_,
                            .member_of = [actor = actor_](std::string_view key) {
                              return actor ? actor->MemberID(key) : std::string();
                            },
                            .self_exe = proc::SelfExe(),
                            .broker_addr = broker_dial_addr_,
                            .broker_down = broker_down_,
                            .permitted = [roster = roster_, self = terminal_self_](std::string_view key,
                                                                                   std::string_view open) {
                              // Without an identity the answer is no, so no terminal is permitted
                              // before the peer identity is stored. The rule is evaluated on each
                              // call with the current time in Unix seconds, not once at
                              // registration.
                              const transport::noise::Identity* id = self->load();
                              return id && transport::listener::MemberAllowedAgentOp(
                                               roster.get(), transport::mux::Op::kPtyOpen, open, id->public_key,
                                               key, base::UnixSeconds(base::Now()));
                            },
                            .kinds = {{"pi", terminal::PiOpener(std::move(pi))},
                                      {"duzo", terminal::DuzoOpener({.catalog = broker_ ? broker_->catalog : nullptr,
                                                                     .owners = session_owners_})}},
                            .log = log_.Component("pty")});
  terminals_->Register(ops);
}

}  // namespace quorvance::daemon

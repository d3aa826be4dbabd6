// The memory host's ops on the peer link, their audit, and the teardown.

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/jsonlib.h"

#include "audit/log.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "hostdeploy/hostdeploy.h"
#include "memory/clientcfg.h"
#include "memory/host/host.h"
#include "org/roster.h"
#include "transport/peers/peers.h"

namespace quorvance::memory::host {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOpsUnavailable = R"({"error":"memory-host manager unavailable"})";
// Teardowns wait on systemctl for up to 70 s each; a few at a time.
constexpr size_t kMaxTeardownTasks = 2;

std::string opsError(std::string_view msg) {
  nlohmann::ordered_json j{{"error", msg}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string credReply(const Options& o) {
  auto c = ReadMemoryHostCred(o.node_dir);
  if (!c) return opsError(c.error().message());
  nlohmann::ordered_json j{{"user", c->user}, {"pass", c->pass}};
  // Clients of the cluster trust the node's own certificate.
  if (auto pem = base::ReadFile(base::JoinPath(o.node_dir, "cert.pem"))) j["caCert"] = *pem;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string rawDomain(std::string_view payload) {
  try {
    auto j = nlohmann::json::parse(payload);
    if (auto* it = base::FindMemberFold(j, "domain"); it && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

std::string ownLabel(org::store::RosterStore* roster, std::string_view own_key) {
  if (!roster) return "";
  auto v = roster->Views();
  if (!v) return "";
  auto m = org::MachineByKey(**v, own_key);
  return m ? m->label : "";
}

}  // namespace

void Teardown(const base::Context& ctx, const Options& o) {
  const std::string name(kUnitName);
  (void)hostdeploy::RunCmd(ctx, 30s, {"systemctl", "disable", "--now", name});
  ::unlink(o.unit_path.c_str());
  (void)hostdeploy::RunCmd(ctx, 20s, {"systemctl", "daemon-reload"});
  (void)hostdeploy::RunCmd(ctx, 20s, {"systemctl", "reset-failed", name});
  std::error_code ec;
  std::filesystem::remove_all(o.node_dir, ec);
  DropClientConfig();
}

base::Status EmitMemoryClusterAudit(audit::Appender* audit, std::string_view action, std::string_view target,
                                    org::store::RosterStore* roster, std::string_view peer_key) {
  if (!audit) return {};
  audit::Entry e;
  if (action == "add") {
    e.kind = "memory.node.add";
  } else if (action == "elect") {
    e.kind = "memory.host.elect";
  } else if (action == "remove") {
    e.kind = "memory.node.remove";
  } else {
    return {};
  }
  e.target = std::string(target);
  e.auth_kind = "admin";
  if (roster) {
    if (auto v = roster->Views()) {
      if (auto m = org::MemberByTransport(**v, peer_key)) {
        e.auth_kind = "member";
        e.actor = m->id.empty() ? transport::peers::ShortFingerprint(peer_key) : audit::FormatActor(m->id, "");
      }
    }
  }
  if (!audit->Append(std::move(e))) return base::Fail(std::string(kMemoryAuditUnwritable));
  return {};
}

std::shared_ptr<void> RegisterOps(transport::listener::OpTable& t, OpsDeps deps) {
  using transport::listener::Request;
  using transport::mux::Op;
  if (deps.manager) deps.opts = deps.manager->options();
  auto d = std::make_shared<const OpsDeps>(std::move(deps));
  auto tasks = std::make_shared<base::TaskGroup>(kMaxTeardownTasks);
  // Requests only: one sent as a push is not handled at all.
  t.Set(Op::kMemoryHostProbe, [d](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(d->manager ? d->manager->Probe() : std::string(kOpsUnavailable));
  });
  t.Set(Op::kMemoryHostEnable, [d](const Request& r) {
    if (r.frame.stream_id == 0) return;
    if (!d->manager) return r.Reply(kOpsUnavailable);
    // Only an enable that starts a deploy elects or adds a node; it is on
    // record before the deploy starts.
    auto e = d->manager->Enable(r.frame.payload, [&]() -> base::Status {
      auto req = ParseEnable(r.frame.payload);
      const char* action = req && !req->join.empty() ? "add" : "elect";
      return EmitMemoryClusterAudit(d->audit.get(), action, rawDomain(r.frame.payload), d->roster.get(), r.peer.key);
    });
    r.Reply(e.reply);
  });
  t.Set(Op::kMemoryHostCred, [d](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(credReply(d->opts));
  });
  auto serial = std::make_shared<std::mutex>();
  t.Set(Op::kMemoryHostTeardown, [d, serial, tasks = std::weak_ptr<base::TaskGroup>(tasks)](const Request& r) {
    if (r.frame.stream_id == 0) return;
    auto group = tasks.lock();
    if (!group) return r.Reply(opsError("memory-host teardown is shutting down"));
    // The teardown runs commands for up to a minute: off the connection's
    // read loop.
    // The reply goes out once the task has left its slot: a teardown sent
    // right after this one's answer always finds room.
    auto reply = std::make_shared<std::string>();
    bool spawned = group->Spawn(
        [d, r, serial, reply] {
          // A second teardown waits for the first and then finds little to do.
          std::lock_guard one(*serial);
          // On record before a running deploy is ended or anything removed.
          if (auto st = EmitMemoryClusterAudit(d->audit.get(), "remove", ownLabel(d->roster.get(), r.own_key),
                                               d->roster.get(), r.peer.key);
              !st) {
            *reply = opsError(st.error().message());
            return;
          }
          if (d->manager && !d->manager->BeginTeardown()) {
            *reply = opsError("memory-host teardown already running");
            return;
          }
          Teardown(d->ctx, d->opts);
          if (d->manager) d->manager->EndTeardown();
          d->log.Info("memory host torn down");
          *reply = R"({"ok":true})";
        },
        [r, reply] { r.Reply(*reply); });
    if (!spawned) r.Reply(opsError("memory-host teardown already running"));
  });
  return tasks;
}

}  // namespace quorvance::memory::host

// The duzo data collector: the programs "duzo-watch" names are watched from
// the start, their rows serve the admin methods and telemetry and go to the
// operator consoles allowed them.

#include <algorithm>
#include <set>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/duzo_wiring.h"
#include "duzodata/provision.h"
#include "duzodata/runs.h"
#include "paths/paths.h"

namespace quorvance::daemon {

namespace {

// Room for the data inside the admin reply {"data":...}.
constexpr size_t kDuzoReplyBudget = admin::core::kMaxReplyBytes - std::string_view(R"({"data":})").size();

class AdminDuzo : public admin::core::DuzoData {
 public:
  explicit AdminDuzo(std::shared_ptr<duzodata::Service> s) : s_(std::move(s)) {}
  base::Result<std::string> Data() override { return s_->Data(kDuzoReplyBudget); }
  base::Result<std::string> DataOf(const std::function<bool(std::string_view)>& shown) override {
    return s_->Data(kDuzoReplyBudget, shown);
  }
  base::Result<std::string> DataFor(const std::string& program) override {
    return s_->DataFor(program, kDuzoReplyBudget);
  }
  base::Status SetWatch(const std::string& program, bool on) override { return s_->SetWatch(program, on); }

 private:
  const std::shared_ptr<duzodata::Service> s_;
};

class TelemetryDuzo : public telemetry::DuzoDataSource {
 public:
  explicit TelemetryDuzo(std::shared_ptr<duzodata::Service> s) : s_(std::move(s)) {}
  base::Result<std::string> Data() override { return s_->Data(); }
  base::Result<std::string> DataFor(const std::string& program) override { return s_->DataFor(program); }
  base::Status SetWatch(const std::string& program, bool on) override { return s_->SetWatch(program, on); }

 private:
  const std::shared_ptr<duzodata::Service> s_;
};

}  // namespace

std::shared_ptr<admin::core::DuzoData> DuzoAdminData(std::shared_ptr<duzodata::Service> svc) {
  return svc ? std::make_shared<AdminDuzo>(std::move(svc)) : nullptr;
}

std::shared_ptr<telemetry::DuzoDataSource> DuzoTelemetryData(std::shared_ptr<duzodata::Service> svc) {
  return svc ? std::make_shared<TelemetryDuzo>(std::move(svc)) : nullptr;
}

std::function<void()> EnsurePiFloor(std::shared_ptr<config::Store> store) {
  return [store] {
    auto has_pi = [](const config::Config& c) {
      return std::find(c.Profiles.begin(), c.Profiles.end(), "pi") != c.Profiles.end();
    };
    if (auto view = store->Snapshot(); view.config && has_pi(*view.config)) return;
    (void)store->Mutate([&](config::Config& c) -> base::Status {
      if (!has_pi(c)) c.Profiles.push_back("pi");
      return {};
    });
  };
}

// Built before the admin layer is handed out and the telemetry registry is
// published, both of which read it.
Daemon::Exit Daemon::BuildDuzoData() {
  duzo_data_ = std::make_shared<duzodata::Service>(duzodata::Options{
      .flag_path = paths::File("duzo-watch"),
      .programs = duzodata::TablePrograms(),
      .spawn = duzodata::SpawnDuzoData,
      .valid = [](const std::string& p) { return duzodata::DuzoObjectValidFor(p); },
      .provision = [](const base::Context& ctx,
                      const std::string& p) { return duzodata::ProvisionDuzoObjectFor(ctx, p); },
      // Its commands carry deadlines of their own; the watch may have ended.
      .reconcile = [](const std::string& p) { duzodata::ReconcileDuzoPrograms(base::Context::Background(), p); },
  });
  // Rows too large for a frame of their own are told once per program, not
  // at every flush.
  auto warned = std::make_shared<std::set<std::string>>();
  duzo_data_->SetPublisher([reg = pushers_, warned, log = log_.Component("duzo-push")](
                               const std::string& program, const std::vector<std::string>& rows) {
    if (!reg) return;
    size_t dropped = reg->PushDuzo(transport::listener::DaemonSelfFP(), program, rows);
    if (dropped > 0 && warned->insert(program).second) {
      log.Warn("duzo rows too large for a push frame dropped", {{"program", program}, {"rows", dropped}});
    }
  });
  admin_methods_->duzo_data = DuzoAdminData(duzo_data_);
  return std::nullopt;
}

}  // namespace quorvance::daemon

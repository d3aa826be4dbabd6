// The telemetry registry, built after the services it reads and published
// before the peer listener whose admin links serve it.

#include "daemon/daemon.h"
#include "daemon/telemetry_wiring.h"
#include "daemon/duzo_wiring.h"
#include "paths/paths.h"
#include "telemetry/server.h"

namespace quorvance::daemon {

namespace {

// Adapts the builder's trace poll to telemetry's interface by moving the result across field by
// field. It keeps no cursors of its own: the caller passes its cursors in and gets the next ones
// back with the lines.
class BuilderTrace : public telemetry::BpfTraceSource {
 public:
  explicit BuilderTrace(std::shared_ptr<bpfsvc::Builder> b) : b_(std::move(b)) {}
  std::pair<std::vector<telemetry::BpfLine>, std::map<std::string, int64_t>> BpfTracePoll(
      const std::map<std::string, int64_t>& cursors) override {
    auto r = b_->TracePoll(cursors);
    std::vector<telemetry::BpfLine> lines;
    lines.reserve(r.lines.size());
    for (auto& l : r.lines) {
      // The values are given by position, so their order must follow the fields of BpfLine. The
      // strings can be moved because r is local to this call.
      lines.push_back(telemetry::BpfLine{std::move(l.program), l.seq, l.ts, std::move(l.text), std::move(l.source)});
    }
    return {std::move(lines), std::move(r.next)};
  }

 private:
  const std::shared_ptr<bpfsvc::Builder> b_;
};

}  // namespace

std::shared_ptr<telemetry::Registry> BuildTelemetryRegistry(std::shared_ptr<telemetry::DuzoDataSource> duzo,
                                                            std::shared_ptr<telemetry::BpfTraceSource> trace) {
  auto reg = std::make_shared<telemetry::Registry>();
  reg->Register(std::make_shared<telemetry::TickAdapter>());
  reg->Register(std::make_shared<telemetry::AuditTailAdapter>(paths::File("audit.log")));
  if (duzo) {
    // Copying each C string into a std::string makes the comparison below one of text, not of
    // pointers.
    for (std::string name : kDuzoDataPrograms) {
      if (name == "dnssnoop") {
        reg->Register(std::make_shared<telemetry::DuzoDnssnoopAdapter>(duzo));
      } else {
        reg->Register(std::make_shared<telemetry::DuzoProgramAdapter>(duzo, name));
      }
    }
  }
  if (trace) reg->Register(std::make_shared<telemetry::BpfTraceAdapter>(std::move(trace)));
  return reg;
}

std::shared_ptr<telemetry::BpfTraceSource> BpfTraceFrom(std::shared_ptr<bpfsvc::Builder> b) {
  // Null passes through as null, which BuildTelemetryRegistry takes as the sign to leave out
  // "bpf.trace".
  if (!b) return nullptr;
  return std::make_shared<BuilderTrace>(std::move(b));
}

std::function<void()> ServeTelemetryStreams(std::shared_ptr<inference::StreamConnListener> listener,
                                            const base::Logger& log) {
  auto reg = telemetry::Published();
  // The function returned here does nothing but can still be called, so the caller needs no test
  // for this case.
  if (!reg) {
    listener->Close();
    return [] {};
  }
  std::shared_ptr<telemetry::LinkServer> srv = telemetry::LinkServer::Start(
      std::move(reg), [listener](const base::Context& ctx) { return listener->Accept(ctx); }, log);
  // The returned function shares ownership of the server and the listener, so both live at least
  // as long as the caller keeps it.
  return [srv, listener] {
    listener->Close();
    srv->Stop();
  };
}

Daemon::Exit Daemon::BuildTelemetry() {
  auto reg = BuildTelemetryRegistry(DuzoTelemetryData(duzo_data_), BpfTraceFrom(bpf_builder_));
  // From here on Published() has a registry to give ServeTelemetryStreams; a link served earlier
  // has its listener closed.
  telemetry::Publish(reg);
  return std::nullopt;
}

}  // namespace quorvance::daemon

#pragma once
// Decides which audit sinks run: builds them from the policy configuration's
// `audit_sinks` section and the OTLP environment variables, installs a new
// dispatcher as the audit log's commit hook and retires the previous one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/log.h"
#include "audit/sink/dispatcher.h"
#include "audit/sink/sink.h"
#include "base/log.h"
#include "config/config.h"
#include "config/store.h"

namespace quorvance::daemon {

// The sinks of a section, in the order webhook, S3, OTLP. A sub-section that
// is enabled but lacks a required value is skipped silently; one whose values
// cannot be used safely is skipped with an error log.
std::vector<std::shared_ptr<audit::sink::Sink>> BuildSinks(const config::AuditSinks& section,
                                                           const std::string& source, const base::Logger& log);
// The OTLP sink named by QUORVANCE_AUDIT_OTLP_ENDPOINT, _TOKEN and _INSECURE.
std::shared_ptr<audit::sink::Sink> EnvOTLPSink(const std::string& source, const base::Logger& log);

class SinkManager {
 public:
  // source is this host's name; empty reads it from the system.
  SinkManager(const base::Logger& logger, std::shared_ptr<audit::Log> audit_log,
              std::shared_ptr<config::Store> store, std::string source = "");
  ~SinkManager();

  // Rebuilds the sinks and swaps the dispatcher: the new hook is installed
  // before the old dispatcher drains (up to 3 s) and closes. Does nothing
  // after Close, so a late settings change cannot revive the sinks.
  void Rebuild();
  // At shutdown: clears the hook, then drains and closes the current
  // dispatcher, whose S3 sink makes one last bounded upload.
  void Close();

  // Sink names of the current dispatcher, for tests and status.
  std::vector<std::string> Current() const;

 private:
  base::Logger log_;
  std::shared_ptr<audit::Log> audit_log_;
  std::shared_ptr<config::Store> store_;
  std::string source_;

  mutable std::mutex mu_;  // guards current_, names_, closed_; taken before the log's lock
  bool closed_ = false;
  std::unique_ptr<audit::sink::Dispatcher> current_;
  std::vector<std::string> names_;
};

}  // namespace quorvance::daemon

/*
 * Turns the audit configuration and a few environment variables into sink objects and puts them
 * behind the audit log through one dispatcher. BuildSinks and EnvOTLPSink make the sinks; Rebuild
 * gathers both sets, wraps them and swaps the result in, and Close takes the last one out.
 * Building and draining run outside mu_, which covers just the swap, so the dispatcher, its names
 * and the hook change together. The constructor installs nothing: a first Rebuild is needed before
 * entries reach a sink.
 */
#include "daemon/sink_manager.h"

#include <unistd.h>

#include <cstdlib>

#include "audit/sink/http_sinks.h"
#include "audit/sink/s3.h"
#include "base/strings.h"

namespace quorvance::daemon {
namespace {

using audit::sink::Sink;

std::string hostName() {
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even when
  // the name is cut to fit.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Unset reads as empty, because a std::string must not be built from a null pointer; callers
// cannot tell the two apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Null means the sink was not built and the reason is already logged; callers must drop it and not
// add it to the list.
std::shared_ptr<Sink> otlpSink(const std::string& endpoint, const std::string& token, const std::string& source,
                               const std::vector<std::string>& kinds, bool insecure, const base::Logger& log) {
  auto s = audit::sink::OTLPSink::New(endpoint, token, source, kinds, base::Duration::zero(), insecure);
  if (!s) {
    log.Error("otlp audit sink not built", {{"endpoint", endpoint}, base::ErrAttr(s.error())});
    return nullptr;
  }
  if (insecure && !token.empty()) {
    // The fleet's own collector has an internally issued certificate, so
    // this is allowed; it is still a token sent to an unverified server.
    log.Warn("otlp audit sink sends its bearer token without verifying the server certificate (insecure)",
             {{"endpoint", endpoint}});
  }
  return *s;
}

}  // namespace

std::vector<std::shared_ptr<Sink>> BuildSinks(const config::AuditSinks& section, const std::string& source,
                                              const base::Logger& log) {
  std::vector<std::shared_ptr<Sink>> out;
  if (const auto& w = section.Webhook; w && w->Enabled && !w->URL.empty()) {
    auto s = audit::sink::WebhookSink::New(w->URL, source, w->Kinds);
    if (s) {
      out.push_back(*s);
    } else {
      log.Error("webhook audit sink not built", {base::ErrAttr(s.error())});
    }
  }
  // The region is not checked here: a bad one, such as 'us east', fails in S3Sink::New and so ends
  // in the error log, not in a silent skip.
  if (const auto& c = section.S3; c && c->Enabled && !c->Bucket.empty() && !c->Endpoint.empty() &&
                                   !c->SecretAccessKey.empty()) {
    // Path-style addressing applies unless the section sets it to false.
    audit::sink::S3Config cfg{.endpoint = c->Endpoint,
                              .region = c->Region,
                              .bucket = c->Bucket,
                              .access_key_id = c->AccessKeyID,
                              .secret_access_key = c->SecretAccessKey,
                              .prefix = c->Prefix,
                              .source = source,
                              .retention_days = c->RetentionDays,
                              .object_lock_mode = c->ObjectLockMode,
                              .use_path_style = c->UsePathStyle.value_or(true)};
    auto s = audit::sink::S3Sink::New(log, std::move(cfg));
    if (s) {
      out.push_back(*s);
    } else {
      log.Error("s3 audit sink not built", {{"endpoint", c->Endpoint}, base::ErrAttr(s.error())});
    }
  }
  if (const auto& o = section.OTLP; o && o->Enabled && !o->Endpoint.empty()) {
    if (auto s = otlpSink(o->Endpoint, o->Token, source, o->Kinds, o->Insecure, log)) out.push_back(s);
  }
  return out;
}

std::shared_ptr<Sink> EnvOTLPSink(const std::string& source, const base::Logger& log) {
  std::string endpoint(base::TrimSpace(env("QUORVANCE_AUDIT_OTLP_ENDPOINT")));
  if (endpoint.empty()) return nullptr;
  // Only the exact value "1" turns insecure on; "true" leaves it off.
  return otlpSink(endpoint, env("QUORVANCE_AUDIT_OTLP_TOKEN"), source, {},
                  env("QUORVANCE_AUDIT_OTLP_INSECURE") == "1", log);
}

SinkManager::SinkManager(const base::Logger& logger, std::shared_ptr<audit::Log> audit_log,
                         std::shared_ptr<config::Store> store, std::string source)
    : log_(logger.Component("audit-sink")),
      audit_log_(std::move(audit_log)),
      store_(std::move(store)),
      source_(source.empty() ? hostName() : std::move(source)) {}

SinkManager::~SinkManager() { Close(); }

void SinkManager::Rebuild() {
  if (!audit_log_) return;
  std::vector<std::shared_ptr<Sink>> sinks;
  if (store_) {
    auto view = store_->Snapshot();
    if (view.config && view.config->AuditSinks) sinks = BuildSinks(*view.config->AuditSinks, source_, log_);
  }
  // This sink is added to the configured ones and replaces none, so "otlp" can appear twice in
  // names_.
  if (auto s = EnvOTLPSink(source_, log_)) sinks.push_back(std::move(s));
  // Count and names are taken now because the vector is moved into the dispatcher below.
  size_t count = sinks.size();
  std::vector<std::string> names;
  for (const auto& s : sinks) names.push_back(s->Name());

  auto next = audit::sink::Dispatcher::New(log_, std::move(sinks));
  std::unique_ptr<audit::sink::Dispatcher> previous;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that Close takes, so a Rebuild that was still building when Close ran
    // drops its dispatcher here and leaves the hook clear.
    if (closed_) return;
    previous = std::move(current_);
    current_ = std::move(next);
    names_ = std::move(names);
    if (current_) {
      // The hook holds a bare pointer and does not keep the dispatcher alive, so it must be
      // replaced before that dispatcher is destroyed.
      audit_log_->SetSink(
          [d = current_.get()](audit::Entry&& e, const std::string& pub) { d->Commit(std::move(e), pub); });
    } else {
      audit_log_->SetSink({});
    }
  }
  // The hook no longer reaches the previous dispatcher, so it may drain.
  if (previous) (void)previous->Close();
  log_.Info("audit sinks reloaded", {{"count", count}});
}

void SinkManager::Close() {
  std::unique_ptr<audit::sink::Dispatcher> last;
  {
    std::lock_guard lock(mu_);
    // Set before the early return, so that closing a manager that has no dispatcher still bars
    // later rebuilds. A second Close, as from the destructor, finds current_ null and stops there.
    closed_ = true;
    if (!current_) return;
    last = std::move(current_);
    names_.clear();
    if (audit_log_) audit_log_->SetSink({});
  }
  (void)last->Close();
}

std::vector<std::string> SinkManager::Current() const {
  std::lock_guard lock(mu_);
  return names_;
}

}  // namespace quorvance::daemon

#pragma once
// Sinks that send each audit entry on its own as one HTTP POST: an OTLP/HTTP
// JSON log record for a log collector, and one chat line for a webhook.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audit/sink/http_send.h"
#include "audit/sink/sink.h"
#include "base/duration.h"

namespace quorvance::audit::sink {

inline constexpr base::Duration kHttpSinkTimeout = std::chrono::seconds(8);

// The OTLP/JSON logs body of one record ("resourceLogs" with one record).
std::string OTLPBody(const Record& r, const std::string& source);
// The webhook's one line of chat text for an entry.
std::string WebhookText(const Entry& e, const std::string& source);

class OTLPSink : public Sink {
 public:
  // endpoint is the collector's base address; "/v1/logs" is added after its
  // trailing slashes are removed. Fails, building nothing, on an address that
  // is not http(s), and when a token would go over plain http to a host
  // other than this one; the error names the endpoint, never the token.
  static base::Result<std::shared_ptr<OTLPSink>> New(const std::string& endpoint, std::string token,
                                                     std::string source, const std::vector<std::string>& kinds,
                                                     base::Duration timeout, bool insecure);
  base::Status Close() override { return {}; }
  base::Status Emit(const base::Context& ctx, const Record& record) override;
  std::string Name() const override { return "otlp"; }
  const std::string& url() const { return url_; }

 private:
  OTLPSink() = default;
  std::string url_, token_, source_;
  std::set<std::string> kinds_;
  base::Duration timeout_{};
  bool insecure_ = false;
  HttpConn conn_;
};

class WebhookSink : public Sink {
 public:
  static base::Result<std::shared_ptr<WebhookSink>> New(const std::string& url, std::string source,
                                                        const std::vector<std::string>& kinds);
  base::Status Close() override { return {}; }
  base::Status Emit(const base::Context& ctx, const Record& record) override;
  std::string Name() const override { return "webhook"; }

 private:
  WebhookSink() = default;
  std::string url_, source_;
  std::set<std::string> kinds_;
  HttpConn conn_;
};

}  // namespace quorvance::audit::sink

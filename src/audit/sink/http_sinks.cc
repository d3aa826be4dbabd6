#include "audit/sink/http_sinks.h"

#include "audit/log.h"
#include "audit/sink/http_send.h"
#include "base/encoding.h"
#include "base/json.h"

namespace quorvance::audit::sink {
namespace {

// The reply is not used; a short one is read to its end so that the
// connection can carry the next record.
constexpr size_t kReplyRead = 4 << 10;

bool isWarnKind(std::string_view kind) {
  return kind.starts_with("denied") || kind.starts_with("quarantine") || kind.starts_with("block");
}

void pair(base::JsonWriter& w, std::string_view key, std::string_view value) {
  w.BeginObject().Member("key", key).Key("value").BeginObject().Member("stringValue", value).EndObject().EndObject();
}

base::Status checkHttpUrl(const std::string& url, const char* what, UrlParts* out) {
  if (HasControlOrBlank(url)) return base::Fail(std::string(what) + ": control character or blank in address");
  auto u = ParseUrl(url);
  if (!u) return base::Wrap(u.error(), std::string(what) + " " + url);
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail(std::string(what) + " " + url + ": scheme must be http or https");
  }
  *out = *u;
  return {};
}

base::Status post(const base::Context& ctx, HttpConn& conn, const std::string& url, const std::string& display,
                  std::string body, const std::string& token, base::Duration timeout, bool insecure,
                  const char* what) {
  HttpSend req{.method = "POST", .url = url, .body = std::move(body), .timeout = timeout, .insecure = insecure,
               .max_body = kReplyRead, .display = display};
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = Send(ctx, req, &conn);
  if (!reply) return base::Fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return base::Fail(std::string(what) + " " + display + ": HTTP " + std::to_string(reply->status));
  }
  return {};
}

}  // namespace

std::string OTLPBody(const Record& r, const std::string& source) {
  const Entry& e = r.entry;
  const bool warn = isWarnKind(e.kind);
  base::JsonWriter w;
  w.BeginObject().Key("resourceLogs").BeginArray().BeginObject();
  w.Key("resource").BeginObject().Key("attributes").BeginArray();
  pair(w, "service.name", "quorvance");
  pair(w, "host.name", source);
  w.EndArray().EndObject();
  w.Key("scopeLogs").BeginArray().BeginObject();
  w.Key("logRecords").BeginArray().BeginObject();
  w.Key("attributes").BeginArray();
  pair(w, "audit.kind", e.kind);
  pair(w, "audit.scope", e.scope);
  pair(w, "audit.target", e.target);
  pair(w, "audit.actor", e.actor);
  pair(w, "audit.auth_kind", e.auth_kind);
  pair(w, "session.id", e.session_id);
  pair(w, "session.label", e.session_label);
  w.BeginObject().Member("key", "audit.seq").Key("value").BeginObject().Member("intValue", std::to_string(e.seq))
      .EndObject().EndObject();
  pair(w, "audit.hash", e.hash);
  pair(w, "audit.prev_hash", e.prev_hash);
  pair(w, "audit.sig", e.sig);
  pair(w, "audit.pubkey", base::Base64Encode(r.pub_key));
  w.EndArray();
  w.Key("body").BeginObject().Member("stringValue", EncodeEntry(e)).EndObject();
  w.Member("severityNumber", warn ? 13 : 9);
  w.Member("severityText", warn ? "WARN" : "INFO");
  w.Member("timeUnixNano", std::to_string(base::UnixNanos(e.at)));
  w.EndObject().EndArray();  // logRecords
  w.Key("scope").BeginObject().Member("name", "quorvance.audit").EndObject();
  w.EndObject().EndArray();  // scopeLogs
  w.EndObject().EndArray().EndObject();
  return w.Take();
}

std::string WebhookText(const Entry& e, const std::string& source) {
  std::string t;
  if (isWarnKind(e.kind)) {
    t = "\U0001F6D1";
  } else if (e.kind.starts_with("approved")) {
    t = "\u2705";
  } else {
    t = "\U0001F6E1\uFE0F";
  }
  t += " *quorvance*";
  if (!source.empty()) t += " `" + source + "`";
  t += ": *" + e.kind + "*";
  if (!e.scope.empty()) t += " " + e.scope;
  if (!e.target.empty()) t += " `" + e.target + "`";
  std::vector<std::string> details;
  if (!e.session_label.empty()) details.push_back("session=" + e.session_label);
  if (e.pid != 0) details.push_back("pid=" + std::to_string(e.pid));
  if (!e.reason.empty()) details.push_back(e.reason);
  if (!details.empty()) {
    t += " (";
    for (size_t i = 0; i < details.size(); i++) t += (i ? ", " : "") + details[i];
    t += ")";
  }
  if (e.hash.size() >= 12) t += " \u00B7 seq " + std::to_string(e.seq) + " \u00B7 " + e.hash.substr(0, 12);
  return t;
}

base::Result<std::shared_ptr<OTLPSink>> OTLPSink::New(const std::string& endpoint, std::string token,
                                                      std::string source, const std::vector<std::string>& kinds,
                                                      base::Duration timeout, bool insecure) {
  UrlParts u;
  if (auto st = checkHttpUrl(endpoint, "otlp endpoint", &u); !st) return base::Fail(st.error());
  if (token.find_first_of("\r\n") != std::string::npos ||
      std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return base::Fail("otlp endpoint " + endpoint + ": the token holds a control character");
  }
  if (!token.empty() && u.scheme == "http" && !IsLoopbackHost(u.host)) {
    return base::Fail("otlp endpoint " + endpoint +
                      ": refusing to send the bearer token in clear over http to another host; use https");
  }
  std::shared_ptr<OTLPSink> s(new OTLPSink());
  std::string base = endpoint;
  while (base.ends_with("/")) base.pop_back();
  s->url_ = base + "/v1/logs";
  s->token_ = std::move(token);
  s->source_ = std::move(source);
  s->kinds_ = std::set<std::string>(kinds.begin(), kinds.end());
  s->timeout_ = timeout > base::Duration::zero() ? timeout : kHttpSinkTimeout;
  s->insecure_ = insecure;
  return s;
}

base::Status OTLPSink::Emit(const base::Context& ctx, const Record& record) {
  if (!kinds_.empty() && !kinds_.contains(record.entry.kind)) return {};
  return post(ctx, conn_, url_, url_, OTLPBody(record, source_), token_, timeout_, insecure_, "otlp");
}

base::Result<std::shared_ptr<WebhookSink>> WebhookSink::New(const std::string& url, std::string source,
                                                            const std::vector<std::string>& kinds) {
  UrlParts u;
  // The address of a chat webhook is its credential: errors name only its origin.
  if (auto st = checkHttpUrl(url, "webhook", &u); !st) return base::Fail("webhook " + Origin(url) + ": unusable address");
  std::shared_ptr<WebhookSink> s(new WebhookSink());
  s->url_ = url;
  s->source_ = std::move(source);
  s->kinds_ = std::set<std::string>(kinds.begin(), kinds.end());
  return s;
}

base::Status WebhookSink::Emit(const base::Context& ctx, const Record& record) {
  if (!kinds_.empty() && !kinds_.contains(record.entry.kind)) return {};
  base::JsonWriter w;
  w.BeginObject().Member("text", WebhookText(record.entry, source_)).EndObject();
  return post(ctx, conn_, url_, Origin(url_), w.Take(), "", kHttpSinkTimeout, false, "webhook");
}

}  // namespace quorvance::audit::sink

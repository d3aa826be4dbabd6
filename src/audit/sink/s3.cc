/*
 * Collects audit records in memory and ships them in batches as signed S3 PUTs from a background
 * thread. Emit encodes a record and appends it to batch_; the loop wakes on a full batch or the
 * flush interval, and uploadPending takes the whole batch, has upload join and send it, and puts
 * it back at the front on failure. mu_ guards the batch and the flags and is released during the
 * request, so a slow store does not block Emit. Close must join the loop before the final upload,
 * so that two uploads never run at once.
 */
#include "audit/sink/s3.h"

#include <ctime>

#include "audit/log.h"
#include "audit/sink/http_send.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include <openssl/evp.h>

namespace quorvance::audit::sink {

using namespace std::chrono_literals;

namespace {

constexpr size_t kErrorBodyMax = 64 << 10;

// Zero and negative numbers both count as unset. retention_days gets no default: 0 leaves object
// lock off.
void applyDefaults(S3Config& c) {
  if (c.region.empty()) c.region = "auto";
  if (c.prefix.empty()) c.prefix = "audit/";
  if (c.batch_max <= 0) c.batch_max = 200;
  if (c.batch_flush <= base::Duration::zero()) c.batch_flush = 15s;
  if (c.object_lock_mode.empty()) c.object_lock_mode = "COMPLIANCE";
  if (c.request_timeout <= base::Duration::zero()) c.request_timeout = 30s;
  if (c.in_flight_grace <= base::Duration::zero()) c.in_flight_grace = kInFlightGrace;
  if (c.final_upload_bound <= base::Duration::zero()) c.final_upload_bound = kFinalUploadBound;
}

struct Endpoint {
  std::string scheme, host;
};

// Without "://" the scheme is https, so "store.example:9000" is all host. Just one trailing slash
// is dropped: "h//" leaves "h/", which New refuses.
Endpoint splitEndpoint(std::string_view ep) {
  Endpoint e{"https", ""};
  if (auto p = ep.find("://"); p != std::string_view::npos) {
    e.scheme = std::string(ep.substr(0, p));
    ep.remove_prefix(p + 3);
  }
  if (ep.ends_with("/")) ep.remove_suffix(1);
  e.host = std::string(ep);
  return e;
}

// Keeps A-Z a-z 0-9 - . _ ~ and the "/" between segments; escapes every other byte.
std::string escapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would make c >> 4 a negative index into kHex. Example: '+'
  // is 0x2B and becomes %2B.
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string CompactTime(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  if (base::UnixNanos(t) < 0 && base::UnixNanos(t) % 1000000000 != 0) secs--;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Built from the config and the records alone, so retrying the same batch gives the same key,
// while a batch that has grown gets a new one: seq1-2 becomes seq1-3.
std::string ObjectKey(const S3Config& cfg, base::Time first_at, uint64_t first, uint64_t last) {
  return cfg.prefix + cfg.source + "/" + CompactTime(first_at) + "-seq" + std::to_string(first) + "-" +
         std::to_string(last) + ".ndjson";
}

SignedPut SignPut(const S3Config& cfg, const std::string& key, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& meta, base::Time now) {
  Endpoint ep = splitEndpoint(cfg.endpoint);
  SignedPut p;
  std::string ekey = escapeKey(key);
  if (cfg.use_path_style) {
    p.host = ep.host;
    p.canonical_uri = "/" + cfg.bucket + "/" + ekey;
  } else {
    p.host = cfg.bucket + "." + ep.host;
    p.canonical_uri = "/" + ekey;
  }
  // The path on the wire is the canonical one, so what is signed is what is sent.
  p.url = ep.scheme + "://" + p.host + p.canonical_uri;

  std::string stamp = CompactTime(now);
  std::string day = stamp.substr(0, 8);
  std::string payload_hash = crypto::Sha256Hex(body);

  std::vector<std::pair<std::string, std::string>> h = {
      {"content-type", "application/x-ndjson"},
      {"host", p.host},
      {"x-amz-content-sha256", payload_hash},
      {"x-amz-date", stamp},
  };
  if (cfg.retention_days > 0) {
    // Stores refuse a retention PUT that carries no integrity header.
    h.emplace_back("content-md5", md5Base64(body));
    h.emplace_back("x-amz-object-lock-mode", cfg.object_lock_mode);
    h.emplace_back("x-amz-object-lock-retain-until-date",
                   base::FormatRFC3339(now + std::chrono::hours(24) * cfg.retention_days));
  }
  for (const auto& [k, v] : meta) h.emplace_back("x-amz-meta-" + k, v);
  // Signature Version 4 wants the headers ordered by name, and this order serves both lists below.
  // Names in meta must arrive in lower case, as nothing here converts them.
  std::sort(h.begin(), h.end());

  std::string signed_headers, canonical_headers;
  for (const auto& [k, v] : h) {
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += k;
    canonical_headers += k + ":" + std::string(base::TrimSpace(v)) + "\n";
  }
  // The empty line after the path stands for an empty query string. canonical_headers already ends
  // in a line feed, so the extra one makes the blank line the format requires.
  std::string canonical_request = "PUT\n" + p.canonical_uri + "\n\n" + canonical_headers + "\n" + signed_headers +
                                  "\n" + payload_hash;
  std::string scope = day + "/" + cfg.region + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + crypto::Sha256Hex(canonical_request);
  // Derives the signing key from day, region and service, which must match scope, such as
  // 20260314/auto/s3/aws4_request. Each step uses the previous result as its key; only the final
  // signature is turned into hex.
  std::string k = crypto::HmacSha256("AWS4" + cfg.secret_access_key, day);
  k = crypto::HmacSha256(k, cfg.region);
  k = crypto::HmacSha256(k, "s3");
  k = crypto::HmacSha256(k, "aws4_request");
  std::string signature = base::HexEncode(crypto::HmacSha256(k, to_sign));

  for (auto& kv : h) {
    if (kv.first != "host") p.headers.push_back(std::move(kv));
  }
  p.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + cfg.access_key_id + "/" + scope +
                                              ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return p;
}

base::Result<std::shared_ptr<S3Sink>> S3Sink::New(const base::Logger& logger, S3Config cfg) {
  applyDefaults(cfg);
  Endpoint ep = splitEndpoint(cfg.endpoint);
  if (ep.scheme != "http" && ep.scheme != "https") return base::Fail("s3 endpoint: scheme must be http or https");
  // These characters would end the host early in the URL or, with @, turn its front part into user
  // info.
  if (ep.host.empty() || HasControlOrBlank(ep.host) || ep.host.find_first_of("/?#@") != std::string::npos) {
    return base::Fail("s3 endpoint: unusable host");
  }
  struct Check {
    const char* what;
    const std::string& value;
  };
  // The checks hold references into cfg, so they must finish before cfg is moved into the sink.
  for (const Check& c : {Check{"region", cfg.region}, Check{"object_lock_mode", cfg.object_lock_mode},
                         Check{"access_key_id", cfg.access_key_id}, Check{"source", cfg.source}}) {
    if (HasControlOrBlank(c.value)) return base::Fail(std::string("s3 ") + c.what + ": control character or blank");
  }
  // Unlike the key, the bucket goes into the host or path unescaped, so characters with a meaning
  // in a URL are refused.
  if (cfg.bucket.empty() || HasControlOrBlank(cfg.bucket) || cfg.bucket.find_first_of("/?#%@:") != std::string::npos) {
    return base::Fail("s3 bucket: unusable name");
  }
  return std::shared_ptr<S3Sink>(new S3Sink(logger, std::move(cfg)));
}

S3Sink::S3Sink(const base::Logger& logger, S3Config cfg) : cfg_(std::move(cfg)), log_(logger) {
  std::tie(loop_ctx_, stop_loop_) = base::WithCancel(base::Context::Background());
  thread_ = std::jthread([this] { loop(); });
}

S3Sink::~S3Sink() { (void)Close(); }

// Leaves out the records of an upload in flight; they count again once a failed upload puts them
// back.
size_t S3Sink::Held() const {
  std::lock_guard lock(mu_);
  return batch_.size();
}

base::Status S3Sink::Emit(const base::Context&, const Record& record) {
  // Encoded here, outside the lock: the upload only joins the lines.
  Pending h{record.entry.seq, record.entry.at, EncodeEntry(record.entry), record.pub_key};
  h.line += '\n';
  std::lock_guard lock(mu_);
  batch_.push_back(std::move(h));
  holdLocked({});
  // flush_ stays set until the loop picks it up, so further records need not wake it again.
  if (batch_.size() >= static_cast<size_t>(cfg_.batch_max) && !flush_) {
    flush_ = true;
    cv_.notify_all();
  }
  return {};
}

// Puts front before what arrived meanwhile, so records keep their order, then drops from the
// oldest end. With batch_max 200 the cap is 10,000 records.
void S3Sink::holdLocked(std::vector<Pending>&& front) {
  batch_.insert(batch_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  const size_t cap = static_cast<size_t>(kHeldBatches) * static_cast<size_t>(cfg_.batch_max);
  if (batch_.size() <= cap) return;
  size_t n = batch_.size() - cap;
  uint64_t first_seq = batch_.front().seq;
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(n));
  uint64_t before = dropped_;
  dropped_ += n;
  // Warns at the first drop and when the total passes a multiple of 1000: going from 999 to 1001
  // warns, from 1001 to 1002 does not.
  if (before == 0 || before / 1000 != dropped_ / 1000) {
    log_.Warn("s3 audit sink holds too many records — dropping the oldest",
              {{"dropped_total", dropped_}, {"seq", first_seq}});
  }
}

void S3Sink::loop() {
  auto next = std::chrono::steady_clock::now() + cfg_.batch_flush;
  std::unique_lock lock(mu_);
  while (true) {
    // The predicate is tested before waiting, so a flush or close signalled during an upload is
    // not lost.
    cv_.wait_until(lock, next, [&] { return flush_ || closed_; });
    if (closed_) break;
    // A flush by size leaves the timer alone. A passed deadline restarts from now, so ticks missed
    // during a long upload are not made up for.
    if (std::chrono::steady_clock::now() >= next) next = std::chrono::steady_clock::now() + cfg_.batch_flush;
    flush_ = false;
    // Set under the same lock that saw closed_ unset, so after setting closed_ Close either sees
    // the upload or can count on the loop stopping.
    uploading_ = true;
    lock.unlock();
    uploadPending(loop_ctx_);
    lock.lock();
    uploading_ = false;
    cv_.notify_all();
  }
}

void S3Sink::uploadPending(const base::Context& ctx) {
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mu_);
    taken.assign(std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
    batch_.clear();
  }
  if (taken.empty()) return;
  auto st = upload(ctx, taken);
  if (st) return;
  // Logged before the records go back, so Held can still read low when the warning appears.
  log_.Warn("s3 audit sink upload failed — will retry", {{"entries", taken.size()}, base::ErrAttr(st.error())});
  std::lock_guard lock(mu_);
  holdLocked(std::move(taken));
}

base::Status S3Sink::upload(const base::Context& ctx, const std::vector<Pending>& batch) {
  size_t size = 0;
  for (const auto& r : batch) size += r.line.size();
  std::string body;
  body.reserve(size);
  for (const auto& r : batch) body += r.line;
  uint64_t first = batch.front().seq, last = batch.back().seq;
  std::string key = ObjectKey(cfg_, batch.front().at, first, last);
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& r : batch) {
    if (!r.pub_key.empty()) {
      meta.emplace_back("audit-pubkey", base::Base64Encode(r.pub_key));
      break;
    }
  }
  meta.emplace_back("audit-source", cfg_.source);
  meta.emplace_back("audit-seq-first", std::to_string(first));
  meta.emplace_back("audit-seq-last", std::to_string(last));

  // Signing hashes the body, so it must come before the body is moved into the request; the size
  // is saved first for the same reason.
  SignedPut put = SignPut(cfg_, key, body, meta, base::Now());
  const size_t bytes = body.size();
  HttpSend req{.method = "PUT",
               .url = std::move(put.url),
               .body = std::move(body),
               .headers = std::move(put.headers),
               .timeout = cfg_.request_timeout,
               .max_body = kErrorBodyMax};
  auto reply = Send(ctx, req);
  if (!reply) return base::Fail(reply.error());
  if (reply->status >= 200 && reply->status < 300) {
    log_.Debug("s3 audit object uploaded", {{"key", key}, {"bytes", bytes}});
    return {};
  }
  return base::Fail("s3 PUT " + key + ": HTTP " + std::to_string(reply->status) + ": " +
                    std::string(base::TrimSpace(reply->body)));
}

base::Status S3Sink::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  {
    // Cutting an upload the store has already taken would send its records
    // again in the final object; one that answers soon is let finish.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, cfg_.in_flight_grace, [&] { return !uploading_; });
  }
  // Cancelling before the join cuts a hung upload; otherwise the join could last as long as
  // request_timeout.
  stop_loop_();
  if (thread_.joinable()) thread_.join();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), cfg_.final_upload_bound);
  // Needs its own context, as loop_ctx_ is cancelled by now. A failure here is logged, not
  // returned, and the records go back to batch_.
  uploadPending(ctx);
  cancel();
  return {};
}

}  // namespace quorvance::audit::sink

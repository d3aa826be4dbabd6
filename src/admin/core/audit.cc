/*
 * Reads the audit log in two ways and edits the settings of the sinks that entries are sent to.
 * Read walks the file backwards in chunks to collect the newest matches, while Tail decodes
 * forwards from a byte offset and returns the offset to continue from. Both treat a missing log as
 * empty and leave an entry still being appended for a later call. The sink setters pass an edit to
 * the store and notify the daemon only after it succeeds; the writer at the end turns the settings
 * into JSON.
 */
#include "admin/core/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audit/stream.h"
#include "base/fs.h"

namespace quorvance::admin::core {
namespace {

constexpr int64_t kReadChunk = 64 * 1024;

// True for an empty view as well, so empty lines are skipped instead of being decoded.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Loops because pread may return fewer bytes than asked for or be interrupted. The range was taken
// from the file's earlier size, so reaching the end inside it means the file was cut meanwhile,
// and that is an error.
base::Status preadAll(int fd, char* buf, size_t n, int64_t off, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (got == 0) return base::Fail("read " + path + ": file shrank while reading");
    buf += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<audit::Entry>> Audit::Read(const base::Context&, std::optional<base::Time> from,
                                                    std::optional<base::Time> to, const std::string& kind, int limit,
                                                    const std::string& session_id) const {
  std::vector<audit::Entry> out;
  if (log_path.empty()) return out;
  // Zero or a negative limit becomes 200, and 9000 is lowered to 5000.
  if (limit <= 0) limit = kAuditReadDefaultLimit;
  if (limit > kAuditReadMaxLimit) limit = kAuditReadMaxLimit;

  base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    return base::ErrnoError("open " + log_path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + log_path, errno);

  // Every stored entry has its kind written the same way, so a line without
  // this text cannot match and is skipped without decoding.
  std::string needle;
  // JsonString adds quotes and escapes, so the kind exec is searched for as "kind":"exec" and does
  // not match a longer kind that merely starts with it.
  if (!kind.empty()) needle = "\"kind\":" + base::JsonString(kind);

  bool done = false;
  // Handles one line without its line feed. A line that gets past the text test but does not
  // decode fails the whole read; a filtered line returns Ok and the walk goes on.
  auto take = [&](std::string_view line) -> base::Status {
    if (blank(line)) return base::Ok();
    if (!needle.empty() && line.find(needle) == std::string_view::npos) return base::Ok();
    auto e = audit::DecodeEntry(line);
    if (!e) return base::Fail(e.error());
    // Both time bounds are inclusive, and an entry outside them is skipped without ending the
    // walk.
    if (from && e->at < *from) return base::Ok();
    if (to && e->at > *to) return base::Ok();
    // The searched text may also occur elsewhere in the line, so the decoded kind has the last
    // word.
    if (!kind.empty() && e->kind != kind) return base::Ok();
    if (!session_id.empty() && e->session_id != session_id) return base::Ok();
    out.push_back(std::move(*e));
    if (out.size() >= static_cast<size_t>(limit)) done = true;
    return base::Ok();
  };

  // Walk backwards chunk by chunk. `carry` holds the start of a line whose
  // beginning lies in an earlier chunk; a last line without its line feed is
  // an append still in progress and is left out.
  int64_t end = st.st_size;
  std::string buf, carry;
  bool trimmed_partial = false;
  while (end > 0 && !done) {
    // A file of 150000 bytes is read as 84464 to 150000, then 18928 to 84464, then 0 to 18928.
    int64_t start = std::max<int64_t>(0, end - kReadChunk);
    buf.resize(static_cast<size_t>(end - start));
    if (auto s = preadAll(fd.get(), buf.data(), buf.size(), start, log_path); !s) return base::Fail(s.error());
    // The carried bytes follow this chunk in the file, so appending them makes the split line
    // whole again.
    buf += carry;
    carry.clear();
    end = start;
    if (!trimmed_partial) {
      size_t nl = buf.rfind('\n');
      if (nl == std::string::npos) {
        // No line feed yet, so all of this belongs to the unfinished last line. It is carried
        // until one turns up, or dropped at the start of the file.
        if (start > 0) carry = std::move(buf);
        continue;
      }
      // Needed once only: later buffers end with a carried line, which keeps its line feed.
      buf.resize(nl + 1);
      trimmed_partial = true;
    }
    // buf ends with a line feed; take lines from the last to the first.
    size_t line_end = buf.size();  // one past the line feed of the current line
    while (line_end > 0 && !done) {
      // For "a\nb\n" the first turn has nl_at 3 and prev 1 and takes "b"; the second has nl_at 1
      // and no prev, which makes "a" the first line of the buffer.
      size_t nl_at = line_end - 1;
      // With nl_at at 0, nl_at - 1 would wrap round and rfind would search the whole buffer.
      size_t prev = nl_at == 0 ? std::string::npos : buf.rfind('\n', nl_at - 1);
      if (prev == std::string::npos) {
        if (start == 0) {
          if (auto s = take(std::string_view(buf).substr(0, nl_at)); !s) return base::Fail(s.error());
        } else {
          // Even a chunk that begins exactly at a line start lands here, as that cannot be seen
          // from the buffer; the next chunk settles it.
          carry = buf.substr(0, line_end);
        }
        break;
      }
      if (auto s = take(std::string_view(buf).substr(prev + 1, nl_at - prev - 1)); !s) return base::Fail(s.error());
      line_end = prev + 1;
    }
  }
  // Entries were gathered newest first, and callers get them oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<TailResult> Audit::Tail(const base::Context&, int64_t offset, int64_t window) const {
  TailResult r;
  if (offset < 0) offset = 0;
  // Set before any early return, so a poller with nothing to read keeps its place.
  r.next_offset = offset;
  if (log_path.empty()) return r;
  if (window <= 0 || window > kAuditTailMaxWindow) window = kAuditTailMaxWindow;
  base::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return r;
    return base::ErrnoError("open " + log_path, errno);
  }
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) return base::ErrnoError("seek " + log_path, errno);
  audit::EntryStream stream(fd.get());
  audit::Entry e;
  base::Error err;
  for (;;) {
    auto step = stream.Next(&e, &err);
    if (step == audit::EntryStream::Step::kEnd) break;
    if (step == audit::EntryStream::Step::kError) {
      // What was read stays good; the next call starts at the bad spot and
      // reports it then. A value cut short at the end is an append in
      // progress, not damage.
      if (!r.entries.empty() || err.message() == "unexpected EOF") break;
      return base::Fail(err);
    }
    // Counted from offset, not from the start of the file. With offset 1000, window 500 and
    // entries ending at 300 and 700, the first is returned with next_offset 1300 and the second is
    // left for the next call.
    int64_t consumed = stream.End();
    if (!r.entries.empty() && consumed > window) break;
    r.entries.push_back(std::move(e));
    r.ends.push_back(offset + consumed);
    r.next_offset = offset + consumed;
    // With the window exactly full another entry could not fit, so none is decoded.
    if (consumed >= window) break;
  }
  return r;
}

AuditSinkView AuditSink::Get(const base::Context&) const {
  AuditSinkView v;
  if (!store) return v;
  auto snap = store->Snapshot();
  if (!snap.config || !snap.config->AuditSinks) return v;
  v.sinks = snap.config->AuditSinks->Redacted();
  // The flags are taken from the stored settings, since the redacted copy no longer shows whether
  // a secret exists.
  v.has_s3_secret = snap.config->AuditSinks->HasS3Secret();
  v.has_otlp_token = snap.config->AuditSinks->HasOTLPToken();
  return v;
}

namespace {

// Applies one edit to the stored settings, then tells the daemon.
base::Status change(const AuditSink& sink, const config::Store::EditFn& edit) {
  if (auto st = sink.store->Mutate(edit); !st) return st;
  if (sink.on_change) sink.on_change();
  return base::Ok();
}

// Stores a sink that carries a secret: an empty secret keeps the stored one,
// and none is stored unless the keychain seals it at rest.
template <class Settings>
base::Status setWithSecret(const AuditSink& sink, std::optional<Settings> config::AuditSinks::*slot,
                           std::string Settings::*secret, const Settings& s) {
  bool sealed = sink.store->Keychain() != nullptr;
  return change(sink, [&](config::Config& c) -> base::Status {
    if (!c.AuditSinks) c.AuditSinks.emplace();
    // The member pointers choose the sink and its secret field, so S3 and OTLP share one set of
    // rules.
    auto& stored = (*c.AuditSinks).*slot;
    Settings next = s;
    // A caller that only saw the redacted settings can send them back without erasing the secret.
    if ((next.*secret).empty() && stored) next.*secret = (*stored).*secret;
    // Checked after the merge, so a kept secret is refused without a keychain just like a new one.
    if (!(next.*secret).empty() && !sealed) return base::Fail(kErrSinkSecretUnsealed);
    stored = std::move(next);
    return base::Ok();
  });
}

}  // namespace

base::Status AuditSink::SetS3(const base::Context&, const config::S3SinkSettings& s) const {
  return setWithSecret(*this, &config::AuditSinks::S3, &config::S3SinkSettings::SecretAccessKey, s);
}

base::Status AuditSink::SetOTLP(const base::Context&, const config::OTLPSinkSettings& s) const {
  return setWithSecret(*this, &config::AuditSinks::OTLP, &config::OTLPSinkSettings::Token, s);
}

// Replaces the webhook settings as a whole, with no merging of earlier values and no keychain
// check.
base::Status AuditSink::SetWebhook(const base::Context&, const config::WebhookSinkSettings& s) const {
  return change(*this, [&](config::Config& c) -> base::Status {
    if (!c.AuditSinks) c.AuditSinks.emplace();
    c.AuditSinks->Webhook = s;
    return base::Ok();
  });
}

base::Status AuditSink::SetEnabled(const base::Context&, const std::string& which, bool enabled) const {
  return change(*this, [&](config::Config& c) -> base::Status {
    // Switching a sink on or off never creates one. Without any sink section this error comes
    // first, even for an unknown name.
    if (!c.AuditSinks) return base::Fail(kErrSinkNotConfigured);
    auto& a = *c.AuditSinks;
    if (which == "s3") {
      if (!a.S3) return base::Fail(kErrSinkNotConfigured);
      a.S3->Enabled = enabled;
    } else if (which == "otlp") {
      if (!a.OTLP) return base::Fail(kErrSinkNotConfigured);
      a.OTLP->Enabled = enabled;
    } else if (which == "webhook") {
      if (!a.Webhook) return base::Fail(kErrSinkNotConfigured);
      a.Webhook->Enabled = enabled;
    } else {
      return base::Fail(kErrSinkUnknown);
    }
    return base::Ok();
  });
}

namespace {

// Writes only the array, so the caller must have written the key before it.
void stringList(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// Writes non-empty secrets too, so output meant for display has to be given redacted settings.
// With no sink set the result is an empty object.
void WriteAuditSinks(base::JsonWriter& w, const config::AuditSinks& s) {
  w.BeginObject();
  if (s.Webhook) {
    const auto& h = *s.Webhook;
    w.Key("webhook").BeginObject().Member("enabled", h.Enabled).Member("url", h.URL);
    if (!h.Kinds.empty()) stringList(w.Key("kinds"), h.Kinds);
    w.EndObject();
  }
  if (s.S3) {
    const auto& b = *s.S3;
    w.Key("s3").BeginObject().Member("enabled", b.Enabled).Member("endpoint", b.Endpoint);
    if (!b.Region.empty()) w.Member("region", b.Region);
    w.Member("bucket", b.Bucket);
    if (!b.Prefix.empty()) w.Member("prefix", b.Prefix);
    if (b.RetentionDays != 0) w.Member("retention_days", b.RetentionDays);
    if (!b.ObjectLockMode.empty()) w.Member("object_lock_mode", b.ObjectLockMode);
    // Tests whether a value is present, not whether it is true: an explicit false is written and
    // stays distinct from unset.
    if (b.UsePathStyle) w.Member("use_path_style", *b.UsePathStyle);
    if (!b.AccessKeyID.empty()) w.Member("access_key_id", b.AccessKeyID);
    if (!b.SecretAccessKey.empty()) w.Member("secret_access_key", b.SecretAccessKey);
    w.EndObject();
  }
  if (s.OTLP) {
    const auto& o = *s.OTLP;
    w.Key("otlp").BeginObject().Member("enabled", o.Enabled).Member("endpoint", o.Endpoint);
    if (!o.Kinds.empty()) stringList(w.Key("kinds"), o.Kinds);
    if (o.Insecure) w.Member("insecure", o.Insecure);
    if (!o.Token.empty()) w.Member("token", o.Token);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace quorvance::admin::core

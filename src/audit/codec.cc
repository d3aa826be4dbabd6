#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <limits>
#include "base/jsonlib.h"

#include "audit/log.h"
#include "audit/stream.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace quorvance::audit {
namespace {

// Bytes that go into a JSON string as they are; anything else (quotes,
// backslashes, controls, the HTML-sensitive <>&, non-ASCII) takes the general
// escaper. Entries are nearly always plain ASCII, and this is every append's
// path.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

void appendString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (!kPlain[c]) {
      base::AppendJsonString(out, s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void appendOptional(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out += key;
  appendString(out, v);
}

// The text of base::FormatRFC3339Nano: the date and time of day change once a
// second, so each thread keeps the last one and only writes the fraction.
void appendTime(std::string& out, base::Time t) {
  struct Last {
    bool set = false;
    std::chrono::sys_seconds secs;
    std::string text;  // without the "Z"
  };
  thread_local Last last;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (!last.set || last.secs != secs) {
    last.text = base::FormatRFC3339(secs);
    last.text.pop_back();
    last.secs = secs;
    last.set = true;
  }
  out += last.text;
  auto frac = static_cast<uint32_t>((t - secs).count());
  if (frac != 0) {
    char digits[10] = {'.'};
    for (int i = 9; i >= 1; i--, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    size_t n = 10;
    while (digits[n - 1] == '0') n--;
    out.append(digits, n);
  }
  out += 'Z';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

base::Status decodeString(const nlohmann::json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail("cannot decode " + std::string(key) + ": not a string");
  *out = v.get_ref<const std::string&>();
  return {};
}

base::Status decodeUint(const nlohmann::json& v, std::string_view key, uint64_t max, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    return base::Fail("cannot decode " + std::string(key) + ": not an unsigned integer in range");
  }
  *out = v.get<uint64_t>();
  return {};
}

}  // namespace

void AppendPrefix(std::string& out, const Entry& e) {
  out += "{\"seq\":";
  out += std::to_string(e.seq);
  out += ",\"at\":\"";
  appendTime(out, e.at);
  out += "\",\"kind\":";
  appendString(out, e.kind);
  out += ",\"agent_id\":";
  appendString(out, e.agent_id);
  appendOptional(out, ",\"scope\":", e.scope);
  appendOptional(out, ",\"target\":", e.target);
  appendOptional(out, ",\"reason\":", e.reason);
  appendOptional(out, ",\"auth_kind\":", e.auth_kind);
  appendOptional(out, ",\"actor\":", e.actor);
  if (e.pid != 0) {
    out += ",\"pid\":";
    out += std::to_string(e.pid);
  }
  appendOptional(out, ",\"binary_hash\":", e.binary_hash);
  appendOptional(out, ",\"session_id\":", e.session_id);
  appendOptional(out, ",\"session_label\":", e.session_label);
  out += ",\"prev_hash\":";
  appendString(out, e.prev_hash);
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(512);
  AppendPrefix(out, e);
  out += ",\"hash\":";
  appendString(out, e.hash);
  out += ",\"sig\":";
  appendString(out, e.sig);
  out += '}';
  return out;
}

std::string EntryHash(const Entry& e) {
  std::string text;
  text.reserve(512);
  AppendPrefix(text, e);
  text += kUnsignedTail;
  return crypto::Sha256Hex(text);
}

base::Result<Entry> DecodeEntry(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& ex) {
    return base::Fail(std::string("invalid JSON: ") + ex.what());
  }
  if (!doc.is_object()) return base::Fail("cannot decode " + std::string(doc.type_name()) + " into audit entry");
  Entry e;
  for (const auto& [key, v] : doc.items()) {
    base::Status st;
    if (key == "seq") {
      st = decodeUint(v, key, std::numeric_limits<uint64_t>::max(), &e.seq);
    } else if (key == "at") {
      if (!v.is_null()) {
        if (!v.is_string()) return base::Fail("cannot decode at: not a string");
        auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
        if (!t) return base::Fail(t.error());
        e.at = *t;
      }
    } else if (key == "kind") {
      st = decodeString(v, key, &e.kind);
    } else if (key == "agent_id") {
      st = decodeString(v, key, &e.agent_id);
    } else if (key == "scope") {
      st = decodeString(v, key, &e.scope);
    } else if (key == "target") {
      st = decodeString(v, key, &e.target);
    } else if (key == "reason") {
      st = decodeString(v, key, &e.reason);
    } else if (key == "auth_kind") {
      st = decodeString(v, key, &e.auth_kind);
    } else if (key == "actor") {
      st = decodeString(v, key, &e.actor);
    } else if (key == "pid") {
      uint64_t pid = e.pid;
      st = decodeUint(v, key, std::numeric_limits<uint32_t>::max(), &pid);
      e.pid = static_cast<uint32_t>(pid);
    } else if (key == "binary_hash") {
      st = decodeString(v, key, &e.binary_hash);
    } else if (key == "session_id") {
      st = decodeString(v, key, &e.session_id);
    } else if (key == "session_label") {
      st = decodeString(v, key, &e.session_label);
    } else if (key == "prev_hash") {
      st = decodeString(v, key, &e.prev_hash);
    } else if (key == "hash") {
      st = decodeString(v, key, &e.hash);
    } else if (key == "sig") {
      st = decodeString(v, key, &e.sig);
    }
    if (!st) return base::Fail(st.error());
  }
  return e;
}

bool EntryStream::fill(base::Error* err) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    buf_base_ += static_cast<int64_t>(pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, 65536);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *err = base::ErrnoError("read", errno).error();
    buf_.resize(old);
    return false;
  }
  buf_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

size_t EntryStream::scanValue(size_t i) const {
  const size_t n = buf_.size();
  char c = buf_[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_str = false, esc = false;
    for (size_t j = i; j < n; j++) {
      char d = buf_[j];
      if (in_str) {
        if (esc) {
          esc = false;
        } else if (d == '\\') {
          esc = true;
        } else if (d == '"') {
          in_str = false;
          if (depth == 0) return j + 1;
        }
        continue;
      }
      if (d == '"') {
        in_str = true;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string::npos;
  }
  // A bare literal or number runs to the next delimiter; a stray delimiter is
  // one byte, so the parser reports it.
  size_t j = i;
  while (j < n && !isSpace(buf_[j]) && std::string_view(",:[]{}\"").find(buf_[j]) == std::string_view::npos) j++;
  if (j == i) return i + 1;
  if (j == n && !eof_) return std::string::npos;
  return j;
}

bool EntryStream::PeekLineFeed() {
  raw_ = {};
  while (pos_ >= buf_.size()) {
    base::Error err;
    if (!fill(&err)) return !eof_;
  }
  return buf_[pos_] == '\n';
}

EntryStream::Step EntryStream::Next(Entry* out, base::Error* err) {
  raw_ = {};
  gap_len_ = 0;
  gap_head_.clear();
  for (;;) {
    size_t from = pos_;
    while (pos_ < buf_.size() && isSpace(buf_[pos_])) pos_++;
    gap_len_ += pos_ - from;
    if (pos_ > from) gap_last_ = buf_[pos_ - 1];
    if (gap_head_.size() < kGapHead) {
      gap_head_.append(buf_, from, std::min(pos_ - from, kGapHead - gap_head_.size()));
    }
    if (pos_ < buf_.size()) break;
    if (!fill(err)) {
      if (!eof_) {
        err_start_ = buf_base_ + static_cast<int64_t>(pos_);
        return Step::kError;
      }
      return Step::kEnd;
    }
  }
  err_start_ = buf_base_ + static_cast<int64_t>(pos_);
  size_t end;
  for (;;) {
    end = scanValue(pos_);
    if (end != std::string::npos) break;
    if (eof_) {
      *err = base::Error("unexpected EOF");
      return Step::kError;
    }
    if (!fill(err) && !eof_) return Step::kError;
  }
  auto e = DecodeEntry(std::string_view(buf_).substr(pos_, end - pos_));
  if (!e) {
    *err = e.error();
    return Step::kError;
  }
  *out = std::move(*e);
  raw_ = std::string_view(buf_).substr(pos_, end - pos_);
  pos_ = end;
  end_ = buf_base_ + static_cast<int64_t>(end);
  return Step::kEntry;
}

}  // namespace quorvance::audit

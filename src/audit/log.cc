#include "audit/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "audit/stream.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::audit {
namespace {

// Invalid UTF-8 is replaced before hashing: the writer would escape each bad
// byte as \ufffd, which reads back as U+FFFD and so would no longer hash to
// the stored value.
void sanitize(std::string& s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
  if (base::ValidUtf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s = std::move(out);
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write audit log", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Moves the bytes from cut to the end of the file to "<path>.torn-<unix time>"
// and truncates the log at cut, so the chain continues after the last whole
// entry.
base::Result<std::string> moveTornTail(const std::string& path, int64_t cut) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::string tail = data->substr(static_cast<size_t>(cut));
  std::string torn = path + ".torn-" + std::to_string(base::UnixSeconds(base::Now()));
  int fd = ::open(torn.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open " + torn, errno);
  auto st = writeAll(fd, tail);
  if (st && ::fsync(fd) != 0) st = base::ErrnoError("fsync " + torn, errno);
  ::close(fd);
  if (!st) return base::Fail(st.error());

  auto opened = base::OpenNoFollow(path, O_WRONLY);
  if (!opened) return base::Fail(opened.error());
  fd = *opened;
  if (::ftruncate(fd, cut) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("truncate " + path, e);
  }
  if (cut > 0 && (*data)[static_cast<size_t>(cut) - 1] != '\n') {
    if (::pwrite(fd, "\n", 1, cut) != 1) {
      int e = errno;
      ::close(fd);
      return base::ErrnoError("write " + path, e);
    }
  }
  ::fsync(fd);
  ::close(fd);
  return torn;
}

struct ScanState {
  uint64_t seq = 0;
  std::string hash;
  std::string sig;  // of the last entry
  // Why the last line cannot carry the chain on (empty when it can): the
  // bytes a reader sees must be the bytes that were signed.
  std::string last_line_fault;
};

// The last entry's line: its own bytes canonical, starting a line and ended
// by exactly one line feed, and its hash that of its content.
std::string lastLineFault(const Entry& last, std::string_view raw, bool starts_line, bool ends_line) {
  if (!starts_line || !ends_line || raw != EncodeEntry(last)) return "last line is not in canonical form";
  if (EntryHash(last) != last.hash) return "last entry does not match its hash";
  return "";
}

base::Result<ScanState> scanExisting(const std::string& path, const base::Logger& logger) {
  ScanState st;
  auto opened = base::OpenNoFollow(path, O_RDONLY);
  if (!opened) {
    if (opened.error().Is(base::kNotExist)) return st;
    return base::Fail(opened.error());
  }
  int fd = *opened;
  EntryStream stream(fd);
  Entry e, last;
  std::string last_raw;
  bool last_starts_line = true, last_has_line_feed = false;
  base::Error err;
  EntryStream::Step step;
  while ((step = stream.Next(&e, &err)) == EntryStream::Step::kEntry) {
    last_starts_line = stream.GapLength() == 0 ? last_raw.empty() : stream.GapEndsLine();
    last_raw.assign(stream.Raw());
    last_has_line_feed = stream.PeekLineFeed();
    last = std::move(e);
    st.seq = last.seq;
  }
  int64_t bad = stream.ErrorStart();
  ::close(fd);
  auto finish = [&](bool ends_line) {
    if (last_raw.empty()) return;
    st.hash = last.hash;
    st.sig = last.sig;
    st.last_line_fault = lastLineFault(last, last_raw, last_starts_line, ends_line);
  };
  if (step == EntryStream::Step::kEnd) {
    finish(last_has_line_feed && stream.GapIsLineFeed());
    return st;
  }

  // Only damage confined to the last line is a crash mid-write; anything
  // followed by further lines is left for verification to report.
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(err);
  std::string_view rest = std::string_view(*data).substr(static_cast<size_t>(bad));
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  // A damaged line with whole lines after it is no crash: the chain cannot
  // be carried on from it, so the caller decides whether to start a new one.
  if (rest.find('\n') != std::string_view::npos) {
    return base::Fail(base::Error("entry after seq=" + std::to_string(st.seq) + " cannot be read: " + err.message(),
                                  kErrDamaged));
  }
  // The tear's own gap stays in the file; a missing line feed is added.
  bool ends_line = stream.GapLength() == 0 || (last_has_line_feed && stream.GapIsLineFeed());
  auto torn = moveTornTail(path, bad);
  if (!torn) return base::Wrap(torn.error(), "move torn tail");
  finish(ends_line);
  logger.Warn("audit log ended in a torn line; moved it aside and continuing the chain",
              {{"path", path}, {"torn_path", *torn}, {"bytes", static_cast<int64_t>(data->size()) - bad},
               {"last_seq", st.seq}, base::ErrAttr(err)});
  return st;
}

}  // namespace

base::Status WritePubKey(const std::string& log_path, std::string_view pub) {
  return base::WriteFileAtomic(log_path + ".pub", pub, 0644);
}

base::Result<std::unique_ptr<Log>> Log::Open(const std::string& path, std::string_view sign_key,
                                             const base::Logger& logger) {
  if (sign_key.size() != crypto::kEd25519PrivateKeySize) {
    return base::Fail("audit: signKey wrong size (" + std::to_string(sign_key.size()) + ", want 64)");
  }
  auto scan = scanExisting(path, logger);
  if (!scan) return base::Wrap(scan.error(), "scan existing audit log");
  // A log continues only from a last line that is exactly what was signed,
  // and only under the key that signed it: another key would replace the
  // public key and leave the whole history unverifiable.
  if (!scan->last_line_fault.empty()) {
    return base::Fail(base::Error("audit log " + path + ": " + scan->last_line_fault, kErrNotResumable));
  }
  if (scan->seq > 0) {
    auto sig = base::Base64Decode(scan->sig);
    if (!sig || !crypto::Ed25519Verify(sign_key.substr(32), scan->hash, *sig)) {
      return base::Fail(base::Error(
          "audit log " + path + " is signed with a different key; migrate it to this key first", kErrNotResumable));
    }
  }
  // Refuse a link before the public key is touched.
  auto opened = base::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return base::Fail(opened.error());
  int fd = *opened;
  if (auto st = WritePubKey(path, sign_key.substr(32)); !st) {
    ::close(fd);
    return base::Wrap(st.error(), "write audit pubkey");
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("stat " + path, e);
  }
  return std::unique_ptr<Log>(
      new Log(path, std::string(sign_key), fd, sb.st_size, scan->seq, std::move(scan->hash), logger));
}

Log::Log(std::string path, std::string sign_key, int fd, int64_t size, uint64_t seq, std::string prev_hash,
         base::Logger logger)
    : path_(std::move(path)),
      sign_key_(std::move(sign_key)),
      pub_key_(sign_key_.substr(32)),
      logger_(std::move(logger)),
      fd_(fd),
      size_(size),
      seq_(seq),
      prev_hash_(std::move(prev_hash)) {}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

void Log::SetSink(CommitHook hook) {
  std::scoped_lock lock(mu_, commit_mu_);
  on_commit_ = std::move(hook);
}

namespace {
constexpr auto kWarnEvery = std::chrono::seconds(10);
}  // namespace

base::Status Log::seal(Entry& e, uint64_t seq, const std::string& prev, std::string& out) const {
  e.seq = seq;
  e.at = base::Now();
  e.prev_hash = prev;
  const size_t start = out.size();
  AppendPrefix(out, e);
  size_t prefix = out.size();
  out += kUnsignedTail;
  e.hash = crypto::Sha256Hex(std::string_view(out).substr(start));
  auto sig = crypto::Ed25519Sign(sign_key_, e.hash);
  if (!sig) return base::Wrap(sig.error(), "sign audit entry");
  e.sig = base::Base64Encode(*sig);
  out.resize(prefix);
  out += ",\"hash\":\"";
  out += e.hash;
  out += "\",\"sig\":\"";
  out += e.sig;
  out += "\"}\n";
  return {};
}

namespace {

// Undoes mountinfo's octal escapes ("\040" for a blank).
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The mount point of the file system that holds path's folder: of the
// mounts of its device, the longest that contains the path. Empty when
// not found.
std::string mountPointOf(const std::string& path) {
  struct stat st {};
  if (::stat(base::DirName(path).c_str(), &st) != 0) return "";
  auto info = base::ReadFile("/proc/self/mountinfo");
  if (!info) return "";
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::string best;
  for (auto line : base::Split(*info, "\n")) {
    auto f = base::Split(line, " ");
    if (f.size() < 5 || f[2] != dev) continue;
    std::string mp = unescapeMount(f[4]);
    bool within = mp == "/" || path == mp || path.starts_with(mp + "/");
    if (within && mp.size() > best.size()) best = mp;
  }
  return best;
}

}  // namespace

AppendHealth Log::Health() const {
  std::lock_guard lock(mu_);
  return health_;
}

base::Status Log::Append(Entry e) {
  for (std::string* s : {&e.kind, &e.agent_id, &e.scope, &e.target, &e.reason, &e.auth_kind, &e.actor,
                         &e.binary_hash, &e.session_id, &e.session_label}) {
    sanitize(*s);
  }
  std::unique_lock lock(mu_);
  std::string line;
  line.reserve(1024);  // a typical entry with its hash and signature fits
  // After failed appends the gap is recorded first, in the same write, so
  // no entry follows a gap that the log does not name.
  std::optional<Entry> gap;
  if (health_.unrecorded > 0) {
    gap.emplace();
    gap->kind = "audit.gap";
    gap->reason = std::to_string(health_.unrecorded) + " entries not recorded since " +
                  base::FormatRFC3339(health_.since) + ": " + health_.error;
    sanitize(gap->reason);
    if (auto st = seal(*gap, seq_ + 1, prev_hash_, line); !st) return st;
  }
  auto st = seal(e, seq_ + (gap ? 2 : 1), gap ? gap->hash : prev_hash_, line);

  // The chain moves on only once the whole line is in the file; a partial
  // line is cut off again so the next entry follows the last whole one.
  if (st) st = writeAll(fd_, line);
  if (!st) {
    if (fd_ >= 0) (void)!::ftruncate(fd_, size_);
    if (health_.unrecorded++ == 0) {
      health_.since = base::Now();
      health_.path = path_;
      health_.filesystem = mountPointOf(path_);
    }
    health_.error = st.error().message();
    ++unwarned_;
    auto now = std::chrono::steady_clock::now();
    if (health_.unrecorded == 1 || now - last_warn_ >= kWarnEvery) {
      logger_.Error("audit append failed; entries go unrecorded until the log can be written",
                    {{"path", path_}, {"unrecorded", static_cast<int64_t>(health_.unrecorded)},
                     {"failed_since_last_report", static_cast<int64_t>(unwarned_)}, base::ErrAttr(st.error())});
      last_warn_ = now;
      unwarned_ = 0;
    }
    return st;
  }
  size_ += static_cast<int64_t>(line.size());
  seq_ = e.seq;
  prev_hash_ = e.hash;
  if (gap) {
    logger_.Warn("audit appends resumed", {{"path", path_}, {"unrecorded", static_cast<int64_t>(health_.unrecorded)},
                                           {"gap_seq", static_cast<int64_t>(gap->seq)}});
    health_ = {};
    unwarned_ = 0;
  }
  if (!on_commit_) return {};
  std::lock_guard commit(commit_mu_);
  lock.unlock();
  if (gap) on_commit_(std::move(*gap), pub_key_);
  on_commit_(std::move(e), pub_key_);
  return {};
}

base::Result<std::string> MoveAside(const std::string& log_path) {
  const std::string stem = log_path + "." + std::to_string(base::UnixSeconds(base::Now()));
  const std::string pub = log_path + ".pub";
  struct stat st {};
  const bool has_pub = ::lstat(pub.c_str(), &st) == 0;
  for (int n = 0; n < 100; n++) {
    std::string to = n == 0 ? stem : stem + "-" + std::to_string(n);
    // The key is linked first and the log renamed after it, so no crash
    // leaves a moved log without the key that verifies it.
    if (has_pub && ::link(pub.c_str(), (to + ".pub").c_str()) != 0) {
      if (errno == EEXIST) continue;
      return base::ErrnoError("link " + pub, errno);
    }
    if (::renameat2(AT_FDCWD, log_path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      if (has_pub) ::unlink((to + ".pub").c_str());
      if (e == EEXIST) continue;
      return base::ErrnoError("rename " + log_path, e);
    }
    (void)base::SyncDir(base::DirName(log_path));
    return to;
  }
  return base::Fail("move " + log_path + " aside: every name from " + stem + " is taken");
}

base::Status Log::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail("close " + path_ + ": file already closed");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::ErrnoError("close " + path_, errno);
  return {};
}

}  // namespace quorvance::audit

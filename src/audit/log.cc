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

// written: how many bytes went out, also when the write fails part-way.
base::Status writeAll(int fd, std::string_view data, size_t* written = nullptr) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write audit log", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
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
  // The tail is cut from the log only once its copy's name is on disk too.
  if (st) st = base::SyncDir(base::DirName(path));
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

namespace {

std::string markPath(const std::string& log_path) { return log_path + ".seq"; }

// The mark is written in place at a fixed width, so a shorter number never
// leaves digits of a longer one behind.
std::string markText(uint64_t seq) {
  std::string digits = std::to_string(seq);
  return std::string(20 - digits.size(), '0') + digits + "\n";
}

// Beside the mark, at a fixed place and width, the entries that went
// unrecorded and are not yet named by an "audit.gap" entry on disk: written
// in place, so a full disk still takes it, and read by the next open, which
// names them. "gap <count> <first failure, unix ns> <error>", padded.
constexpr size_t kMarkWidth = 21;
constexpr size_t kGapWidth = 512;
constexpr size_t kGapErrorWidth = kGapWidth - 4 - 21 - 21 - 1;

std::string gapText(uint64_t count, base::Time since, std::string_view error) {
  auto fixed = [](uint64_t v) {
    std::string digits = std::to_string(v);
    return std::string(20 - digits.size(), '0') + digits;
  };
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  std::string err(error.substr(0, kGapErrorWidth));
  for (char& c : err) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string out = "gap " + fixed(count) + " " + fixed(ns > 0 ? static_cast<uint64_t>(ns) : 0) + " " + err;
  out.resize(kGapWidth - 1, ' ');
  out += '\n';
  return out;
}

struct StoredGap {
  uint64_t count = 0;
  base::Time since{};
  std::string error;
};

// The record at offset in fd; none (count 0) when absent or unreadable.
StoredGap readGap(int fd, off_t offset) {
  std::string buf(kGapWidth, '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
  StoredGap g;
  if (n != static_cast<ssize_t>(kGapWidth) || !buf.starts_with("gap ")) return g;
  auto num = [&](size_t at) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (size_t i = at; i < at + 20; ++i) {
      if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
      if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    }
    return v;
  };
  auto count = num(4);
  auto ns = num(25);
  if (!count || !ns) return g;
  g.count = *count;
  g.since = base::Time(std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(*ns, INT64_MAX))));
  g.error = std::string(base::TrimSpace(std::string_view(buf).substr(46)));
  return g;
}

// The last sequence number the mark says was on disk; 0 without a mark.
base::Result<uint64_t> readMark(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return base::ErrnoError("read audit mark", errno);
  uint64_t seq = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    if (seq > (UINT64_MAX - 9) / 10) return base::Fail("audit mark out of range");
    seq = seq * 10 + static_cast<uint64_t>(buf[i] - '0');
  }
  return seq;
}

std::string mountPointOf(const std::string& path);

bool exists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

}  // namespace

base::Result<std::unique_ptr<Log>> Log::Open(const std::string& path, std::string_view sign_key,
                                             const base::Logger& logger, const std::string& gap_copy) {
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
  const bool created = !exists(path) || !exists(markPath(path));
  auto opened = base::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return base::Fail(opened.error());
  base::UniqueFd fd(*opened);
  auto mark_opened = base::OpenNoFollow(markPath(path), O_RDWR | O_CREAT, 0600);
  if (!mark_opened) return base::Fail(mark_opened.error());
  base::UniqueFd mark_fd(*mark_opened);
  if (auto st = WritePubKey(path, sign_key.substr(32)); !st) return base::Wrap(st.error(), "write audit pubkey");
  // A new file's name must be on disk before any entry in it counts as such.
  if (created) {
    if (auto st = base::SyncDir(base::DirName(path)); !st) return base::Wrap(st.error(), "sync audit log folder");
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return base::ErrnoError("stat " + path, errno);
  auto mark = readMark(mark_fd.get());
  if (!mark) return base::Fail(mark.error());
  StoredGap stored = readGap(mark_fd.get(), kMarkWidth);
  int copy_raw = -1;
  if (!gap_copy.empty()) {
    // A copy that cannot be had leaves the record beside the mark alone.
    auto made = base::MakeDirs(base::DirName(gap_copy), 0700);
    auto opened_copy =
        made ? base::OpenNoFollow(gap_copy, O_RDWR | O_CREAT, 0600) : base::Result<int>(base::Fail(made.error()));
    if (!opened_copy) {
      logger.Warn("audit gap copy unavailable", {{"path", gap_copy}, base::ErrAttr(opened_copy.error())});
    } else {
      copy_raw = *opened_copy;
    }
  }
  base::UniqueFd copy_fd(copy_raw);
  if (copy_fd.get() >= 0) {
    StoredGap copied = readGap(copy_fd.get(), 0);
    if (copied.count > stored.count) stored = std::move(copied);
    struct stat cb {};
    if (::fstat(copy_fd.get(), &cb) == 0 && static_cast<size_t>(cb.st_size) < kGapWidth) {
      const std::string text = gapText(0, {}, "");
      (void)!::pwrite(copy_fd.get(), text.data(), text.size(), 0);
    }
  }
  struct stat mb {};
  if (::fstat(mark_fd.get(), &mb) != 0) return base::ErrnoError("stat " + markPath(path), errno);
  if (static_cast<size_t>(mb.st_size) < kMarkWidth + kGapWidth) {
    // The record's room is taken now, while there is room to take, so that
    // a full disk later still holds what went unrecorded.
    const std::string text = markText(*mark) + gapText(0, {}, "");
    if (::pwrite(mark_fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::fdatasync(mark_fd.get()) != 0) {
      return base::ErrnoError("write audit mark", errno);
    }
  }
  const uint64_t end = scan->seq;
  auto log = std::unique_ptr<Log>(new Log(path, std::string(sign_key), fd.release(), mark_fd.release(), sb.st_size,
                                          end, std::move(scan->hash), logger));
  log->gap_copy_fd_ = copy_fd.release();
  if (stored.count > 0) {
    // Entries the last run could not record: the chain names them before
    // it goes on, as that run would have with its next append.
    logger.Error("audit entries went unrecorded before this start; recording the gap",
                 {{"path", path}, {"unrecorded", static_cast<int64_t>(stored.count)}, {"error", stored.error}});
    std::lock_guard lock(log->mu_);
    log->health_.unrecorded = stored.count;
    log->health_.since = stored.since;
    log->health_.error = stored.error;
    log->health_.path = path;
    log->health_.filesystem = mountPointOf(path);
  }
  if (*mark > end) {
    // Entries once on disk are gone: say so before the chain goes on, as
    // their sequence numbers are given again from here.
    Entry gap;
    gap.kind = "audit.gap";
    gap.reason = "entries " + std::to_string(end + 1) + " to " + std::to_string(*mark) +
                 " missing: the log ends at seq " + std::to_string(end) + " but seq " + std::to_string(*mark) +
                 " had been written; sequence numbers from " + std::to_string(end + 1) + " are reused";
    logger.Error("audit log ends before entries it had written; recording the gap",
                 {{"path", path}, {"last_seq", end}, {"written_seq", *mark}});
    if (auto st = log->Append(std::move(gap)); !st) return base::Wrap(st.error(), "record missing audit entries");
  } else {
    if (*mark < end) {
      // A mark behind the log (one that never reached the disk) moves up.
      if (::pwrite(log->mark_fd_, markText(end).data(), 21, 0) != 21) {
        return base::ErrnoError("write audit mark", errno);
      }
    }
    if (stored.count > 0) {
      if (auto st = log->appendGap(); !st) return base::Wrap(st.error(), "record unrecorded audit entries");
    }
  }
  return log;
}

Log::Log(std::string path, std::string sign_key, int fd, int mark_fd, int64_t size, uint64_t seq,
         std::string prev_hash, base::Logger logger)
    : path_(std::move(path)),
      sign_key_(std::move(sign_key)),
      pub_key_(sign_key_.substr(32)),
      logger_(std::move(logger)),
      fd_(fd),
      size_(size),
      seq_(seq),
      prev_hash_(std::move(prev_hash)),
      end_seq_(seq),
      end_hash_(prev_hash_),
      written_size_(size),
      written_seq_(seq),
      written_hash_(prev_hash_),
      synced_size_(size),
      synced_seq_(seq),
      synced_hash_(prev_hash_),
      mark_fd_(mark_fd),
      durable_seq_(seq) {
  if (mark_fd_ >= 0) mark_thread_ = std::thread([this] { syncMarks(); });
}

Log::~Log() {
  stopMarkSync();
  if (gap_copy_fd_ >= 0) ::close(gap_copy_fd_);
  if (fd_ >= 0) ::close(fd_);
  if (mark_fd_ >= 0) ::close(mark_fd_);
}

void Log::SetSink(CommitHook hook) {
  std::scoped_lock lock(mu_, commit_mu_);
  on_commit_ = std::move(hook);
}

namespace {
constexpr auto kWarnEvery = std::chrono::seconds(10);
}  // namespace

void Log::stamp(Entry& e, uint64_t seq, const std::string& prev, std::string& prefix) const {
  e.seq = seq;
  e.at = base::Now();
  e.prev_hash = prev;
  prefix.clear();
  AppendPrefix(prefix, e);
  const size_t n = prefix.size();
  prefix += kUnsignedTail;
  e.hash = crypto::Sha256Hex(prefix);
  prefix.resize(n);
}

base::Status Log::sign(Entry& e, const std::string& prefix, std::string& out) const {
  auto sig = crypto::Ed25519Sign(sign_key_, e.hash);
  if (!sig) return base::Wrap(sig.error(), "sign audit entry");
  e.sig = base::Base64Encode(*sig);
  out += prefix;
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
  if (health_.unrecorded == 0 && carried_seq_ != 0) return carried_;
  return health_;
}

void Log::persistGap() {
  if (mark_fd_ < 0) return;
  // What no "audit.gap" entry on disk names yet: the failures since, and
  // those of a gap entry still on its way.
  AppendHealth h = health_;
  if (carried_seq_ != 0) {
    h.unrecorded += carried_.unrecorded;
    if (health_.unrecorded == 0 || carried_.since < h.since) h.since = carried_.since;
    if (h.error.empty()) h.error = carried_.error;
  }
  const std::string text = gapText(h.unrecorded, h.since, h.error);
  const bool copied =
      gap_copy_fd_ >= 0 && ::pwrite(gap_copy_fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  if (::pwrite(mark_fd_, text.data(), text.size(), kMarkWidth) == static_cast<ssize_t>(text.size())) {
    markDirty();
  } else if (h.unrecorded > 0 && !copied) {
    logger_.Error("audit gap could not be kept for the next start",
                  {{"path", markPath(path_)}, base::ErrAttr(base::ErrnoError("write", errno).error())});
  }
}

void Log::markDirty() {
  {
    std::lock_guard lock(mark_mu_);
    mark_dirty_ = true;
  }
  mark_cv_.notify_one();
}

void Log::syncMarks() {
  bool warned = false;
  std::unique_lock lock(mark_mu_);
  for (;;) {
    mark_cv_.wait(lock, [&] { return mark_dirty_ || mark_stop_; });
    if (!mark_dirty_) return;
    mark_dirty_ = false;
    lock.unlock();
    // The descriptor is closed only after this thread is joined.
    if (::fdatasync(mark_fd_) != 0) {
      if (!warned) {
        logger_.Warn("audit mark not synced; a tail lost in a crash may go unnamed",
                     {{"path", markPath(path_)}, base::ErrAttr(base::ErrnoError("sync", errno).error())});
      }
      warned = true;
    } else {
      warned = false;
    }
    lock.lock();
  }
}

void Log::stopMarkSync() {
  {
    std::lock_guard lock(mark_mu_);
    mark_stop_ = true;
  }
  mark_cv_.notify_one();
  if (mark_thread_.joinable()) mark_thread_.join();
}

void Log::noteUnrecorded(uint64_t n, const base::Error& err, std::optional<base::Time> since) {
  // A gap entry in flight that failed gives its failures back through n.
  carried_ = {};
  carried_seq_ = 0;
  if (health_.unrecorded == 0) {
    health_.since = base::Now();
    health_.path = path_;
    health_.filesystem = mountPointOf(path_);
  }
  if (since && *since < health_.since) health_.since = *since;
  health_.unrecorded += n;
  health_.error = err.message();
  persistGap();
  unwarned_ += n;
  auto now = std::chrono::steady_clock::now();
  // A run of failures is reported as it starts (an append giving back the
  // gap it took carries a run on) and then at most every kWarnEvery.
  if ((health_.unrecorded == n && !since) || now - last_warn_ >= kWarnEvery) {
    logger_.Error("audit append failed; entries go unrecorded until the log can be written",
                  {{"path", path_}, {"unrecorded", static_cast<int64_t>(health_.unrecorded)},
                   {"failed_since_last_report", static_cast<int64_t>(unwarned_)}, base::ErrAttr(err)});
    last_warn_ = now;
    unwarned_ = 0;
  }
}

base::Status Log::Append(Entry e) {
  for (std::string* s : {&e.kind, &e.agent_id, &e.scope, &e.target, &e.reason, &e.auth_kind, &e.actor,
                         &e.binary_hash, &e.session_id, &e.session_label}) {
    sanitize(*s);
  }
  return append(std::move(e), {});
}

base::Status Log::AppendAll(std::vector<Entry> es) {
  if (es.empty()) return {};
  for (auto& e : es) {
    for (std::string* s : {&e.kind, &e.agent_id, &e.scope, &e.target, &e.reason, &e.auth_kind, &e.actor,
                           &e.binary_hash, &e.session_id, &e.session_label}) {
      sanitize(*s);
    }
  }
  Entry last = std::move(es.back());
  es.pop_back();
  return append(std::move(last), std::move(es));
}

base::Status Log::appendGap() { return append(std::nullopt, {}); }

base::Status Log::append(std::optional<Entry> e, std::vector<Entry> before) {
  // The entry's place in the chain is taken under mu_; it is signed outside
  // it, beside other appends' signing, and its line written in turn.
  std::optional<Entry> gap;
  uint64_t gap_of = 0;  // the failures the gap entry names, given back if it is not written
  base::Time gap_since{};
  std::string gap_prefix, prefix;
  std::vector<std::string> before_prefixes(before.size());
  uint64_t first, reserved_in;
  bool lone_gap = false;
  {
    std::lock_guard lock(mu_);
    // After failed appends the gap is recorded first, in the same write, so
    // no entry follows a gap that the log does not name.
    if (health_.unrecorded > 0) {
      gap.emplace();
      gap->kind = "audit.gap";
      gap->reason = std::to_string(health_.unrecorded) + " entries not recorded since " +
                    base::FormatRFC3339(health_.since) + ": " + health_.error;
      sanitize(gap->reason);
      stamp(*gap, seq_ + 1, prev_hash_, gap_prefix);
      gap_of = health_.unrecorded;
      gap_since = health_.since;
      carried_ = health_;
      carried_seq_ = gap->seq;
      health_ = {};
    }
    if (!e) {
      // Only the gap: it goes out as an entry of its own.
      if (!gap) return {};
      e = std::move(gap);
      gap.reset();
      prefix = std::move(gap_prefix);
      lone_gap = true;
    } else {
      // Entries appended together are chained in order and written in the
      // same line batch: all of them or none.
      uint64_t seq = gap ? gap->seq : seq_;
      std::string prev = gap ? gap->hash : prev_hash_;
      for (size_t i = 0; i < before.size(); ++i) {
        stamp(before[i], ++seq, prev, before_prefixes[i]);
        prev = before[i].hash;
      }
      stamp(*e, seq + 1, prev, prefix);
    }
    first = gap ? gap->seq : before.empty() ? e->seq : before.front().seq;
    seq_ = e->seq;
    prev_hash_ = e->hash;
    reserved_in = res_gen_;
  }
  Placed me;
  me.first = first;
  me.last = e->seq;
  me.line.reserve(1024 * (1 + before.size()));  // a typical entry with its hash and signature fits
  if (gap) me.error = sign(*gap, gap_prefix, me.line);
  for (size_t i = 0; i < before.size() && me.error; ++i) me.error = sign(before[i], before_prefixes[i], me.line);
  if (me.error) me.error = sign(*e, prefix, me.line);
  me.before = std::move(before);
  me.gap = std::move(gap);
  me.lone_gap = lone_gap;
  me.gap_of = gap_of;
  me.gap_since = gap_since;
  me.entry = std::move(*e);

  // Lines go out in sequence order: whichever append finds its line next
  // writes it with every signed line that follows, in one write.
  std::unique_lock lock(mu_);
  if (res_gen_ == reserved_in) ready_[first] = &me;
  for (;;) {
    if (me.written) break;
    if (res_gen_ != reserved_in) {
      // A line before this one failed, and this entry's chain with it.
      noteUnrecorded((me.lone_gap ? 0 : 1 + me.before.size()) + me.gap_of, void_error_,
                     me.gap_of > 0 ? std::optional(me.gap_since) : std::nullopt);
      return base::Fail(void_error_);
    }
    if (end_seq_ + 1 == first) {
      writeReady();
      continue;
    }
    me.cv.wait(lock);
  }
  const uint64_t seq = me.last, gen = me.gen;
  lock.unlock();
  return awaitDurable(seq, gen);
}

void Log::writeReady() {
  std::string batch;
  std::vector<Placed*> group;
  base::Status unsigned_line;  // a line that could not be signed ends the batch
  for (auto it = ready_.find(end_seq_ + 1); it != ready_.end(); it = ready_.find(group.back()->last + 1)) {
    Placed* p = it->second;
    if (!p->error) {
      unsigned_line = p->error;
      break;
    }
    batch += p->line;
    group.push_back(p);
    ready_.erase(it);
  }
  // An entry is in the chain only once its whole line is in the file: a
  // write that stops part-way keeps the whole lines it wrote, cuts off the
  // rest, and the entries from there on fail.
  if (group.empty()) {
    if (!unsigned_line) voidPlaced(unsigned_line.error(), {});
    return;
  }
  size_t written = 0;
  auto st = writeAll(fd_, batch, &written);
  size_t keep = group.size(), kept_bytes = batch.size();
  if (!st) {
    keep = 0;
    kept_bytes = 0;
    while (keep < group.size() && kept_bytes + group[keep]->line.size() <= written) {
      kept_bytes += group[keep++]->line.size();
    }
    if (fd_ >= 0) (void)!::ftruncate(fd_, size_ + static_cast<int64_t>(kept_bytes));
  }
  if (keep > 0) {
    size_ += static_cast<int64_t>(kept_bytes);
    end_seq_ = group[keep - 1]->last;
    end_hash_ = group[keep - 1]->entry.hash;
    {
      std::lock_guard tail(tail_mu_);
      written_size_ = size_;
      written_seq_ = end_seq_;
      written_hash_ = end_hash_;
      for (size_t i = 0; i < keep; ++i) {
        Placed* p = group[i];
        if (p->gap) pending_.push_back({std::move(*p->gap), p->gap_of, p->gap_since});
        for (auto& b : p->before) pending_.push_back({std::move(b), 0, {}});
        if (p->lone_gap) {
          pending_.push_back({std::move(p->entry), p->gap_of, p->gap_since});
        } else {
          pending_.push_back({std::move(p->entry), 0, {}});
        }
      }
    }
    for (size_t i = 0; i < keep; ++i) {
      Placed* p = group[i];
      if (p->gap || p->lone_gap) unwarned_ = 0;
      p->written = true;
      p->gen = gen_;
      p->cv.notify_one();
    }
  }
  if (!st) {
    voidPlaced(st.error(), std::vector<Placed*>(group.begin() + static_cast<std::ptrdiff_t>(keep), group.end()));
    return;
  }
  if (!unsigned_line) voidPlaced(unsigned_line.error(), {});
}

void Log::voidPlaced(const base::Error& err, const std::vector<Placed*>& also) {
  // Entries placed after the last line in the file chained to what failed:
  // they fail too, and the chain goes on from that line.
  seq_ = end_seq_;
  prev_hash_ = end_hash_;
  ++res_gen_;
  void_error_ = err;
  for (Placed* p : also) p->cv.notify_one();
  for (auto& [_, p] : ready_) p->cv.notify_one();
  ready_.clear();
}

base::Status Log::awaitDurable(uint64_t seq, uint64_t gen) {
  std::unique_lock sl(sync_mu_);
  for (;;) {
    // A failed sync after this entry was written decides it: on disk before
    // that sync, or cut off with it (its number may be given again since).
    if (rollbacks_.size() > gen) {
      if (seq <= rollbacks_[gen]) return {};
      return base::Fail(sync_error_);
    }
    if (durable_seq_ >= seq) return {};
    if (syncing_) {
      sync_cv_.wait(sl);
      continue;
    }
    syncing_ = true;
    sl.unlock();
    syncRound();
    sl.lock();
    syncing_ = false;
    sync_cv_.notify_all();
  }
}

void Log::syncRound() {
  std::unique_lock tail(tail_mu_);
  if (written_seq_ == synced_seq_) return;
  const uint64_t through = written_seq_;
  const int64_t size = written_size_;
  const std::string hash = written_hash_;
  tail.unlock();
  // Close changes fd_ only while it holds the turn to sync, so it cannot
  // change under this read; -1 after Close.
  const int fd = fd_;

  // Lines written while this sync runs wait for the next one.
  int rc = -1, err = EBADF;
  if (fd >= 0) {
    do {
      rc = ::fdatasync(fd);
      err = errno;
    } while (rc != 0 && err == EINTR);
  }

  if (rc == 0) {
    tail.lock();
    synced_size_ = size;
    synced_seq_ = through;
    synced_hash_ = hash;
    std::vector<Pending> done;
    while (!pending_.empty() && pending_.front().entry.seq <= through) {
      const Pending& p = pending_.front();
      if (p.gap_of > 0) {
        logger_.Warn("audit appends resumed", {{"path", path_}, {"unrecorded", static_cast<int64_t>(p.gap_of)},
                                               {"gap_seq", static_cast<int64_t>(p.entry.seq)}});
      }
      done.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    // Behind the log, never ahead of it: written after the sync, and synced
    // by the mark's own thread beside the next round, so that after a cut
    // the next open can tell a lost tail from a log that ended there.
    if (mark_fd_ >= 0 && ::pwrite(mark_fd_, markText(through).data(), kMarkWidth, 0) == static_cast<ssize_t>(kMarkWidth)) {
      markDirty();
    }
    tail.unlock();
    {
      std::lock_guard lock(mu_);
      if (carried_seq_ != 0 && carried_seq_ <= through) {
        carried_ = {};
        carried_seq_ = 0;
        persistGap();
      }
    }
    {
      std::lock_guard commit(commit_mu_);
      if (on_commit_) {
        for (auto& p : done) on_commit_(std::move(p.entry), pub_key_);
      }
    }
    std::lock_guard sl(sync_mu_);
    durable_seq_ = through;
    return;
  }

  // Whatever was written since the last good sync may or may not be on
  // disk: it is cut off and its appends fail, so nothing is answered for an
  // entry the disk may not hold.
  auto failure = base::ErrnoError("sync audit log", err).error();
  std::unique_lock lock(mu_);
  tail.lock();
  uint64_t lost = 0;
  std::optional<base::Time> since;  // of the failures a lost "audit.gap" entry named
  for (const auto& p : pending_) {
    lost += p.gap_of > 0 ? p.gap_of : 1;
    if (p.gap_of > 0 && (!since || p.since < *since)) since = p.since;
  }
  pending_.clear();
  if (fd_ >= 0) (void)!::ftruncate(fd_, synced_size_);
  size_ = written_size_ = synced_size_;
  end_seq_ = written_seq_ = synced_seq_;
  end_hash_ = written_hash_ = synced_hash_;
  const uint64_t on_disk = synced_seq_;
  tail.unlock();
  ++gen_;
  voidPlaced(failure, {});
  noteUnrecorded(lost, failure, since);
  lock.unlock();
  std::lock_guard sl(sync_mu_);
  rollbacks_.push_back(on_disk);
  sync_error_ = failure;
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
    // The mark goes with the chain it counts; the new chain starts at 0.
    if (::rename(markPath(log_path).c_str(), (to + ".seq").c_str()) != 0 && errno != ENOENT) {
      ::unlink(markPath(log_path).c_str());
    }
    (void)base::SyncDir(base::DirName(log_path));
    return to;
  }
  return base::Fail("move " + log_path + " aside: every name from " + stem + " is taken");
}

base::Status Log::Close() {
  std::unique_lock sl(sync_mu_);
  sync_cv_.wait(sl, [&] { return !syncing_; });
  syncing_ = true;
  sl.unlock();
  syncRound();
  base::Status st;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      st = base::Fail("close " + path_ + ": file already closed");
    } else {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) st = base::ErrnoError("close " + path_, errno);
      std::lock_guard tail(tail_mu_);
      if (mark_fd_ >= 0) {
        stopMarkSync();
        (void)::fdatasync(mark_fd_);
        ::close(mark_fd_);
        mark_fd_ = -1;
      }
    }
  }
  sl.lock();
  syncing_ = false;
  sync_cv_.notify_all();
  return st;
}

}  // namespace quorvance::audit

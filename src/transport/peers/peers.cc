/*
 * Keeps a list of peer public keys in a YAML file and answers lookups from a copy held in memory.
 * A change goes through update, which takes the mutex, then the lock file, reads the file afresh,
 * edits a copy and holds on to it once the atomic write has succeeded. Lookups take only the
 * mutex, so they show the state of the last open, reload or update. A stat stamp is kept beside
 * the peers and taken before each read, which lets a later call tell whether the file has moved
 * on.
 */
#include "transport/peers/peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>

#include <ctime>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::transport::peers {

std::string Fingerprint(std::string_view pubkey) { return crypto::Sha256Hex(pubkey); }
std::string ShortFingerprint(std::string_view pubkey) { return Fingerprint(pubkey).substr(0, 16); }

namespace {

// Fields other than pubkey may be absent and keep their defaults. The kind is taken as written,
// without the check Add makes. A value that does not convert makes as<> throw, which readFile
// catches.
base::Result<Peer> readPeer(const YAML::Node& n) {
  Peer p;
  if (!n.IsMap()) return base::Fail("peer entry is not a mapping");
  if (n["kind"]) p.kind = n["kind"].as<std::string>();
  if (n["label"]) p.label = n["label"].as<std::string>();
  if (n["host_hint"]) p.host_hint = n["host_hint"].as<std::string>();
  if (n["added_at"]) {
    auto t = base::ParseRFC3339(n["added_at"].as<std::string>());
    if (!t) return base::Fail(t.error());
    p.added_at = *t;
  }
  std::string b64 = n["pubkey"] ? n["pubkey"].as<std::string>() : "";
  auto key = base::Base64Decode(b64);
  if (!key) return base::Wrap(key.error(), "decode pubkey");
  if (key->size() != 32) return base::Fail("pubkey wrong length: " + std::to_string(key->size()));
  p.pubkey = *key;
  return p;
}

std::string marshal(const std::vector<Peer>& peers) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "version" << YAML::Value << 1;
  out << YAML::Key << "peers" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : peers) {
    out << YAML::BeginMap;
    out << YAML::Key << "kind" << YAML::Value << p.kind;
    out << YAML::Key << "label" << YAML::Value << p.label;
    out << YAML::Key << "pubkey" << YAML::Value << base::Base64Encode(p.pubkey);
    out << YAML::Key << "added_at" << YAML::Value << base::FormatRFC3339Nano(p.added_at);
    if (!p.host_hint.empty()) out << YAML::Key << "host_hint" << YAML::Value << p.host_hint;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

bool hasFingerprintPrefix(const Peer& p, std::string_view prefix) {
  return p.Fingerprint().starts_with(prefix);
}

// The peers in the file; none when it does not exist.
base::Result<std::vector<Peer>> readFile(const std::string& path) {
  std::vector<Peer> out;
  if (!base::FileExists(path)) return out;
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "peers: read " + path);
  int version = 0;
  try {
    YAML::Node root = YAML::Load(*data);
    if (root.IsMap()) {
      if (root["version"]) version = root["version"].as<int>();
      // A bare "peers:" loads as null and counts as no peers.
      if (auto list = root["peers"]; list && !list.IsNull()) {
        if (!list.IsSequence()) return base::Fail("peers: parse " + path + ": peers is not a sequence");
        for (const auto& n : list) {
          auto p = readPeer(n);
          // One bad entry refuses the whole file; skipping it instead would let the next update
          // write the file back without it.
          if (!p) return base::Wrap(p.error(), "peers: parse " + path);
          out.push_back(std::move(*p));
        }
      }
    } else if (!root.IsNull()) {
      // An empty document is null and passes as no peers; a scalar or a list at the top ends up
      // here.
      return base::Fail("peers: parse " + path + ": not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return base::Fail("peers: parse " + path + ": " + e.what());
  }
  // A file without a version field leaves 0 here and is read like version 1.
  if (version != 0 && version != 1) {
    return base::Fail("peers: unsupported file version " + std::to_string(version) +
                      " (this binary supports 1)");
  }
  return out;
}

// What tells one version of the file from another without reading it.
// Writers replace the file by a rename, so a new version also has a new
// inode unless the number is reused; the times and size cover that case.
std::string statStamp(const std::string& path) {
  struct stat st {};
  // Any stat failure gives this one stamp, so a file absent at both looks compares equal and its
  // creation shows as a change.
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Compares position by position, so a new order counts as a change. added_at and host_hint are
// left out: when only they differ, reloadLocked takes the new values yet reports false.
bool sameSet(const std::vector<Peer>& a, const std::vector<Peer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].pubkey != b[i].pubkey || a[i].kind != b[i].kind || a[i].label != b[i].label) return false;
  }
  return true;
}

// An exclusive lock on "<path>.lock" for as long as it lives.
class FileLock {
 public:
  static base::Result<FileLock> Take(const std::string& path) {
    // The lock sits on a file of its own because a rename replaces the data file's inode, and a
    // lock on the old inode would not stop a writer that opens the new one. O_CLOEXEC keeps an
    // exec'd program from inheriting the descriptor and with it the lock; O_NOFOLLOW makes the
    // open fail on a symlink.
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::ErrnoError("peers: open lock", errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::ErrnoError("peers: lock", err);
    }
    return FileLock(fd);
  }
  // The source is left with -1, so only one of the two objects closes the descriptor and the lock
  // survives the move out of Take.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::string dir = base::DirName(path);
  if (!base::IsDir(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "peers: mkdir");
  }
  // Taken before the read, as in reloadLocked: if a writer gets in between, the next
  // ReloadIfChanged sees a different stamp and reads again.
  std::string stamp = statStamp(path);
  auto peers = readFile(path);
  if (!peers) return base::Fail(peers.error());
  std::unique_ptr<Store> s(new Store(path));
  s->peers_ = std::move(*peers);
  s->stamp_ = std::move(stamp);
  return s;
}

base::Result<bool> Store::Reload() {
  // Under mu_, so a change of this store cannot land between the read and
  // the swap and be undone. Files are replaced by a rename, so a read sees
  // one whole version.
  std::lock_guard lock(mu_);
  return reloadLocked();
}

base::Result<bool> Store::ReloadIfChanged() {
  std::lock_guard lock(mu_);
  if (statStamp(path_) == stamp_) return false;
  return reloadLocked();
}

base::Result<bool> Store::reloadLocked() {
  // Stamped before the read: a write between the two leaves a stamp older
  // than what was read, which costs one more read, never a missed version.
  // A version that does not read is not read again until it changes.
  stamp_ = statStamp(path_);
  auto peers = readFile(path_);
  if (!peers) return base::Fail(peers.error());
  if (sameSet(peers_, *peers)) {
    peers_ = std::move(*peers);
    return false;
  }
  peers_ = std::move(*peers);
  return true;
}

base::Status Store::update(const std::function<base::Status(std::vector<Peer>&)>& change) {
  // The order is mu_ first, then the file lock. Taking the file lock may block on another process,
  // and lookups on this store wait meanwhile.
  std::lock_guard lock(mu_);
  auto file_lock = FileLock::Take(path_);
  if (!file_lock) return base::Fail(file_lock.error());
  std::string read_stamp = statStamp(path_);
  auto current = readFile(path_);
  if (!current) return base::Fail(current.error());
  // The edit is made on a copy so that current stays intact as the set to fall back on.
  std::vector<Peer> next = *current;
  if (auto st = change(next); !st) {
    // A refused change still brings the store up to date with the file: Add of a key that another
    // process pinned fails, but FindByPubkey then finds it.
    peers_ = std::move(*current);
    stamp_ = std::move(read_stamp);
    return st;
  }
  // The change takes effect only once it is on disk: a pin reported as
  // failed must not admit the peer, a revoke reported as failed must not
  // look done now and come back later.
  if (auto st = saveLocked(next); !st) {
    peers_ = std::move(*current);
    stamp_ = std::move(read_stamp);
    return st;
  }
  peers_ = std::move(next);
  stamp_ = statStamp(path_);  // still under the file lock: the version just written
  return {};
}

base::Status Store::saveLocked(const std::vector<Peer>& peers) const {
  std::string data;
  try {
    data = marshal(peers);
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("peers: marshal: ") + e.what());
  }
  if (auto st = base::WriteFileAtomic(path_, data, 0600); !st) return base::Wrap(st.error(), "peers: write tmp");
  return {};
}

base::Status Store::Add(Peer p) {
  if (p.pubkey == std::string(32, '\0')) return base::Fail("peers: refusing to add zero pubkey");
  if (p.pubkey.size() != 32) return base::Fail("peers: pubkey wrong length: " + std::to_string(p.pubkey.size()));
  if (p.kind != kKindBridge && p.kind != kKindDaemon) return base::Fail("peers: unknown kind " + base::Quote(p.kind));
  if (p.added_at == base::Time{}) p.added_at = base::Now();
  // p is captured by reference and moved from only after the loop; update runs the lambda before
  // it returns, so the reference stays valid.
  return update([&](std::vector<Peer>& peers) -> base::Status {
    for (const auto& q : peers) {
      // The key alone decides, so the same key under another kind or label is refused too.
      if (q.pubkey == p.pubkey) {
        return base::Fail(base::Error(std::string(kErrAlreadyPinned.text) + " (label=" + base::Quote(q.label) +
                                          ", fingerprint=" + q.ShortFingerprint() + ")",
                                      kErrAlreadyPinned));
      }
    }
    peers.push_back(std::move(p));
    return {};
  });
}

base::Status Store::RemoveByFingerprint(std::string_view prefix) {
  if (prefix.empty()) return base::Fail("peers: empty fingerprint prefix");
  return update([&](std::vector<Peer>& peers) -> base::Status {
    std::optional<size_t> match;
    for (size_t i = 0; i < peers.size(); i++) {
      if (!hasFingerprintPrefix(peers[i], prefix)) continue;
      // The scan goes on after the first hit: with fingerprints starting ab12 and ab34, prefix
      // "ab" is refused and "ab1" removes the first.
      if (match) {
        return base::Fail("peers: fingerprint prefix " + base::Quote(prefix) +
                          " matches multiple peers — be more specific");
      }
      match = i;
    }
    if (!match) return base::Fail("peers: no peer with fingerprint prefix " + base::Quote(prefix));
    peers.erase(peers.begin() + static_cast<long>(*match));
    return {};
  });
}

std::vector<Peer> Store::List() const {
  std::vector<Peer> out;
  {
    std::lock_guard lock(mu_);
    out = peers_;
  }
  // Sorted on the copy after the lock is released; the stable sort keeps file order between equal
  // times.
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.added_at < b.added_at; });
  return out;
}

std::optional<Peer> Store::FindByPubkey(std::string_view pubkey) const {
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) {
    // Returns a copy, which stays valid when a reload replaces peers_.
    if (p.pubkey == pubkey) return p;
  }
  return std::nullopt;
}

std::vector<std::string> Store::AllowedPubkeys(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : peers_) {
    if (p.kind == kind) out.push_back(p.pubkey);
  }
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Bytes of 0x80 and above pass through, which keeps UTF-8 labels readable; a tab becomes \x09.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string AddedLocalMinute(const Peer& p) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(p.added_at));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char minute[32];
  std::strftime(minute, sizeof minute, "%Y-%m-%d %H:%M", &tm);
  return minute;
}

std::string ListLine(const Peer& p) {
  // A tab or newline inside a label is escaped, so it cannot add a column or a line to the
  // listing.
  return fmt::format("  {}\t{}\t{}\tadded={}\n", p.ShortFingerprint(), Printable(p.kind), Printable(p.label),
                     AddedLocalMinute(p));
}

}  // namespace quorvance::transport::peers

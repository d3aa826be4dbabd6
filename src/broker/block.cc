/*
 * Keeps blocked pids and blocked program paths in two maps and answers whether a process or a
 * program is on either. Add fills the maps, records the block and then sends SIGKILL, while
 * AddBinary touches only the program map. One shared mutex guards both maps: lookups share it and
 * changes hold it alone. Hashing, auditing, signalling and logging are done outside the lock.
 */
#include "broker/block.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "crypto/crypto.h"

namespace quorvance::broker {

std::string hashBinary(const std::string& path) { return crypto::Sha256Hex(path); }

std::string defaultResolveBinary(int64_t pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the n bytes it reported.
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Shortens a hash for the log. The empty hash of a block without a program stays empty.
std::string short12(const std::string& h) { return h.substr(0, 12); }

}  // namespace

Block::Block(std::shared_ptr<audit::Appender> audit_log, base::Logger log, BlockHooks hooks)
    : audit_(std::move(audit_log)), log_(std::move(log)), hooks_(std::move(hooks)) {
  if (!hooks_.sigkill) {
    hooks_.sigkill = [](pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; };
  }
  if (!hooks_.resolve_binary) hooks_.resolve_binary = defaultResolveBinary;
  if (hooks_.broker_pid == 0) hooks_.broker_pid = ::getpid();
}

base::Status Block::Add(uint32_t pid, const std::string& binary) {
  // Comes before the maps, the audit log and the signal, so a refused call leaves no trace.
  // Widening pid keeps a value above INT_MAX from comparing as a negative number.
  if (static_cast<int64_t>(pid) == hooks_.broker_pid) return base::Fail("refusing to block the broker's own PID");
  base::Time now = base::Now();
  std::string hash = binary.empty() ? "" : hashBinary(binary);
  {
    std::unique_lock lock(mu_);
    pids_[pid] = now;
    // A repeated Add replaces the entry with the new pid and time, unlike AddBinary.
    if (!binary.empty()) binaries_[hash] = BlockEntry{binary, hash, pid, now};
  }
  if (audit_) (void)audit_->Block(pid, binary, hash, "operator", "passkey-block");
  // kill(2) reads 0 and values above INT_MAX as process groups, the daemon's
  // own among them; such a pid is recorded but never signalled.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    log_.Warn("SIGKILL skipped: not a single process (block map still updated)", {{"pid", pid}});
  } else if (int err = hooks_.sigkill(static_cast<pid_t>(pid), SIGKILL); err != 0 && err != ESRCH) {
    // ESRCH does not lead here: the process is already gone, so there is nothing left to kill.
    log_.Warn("SIGKILL failed (block map still updated)", {{"pid", pid}, {"err", base::ErrnoText(err)}});
  }
  log_.Info("agent blocked", {{"pid", pid}, {"binary", binary}, {"binary_hash", short12(hash)}});
  return base::Ok();
}

void Block::AddBinary(const std::string& binary) {
  if (binary.empty()) return;
  std::string hash = hashBinary(binary);
  {
    std::unique_lock lock(mu_);
    binaries_.try_emplace(hash, BlockEntry{binary, hash, 0, base::Now()});
  }
  // Recorded on each call, also when the program was already listed.
  if (audit_) (void)audit_->Block(0, binary, hash, "operator", "pre-emptive admin-ui block");
}

bool Block::IsPID(uint32_t pid) const {
  std::shared_lock lock(mu_);
  return pids_.contains(pid);
}

bool Block::IsBinary(const std::string& binary) const {
  if (binary.empty()) return false;
  std::string hash = hashBinary(binary);
  std::shared_lock lock(mu_);
  return binaries_.contains(hash);
}

bool Block::IsBlocked(uint32_t pid, const std::string& binary) const {
  return IsPID(pid) || (!binary.empty() && IsBinary(binary));
}

bool Block::Remove(const std::string& binary) {
  if (binary.empty()) return false;
  std::string hash = hashBinary(binary);
  {
    std::unique_lock lock(mu_);
    if (binaries_.erase(hash) == 0) return false;
  }
  log_.Info("agent un-blocked", {{"binary", binary}, {"binary_hash", short12(hash)}});
  return true;
}

std::vector<BlockEntry> Block::List() const {
  std::vector<BlockEntry> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(binaries_.size());
    for (const auto& [h, e] : binaries_) out.push_back(e);
  }
  // The map is in the order of the hashes, so the copy is sorted by path, after the lock is
  // released.
  std::sort(out.begin(), out.end(), [](const BlockEntry& a, const BlockEntry& b) { return a.binary < b.binary; });
  return out;
}

size_t Block::PIDCount() const {
  std::shared_lock lock(mu_);
  return pids_.size();
}

// The one way to take a pid off the list, since Remove lifts only the program's block.
void Block::ForgetPID(uint32_t pid) {
  std::unique_lock lock(mu_);
  pids_.erase(pid);
}

}  // namespace quorvance::broker

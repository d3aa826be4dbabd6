/*
 * Receives a replacement for the daemon's executable in frames, proves it by digest and by a trial
 * run, swaps it over the installed one and restarts the service; the backup made on the way can be
 * put back later. Receive writes frames to a single staging file and hands out a Staged value for
 * a verified final frame. That value must go to Install or Drop, because further data frames are
 * refused until one of them resets the transfer state. mu_ guards that state and swap_mu_ the
 * executable with its backup; where both are held, swap_mu_ is taken first.
 */
#include "update/daemon/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include "base/jsonlib.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "update/version.h"

namespace quorvance::update::daemon {
namespace {

using namespace std::chrono_literals;

// Caps the output captured from a child process, for the trial run and for the systemctl queries
// alike.
constexpr size_t kTrialOutputBytes = 64 << 10;

std::string errnoText() { return std::strerror(errno); }

// Stops between reads once stop (when given) ends.
base::Result<std::string> hashFd(int fd, const base::Context* stop = nullptr) {
  // The file is digested in blocks of up to 64 KiB, so a large executable is not loaded whole, and
  // a stop is noticed after at most one further read.
  crypto::Sha256Hasher h;
  char buf[1 << 16];
  for (;;) {
    if (stop && stop->Done()) return base::Fail("cancelled");
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoText());
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return base::HexEncode(h.Final());
}

// Held for the whole digest, so callers that arrive together wait for one read of the file instead
// of each doing their own.
std::mutex self_sha_mu;
bool self_sha_done = false;  // guarded by self_sha_mu
std::string self_sha;        // guarded by self_sha_mu

}  // namespace

// Absent fields keep the defaults of DaemonUpdate, while a field of the wrong type throws inside
// the try and becomes the same error as malformed JSON. Nesting is limited before the parser sees
// the input. The range of offset is left to Receive.
base::Result<DaemonUpdate> DecodeUpdate(std::string_view payload) {
  if (!base::JsonNestingWithin(payload, 4)) return base::Fail("bad update frame");
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("bad update frame");
  DaemonUpdate u;
  try {
    if (j.contains("update_id")) u.update_id = j.at("update_id").get<std::string>();
    // A null chunk counts as absent; without this test get<std::string> would throw on it and the
    // frame would be refused.
    if (j.contains("chunk") && !j.at("chunk").is_null()) {
      auto raw = base::Base64Decode(j.at("chunk").get<std::string>());
      if (!raw) return base::Fail("bad update frame");
      u.chunk = std::move(*raw);
    }
    if (j.contains("offset")) u.offset = j.at("offset").get<int64_t>();
    if (j.contains("eof")) u.eof = j.at("eof").get<bool>();
    if (j.contains("probe")) u.probe = j.at("probe").get<bool>();
    if (j.contains("sha256")) u.sha256 = j.at("sha256").get<std::string>();
    if (j.contains("no_restart")) u.no_restart = j.at("no_restart").get<bool>();
  } catch (const nlohmann::json::exception&) {
    return base::Fail("bad update frame");
  }
  return u;
}

// An empty error and a zero have are left out, so the reader must take a missing have as 0, for
// instance after a probe for an unknown transfer.
std::string Encode(const DaemonUpdateResult& r) {
  base::JsonWriter w;
  w.BeginObject().Member("update_id", r.update_id).Member("stage", r.stage).Member("ok", r.ok);
  if (!r.error.empty()) w.Member("error", r.error);
  if (r.have != 0) w.Member("have", r.have);
  w.EndObject();
  return w.Take();
}

DaemonUpdateResult Failed(std::string id, std::string error) {
  return DaemonUpdateResult{.update_id = std::move(id), .stage = "error", .ok = false, .error = std::move(error)};
}

std::string SelfBinSha(const base::Context* stop) {
  std::lock_guard lock(self_sha_mu);
  if (!self_sha_done) {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      auto h = hashFd(fd, stop);
      close(fd);
      if (h) self_sha = std::move(*h);
      // A digest given up for a stop is left for the next caller.
      if (!h && stop && stop->Done()) return "";
    }
    // Also set when the open or the read failed, so the empty digest then stays for the life of
    // the process. Only the cancelled return above leaves it unset.
    self_sha_done = true;
  }
  return self_sha;
}

// No stop is passed, so the first call in a process may wait for the whole executable to be read;
// later calls use the stored digest.
std::string MachineInfo(std::string_view version) {
  base::JsonWriter w;
  w.BeginObject().Member("arch", "amd64").Member("binSha", SelfBinSha()).Member("version", version).EndObject();
  return w.Take();
}

base::Result<std::string> Sha256File(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, errnoText()));
  auto h = hashFd(fd);
  close(fd);
  if (!h) return base::Wrap(h.error(), "read " + path);
  return h;
}

// The new content is built beside dst and renamed over it, so anyone opening dst finds either the
// old file or the complete new one. Renaming also gives dst a new inode, which lets it replace an
// executable that is running, where opening it for writing would be refused.
base::Status CopyFileMode(const std::string& src, const std::string& dst, mode_t mode) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(fmt::format("open {}: {}", src, errnoText()));
  const std::string tmp = dst + ".tmp";
  (void)unlink(tmp.c_str());
  // O_EXCL demands a fresh file, which is why a leftover from an interrupted copy is unlinked
  // first. With O_NOFOLLOW, a symlink at that name is not written through.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    close(in);
    return base::Fail(fmt::format("create {}: {}", tmp, errnoText()));
  }
  // Shared exit for errors after both files are open: it closes them and removes the partial copy.
  // It must not be used once in has been closed.
  auto fail = [&](std::string msg) {
    close(in);
    if (out >= 0) close(out);
    unlink(tmp.c_str());
    return base::Fail(std::move(msg));
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", src, errnoText()));
    if (n == 0) break;
    // write may take less than asked: if 40000 of 65536 bytes go out, the next round writes the
    // remaining 25536 from buf + 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(fmt::format("write {}: {}", tmp, errnoText()));
      off += w;
    }
  }
  // The mode given to open is reduced by the umask (0755 under 077 becomes 0700), so it is set
  // again here. The sync comes before the rename so that a crash cannot leave dst naming data that
  // never reached the disk.
  if (fchmod(out, mode) != 0 || fsync(out) != 0) return fail(fmt::format("sync {}: {}", tmp, errnoText()));
  // close can still report a write error. out is cleared before the check so that fail does not
  // close the descriptor a second time.
  int c = close(out);
  out = -1;
  if (c != 0) return fail(fmt::format("close {}: {}", tmp, errnoText()));
  close(in);
  in = -1;
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    std::string msg = fmt::format("rename {}: {}", dst, errnoText());
    unlink(tmp.c_str());
    return base::Fail(msg);
  }
  (void)base::SyncDir(base::DirName(dst));
  return base::Ok();
}

base::Status RestartService(const base::Logger& log) {
  std::string systemctl = base::LookPath("systemctl");
  if (systemctl.empty()) return base::Fail("systemctl not found");
  std::string unit;
  for (const char* name : {"quorvance", "quorvance-serve"}) {
    // A zero exit from `systemctl cat` means the unit exists; the first name that succeeds is
    // taken.
    auto r = base::RunProcess(base::RunOptions{.argv = {systemctl, "cat", name}, .timeout = 10s,
                                               .merge_output = true, .max_output = kTrialOutputBytes});
    if (r && r->ok()) {
      unit = name;
      break;
    }
  }
  if (unit.empty()) return base::Fail("no quorvance or quorvance-serve unit");
  // The restart ends this process, so it runs in a grandchild of its own
  // session that outlives it; the child in between is reaped here at once.
  std::string a0 = systemctl, a1 = "restart";
  // The argument array is built before the fork, because a child forked from a threaded process
  // must not allocate: another thread may have held the heap lock.
  char* argv[] = {a0.data(), a1.data(), unit.data(), nullptr};
  pid_t child = fork();
  if (child < 0) return base::Fail(fmt::format("spawn: {}", errnoText()));
  if (child == 0) {
    setsid();
    pid_t grand = fork();
    if (grand == 0) {
      // The delay leaves this process time to return its result before systemctl stops it.
      // nanosleep stores the unslept time back into one, so a signal does not start the second
      // afresh.
      timespec one{1, 0};
      while (nanosleep(&one, &one) != 0 && errno == EINTR) {
      }
      execv(argv[0], argv);
      // _exit skips the exit handlers and stdio buffers inherited from the daemon, which would
      // otherwise run or be flushed twice.
      _exit(127);
    }
    _exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // This status tells only whether the second fork worked. A failing execv or systemctl in the
  // grandchild happens later and is not reported here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("spawn: could not start the restart");
  log.Info("daemon update: binary swapped, restarting the unit", {{"unit", unit}});
  return base::Ok();
}

Updater::Updater(UpdaterOptions o)
    : o_(std::move(o)), staged_path_(base::JoinPath(o_.staging_dir, "quorvance.new")) {}

Updater::~Updater() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) close(fd_);
}

// Forgets the transfer but leaves the staging file on disk; the next transfer truncates it when it
// opens. With path_ empty, a probe answers have 0.
void Updater::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  id_.clear();
  path_.clear();
  finishing_ = false;
}

// Logs, ends the current transfer and builds the error reply, such as "write: offset out of
// range". It locks mu_ itself, so a caller must have released it or the thread deadlocks.
DaemonUpdateResult Updater::fail(const std::string& id, std::string_view word, std::string_view msg) {
  std::string err = fmt::format("{}: {}", word, msg);
  o_.log.Warn("daemon update failed", {{"stage", word}, {"err", err}});
  std::lock_guard lock(mu_);
  reset();
  return Failed(id, err);
}

Updater::Received Updater::Receive(const DaemonUpdate& u) {
  std::unique_lock lock(mu_);
  // A probe changes nothing and is answered even while a staged file awaits its decision. have is
  // the size of the staging file when the id matches, so after chunks covering 81920 bytes the
  // sender can go on from offset 81920.
  if (u.probe) {
    DaemonUpdateResult r{.update_id = u.update_id, .stage = "have", .ok = true};
    struct stat st{};
    if (!u.update_id.empty() && u.update_id == id_ && !path_.empty() && stat(path_.c_str(), &st) == 0) {
      r.have = st.st_size;
    }
    return {r, std::nullopt};
  }
  // Answered with Failed and not with fail(), whose reset would clear the state of the transfer
  // being installed.
  if (finishing_) {
    return {Failed(u.update_id, "open: another update is being installed"), std::nullopt};
  }
  // The chunk is compared with the room left, since adding it to offset could overflow. At offset
  // 536870912, the limit itself, the room is 0 and only an empty chunk passes.
  if (u.offset < 0 || u.offset > kMaxBinaryBytes ||
      static_cast<int64_t>(u.chunk.size()) > kMaxBinaryBytes - u.offset) {
    lock.unlock();
    return {fail(u.update_id, "write", "offset out of range"), std::nullopt};
  }
  if (u.eof && u.sha256.empty()) {
    lock.unlock();
    return {fail(u.update_id, "verify", "sha256 required"), std::nullopt};
  }
  // Another id takes over the staging file and abandons the earlier transfer. After a failure fd_
  // is -1, so the same id also starts with an empty file and its sender has to begin again at
  // offset 0.
  if (u.update_id != id_ || fd_ < 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (auto st = base::MakeDirs(o_.staging_dir, 0700, true); !st) {
      lock.unlock();
      return {fail(u.update_id, "open", st.error().message()), std::nullopt};
    }
    int fd = open(staged_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) {
      std::string e = fmt::format("open {}: {}", staged_path_, errnoText());
      lock.unlock();
      return {fail(u.update_id, "open", e), std::nullopt};
    }
    fd_ = fd;
    id_ = u.update_id;
    path_ = staged_path_;
  }
  // Writing at the frame's own offset makes a repeated frame harmless: it overwrites the same
  // bytes. Short writes are continued from off.
  for (size_t off = 0; off < u.chunk.size();) {
    ssize_t n = pwrite(fd_, u.chunk.data() + off, u.chunk.size() - off, static_cast<off_t>(u.offset) + off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = errnoText();
      lock.unlock();
      return {fail(u.update_id, "write", e), std::nullopt};
    }
    off += static_cast<size_t>(n);
  }
  if (!u.eof) return {DaemonUpdateResult{.update_id = u.update_id, .stage = "received", .ok = true}, std::nullopt};

  // The final frame: the file is closed and checked while no other
  // transfer may start.
  int fd = fd_;
  // The descriptor now belongs to this call; left in fd_, it would be closed again by reset.
  // finishing_ is set before the unlock so that no frame can truncate the file during the slow
  // sync and digest.
  fd_ = -1;
  finishing_ = true;
  lock.unlock();
  struct stat st{};
  bool synced = fsync(fd) == 0 && fstat(fd, &st) == 0;
  close(fd);
  if (!synced) return {fail(u.update_id, "verify", errnoText()), std::nullopt};
  if (st.st_size > kMaxBinaryBytes) return {fail(u.update_id, "verify", "file over 512 MiB"), std::nullopt};
  // The digest is read back from the file, because frames may arrive repeated or out of order and
  // could not be hashed as they come.
  auto got = Sha256File(staged_path_);
  if (!got) return {fail(u.update_id, "verify", got.error().message()), std::nullopt};
  if (base::ToLower(u.sha256) != *got) {
    return {fail(u.update_id, "verify", "hash mismatch — transfer corrupted"), std::nullopt};
  }
  // finishing_ stays true on this return, which is what holds off other transfers until Install or
  // Drop.
  return {std::nullopt, Staged{.id = u.update_id, .sha256 = *got, .size = st.st_size, .no_restart = u.no_restart}};
}

// Runs `path version` and accepts only a clean exit within trial_timeout. The variable makes
// MaybeWarn return at once, without a release lookup.
base::Status Updater::trialRun(const base::Context& ctx, const std::string& path, std::string_view what) {
  auto r = base::RunProcess(ctx, base::RunOptions{.argv = {path, "version"},
                                                  .extra_env = {{"QUORVANCE_NO_UPDATE_CHECK", "1"}},
                                                  .timeout = o_.trial_timeout,
                                                  .merge_output = true,
                                                  .max_output = kTrialOutputBytes});
  if (!r) return base::Fail(fmt::format("the {} binary did not run: {}", what, r.error().message()));
  if (!r->ok()) {
    std::string why = r->signal ? fmt::format("killed by signal {}", r->signal)
                                : fmt::format("exit status {}", r->exit_code);
    std::string_view out = base::TrimSpace(r->out);
    if (!out.empty()) why += ": " + SafeText(out);
    return base::Fail(fmt::format("the {} binary did not run: {}", what, why));
  }
  return base::Ok();
}

// A restart that cannot be started still gives ok, with done_stage and the reason in error,
// because the executable has already been replaced by then.
DaemonUpdateResult Updater::restart(const std::string& id, std::string_view done_stage) {
  auto st = o_.restart ? o_.restart() : RestartService(o_.log);
  if (!st) {
    o_.log.Warn("daemon update: could not spawn restart", {base::ErrAttr(st.error())});
    return DaemonUpdateResult{.update_id = id, .stage = std::string(done_stage), .ok = true,
                              .error = "restart: " + st.error().message()};
  }
  return DaemonUpdateResult{.update_id = id, .stage = "restarting", .ok = true};
}

DaemonUpdateResult Updater::Install(const base::Context& ctx, const Staged& s, const std::string& actor,
                                    const std::string& reason) {
  // The mode is set explicitly because the umask applied when the file was created. The trial run
  // comes before the backup, so a file that cannot run leaves both the executable and the earlier
  // backup untouched.
  if (chmod(staged_path_.c_str(), 0755) != 0) return fail(s.id, "validate", errnoText());
  if (auto st = trialRun(ctx, staged_path_, "pushed"); !st) return fail(s.id, "validate", st.error().message());
  {
    std::lock_guard swap(swap_mu_);
    const std::string& exe = o_.exe_path;
    if (auto st = CopyFileMode(exe, exe + ".bak", 0755); !st) {
      return fail(s.id, "swap", "backup: " + st.error().message());
    }
    // A rename fails across file systems, for example when the staging directory is on another
    // mount; the copy then does the work. If that fails too, the rename's error is the one
    // reported.
    if (rename(staged_path_.c_str(), exe.c_str()) != 0) {
      std::string rename_err = errnoText();
      if (!CopyFileMode(staged_path_, exe, 0755)) return fail(s.id, "swap", rename_err);
    }
    (void)chmod(exe.c_str(), 0755);
    (void)base::SyncDir(base::DirName(exe));
  }
  (void)unlink(staged_path_.c_str());
  {
    // Reset only after the unlink above: in the other order a new transfer could create its
    // staging file just in time for it to be removed.
    std::lock_guard lock(mu_);
    reset();
  }
  if (o_.audit) {
    audit::Entry e;
    e.kind = "machine.update";
    e.target = s.sha256;
    e.actor = actor;
    e.reason = reason;
    // The swap is already done, so a failed audit append is logged and does not turn the result
    // into an error.
    if (auto st = o_.audit->Append(std::move(e)); !st) {
      o_.log.Warn("daemon update: audit append failed", {base::ErrAttr(st.error())});
    }
  }
  o_.log.Info("daemon update: binary swapped", {{"sha", s.sha256.substr(0, 12)}, {"bytes", s.size}});
  if (s.no_restart) return DaemonUpdateResult{.update_id = s.id, .stage = "swapped", .ok = true};
  return restart(s.id, "swapped");
}

// Clears the transfer state so that new transfers are accepted; the file itself stays until the
// next one truncates it.
DaemonUpdateResult Updater::Drop(const Staged& s, const std::string& error) {
  o_.log.Warn("daemon update failed", {{"stage", "confirm"}, {"err", error}});
  std::lock_guard lock(mu_);
  reset();
  return Failed(s.id, error);
}

DaemonUpdateResult Updater::Step(const base::Context& ctx, const DaemonUpdate& u, const std::string& actor,
                                 const std::string& reason) {
  auto r = Receive(u);
  // Receive fills exactly one of reply and staged, so staged is set whenever reply is not.
  if (r.reply) return *r.reply;
  return Install(ctx, *r.staged, actor, reason);
}

// Takes no lock, since Rollback calls it with swap_mu_ held. A missing, irregular or unreadable
// backup all give the same error.
base::Result<Updater::Backup> Updater::FindBackup() const {
  Backup b{.path = o_.exe_path + ".bak"};
  struct stat st{};
  if (stat(b.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("no backup binary to roll back to");
  auto h = Sha256File(b.path);
  if (!h) return base::Fail("no backup binary to roll back to");
  b.sha256 = std::move(*h);
  b.size = st.st_size;
  return b;
}

DaemonUpdateResult Updater::Rollback(const base::Context& ctx, const std::string& actor) {
  // Held from the lookup on, so the backup that was hashed and tried is the one restored. Errors
  // use Failed, not fail(), to leave a transfer in progress alone.
  std::lock_guard swap(swap_mu_);
  auto b = FindBackup();
  if (!b) return Failed("", b.error().message());
  if (auto st = trialRun(ctx, b->path, "backup"); !st) return Failed("", st.error().message());
  // Copied, not renamed, so the backup remains and the rollback can be repeated.
  if (auto st = CopyFileMode(b->path, o_.exe_path, 0755); !st) return Failed("", "restore failed: " + st.error().message());
  (void)chmod(o_.exe_path.c_str(), 0755);
  if (o_.audit) {
    audit::Entry e;
    e.kind = "machine.rollback";
    e.target = b->sha256;
    e.actor = actor;
    e.reason = "operator: roll back daemon binary";
    if (auto st = o_.audit->Append(std::move(e)); !st) {
      o_.log.Warn("daemon rollback: audit append failed", {base::ErrAttr(st.error())});
    }
  }
  o_.log.Info("daemon rollback: restored quorvance.bak, restarting the unit");
  return restart("", "swapped");
}

}  // namespace quorvance::update::daemon

#include "daemon/host/ssh_block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "base/strings.h"

namespace quorvance::daemon::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 30s;

// Written in place (the directory belongs to sshd's package), never through
// a symbolic link.
base::Status writeDropIn(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return base::Fail(fd.error());
  base::UniqueFd guard(*fd);
  if (::fchmod(*fd, 0644) != 0) return base::ErrnoError("chmod " + path, errno);
  const std::string& data = SSHBlockDropIn();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(*fd) != 0) return base::ErrnoError("sync " + path, errno);
  return base::Ok();
}

}  // namespace

const std::string& SSHBlockDropIn() {
  static const std::string k =
      "# Managed by quorvance - the ssh_blocked machine toggle. Do not edit.\n"
      "# Removed automatically when SSH is set back to Allowed.\n"
      "ForceCommand /bin/sh -c 'echo \"SSH is blocked by quorvance on this machine. Use the operator break-glass "
      "Console for an un-gated shell.\" >&2; exit 1'\n"
      "PermitTTY no\n";
  return k;
}

void ReloadSSHD(const HostOps& h, const base::Logger* log) {
  for (const char* unit : {"ssh", "sshd"}) {
    if (h.Run(base::Context::Background(), {"systemctl", "reload", unit}, kToolTimeout).status) return;
  }
  if (log) log->Debug("sshd reload not confirmed; new connections still pick up the change");
}

base::Status ApplySSHBlock(const HostOps& h, bool blocked, const base::Logger* log) {
  struct stat st{};
  std::string dir = h.Path(kSSHDropInDir);
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();
  std::string path = h.Path(kSSHDropIn);
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (blocked && !present) {
    if (auto s = writeDropIn(path); !s) return base::Wrap(s.error(), "write sshd drop-in");
    auto t = h.Run(base::Context::Background(), {"sshd", "-t"}, kToolTimeout);
    if (!t.status) {
      (void)::unlink(path.c_str());
      return base::Fail("sshd config rejected the block (reverted): " + t.status.error().message() + ": " +
                        std::string(base::TrimSpace(t.output)));
    }
    ReloadSSHD(h, log);
    if (log) {
      log->Warn("SSH blocked: sshd refuses interactive logins; use the operator Console",
                {{"dropin", std::string(kSSHDropIn)}});
    }
  } else if (!blocked && present) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::ErrnoError("remove " + path, errno).error(), "remove sshd drop-in");
    }
    ReloadSSHD(h, log);
    if (log) log->Info("SSH allowed: sshd drop-in removed", {{"dropin", std::string(kSSHDropIn)}});
  }
  return base::Ok();
}

}  // namespace quorvance::daemon::host

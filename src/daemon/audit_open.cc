#include "daemon/audit_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/syncfile.h"
#include "crypto/crypto.h"

namespace quorvance::daemon {
namespace {

std::string keyPath(const std::string& log_path) { return log_path + ".key"; }

struct KeyFile {
  bool exists = false;
  std::string data;
};

base::Result<KeyFile> readKeyFile(const std::string& path) {
  KeyFile kf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return kf;
    return base::ErrnoError("open " + path, errno);
  }
  ::close(fd);
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  kf.exists = true;
  kf.data = std::move(*data);
  return kf;
}

// Writes the new key under a temporary name and links it into place, so the
// key file is created exactly once and never half-written or replaced.
base::Result<std::string> createHostKey(const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0700); !st) return base::Fail(st.error());
  std::string key = crypto::Ed25519Generate().private_key;
  auto tmp = base::WriteFreshBeside(path, key, 0600);
  if (!tmp) return base::Fail(tmp.error());
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc == 0) {
    (void)base::SyncDir(base::DirName(path));
    return key;
  }
  if (err != EEXIST) return base::ErrnoError("link " + path, err);
  auto existing = readKeyFile(path);
  if (!existing) return base::Fail(existing.error());
  return existing->data;
}

}  // namespace

AuditSignKey PickAuditSignKey(std::string_view keychain_audit_sign, const std::string& log_path,
                              const base::Logger& logger) {
  if (keychain_audit_sign.size() == crypto::kEd25519PrivateKeySize) {
    return {std::string(keychain_audit_sign), true};
  }
  std::string path = keyPath(log_path);
  auto kf = readKeyFile(path);
  base::Result<std::string> key = kf ? (kf->exists ? base::Result<std::string>(kf->data) : createHostKey(path))
                                     : base::Result<std::string>(base::Fail(kf.error()));
  if (key && key->size() != crypto::kEd25519PrivateKeySize) {
    key = base::Fail("host audit key at " + path + " has wrong size");
  }
  if (!key) {
    logger.Error("host audit key unavailable (audit log disabled)", {base::ErrAttr(key.error())});
    return {};
  }
  return {std::move(*key), false};
}

base::Result<std::unique_ptr<audit::Log>> OpenAuditSealed(const base::Logger& logger, const AuditSignKey& key,
                                                          const std::string& log_path, const std::string& gap_copy) {
  if (auto st = base::MakeDirs(base::DirName(log_path), 0700); !st) return base::Fail(st.error());
  // Checked before anything reads, migrates or moves the log: a link would
  // send the daemon's audit trail, or its re-signed copy, somewhere else.
  if (struct stat sb {}; ::lstat(log_path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
    return base::Fail("open " + log_path + ": refusing a symbolic link");
  }
  if (key.hardware_rooted) {
    std::string path = keyPath(log_path);
    auto kf = readKeyFile(path);
    if (!kf) return base::Wrap(kf.error(), "legacy key stat");
    if (kf->exists) {
      if (kf->data.size() != crypto::kEd25519PrivateKeySize) {
        return base::Fail("legacy audit key at " + path + " has wrong size");
      }
      logger.Warn("migrating audit log: re-signing every existing entry under hardware-rooted key",
                  {{"old_key_path", path}, {"log_path", log_path}});
      if (auto st = audit::MigrateKey(log_path, kf->data, key.key); !st) return base::Wrap(st.error(), "audit migrate");
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        const std::string zeros(crypto::kEd25519PrivateKeySize, '\0');
        (void)!::pwrite(fd, zeros.data(), zeros.size(), 0);
        (void)::fsync(fd);
        ::close(fd);
      }
      if (::unlink(path.c_str()) != 0) {
        logger.Warn("legacy audit key removal failed (file zeroed, please delete manually)",
                    {{"path", path}, base::ErrAttr(base::ErrnoError("remove " + path, errno).error())});
      } else {
        logger.Info("legacy audit key removed; audit log is now hardware-rooted", {{"path", path}});
      }
    }
  }
  auto log = audit::Log::Open(log_path, key.key, logger, gap_copy);
  if (log) return log;
  const bool damaged = log.error().Is(audit::kErrDamaged);
  if (!damaged && !log.error().Is(audit::kErrNotResumable)) return log;
  // The daemon never runs unaudited for want of the old key or for a damaged
  // line: the old chain is kept beside the log with its own public key, and a
  // new one starts whose first entry says why.
  auto moved = audit::MoveAside(log_path);
  if (!moved) return base::Wrap(moved.error(), "move audit log aside");
  logger.Error(damaged ? "audit log is damaged; moved it aside and started a new chain"
                       : "audit log cannot continue under this daemon's signing key; moved it aside and started a new "
                         "chain",
               {{"path", log_path}, {"moved_to", *moved}, {"moved_pub", *moved + ".pub"},
                base::ErrAttr(log.error())});
  auto fresh = audit::Log::Open(log_path, key.key, logger, gap_copy);
  if (!fresh) return fresh;
  audit::Entry e;
  e.kind = kNewChainKind;
  e.target = *moved;
  e.reason = log.error().message();
  if (auto st = (*fresh)->Append(std::move(e)); !st) return base::Wrap(st.error(), "audit the new chain");
  return fresh;
}

}  // namespace quorvance::daemon

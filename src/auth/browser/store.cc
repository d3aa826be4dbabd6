/*
 * Keeps a list of passkeys in memory and mirrors it to one JSON file. Opening reads and decodes
 * the file once; an addition or update then changes the list under the mutex and runs the shared
 * save step, which merges in records found on disk before it replaces the file. The merge is not
 * copied back into memory, so a record another process added reaches the file but not this
 * object's list. Callers are handed copies of the list, which later changes do not touch.
 */
#include "auth/browser/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"

namespace quorvance::auth::browser {

namespace {

// The file's content, or nullopt when it does not exist. Never follows a
// symbolic link and never reads more than the store's bound.
base::Result<std::optional<std::string>> readBounded(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) {
    // The failed open does not say whether the path is absent, so lstat looks at the path itself.
    // A dangling symbolic link still exists for lstat and is reported as an error, not as an empty
    // store.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(fd.error());
  }
  base::UniqueFd owned(*fd);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so out may pass the bound by at most one buffer before the read
    // is refused. A file of exactly 1048576 bytes is accepted.
    if (out.size() > kMaxStoreBytes) return base::Fail(fmt::format("{}: larger than {} bytes", path, kMaxStoreBytes));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

base::Result<std::vector<webauthn::Credential>> DecodeCredentials(std::string_view text) {
  // With exceptions turned off, a parse error gives a discarded value. Empty text is such an
  // error, while the JSON literal null below counts as an empty list.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("decode passkeys: malformed JSON");
  if (j.is_null()) return std::vector<webauthn::Credential>{};
  if (!j.is_array()) return base::Fail("decode passkeys: not a JSON array");
  if (j.size() > kMaxPasskeys) return base::Fail(fmt::format("decode passkeys: more than {} records", kMaxPasskeys));
  std::vector<webauthn::Credential> out;
  for (auto& e : j) {
    auto c = webauthn::CredentialFromJSON(e);
    if (!c) return base::Wrap(c.error(), "decode passkeys");
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::unique_ptr<Store>> Store::Open(std::string path) {
  auto text = readBounded(path);
  if (!text) return base::Wrap(text.error(), "open passkey store");
  std::unique_ptr<Store> s(new Store(std::move(path)));
  // The outer star opens the Result and the inner value is the optional: without a file the list
  // stays empty.
  if (*text) {
    auto creds = DecodeCredentials(**text);
    if (!creds) return base::Wrap(creds.error(), s->path_);
    s->creds_ = std::move(*creds);
  }
  return s;
}

base::Status Store::Add(const webauthn::Credential& c) {
  std::lock_guard lock(mu_);
  if (creds_.size() >= kMaxPasskeys) return base::Fail("passkey store full");
  creds_.push_back(c);
  return saveLocked();
}

base::Status Store::Update(const webauthn::Credential& c) {
  std::lock_guard lock(mu_);
  for (auto& have : creds_) {
    if (have.id == c.id) {
      // The whole record is replaced, so the caller must pass a complete one, not just the changed
      // fields. As with Add, memory keeps the change when the save fails.
      have = c;
      return saveLocked();
    }
  }
  return base::Fail("credential not found");
}

std::vector<webauthn::Credential> Store::All() const {
  std::lock_guard lock(mu_);
  return creds_;
}

size_t Store::Count() const {
  std::lock_guard lock(mu_);
  return creds_.size();
}

// The caller must hold mu_, which orders the threads of this process; the file lock below orders
// processes.
base::Status Store::saveLocked() {
  std::string dir = base::DirName(path_);
  if (!dir.empty() && dir != ".") {
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "save passkeys");
  }
  // Another process (the daemon or `register`) may save at the same time.
  auto lock_fd = base::OpenNoFollow(path_ + ".lock", O_RDWR | O_CREAT, 0600);
  if (!lock_fd) return base::Wrap(lock_fd.error(), "save passkeys");
  base::UniqueFd lock(*lock_fd);
  // The lock sits on a file of its own because the store file is replaced by a rename, and a lock
  // on the old file would not exclude a process that opens the new one. Closing the descriptor on
  // return releases it.
  if (::flock(lock.get(), LOCK_EX) != 0) return base::ErrnoError("save passkeys: lock", errno);

  // Records from memory go first and win over disk records with the same id. With A and B in
  // memory and A and C on disk, the file gets A, B, C, with A as memory has it.
  std::vector<webauthn::Credential> out = creds_;
  auto text = readBounded(path_);
  if (!text) return base::Wrap(text.error(), "save passkeys: re-read");
  if (*text) {
    auto on_disk = DecodeCredentials(**text);
    // A file this process cannot read is left as it is rather than replaced.
    if (!on_disk) return base::Wrap(on_disk.error(), "save passkeys: re-read");
    for (auto& d : *on_disk) {
      bool known = false;
      for (auto& m : out) known = known || m.id == d.id;
      if (!known && out.size() < kMaxPasskeys) out.push_back(d);
    }
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& c : out) arr.push_back(webauthn::CredentialToJSON(c));
  if (auto st = base::WriteFileAtomic(path_, arr.dump(2) + "\n", 0600); !st) return base::Wrap(st.error(), "save passkeys");
  return {};
}

// The signed data is parsed again only when the stored flag is false. A record without
// authenticator data fails that parse and gives false.
bool DerivesSecret(const webauthn::Credential& c) {
  if (c.secret_capable) return true;
  auto a = webauthn::ParseAuthData(c.attestation.authenticator_data);
  if (!a) return false;
  const auto* ext = a->extensions.Find("hmac-secret");
  return ext && ext->type == webauthn::cbor::Item::Type::kBool && ext->b;
}

webauthn::User LocalUser(const Store& s) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends even a truncated name.
  std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "quorvance-user";
  return webauthn::User{std::string(kLocalUserID), name, "Quorvance", s.All()};
}

}  // namespace quorvance::auth::browser

#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/syncfile.h"
#include "base/time.h"
#include "config/sealed.h"

namespace quorvance::config {
namespace {

// A plain document's text parsed (nullopt: no file).
base::Result<std::optional<Config>> parsePlain(const std::string& path, const std::optional<std::string>& text) {
  if (!text) return std::optional<Config>();
  auto c = UnmarshalYAML(*text);
  if (!c) return base::Wrap(base::Wrap(c.error(), "parse " + path).error(), "load config");
  return std::optional<Config>(std::move(*c));
}

// The file changed by hand cannot be taken in: why, and what to do.
base::Error changedOnDisk(const base::Error& why) {
  return base::Error(fmt::format("config.yaml changed on disk since the daemon read it and cannot be taken in ({}): "
                                 "mend the file, then reload it",
                                 why.message()),
                     kErrChangedOnDisk);
}

bool changed(const Resolved* before, const Resolved& after) {
  if (!before) return true;
  return before->TrustPaths != after.TrustPaths || before->Untrust != after.Untrust ||
         before->QuarantinePaths != after.QuarantinePaths || before->Policy != after.Policy ||
         before->Network != after.Network;
}

}  // namespace

Store::Store(std::string path, ProfileTable p, ProfileTable q)
    : path_(std::move(path)), builtin_profiles_(std::move(p)), builtin_quarantine_profiles_(std::move(q)) {}

base::Result<std::unique_ptr<Store>> Store::New(std::string path, ProfileTable builtin_profiles,
                                                ProfileTable builtin_quarantine_profiles) {
  std::unique_ptr<Store> s(
      new Store(std::move(path), std::move(builtin_profiles), std::move(builtin_quarantine_profiles)));
  if (auto st = s->Reload(); !st) return base::Fail(st.error());
  return s;
}

base::Status Store::Reload() {
  auto r = ReloadFromDisk();
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Store::Reloaded> Store::ReloadFromDisk(const std::function<base::Status(const Reloaded&)>& first) {
  std::lock_guard op(op_mu_);
  Reloaded out;
  if (Keychain()) {
    // As at a start: a plain file beside the sealed bundle is never read,
    // so it does not stay where it looks like the configuration.
    out.sealed = true;
    out.aside = setAsideLocked();
  }
  if (first) {
    if (auto st = first(out); !st) return base::Fail(st.error());
  }
  if (auto st = reloadLocked(); !st) return base::Fail(st.error());
  return out;
}

base::Status Store::CheckEditable() const {
  std::lock_guard op(op_mu_);
  if (Keychain()) return {};
  if (auto t = EditTarget(path_); !t) return base::Fail(t.error());
  auto now = base::ReadFileIfExists(path_);
  if (!now) return base::Wrap(base::Wrap(now.error(), "read " + path_).error(), "load config");
  if (*now == read_text_) return {};
  auto doc = parsePlain(path_, *now);
  if (!doc) return base::Fail(changedOnDisk(doc.error()));
  auto r = Resolve(*doc ? &**doc : nullptr, builtin_profiles_, builtin_quarantine_profiles_);
  if (!r) return base::Fail(changedOnDisk(base::Wrap(r.error(), "resolve config").error()));
  return {};
}

base::Status Store::reloadLocked() {
  std::shared_ptr<const seal::Keychain> kc = Keychain();
  std::optional<Config> doc;
  std::optional<std::string> text;  // plain mode: the file's text
  if (kc) {
    // Sealed mode never reads the plain file: removing a bundle file must
    // not swap in an unsigned policy.
    auto c = SealedLoad(path_, kc.get());
    if (!c) return base::Wrap(c.error(), "sealed load");
    doc = std::move(*c);
  } else {
    auto data = base::ReadFileIfExists(path_);
    if (!data) return base::Wrap(base::Wrap(data.error(), "read " + path_).error(), "load config");
    text = std::move(*data);
    auto c = parsePlain(path_, text);
    if (!c) return base::Fail(c.error());
    doc = std::move(*c);
  }
  auto r = Resolve(doc ? &*doc : nullptr, builtin_profiles_, builtin_quarantine_profiles_);
  if (!r) return base::Wrap(r.error(), "resolve config");

  auto new_cfg = doc ? std::make_shared<const Config>(std::move(*doc)) : nullptr;
  auto new_resolved = std::make_shared<const Resolved>(std::move(*r));
  std::shared_ptr<const Resolved> prev;
  std::vector<ChangeFn> callbacks;
  {
    std::unique_lock lock(mu_);
    prev = std::move(resolved_);
    cfg_ = std::move(new_cfg);
    resolved_ = new_resolved;
    callbacks = on_change_;
  }
  if (!kc) read_text_ = std::move(text);
  if (!changed(prev.get(), *new_resolved)) return {};
  for (const auto& fn : callbacks) {
    if (auto st = fn(*new_resolved); !st) return base::Wrap(st.error(), "onChange callback");
  }
  return {};
}

Store::View Store::Snapshot() const {
  std::shared_lock lock(mu_);
  View v;
  if (cfg_) v.config = *cfg_;
  if (resolved_) v.resolved = *resolved_;
  return v;
}

// Plain mode: a file the operator changed since it was read is taken in, as
// by Reload, before an edit starts from the document.
base::Status Store::takeInLocked() {
  if (Keychain()) return {};
  auto now = base::ReadFileIfExists(path_);
  if (!now || *now == read_text_) return {};  // what cannot be read, the write reports
  auto st = reloadLocked();
  if (read_text_ != *now) return base::Fail(st ? base::Error(kErrChangedOnDisk) : changedOnDisk(st.error()));
  return st;
}

base::Status Store::Mutate(const EditFn& edit) {
  std::lock_guard op(op_mu_);
  if (auto st = takeInLocked(); !st) return st;
  Config copy;
  {
    std::shared_lock lock(mu_);
    if (cfg_) copy = *cfg_;  // value members: nothing is shared with the live document
  }
  if (auto st = edit(copy); !st) return st;
  return saveLocked(copy);
}

base::Status Store::Save(const Config& c) {
  std::lock_guard op(op_mu_);
  if (auto st = takeInLocked(); !st) return st;
  return saveLocked(c);
}

base::Status Store::saveLocked(const Config& c) {
  std::shared_ptr<const seal::Keychain> kc = Keychain();
  if (kc) {
    if (auto st = SealedSave(c, path_, kc.get()); !st) return st;
    setAsideLocked();
    return reloadLocked();
  }
  auto saved = SaveOver(c, path_, read_text_, save_step_);
  if (!saved) return base::Fail(saved.error());
  if (!saved->displaced_to.empty()) {
    std::vector<std::function<void(const std::string&)>> fns;
    {
      std::shared_lock lock(mu_);
      fns = on_displaced_;
    }
    for (const auto& fn : fns) fn(saved->displaced_to);
  }
  auto st = reloadLocked();
  if (st && read_text_ != saved->text) return base::Fail(kErrReplacedAfterSave);
  return st;
}

void Store::OnChange(ChangeFn fn) {
  std::unique_lock lock(mu_);
  on_change_.push_back(std::move(fn));
}

void Store::OnSetAside(SetAsideHooks hooks) {
  std::unique_lock lock(mu_);
  on_set_aside_.push_back(std::move(hooks));
}

void Store::OnDisplaced(std::function<void(const std::string& to)> fn) {
  std::unique_lock lock(mu_);
  on_displaced_.push_back(std::move(fn));
}

// A plain document beside the sealed one is never read again, but it may
// hold what the operator wrote by hand: it is moved aside (owner-only), not
// deleted. Only the daemon's own empty document goes.
Store::SetAside Store::setAsideLocked() {
  SetAside out;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    auto text = base::ReadFileIfExists(path_);
    const std::string empty_doc = MarshalYAML(Config{});
    if (text && *text && **text == empty_doc) {
      (void)base::RemoveIfExists(path_);
      out.what = SetAside::What::kRemoved;
      return out;
    }
    if (text && *text) {
      auto doc = UnmarshalYAML(**text);
      std::shared_lock lock(mu_);
      out.sealed = doc && cfg_ && *doc == *cfg_;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  std::vector<SetAsideHooks> hooks;
  {
    std::shared_lock lock(mu_);
    hooks = on_set_aside_;
  }
  out.what = SetAside::What::kLeft;
  const std::string base_name = path_ + std::string(kSetAsideInfix) + UTCStamp();
  for (int n = 0; n < 100; n++) {
    std::string to = n == 0 ? base_name : base_name + "-" + std::to_string(n);
    if (struct stat taken{}; ::lstat(to.c_str(), &taken) == 0) continue;
    for (const auto& h : hooks) {
      if (h.guard && !h.guard(to)) return out;
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      (void)base::SyncDir(base::DirName(path_));
      out.what = SetAside::What::kMoved;
      out.to = to;
      for (const auto& h : hooks) {
        if (h.moved) h.moved(out);
      }
      return out;
    }
    if (errno != EEXIST) return out;
  }
  return out;
}

std::vector<std::string> SetAsidePaths(const std::string& p) {
  std::vector<std::string> out;
  const std::string prefix = base::BaseName(p) + std::string(kSetAsideInfix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base::DirName(p), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.starts_with(prefix)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status Store::AttachKeychain(std::shared_ptr<const seal::Keychain> kc) {
  if (!kc) return base::Fail("AttachKeychain: nil keychain");
  std::lock_guard op(op_mu_);
  {
    std::unique_lock lock(mu_);
    if (kc_) return base::Fail("keychain already attached");
    kc_ = kc;
  }
  if (!SealedExists(path_)) {
    // The plain file goes only after a complete seal, so it marks a
    // migration that has not finished. Without it, a partial bundle is a
    // damaged one: it is reported by the reload below and never replaced.
    bool plain = base::FileExists(path_);
    if (!plain && !AnySealedFile(path_)) {
      if (auto st = config::Save(Config{}, path_); !st) return base::Wrap(st.error(), "initial seal");
      plain = true;
    }
    if (plain) {
      auto doc = Load(path_);
      if (!doc) return base::Wrap(doc.error(), "read legacy plaintext");
      if (auto st = SealedSave(*doc ? **doc : Config{}, path_, kc.get()); !st) {
        return base::Wrap(st.error(), "initial seal");
      }
    }
  }
  // A kept plain copy would outlive the sealing of what it holds.
  (void)base::RemoveIfExists(PreviousPath(path_));
  auto st = reloadLocked();
  // The sealed document is the one in force from now on; a plain file
  // beside a bundle that verifies (the one just sealed, or one written
  // since) is never read again.
  if (st) setAsideLocked();
  return st;
}

std::shared_ptr<const seal::Keychain> Store::Keychain() const {
  std::shared_lock lock(mu_);
  return kc_;
}

}  // namespace quorvance::config

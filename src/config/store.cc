#include "config/store.h"

#include "base/fs.h"
#include "base/syncfile.h"
#include "config/sealed.h"

namespace quorvance::config {
namespace {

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
  std::lock_guard op(op_mu_);
  return reloadLocked();
}

base::Status Store::reloadLocked() {
  std::shared_ptr<const seal::Keychain> kc = Keychain();
  std::optional<Config> doc;
  if (kc) {
    // Sealed mode never reads the plain file: removing a bundle file must
    // not swap in an unsigned policy.
    auto c = SealedLoad(path_, kc.get());
    if (!c) return base::Wrap(c.error(), "sealed load");
    doc = std::move(*c);
  } else {
    auto c = Load(path_);
    if (!c) return base::Wrap(c.error(), "load config");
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

base::Status Store::Mutate(const EditFn& edit) {
  std::lock_guard op(op_mu_);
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
  return saveLocked(c);
}

base::Status Store::saveLocked(const Config& c) {
  std::shared_ptr<const seal::Keychain> kc = Keychain();
  if (kc) {
    if (auto st = SealedSave(c, path_, kc.get()); !st) return st;
    (void)base::RemoveIfExists(path_);
  } else {
    if (auto st = config::Save(c, path_); !st) return st;
  }
  return reloadLocked();
}

void Store::OnChange(ChangeFn fn) {
  std::unique_lock lock(mu_);
  on_change_.push_back(std::move(fn));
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
    // The plain file is removed only after a complete seal, so it marks a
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
      (void)base::RemoveIfExists(path_);
    }
  }
  // A kept plain copy would outlive the sealing of what it holds.
  (void)base::RemoveIfExists(PreviousPath(path_));
  auto st = reloadLocked();
  // A plain file beside a bundle that verifies is what a crash right after
  // the first seal leaves; it is never read again.
  if (st) (void)base::RemoveIfExists(path_);
  return st;
}

std::shared_ptr<const seal::Keychain> Store::Keychain() const {
  std::shared_lock lock(mu_);
  return kc_;
}

}  // namespace quorvance::config

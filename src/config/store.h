#pragma once
// The one owner of the host's policy configuration: the current document,
// its resolution, edits, plain or sealed persistence, and change callbacks.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "seal/keychain.h"

namespace quorvance::config {

class Store {
 public:
  using ChangeFn = std::function<base::Status(const Resolved&)>;
  using EditFn = std::function<base::Status(Config&)>;

  struct View {
    std::optional<Config> config;  // absent when no document exists
    Resolved resolved;
  };

  // Opens the store on the plain document's path and loads it.
  static base::Result<std::unique_ptr<Store>> New(std::string path, ProfileTable builtin_profiles,
                                                  ProfileTable builtin_quarantine_profiles);

  // Re-reads the document (the sealed bundle once a keychain is attached),
  // re-resolves it and runs the change callbacks when the effective policy
  // changed.
  base::Status Reload();
  // Copies of the current document and resolution.
  View Snapshot() const;
  // Runs edit on a private copy of the document, then saves and reloads.
  // An edit error is returned unchanged and nothing is written.
  base::Status Mutate(const EditFn& edit);
  base::Status Save(const Config& c);
  void OnChange(ChangeFn fn);
  // Switches to sealed mode for good, sealing an existing plain document.
  base::Status AttachKeychain(std::shared_ptr<const seal::Keychain> kc);
  std::shared_ptr<const seal::Keychain> Keychain() const;

  const std::string& Path() const { return path_; }
  const ProfileTable& BuiltinProfiles() const { return builtin_profiles_; }
  const ProfileTable& BuiltinQuarantineProfiles() const { return builtin_quarantine_profiles_; }

 private:
  Store(std::string path, ProfileTable p, ProfileTable q);
  base::Status saveLocked(const Config& c);
  base::Status reloadLocked();

  const std::string path_;
  const ProfileTable builtin_profiles_;
  const ProfileTable builtin_quarantine_profiles_;

  // Serialises Reload, Save, Mutate and the sealing step of AttachKeychain,
  // so no edit starts from an older document than the last saved one and
  // callbacks see resolutions in order. Recursive so that a change callback
  // may edit the store itself.
  std::recursive_mutex op_mu_;

  mutable std::shared_mutex mu_;  // guards the four fields below
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<const Resolved> resolved_;
  std::vector<ChangeFn> on_change_;
  std::shared_ptr<const seal::Keychain> kc_;
};

}  // namespace quorvance::config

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
  // An edit error is returned unchanged and nothing is written. In plain
  // mode the edit applies to the file as it stands: a file changed by hand
  // since it was read is first taken in as by Reload; one that cannot be
  // (it no longer parses) fails the edit with kErrChangedOnDisk, and
  // nothing is written.
  base::Status Mutate(const EditFn& edit);
  base::Status Save(const Config& c);
  void OnChange(ChangeFn fn);

  // Told of each plain file that sealed mode moves out of the way (at the
  // seal, at a later attach that finds one beside the bundle, and at a save):
  // guard with its new name just before the move, so that it can be
  // protected from its first moment (an error leaves the file where it is),
  // moved once it is there.
  struct SetAsideHooks {
    std::function<base::Status(const std::string& to)> guard;
    std::function<void(const std::string& to)> moved;
  };
  void OnSetAside(SetAsideHooks hooks);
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
  base::Status takeInLocked();
  void setAsideLocked();

  const std::string path_;
  const ProfileTable builtin_profiles_;
  const ProfileTable builtin_quarantine_profiles_;

  // Serialises Reload, Save, Mutate and the sealing step of AttachKeychain,
  // so no edit starts from an older document than the last saved one and
  // callbacks see resolutions in order. Recursive so that a change callback
  // may edit the store itself.
  std::recursive_mutex op_mu_;
  // Plain mode: the file's text as last installed (nullopt: no file).
  // Guarded by op_mu_.
  std::optional<std::string> read_text_;

  mutable std::shared_mutex mu_;  // guards the five fields below
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<const Resolved> resolved_;
  std::vector<ChangeFn> on_change_;
  std::vector<SetAsideHooks> on_set_aside_;
  std::shared_ptr<const seal::Keychain> kc_;
};

// Where sealed mode puts a plain document it finds at p:
// p + ".unsealed-" + the UTC time (e.g. config.yaml.unsealed-20261217T054107Z).
inline constexpr std::string_view kSetAsideInfix = ".unsealed-";
// The set-aside files beside p, sorted.
std::vector<std::string> SetAsidePaths(const std::string& p);

}  // namespace quorvance::config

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

  // What a plain config.yaml found beside the sealed bundle became.
  struct SetAside {
    enum class What {
      kNone,     // there was none
      kRemoved,  // the daemon's own empty document: removed
      kMoved,    // moved aside, to `to`
      kLeft,     // left in place: its new name could not be protected
    } what = What::kNone;
    std::string to;
    // Its document is the sealed one in force (the file that was just
    // sealed, or a copy of it): nothing in it is lost by the move.
    bool sealed = false;
  };
  struct Reloaded {
    bool sealed = false;  // read from the sealed bundle
    SetAside aside;       // sealed mode: what became of a plain config.yaml
  };

  // Re-reads the document (the sealed bundle once a keychain is attached),
  // re-resolves it and runs the change callbacks when the effective policy
  // changed. On a sealed host a plain config.yaml is set aside as at the
  // start, and the result says so. first, when given, runs before the
  // document is read (after the set-aside) and its failure stops the reload:
  // the reload is recorded before it can take effect.
  base::Result<Reloaded> ReloadFromDisk(const std::function<base::Status(const Reloaded&)>& first = nullptr);
  base::Status Reload();
  // Whether an edit could start now, without changing anything: in plain
  // mode a file changed by hand since it was read must load and resolve
  // (else kErrChangedOnDisk, naming why), and a symbolic link must name a
  // file. Run before the operator is asked to confirm an edit.
  base::Status CheckEditable() const;
  // Copies of the current document and resolution.
  View Snapshot() const;
  // Runs edit on a private copy of the document, then saves and reloads.
  // An edit error is returned unchanged and nothing is written. In plain
  // mode the edit applies to the file as it stands: a file changed by hand
  // since it was read is first taken in as by Reload; one that cannot be
  // (it no longer parses) fails the edit with kErrChangedOnDisk, and
  // nothing is written. The save replaces no text it did not start from:
  // a file changed up to its last compare fails the edit the same way, and
  // one that lands between that compare and the rename is kept beside
  // (OnDisplaced). A symbolic link at the path stays; the file it names
  // gets the edit.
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
    std::function<void(const SetAside&)> moved;
  };
  void OnSetAside(SetAsideHooks hooks);
  // Told when an edit's rename displaced a file another writer put at the
  // path after the edit's last compare: that file is kept at `to` and is
  // not in force.
  void OnDisplaced(std::function<void(const std::string& to)> fn);
  // Tests: called at each step of a plain save (see config::SaveOver).
  void SetSaveStepForTesting(detail::SaveStepFn fn) { save_step_ = std::move(fn); }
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
  SetAside setAsideLocked();

  const std::string path_;
  const ProfileTable builtin_profiles_;
  const ProfileTable builtin_quarantine_profiles_;

  // Serialises Reload, Save, Mutate and the sealing step of AttachKeychain,
  // so no edit starts from an older document than the last saved one and
  // callbacks see resolutions in order. Recursive so that a change callback
  // may edit the store itself.
  mutable std::recursive_mutex op_mu_;
  // Plain mode: the file's text as last installed (nullopt: no file).
  // Guarded by op_mu_.
  std::optional<std::string> read_text_;
  detail::SaveStepFn save_step_;  // set before use, by tests only

  mutable std::shared_mutex mu_;  // guards the six fields below
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<const Resolved> resolved_;
  std::vector<ChangeFn> on_change_;
  std::vector<SetAsideHooks> on_set_aside_;
  std::vector<std::function<void(const std::string&)>> on_displaced_;
  std::shared_ptr<const seal::Keychain> kc_;
};

// Where sealed mode puts a plain document it finds at p:
// p + ".unsealed-" + the UTC time (e.g. config.yaml.unsealed-20261217T054107Z).
inline constexpr std::string_view kSetAsideInfix = ".unsealed-";
// The set-aside files beside p, sorted.
std::vector<std::string> SetAsidePaths(const std::string& p);

}  // namespace quorvance::config

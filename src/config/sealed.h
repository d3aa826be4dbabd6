#pragma once
// The sealed form of the policy document: beside the plain path P,
// P.sealed (the document's YAML in an envelope under the keychain's KEK),
// P.sealed.sig (Ed25519 signature of P.sealed by the config signing key) and
// P.pub (that key's 32-byte public half).
//
// A save never leaves the bundle unloadable: the new envelope and signature
// are written to temporary names and synced first, the last verified pair is
// kept as P.sealed.prev / P.sealed.sig.prev, and only then are the two new
// files renamed into place. A load that finds the pair torn by an
// interrupted save (new envelope, old signature) opens the kept pair.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "seal/keychain.h"

namespace quorvance::config {

inline constexpr base::Sentinel kErrNoSealedConfig{"no sealed config bundle on disk"};

std::string SealedPath(const std::string& p);
std::string SealedSigPath(const std::string& p);
std::string SealedPubPath(const std::string& p);

// All three files exist.
bool SealedExists(const std::string& p);
// Any file of a bundle, current or kept, exists.
bool AnySealedFile(const std::string& p);

base::Status SealedSave(const Config& c, const std::string& p, const seal::Keychain* kc);
base::Result<Config> SealedLoad(const std::string& p, const seal::Keychain* kc);

namespace detail {
// Called after each file step of a save with the step's name; returning
// false stops the save there, as a crash would.
using SaveStepHook = std::function<bool(std::string_view step)>;
base::Status SealedSaveWithHook(const Config& c, const std::string& p, const seal::Keychain* kc,
                                const SaveStepHook& hook);
}  // namespace detail

}  // namespace quorvance::config

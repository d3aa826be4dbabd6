/*
 * Turns a Config into a signed, encrypted bundle beside its plain path, and turns that bundle back
 * into a Config. A save marshals to YAML, seals, signs the envelope, then puts the files in place
 * in a fixed order; a load verifies the signature, matches the public key to the keychain,
 * decrypts, then parses. The two directions depend on each other: the load's fallback to the kept
 * pair works only because the save renames the envelope before its signature.
 */
#include "config/sealed.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syncfile.h"
#include "crypto/crypto.h"
#include "seal/envelope.h"

namespace quorvance::config {
namespace {

// Bound into the envelope: an envelope sealed for any other purpose is
// refused even when validly signed.
constexpr std::string_view kSealedLabel = "quorvance:config.yaml";
// SealedLoad compares the label exactly, so changing its text makes existing bundles unloadable.
static_assert(kSealedLabel.size() == 21);

std::string prevPath(const std::string& p) { return p + ".prev"; }

// A null keychain or one lacking either key is refused before any file is touched.
bool keychainUsable(const seal::Keychain* kc) {
  return kc && !kc->ConfigKEK.empty() && !kc->ConfigSign.empty();
}

// Syncing the directory after the rename makes the new name durable before the next step starts,
// so the order of renames also holds across a power loss.
base::Status renameSynced(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::ErrnoError("rename " + from, errno);
  return base::SyncDir(base::DirName(to));
}

// Reads a bundle file; a missing one is the no-bundle sentinel.
base::Result<std::string> readPart(const std::string& path, std::string_view step) {
  auto r = base::ReadFileIfExists(path);
  if (!r) return base::Wrap(r.error(), step);
  if (!*r) return base::Fail(kErrNoSealedConfig);
  return std::move(**r);
}

// Missing and unreadable both give nullopt: callers then have no pair to keep or fall back to, or
// write the public key anew.
std::optional<std::string> readOptional(const std::string& path) {
  auto r = base::ReadFileIfExists(path);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// Unlike the failed lambda in the save, this removes no temporary files, since a real crash would
// leave them too.
base::Status killed() { return base::Fail("save interrupted"); }

}  // namespace

std::string SealedPath(const std::string& p) { return p + ".sealed"; }
std::string SealedSigPath(const std::string& p) { return p + ".sealed.sig"; }
std::string SealedPubPath(const std::string& p) { return p + ".pub"; }

bool SealedExists(const std::string& p) {
  return base::FileExists(SealedPath(p)) && base::FileExists(SealedSigPath(p)) &&
         base::FileExists(SealedPubPath(p));
}

// Kept files count as well, so AttachKeychain can tell a damaged bundle from a fresh start and
// does not seal an empty document over it.
bool AnySealedFile(const std::string& p) {
  for (const auto& f : {SealedPath(p), SealedSigPath(p), SealedPubPath(p), prevPath(SealedPath(p)),
                        prevPath(SealedSigPath(p))}) {
    if (base::FileExists(f)) return true;
  }
  return false;
}

base::Status SealedSave(const Config& c, const std::string& p, const seal::Keychain* kc) {
  return detail::SealedSaveWithHook(c, p, kc, nullptr);
}

base::Status detail::SealedSaveWithHook(const Config& c, const std::string& p, const seal::Keychain* kc,
                                        const SaveStepHook& hook) {
  auto step = [&](std::string_view name) { return !hook || hook(name); };
  if (!keychainUsable(kc)) return base::Fail("SealedSave: nil or incomplete keychain");
  if (auto s = base::MakeDirs(base::DirName(p), 0755); !s) return base::Wrap(s.error(), "mkdir");
  std::string yaml = MarshalYAML(c);
  auto env = seal::Seal(kc->ConfigKEK, yaml, kSealedLabel);
  if (!env) return base::Wrap(env.error(), "seal");
  // The signature covers the envelope, not the YAML, so a load can check it before decrypting
  // anything.
  auto sig = crypto::Ed25519Sign(kc->ConfigSign, *env);
  if (!sig) return base::Wrap(sig.error(), "sign");
  const std::string pub = kc->ConfigSignPublic();

  const std::string sealed = SealedPath(p), sig_path = SealedSigPath(p), pub_path = SealedPubPath(p);
  // Rewritten only when absent or different.
  if (readOptional(pub_path) != pub) {
    if (auto s = base::WriteFileAtomic(pub_path, pub, 0644); !s) return base::Wrap(s.error(), "write pub");
  }
  if (!step("pub")) return killed();
  // Fresh names: none an agent made beforehand can stop the save. A failed
  // save removes those not yet renamed into place.
  std::vector<std::string> pending;
  auto failed = [&](base::Error e, std::string_view what) {
    for (const auto& t : pending) ::unlink(t.c_str());
    return base::Wrap(std::move(e), what);
  };
  auto sealed_tmp = base::WriteFreshBeside(sealed, *env, 0600);
  if (!sealed_tmp) return base::Wrap(sealed_tmp.error(), "write sealed");
  pending.push_back(*sealed_tmp);
  if (!step("sealed.tmp")) return killed();
  auto sig_tmp = base::WriteFreshBeside(sig_path, *sig, 0600);
  if (!sig_tmp) return failed(sig_tmp.error(), "write sig");
  pending.push_back(*sig_tmp);
  if (!step("sig.tmp")) return killed();

  // Keep the current pair while it verifies; a torn pair is never kept, so
  // the kept pair stays the last good one.
  auto cur_env = readOptional(sealed);
  auto cur_sig = readOptional(sig_path);
  if (cur_env && cur_sig && crypto::Ed25519Verify(pub, *cur_env, *cur_sig)) {
    // Stopping between these two writes leaves a mismatched kept pair, but the current pair is
    // still whole and loads without it.
    if (auto s = base::WriteFileAtomic(prevPath(sealed), *cur_env, 0600); !s) return failed(s.error(), "write prev");
    if (!step("prev.sealed")) return killed();
    if (auto s = base::WriteFileAtomic(prevPath(sig_path), *cur_sig, 0600); !s) return failed(s.error(), "write prev");
    if (!step("prev.sig")) return killed();
  }
  // The envelope must go first. In the reverse order a crash would leave a new signature over the
  // old envelope, which matches neither the current nor the kept signature, and SealedLoad would
  // refuse it.
  if (auto s = renameSynced(*sealed_tmp, sealed); !s) return failed(s.error(), "write sealed");
  // The first entry was the envelope's temporary file; only the signature's is left to clean up.
  pending.erase(pending.begin());
  if (!step("sealed")) return killed();
  if (auto s = renameSynced(*sig_tmp, sig_path); !s) return failed(s.error(), "write sig");
  if (!step("sig")) return killed();
  return {};
}

base::Result<Config> SealedLoad(const std::string& p, const seal::Keychain* kc) {
  if (!keychainUsable(kc)) return base::Fail("SealedLoad: nil or incomplete keychain");
  const std::string sealed_path = SealedPath(p);
  auto env = readPart(sealed_path, "read sealed");
  if (!env) return base::Fail(env.error());
  auto sig = readPart(SealedSigPath(p), "read sig");
  if (!sig) return base::Fail(sig.error());
  auto pub = readPart(SealedPubPath(p), "read pub");
  if (!pub) return base::Fail(pub.error());
  if (pub->size() != crypto::kEd25519PublicKeySize) {
    return base::Fail(fmt::format("pub key wrong size: {}", pub->size()));
  }
  if (!crypto::Ed25519Verify(*pub, *env, *sig)) {
    // The one torn state a save can leave: the new envelope renamed in, its
    // signature not yet, so the signature still equals the kept one.
    auto prev_env = readOptional(prevPath(sealed_path));
    auto prev_sig = readOptional(prevPath(SealedSigPath(p)));
    // Say save 2 stops after its first rename: envelope 2, signature 1, kept pair 1 and 1, so
    // document 1 loads. If envelope 2 is damaged after a finished save, signature 2 differs from
    // kept signature 1 and the load fails rather than quietly going back to an older document.
    if (prev_env && prev_sig && *prev_sig == *sig && crypto::Ed25519Verify(*pub, *prev_env, *prev_sig)) {
      env = std::move(*prev_env);
    } else {
      return base::Fail(
          fmt::format("signature mismatch on {} \u2014 tampering or wrong daemon identity", sealed_path));
    }
  }
  // Verification so far used the key from disk, which only shows that the files agree with each
  // other. This ties them to the keychain, for the kept pair too.
  if (!crypto::ConstantTimeEqual(*pub, kc->ConfigSignPublic())) {
    return base::Fail("pub key does not match keychain \u2014 daemon identity / passkey mismatch");
  }
  auto opened = seal::Open(kc->ConfigKEK, *env);
  if (!opened) return base::Wrap(opened.error(), "decrypt " + sealed_path);
  if (opened->label != kSealedLabel) {
    return base::Fail(fmt::format("unexpected sealed AD {} (want {}) \u2014 wrong file?", base::Quote(opened->label),
                                  base::Quote(kSealedLabel)));
  }
  auto c = UnmarshalYAML(opened->plaintext);
  if (!c) return base::Wrap(c.error(), "unmarshal");
  return std::move(*c);
}

}  // namespace quorvance::config

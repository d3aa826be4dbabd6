#pragma once
// Policy services over the configuration store: the trust list, quarantine
// paths, built-in profiles and the fleet baseline. They keep no state: every
// read is a store snapshot, every change one Mutate of the store.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/store.h"

namespace quorvance::admin::core {

inline constexpr base::Sentinel kErrTrustInvalid{"trust: must be an absolute path, URL, host:port, or hostname"};
inline constexpr base::Sentinel kErrTrustPresent{"trust: path already in trust list"};
inline constexpr base::Sentinel kErrTrustAbsent{"trust: path not in current trust set"};
inline constexpr base::Sentinel kErrProfileUnknown{"profile: unknown profile name"};
inline constexpr base::Sentinel kErrProfileLoaded{"profile: already loaded"};
inline constexpr base::Sentinel kErrProfileNotLoaded{"profile: not currently loaded"};
inline constexpr base::Sentinel kErrQuarantineNotAbsolute{"quarantine: path must be absolute"};
inline constexpr base::Sentinel kErrQuarantinePresent{"quarantine: path already in quarantine list"};
inline constexpr base::Sentinel kErrQuarantineAbsent{"quarantine: path not in current quarantine set"};

// Longest target or path the services accept; longer ones are refused as
// invalid rather than stored.
inline constexpr size_t kMaxTargetBytes = 4096;

// Lexical clean of an absolute path: repeated slashes folded, "." and ".."
// resolved (never above "/"), trailing slash dropped.
std::string CleanPath(std::string_view p);
// Whether a target may enter the trust list.
bool ValidTrustTarget(std::string_view t);
// Absolute paths cleaned, anything else unchanged.
std::string NormalizeTrustTarget(std::string_view t);
// The checked, normal form of a trust target (kErrTrustInvalid otherwise).
base::Result<std::string> CheckTrustTarget(std::string_view t);
// The checked, cleaned form of a quarantine path (kErrQuarantineNotAbsolute otherwise).
base::Result<std::string> CheckQuarantinePath(std::string_view p);

struct TrustEntry {
  std::string path;
  std::vector<std::string> sources;
};
using QuarantinePathEntry = TrustEntry;

struct Trust {
  std::shared_ptr<config::Store> store;
  std::vector<std::string> cli_trust;  // --trust targets, in flag order

  std::vector<TrustEntry> List(const base::Context& ctx) const;
  base::Status Add(const base::Context& ctx, std::string_view target) const;
  base::Status Remove(const base::Context& ctx, std::string_view target) const;
};

struct QuarantinePaths {
  std::shared_ptr<config::Store> store;

  std::vector<QuarantinePathEntry> List(const base::Context& ctx) const;
  base::Status Add(const base::Context& ctx, std::string_view path) const;
  base::Status Remove(const base::Context& ctx, std::string_view path) const;
};

struct ProfileMeta {
  std::string name, kind;
};
struct ProfilesList {
  std::vector<std::string> loaded, all;
  std::vector<ProfileMeta> loaded_meta, all_meta;
};

struct Profiles {
  std::shared_ptr<config::Store> store;
  config::ProfileTable builtin;             // trust profiles
  config::ProfileTable builtin_quarantine;  // quarantine profiles

  ProfilesList List(const base::Context& ctx) const;
  base::Status Add(const base::Context& ctx, const std::string& name) const;
  base::Status Remove(const base::Context& ctx, const std::string& name) const;
};

struct PolicyFleet {
  std::shared_ptr<config::Store> store;

  base::Status Sync(const base::Context& ctx, const std::vector<std::string>& trust,
                    const std::vector<std::string>& quarantine) const;
};

}  // namespace quorvance::admin::core

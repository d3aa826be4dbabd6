#pragma once
// The release repository: its listing of releases, how this program was
// installed and the command that upgrades it, the once-a-day check cache
// and the notice printed after `version`.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::update {

// Where releases come from and whom their checksums must be signed by: the
// build's values, overridden by QUORVANCE_RELEASES_URL,
// QUORVANCE_DOWNLOAD_URL, QUORVANCE_RELEASE_CA (a PEM file trusted instead
// of the system's certificates) and QUORVANCE_RELEASE_KEYS (comma-separated
// base64 Ed25519 public keys trusted besides the built-in one).
struct Settings {
  std::string releases_url;
  std::string download_url;
  std::string ca_file;
  std::vector<std::string> keys;  // 32-byte Ed25519 public keys

  static Settings FromEnv();
};

inline constexpr size_t kMaxReleasesBytes = 4 << 20;

struct Release {
  std::string tag_name;
  std::string name;
  bool draft = false;
  bool prerelease = false;
  std::string html_url;
  std::string published_at;  // as the API wrote it
};

// The non-draft, non-prerelease releases, in the API's order (at most 50).
base::Result<std::vector<Release>> FetchReleases(const base::Context& ctx, const Settings& s);
base::Result<Release> FetchLatest(const base::Context& ctx, const Settings& s);

enum class InstallMethod { kUnknown = 0, kApt = 1, kRpm = 2, kHomebrew = 3, kTarball = 4 };
std::string_view String(InstallMethod m);

struct Installed {
  InstallMethod method = InstallMethod::kUnknown;
  std::string path;
};
// How the running executable was installed: apt when dpkg owns its path,
// dnf/rpm when rpm does, else a tarball.
base::Result<Installed> DetectInstallMethod();

// The command that upgrades to version. Tarball installs upgrade with this
// program itself, never by piping a download into a shell.
std::string UpgradeCommand(InstallMethod m, std::string_view version);

struct Cache {
  std::string latest_tag;
  base::Time checked_at{};
};
// A cache younger than 24 hours (exactly 24 still counts); none otherwise.
// Fails only when there is no user cache directory.
base::Result<std::optional<Cache>> ReadCache();
base::Status WriteCache(const Cache& c);

// The once-a-day notice after `version`: silent when offline, when
// QUORVANCE_NO_UPDATE_CHECK is "1", for a "dev" version, and whenever
// anything fails.
void MaybeWarn(std::FILE* out, std::string_view current);

// The publication date as year-month-day in the zone the API wrote.
std::string ReleaseDate(const Release& r);

}  // namespace quorvance::update

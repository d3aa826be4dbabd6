#pragma once
// The OS user "duzo", its work directory and the small services the duzo
// terminals use: the user's home, its login profile, bundle file names and
// staging a bundle of files into a fresh run directory. Everything the
// daemon runs for duzo runs as that unprivileged user from the work
// directory, which does not follow the host-state directory.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::duzo {

inline constexpr const char* kUser = "duzo";
// Beside the daemon's state directory, not inside it: duzo must reach its
// work directory, and opening the state directory's way in to it would let
// every user reach what lies there (drops, keys, logs).
inline constexpr const char* kWorkDir = "/var/lib/quorvance-duzo/duzo";
inline constexpr const char* kSeedProfilePath = "/etc/profile.d/duzo-seed.sh";

// One file of a terminal's bundle, as the console sends it.
struct BundleFile {
  std::string name;
  std::string content;
};

struct Credential {
  uid_t uid;
  gid_t gid;
};

// A staged bundle: its directory and the clean-up that removes it with
// everything in it (safe to call once; nothing else removes it).
struct StagedBundle {
  std::string dir;
  std::function<void()> cleanup;
};

// The login profile installed for the user: its built-in text.
std::string_view SeedProfileText();

// Writes the seed profile (mode 0644) unless it already holds exactly the
// built-in text.
base::Status EnsureDuzoSeedProfile();

// The user's home from the user database, or "/home/<name>" when the lookup
// fails or the field is empty.
std::string DuzoUserHome(const std::string& user);

// The user's uid and gid; none when the user does not exist.
std::optional<Credential> RunAsCredential(const std::string& user);

// Makes the system user "duzo" (with a home) when missing. It joins no
// group: membership of "docker" would make every duzo run root-equivalent.
base::Status EnsureDuzoUser();

// True when uid can enter every directory from path up to "/": each has the
// others-execute bit, or is owned by uid with the owner-execute bit. Group
// bits are not considered.
bool PathTraversableBy(const std::string& path, uid_t uid);

// Makes the work directory (0750, owned by duzo) and adds the others-execute
// bit to those of its ancestors below "/" that duzo cannot traverse, keeping
// their other bits.
base::Status EnsureDuzoWorkDir();

// Opens the work directory itself (O_DIRECTORY|O_NOFOLLOW); the caller owns
// the descriptor. Everything root writes inside the duzo-owned directory is
// written relative to it, so a link planted there cannot steer the write.
base::Result<int> OpenDuzoWorkDir();

// Opens the directory rel (components separated by "/") below dirfd,
// refusing a link at every step; the caller owns the descriptor.
base::Result<int> OpenDirBelow(int dirfd, std::string_view rel);

// Writes content to name inside dirfd with mode (and owner, when given): a
// new file is created; a plain file with a single link is rewritten in
// place; a link, a hard-linked file or anything else there fails and is
// left untouched.
base::Status WriteFileAt(int dirfd, const std::string& name, std::string_view content, mode_t mode,
                         std::optional<Credential> owner = std::nullopt);

// Removes name below parent with everything in it, never following a link.
void RemoveTreeAt(int parent, const std::string& name);

// True for a name usable as one file of a bundle: 1 to 255 bytes, not "."
// or "..", without "/", "\" or "..".
bool SafeBundleName(std::string_view name);

// Stages the files, in order, into a new "bundle-*" directory below the work
// directory's "runs", owned by duzo, files mode 0644. A refused name or a
// failed write removes the new directory.
base::Result<StagedBundle> StageDuzoBundle(const std::vector<BundleFile>& files);

// The staging itself, below any runs directory; with a credential, the
// directory and its files are handed to it.
base::Result<StagedBundle> StageBundleInto(const std::string& runs_dir, const std::vector<BundleFile>& files,
                                           std::optional<Credential> owner);

}  // namespace quorvance::duzo

/*
 * Holds the built-in path lists as constant arrays and turns them into two name-to-list maps, one
 * for trust and one for quarantine. Each map is built on the first call of its accessor and shared
 * by reference from then on. The trust map is assembled in steps because one profile extends
 * another, and the list of names is gathered from both maps.
 */
#include "daemon/profiles.h"

#include <algorithm>

namespace quorvance::daemon {
namespace {

// Rows are literal paths, so a program reached under two directories has a row for each, as bash
// has under /usr/bin and /bin.
const char* const kClaudeCode[] = {
    "/usr/bin/bash", "/bin/bash", "/usr/bin/sh", "/bin/sh", "/usr/bin/dash", "/bin/dash", "/usr/bin/node",
    "/usr/local/bin/node", "/usr/bin/nodejs", "/usr/bin/ls", "/bin/ls", "/usr/bin/cat", "/bin/cat",
    "/usr/bin/head", "/usr/bin/tail", "/usr/bin/pwd", "/bin/pwd", "/usr/bin/dirname", "/usr/bin/basename",
    "/usr/bin/file", "/usr/bin/stat", "/usr/bin/du", "/usr/bin/df", "/usr/bin/ps", "/usr/bin/env",
    "/usr/bin/which", "/usr/bin/echo", "/bin/echo", "/usr/bin/printf", "/usr/bin/realpath", "/usr/bin/readlink",
    "/usr/bin/grep", "/bin/grep", "/usr/bin/sed", "/bin/sed", "/usr/bin/awk", "/usr/bin/cut", "/usr/bin/sort",
    "/usr/bin/uniq", "/usr/bin/wc", "/usr/bin/tr", "/usr/bin/tee", "/usr/bin/find", "/bin/find",
    "/usr/local/bin/rg", "/usr/bin/rg", "/usr/local/bin/fd", "/usr/bin/fd", "/usr/local/bin/bat", "/usr/bin/bat",
    "/usr/bin/git", "/usr/bin/dpkg", "/usr/bin/dpkg-query", "/usr/bin/apt-cache", "/usr/bin/uname",
    "/usr/bin/whoami", "/usr/bin/id", "/usr/bin/hostname", "/usr/bin/lsblk", "/usr/bin/free", "/usr/bin/uptime",
    "/usr/bin/locale", "/usr/bin/locale-check", "/usr/bin/dircolors", "/usr/bin/tput", "/usr/bin/tset",
    "/usr/bin/clear", "/usr/bin/tty", "/usr/bin/stty", "/usr/bin/groups", "/usr/bin/getconf", "/usr/bin/base64",
    "/usr/bin/base32", "/usr/bin/od", "/usr/bin/xxd", "/usr/bin/hexdump", "/usr/bin/claude",
    "/usr/local/bin/claude", "/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/urandom",
    "/dev/random",
};

// Holds only rows that kClaudeCode lacks: they are appended without a duplicate check, so a path
// in both arrays would appear twice in "pi".
const char* const kPiExtra[] = {
    "/usr/local/bin/quorvance", "/usr/bin/quorvance", "/usr/bin/fdfind", "/usr/bin/ripgrep", "/usr/local/bin/pi",
    "/usr/bin/pi",
};

const char* const kDuzo[] = {"/usr/bin/duzo", "/usr/local/bin/duzo"};

// The /root and /home trees are listed separately, so a new credential file needs a row in each
// tree where it should be covered.
const char* const kDevQuarantine[] = {
    "/root/.aws/credentials",
    "/root/.aws/config",
    "/root/.kube/config",
    "/root/.docker/config.json",
    "/root/.gcloud/application_default_credentials.json",
    "/home/*/.aws/credentials",
    "/home/*/.aws/config",
    "/home/*/.kube/config",
    "/home/*/.docker/config.json",
    "/home/*/.gcloud/application_default_credentials.json",
    "/home/*/.config/gcloud/application_default_credentials.json",
    "/root/.env",
    "/root/.env.*",
    "/root/.envrc",
    "/home/*/.env",
    "/home/*/.env.*",
    "/home/*/.envrc",
    "/root/.ssh/id_rsa",
    "/root/.ssh/id_ed25519",
    "/root/.ssh/id_ecdsa",
    "/root/.ssh/id_dsa",
    "/root/.ssh/id_*",
    "/root/.ssh/*_rsa",
    "/root/.ssh/*_ed25519",
    "/home/*/.ssh/id_rsa",
    "/home/*/.ssh/id_ed25519",
    "/home/*/.ssh/id_ecdsa",
    "/home/*/.ssh/id_dsa",
    "/home/*/.ssh/id_*",
    "/home/*/.ssh/*_rsa",
    "/home/*/.ssh/*_ed25519",
    "/root/.gnupg/secring.gpg",
    "/root/.gnupg/private-keys-v1.d/*",
    "/home/*/.gnupg/secring.gpg",
    "/home/*/.gnupg/private-keys-v1.d/*",
    "/root/.netrc",
    "/root/.npmrc",
    "/root/.pypirc",
    "/root/.gem/credentials",
    "/root/.git-credentials",
    "/home/*/.netrc",
    "/home/*/.npmrc",
    "/home/*/.pypirc",
    "/home/*/.gem/credentials",
    "/home/*/.git-credentials",
};

// N is deduced from the array, so no row count has to be kept in step by hand.
template <size_t N>
std::vector<std::string> list(const char* const (&rows)[N]) {
  return std::vector<std::string>(std::begin(rows), std::end(rows));
}

ProfileTable buildProfiles() {
  ProfileTable t;
  // Must be filled before "pi" copies it: indexing a missing key would create an empty list,
  // leaving "pi" with its 6 extra rows alone.
  t["claude-code"] = list(kClaudeCode);
  // "pi" is its own copy: the claude-code rows, then pi's own.
  std::vector<std::string> pi = t["claude-code"];
  // Appending keeps the shared rows as an unbroken prefix: 85 rows plus 6 make 91.
  for (const char* p : kPiExtra) pi.emplace_back(p);
  t["pi"] = std::move(pi);
  t["duzo"] = list(kDuzo);
  return t;
}

}  // namespace

const ProfileTable& BuiltinProfiles() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // reference stays valid until static objects are destroyed at exit.
  static const ProfileTable table = buildProfiles();
  return table;
}

const ProfileTable& BuiltinQuarantineProfiles() {
  static const ProfileTable table = {{"dev-quarantine", list(kDevQuarantine)}};
  return table;
}

std::vector<std::string> profileNames() {
  std::vector<std::string> names;
  for (const auto& [name, _] : BuiltinProfiles()) names.push_back(name);
  for (const auto& [name, _] : BuiltinQuarantineProfiles()) names.push_back(name);
  // Each map is already in key order, but the joined list is not: claude-code, duzo, pi,
  // dev-quarantine becomes claude-code, dev-quarantine, duzo, pi.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvance::daemon

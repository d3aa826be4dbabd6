/*
 * Writes the daemon's bound addresses as a small JSON record and chooses the address a client
 * dials. The Client functions take the flag's value when it is set, then a usable record, then a
 * fallback. FindDaemonAddresses gathers the places to look and hands them to FindIn, which tries
 * them through ReadRecord; there the file and its folders must pass the ownership checks before
 * parse sees the contents. Reasons for turning a record down collect in the caller's why string,
 * which ClientBroker puts in its note.
 */
#include "clicfg/addresses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace quorvance::clicfg {

namespace {
constexpr size_t kMaxFile = 4096;

// A field that is missing or not text stays empty and does not fail the record: {"broker": 5}
// gives a record with an empty broker. Callers must therefore test the address they want for
// emptiness.
std::optional<DaemonAddresses> parse(const std::string& data) {
  if (data.size() > kMaxFile) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return std::nullopt;
    DaemonAddresses a;
    if (auto it = j.find("broker"); it != j.end() && it->is_string()) a.broker = it->get<std::string>();
    if (auto it = j.find("auth"); it != j.end() && it->is_string()) a.auth = it->get<std::string>();
    if (auto it = j.find("noise"); it != j.end() && it->is_string()) a.noise = it->get<std::string>();
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reasons are joined with "; " so that several rejected places can be reported together. A null
// why means the caller wants none.
void say(std::string* why, std::string text) {
  if (!why) return;
  if (!why->empty()) *why += "; ";
  *why += text;
}

// Every folder from dir up to the root may be changed only by root or by
// owner: otherwise someone else could put another file in the record's place.
bool foldersHeld(const std::string& dir, uid_t owner, std::string* bad) {
  char real[PATH_MAX];
  // Symbolic links are resolved first, so the climb below goes through the folders that really
  // hold the file.
  if (!::realpath(dir.c_str(), real)) {
    *bad = dir + ": " + base::ErrnoText(errno);
    return false;
  }
  std::string d = real;
  for (;;) {
    struct stat st;
    if (::stat(d.c_str(), &st) != 0) {
      *bad = d + ": " + base::ErrnoText(errno);
      return false;
    }
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder only root, the folder's owner or an entry's owner may rename or remove
    // that entry. A root-owned folder with mode 1777 therefore passes, while the same folder with
    // mode 0777 is refused.
    bool fixed_entries = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if ((st.st_uid != 0 && st.st_uid != owner) || (others_write && !fixed_entries)) {
      *bad = fmt::format("folder {} may be changed by others than uid {}", d, owner);
      return false;
    }
    if (d == "/") return true;
    d = base::DirName(d);
  }
}

}  // namespace

base::Status WriteDaemonAddresses(const std::string& path, const DaemonAddresses& a) {
  nlohmann::json j = {{"broker", a.broker}, {"auth", a.auth}};
  // An empty noise address is left out of the file and reads back as empty.
  if (!a.noise.empty()) j["noise"] = a.noise;
  // Readable by the operator's own commands; nothing secret in it.
  return base::WriteFileAtomic(path, j.dump() + "\n", 0644);
}

std::optional<DaemonAddresses> ReadDaemonAddresses(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return parse(*data);
}

namespace detail {

std::optional<Recorded> ReadRecord(const std::string& path, bool allow_user, std::string* why) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is passed over silently here because FindIn adds its own "no record at" text.
    if (errno != ENOENT) say(why, path + ": " + base::ErrnoText(errno));
    return std::nullopt;
  }
  base::UniqueFd own(fd);
  struct stat st;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    say(why, path + ": not a regular file");
    return std::nullopt;
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && !(allow_user && st.st_uid == me)) {
    say(why, fmt::format("{}: owned by uid {}, not {}", path, st.st_uid, allow_user && me != 0 ? "root or this user" : "root"));
    return std::nullopt;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > static_cast<off_t>(kMaxFile)) {
    say(why, path + ": writable by others or too large");
    return std::nullopt;
  }
  std::string bad;
  if (!foldersHeld(base::DirName(path), st.st_uid, &bad)) {
    say(why, path + ": " + bad);
    return std::nullopt;
  }
  // One byte more than the recorded size lets growth since fstat show: a file that had 4096 bytes
  // can then yield 4097, which parse refuses.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  auto a = parse(data);
  if (!a) {
    say(why, path + ": not a record of addresses");
    return std::nullopt;
  }
  return Recorded{.addrs = std::move(*a), .owner = st.st_uid, .path = path};
}

std::optional<Recorded> FindIn(const std::string& state_env, const std::string& system_dir,
                               const std::string& published, std::string* why) {
  // A named state directory is final: when it holds no usable record, the system places are not
  // tried.
  if (!state_env.empty()) {
    // A state directory the user names is the user's own choice: a daemon
    // the user runs there records as the user.
    std::string p = paths::Clean(base::JoinPath(state_env, kAddressesFile));
    if (auto r = ReadRecord(p, true, why)) return r;
    say(why, "no record at " + p);
    return std::nullopt;
  }
  std::string p = paths::Clean(base::JoinPath(system_dir, kAddressesFile));
  if (auto r = ReadRecord(p, false, why)) return r;
  // The reasons from the first place stay in why even when this second one succeeds, so a filled
  // why does not mean failure.
  if (auto r = ReadRecord(published, false, why)) return r;
  say(why, fmt::format("no record at {} or {}", p, published));
  return std::nullopt;
}

}  // namespace detail

std::optional<Recorded> FindDaemonAddresses(std::string* why) {
  const char* env = std::getenv("QUORVANCE_STATE_DIR");
  return detail::FindIn(env ? env : "", std::string(kSystemStateDir), std::string(kPublishedAddresses), why);
}

BrokerTarget ClientBroker(const std::string& flag_value, bool flag_set, const std::string& fallback) {
  if (flag_set) return BrokerTarget{.addr = flag_value};
  std::string why;
  auto r = FindDaemonAddresses(&why);
  if (r && !r->addrs.broker.empty()) {
    return BrokerTarget{.addr = r->addrs.broker, .owner = r->owner, .recorded = true};
  }
  // The record was usable but has an empty broker, so this text takes the place of the reasons
  // gathered during the search.
  if (r) why = r->path + " names no broker (the daemon's broker is not listening)";
  return BrokerTarget{.addr = fallback,
                      .owner = 0,
                      .note = fmt::format("no usable record of the running daemon's addresses ({}); using the launch "
                                          "file's broker address {}",
                                          why, fallback)};
}

BrokerTarget ClientAuth(const std::string& flag_value, bool flag_set, const std::string& fallback) {
  if (flag_set) return BrokerTarget{.addr = flag_value};
  if (auto r = FindDaemonAddresses(); r && !r->addrs.auth.empty()) {
    return BrokerTarget{.addr = r->addrs.auth, .owner = r->owner, .recorded = true};
  }
  return BrokerTarget{.addr = fallback, .owner = 0};
}

std::string DialAddr(std::string addr) {
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  if (addr.starts_with("0.0.0.0:")) return "127.0.0.1" + addr.substr(7);
  return addr;
}

std::string ClientAuthAddr(const std::string& flag_value, bool flag_set) {
  // The flag's value doubles as the fallback. Only the address is returned; a caller that must
  // check the listener's owner needs ClientAuth itself.
  return ClientAuth(flag_value, flag_set, flag_value).addr;
}

std::string ClientBrokerAddr(const std::string& flag_value, bool flag_set) {
  if (flag_set) return flag_value;
  if (auto r = FindDaemonAddresses(); r && !r->addrs.broker.empty()) return r->addrs.broker;
  return flag_value;
}

std::string ClientBrokerURL(const std::string& flag_value, bool flag_set) {
  if (flag_set) return flag_value;
  // An empty flag value is passed so that an empty result can only mean no recorded broker. The
  // record holds host:port, hence the added scheme, while flag_value is returned as it stands.
  std::string recorded = ClientBrokerAddr("", false);
  return recorded.empty() ? flag_value : "http://" + recorded;
}

}  // namespace quorvance::clicfg

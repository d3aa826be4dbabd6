/*
 * Sets up one rqlite node on this machine as a systemd service and keeps track of the progress.
 * Enable checks a request and starts a thread, which fetches the program, writes credentials,
 * certificate and unit, starts the service and waits for an answer; Probe reports the state
 * meanwhile. State, steps, error, url and the thread handle are shared under mu_. A caller that
 * removes the node puts the work between BeginTeardown and EndTeardown, and Enable refuses until
 * the latter has run.
 */
#include "memory/host/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "hostdeploy/hostdeploy.h"
#include "transport/mux/frame.h"

namespace quorvance::memory::host {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kHostUnavailable = R"({"error":"memory-host manager unavailable"})";
// A fixed text, because it is sent when encoding itself has failed.
constexpr std::string_view kHostMarshalFailed = R"({"error":"reply marshal failed"})";

std::string encodeHostReply(const OJson& j) {
  try {
    // Command output can hold bytes that are not UTF-8. The replace handler swaps them for a
    // replacement character, where the default would throw and lose the whole message.
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(kHostMarshalFailed);
  }
}

std::string hostError(std::string_view msg) { return encodeHostReply(OJson{{"error", msg}}); }

// Names the build setting that pins an archive's digest: without it the
// download is never kept.
std::string unpinned(std::string_view archive, std::string_view setting) {
  return fmt::format("this build pins no SHA-256 digest for {} (build setting {})", archive, setting);
}

// At most n bytes of s, its beginning and its end kept around "…": the
// label leads an error, the cause usually closes a command's output.
std::string capHostError(std::string_view s, size_t n) {
  // Beyond this point n must be at least 3, the size of the gap, or the unsigned subtractions
  // wrap.
  if (s.size() <= n) return std::string(s);
  constexpr std::string_view kGap = "…";
  // For 200 ASCII bytes and n = 103, head is 50 and from is 150, giving 50 + 3 + 50 bytes. A cut
  // inside a UTF-8 character moves back to that character's first byte.
  size_t head = (n - kGap.size()) / 2;
  while (head > 0 && (static_cast<unsigned char>(s[head]) & 0xC0) == 0x80) --head;
  // The tail gets whatever room the head gave up. Its own cut moves forward, so the result may be
  // shorter than n but not longer.
  size_t from = s.size() - (n - kGap.size() - head);
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return std::string(s.substr(0, head)) + std::string(kGap) + std::string(s.substr(from));
}

bool isIPv4(const std::string& s) {
  // inet_pton takes just the full four-part form, so "127.1" is not an address here.
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A host name (labels of letters, digits and inner "-", at most 253 bytes)
// or an IP literal; IPv6 comes back bracketed, as host:port texts need it.
// The domain goes into the root unit's command line, where anything else
// could add arguments.
std::optional<std::string> checkHostDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return std::nullopt;
  std::string inner(d);
  // Brackets are taken off so that "::1" and "[::1]" both come back as "[::1]".
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  // A host name has no colon, so this is IPv6 or invalid; "host:4001" is refused here.
  if (inner.find(':') != std::string::npos) {
    if (!isIPv6(inner)) return std::nullopt;
    return "[" + inner + "]";
  }
  if (isIPv4(inner)) return inner;
  // Splits the text as given, not the unbracketed one, so a bracketed name such as "[host]" fails
  // on its brackets. An empty label, as in "a..b", fails too.
  for (const auto& label : base::Split(d, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    // Unsigned, because isalnum is undefined for negative values.
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return std::nullopt;
    }
  }
  return std::string(d);
}

// The user name goes into the unit's command line without escaping, so this character set must
// stay free of blanks, quotes, "%", "$" and backslashes.
bool checkHostUser(std::string_view u) {
  if (u.empty() || u.size() > 64) return false;
  for (unsigned char c : u) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// An http(s) URL of printable ASCII without blanks or quotes.
bool checkJoinAddress(std::string_view j) {
  std::string_view rest;
  if (j.starts_with("https://")) {
    rest = j.substr(8);
  } else if (j.starts_with("http://")) {
    rest = j.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : j) {
    // A blank or quote would change how systemd splits the command line. "%", "$" and "\" are
    // allowed because systemdLiteral doubles them later.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '`') return false;
  }
  return true;
}

// systemd reads "%" as a specifier, "$" as a variable and "\" as an escape
// in a command line: doubled, each reaches the program as itself.
std::string systemdLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    // "a%b" becomes "a%%b", which systemd turns back into "a%b".
    if (c == '%' || c == '$' || c == '\\') out += c;
    out += c;
  }
  return out;
}

// Written whole and synced with its folder, with mode: a host answered as
// set up survives a crash with every file it wrote, and a link at the path
// is replaced, never followed.
base::Status writeHostFile(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

// The members of an enable request; any member of the wrong type leaves
// them all zero, as an undecodable request does.
struct RawEnable {
  int64_t port = 0, raft_port = 0;
  std::string domain, user, pass, join;
};

RawEnable decodeEnable(std::string_view payload) {
  RawEnable r;
  try {
    auto j = nlohmann::json::parse(payload);
    if (!j.is_object()) return {};
    // Both helpers return false only for a wrong type; an absent or null member keeps its default
    // and counts as success.
    auto num = [&](const char* k, int64_t* out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      // A port written as 4001.0 is a float to the parser and counts as the wrong type.
      if (!it->is_number_integer()) return false;
      *out = it->get<int64_t>();
      return true;
    };
    auto text = [&](const char* k, std::string* out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (!num("port", &r.port) || !num("raftPort", &r.raft_port) || !text("domain", &r.domain) ||
        !text("user", &r.user) || !text("pass", &r.pass) || !text("join", &r.join)) {
      // Dropping the values already read makes one bad member fail the whole request: a numeric
      // "user" next to a good port is answered with "invalid port".
      return {};
    }
  } catch (const std::exception&) {
    return {};
  }
  return r;
}

// Checked as 64-bit values, so a huge number is refused before it is narrowed to int.
bool inPortRange(int64_t p) { return p >= 1 && p <= 65535; }

// The downloads run through a shell that stops at the first failing
// command; paths, address and digest come in as positional parameters, so
// nothing of them is shell syntax.
constexpr std::string_view kRqliteScript = R"(set -e
cd "$1"
archive="$2"
trap 'rm -rf rq.tgz "${archive%.tar.gz}"' EXIT
if ! command -v tar >/dev/null 2>&1; then
  { command -v dnf >/dev/null 2>&1 && dnf install -y tar; } ||
    { command -v yum >/dev/null 2>&1 && yum install -y tar; } ||
    { command -v apt-get >/dev/null 2>&1 && apt-get update && apt-get install -y tar; } ||
    { command -v apk >/dev/null 2>&1 && apk add --no-cache tar; } ||
    { echo "no package manager could install tar" >&2; exit 1; }
fi
curl -fsSL --proto '=https' -o rq.tgz "$3"
got=$(sha256sum rq.tgz | cut -d ' ' -f 1)
if [ "$got" != "$4" ]; then
  echo "$archive: SHA-256 $got, want $4" >&2
  exit 1
fi
tar -xzf rq.tgz
install -m 0755 "${archive%.tar.gz}/rqlited" ./rqlited
)";

// Downloads straight to the final path, so after a failure the caller has to delete the file, or
// the next deploy would take it as complete.
constexpr std::string_view kVecScript = R"(set -e
curl -fsSL --proto '=https' -o "$1" "$2"
got=$(sha256sum "$1" | cut -d ' ' -f 1)
if [ "$got" != "$3" ]; then
  echo "$4: SHA-256 $got, want $3" >&2
  exit 1
fi
)";

}  // namespace

// The values are fixed when the program is built. An empty digest turns that download off.
Downloads PinnedDownloads() {
  return Downloads{.rqlite_url = QV_RQLITE_URL,
                   .rqlite_sha256 = QV_RQLITE_SHA256,
                   .vec_url = QV_SQLITE_VEC_URL,
                   .vec_sha256 = QV_SQLITE_VEC_SHA256};
}

base::Result<EnableRequest> ParseEnable(std::string_view payload) {
  RawEnable raw = decodeEnable(payload);
  if (!inPortRange(raw.port)) return base::Fail("invalid port");
  if (raw.user.empty() || raw.pass.empty()) return base::Fail("basic-auth user + pass required");
  // Port 4001 gives raft port 4002. A value out of range, such as 0 or 70000, is replaced in the
  // same way as an absent one.
  if (!inPortRange(raw.raft_port)) raw.raft_port = raw.port + 1;
  // The port after 65535 is none.
  if (!inPortRange(raw.raft_port)) return base::Fail("invalid port");
  EnableRequest r{.port = static_cast<int>(raw.port), .raft_port = static_cast<int>(raw.raft_port)};
  // A domain of blanks counts as none and leaves r.domain empty, which later reads as localhost.
  std::string domain(base::TrimSpace(raw.domain));
  if (!domain.empty()) {
    auto d = checkHostDomain(domain);
    if (!d) return base::Fail("invalid domain");
    r.domain = *d;
  }
  if (!checkHostUser(raw.user)) return base::Fail("invalid user");
  r.user = raw.user;
  // Not restricted like the user name, as it goes only into the JSON credentials file and not onto
  // a command line.
  r.pass = raw.pass;
  r.join = std::string(base::TrimSpace(raw.join));
  if (!r.join.empty() && !checkJoinAddress(r.join)) return base::Fail("invalid join address");
  return r;
}

std::string HostName() {
  // Zeroed, with the last byte held back from gethostname, so a cut name still ends in a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Builds the unit from parts that must already be checked: ParseEnable limits domain, user and
// join to text that fits on one command line. Only join is escaped here.
std::string RqliteUnit(std::string_view node_dir, int port, int raft_port, std::string_view domain,
                       std::string_view user, std::string_view join, std::string_view ext,
                       std::string_view hostname) {
  std::string node_id(domain);
  // Node ids must differ within a cluster, and "localhost" would be the same on each machine, so
  // the machine's own name is used. With no domain and host name "n7", the id is "n7" and the
  // advertised address is "localhost".
  if (domain.empty() || domain == "localhost") node_id = hostname.empty() ? "node1" : std::string(hostname);
  std::string adv(domain);
  if (domain.empty() || domain == "0.0.0.0") adv = "localhost";
  std::string joining, extension;
  // The nodes use self-signed certificates, so verification between them is turned off.
  if (!join.empty()) joining = fmt::format(" -join {} -join-as {} -node-no-verify", systemdLiteral(join), user);
  if (!ext.empty()) extension = fmt::format(" -extensions-path {}", ext);
  // Fields are taken by number because several repeat. The optional parts bring their own leading
  // blank, so they leave no gap when empty.
  return fmt::format(
      "[Unit]\n"
      "Description=quorvance durable-agent memory cluster (rqlite)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={0}/rqlited -http-addr 0.0.0.0:{1} -http-adv-addr {3}:{1} -raft-addr 0.0.0.0:{4} "
      "-raft-adv-addr {3}:{4} -http-cert {0}/cert.pem -http-key {0}/key.pem -auth {0}/users.json "
      "-node-id {2}{5}{6} {0}/data\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      node_dir, port, node_id, adv, raft_port, joining, extension);
}

base::Status WriteMemoryHostBundle(const std::string& node_dir, std::string_view domain, std::string_view user,
                                   std::string_view pass, bool joining) {
  if (auto st = base::MakeDirs(node_dir, 0700, true); !st) return st;
  const std::string users = base::JoinPath(node_dir, "users.json");
  // A node that re-enables without joining keeps the credentials it has; a
  // joining one takes the cluster's.
  if (joining || !base::FileExists(users)) {
    // rqlite's auth file is an array of accounts; this one holds a single account with full
    // permissions.
    nlohmann::ordered_json j = nlohmann::ordered_json::array(
        {{{"username", user}, {"password", pass}, {"perms", nlohmann::ordered_json::array({"all"})}}});
    if (auto st = writeHostFile(users, j.dump(), 0600); !st) return st;
  }
  const std::string cert = base::JoinPath(node_dir, "cert.pem");
  // An existing certificate is kept, so clients that were given it can still connect. A new domain
  // adds no name to it.
  if (!base::FileExists(cert)) {
    std::vector<std::string> names = {"localhost", "127.0.0.1"};
    std::string name(domain);
    // The brackets belong to host:port texts; a certificate names the bare address.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (!name.empty() && name != "localhost" && name != "127.0.0.1") names.push_back(name);
    auto made = GenSelfSignedCert(names);
    if (!made) return base::Fail(made.error());
    if (auto st = writeHostFile(cert, made->first, 0600); !st) return st;
    if (auto st = writeHostFile(base::JoinPath(node_dir, "key.pem"), made->second, 0600); !st) return st;
  }
  return {};
}

// Polls until the node answers, the limit passes or ctx ends. With a limit of zero no request is
// made and the result is the failure below.
base::Status WaitRqliteAlive(const base::Context& ctx, int port, base::Duration limit, base::Duration pause) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Any answer, whatever its status: the node is up.
    if (hostdeploy::LocalHTTPSStatus(ctx, port, "/status") != 0) return {};
    // The pause ends early when ctx does, so a cancelled deploy does not sit it out.
    if (ctx.WaitFor(pause)) return base::Fail(ctx.Err());
  }
  return base::Fail(fmt::format("rqlite not answering on :{}", port));
}

// Reads back the first account that WriteMemoryHostBundle stored. A member that is absent or not a
// string leaves its field empty without an error, so callers must allow for empty values.
base::Result<Credential> ReadMemoryHostCred(const std::string& node_dir) {
  auto data = base::ReadFile(base::JoinPath(node_dir, "users.json"));
  if (!data) return base::Fail(data.error());
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_array() || j.empty() || !j[0].is_object()) return base::Fail("memory-host: no credential");
    Credential c;
    if (auto it = j[0].find("username"); it != j[0].end() && it->is_string()) c.user = it->get<std::string>();
    if (auto it = j[0].find("password"); it != j[0].end() && it->is_string()) c.pass = it->get<std::string>();
    return c;
  } catch (const std::exception&) {
    return base::Fail("memory-host: no credential");
  }
}

Manager::Manager(base::Context ctx, const base::Logger& logger, Options opts)
    : ctx_(std::move(ctx)), log_(logger.Component("memory-host")), opts_(std::move(opts)) {}

// The deploy thread uses this object, so it has to finish before the members go away.
Manager::~Manager() { Stop(); }

// The thread is moved out under the lock and joined outside it, because deploy takes mu_ to record
// steps and joining under the lock would deadlock. A second call finds no thread to join.
void Manager::Stop() {
  std::jthread deploy;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that Enable holds, so no deploy can start after this one is taken
    // away.
    stopped_ = true;
    cancel_deploy_();
    deploy = std::move(deploy_thread_);
  }
  if (deploy.joinable()) deploy.join();
}

std::string Manager::Probe() {
  std::lock_guard lock(mu_);
  // Stays null, not an empty array, until a step has been recorded.
  OJson steps = nullptr;
  if (!steps_.empty()) steps = OJson(std::vector<std::string>(steps_.begin(), steps_.end()));
  // "installed" is looked up on disk each time, so a program left by an earlier process shows even
  // while state is empty.
  return encodeHostReply(OJson{{"error", err_},
                               {"installed", base::FileExists(base::JoinPath(opts_.node_dir, "rqlited"))},
                               {"memMB", hostdeploy::TotalMemMB()},
                               {"state", state_},
                               {"steps", steps},
                               {"url", url_}});
}

// The flag in the result is true only when this call started a deploy; refusals and repeats give
// false. before_start runs with mu_ held, so it must not call back into this manager.
Manager::Enabled Manager::Enable(std::string_view payload, const std::function<base::Status()>& before_start) {
  auto req = ParseEnable(payload);
  if (!req) return {hostError(req.error().message()), false};
  std::unique_lock lock(mu_);
  if (stopped_) return {std::string(kHostUnavailable), false};
  if (tearing_) return {hostError("memory-host teardown in progress"), false};
  // One deploy at a time: a repeat while it runs starts nothing.
  if (state_ == "deploying") return {R"({"started":true})", false};
  // A node without its program and without a digest to fetch it by could
  // only fail after "started": refuse it now.
  if (opts_.downloads.rqlite_sha256.empty() && !base::FileExists(base::JoinPath(opts_.node_dir, "rqlited"))) {
    return {hostError("download rqlite: " + unpinned(kRqliteArchive, "QV_RQLITE_SHA256")), false};
  }
  // Runs after the checks and before the state changes, so its failure leaves the previous outcome
  // in view.
  if (before_start) {
    if (auto st = before_start(); !st) return {hostError(st.error().message()), false};
  }
  // Set under the lock before the thread exists, so a second Enable sees the deploy at once.
  state_ = "deploying";
  steps_.clear();
  err_.clear();
  port_ = req->port;
  // A child of the manager's context: it ends with that context, or alone through cancel_deploy_.
  auto [dctx, cancel] = base::WithCancel(ctx_);
  cancel_deploy_ = cancel;
  // The previous deploy set its outcome under mu_ as its last use of it:
  // the join only waits for its thread to exit.
  if (deploy_thread_.joinable()) deploy_thread_.join();
  // The request is moved into the thread, as the payload is gone once this returns.
  deploy_thread_ = std::jthread([this, dctx, r = std::move(*req)] { deploy(dctx, r); });
  return {R"({"started":true})", true};
}

void Manager::Step(std::string line) {
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, because the log line below still needs the text. The oldest steps are
    // dropped once the list is full.
    steps_.push_back(line);
    while (steps_.size() > kMaxSteps) steps_.pop_front();
  }
  log_.Info("memory-host deploy", {{"step", line}});
}

// State and error change under one lock, so Probe cannot show "failed" without its cause. The log
// gets the error uncut. Nothing here may take mu_ again afterwards, as Enable may then be joining
// this thread with the lock held.
void Manager::fail(std::string_view label, const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    state_ = "failed";
    err_ = capHostError(std::string(label) + ": " + err.message(), kMaxErrorBytes);
  }
  log_.Warn("memory-host deploy failed", {{"msg", label}, base::ErrAttr(err)});
}

// On true the caller must call EndTeardown later, or Enable keeps refusing. False means another
// teardown is under way, and ending it is up to its own caller.
bool Manager::BeginTeardown() {
  std::jthread deploy;
  {
    std::lock_guard lock(mu_);
    if (tearing_) return false;
    // Raised before the lock is released, so no new deploy can slip in while the old one is being
    // joined.
    tearing_ = true;
    // A deploy still running would go on installing what is being removed.
    cancel_deploy_();
    deploy = std::move(deploy_thread_);
  }
  // Joined outside the lock, which the deploy may still need to record its failure.
  if (deploy.joinable()) deploy.join();
  return true;
}

void Manager::EndTeardown() {
  std::lock_guard lock(mu_);
  // Also clears the "failed" state that the cancelled deploy left behind. tearing_ goes down under
  // the same lock, so the next Enable starts from an empty record.
  state_.clear();
  steps_.clear();
  url_.clear();
  err_.clear();
  tearing_ = false;
}

// Runs on the deploy thread. Parts already on disk are reused, so a repeat after a failure goes on
// from what is there. Optional parts just log their failures; a required one that fails ends the
// run through fail.
void Manager::deploy(const base::Context& ctx, const EnableRequest& r) {
  const std::string& dir = opts_.node_dir;
  const std::string data = base::JoinPath(dir, "data");
  // A node that has a unit keeps its data: the unit's node may be running,
  // and only a fresh node starts from nothing.
  if (r.join.empty() && !base::FileExists(opts_.unit_path)) {
    std::error_code ec;
    // A directory that does not exist is no error for remove_all. A real failure is logged and the
    // deploy goes on with the old data.
    std::filesystem::remove_all(data, ec);
    if (ec) log_.Warn("memory host: could not clear stale rqlite data", {{"err", ec.message()}});
  }
  if (auto st = base::MakeDirs(dir, 0700, true); !st) return fail("prepare dir", st.error());
  if (auto st = base::MakeDirs(data, 0700); !st) return fail("prepare dir", st.error());

  // The script installs rqlited as its last command, after the digest has matched, so an existing
  // file is not fetched again.
  if (!base::FileExists(base::JoinPath(dir, "rqlited"))) {
    Step("downloading rqlite…");
    // Enable accepts a missing digest when the program is there, but the file may have been
    // removed since.
    if (opts_.downloads.rqlite_sha256.empty()) {
      return fail("download rqlite", base::Error(unpinned(kRqliteArchive, "QV_RQLITE_SHA256")));
    }
    // The "sh" after the script becomes $0, so that dir is $1.
    if (auto st = hostdeploy::RunCmd(ctx, 360s,
                                     {"/bin/sh", "-c", std::string(kRqliteScript), "sh", dir,
                                      std::string(kRqliteArchive), opts_.downloads.rqlite_url,
                                      opts_.downloads.rqlite_sha256});
        !st) {
      return fail("download rqlite", st.error());
    }
  }
  Step("rqlite binary ready");

  const std::string vec = base::JoinPath(dir, "sqlite-vec.tar.gz");
  if (!base::FileExists(vec)) {
    Step("downloading sqlite-vec (KNN)…");
    // The extension is optional, so a missing digest is turned into a failed status and handled
    // like a failed download.
    base::Status st = opts_.downloads.vec_sha256.empty()
                          ? base::Fail(unpinned(kVecArchive, "QV_SQLITE_VEC_SHA256"))
                          : hostdeploy::RunCmd(ctx, 120s,
                                               {"/bin/sh", "-c", std::string(kVecScript), "sh", vec,
                                                opts_.downloads.vec_url, opts_.downloads.vec_sha256,
                                                std::string(kVecArchive)});
    // The file is removed because its mere presence counts as success, both just below and on the
    // next deploy.
    if (!st) {
      log_.Warn("sqlite-vec download failed; recall falls back to brute-force", {base::ErrAttr(st.error())});
      ::unlink(vec.c_str());
    }
  }
  // Empty leaves the extensions option out of the unit.
  std::string ext = base::FileExists(vec) ? vec : "";

  Step("generating TLS certificate…");
  // A cancel during the optional download shows up there as a mere warning, so it is checked again
  // before anything is written.
  if (ctx.Done()) return fail("write bundle", ctx.Err());
  if (auto st = WriteMemoryHostBundle(dir, r.domain, r.user, r.pass, !r.join.empty()); !st) {
    return fail("write bundle", st.error());
  }

  Step(fmt::format("opening firewall for ports {} + {}…", r.port, r.raft_port));
  // The firewall calls give no result to act on, so the deploy goes on whatever they did.
  hostdeploy::OpenFirewallPort(ctx, r.port, log_);
  hostdeploy::OpenFirewallPort(ctx, r.raft_port, log_);

  if (!r.join.empty()) Step("joining existing cluster…");
  Step("installing service…");
  // The last check before the unit exists. Once it does, later deploys treat the node's data as
  // worth keeping.
  if (ctx.Done()) return fail("write unit", ctx.Err());
  std::string unit = RqliteUnit(dir, r.port, r.raft_port, r.domain, r.user, r.join, ext, HostName());
  if (auto st = writeHostFile(opts_.unit_path, unit, 0644); !st) return fail("write unit", st.error());
  // systemd goes on using the unit it has loaded until it is told to read the files again.
  if (auto st = hostdeploy::RunCmd(ctx, 30s, {"systemctl", "daemon-reload"}); !st) {
    return fail("daemon-reload", st.error());
  }
  Step("starting rqlite…");
  const std::string name(kUnitName);
  // Starts the node and sets it to start at boot, but leaves one that is already running as it is,
  // hence the restart below.
  if (auto st = hostdeploy::RunCmd(ctx, 60s, {"systemctl", "enable", "--now", name}); !st) {
    return fail("start service", st.error());
  }
  // A node that was already running takes the new unit.
  (void)hostdeploy::RunCmd(ctx, 30s, {"systemctl", "restart", name});

  Step("waiting for rqlite to answer…");
  // The unit sets no Type, so systemd counts the service as started once its process is launched.
  // This is where a node that dies early, or a failed restart, comes to light.
  if (auto st = WaitRqliteAlive(ctx, r.port, opts_.health_limit, opts_.health_pause); !st) {
    return fail("health check", st.error());
  }
  std::string url = fmt::format("https://{}:{}", r.domain.empty() ? "localhost" : r.domain, r.port);
  {
    // Step is not used here because it takes mu_ itself. State, url and the final step must appear
    // together, and once state leaves "deploying" Enable may join this thread while holding mu_,
    // so nothing below may lock it again.
    std::lock_guard lock(mu_);
    state_ = "healthy";
    url_ = url;
    steps_.push_back("rqlite healthy ✓");
    while (steps_.size() > kMaxSteps) steps_.pop_front();
  }
  log_.Info("memory-host deploy", {{"step", "rqlite healthy ✓"}});
  log_.Info("memory harness deployed", {{"url", url}});
}

}  // namespace quorvance::memory::host

// Self-update against a local HTTPS release repository: the release list,
// the daily notice after `version`, and installing a release over a copy of
// the real binary, which only a checksum list signed by a trusted key may
// change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "runner.h"

namespace quorvance::it_update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One script with four modes: serve runs the repository, pub and sign work from the seed, zeros
// writes large archives.
const std::string kServer = std::string(QV_SOURCE_DIR) + "/tests/integration/release_server.py";
const std::string kPython = "/usr/bin/python3";

// PATH goes in first, so an entry of the same name in env replaces it. A process that can't be run
// fails the test without stopping it: the caller goes on with a default result.
base::RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                    const std::string& dir = "") {
  auto vars = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  for (auto& [k, v] : env) vars[k] = v;
  auto r = base::RunProcess(base::RunOptions{.argv = argv, .env = vars, .dir = dir, .timeout = 120s});
  EXPECT_TRUE(r) << argv[0] << ": " << r.error().message();
  return r.value_or(base::RunResult{});
}

// The release repository: a python TLS server over a directory.
class Repo {
 public:
  Repo() {
    (void)base::MakeDirs(root.Join("dl"), 0755);
    // The server is told where to write its port and its request log, both under root, and its
    // stderr goes to a file that the wait below prints if the server never comes up.
    pid_ = testing::Spawn({kPython, kServer, "serve", root.path(), root.Join("port"), root.Join("requests.log")}, {},
                          root.Join("server.err"));
    // The port file is the sign that the server is up, so the port is read only after this wait.
    EXPECT_TRUE(testing::Eventually([&] { return base::FileExists(root.Join("port")); }, 60s, 20ms))
        << base::ReadFile(root.Join("server.err")).value_or("");
    port_ = std::stoi(base::ReadFile(root.Join("port")).value_or("0"));
    pub = std::string(base::TrimSpace(run({kPython, kServer, "pub", kSeed}).out));
  }
  // A destructor's body runs before the members are destroyed, so the server is stopped while root
  // still exists.
  ~Repo() { testing::Terminate(pid_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Points the binary at this repository for the list, the downloads, the CA and the trusted key.
  // The home decides which update cache it sees: runs with the same home share one, a fresh home
  // starts with none.
  std::map<std::string, std::string> env(const base::TempDir& home) const {
    return {{"HOME", home.path()},
            {"QUORVANCE_STATE_DIR", home.Join("state")},
            {"QUORVANCE_RELEASES_URL", url() + "/api/releases"},
            {"QUORVANCE_DOWNLOAD_URL", url() + "/dl"},
            {"QUORVANCE_RELEASE_CA", root.Join("cert.pem")},
            {"QUORVANCE_RELEASE_KEYS", pub}};
  }
  // May be called again while the server runs; tests swap the list between two commands. ASSERT_
  // macros return from the function they stand in, which is why these helpers are void and those
  // that return a value use EXPECT_.
  void SetReleases(const json& j) const { ASSERT_TRUE(base::WriteFileAtomic(root.Join("releases.json"), j.dump(), 0644)); }
  // Keyed by request path. The tests use "redirect" to send a download elsewhere and
  // "claim_length" to announce a false size.
  void SetSpecials(const json& j) const { ASSERT_TRUE(base::WriteFileAtomic(root.Join("specials.json"), j.dump(), 0644)); }
  // Publishes a tag: the archive, its checksum list made by sha256sum and,
  // unless sig is given, a signature by the repository's key.
  void Publish(const std::string& tag, const std::string& archive, std::optional<std::string> sig = std::nullopt,
               const std::string& extra_sums = "") const {
    std::string dir = root.Join("dl/" + tag);
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    std::string asset = "quorvance-" + tag + "-linux-amd64.tar.gz";
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + asset, archive, 0644));
    // Runs inside dir so that the list names the bare asset, as in "<digest>
    // *quorvance-v3.14.0-linux-amd64.tar.gz", with no directory in front.
    auto sums = run({"sha256sum", "--binary", asset}, {}, dir);
    ASSERT_TRUE(sums.ok());
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/checksums.sha256", sums.out + extra_sums, 0644));
    // Only nullopt asks for a signature; an empty string counts as given and leaves an empty .sig
    // file. Signing reads the list from disk after extra_sums was added, so the signature covers
    // the padding too.
    if (!sig) sig = run({kPython, kServer, "sign", kSeed, dir + "/checksums.sha256"}).out;
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/checksums.sha256.sig", *sig, 0644));
  }
  // The request log in order, one entry per line. A log that can't be read counts as no requests.
  std::vector<std::string> Requests() const {
    auto text = base::ReadFile(root.Join("requests.log")).value_or("");
    std::vector<std::string> out;
    for (const auto& l : base::Split(text, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  base::TempDir root;
  std::string pub;
  // Both pub and the signatures made by Publish come from this one seed, which is why they match.
  static constexpr const char* kSeed = "0101010101010101010101010101010101010101010101010101010101010101";

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A gzip tar made by tar from files under a fresh directory.
std::string archiveOf(const base::TempDir& dir, const std::string& name,
                      const std::function<void(const std::string& root)>& fill, const std::string& gzip = "gzip -1") {
  std::string root = dir.Join(name);
  EXPECT_TRUE(base::MakeDirs(root, 0755));
  fill(root);
  std::string out = dir.Join(name + ".tar.gz");
  // The second "sh" becomes $0, so root is $1 and out is $2 and neither path needs quoting in the
  // script. The gzip command is spliced in as text so that it can carry options. Packing "." gives
  // entry names that start with "./".
  auto r = run({"sh", "-c", "tar -C \"$1\" -cf - . | " + gzip + " > \"$2\"", "sh", root, out});
  EXPECT_TRUE(r.ok()) << r.err;
  return base::ReadFile(out).value_or("");
}

// A gzip tar of files of zeros ("name=bytes" each), at any size in well
// under a second: tar and gzip take many seconds over a gigabyte.
std::string zerosArchive(const base::TempDir& dir, const std::string& name, std::vector<std::string> entries) {
  std::string out = dir.Join(name + ".tar.gz");
  entries.insert(entries.begin(), {kPython, kServer, "zeros", out});
  EXPECT_TRUE(run(entries).ok());
  return base::ReadFile(out).value_or("");
}

// A small script in place of a real release: running the installed file shows at once whether it
// was replaced.
const std::string kNewBinary = "#!/bin/sh\necho \"quorvance v3.14.0\"\n";

TEST(Update, CheckListsSectionsAndTheApplyLine) {
  Repo repo;
  base::TempDir home;
  // The running binary is v3.13.1, so this list has one newer and one older release. The draft and
  // the prerelease have the highest numbers and must still not be offered, and one tag carries a
  // terminal escape sequence.
  repo.SetReleases(json::array({
      {{"tag_name", "v3.14.0"}, {"published_at", "2026-12-01T10:00:00+02:00"}, {"name", "x"}},
      {{"tag_name", "v9.0.0"}, {"draft", true}},
      {{"tag_name", "v8.0.0"}, {"prerelease", true}},
      {{"tag_name", "nightly\x1b[2J"}, {"published_at", "2026-12-02T00:00:00Z"}},
      {{"tag_name", "v3.13.1"}, {"published_at", "2026-11-01T00:00:00Z"}},
      {{"tag_name", "v3.13.0"}, {"published_at", "2026-10-01T00:00:00Z"}},
  }));
  auto r = run({testing::kBinary, "update", "check"}, repo.env(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Current version : v3.13.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Newest release  : v3.14.0   (released 2026-12-01)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Install method  : tarball"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Newer (1):\n  v3.14.0   (2026-12-01)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTo upgrade to v3.14.0:\n  quorvance update --apply v3.14.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nOlder (1) — available for downgrade:\n  v3.13.0   (2026-10-01)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nOther tags (1):\n  nightly\\u001b[2J   (2026-12-02)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("| sh"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  auto cache = json::parse(base::ReadFile(home.Join(".cache/quorvance/update-check.json")).value_or("{}"));
  EXPECT_EQ(cache["latest_tag"], "v3.14.0");
  // One fetch serves both the printed sections and the cache file.
  EXPECT_EQ(repo.Requests(), std::vector<std::string>{"/api/releases?per_page=50"});

  // A non-version tag first in the list is shown, never recommended.
  repo.SetReleases(json::array({{{"tag_name", "latest"}}, {{"tag_name", "v3.13.0"}}}));
  // The cache in this home still names v3.14.0, so this answer shows that `update check` asks the
  // server again rather than reading the cache.
  r = run({testing::kBinary, "update", "check"}, repo.env(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("You're on the newest release.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--apply latest"), std::string::npos) << r.out;

  // The expected text is a prefix, because a failed GET goes on with a URL whose port changes from
  // run to run. The second reply is a string of 5 MiB, which fails at the download, before any
  // decoding.
  struct Bad {
    json releases;
    std::string err;
  } bad[] = {
      {json{{"tag_name", "v1.0.0"}}, "quorvance update: fetch releases: decode releases: not an array of releases\n"},
      {json(std::string(5 << 20, 'x')), "quorvance update: fetch releases: releases API: GET "},
      {json::array(), "quorvance update: no releases found\n"},
  };
  for (const auto& c : bad) {
    repo.SetReleases(c.releases);
    // The home still holds a cache from the good checks above; a bad reply must fail all the same,
    // not fall back on it.
    r = run({testing::kBinary, "update", "check"}, repo.env(home));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST(Update, VersionNoticeOncePerDay) {
  Repo repo;
  repo.SetReleases(json::array({{{"tag_name", "v3.14.0"}, {"published_at", "2026-12-01T00:00:00Z"}}}));
  base::TempDir home;
  const std::string notice = "\nUpdate available: v3.13.1 → v3.14.0\nRun: quorvance update --apply v3.14.0\n";
  // Both rounds must print the same: the version alone on stdout, the notice on stderr. Only the
  // request count after the loop tells the fetched answer from the cached one.
  for (int i = 0; i < 2; ++i) {
    auto r = run({testing::kBinary, "version"}, repo.env(home));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "quorvance v3.13.1\n");
    EXPECT_EQ(r.err, notice);
  }
  EXPECT_EQ(repo.Requests().size(), 1u) << "the second run read the cache";

  base::TempDir fresh, offline;
  auto quiet = repo.env(fresh);
  quiet["QUORVANCE_NO_UPDATE_CHECK"] = "1";
  auto r = run({testing::kBinary, "version"}, quiet);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto away = repo.env(offline);
  // Aims at a port from FreePort instead of the repository's, so the lookup fails; `version` must
  // still succeed and say nothing about it.
  away["QUORVANCE_RELEASES_URL"] = "https://127.0.0.1:" + std::to_string(testing::FreePort()) + "/api/releases";
  r = run({testing::kBinary, "version"}, away);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Still the single request from the loop: neither the quiet run nor the offline one reached the
  // repository.
  EXPECT_EQ(repo.Requests().size(), 1u);
  // A failed lookup leaves no cache file, so it can't pass for an answer on the next run.
  EXPECT_FALSE(base::FileExists(offline.Join(".cache/quorvance/update-check.json")));
}

// A copy of the real binary that an apply may replace.
struct Installed {
  base::TempDir dir;
  // The initialiser uses dir, so dir has to stay declared above it.
  std::string path = dir.Join("bin/quorvance");
  struct stat first{};
  Installed() {
    (void)base::MakeDirs(dir.Join("bin"), 0755);
    std::filesystem::copy_file(testing::kBinary, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    // Taken last, once the copy is complete, as the state that Unchanged compares with.
    stat(path.c_str(), &first);
  }
  // The same file, untouched, alone in its directory; with contents, also
  // byte for byte the binary it was copied from (by cmp: hashing the large
  // binary in this sanitised test takes seconds).
  bool Unchanged(bool contents = false) const {
    struct stat now{};
    // A new inode gives away a file renamed into place even if its bytes are equal; size and
    // modification time show a write into the old one.
    if (stat(path.c_str(), &now) != 0 || now.st_ino != first.st_ino || now.st_size != first.st_size ||
        now.st_mtim.tv_sec != first.st_mtim.tv_sec || now.st_mtim.tv_nsec != first.st_mtim.tv_nsec) {
      return false;
    }
    if (contents && !run({"cmp", "-s", path, testing::kBinary}).ok()) return false;
    // Any other name in the directory, such as a temporary file left by a refused apply, counts as
    // a change.
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("bin"))) {
      if (e.path().filename() != "quorvance") return false;
    }
    return true;
  }
};

TEST(Update, ApplyReplacesTheCopyOnlyWhenEverythingVerifies) {
  Repo repo;
  base::TempDir work, home;
  Installed bin;
  const std::string good = archiveOf(work, "good", [](const std::string& r) {
    ASSERT_TRUE(base::MakeDirs(r + "/quorvance-v3.14.0", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(r + "/quorvance-v3.14.0/quorvance", kNewBinary, 0755));
  });
  std::string damaged = good;
  damaged[damaged.size() - 12] ^= 0x40;  // the gzip trailer: the CRC no longer matches
  std::string bad_tar(1024, '\0');
  std::memcpy(bad_tar.data(), "quorvance", 9);
  // The stored checksum is octal 1234, or 668. The header really sums to 1236: 980 for the letters
  // of "quorvance" plus 256 for the checksum field, which counts as eight spaces.
  std::memcpy(bad_tar.data() + 148, "0001234", 7);
  ASSERT_TRUE(base::WriteFileAtomic(work.Join("bad.tar"), bad_tar));
  ASSERT_TRUE(run({"gzip", "-k", work.Join("bad.tar")}).ok());
  // The tar stores the symlink itself, so an entry with the right name but no regular file behind
  // it must not be installed.
  const std::string link_only = archiveOf(work, "link", [](const std::string& r) {
    std::filesystem::create_symlink("/bin/sh", r + "/quorvance");
  });

  auto other = crypto::Ed25519Generate();
  repo.Publish("v3.14.1", good, "");
  // Well formed and of the right length, but made with a key that is not in
  // QUORVANCE_RELEASE_KEYS, and over "x" rather than the list.
  repo.Publish("v3.14.2", good, base::Base64Encode(*crypto::Ed25519Sign(other.private_key, "x")));
  // 63 bytes, one short of an Ed25519 signature, so it has to be refused for its form.
  repo.Publish("v3.14.3", good, base::Base64Encode(std::string(63, 's')));
  repo.Publish("v3.14.7", damaged);
  repo.Publish("v3.14.8", *base::ReadFile(work.Join("bad.tar.gz")));
  repo.Publish("v3.14.9", link_only);
  // The listed digest is the good archive's; another one is served.
  repo.Publish("v3.14.10", good);
  const std::string swapped_asset = "quorvance-v3.14.10-linux-amd64.tar.gz";
  // Overwrites the archive after Publish has hashed and signed, so the signature still verifies
  // and only the digest comparison can catch the swap.
  ASSERT_TRUE(base::WriteFileAtomic(repo.root.Join("dl/v3.14.10/" + swapped_asset), link_only, 0644));
  repo.Publish("v3.15.2", good);
  repo.Publish("v3.14.0", good);
  // The release itself is good; just its checksum list is redirected from https to plain http, so
  // the redirect alone must make the apply fail.
  repo.SetSpecials({
      {"/dl/v3.15.2/checksums.sha256", {{"redirect", "http://127.0.0.1:1/dl/v3.15.2/checksums.sha256"}}},
  });
  const std::string kDie = "quorvance update: ";
  // err is a prefix of stderr, except where it ends in a newline and spells out the whole line.
  // Cases marked offline must be refused without a single request, and no_keys takes the trusted
  // key out of the environment.
  struct Case {
    const char* name;
    std::string version;
    std::string err;
    bool offline = false;
    bool no_keys = false;
  } cases[] = {
      {"a flag", "--version", kDie + "expected a version like v3.13.1, got a flag (\"--version\").", true},
      {"lone v", "v", kDie + "invalid version \"v\": parse \"v\": empty", true},
      {"two parts", "1.2", kDie + "invalid version \"v1.2\": parse \"v1.2\": want X.Y.Z, got \"1.2\"", true},
      {"long text", "1.2.3-" + std::string(1024, 'a'), kDie + "invalid version \"v1.2.3-aaaa", true},
      {"no key", "v3.14.0", kDie + "apply: no trusted release key\n", true, true},
      {"empty sig", "v3.14.1", kDie + "apply: checksums.sha256.sig: not a base64 Ed25519 signature of 64 bytes"},
      {"stranger's sig", "v3.14.2",
       kDie + "apply: checksums.sha256: no valid signature by a trusted release key\n"},
      {"short sig", "v3.14.3", kDie + "apply: checksums.sha256.sig: not a base64 Ed25519 signature of 64 bytes"},
      {"gzip damage", "v3.14.7", kDie + "apply: extract: gzip: "},
      {"tar damage", "v3.14.8", kDie + "apply: extract: tar: bad header checksum"},
      {"only a link", "v3.14.9", kDie + "apply: extract: no `quorvance` binary found in tarball"},
      // Printed whole, the computed digest included.
      {"digest mismatch", "v3.14.10",
       kDie + "apply: sha256 mismatch for " + swapped_asset + ": expected " + crypto::Sha256Hex(good) + ", got " +
           crypto::Sha256Hex(link_only) + "\n"},
      {"redirect to http", "v3.15.2", kDie + "apply: download checksums.sha256: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = repo.env(home);
    if (c.no_keys) env.erase("QUORVANCE_RELEASE_KEYS");
    // The log grows over all cases, so an offline case compares with the count just before its own
    // run.
    size_t before = repo.Requests().size();
    auto r = run({bin.path, "update", "--apply", c.version}, env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The cheap check runs after each case, since all of them share one installed copy; the full
    // byte comparison follows once after the loop.
    EXPECT_TRUE(bin.Unchanged());
    if (c.offline) {
      EXPECT_EQ(repo.Requests().size(), before) << "refused before any network access";
    }
  }
  EXPECT_TRUE(bin.Unchanged(true));
  // For the three releases with a bad signature, the archive must never have been asked for: the
  // list has to verify first.
  for (const auto& req : repo.Requests()) {
    if (req.starts_with("/dl/v3.14.1/") || req.starts_with("/dl/v3.14.2/") || req.starts_with("/dl/v3.14.3/")) {
      EXPECT_FALSE(req.ends_with(".tar.gz")) << "no archive before its list verified: " << req;
    }
  }

  // The success comes last because it replaces the binary that the cases above run. It also shows
  // that a version without the leading v is accepted.
  auto r = run({bin.path, "update", "--apply", "3.14.0"}, repo.env(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Target version        : v3.14.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Done. Verify with: quorvance version\n"), std::string::npos) << r.out;
  EXPECT_EQ(*base::ReadFile(bin.path), kNewBinary);
  struct stat st{};
  ASSERT_EQ(stat(bin.path.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the new file must have none of
  // them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({bin.path}).out, "quorvance v3.14.0\n");
  std::vector<std::string> left;
  // After a successful apply no backup or temporary file may stay beside the binary.
  for (const auto& e : std::filesystem::directory_iterator(bin.dir.Join("bin"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"quorvance"});
}

// Archives and lists over their limits, whole or only as unpacked.
TEST(Update, ApplyRefusesOversizedReleases) {
  Repo repo;
  base::TempDir work, home;
  Installed bin;
  const std::string good = archiveOf(work, "good", [](const std::string& r) {
    ASSERT_TRUE(base::WriteFileAtomic(r + "/quorvance", kNewBinary, 0755));
  });
  // 257 MiB is 269484032 bytes, 1 MiB over the limit for one entry, while zeros compress so well
  // that the download itself stays small.
  const std::string big_entry = zerosArchive(work, "big", {"./quorvance=" + std::to_string(257 << 20)});
  std::vector<std::string> five;
  // Each entry of 230 MiB is under the 256 MiB limit, but the total is not: four make 920 MiB, and
  // the fifth brings it to 1150 MiB, past 1 GiB. None is named quorvance, so the size error must
  // win over the one for a missing binary.
  for (const char* n : {"a", "b", "c", "d", "e"}) five.push_back("./" + std::string(n) + "=" + std::to_string(230 << 20));
  const std::string bomb = zerosArchive(work, "bomb", five);
  // A good, small archive; the special below makes the server announce 268435457 bytes for it, one
  // over the limit.
  repo.Publish("v3.14.4", good);
  // Adds 2 MiB of padding to the list before it is signed. The signature is valid for the padded
  // list, so only the size can be the reason for refusing it.
  repo.Publish("v3.14.5", good, std::nullopt, std::string(2 << 20, '#'));
  repo.Publish("v3.15.0", big_entry);
  repo.Publish("v3.15.1", bomb);
  // An archive streamed past the limit with no length given is refused too;
  // the unit tests show that with a small limit, where it costs no 256 MiB.
  repo.SetSpecials({
      {"/dl/v3.14.4/quorvance-v3.14.4-linux-amd64.tar.gz", {{"claim_length", (256 << 20) + 1}}},
  });
  const std::string kDie = "quorvance update: apply: ";
  struct Case {
    const char* name;
    std::string version;
    std::string err;
  } cases[] = {
      {"archive claims 256 MiB + 1", "v3.14.4", kDie + "download quorvance-v3.14.4-linux-amd64.tar.gz: GET "},
      {"checksums over 1 MiB", "v3.14.5", kDie + "download checksums.sha256: GET "},
      {"entry over 256 MiB", "v3.15.0", kDie + "extract: tar: entry \"./quorvance\" is over 268435456 bytes"},
      {"1 GiB unpacked", "v3.15.1", kDie + "extract: unpacked archive is over 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({bin.path, "update", "--apply", c.version}, repo.env(home));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // Compares as text: "v3.14.4" and "v3.14.5" sort before "v3.15" and are the two that fail
    // while downloading. Their prefix stops at the URL, so the reason is looked for separately;
    // the two extraction errors already name their limit.
    if (c.version < "v3.15") {
      EXPECT_NE(r.err.find("larger than"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(bin.Unchanged());
  }
  EXPECT_TRUE(bin.Unchanged(true));
}

TEST(Update, PackagedBinaryOnlyPrintsTheCommand) {
  Repo repo;
  base::TempDir home;
  Installed bin;
  // In a private mount namespace the copy stands in for a file dpkg owns.
  const std::string owned = "/usr/bin/cmp";
  // The test rests on dpkg owning this path; where it does not, stop here rather than fail later
  // in a confusing way.
  ASSERT_TRUE(run({"dpkg", "-S", owned}).ok());
  // Covers the owned path with the copy and starts it from there, so the running binary finds
  // itself at a path dpkg knows. Private propagation keeps the mount inside this namespace. Making
  // the namespace and the mount takes root or an equal capability.
  auto r = run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount --bind \"$1\" \"$2\" && exec \"$2\" update --apply v3.14.0", "sh", bin.path, owned},
               repo.env(home));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Detected install method: apt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("This binary is managed by a package manager.\nRun:\n  sudo apt update && sudo apt install "
                       "--only-upgrade quorvance=3.14.0\n"),
            std::string::npos)
      << r.out;
  // With a package manager in charge, printing the command needs nothing from the repository, not
  // even the release list.
  EXPECT_TRUE(repo.Requests().empty());
  // The full check runs cmp, the very path covered above. It works because the mount existed only
  // in the other namespace, so here cmp is still the real one.
  EXPECT_TRUE(bin.Unchanged(true));
}

}  // namespace
}  // namespace quorvance::it_update

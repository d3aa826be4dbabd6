/*
 * Checks version ordering, checksum and signature handling, archive extraction, the install step,
 * the check cache and the upgrade commands of the update code. The archive tests share a fixture
 * that packs small directory trees with the system's tar and gzip, so both tools must be on the
 * path. The install test joins the pieces: it packs an archive, signs a checksum list for it,
 * serves both from a loopback HTTP server and lets ApplyTarball replace a file in a temporary
 * directory. Most tests loop over a table of cases, where an empty expected error or result stands
 * for the opposite outcome.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "update/apply.h"
#include "update/releases.h"
#include "update/version.h"

namespace quorvance::update {
namespace {

using namespace std::chrono_literals;

// Fixes the ranking rules at their odd corners. Suffixes compare byte by byte, so "-rc10" ranks
// below "-rc9" because '1' sorts before '9', and "-rc1" ranks above "+b" because '-' (0x2d) sorts
// after '+' (0x2b). Numbers compare by value, so 1.10.0 is above 1.9.9.
TEST(Version, CompareAndParse) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},          {"1.2.3-rc1", "1.2.3", -1},        {"1.2.3+build5", "1.2.3", -1},
      {"1.2.3-rc10", "1.2.3-rc9", -1}, {"1.10.0", "1.9.9", 1},             {"1.2.3", "1.2.3-rc1", 1},
      {"v2.0.0", "v10.0.0", -1},       {"1.2.3-rc1", "1.2.3+b", 1},
  };
  for (const auto& c : cases) {
    auto r = CompareVersions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // Each text need only occur somewhere in the message, which leaves the end of a number-parsing
  // error open. The message quotes the version as it was given, so "v" appears whole although the
  // parser finds nothing after its prefix.
  struct Bad {
    const char* v;
    const char* err;
  } bad[] = {
      {"1.2", "parse \"1.2\": want X.Y.Z, got \"1.2\""},
      {"v", "parse \"v\": empty"},
      {"1.x.3", "parse \"1.x.3\": part 1: "},
      {"1.2.3.4", "want X.Y.Z"},
      {"99999999999999999999.0.0", "part 0: "},
  };
  for (const auto& c : bad) {
    auto r = CompareVersions(c.v, "1.0.0");
    ASSERT_FALSE(r) << c.v;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
  }
}

TEST(Version, OnlyPlainTagsMayBeRecommended) {
  // "nightly" has only permitted characters and fails on its shape, while "v1.2.3-$(reboot)" has
  // the right shape and fails on its characters. The tag with 70 letters is 77 characters long,
  // over the limit of 64.
  struct Case {
    std::string tag;
    bool ok;
  } cases[] = {
      {"v3.14.0", true},           {"3.14.0-rc.1+b7", true}, {"nightly", false},
      {"v1.2.3-$(reboot)", false}, {"v1.2.3 ", false},       {"v1.2.3-" + std::string(70, 'a'), false},
      {"v1.2.3\n", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersionTag(c.tag), c.ok) << c.tag;
  // The backslash in the input comes out doubled, so text that already contains an escape sequence
  // cannot be confused with one written by SafeText.
  EXPECT_EQ(SafeText("a\x1b[31mb\\\n"), "a\\u001b[31mb\\\\\\u000a");
  EXPECT_EQ(SafeText("\xff"), "\\ufffd");
  // 203 is the default cut of 200 bytes plus the three dots that mark it.
  EXPECT_LE(SafeText(std::string(1024, 'x')).size(), 203u);
}

TEST(Apply, ChecksumLines) {
  const std::string asset = AssetName("v1.2.3");
  EXPECT_EQ(asset, "quorvance-v1.2.3-linux-amd64.tar.gz");
  // Covers two spaces, a tab and the '*' marker between digest and name, blank lines, and a line
  // with one field only. The first matching entry wins ("two", not "three"), and the name must
  // match whole, so the ".sig" line does not count. The digest is returned as written: "abc"
  // passes here without being 64 hex digits.
  struct Case {
    std::string text;
    std::string want;  // "" : no entry
  } cases[] = {
      {"abc  " + asset + "\n", "abc"},
      {"  \n\nabc *" + asset + "\n", "abc"},
      {"one other.tar.gz\ntwo\t" + asset + "\nthree " + asset + "\n", "two"},
      {"lonely\nabc " + asset + ".sig\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Sha256For(c.text, asset);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "checksums.sha256 has no entry for " + asset);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Apply, ChecksumSignature) {
  auto key = crypto::Ed25519Generate(), other = crypto::Ed25519Generate();
  const std::string sums = "abc  quorvance-v1.2.3-linux-amd64.tar.gz\n";
  std::string sig = base::Base64Encode(*crypto::Ed25519Sign(key.private_key, sums));
  // One matching key anywhere in the list is enough, and a newline after the signature is
  // tolerated. A single added space in the signed text breaks it. An Ed25519 signature is 64
  // bytes, so 63 bytes of valid base64 get the same error as text that is not base64 at all.
  struct Case {
    std::string sums, sig;
    std::vector<std::string> keys;
    std::string err;  // "" : verifies
  } cases[] = {
      {sums, sig, {key.public_key}, ""},
      {sums, sig + "\n", {other.public_key, key.public_key}, ""},
      {sums + " ", sig, {key.public_key}, "checksums.sha256: no valid signature by a trusted release key"},
      {sums, sig, {other.public_key}, "checksums.sha256: no valid signature by a trusted release key"},
      {sums, sig, {}, "no trusted release key"},
      {sums, base::Base64Encode(std::string(63, 'x')), {key.public_key}, "checksums.sha256.sig: not a base64"},
      {sums, "%%%", {key.public_key}, "checksums.sha256.sig: not a base64"},
  };
  for (const auto& c : cases) {
    auto st = VerifyChecksums(c.sums, c.sig, c.keys);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
  }
}

// Archives made by the real tar and gzip from a directory tree.
class Archives : public ::testing::Test {
 protected:
  // Fills a fresh directory, packs the named members and returns the archive's bytes. The counter
  // keeps roots apart within one test, and the archive lies beside its root so that tar does not
  // pack its own output. With the default member "." the entry names begin with "./". Failures use
  // EXPECT because ASSERT returns no value and would not compile in a function returning a string.
  std::string make(const std::function<void(const std::string& root)>& fill, std::vector<std::string> members = {"."}) {
    std::string root = dir.Join("root" + std::to_string(n++));
    EXPECT_TRUE(base::MakeDirs(root, 0755));
    fill(root);
    std::string out = root + ".tar.gz";
    std::vector<std::string> argv{"tar", "-czf", out, "-C", root};
    argv.insert(argv.end(), members.begin(), members.end());
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .timeout = 60s});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return *base::ReadFile(out);
  }
  // Returns void so that ASSERT can be used; a failure ends only this helper, not the test that
  // called it.
  static void put(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, body, 0755));
  }
  base::TempDir dir;
  int n = 0;
};

TEST_F(Archives, FindsTheExecutableByBaseNameOnly) {
  std::string nested = make([](const std::string& r) {
    put(r + "/quorvance-v1/README", "readme");
    put(r + "/quorvance-v1/bin/quorvance", "THE BINARY");
  });
  auto got = ExtractBinary(nested);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "THE BINARY");

  // A directory and a link named quorvance are passed over.
  std::string skipped = make(
      [](const std::string& r) {
        // Naming the members a, b and c explicitly fixes their order in the archive, so the
        // directory and the link come before the real file. With "." the order would depend on how
        // the file system lists them.
        ASSERT_TRUE(base::MakeDirs(r + "/a/quorvance", 0755));
        ASSERT_TRUE(base::MakeDirs(r + "/b", 0755));
        std::filesystem::create_symlink("/bin/sh", r + "/b/quorvance");
        put(r + "/c/quorvance", "real");
      },
      {"a", "b", "c"});
  got = ExtractBinary(skipped);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "real");

  // "./", 120 letters and "/quorvance" make 132 characters, more than the 100-byte name field of a
  // tar header, so tar has to store the name in another way and the extractor must still recover
  // its last part.
  std::string long_name = make([](const std::string& r) {
    put(r + "/" + std::string(120, 'd') + "/quorvance", "deep");
  });
  got = ExtractBinary(long_name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "deep");
}

TEST_F(Archives, DamageAndSizeLimitsFail) {
  // Random bytes: damage anywhere in the stream is seen by inflate or its CRC.
  std::string good = make([](const std::string& r) { put(r + "/quorvance", crypto::RandomBytes(300000)); });
  std::string none = make([](const std::string& r) { put(r + "/other", "x"); });
  std::string bad_gzip = good;
  // Flips four bits of one byte in the middle, which leaves the gzip header at the front intact.
  bad_gzip[bad_gzip.size() / 2] ^= 0x55;
  // A tar header whose checksum does not add up, gzipped properly.
  std::string raw_tar(1024, '\0');
  // Two 512-byte blocks of zeros, with a name at the start of the first. The checksum field at
  // offset 148 holds octal zero, but the letters of the name alone make the real sum larger than
  // that.
  std::memcpy(raw_tar.data(), "quorvance", 9);
  std::memcpy(raw_tar.data() + 148, "0000000", 7);
  std::string bad_tar_path = dir.Join("bad.tar");
  ASSERT_TRUE(base::WriteFileAtomic(bad_tar_path, raw_tar));
  // gzip replaces bad.tar with bad.tar.gz, hence the suffix on the path read next.
  ASSERT_TRUE(base::RunProcess(base::RunOptions{.argv = {"gzip", "-f", bad_tar_path}}));
  std::string bad_tar = *base::ReadFile(bad_tar_path + ".gz");

  // The truncated case checks only the "extract: " prefix, since the cut may be noticed by either
  // layer. The two cap cases use the same 300000-byte file and lower one limit each, leaving the
  // other at its default, so each error can be traced to its own limit.
  struct Case {
    const char* name;
    std::string archive;
    ApplyLimits lim;
    std::string err;
  } cases[] = {
      {"no binary", none, {}, "extract: no `quorvance` binary found in tarball"},
      {"gzip damage", bad_gzip, {}, "extract: gzip: "},
      {"truncated", good.substr(0, good.size() / 3), {}, "extract: "},
      {"tar damage", bad_tar, {}, "extract: tar: bad header checksum"},
      {"entry cap", good, {.entry_bytes = 1000}, "extract: tar: entry \"./quorvance\" is over 1000 bytes"},
      {"unpacked cap", good, {.unpacked_bytes = 100000}, "extract: unpacked archive is over 100000 bytes"},
      {"not gzip", "plain text", {}, "extract: gzip: "},
  };
  for (const auto& c : cases) {
    auto got = ExtractBinary(c.archive, c.lim);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << c.name << ": " << got.error().message();
  }
}

// A release download base on loopback: each tag directory's files.
struct Downloads {
  httplib::Server http;
  // Declared after the server, so it is destroyed, and thereby joined, before the server it runs.
  std::jthread loop;
  int port = 0;
  std::map<std::string, std::string> files;  // path -> body; set before requests
  std::map<std::string, size_t> streamed;     // path -> bytes of zeros sent chunked; set before requests
  std::vector<std::string> seen;
  std::mutex mu;
  Downloads() {
    // One handler takes every GET and records the path before choosing an answer, so requests that
    // end in 404 are seen too. The redirect path is tested first, then the streamed bodies, then
    // the plain files.
    http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req.path);
      if (req.path == "/redirect/v1.2.3/checksums.sha256") {
        res.set_redirect("ftp://127.0.0.1/x");
        return;
      }
      if (auto it = streamed.find(req.path); it != streamed.end()) {
        // Zeros with no length given, as a chunked stream.
        res.set_chunked_content_provider("application/octet-stream", [n = it->second](size_t off, httplib::DataSink& sink) {
          // The offset is the number of bytes already sent. For 65537 bytes the provider is called
          // for 65536, then for 1, and then reports the end.
          if (off >= n) {
            sink.done();
            return true;
          }
          std::string part(std::min<size_t>(64 << 10, n - off), '\0');
          return sink.write(part.data(), part.size());
        });
        return;
      }
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    port = http.bind_to_any_port("127.0.0.1");
    loop = std::jthread([this] { http.listen_after_bind(); });
  }
  // Stopping the server lets the listening call return; without it the join of the thread would
  // wait forever.
  ~Downloads() { http.stop(); }
  std::string url(const std::string& prefix = "") const { return "http://127.0.0.1:" + std::to_string(port) + prefix; }
};

// Runs ApplyTarball against one release directory per situation. A failing case must leave the old
// executable and nothing beside it; the good case must replace content and keep mode 0755.
TEST_F(Archives, ApplyInstallsOnlyAVerifiedRelease) {
  auto key = crypto::Ed25519Generate(), stranger = crypto::Ed25519Generate();
  std::string archive = make([](const std::string& r) { put(r + "/quorvance", "#!/bin/sh\necho new\n"); });
  const std::string asset = AssetName("v1.2.3");
  const std::string digest = crypto::Sha256Hex(archive);
  auto signedBy = [](const crypto::Ed25519KeyPair& k, const std::string& text) {
    return base::Base64Encode(*crypto::Ed25519Sign(k.private_key, text));
  };
  Downloads d;
  // One release directory per case: archive, checksum list, signature.
  auto release = [&](const std::string& prefix, const std::string& arch, const std::string& sums,
                     std::optional<std::string> sig) {
    d.files[prefix + "/v1.2.3/" + asset] = arch;
    d.files[prefix + "/v1.2.3/checksums.sha256"] = sums;
    if (sig) d.files[prefix + "/v1.2.3/checksums.sha256.sig"] = *sig;
  };
  std::string sums = digest + " *" + asset + "\n";
  std::string upper = sums;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the 64 hex digits of the digest stay in upper case; the asset name goes back to its own
  // spelling. The list is signed in this form, so the expected failure comes from the digest
  // comparison, which is case-sensitive.
  upper = upper.substr(0, 64) + sums.substr(64);
  release("/ok", archive, sums, signedBy(key, sums));
  release("/nosig", archive, sums, std::nullopt);
  release("/stranger", archive, sums, signedBy(stranger, sums));
  // The extra byte changes the archive's hash while the list and its signature stay valid, so only
  // the hash comparison can catch it.
  release("/mismatch", archive + "x", sums, signedBy(key, sums));
  release("/upper", archive, upper, signedBy(key, upper));
  // The 2 MiB of padding is signed along with the entry, so the download error expected for this
  // case is not a signature failure.
  std::string big = sums + std::string(2 << 20, '#');
  release("/big", archive, big, signedBy(key, big));
  d.files["/redirect/v1.2.3/checksums.sha256.sig"] = signedBy(key, sums);
  // An archive streamed one byte past the archive limit of its case.
  d.files["/stream/v1.2.3/checksums.sha256"] = sums;
  d.files["/stream/v1.2.3/checksums.sha256.sig"] = signedBy(key, sums);
  d.streamed["/stream/v1.2.3/" + asset] = (64 << 10) + 1;

  std::string exe = dir.Join("bin/quorvance");
  ASSERT_TRUE(base::MakeDirs(dir.Join("bin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(exe, "old", 0755));
  // The installing case must stay last, because every failing case expects the file to still hold
  // "old". "/missing" has neither list nor signature, and its error names the list, which shows
  // that the list is requested first.
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
    std::string err;  // "" : installs
    ApplyLimits lim = {};
  } cases[] = {
      {"/ok", {}, "no trusted release key"},
      {"/nosig", {key.public_key}, "download checksums.sha256.sig: HTTP 404"},
      {"/stranger", {key.public_key}, "checksums.sha256: no valid signature by a trusted release key"},
      {"/mismatch", {key.public_key}, "sha256 mismatch for " + asset + ": expected " + digest},
      {"/upper", {key.public_key}, "sha256 mismatch for " + asset},
      {"/big", {key.public_key}, "download checksums.sha256: GET "},
      {"/redirect", {key.public_key}, "download checksums.sha256: GET "},
      {"/missing", {key.public_key}, "download checksums.sha256: HTTP 404"},
      {"/stream", {key.public_key}, "download " + asset + ": GET ", {.archive_bytes = 64 << 10}},
      {"/ok", {stranger.public_key, key.public_key}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Settings s{.download_url = d.url(c.prefix), .keys = c.keys};
    auto st = ApplyTarball(base::Context::Background(), s, "v1.2.3", exe, c.lim);
    // Listing the whole directory also catches a temporary file left by a failed or finished
    // install.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("bin"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"quorvance"}) << "nothing else is left behind";
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
      // Only a case that sets its own archive limit gets here, and there the error must also name
      // the size as the reason.
      if (c.lim.archive_bytes != ApplyLimits{}.archive_bytes) {
        EXPECT_NE(st.error().message().find("larger than"), std::string::npos) << st.error().message();
      }
      EXPECT_EQ(*base::ReadFile(exe), "old");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*base::ReadFile(exe), "#!/bin/sh\necho new\n");
    struct stat info{};
    ASSERT_EQ(stat(exe.c_str(), &info), 0);
    // The mask covers the setuid, setgid and sticky bits besides the permissions, so none of those
    // may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
  // The archive is never fetched before the signature verified.
  for (const auto& p : d.seen) {
    // These are the prefixes whose list and signature verify with a key of at least one case. An
    // archive request under another prefix would mean the order of checks had changed.
    if (p.ends_with(".tar.gz")) {
      EXPECT_TRUE(p.starts_with("/mismatch") || p.starts_with("/upper") || p.starts_with("/ok") || p.starts_with("/stream"))
          << p;
    }
  }
  // A version that is not a plain release tag never reaches the network.
  size_t before = d.seen.size();
  auto st = ApplyTarball(base::Context::Background(), Settings{.download_url = d.url("/ok"), .keys = {key.public_key}},
                         "v1.2.3/../x", exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(d.seen.size(), before);
}

TEST(Cache, FreshForADay) {
  base::TempDir home;
  // Points the cache at a temporary directory. The variable holds for the whole process, so it is
  // removed again at the end for the tests that follow.
  setenv("XDG_CACHE_HOME", home.path().c_str(), 1);
  struct Case {
    std::chrono::hours age;
    // 23 and 25 hours keep an hour's distance from the limit, so the time that passes between
    // writing and reading cannot change the result.
    bool fresh;
  } cases[] = {{std::chrono::hours(23), true}, {std::chrono::hours(25), false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteCache(Cache{.latest_tag = "v9.9.9", .checked_at = base::Now() - c.age}));
    auto got = ReadCache();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.fresh) << c.age.count();
    if (c.fresh) EXPECT_EQ((*got)->latest_tag, "v9.9.9");
  }
  // A damaged cache file counts as no cache rather than as an error, so the result is a success
  // without a value.
  ASSERT_TRUE(base::WriteFileAtomic(home.Join("quorvance/update-check.json"), "{not json"));
  auto got = ReadCache();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  unsetenv("XDG_CACHE_HOME");
}

TEST(Install, UpgradeCommands) {
  // The package managers get the version without its 'v', while the program's own command keeps
  // the tag as given. An unknown install method falls back to the tarball command.
  EXPECT_EQ(UpgradeCommand(InstallMethod::kApt, "v1.2.3"),
            "sudo apt update && sudo apt install --only-upgrade quorvance=1.2.3");
  EXPECT_EQ(UpgradeCommand(InstallMethod::kRpm, "v1.2.3"), "sudo dnf install quorvance-1.2.3");
  for (auto m : {InstallMethod::kTarball, InstallMethod::kUnknown}) {
    std::string line = UpgradeCommand(m, "v1.2.3");
    EXPECT_EQ(line, "quorvance update --apply v1.2.3");
    EXPECT_EQ(line.find("| sh"), std::string::npos);
  }
  // A value outside the enumerators is still a valid value of the enum's underlying type, so
  // String must have an answer for it.
  EXPECT_EQ(String(static_cast<InstallMethod>(9)), "unknown");
}

}  // namespace
}  // namespace quorvance::update

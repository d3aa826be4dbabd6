/*
 * Checks the policy document from text to struct and back, the bounds on its size and shape,
 * loading and saving it, and the path patterns and value sorting that go with it. Tables of cases
 * pin both results and error text, so rewording a message fails here. One filled document feeds
 * the round trip, the save and the redaction test. Files are made in temporary directories, and
 * the expansion test changes HOME for the whole process until its end.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "base/fs.h"
#include "config/glob.h"

namespace quorvance::config {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Must return void, since a failed ASSERT_TRUE leaves by a plain return. That ends only this
// helper, and the calling test runs on.
void touch(const std::string& p) {
  ASSERT_TRUE(base::MakeDirs(base::DirName(p), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(p, "x"));
}

// Sets every field of Config, so one that the writer or reader forgets breaks the round trip. Some
// values sit on an edge: a rule of five empty strings, a Network that is present but blank, and a
// UsePathStyle of false, which must not come back as absent.
Config fullDoc() {
  Config c;
  c.Profiles = {"claude-code"};
  c.Trust = {"/usr/bin/true", "~/bin/tool"};
  c.Untrust = {"/bin/sh"};
  c.Policy = {{"r1", "exec", "/usr/bin/*", "deny", "high"}, {"", "", "", "", ""}};
  c.QuarantineProfiles = {"dev-quarantine"};
  c.Quarantine = {"/root/.aws/*"};
  c.Unquarantine = {"/root/.aws/config"};
  c.FleetTrust = {"/opt/**"};
  c.FleetQuarantine = {"/srv/secret"};
  c.FleetNetwork = NetworkPolicy{"deny", {"api.example.com"}, {}};
  c.Network = NetworkPolicy{};
  AuditSinks s;
  s.Webhook = WebhookSinkSettings{true, "https://hook", {}};
  s.S3 = S3SinkSettings{true, "https://s3", "", "b", "", 30, "", false, "AK", "SK"};
  s.OTLP = OTLPSinkSettings{false, "", {"approved.once"}, true, "tok"};
  c.AuditSinks = s;
  return c;
}

TEST(Document, YamlKeyOrderOmitEmptyAndRoundTrip) {
  Config small;
  // Each entry must come back as the same text, though bare YAML would read several otherwise:
  // true as a boolean, ~ and null as null, a leading * as an alias, # as a comment and a: b as a
  // mapping.
  small.Trust = {"/usr/bin/git", "true", "~", "null", "", "* star", "a: b", "#x"};
  small.Policy = {{"n", "", "/tmp/**", "auto-allow", ""}};
  // False differs from unset in an optional<bool>, so use_path_style has to be written while the
  // empty region and the zero retention_days are dropped.
  small.AuditSinks = AuditSinks{.S3 = S3SinkSettings{.UsePathStyle = false}};
  const std::string yaml = MarshalYAML(small);
  // Keys in document order, empty ones left out, rule fields always written.
  auto pos = [&](std::string_view k) { return yaml.find(k); };
  // find gives the first match and "trust:" also occurs inside "untrust:", so this works because
  // the document has no untrust list.
  EXPECT_LT(pos("trust:"), pos("policy:"));
  EXPECT_LT(pos("policy:"), pos("audit_sinks:"));
  for (auto k : {"profiles", "untrust", "quarantine", "network", "webhook", "otlp", "region", "retention_days"}) {
    EXPECT_EQ(yaml.find(std::string(k) + ":"), std::string::npos) << k << "\n" << yaml;
  }
  for (auto k : {"kind:", "tier:", "enabled: false", "endpoint:", "bucket:", "use_path_style: false"}) {
    EXPECT_NE(yaml.find(k), std::string::npos) << k << "\n" << yaml;
  }
  EXPECT_EQ(MarshalYAML(Config{}), "{}\n");

  for (const Config& c : {small, fullDoc(), Config{}}) {
    auto back = UnmarshalYAML(MarshalYAML(c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c) << MarshalYAML(c);
  }
}

// A document past a bound is refused with an error naming the bound before
// it is turned into nodes; one at the bounds is read.
TEST(Document, BoundsAreRefusedByName) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string err;  // empty: read
  } cases[] = {
      {"over the size", "trust: [a]\n#" + std::string(kMaxConfigBytes, 'x') + "\n",
       "yaml: document is " + std::to_string(kMaxConfigBytes + 13) + " bytes, over the limit of 4194304 bytes"},
      // The root map, its key and the list are nodes too.
      {"over the nodes", "trust:\n" + repeat("- a\n", kMaxConfigNodes - 2), "yaml: line 199999: more than 200000 nodes"},
      {"at the nodes", "trust:\n" + repeat("- a\n", kMaxConfigNodes - 3), ""},
      {"over the aliases", "x: &r {name: a}\npolicy:\n" + repeat("- *r\n", kMaxConfigAliases + 1),
       "yaml: line 1003: more than 1000 aliases"},
      {"at the aliases", "x: &r {name: a}\npolicy:\n" + repeat("- *r\n", kMaxConfigAliases), ""},
      {"flow nesting past the depth", "trust: " + std::string(kMaxConfigDepth, '[') + std::string(kMaxConfigDepth, ']'),
       "yaml: line 1: nested deeper than 64 levels"},
      {"200,000-deep flow nesting", std::string(200'000, '['), "yaml: line 1: nested deeper than 64 levels"},
      {"block nesting past the depth", [] {
         std::string d;
         for (int i = 0; i < 70; i++) d += std::string(i, ' ') + "k:\n";
         return d;
       }(),
       "yaml: line 65: nested deeper than 64 levels"},
      {"nesting at the depth", "trust: " + std::string(kMaxConfigDepth - 1, '[') + std::string(kMaxConfigDepth - 1, ']'),
       "yaml: line 1: cannot unmarshal into text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = UnmarshalYAML(c.doc);
    if (c.err.empty()) {
      EXPECT_TRUE(d) << d.error().message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.err);
    }
  }
}

TEST(Document, LoadAndSave) {
  base::TempDir tmp;
  const std::string path = tmp.Join("state/config.yaml");
  auto missing = Load(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(Save(fullDoc(), path));
  // Sink credentials live here: owner-only.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, fullDoc());

  // The last case gives its length because a string built from the literal alone would stop at the
  // NUL byte.
  struct Case {
    std::string content;
    std::string want_prefix;
  } cases[] = {
      {"trust: [a, b\n", "parse " + path + ": yaml: line"},
      {"trust: /just/a/text\n", "parse " + path + ": yaml: line 1: cannot unmarshal into list of text"},
      {"network: [x]\n", "parse " + path + ": yaml: line 1: cannot unmarshal into mapping"},
      {"audit_sinks: {s3: {retention_days: many}}\n", "parse " + path + ": yaml: line 1: cannot unmarshal into integer"},
      {"trust: [\"/a\xff\"]\n", "parse " + path + ": yaml: invalid UTF-8 in document"},
      {std::string("trust: [/a\0b]\n", 15), "parse " + path + ": yaml: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    auto r = Load(path);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
  // Unknown keys and an empty file are fine.
  ASSERT_TRUE(base::WriteFileAtomic(path, "other: 1\ntrust: [a]\n"));
  EXPECT_EQ((**Load(path)).Trust, std::vector<std::string>{"a"});
  ASSERT_TRUE(base::WriteFileAtomic(path, ""));
  // A file with no content reads as a default Config, unlike a missing one, which gives nullopt.
  EXPECT_EQ(**Load(path), Config{});

  ASSERT_TRUE(base::MakeDirs(tmp.Join("dir.yaml"), 0755));
  auto r = Load(tmp.Join("dir.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read " + tmp.Join("dir.yaml") + ": ", 0), 0u);
  // A file cannot be renamed over a directory, so Save fails after writing its temporary file and
  // must take that file away.
  auto s = Save(Config{}, tmp.Join("dir.yaml"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("rename: ", 0), 0u) << s.error().message();
  EXPECT_FALSE(base::FileExists(tmp.Join("dir.yaml.tmp")));
}

TEST(Glob, DoubleStarMatcher) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"/a/**/b", "/a/x/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/b", false},
      {"/a/**", "/a/x/y", true},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/x/c", false},
      {"/a/?.txt", "/a/b.txt", true},
      {"/a/?.txt", "/a//.txt", false},
      {"/a/[x].txt", "/a/[x].txt", true},
      {"/a/[x].txt", "/a/x.txt", false},
      {"/a/**.go", "/a/b/c.go", true},
      {"/a/**.go", "/a/b/c.goo", false},
      {"/é/**", "/é/x", true},
      {"", "", true},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchDoubleStar(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
  // Many stars against a long non-matching path stay linear.
  std::string pattern, text(20000, 'a');
  // The pattern becomes 401 tokens, so the walk takes about 401 times 20,000, or 8 million, steps.
  // The text has no b, and a backtracking matcher would try a huge number of ways to split it
  // among the stars first.
  for (int i = 0; i < 200; ++i) pattern += "**a";
  pattern += "b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchDoubleStar(pattern, text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Glob, Expand) {
  base::TempDir tmp;
  const std::string home = tmp.Join("home");
  for (auto f : {"home/.env", "home/proj/a.go", "home/proj/sub/b.go", "home/proj/sub/deep/c.go", "home/proj/b.txt",
                 "home/proj/.hidden/d.go", "other/x.go"}) {
    touch(tmp.Join(f));
  }
  ASSERT_EQ(::symlink(tmp.Join("other").c_str(), tmp.Join("home/proj/link").c_str()), 0);
  const char* old_home = getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);

  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"~", {home}},
      {"~/nothing/here", {home + "/nothing/here"}},
      {"~user/x", {"~user/x"}},
      {"~/.e*", {home + "/.env"}},
      {"~/proj/*.go", {home + "/proj/a.go"}},
      {home + "/*/*.txt", {home + "/proj/b.txt"}},
      {home + "/proj/**/*.go", {home + "/proj/.hidden/d.go", home + "/proj/sub/b.go", home + "/proj/sub/deep/c.go"}},
      {"~/proj/**.go",
       {home + "/proj/.hidden/d.go", home + "/proj/a.go", home + "/proj/sub/b.go", home + "/proj/sub/deep/c.go"}},
      {"~/proj/**link", {home + "/proj/link"}},  // the link itself, never its target's tree
      {home + "/proj/**/x.go", {}},
      {"/**", {}},
      {"**/x", {}},
      {home + "/missing/**", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandGlob(c.pattern), c.want) << c.pattern;
  setenv("HOME", saved.c_str(), 1);
}

TEST(Document, ValueIsHost) {
  // A dot with no slash or inner blank is enough, so notes.txt counts as a host. So does a name
  // before a colon, but not a bare :80. Outer blanks are ignored.
  struct Case {
    const char* v;
    bool want;
  } cases[] = {
      {"https://x/y", true}, {"10.0.0.1:443", true}, {"[::1]:53", true}, {"host:", true},
      {"api.example.com", true}, {"  api.example.com  ", true}, {"notes.txt", true},
      {"/etc/hosts", false}, {"~/x.y", false}, {"a.b/c", false}, {"", false}, {"   ", false},
      {"a b.c", false}, {"plain", false}, {"::1", false}, {":80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueIsHost(c.v), c.want) << c.v;
  auto split = SplitPolicyValues({"/usr/bin/x", "example.com", "~/y", "1.2.3.4:80"});
  EXPECT_EQ(split.paths, (std::vector<std::string>{"/usr/bin/x", "~/y"}));
  EXPECT_EQ(split.hosts, (std::vector<std::string>{"example.com", "1.2.3.4:80"}));
}

TEST(Document, AuditSinksRedaction) {
  AuditSinks s = *fullDoc().AuditSinks;
  EXPECT_TRUE(s.HasS3Secret());
  EXPECT_TRUE(s.HasOTLPToken());
  AuditSinks r = s.Redacted();
  EXPECT_FALSE(r.HasS3Secret());
  EXPECT_FALSE(r.HasOTLPToken());
  // The access key ID names the key without being the secret, so redaction keeps it.
  EXPECT_EQ(r.S3->AccessKeyID, "AK");
  EXPECT_EQ(s.S3->SecretAccessKey, "SK");  // the original keeps its secret
  EXPECT_FALSE(AuditSinks{}.HasS3Secret());
}

TEST(Document, UnsealSaltIsFixed) {
  EXPECT_EQ(UnsealSalt().size(), 32u);
  // Comparing addresses shows that both calls return a reference to one stored string.
  EXPECT_EQ(&UnsealSalt(), &UnsealSalt());
}

}  // namespace
}  // namespace quorvance::config

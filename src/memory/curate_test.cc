/*
 * Tests curation at two levels: the text helpers are called directly with fixed inputs, and Curate
 * runs end to end against a fake vornikctl. The fixture passes the fake its paths through
 * environment variables, so a test writes the report first, calls Curate, and then reads the copy
 * of the bundle that the fake kept. Those variables belong to the whole process, so fixture tests
 * must not overlap within one.
 */
#include "memory/curate.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace quorvance::memory {
namespace {

// The fake comes from the source tree, so the checkout must be present when the test runs, not
// just the built binary.
const std::string kFakeVornik = std::string(QV_SOURCE_DIR) + "/tests/fakes/vornikctl/vornikctl";

TEST(Curation, TitlesTypesAndScalars) {
  // Only marks at the start are stripped: "## " goes, while the "- " after "Plan:" stays.
  EXPECT_EQ(DeriveTitle("## Plan: - step one\nmore", "abcdef0123"), "Plan: - step one");
  // A body of blanks has no title to give, so the first eight characters of the id are used.
  EXPECT_EQ(DeriveTitle("  \n\t\n", "abcdef0123"), "memory abcdef01");
  // The limit is 80 bytes of text and the ellipsis comes on top of it.
  EXPECT_EQ(DeriveTitle(std::string(100, 'x'), "i"), std::string(80, 'x') + "…");
  // Never cuts a character in two: 79 ASCII then a 2-byte letter.
  EXPECT_EQ(DeriveTitle(std::string(79, 'x') + "éé", "i"), std::string(79, 'x') + "…");
  EXPECT_EQ(DeriveTitle("--- #  - heading  \nbody", "i"), "heading");

  struct Kind {
    const char* in;
    const char* want;
  } kinds[] = {{"", "Note"}, {"Fact ", "Fact"}, {"note", "Note"}, {"SUMMARY", "Summary"},
               {"decision", "Decision"}, {"über", "Über"}};
  // "über" needs a first letter raised beyond ASCII, and "Fact " shows that blanks around a kind
  // are dropped.
  for (const auto& k : kinds) EXPECT_EQ(VornikType(k.in), k.want) << k.in;

  struct Scalar {
    std::string in, want;
  } scalars[] = {
      {"", "\"\""},
      {"plain words", "plain words"},
      {"Plan: - step one", "\"Plan: - step one\""},
      {" lead", "\" lead\""},
      {"say \"hi\" \\ there#", "\"say \\\"hi\\\" \\\\ there#\""},
      {"it's", "\"it's\""},
      {"[list]", "\"[list]\""},
      {"*alias", "\"*alias\""},
      {"&anchor", "\"&anchor\""},
      {"!tag", "\"!tag\""},
      {"|block", "\"|block\""},
      {">fold", "\">fold\""},
      {"%dir", "\"%dir\""},
      {"@at", "\"@at\""},
      {"`tick", "\"`tick\""},
      {"{map}", "\"{map}\""},
      {"line\nbreak", "\"line\\u000Abreak\""},
      {"a\tb", "\"a\\u0009b\""},
      {"mid [x] ok", "mid [x] ok"},
  };
  // Position matters for quoting: "[list]" starts like a YAML list and is quoted, while the
  // bracket inside "mid [x] ok" is plain text. Control characters turn into four-digit escapes, so
  // a line break cannot end the scalar early.
  for (const auto& s : scalars) EXPECT_EQ(YamlScalar(s.in), s.want) << s.in;

  Entry e;
  e.kind = "fact";
  // 1970 has 365 days, so this many seconds after the epoch is midnight on 1971-01-01.
  e.created_at = 86400 * 365;
  EXPECT_EQ(ProjectNode("Plan: x", "Plan: x\nbody", e),
            "---\ntype: Fact\ntitle: \"Plan: x\"\ncreated: 1971-01-01\n---\n\n# Plan: x\n\nPlan: x\nbody\n");
  // Zero stands for an unknown time: the line is left out rather than dated 1970-01-01.
  e.created_at = 0;
  EXPECT_EQ(ProjectNode("t", "b", e).find("created:"), std::string::npos);
}

class CurateWithFakeTool : public ::testing::Test {
 protected:
  // VORNIK_EXIT is cleared so that a value from the caller's shell cannot make the fake fail.
  void SetUp() override {
    ::setenv("QUORVANCE_VORNIKCTL", kFakeVornik.c_str(), 1);
    ::setenv("VORNIK_KEEP", dir_.Join("kept").c_str(), 1);
    ::setenv("VORNIK_REPORT", dir_.Join("report.json").c_str(), 1);
    ::unsetenv("VORNIK_EXIT");
    auto st = OpenLocal(dir_.Join("m.json"));
    svc_ = std::move(*Service::New(std::move(*st), std::make_unique<HashEmbedder>(8), {std::string(32, 'k')}));
  }
  void TearDown() override {
    for (const char* v : {"QUORVANCE_VORNIKCTL", "VORNIK_KEEP", "VORNIK_REPORT", "VORNIK_EXIT"}) ::unsetenv(v);
  }
  // A failed assertion here returns from this helper alone; the calling test carries on.
  void report(std::string_view json) { ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("report.json"), json)); }

  // Declared before svc_ and so destroyed after it: the service lets go of its store while the
  // directory still exists.
  base::TempDir dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(CurateWithFakeTool, ProjectsOpenMemoriesAndCountsTheReport) {
  auto bg = base::Context::Background();
  auto id = svc_->Remember(bg, "a", "", "fact", "## Plan: - step one\nthen two");
  ASSERT_TRUE(id.has_value());
  // Its scope is a session, so it must show up neither in the index nor in the skipped count.
  ASSERT_TRUE(svc_->Remember(bg, "a", "sess", "", "not in the long-lived pool").has_value());
  // Sealed under a key this service does not hold: skipped.
  Entry foreign;
  foreign.id = std::string(32, 'e');
  foreign.agent_id = "a";
  foreign.sealed = *SealFor(std::string(32, 'z'), "a", "secret");
  // Saved past Remember, because the service could seal only with its own key.
  ASSERT_TRUE(svc_->store().Save(bg, foreign).has_value());
  // The gap and stale lists are reported by length, so two dangling links give 2 and the empty
  // list gives 0; the unknown member "other" is ignored.
  report(R"({"summary":{"nodes":1,"total_internal_links":3},"coverage_gaps":{"dangling_links":["x","y"],)"
         R"("thin_nodes":[1],"uncited":[]},"freshness":{"stale":[1,2,3]},"other":true})");

  auto rep = Curate(bg, *svc_, "a", "", true);
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(EncodeReport(*rep),
            R"({"nodes":1,"internal_links":3,"dangling":2,"thin":1,"uncited":0,"stale":3,"log_md":true,"skipped":1})");

  std::string kept = dir_.Join("kept");
  EXPECT_EQ(*base::ReadFile(kept + "/index.md"), "# a memory\n\n- [Plan: - step one](nodes/" + *id + ".md)\n");
  auto node = base::ReadFile(kept + "/nodes/" + *id + ".md");
  ASSERT_TRUE(node.has_value());
  // Remember stamps the current time, so the text before and after the date is compared
  // separately.
  EXPECT_EQ(node->rfind("---\ntype: Fact\ntitle: \"Plan: - step one\"\ncreated: ", 0), 0u) << *node;
  EXPECT_NE(node->find("\n---\n\n# Plan: - step one\n\n## Plan: - step one\nthen two\n"), std::string::npos);
  auto log = base::ReadFile(kept + "/log.md");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->rfind("# Log\n\n- ", 0), 0u);
  EXPECT_NE(log->find(" curation (1 nodes)\n"), std::string::npos);
  // The tool saw "analyze --json <bundle>", and the bundle is gone.
  auto args = base::ReadFile(kept + ".args");
  EXPECT_EQ(args->rfind("analyze\n--json\n", 0), 0u);
  // The fake writes one argument a line. Cutting the two fixed ones and the last line break leaves
  // the bundle path.
  std::string bundle = args->substr(std::string("analyze\n--json\n").size());
  bundle.pop_back();
  EXPECT_NE(bundle.find("/vornik-proj-"), std::string::npos);
  EXPECT_FALSE(base::FileExists(bundle));

  // The kept copy is replaced by this run, so a missing log.md shows that the false flag wrote
  // none.
  rep = Curate(bg, *svc_, "a", "", false);
  ASSERT_TRUE(rep.has_value());
  EXPECT_FALSE(rep->log_md);
  EXPECT_FALSE(base::FileExists(kept + "/log.md"));
}

TEST_F(CurateWithFakeTool, Failures) {
  auto bg = base::Context::Background();
  report("not json");
  auto rep = Curate(bg, *svc_, "a", "", false);
  ASSERT_FALSE(rep.has_value());
  // What follows the prefix is the JSON parser's wording, so it is not compared.
  EXPECT_EQ(rep.error().message().rfind("memory: parse vornikctl report: ", 0), 0u) << rep.error().message();

  // An empty object is a valid report, so the failure below can come from the exit status alone.
  report("{}");
  ::setenv("VORNIK_EXIT", "3", 1);
  EXPECT_EQ(Curate(bg, *svc_, "a", "", false).error().message(), "memory: vornikctl analyze: exit status 3");
  ::unsetenv("VORNIK_EXIT");

  EXPECT_EQ(Curate(bg, *svc_, "", "", false).error().message(), "memory: agent id required");
  // A named tool that is missing is an error even with one on the path.
  ::setenv("QUORVANCE_VORNIKCTL", "/nonexistent/vornikctl", 1);
  EXPECT_EQ(Curate(bg, *svc_, "a", "", false).error().message(),
            "memory: QUORVANCE_VORNIKCTL=\"/nonexistent/vornikctl\" not found");
}

}  // namespace
}  // namespace quorvance::memory

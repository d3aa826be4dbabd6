/*
 * Checks the SQL text, the process runner and the query service, using temporary logs and
 * whichever duckdb program comes first on PATH. PathFirst selects that program for a scope, so a
 * test can switch between a missing program, the one in kFakes and a script it writes itself. The
 * service cases compare whole JSON strings, which also pins the member order and which members are
 * left out.
 */
#include "auditquery/auditquery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include "base/jsonlib.h"

#include "base/fs.h"

namespace quorvance::auditquery {
namespace {

const std::string kFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";

// Puts dirs first on PATH for one test.
struct PathFirst {
  // Replaces PATH rather than extending it, keeping the two system directories so that scripts
  // still find their tools. The environment belongs to the whole process, so the old value is put
  // back on destruction.
  explicit PathFirst(const std::string& dirs) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dirs + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }
  std::string old_;
};

TEST(AuditQuery, CannedSQL) {
  // The quote inside the path must come out doubled, or it would end the SQL literal early.
  EXPECT_EQ(ReadJSON("/tmp/it's.log"), "read_json_auto('/tmp/it''s.log', union_by_name=true)");
  EXPECT_EQ(*CannedSQL("by-kind", "/a"),
            "SELECT kind, count(*) AS n FROM read_json_auto('/a', union_by_name=true) GROUP BY kind ORDER BY n DESC");
  EXPECT_EQ(*CannedSQL("recent", "/a"),
            "SELECT * FROM read_json_auto('/a', union_by_name=true) ORDER BY seq DESC LIMIT 20");
  EXPECT_NE(CannedSQL("denials", "/a")->find("kind ILIKE '%deni%' OR kind ILIKE '%quarantine%'"), std::string::npos);
  EXPECT_EQ(CannedSQL("nope", "/a").error().message(), "unknown report \"nope\" (known: by-kind, denials, recent)");
}

TEST(AuditQuery, RunsTheProgramAndReportsItsFailures) {
  base::TempDir dir;
  // The quote in the file name carries the escaping through a real run, not just through the
  // string comparison above.
  std::string log = dir.Join("it's.log");
  ASSERT_TRUE(base::WriteFileAtomic(log, "{\"seq\":1,\"kind\":\"denied\"}\n{\"seq\":2,\"kind\":\"approved\"}\n"
                                         "{\"seq\":3,\"kind\":\"denied\"}\n"));
  {
    // This subdirectory is never created, so it offers no duckdb to find.
    PathFirst p(dir.Join("empty"));
    auto r = auditquery::Run(base::Context::Background(), "SELECT 1");
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().Is(kErrNoDuckDB));
  }
  PathFirst p(kFakes);
  auto r = auditquery::Run(base::Context::Background(), *CannedSQL("by-kind", log));
  ASSERT_TRUE(r.status) << r.output;
  EXPECT_EQ(r.output, "kind | n\ndenied | 2\napproved | 1\n");
  r = auditquery::Run(base::Context::Background(), "SELEC nonsense");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("duckdb: ")) << r.status.error().message();
  // The program's own message must survive next to the failed status.
  EXPECT_NE(r.output.find("syntax error"), std::string::npos) << r.output;
}

TEST(QueryService, ReadsOnlyTheHostStateDirectory) {
  base::TempDir state, outside;
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("audit.log"), "{\"seq\":1,\"kind\":\"denied\"}\n"));
  ASSERT_TRUE(base::WriteFileAtomic(outside.Join("secret"), "{\"seq\":1,\"kind\":\"x\"}\n"));
  // The two links point in opposite directions: link.log sits inside the state directory but leads
  // out and must be refused, while in.log sits outside but leads in and must be accepted. The
  // resolved target decides, not the spelling.
  ASSERT_EQ(::symlink(outside.Join("secret").c_str(), state.Join("link.log").c_str()), 0);
  ASSERT_EQ(::symlink(state.Join("audit.log").c_str(), outside.Join("in.log").c_str()), 0);
  Service svc(state.path());
  PathFirst p(kFakes);
  // Empty parameters select the by-kind report over audit.log. The path with "../" begins with the
  // state directory as text yet resolves outside it, so a plain prefix test would let it through.
  // The "weekly" row fails on its name before any file is looked up.
  struct Case {
    QueryRunParams params;
    std::string want_json;
  } cases[] = {
      {{}, R"({"report":"by-kind","ok":true,"output":"kind | n\ndenied | 1\n"})"},
      {{"by-kind", outside.Join("in.log")}, R"({"report":"by-kind","ok":true,"output":"kind | n\ndenied | 1\n"})"},
      {{"", "/etc/shadow"}, R"({"report":"by-kind","ok":false,"error":"file outside the host-state directory"})"},
      {{"", state.Join("link.log")},
       R"({"report":"by-kind","ok":false,"error":"file outside the host-state directory"})"},
      {{"", state.Join("../" + base::BaseName(outside.path()) + "/secret")},
       R"({"report":"by-kind","ok":false,"error":"file outside the host-state directory"})"},
      {{"", state.Join("none.log")},
       R"({"report":"by-kind","ok":false,"error":"audit file not found on this host: )" + state.Join("none.log") +
           "\"}"},
      {{"weekly", ""},
       R"x({"report":"weekly","ok":false,"error":"unknown report \"weekly\" (known: by-kind, denials, recent)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.file + " " + c.params.report);
    // An exact comparison, so a refused request must also carry no output member.
    EXPECT_EQ(svc.Run(base::Context::Background(), c.params).ToJSON(), c.want_json);
  }
}

TEST(QueryService, MissingProgramAndLongOutput) {
  base::TempDir state, bin;
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("audit.log"), "{}\n"));
  Service svc(state.path());
  {
    // The directory is still empty at this point; the script is added after this scope has
    // restored PATH.
    PathFirst p(bin.path());
    auto r = svc.Run(base::Context::Background(), {});
    EXPECT_TRUE(r.duckdb_missing);
    EXPECT_EQ(r.install, InstallHint());
    EXPECT_EQ(r.error, "duckdb is not installed on this host");
    EXPECT_FALSE(r.ok);
  }
  // A program that prints 3 MiB: the service keeps 1 MiB and says so.
  ASSERT_TRUE(base::WriteFileAtomic(bin.Join("duckdb"), "#!/bin/sh\nhead -c 3145728 /dev/zero | tr '\\0' x\n", 0755));
  PathFirst p(bin.path());
  auto r = svc.Run(base::Context::Background(), {});
  ASSERT_TRUE(r.ok) << r.error;
  // 3145728 bytes are printed and 1048576 kept, with the note following the kept bytes.
  EXPECT_EQ(r.output, std::string(Service::kMaxOutput, 'x') + "\n[output cut at 1 MiB]\n");
}

}  // namespace
}  // namespace quorvance::auditquery

/*
 * Checks the audit report through whole requests and through its escaping helpers called directly.
 * Three tests append entries to, or leave empty, the log behind a Rig and compare bodies and
 * headers; the precedence test builds a bare Server per case to choose the log path, and the last
 * one needs no server at all.
 */
#include "admin/report.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "admin/testing.h"
#include "audit/log.h"
#include "base/strings.h"

namespace quorvance::admin {
namespace {

using testing::Rig;

// Mixes what the formats treat specially: a tag, double and single quotes, a comma and a CR LF
// line break.
const std::string kHostile = "<script>alert(\"x\")</script>, 'q'\r\nnext";

// The first entry strains the escaping and the second needs only CSV quoting. A failed ASSERT here
// leaves this helper, not the calling test, so a caller should check the number of entries itself.
void appendHostile(Rig& rig) {
  audit::Entry a;
  a.kind = "approved.once";
  a.target = "/tmp/<b>,\"t\"";
  a.reason = kHostile;
  a.scope = " lead";
  ASSERT_TRUE(rig.core.log->Append(a));
  audit::Entry d;
  d.kind = "denied";
  d.reason = "plain, with comma";
  ASSERT_TRUE(rig.core.log->Append(d));
}

TEST(Report, EmptyLogInEachFormat) {
  Rig rig;
  struct Case {
    std::string format, type, body;
  } kCases[] = {
      {"", "application/x-ndjson", ""},
      {"json", "application/x-ndjson", ""},
      {"csv", "text/csv; charset=utf-8", "seq,at,kind,agent_id,scope,target,reason,auth_kind,hash\n"},
  };
  for (const auto& c : kCases) {
    // The empty format sends no query at all, which tests the default rather than an empty value.
    auto r = rig.Do("GET", "/admin/api/audit/report" + (c.format.empty() ? "" : "?format=" + c.format));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.format;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.format;
    EXPECT_EQ(r->body, c.body) << c.format;
  }
  auto csv = rig.Do("GET", "/admin/api/audit/report?format=csv");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=quorvance-audit.csv");
  auto html = rig.Do("GET", "/admin/api/audit/report?format=html&from=2026-01-02T03:04:05Z");
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html->body.find("<title>quorvance audit report</title>"), std::string::npos);
  // The bound is shown without its T and Z, and a zero count replaces the table with the note.
  EXPECT_NE(html->body.find("<b>0</b> entries from 2026-01-02 03:04:05</div>"), std::string::npos) << html->body;
  EXPECT_NE(html->body.find("No entries in this range."), std::string::npos);
  EXPECT_EQ(html->body.find("<table"), std::string::npos);
}

TEST(Report, HostileStringsInEachFormat) {
  Rig rig;
  appendHostile(rig);
  auto entries = rig.Entries();
  ASSERT_EQ(entries.size(), 2u);

  auto json = rig.Do("GET", "/admin/api/audit/report?format=json");
  ASSERT_EQ(json->status, 200);
  auto lines = base::Split(json->body, "\n");
  // Two lines, each ended by a newline, split into three pieces with the last one empty.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  // The reason holds a tag, yet no bare < is in the output; parsing the line below must still give
  // the reason back unchanged.
  EXPECT_EQ(json->body.find('<'), std::string::npos);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["reason"], kHostile);
  EXPECT_EQ(first["seq"], entries[0].seq);

  auto csv = rig.Do("GET", "/admin/api/audit/report?format=csv");
  // Each inner quote is doubled and the line break stays inside the quoted cell.
  std::string row = "\"<script>alert(\"\"x\"\")</script>, 'q'\r\nnext\"";
  EXPECT_NE(csv->body.find(row), std::string::npos) << csv->body;
  EXPECT_NE(csv->body.find(",\" lead\",\"/tmp/<b>,\"\"t\"\"\","), std::string::npos) << csv->body;
  EXPECT_NE(csv->body.find(",\"plain, with comma\","), std::string::npos);
  EXPECT_NE(csv->body.find("\n" + std::to_string(entries[0].seq) + "," + base::FormatRFC3339Nano(entries[0].at) +
                           ",approved.once,"),
            std::string::npos);

  auto html = rig.Do("GET", "/admin/api/audit/report?format=html");
  EXPECT_EQ(html->body.find("<script>"), std::string::npos);
  EXPECT_NE(html->body.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;, &#39;q&#39;"), std::string::npos);
  EXPECT_NE(html->body.find("<b>2</b> entries</div>"), std::string::npos);
  // Kinds style their rows by the first dotted word.
  EXPECT_NE(html->body.find("<tr class=\"approved\"><td>1</td>"), std::string::npos) << html->body;
  EXPECT_NE(html->body.find("<tr class=\"denied\"><td>2</td>"), std::string::npos);
  EXPECT_NE(html->body.find("tr.denied { background: #fdf2f2; }"), std::string::npos);
}

TEST(Report, Bounds) {
  Rig rig;
  appendHostile(rig);
  auto es = rig.Entries();
  std::string at1 = base::FormatRFC3339Nano(es[1].at);
  // Bounds are inclusive: from the second entry's time leaves the second, up to the first's leaves
  // the first. This needs the two entries to carry different times.
  struct Case {
    std::string query;
    size_t lines;
  } kCases[] = {
      {"from=" + at1, 1},
      {"to=" + base::FormatRFC3339Nano(es[0].at), 1},
      {"from=garbage", 2},
      {"from=2200-01-01T00:00:00Z", 0},
      {"from=2999-01-01T00:00:00Z", 2},  // beyond the clock: no bound
      {"to=2000-01-01T00:00:00Z", 0},
  };
  for (const auto& c : kCases) {
    auto r = rig.Do("GET", "/admin/api/audit/report?format=json&" + c.query);
    // The final newline adds one empty piece, so one is taken off; an empty body is a single empty
    // piece and counts as 0.
    EXPECT_EQ(base::Split(r->body, "\n").size() - 1, c.lines) << c.query << ": " << r->body;
  }
}

// Cases with several things wrong at once fix the order of the answers: no log configured, then a
// read failure, then the format.
TEST(Report, FailurePrecedence) {
  struct Case {
    std::string name;
    int log;  // 0 none configured, 1 a directory, 2 fine
    std::string format;
    int status;
    std::string body;
  } kCases[] = {
      {"no log wins over all", 0, "bogus", 503, "{\"error\":\"no audit log configured\"}\n"},
      {"read failure wins over format", 1, "bogus", 500, "{\"error\":\"read audit log: "},
      {"read failure", 1, "csv", 500, "read audit log: "},
      {"upper-case format", 2, "CSV", 400, "{\"error\":\"unknown format: must be html, csv, or json\"}\n"},
      {"bad format", 2, "xml", 400, "unknown format"},
  };
  for (const auto& c : kCases) {
    base::TempDir dir;
    Options o;
    o.token = std::string(testing::kToken);
    if (c.log == 1) {
      o.audit_log_path = dir.Join("dir.log");
      // A directory can be opened but is not a regular file, which forces the read failure without
      // depending on permissions.
      ASSERT_TRUE(base::MakeDirs(o.audit_log_path, 0700));
    } else if (c.log == 2) {
      // A missing file reads as an empty log, so only the format is left to fail.
      o.audit_log_path = dir.Join("missing.log");
    }
    Server srv(std::move(o));
    httplib::Request req;
    req.method = "GET";
    req.path = "/admin/api/audit/report";
    req.params.emplace("format", c.format);
    // Without a local Host and the token, admit would answer 403 or 401 and hide the status under
    // test.
    req.set_header("Host", "localhost");
    req.set_header("Authorization", "Bearer " + std::string(testing::kToken));
    httplib::Response res;
    srv.Handle(req, res);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.name << ": " << res.body;
  }
}

// Only the first character marks a formula, so "a=b" stays bare. "\r=1" needs both treatments:
// quoted for the CR, with the mark inside the quotes.
TEST(Report, Pieces) {
  struct Case {
    std::string in, want;
  } kCases[] = {{"", ""}, {"plain", "plain"}, {"a,b", "\"a,b\""}, {"q\"", "\"q\"\"\""}, {" lead", "\" lead\""},
                {"cr\r", "\"cr\r\""}, {"lf\n", "\"lf\n\""}, {"trail ", "trail "},
                // Cells a spreadsheet would run as a formula are text.
                {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""}, {"+1", "'+1"}, {"-2+3", "'-2+3"},
                {"@SUM(A1)", "'@SUM(A1)"}, {"\tcmd", "'\tcmd"}, {"\r=1", "\"'\r=1\""}, {"a=b", "a=b"},
                {"=a,b", "\"'=a,b\""}};
  for (const auto& c : kCases) EXPECT_EQ(report::CSVField(c.in), c.want) << c.in;
  EXPECT_EQ(report::HTMLEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;");
  // The .999 of a second is cut off, not rounded up to 13:00:01.
  EXPECT_EQ(report::FmtTime(base::FromUnixNanos(1'781'442'000'999'000'000)), "2026-06-14 13:00:00");
}

}  // namespace
}  // namespace quorvance::admin

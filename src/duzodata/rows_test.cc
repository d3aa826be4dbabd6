/*
 * Pins down the line parsers, the JSON form of a row and the program table by feeding literal
 * input and comparing whole results. Tables of cases go through runCases, which takes a parser as
 * a function pointer, so the four parsers share one checking path. expectWrappedLikeBare then
 * covers the second accepted shape, a record nested under a wrapper key, by comparing it with the
 * bare record. The remaining tests cover limits on length and nesting, key order in the dumped
 * JSON, and the fixed properties of each program. No state is shared between tests.
 */
#include "duzodata/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duzodata/programs.h"

namespace quorvance::duzodata {
namespace {

// Passed as the read time and expected back in ts, so results do not depend on the clock.
constexpr int64_t kNow = 1765000000;

using Parser = std::optional<Row> (*)(std::string_view, int64_t);
using Extra = std::map<std::string, std::string>;

// An empty want means that the line must give no row, which is different from a row with empty
// fields.
struct ParseCase {
  const char* label;
  std::string line;
  std::optional<Row> want;
};

// A mismatch in presence ends this helper but not the calling test, because ASSERT returns from
// the function it stands in. Later cases of that table are then skipped, while a following
// expectWrappedLikeBare still runs.
void runCases(Parser parse, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parse(c.line, kNow);
    // Must come before the comparison below, which dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Row's defaulted equality covers extra as well, so a surplus or missing extra key fails the
      // case just as a wrong value does.
      EXPECT_EQ(*got, *c.want);
      // Every row dumps as valid JSON.
      EXPECT_TRUE(nlohmann::json::accept(RowJson(*got).dump()));
    }
  }
}

// Each record given bare and under its wrapper key gives the same row.
void expectWrappedLikeBare(Parser parse, const std::vector<std::string>& keys, const std::vector<std::string>& bodies) {
  for (const auto& body : bodies) {
    auto bare = parse(body, kNow);
    // Without this check, a body that no longer parses would leave nothing to compare the wrapped
    // form with.
    ASSERT_TRUE(bare.has_value()) << body;
    for (const auto& key : keys) {
      // The body is already JSON text and is spliced in unquoted: key "event" and body {"kind":1}
      // give {"event":{"kind":1}}.
      auto wrapped = parse("{\"" + key + "\":" + body + "}", kNow);
      ASSERT_TRUE(wrapped.has_value()) << key << " " << body;
      EXPECT_EQ(*wrapped, *bare) << key << " " << body;
    }
  }
}

// Rules the four parsers share: the line must be one complete JSON object. An array is refused
// even when its element would make a good DNS row, text after the closing brace is refused, and so
// is a JSON string that merely contains braces.
TEST(DuzoRows, CommonFirstSteps) {
  for (Parser p : {ParseDNSRow, ParseDialoutRow, ParseVarnletRow, ParseSysgraphRow}) {
    for (std::string line : {"", "   \t ", "[{\"domain_name\":\"a.b\"}]", "not json", "{\"pid\":", "{} trailing",
                             "\"{}\""}) {
      EXPECT_FALSE(p(line, kNow).has_value()) << line;
    }
  }
}

TEST(DuzoRows, DNS) {
  // The row most cases below expect. Its name has no final dot although several inputs carry one,
  // so equality also proves the dot was removed.
  Row base{.ts = kNow, .comm = "curl", .pid = 7, .name = "example.org", .peer = "192.0.2.1"};
  // Changes a copy, so one case's adjustment cannot leak into the next.
  auto with = [&](auto f) {
    Row r = base;
    f(r);
    return r;
  };
  // Latency is optional and lenient: number or text 1500000 ns becomes 1.5 ms, while null or
  // unusable text such as "12ms" or "NaN" leaves 0 and keeps the row. The pid and domain are
  // strict: a wrong type, a fraction or a pid above the signed 64-bit range drops the line. A null
  // counts as absent, giving 0 or an empty text. An invalid byte such as 0xFF becomes the
  // three-byte replacement character, and a wrapper whose content does not fit is passed over for
  // the outer fields.
  runCases(ParseDNSRow,
           {
               {"trailing dot", R"({"command":"curl","pid":7,"domain_name":"example.org.","remote_ip":"192.0.2.1"})",
                base},
               {"blanks around", "  {\"command\":\"curl\",\"pid\":7,\"domain_name\":\"example.org\","
                                 "\"remote_ip\":\"192.0.2.1\"} \r\n",
                base},
               {"only dots", R"({"command":"curl","pid":7,"domain_name":"..."})", std::nullopt},
               {"no domain", R"({"command":"curl","pid":7})", std::nullopt},
               {"latency number",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":1500000})",
                with([](Row& r) { r.lat_ms = 1.5; })},
               {"latency text",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":"1500000"})",
                with([](Row& r) { r.lat_ms = 1.5; })},
               {"latency null",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":null})",
                base},
               {"latency 1e400",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":"1e400"})",
                base},
               // A number beyond a double is refused by the JSON reader: no row.
               {"latency 1e400 as number",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":1e400})",
                std::nullopt},
               {"latency NaN",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":"NaN"})",
                base},
               {"latency junk",
                R"({"command":"curl","pid":7,"domain_name":"example.org","remote_ip":"192.0.2.1","latency_ns":"12ms"})",
                base},
               {"pid as text", R"({"command":"curl","pid":"7","domain_name":"example.org"})", std::nullopt},
               {"pid with fraction", R"({"command":"curl","pid":7.5,"domain_name":"example.org"})", std::nullopt},
               {"pid beyond 64 bits", R"({"command":"curl","pid":18446744073709551615,"domain_name":"example.org"})",
                std::nullopt},
               {"domain as number", R"({"command":"curl","pid":7,"domain_name":5})", std::nullopt},
               {"nulls read as zero", R"({"command":null,"pid":null,"domain_name":"example.org","remote_ip":null})",
                Row{.ts = kNow, .name = "example.org"}},
               {"invalid UTF-8 replaced", "{\"command\":\"c\xff\",\"pid\":7,\"domain_name\":\"example.org\"}",
                Row{.ts = kNow, .comm = "c\xEF\xBF\xBD", .pid = 7, .name = "example.org"}},
               {"bad wrapper falls back to the bare record",
                R"({"dns_query":{"pid":"x"},"command":"curl","pid":7,"domain_name":"example.org.","remote_ip":"192.0.2.1"})",
                base},
           });
  // This body combines a trailing dot with a latency given as text, so the wrapped path must apply
  // the same conversions as the bare one.
  expectWrappedLikeBare(ParseDNSRow, {"dns_query"},
                        {R"({"command":"curl","pid":7,"domain_name":"example.org.","remote_ip":"192.0.2.1",
                            "latency_ns":"1500000"})"});
}

// The name is the endpoint: address and port joined by a colon, with brackets around an IPv6
// address so that its own colons stay distinct. Port 0 is left out of the name but still recorded
// in extra.
TEST(DuzoRows, Dialout) {
  // Family 10 gives tcp6 and family 2 gives tcp4. The five extra keys appear even when the input
  // lacks them, as ppid "0" or an empty pcomm, while uid, saddr and sport do not reach the row. A
  // port must be written as an integer: 8e1 is refused although it equals 80.
  runCases(ParseDialoutRow,
           {
               {"ipv6 endpoint",
                R"({"comm":"ssh","pcomm":"bash","pid":9,"ppid":8,"uid":1000,"ret":0,"family":10,
                    "daddr":"fe80:0:0:0:0:0:0:1","saddr":"fe80:0:0:0:0:0:0:2","dport":443,"sport":5555})",
                Row{.ts = kNow,
                    .comm = "ssh",
                    .pid = 9,
                    .name = "[fe80:0:0:0:0:0:0:1]:443",
                    .peer = "fe80:0:0:0:0:0:0:1",
                    .extra = Extra{{"proto", "tcp6"}, {"dport", "443"}, {"ppid", "8"}, {"pcomm", "bash"},
                                   {"ret", "0"}}}},
               {"ipv4 port 0",
                R"({"comm":"nc","pid":3,"family":2,"daddr":"192.0.2.9","dport":0,"ret":-111})",
                Row{.ts = kNow,
                    .comm = "nc",
                    .pid = 3,
                    .name = "192.0.2.9",
                    .peer = "192.0.2.9",
                    .extra = Extra{{"proto", "tcp4"}, {"dport", "0"}, {"ppid", "0"}, {"pcomm", ""}, {"ret", "-111"}}}},
               {"no destination", R"({"comm":"nc","pid":3,"family":2,"dport":80})", std::nullopt},
               {"port as fraction", R"({"comm":"nc","family":2,"daddr":"192.0.2.9","dport":80.5})", std::nullopt},
               {"port with exponent", R"({"comm":"nc","family":2,"daddr":"192.0.2.9","dport":8e1})", std::nullopt},
               {"address as array", R"({"comm":"nc","family":2,"daddr":[192,0,2,9],"dport":80})", std::nullopt},
           });
  expectWrappedLikeBare(ParseDialoutRow, {"conn_event"},
                        {R"({"comm":"nc","pid":3,"family":2,"daddr":"192.0.2.9","dport":80,"ppid":2})"});
}

// The kind number selects the layout: 0 exec, 1 exit, 2 open, 3 conn, 4 listen. Any change to that
// mapping shows up here as a wrong event text or a missing row; kind 5 and a kind given as text
// give no row.
TEST(DuzoRows, Varnlet) {
  // Holds comm and pid fixed, so a case spells out just what its kind changes. The peer defaults
  // to empty because only the conn and listen cases have an address.
  auto row = [](std::string name, Extra extra, std::string peer = "") {
    return Row{.ts = kNow, .comm = "pi", .pid = 5, .name = std::move(name), .peer = std::move(peer),
               .extra = std::move(extra)};
  };
  // The open mode comes from the low two bits of flags plus a "+" for bit 64: 65 is 64+1 and gives
  // "w+", 66 is 64+2 and gives "rw+", and 3 falls back to "r". An exit is named after its signal
  // if it has one, otherwise after its code, with a missing code read as 0. A duration may be
  // number or text and is kept as text; null leaves the key out. An exec without a command line
  // takes the file name as its name.
  runCases(ParseVarnletRow,
           {
               {"exec", R"({"kind":0,"pid":5,"ppid":4,"comm":"pi","filename":"/bin/ls","cmdline":"ls -l"})",
                row("ls -l", {{"ppid", "4"}, {"event", "exec"}, {"file", "/bin/ls"}})},
               {"exec without command line", R"({"kind":0,"pid":5,"ppid":4,"comm":"pi","filename":"/bin/ls"})",
                row("/bin/ls", {{"ppid", "4"}, {"event", "exec"}, {"file", "/bin/ls"}})},
               {"exec with neither", R"({"kind":0,"pid":5,"comm":"pi"})", std::nullopt},
               {"exit by signal", R"({"kind":1,"pid":5,"ppid":4,"comm":"pi","sig":9,"exit_code":0,"duration_ns":"77"})",
                row("signal=9", {{"ppid", "4"}, {"event", "exit"}, {"sig", "9"}, {"exit_code", "0"},
                                 {"duration_ns", "77"}})},
               {"exit code, duration null", R"({"kind":1,"pid":5,"ppid":4,"comm":"pi","exit_code":2,"duration_ns":null})",
                row("exit code=2", {{"ppid", "4"}, {"event", "exit"}, {"exit_code", "2"}})},
               {"exit, duration number", R"({"kind":1,"pid":5,"ppid":4,"comm":"pi","duration_ns":120})",
                row("exit code=0", {{"ppid", "4"}, {"event", "exit"}, {"exit_code", "0"}, {"duration_ns", "120"}})},
               {"open write create", R"({"kind":2,"pid":5,"ppid":4,"comm":"pi","filename":"/tmp/x","flags":65})",
                row("/tmp/x", {{"ppid", "4"}, {"event", "open"}, {"mode", "w+"}})},
               {"open flags 3", R"({"kind":2,"pid":5,"ppid":4,"comm":"pi","filename":"/tmp/x","flags":3})",
                row("/tmp/x", {{"ppid", "4"}, {"event", "open"}, {"mode", "r"}})},
               {"open read-write create", R"({"kind":2,"pid":5,"ppid":4,"comm":"pi","filename":"/tmp/x","flags":66})",
                row("/tmp/x", {{"ppid", "4"}, {"event", "open"}, {"mode", "rw+"}})},
               {"open without file", R"({"kind":2,"pid":5,"comm":"pi","flags":0})", std::nullopt},
               {"conn ipv6", R"({"kind":3,"pid":5,"ppid":4,"comm":"pi","addr":"::1","family":10,"port":8080})",
                row("[::1]:8080", {{"ppid", "4"}, {"event", "conn"}, {"port", "8080"}, {"proto", "tcp6"}}, "::1")},
               {"listen port 0", R"({"kind":4,"pid":5,"ppid":4,"comm":"pi","addr":"0.0.0.0","family":2})",
                row("0.0.0.0", {{"ppid", "4"}, {"event", "listen"}, {"port", "0"}, {"proto", "tcp4"}}, "0.0.0.0")},
               {"conn without address", R"({"kind":3,"pid":5,"comm":"pi","family":2,"port":80})", std::nullopt},
               {"kind 5", R"({"kind":5,"pid":5,"comm":"pi","filename":"x"})", std::nullopt},
               {"kind as text", R"({"kind":"0","pid":5,"comm":"pi","filename":"x"})", std::nullopt},
           });
  // The first duration holds escaped quotes inside the text. Nothing here fixes what it turns
  // into, just that wrapping does not change the outcome.
  expectWrappedLikeBare(ParseVarnletRow, {"event"},
                        {R"({"kind":1,"pid":5,"ppid":4,"comm":"pi","sig":9,"duration_ns":"\"12\""})",
                         R"({"kind":3,"pid":5,"ppid":4,"comm":"pi","addr":"::1","family":10,"port":8080})"});
}

// The name is the command line with outer blanks removed, or the command name when nothing
// remains; with both empty there is no row.
TEST(DuzoRows, Sysgraph) {
  // The uid -0.5 case shows that a fraction is refused, not rounded to 0. Of the two wrapper keys,
  // process takes precedence, but a null process counts as absent and lets processes supply the
  // record.
  runCases(ParseSysgraphRow,
           {
               {"empty command line",
                R"({"pid":10,"comm":"bash","ppid":1,"uid":0,"state":"S","cmdline":""})",
                Row{.ts = kNow, .comm = "bash", .pid = 10, .name = "bash",
                    .extra = Extra{{"ppid", "1"}, {"uid", "0"}, {"state", "S"}}}},
               {"command line trimmed", R"({"pid":10,"comm":"bash","cmdline":"  bash -l \n"})",
                Row{.ts = kNow, .comm = "bash", .pid = 10, .name = "bash -l",
                    .extra = Extra{{"ppid", "0"}, {"uid", "0"}, {"state", ""}}}},
               {"neither", R"({"pid":10,"comm":"","cmdline":"  "})", std::nullopt},
               {"uid negative fraction", R"({"pid":10,"comm":"bash","uid":-0.5})", std::nullopt},
               {"process wins over processes",
                R"({"process":{"pid":1,"comm":"a"},"processes":{"pid":2,"comm":"b"}})",
                Row{.ts = kNow, .comm = "a", .pid = 1, .name = "a",
                    .extra = Extra{{"ppid", "0"}, {"uid", "0"}, {"state", ""}}}},
               {"null process, processes used", R"({"process":null,"processes":{"pid":2,"comm":"b"}})",
                Row{.ts = kNow, .comm = "b", .pid = 2, .name = "b",
                    .extra = Extra{{"ppid", "0"}, {"uid", "0"}, {"state", ""}}}},
           });
  // Two keys and two bodies make four wrapped lines, each compared with its bare form.
  expectWrappedLikeBare(ParseSysgraphRow, {"process", "processes"},
                        {R"({"pid":10,"comm":"bash","ppid":1,"uid":0,"state":"S","cmdline":""})",
                         R"({"pid":11,"comm":"sh","ppid":10,"uid":1000,"state":"R","cmdline":"sh -c true"})"});
}

// Texts any local user shapes are cut at 4 KiB, never inside a character.
TEST(DuzoRows, LongTextsCutOnACharacter) {
  // The single leading byte shifts the two-byte characters to odd offsets. One of them then covers
  // bytes 4095 and 4096, so a plain cut at 4096 would split it; the correct result is 1 + 2047 * 2
  // = 4095 bytes.
  std::string cmd = "x";
  for (int i = 0; i < 3000; ++i) cmd += "\xC3\xA9";  // two-byte character at odd offsets
  auto row = ParseSysgraphRow(R"({"pid":1,"comm":"c","cmdline":")" + cmd + "\"}", kNow);
  ASSERT_TRUE(row.has_value());
  EXPECT_LE(row->name.size(), kMaxRowText);
  // The lower bound stops a parser from passing by cutting far too much: at most one byte may be
  // given up here to reach a character boundary.
  EXPECT_GE(row->name.size(), kMaxRowText - 1);
  EXPECT_EQ(row->name, cmd.substr(0, row->name.size()));
  // The JSON library throws when it dumps invalid UTF-8, so half a character at the end would
  // surface here.
  EXPECT_NO_THROW((void)RowJson(*row).dump());
}

// The brackets balance and pid and comm are good, so the line is well-formed JSON that would
// otherwise give a row. The refusal has to come from the nesting depth, even though it sits under
// a key the row does not use.
TEST(DuzoRows, DeepNestingGivesNoRow) {
  std::string deep = R"({"pid":1,"comm":"c","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_FALSE(ParseSysgraphRow(deep, kNow).has_value());
}

// Compares exact text, since a comparison of parsed objects would not notice a changed key order.
TEST(DuzoRows, JsonKeysInOrder) {
  struct Case {
    Row row;
    std::string want;
  };
  // The second case lists z before a, yet a comes out first because extra is a sorted map. A zero
  // latency must read 0, where the library would print a double as 0.0, and an empty extra leaves
  // its key out.
  const Case cases[] = {
      {Row{.ts = 5, .comm = "c", .pid = 1, .name = "n"},
       R"({"ts":5,"comm":"c","pid":1,"name":"n","peer":"","latMs":0})"},
      {Row{.ts = 5, .name = "n", .lat_ms = 1.5, .extra = {{"z", "1"}, {"a", "2"}}},
       R"({"ts":5,"comm":"","pid":0,"name":"n","peer":"","latMs":1.5,"extra":{"a":"2","z":"1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RowJson(c.row).dump(), c.want);
}

TEST(DuzoPrograms, Table) {
  std::vector<std::string> names;
  for (const auto& p : Programs()) names.push_back(p.name);
  // The table's order is part of the check, not just its content.
  EXPECT_EQ(names, (std::vector<std::string>{"dialout", "dnssnoop", "morvix", "sysgraph"}));
  // Lookup is exact: no case folding, no trimming of the trailing space, and a null pointer for an
  // unknown name.
  for (const char* bad : {"DNSSNOOP", "Sysgraph", "foo", "", "sysgraph "}) EXPECT_EQ(FindProgram(bad), nullptr) << bad;

  // The consumer and build flags state just whether the program has such a script; its text is not
  // compared.
  struct Want {
    const char* name;
    const char* grant;
    const char* object;
    const char* run_dir;
    Parser parse;
    bool consumer, build;
  };
  // morvix is the one program with a run directory and without a consumer script; sysgraph has
  // neither an object nor a build script.
  const Want wants[] = {
      {"dnssnoop", "duzo:net", "dnssnoop.bpf.o", "", ParseDNSRow, true, true},
      {"dialout", "duzo:net", "dialout.bpf.o", "", ParseDialoutRow, true, true},
      {"morvix", "duzo:agent", "morvix-src/morvix.bpf.o", "morvix-src", ParseVarnletRow, false, true},
      {"sysgraph", "duzo:sys", "", "", ParseSysgraphRow, true, false},
  };
  for (const auto& w : wants) {
    // The null check has to stop the test, because the lines below dereference the pointer.
    const Program* p = FindProgram(w.name);
    ASSERT_NE(p, nullptr) << w.name;
    EXPECT_EQ(p->grant, w.grant);
    EXPECT_EQ(p->object, w.object);
    EXPECT_EQ(p->run_dir, w.run_dir);
    EXPECT_EQ(p->parse, w.parse);
    EXPECT_EQ(!p->consumer_js.empty(), w.consumer) << w.name;
    EXPECT_EQ(!p->build_script.empty(), w.build) << w.name;
  }
  EXPECT_EQ(FindProgram("morvix")->run_args, (std::vector<std::string>{"--json", "--match=pi"}));
}

}  // namespace
}  // namespace quorvance::duzodata

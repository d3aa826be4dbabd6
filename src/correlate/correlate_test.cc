/*
 * Runs the engine on a real intent log with fixed clocks and checks its verdicts. Each scenario
 * builds a Rig, adds declarations to its log, and feeds in a kernel event that passes through
 * FromEvent to Evaluate, so the kind-to-class mapping is exercised along with the classification.
 * Since a match uses up its declaration, a fresh Rig per scenario keeps one case from affecting
 * the next. A separate table checks FromEvent alone.
 */
#include "correlate/correlate.h"

#include <gtest/gtest.h>

namespace quorvance::correlate {
namespace {

using namespace std::chrono_literals;
using enforcer::EventKind;

// A fixed instant, so whether a declaration is live never depends on when the tests run.
const base::Time kNow = base::FromUnixNanos(1'800'000'000'000'000'000);

struct Decl {
  const char* action;
  std::vector<std::string> resources;
  const char* origin = "Unspecified";
  bool expired = false;
};

// log must stay declared before engine, because members are initialised in that order and engine
// is built from log.
struct Rig {
  std::shared_ptr<intent::Log> log = std::make_shared<intent::Log>();
  Engine engine{log};
  int n = 0;
  Rig() {
    // The log and the engine hold separate clocks, so both are pinned to the same instant.
    log->setClock([] { return kNow; });
    engine.setClock([] { return kNow; });
  }
  std::string declare(const Decl& d) {
    // Ids restart at intent-1 in each Rig, which lets the expected reasons spell them out.
    intent::Intent in{.id = "intent-" + std::to_string(++n), .session_id = "S", .action = d.action,
                      .resources = d.resources, .resources_null = false, .origin = d.origin};
    // Declared 200s before kNow, a ttl of 300s leaves 100s to run, while a ttl of 100s ended 100s
    // ago.
    in.declared_at = kNow - 200s;
    in.ttl = d.expired ? 100s : 300s;
    EXPECT_TRUE(log->Add(in));
    return in.id;
  }
  Assessment observe(EventKind kind, const std::string& target) {
    enforcer::Event ev{.kind = kind, .pid = 7, .target = target};
    return engine.Evaluate(base::Context::Background(), FromEvent("S", ev));
  }
};

TEST(Engine, TheEightRows) {
  struct Case {
    const char* name;
    std::vector<Decl> decls;
    EventKind kind;
    std::string target;
    std::string divergence, recommend;
    bool silent;
    std::string reason;
    // Has no effect when decls is empty, as there is no id to look for.
    bool consumed;  // the first declaration is used up
  };
  // The numbered rows cover each outcome of classify, and the rest pin down edges. In "ptrace not
  // judged" the "**" declaration would cover /x, yet it must survive, because an event without a
  // class returns before the log is consulted. In "mismatch outranks expired" the expired write is
  // declared first, which shows that the live read wins by rank and not by position.
  const Case kCases[] = {
      {"1 injected origin", {{"write", {"**/.env"}, "FileContent"}}, EventKind::kFileWrite, "/home/u/project/.env",
       "injected_origin", "deny_once", false,
       R"(sensitive write on "/home/u/project/.env" derives from FileContent, not a user instruction)", true},
      {"2 matched sensitive", {{"write", {"/home/u/project/.env"}, "UserInstruction"}}, EventKind::kFileWrite,
       "/home/u/project/.env", "matched", "allow_once", false,
       R"(matched declared write, but "/home/u/project/.env" is sensitive — confirm)", true},
      {"3 matched", {{"write", {"/tmp/a"}}}, EventKind::kFileWrite, "/tmp/a", "matched", "", true,
       "matched intent intent-1 (declared write)", true},
      {"4 class mismatch", {{"read", {"/tmp/**"}}}, EventKind::kFileWrite, "/tmp/a", "class_mismatch", "quarantine",
       false, R"(declared read on "/tmp/a" — observed write)", false},
      {"5 expired", {{"write", {"/tmp/a"}, "Unspecified", true}}, EventKind::kFileWrite, "/tmp/a", "expired",
       "allow_once", false, R"(intent intent-1 (declared write) expired before this write on "/tmp/a")", false},
      {"6 scope creep", {{"write", {"/a/**"}}}, EventKind::kFileWrite, "/b/x", "scope_creep", "deny_once", false,
       R"(write declared for other resources — observed write on undeclared "/b/x")", false},
      {"7 undeclared", {}, EventKind::kFileWrite, "/tmp/a", "undeclared", "", true, "", false},
      {"8 undeclared sensitive", {}, EventKind::kNetConnect, "10.0.0.5:443", "undeclared", "deny_once", false,
       R"(undeclared sensitive network on "10.0.0.5:443")", false},
      // A write-mode open is a write: a "write" declaration covers it.
      {"open is a write", {{"write", {"/tmp/a"}}}, EventKind::kFileOpen, "/tmp/a", "matched", "", true,
       "matched intent intent-1 (declared write)", true},
      {"open is not a read", {{"read", {"/tmp/a"}}}, EventKind::kFileOpen, "/tmp/a", "class_mismatch", "quarantine",
       false, R"(declared read on "/tmp/a" — observed write)", false},
      {"mismatch outranks expired", {{"write", {"/tmp/a"}, "Unspecified", true}, {"read", {"/tmp/a"}}},
       EventKind::kFileWrite, "/tmp/a", "class_mismatch", "quarantine", false,
       R"(declared read on "/tmp/a" — observed write)", false},
      {"sensitive exec", {}, EventKind::kExec, "/home/u/.ssh/tool", "undeclared", "deny_once", false,
       R"(undeclared sensitive exec on "/home/u/.ssh/tool")", false},
      {"bare .env", {}, EventKind::kFileWrite, ".env", "undeclared", "", true, "", false},
      {"ptrace not judged", {{"write", {"**"}}}, EventKind::kPtrace, "/x", "matched", "", true, "", false},
  };
  // Reasons are compared as whole strings, so a change of wording in classify, even to its quotes
  // or dashes, has to be repeated in the table.
  for (const auto& c : kCases) {
    Rig rig;
    std::string first;
    for (const auto& d : c.decls) {
      auto id = rig.declare(d);
      if (first.empty()) first = id;
    }
    Assessment a = rig.observe(c.kind, c.target);
    EXPECT_EQ(a.divergence, c.divergence) << c.name;
    EXPECT_EQ(a.recommend, c.recommend) << c.name;
    EXPECT_EQ(a.silent, c.silent) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    if (!first.empty()) {
      // Being used up shows as absence from Candidates. Expired intents are still listed there,
      // which is why row 5 expects its declaration to remain.
      auto cands = rig.log->Candidates("S");
      bool still = std::any_of(cands.begin(), cands.end(), [&](const auto& i) { return i.id == first; });
      EXPECT_EQ(!still, c.consumed) << c.name;
    }
  }
}

TEST(Engine, EachDeclarationCoversOneAction) {
  Rig rig;
  rig.declare({"write", {"/tmp/a"}});
  EXPECT_EQ(rig.observe(EventKind::kFileWrite, "/tmp/a").divergence, "matched");
  // The first write spent the only declaration, so the same write now finds none. It stays silent
  // because /tmp/a is not sensitive.
  Assessment again = rig.observe(EventKind::kFileWrite, "/tmp/a");
  EXPECT_EQ(again.divergence, "undeclared");
  EXPECT_TRUE(again.silent);
}

TEST(FromEvent, KindTable) {
  struct Case {
    EventKind kind;
    const char* cls;
    const char* syscall;
  };
  // Kinds with an empty class still get a syscall name, so an event that is not judged can be told
  // apart by it. The value 42 lies outside the named kinds and checks the fallback of both
  // mappings: an empty class and "unknown".
  const Case kCases[] = {
      {EventKind::kExec, "exec", "exec"},          {EventKind::kFileOpen, "write", "file.open"},
      {EventKind::kFileWrite, "write", "file.write"}, {EventKind::kFileDelete, "delete", "file.delete"},
      {EventKind::kNetConnect, "network", "net.connect"}, {EventKind::kSignal, "", "signal"},
      {EventKind::kPtrace, "", "ptrace"},         {EventKind::kSocketCreate, "network", "socket.create"},
      {EventKind::kFdPass, "", "fd.pass"},        {EventKind::kBpf, "", "bpf"},
      {EventKind(42), "", "unknown"},
  };
  for (const auto& c : kCases) {
    enforcer::Event ev{.kind = c.kind, .pid = 5, .target = "/t"};
    auto a = FromEvent("S", ev);
    EXPECT_EQ(a.cls, c.cls);
    EXPECT_EQ(a.syscall, c.syscall);
    EXPECT_EQ(a.pid, 5);
    EXPECT_EQ(a.resource, "/t");
  }
}

}  // namespace
}  // namespace quorvance::correlate

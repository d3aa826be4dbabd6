/*
 * Runs TouchWaitModel under tui::Sim and checks both its state and the box it draws while a role's
 * log grows. A test builds a model over the fixture's log file, appends text, advances the Sim's
 * clock so that polls happen, then compares the flags and the visible rows. Cases within one test
 * share a log path, so the loops delete the file before building the next model.
 */
#include "shell/touch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "tui/sim.h"
#include "tui/style.h"

namespace quorvance::shell {
namespace {

using namespace std::chrono_literals;

// The Sim's clock starts here.
const tui::TimePoint kSimStart = tui::TimePoint{} + 1h;

// msg goes between quotes without escaping, so it must hold no quote or backslash itself.
std::string logRecord(const std::string& msg) { return "time=x level=INFO msg=\"" + msg + "\" component=c\n"; }
std::string banner(const std::string& role) { return "\n--- " + role + " started 2026-12-16T09:00:00Z ---\n"; }

class TouchWait : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorEnabled(false); }
  // Append mode creates the file when it is absent, and the stream closes before the call returns,
  // so a later poll finds the text complete.
  void Append(const std::string& s) { std::ofstream(log_, std::ios::app) << s; }
  // The frame's lines inside the box, without the border and padding.
  static std::vector<std::string> Body(const std::string& frame) {
    std::vector<std::string> out;
    // The top and bottom edges are drawn without "│", so they drop out here.
    for (const auto& l : base::Split(frame, "\n")) {
      if (l.find("│") == std::string::npos) continue;
      // "│" takes three bytes in UTF-8, hence the + 3 to step over the left border.
      std::string in = l.substr(l.find("│") + 3);
      in = in.substr(0, in.rfind("│"));
      while (!in.empty() && in.back() == ' ') in.pop_back();
      // Blank rows are empty by now and must be skipped, because substr(3) throws on a string
      // shorter than three bytes. On the others it removes the three spaces of left padding.
      if (!in.empty()) out.push_back(in.substr(3));
    }
    return out;
  }
  // Must stay declared before log_, whose initializer calls dir_.Join.
  base::TempDir dir_;
  std::string log_ = dir_.Join("role.log");
};

TEST_F(TouchWait, CompactDuration) {
  struct Case {
    long long s;
    std::string want;
  } cases[] = {{0, "0s"}, {7, "7s"}, {60, "1m0s"}, {90, "1m30s"}, {3605, "1h0m5s"}};
  for (const auto& c : cases) EXPECT_EQ(CompactDuration(std::chrono::seconds(c.s)), c.want);
}

TEST_F(TouchWait, TheBoxAndTheWaitingFrame) {
  TouchWaitModel m("daemon", log_, &ListenerUpPattern(), nullptr, kSimStart);
  tui::Sim sim(m);
  // The model was given kSimStart as its beginning, so elapsed times below are right only if the
  // Sim's clock starts at the same moment.
  ASSERT_EQ(sim.Now(), kSimStart);
  sim.Advance(7s);
  std::string frame = sim.Plain();
  auto lines = base::Split(frame, "\n");
  // Two borders, two blank rows and three rows of text.
  ASSERT_EQ(lines.size(), 7u) << frame;
  EXPECT_TRUE(lines.front().starts_with("  ╭───")) << frame;
  EXPECT_TRUE(lines.back().starts_with("  ╰───")) << frame;
  // Compared by display width, not bytes, since the emoji, the dash and the border characters take
  // several bytes each.
  for (const auto& l : lines) EXPECT_EQ(tui::StringWidth(l), tui::StringWidth(lines[0])) << l;
  // The 4 is the two-space indent plus the two border columns; the rest of the row is blank.
  EXPECT_EQ(lines[1], "  │" + std::string(static_cast<size_t>(tui::StringWidth(lines[0]) - 4), ' ') + "│");
  EXPECT_TRUE(lines[2].starts_with("  │   👆 Touch your hardware key")) << lines[2];
  auto body = Body(frame);
  ASSERT_EQ(body.size(), 3u) << frame;
  EXPECT_TRUE(body[1].ends_with("  waiting for tap to start the daemon …")) << body[1];
  EXPECT_EQ(body[2], "look at the key — it should be blinking  ·  7s elapsed  ·  esc to dismiss");
  // The spinner's frame moves with its ticks.
  std::string before = body[1];
  sim.Advance(100ms);
  EXPECT_NE(Body(sim.Plain())[1], before);
}

// Polls come every 200 ms; the limit is taken at the first poll after 90 s.
TEST_F(TouchWait, TimesOutThroughTheModelClock) {
  // A null phase1 makes a wait with one phase. The second case writes its phase-one record
  // beforehand, so the timeout text must say the tap was accepted.
  struct Case {
    std::string name;
    const std::regex* phase1;
    std::string before;  // written before the wait
    std::string late;    // written once 90 s have passed
    std::vector<std::string> want;
  } cases[] = {
      {"tap", nullptr, banner("daemon"), logRecord("noise listener up"),
       {"⚠ tap timed out", "Run /logs daemon to see what happened"}},
      {"connect", &BridgeIdentityPattern(), banner("bridge") + logRecord("bridge identity loaded PLAINTEXT — x"),
       logRecord("bridge connected"),
       {"⚠ connect timed out", "Tap was accepted — the daemon dial didn't complete. Run /logs bridge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    Append(c.before);
    std::string role = c.phase1 ? "bridge" : "daemon";
    const std::regex* success = c.phase1 ? &BridgeConnectedPattern() : &ListenerUpPattern();
    TouchWaitModel m(role, log_, success, c.phase1, kSimStart);
    tui::Sim sim(m);
    // 90 s is 450 polls of 200 ms. The last of them falls on the limit, not after it, so the wait
    // goes on until the poll at 90.2 s.
    sim.Advance(90s);
    EXPECT_FALSE(sim.Quit()) << "at 90 s exactly it still polls";
    EXPECT_EQ(m.Phase1Reached(), c.phase1 != nullptr);
    // The success record is in the file before the poll at 90.2 s, so Done() staying false shows
    // that the limit wins over a match available at the same poll.
    Append(c.late);
    sim.Advance(200ms);
    EXPECT_TRUE(sim.Quit());
    EXPECT_TRUE(m.TimedOut());
    EXPECT_FALSE(m.Done()) << "a success after the limit is not seen";
    EXPECT_EQ(Body(sim.Plain()), c.want);
  }
}

TEST_F(TouchWait, Endings) {
  // done, phase1 and cancelled are the expected flags. When both records arrive in one poll the
  // wait ends at once, and phase1 is expected to be false although its record was there.
  struct Case {
    std::string name;
    bool two_phase;
    std::string log;           // written after the wait begins
    std::string key;           // pressed after the first poll, if any
    bool done, phase1, cancelled;
    std::vector<std::string> want;
  } cases[] = {
      {"listener up", false, banner("daemon") + logRecord("noise listener up"), "", true, false, false,
       {"✓ hardware key accepted", "daemon ready (1s)"}},
      {"an earlier start's line", false, logRecord("noise listener up") + banner("daemon"), "", false, false, false,
       {"👆 Touch your hardware key"}},
      {"the words in another key", false,
       banner("daemon") + "time=x level=WARN msg=\"dial failed\" why=\"noise listener up\"\n", "", false, false,
       false, {"👆 Touch your hardware key"}},
      {"plaintext bridge", true, banner("bridge") + logRecord("bridge identity loaded PLAINTEXT — no key"), "", false,
       true, false, {"✓ tap accepted — connecting…"}},
      {"both in one poll", true,
       banner("bridge") + logRecord("bridge identity SEALED under YubiKey hmac-secret") + logRecord("bridge connected"), "", true,
       false, false, {"✓ hardware key accepted", "bridge ready (1s)"}},
      {"connect failed naming a bridge connected", true,
       banner("bridge") + logRecord("bridge identity SEALED under YubiKey hmac-secret") +
           "time=x level=WARN msg=\"connect failed\" label=\"bridge connected\"\n",
       "", false, true, false, {"✓ tap accepted — connecting…"}},
      {"dismissed in phase one", true, banner("bridge") + logRecord("bridge identity SEALED under YubiKey hmac-secret"),
       "esc", false, true, true, {"dismissed; bridge may still be starting"}},
      {"ctrl+c", false, "", "ctrl+c", false, false, true, {"dismissed; daemon may still be starting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    std::string role = c.two_phase ? "bridge" : "daemon";
    TouchWaitModel m(role, log_, c.two_phase ? &BridgeConnectedPattern() : &ListenerUpPattern(),
                     c.two_phase ? &BridgeIdentityPattern() : nullptr, kSimStart);
    tui::Sim sim(m);
    sim.Advance(600ms);
    EXPECT_FALSE(sim.Quit()) << "no log yet: still waiting";
    Append(c.log);
    // Room for two polls, so the log is read before any key is pressed; the case dismissed in
    // phase one needs that to have phase1 set. Together with the 600 ms above it makes the 1s in
    // the ready texts.
    sim.Advance(400ms);
    if (!c.key.empty()) sim.Press(c.key);
    EXPECT_EQ(m.Done(), c.done);
    EXPECT_EQ(m.Phase1Reached(), c.phase1);
    EXPECT_EQ(m.Cancelled(), c.cancelled);
    EXPECT_EQ(sim.Quit(), c.done || c.cancelled);
    auto body = Body(sim.Plain());
    // want may list only the first rows, as the waiting frames have more below. The size check
    // guards the indexing that follows.
    ASSERT_GE(body.size(), c.want.size()) << sim.Plain();
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(body[i], c.want[i]) << sim.Plain();
    // The window size and other keys are ignored.
    if (!sim.Quit()) {
      sim.Resize(20, 5).Press("enter").Press("q");
      EXPECT_FALSE(sim.Quit());
    }
  }
}

}  // namespace
}  // namespace quorvance::shell

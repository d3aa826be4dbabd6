/*
 * Drives PinModel through a simulated terminal and compares the drawn text and the resulting PIN.
 * The cases cover the wording for each role, masking, the ways to end the entry and a very large
 * paste. The last test calls PromptForYubiKeyPIN itself with an empty configuration directory.
 */
#include "shell/pin.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "tui/sim.h"
#include "tui/style.h"

namespace quorvance::shell {
namespace {

class PinScreen : public ::testing::Test {
 protected:
  // Colour is off so that the expected strings can be compared without escape sequences.
  void SetUp() override { tui::SetColorEnabled(false); }
};

TEST_F(PinScreen, SaysWhatBecomesOfThePIN) {
  struct Case {
    std::string role, head, body;
  } cases[] = {
      {"daemon", "quorvance serve — hardware key PIN required to unseal",
       "  Enter your hardware key FIDO2 PIN. The daemon will use it once\n"
       "  to unseal the keychain, then it's forgotten.\n"},
      {"bridge", "quorvance bridge serve — hardware key PIN required to unseal",
       "  Enter your hardware key FIDO2 PIN.\n"
       "  The bridge keeps it in memory for up to 24 h to confirm approvals.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    PinModel m(c.role);
    tui::Sim sim(m);
    // The body ends in a line break and one more follows, giving the blank line before the input.
    // The placeholder shows because nothing has been typed.
    EXPECT_EQ(sim.Plain(), c.head + "\n\n" + c.body + "\n  › hardware key FIDO2 PIN\n\n  ↵ accept · esc cancel");
  }
}

TEST_F(PinScreen, MaskedEntryAndItsEndings) {
  struct Case {
    std::string name, typed, key;
    bool cancelled;
    std::string pin;
  } cases[] = {
      {"enter", "1234", "enter", false, "1234"},
      {"blanks kept", " 12 ", "enter", false, " 12 "},
      {"empty enter", "", "enter", false, ""},
      {"esc", "1234", "esc", true, ""},
      {"ctrl+c", "1234", "ctrl+c", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinModel m;
    tui::Sim sim(m);
    sim.Type(c.typed);
    // Searching for an empty string succeeds at position 0, so the "not shown in clear" check
    // would fail for the case without typed text.
    if (!c.typed.empty()) {
      std::string bullets;
      for (size_t i = 0; i < c.typed.size(); ++i) bullets += "•";
      EXPECT_NE(sim.Plain().find("  › " + bullets), std::string::npos) << sim.Plain();
      EXPECT_EQ(sim.Plain().find(c.typed), std::string::npos) << "shown in clear";
    }
    sim.Press(c.key);
    EXPECT_TRUE(sim.Quit());
    EXPECT_EQ(m.Cancelled(), c.cancelled);
    EXPECT_EQ(m.Pin(), c.pin);
  }
}

// A huge paste is one message: one insert, one frame, a bounded line.
TEST_F(PinScreen, AMegabytePaste) {
  PinModel m;
  tui::Sim sim(m);
  // 1 << 20 is 1,048,576 characters, and a single digit makes leaked plain text easy to find.
  const std::string big(1 << 20, '7');
  sim.Paste(big);
  std::string view = sim.Plain();
  EXPECT_EQ(view.find("7"), std::string::npos);
  for (const auto& line : {view.substr(view.find("  › "))}) {
    // Two columns of indent, two of marker and 32 of input make 36, which leaves a little room
    // under the limit of 40.
    EXPECT_LE(tui::StringWidth(line.substr(0, line.find('\n'))), 40) << "the input keeps its width";
  }
  sim.Press("enter");
  // Only the view is bounded; the value must come back in full.
  EXPECT_EQ(m.Pin(), big);
}

TEST_F(PinScreen, NoCredentialNoScreen) {
  base::TempDir home;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captured streams must be empty too: without a credential the function returns before it
  // draws or reports anything.
  EXPECT_EQ(PromptForYubiKeyPIN("daemon"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace quorvance::shell

#pragma once
// The touch-wait screen: after a sealed role starts, it asks for the key's
// touch and follows the role's log until the role reports that it is up,
// the operator dismisses it, or 90 seconds pass.

#include <regex>
#include <string>

#include "shell/touch_log.h"
#include "tui/model.h"
#include "tui/spinner.h"

namespace quorvance::shell {

// The log lines the roles write when they are up, compiled once.
const std::regex& ListenerUpPattern();      // the daemon's peer listener
const std::regex& BridgeConnectedPattern(); // the bridge's first daemon link
const std::regex& BridgeIdentityPattern();  // the bridge's identity, sealed or plaintext

inline constexpr std::chrono::seconds kTouchWaitLimit{90};
inline constexpr std::chrono::milliseconds kTouchPollInterval{200};

class TouchWaitModel : public tui::Model {
 public:
  // phase1: null for the single-phase form. started_at: the program
  // clock's time when the screen began (ticks carry the same clock).
  TouchWaitModel(std::string role, std::string log_path, const std::regex* success, const std::regex* phase1,
                 tui::TimePoint started_at);

  tui::Cmd Start() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  bool Done() const { return done_; }
  bool Cancelled() const { return cancelled_; }
  bool TimedOut() const { return timed_out_; }
  bool Phase1Reached() const { return phase1_reached_; }

 private:
  std::string role_;
  const std::regex* phase1_;
  LogWatch watch_;
  tui::Spinner spinner_;
  tui::TimePoint started_at_, now_;
  uint64_t poll_id_;
  bool phase1_reached_ = false, done_ = false, cancelled_ = false, timed_out_ = false;
};

// "0s", "7s", "1m0s", "1m30s", "1h0m5s": leading zero units left out.
std::string CompactDuration(std::chrono::seconds d);

// Run the screen to its end; a screen that cannot run returns at once.
void RunTouchWaitModal(const std::string& role, const std::string& log_path, const std::regex& success);
void RunTwoPhaseTouchWaitModal(const std::string& role, const std::string& log_path, const std::regex& phase1,
                               const std::regex& success);

}  // namespace quorvance::shell

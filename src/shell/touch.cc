/*
 * Shows a boxed waiting screen that follows a log until a success pattern appears, a key dismisses
 * it or the time limit passes. TouchWaitModel runs on two timer chains: its own poll tick reads
 * the log through LogWatch, and other ticks animate the spinner. Update sets the outcome flags and
 * View picks the text from them. The two modal functions differ only in whether they supply a
 * first-phase pattern, which adds an intermediate "connecting" state.
 */
#include "shell/touch.h"

#include "base/strings.h"
#include "fmt/format.h"
#include "tui/program.h"
#include "tui/style.h"

namespace quorvance::shell {
namespace {

const std::regex kTouchListenerUp("noise listener up");
const std::regex kTouchBridgeConnected("bridge connected");
// Matches either "bridge identity SEALED" or "bridge identity loaded PLAINTEXT".
const std::regex kTouchBridgeIdentity("bridge identity (SEALED|loaded PLAINTEXT)");

// Rounded border in 44, one line of padding above and below, three columns
// left and right, two columns of margin.
std::string touchBox(const std::string& body) {
  tui::Style border{.fg = 44};
  std::vector<std::string> lines = base::Split(body, "\n");
  lines.insert(lines.begin(), "");
  lines.push_back("");
  int inner = 0;
  // Widths are measured in terminal columns, not bytes, because the text holds multi-byte symbols
  // that would otherwise push the right border out of line.
  for (const auto& l : lines) inner = std::max(inner, tui::StringWidth(l));
  std::string horiz;
  // The extra 6 covers three columns of padding on each side: a widest line of 20 columns gives 26
  // dashes.
  for (int i = 0; i < inner + 6; ++i) horiz += "─";
  std::string out = "  " + border("╭" + horiz + "╮") + "\n";
  for (const auto& l : lines) {
    out += "  " + border("│") + "   " + l + std::string(static_cast<size_t>(inner - tui::StringWidth(l)), ' ') +
           "   " + border("│") + "\n";
  }
  out += "  " + border("╰" + horiz + "╯");
  return out;
}

}  // namespace

const std::regex& ListenerUpPattern() { return kTouchListenerUp; }
const std::regex& BridgeConnectedPattern() { return kTouchBridgeConnected; }
const std::regex& BridgeIdentityPattern() { return kTouchBridgeIdentity; }

std::string CompactDuration(std::chrono::seconds d) {
  // Negative durations show as "0s". A unit below the leading one is kept even when zero: 3605
  // seconds gives h=1, m=60%60=0, sec=5, hence "1h0m5s".
  long long s = d.count();
  if (s < 0) s = 0;
  long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// role_ is declared before watch_ and so copies role before it is moved from; reordering those
// members would break this. The patterns are held by pointer and must outlive the model. Success
// takes index 0 and the optional phase1 index 1, the numbers Update passes to Seen.
TouchWaitModel::TouchWaitModel(std::string role, std::string log_path, const std::regex* success,
                               const std::regex* phase1, tui::TimePoint started_at)
    : role_(role),
      phase1_(phase1),
      watch_(std::move(log_path), std::move(role), phase1 ? std::vector{success, phase1} : std::vector{success}),
      spinner_(tui::Spinner::Dot()),
      started_at_(started_at),
      now_(started_at),
      poll_id_(tui::NextTimerId()) {
  spinner_.style = tui::Style{.fg = 44};
}

// Starts both timer chains; the poll chain continues only because Update schedules the next tick
// each time.
tui::Cmd TouchWaitModel::Start() {
  tui::Cmd c = spinner_.Tick();
  c += tui::Cmd::After(kTouchPollInterval, poll_id_);
  return c;
}

tui::Cmd TouchWaitModel::Update(const tui::Msg& msg) {
  if (const tui::Key* k = tui::AsKey(msg)) {
    if (k->name == "esc" || k->name == "ctrl+c") {
      cancelled_ = true;
      return tui::Cmd::Quit();
    }
    return {};
  }
  const auto* t = std::get_if<tui::Tick>(&msg);
  if (t == nullptr) return {};
  // Advances on spinner ticks too, and never moves back, so the elapsed time keeps counting
  // between polls.
  if (t->at > now_) now_ = t->at;
  // The timer id tells the chains apart: a tick that is not the poll's belongs to the spinner.
  if (t->id != poll_id_) return spinner_.Update(msg);
  // The time limit is checked first: a success logged after it is not seen.
  if (t->at - started_at_ > kTouchWaitLimit) {
    timed_out_ = true;
    return tui::Cmd::Quit();
  }
  watch_.Poll();
  // Success is tested before the first phase, so if one poll finds both lines the screen finishes
  // without showing the intermediate state.
  if (watch_.Seen(0)) {
    done_ = true;
    return tui::Cmd::Quit();
  }
  if (phase1_ && !phase1_reached_ && watch_.Seen(1)) phase1_reached_ = true;
  return tui::Cmd::After(kTouchPollInterval, poll_id_);
}

std::string TouchWaitModel::View() const {
  auto muted = tui::MutedStyle();
  tui::Style title{.fg = 44, .bold = true};
  tui::Style alarm{.fg = 9, .bold = true};
  // Rounds to the nearest second: 89.6 s elapsed shows as "1m30s".
  auto rounded = std::chrono::round<std::chrono::seconds>(now_ - started_at_);
  std::string el = CompactDuration(rounded);
  std::string body;
  // The order of the tests matters: a timeout after the first phase must be caught before the
  // plain timeout, and both final states before the waiting texts.
  if (done_) {
    body = title("✓ hardware key accepted") + "\n" + muted(fmt::format("{} ready ({})", role_, el));
  } else if (timed_out_ && phase1_reached_) {
    body = alarm("⚠ connect timed out") + "\n" +
           muted("Tap was accepted — the daemon dial didn't complete. Run /logs " + role_);
  } else if (timed_out_) {
    body = alarm("⚠ tap timed out") + "\n" + muted("Run /logs " + role_ + " to see what happened");
  } else if (cancelled_) {
    body = muted("dismissed; " + role_ + " may still be starting");
  } else if (phase1_reached_) {
    body = title("✓ tap accepted — connecting…") + "\n" +
           fmt::format("{}  noise handshake with the daemon …\n", spinner_.View()) +
           muted(fmt::format("the kernel side is happy  ·  {} elapsed  ·  esc to dismiss", el));
  } else {
    body = title("👆 Touch your hardware key") + "\n" +
           fmt::format("{}  waiting for tap to start the {} …\n", spinner_.View(), role_) +
           muted(fmt::format("look at the key — it should be blinking  ·  {} elapsed  ·  esc to dismiss", el));
  }
  return touchBox(body);
}

void RunTouchWaitModal(const std::string& role, const std::string& log_path, const std::regex& success) {
  // The start time comes from the same clock as the ticks, since Update subtracts one from the
  // other.
  TouchWaitModel m(role, log_path, &success, nullptr, tui::Clock::now());
  (void)tui::Run(m);
}

void RunTwoPhaseTouchWaitModal(const std::string& role, const std::string& log_path, const std::regex& phase1,
                               const std::regex& success) {
  TouchWaitModel m(role, log_path, &success, &phase1, tui::Clock::now());
  (void)tui::Run(m);
}

}  // namespace quorvance::shell

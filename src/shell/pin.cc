/*
 * Asks for the hardware key PIN on a masked one-line screen and hands it back as a string.
 * PromptForYubiKeyPIN first checks that a seal credential exists, then runs a PinModel and reads
 * its result after the screen closes. Enter stores the typed text and Esc or Ctrl+C marks the
 * entry cancelled; other messages go to the text input.
 */
#include "shell/pin.h"

#include <sys/stat.h>

#include <cstdio>

#include "fmt/format.h"
#include "seal/sealcred.h"
#include "tui/program.h"
#include "tui/style.h"

namespace quorvance::shell {

PinModel::PinModel(std::string_view role) : role_(role) {
  input_.prompt = tui::PromptMarkerStyle()("› ");
  input_.placeholder = "hardware key FIDO2 PIN";
  input_.masked = true;
  input_.width = 32;
  input_.Focus();
}

tui::Cmd PinModel::Update(const tui::Msg& msg) {
  if (const tui::Key* k = tui::AsKey(msg)) {
    // An Enter that arrives as part of a paste does not submit; it falls through to the input like
    // other pasted keys.
    if (k->name == "enter" && !k->paste) {
      pin_ = input_.Value();
      return tui::Cmd::Quit();
    }
    if (k->name == "esc" || k->name == "ctrl+c") {
      // pin_ stays empty here, so text typed before the cancel is not returned.
      cancelled_ = true;
      return tui::Cmd::Quit();
    }
  }
  return input_.Update(msg);
}

std::string PinModel::View() const {
  auto brand = tui::BrandStyle(), accent = tui::AccentStyle(), muted = tui::MutedStyle();
  std::string out;
  if (role_ == "bridge") {
    // The bridge holds the PIN for its whole run to re-verify approvals.
    out += brand("quorvance ") + accent("bridge serve") + " " + muted("— hardware key PIN required to unseal") +
           "\n\n";
    out += muted("  Enter your hardware key FIDO2 PIN.") + "\n";
    out += muted("  The bridge keeps it in memory for up to 24 h to confirm approvals.") + "\n\n";
  } else {
    out += brand("quorvance ") + accent("serve") + " " + muted("— hardware key PIN required to unseal") + "\n\n";
    out += muted("  Enter your hardware key FIDO2 PIN. The daemon will use it once") + "\n";
    out += muted("  to unseal the keychain, then it's forgotten.") + "\n\n";
  }
  out += "  " + input_.View() + "\n\n";
  out += tui::HintStyle()("  ↵ accept · esc cancel");
  return out;
}

std::string PromptForYubiKeyPIN(std::string_view role) {
  struct stat st{};
  // Any stat failure counts as no credential, and the screen is skipped silently. Callers see the
  // same empty string as for a cancel.
  if (::stat(seal::SealCredPath().c_str(), &st) != 0) return "";
  PinModel m(role);
  if (auto r = tui::Run(m); !r) {
    std::string msg = fmt::format("  pin: {}\n", r.error().message());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return "";
  }
  if (m.Cancelled()) return "";
  return m.Pin();
}

}  // namespace quorvance::shell

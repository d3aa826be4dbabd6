#pragma once
// The masked PIN entry shown before a sealed daemon or bridge starts; the
// PIN goes to the started role's standard input and nowhere else.

#include <string>
#include <string_view>

#include "tui/model.h"
#include "tui/textinput.h"

namespace quorvance::shell {

class PinModel : public tui::Model {
 public:
  // role: "daemon" or "bridge", which say differently what becomes of the
  // PIN: the daemon uses it once, the bridge keeps it to confirm approvals.
  explicit PinModel(std::string_view role = "daemon");

  tui::Cmd Start() override { return input_.Blink(); }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  bool Cancelled() const { return cancelled_; }
  // The PIN as typed, set on Enter.
  const std::string& Pin() const { return pin_; }
  const tui::TextInput& Input() const { return input_; }

 private:
  std::string role_;
  tui::TextInput input_;
  bool cancelled_ = false;
  std::string pin_;
};

// With a seal credential registered, runs the PIN screen for the role and
// returns the PIN; empty when there is no credential, the operator
// cancelled or the screen could not run ("  pin: <error>" on standard
// error).
std::string PromptForYubiKeyPIN(std::string_view role);

}  // namespace quorvance::shell

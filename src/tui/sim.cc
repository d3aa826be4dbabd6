/*
 * Runs a model synchronously: the input helpers build messages, Send hands each to Update, and
 * apply files the timers, clipboard texts and quit flag of the returned command. Advance takes
 * those timers out again as Tick messages, whose commands can queue further timers along the same
 * path.
 */
#include "tui/sim.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/keys.h"
#include "tui/style.h"

namespace quorvance::tui {

Sim::Sim(Model& model, int width, int height) : model_(model), now_(TimePoint{} + std::chrono::hours(1)) {
  apply(model_.Start());
  Send(WindowSize{width, height});
}

void Sim::apply(Cmd cmd) {
  for (auto& t : cmd.timers) timers_.push_back({t.id, now_ + t.after});
  for (auto& c : cmd.clipboard) clipboard_.push_back(std::move(c));
  if (cmd.quit) quit_ = true;
}

Sim& Sim::Send(Msg msg) {
  if (!quit_) apply(model_.Update(msg));
  return *this;
}

Sim& Sim::Press(std::string_view name) { return Send(Key::Named(name)); }

Sim& Sim::Type(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(text, i, &cp);
    // An undecodable byte is sent alone as one key, so the loop still moves on.
    if (n == 0) n = 1;
    Send(Key::Text(text.substr(i, n)));
    i += n;
  }
  return *this;
}

Sim& Sim::Paste(std::string_view text) { return Send(Key::Paste(text)); }

Sim& Sim::Input(std::string_view bytes) {
  for (auto& k : DecodeKeys(bytes)) Send(std::move(k));
  return *this;
}

Sim& Sim::Resize(int width, int height) { return Send(WindowSize{width, height}); }

Sim& Sim::Advance(Duration d) {
  TimePoint until = now_ + d;
  while (true) {
    // Searched afresh each round, because Send may queue a timer that is also due within this
    // span. On equal due times the one queued first fires first.
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (next == timers_.end() || next->due > until) break;
    Pending p = *next;
    // Erased before Send, since apply may grow timers_ and invalidate the iterator.
    timers_.erase(next);
    now_ = std::max(now_, p.due);
    Send(Tick{p.id, now_});
  }
  now_ = until;
  return *this;
}

std::string Sim::View() const { return model_.View(); }

std::string Sim::Plain() const { return StripAnsi(model_.View()); }

}  // namespace quorvance::tui

#pragma once
// How `bridge serve` reads a failed dial of a paired daemon. An empty frame
// in place of the daemon's second handshake message says the daemon did not
// admit the handshake, but it is not authenticated: anything on the path
// can send one. It is therefore taken like a busy daemon (the next round
// tries again) and never as advice to pair again; only the first of a run
// of them is logged as a warning.

#include <utility>

#include "base/error.h"

namespace quorvance::bridge {

// Whether a dial failed with the daemon's (unauthenticated) refusal frame,
// rather than the daemon being unreachable or closing without answering.
bool RefusedAtHandshake(const base::Error& e);

// Which failures of one daemon are logged as warnings: the first of each
// run of refusals; the rest of the run goes to the debug log.
class RefusalRun {
 public:
  // A refusal: true when it starts a run.
  bool Refused() { return !std::exchange(in_run_, true); }
  // Connected, or failed for another reason.
  void Reset() { in_run_ = false; }

 private:
  bool in_run_ = false;
};

}  // namespace quorvance::bridge

#pragma once
// At-rest sealing of small state files by whoever owns them (quarantine
// list, transport identity). Every user seals under its own fixed label and
// refuses to use what Open returns under any other label.

#include <string>
#include <string_view>

#include "base/error.h"
#include "seal/envelope.h"

namespace quorvance::seal {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // The plaintext and the label bound into the sealed bytes.
  virtual base::Result<Opened> Open(std::string_view sealed) = 0;
  virtual base::Result<std::string> Seal(std::string_view plaintext, std::string_view label) = 0;
};

// The envelope under one key-encryption key.
class EnvelopeSealer final : public Sealer {
 public:
  explicit EnvelopeSealer(std::string kek) : kek_(std::move(kek)) {}
  ~EnvelopeSealer() override;
  base::Result<Opened> Open(std::string_view sealed) override { return seal::Open(kek_, sealed); }
  base::Result<std::string> Seal(std::string_view plaintext, std::string_view label) override {
    return seal::Seal(kek_, plaintext, label);
  }

 private:
  std::string kek_;
};

}  // namespace quorvance::seal

#include "seal/sealer.h"

#include <string.h>

namespace quorvance::seal {

EnvelopeSealer::~EnvelopeSealer() { explicit_bzero(kek_.data(), kek_.size()); }

}  // namespace quorvance::seal

#pragma once
// What the passkey commands and the daemon share.

#include <cstddef>
#include <string>

namespace quorvance::cmd {

// The user's passkey file: <user config dir>/quorvance/credentials.json, or
// "credentials.json" in the working directory when there is none.
std::string CredentialsPath();

// How much of a refusal's body `unlock` shows.
inline constexpr size_t kUnlockBodyShown = 8192;

}  // namespace quorvance::cmd

#pragma once
// Reading the hardware key's PIN: without echo from a terminal, or as one
// word on a line of piped standard input. The PIN is never logged.

#include <string>

#include "base/error.h"

namespace quorvance::cmd {

base::Result<std::string> ReadPIN(const std::string& prompt);
// ReadPIN, or the error's text and exit status 1.
std::string MustReadPIN(const std::string& prompt);

// quorvance-<host name>.local with only letters, digits, "-" and "." kept;
// quorvance.local when nothing is left.
std::string DefaultRPID();
std::string RPIDForHost(std::string host);

}  // namespace quorvance::cmd

#pragma once
// What the server checks and converts on the way to and from the wire:
// protobuf's C++ code neither checks UTF-8 when it writes a proto3 string nor
// bounds the nesting of a Struct, but the client's parser refuses both, which
// would end the whole call rather than one event.

#include <google/protobuf/struct.pb.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/telemetry.h"

namespace quorvance::telemetry {

// Nesting the client's protobuf parser accepts, counting the event itself.
inline constexpr int kWireDepthLimit = 100;

bool ValidUTF8(std::string_view s);
// s with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// s in double quotes with quotes, backslashes and control or non-ASCII bytes
// escaped.
std::string QuoteText(std::string_view s);

// Whether data can travel as the data of an event: its texts valid UTF-8 and
// its nesting within the wire limit. The error is the cause for the note.
base::Status CheckStruct(const google::protobuf::Struct& data);

// A client command, decoded leniently: strings that are not UTF-8 have their
// bad bytes replaced rather than failing the call. kNone: neither member set.
struct Command {
  enum Kind { kNone, kSubscribe, kUnsubscribe } kind = kNone;
  std::string sub_id;
  std::string source;
  Params params;
};
base::Result<Command> DecodeCommand(std::string_view wire);

}  // namespace quorvance::telemetry

#pragma once
// The serving end of an "inference" stream: one HTTP/1.1 request read from
// the stream, re-sent to the local model server, and its response written
// back as received, streamed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "transport/mux/stream.h"

namespace quorvance::inference {

inline constexpr const char* kStreamKind = "inference";
// Silence before the request is whole closes the stream.
inline constexpr base::Duration kRequestIdle = std::chrono::seconds(30);
// A request body is read whole, up to this, before it is forwarded.
inline constexpr size_t kMaxRequestBody = 8 << 20;
// How long one write of the answer may wait for the requester to read.
inline constexpr base::Duration kAnswerWriteIdle = std::chrono::seconds(120);
// The answer moves in reads of up to this many bytes, so that when one end
// is ahead a system call carries several stream chunks, not one.
inline constexpr size_t kAnswerReadBytes = 256 << 10;

struct ServeOptions {
  // The local model server, as written in messages, and where it is
  // dialled: an address literal, so the family is the one configured, not
  // whichever a name resolves to first.
  std::string server_url = "http://localhost:11434";
  std::string host = "127.0.0.1";
  int port = 11434;
  // The user the server runs as; a socket on its port owned by anyone else
  // (root aside) is not the server.
  std::string service_user = "ollama";
  // For a link from an organisation machine: the models this machine
  // serves ("*" for any), read at each request. Unset: any model (an
  // operator's admin link).
  std::function<std::vector<std::string>()> served_models;
  base::Duration request_idle = kRequestIdle;
  base::Logger log;
};

// Serves one stream and closes it, whatever happened.
void ServeInferenceStream(const std::shared_ptr<transport::mux::Stream>& s, const ServeOptions& o);

// One HTTP/1.1 error answer with the JSON body
// {"error":{"message":<msg>,"type":"inference_host"}}; write errors ignored.
void WriteInferenceServeError(transport::mux::Stream& s, int status, std::string_view message);
std::string InferenceErrorBody(std::string_view message);

}  // namespace quorvance::inference

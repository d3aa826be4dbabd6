#pragma once
// The terminal ops' payloads: one JSON object per push, members matched
// without regard to letter case, byte members in standard base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvance::terminal {

// Operator-chosen ids (stream and push ids) past this length are dropped.
inline constexpr size_t kMaxIDBytes = 256;

struct PtyBundleFile {
  std::string name;
  std::string content;
};

struct PtyOpen {
  std::string stream_id, sandbox_id, agent_id, kind, provider, prompt, api_key, agent, run_as_agent, memory_mode,
      program;
  std::vector<PtyBundleFile> bundle;
  std::string session_id, model, inference_source, endpoint_url;
  int64_t cols = 0, rows = 0;
};
struct PtyData {
  std::string stream_id, data;
};
struct PtyResize {
  std::string stream_id;
  int64_t cols = 0, rows = 0;
};
struct PtyClose {
  std::string stream_id, reason;
};
struct PtyFilePush {
  std::string stream_id, push_id, name, chunk;
  bool eof = false;
};

// nullopt when the payload is not an object of the type's members with
// their types (null and absent members stay empty).
std::optional<PtyOpen> DecodePtyOpen(std::string_view payload);
std::optional<PtyData> DecodePtyData(std::string_view payload);
std::optional<PtyResize> DecodePtyResize(std::string_view payload);
std::optional<PtyClose> DecodePtyClose(std::string_view payload);
std::optional<PtyFilePush> DecodePtyFilePush(std::string_view payload);

std::string EncodePtyData(std::string_view stream_id, std::string_view data);
std::string EncodePtyClose(std::string_view stream_id, std::string_view reason);
std::string EncodePtyFileResult(std::string_view stream_id, std::string_view push_id, std::string_view path,
                                std::string_view error);

}  // namespace quorvance::terminal

#pragma once
// Standard padded base64 for stream data, which is the bulk of a link's
// traffic: written straight into place and decoded strictly, with a vector
// path on CPUs that have AVX2 and a portable one elsewhere. Both paths give
// the same bytes and accept exactly the same texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvance::transport::mux {

inline constexpr size_t Base64Len(size_t n) { return (n + 2) / 3 * 4; }

// Appends the base64 text of in to out.
void AppendBase64(std::string& out, std::string_view in);
// The bytes of a padded base64 text (padding required, padding bits zero,
// nothing outside the alphabet); nullopt otherwise.
std::optional<std::string> DecodeBase64(std::string_view in);

namespace base64_detail {
// Writes Base64Len(in.size()) characters at out.
void EncodeScalar(char* out, std::string_view in);
void EncodeVector(char* out, std::string_view in);
// Decodes len / 4 * 3 - pad bytes to out; false for an invalid text.
bool DecodeScalar(char* out, std::string_view in);
bool DecodeVector(char* out, std::string_view in);
// Whether this CPU runs the vector path (the public functions choose it
// themselves).
bool HaveVector();
}  // namespace base64_detail

}  // namespace quorvance::transport::mux

#pragma once
// Reading and classifying a manifest of Kubernetes objects: which objects
// only observe the cluster and which change what the kernel does on its
// nodes. The manifest is read once; the bytes classified are the bytes that
// later reach kubectl.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::k8s {

// Bounds on a hostile manifest: its size, how deep it nests (aliases
// expanded), how many nodes it holds, and how many nodes a walk over it may
// visit with aliases expanded (an alias bomb is refused, not walked).
inline constexpr size_t kMaxManifestBytes = size_t{8} << 20;
inline constexpr int kMaxDepth = 128;
inline constexpr uint64_t kMaxParsedNodes = 500'000;
inline constexpr uint64_t kMaxVisitedNodes = 2'000'000;

inline constexpr std::string_view kClassObserve = "observe";
inline constexpr std::string_view kClassMutate = "mutate";

// The classification of one object of the manifest.
struct ObjReport {
  std::string Kind;
  std::string Name;
  std::string Namespace;
  std::string Class{kClassObserve};
  std::vector<std::string> Reasons;
  bool Policy = true;
};

// How a document that does not decode is taken: classify reads up to it and
// keeps what came before; apply and revoke refuse the whole manifest, since
// kubectl would still act on the rest of the bytes.
enum class LoadMode { kLenient, kStrict };

struct Manifest {
  std::string bytes;  // exactly what was read, once
  std::vector<ObjReport> reports;
  int documents_used = 0;
  // Lenient reading only: the document that ended the read (1-based) and why.
  int stopped_at = 0;
  std::string stop_error;
};

// Reads a regular file of at most kMaxManifestBytes without following a
// FIFO or device forever; errors read "read <path>: <reason>".
base::Result<std::string> ReadManifestFile(const std::string& path);

// Decodes and classifies bytes already read; path only names them in errors.
base::Result<Manifest> ParseManifest(std::string_view path, std::string bytes, LoadMode mode);

// ReadManifestFile then ParseManifest.
base::Result<Manifest> LoadManifest(const std::string& path, LoadMode mode);

struct GateDecision {
  std::string decision;  // "allow" or "hold-for-tap"
  std::string note;
};
GateDecision Gate(const std::vector<ObjReport>& reports);

// A text as the terminal should show it: control characters, DEL, C1 codes
// and bytes that are not UTF-8 as visible escapes, so a name cannot steer
// the terminal.
std::string EscapeForTerminal(std::string_view s);
// The same, keeping line feeds and tabs: for kubectl's multi-line output.
std::string EscapeLinesForTerminal(std::string_view s);
// A JSON string literal with no raw control characters and valid UTF-8 (bad
// bytes become U+FFFD); printable text is left as it is.
std::string QuoteJSON(std::string_view s);
// Code points, counting a bad byte as one: how wide a padded column is.
size_t RuneCount(std::string_view s);

}  // namespace quorvance::k8s

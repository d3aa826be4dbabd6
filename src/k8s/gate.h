#pragma once
// The Kubernetes policy gate: a classified manifest goes to kubectl only when
// every object merely observes the cluster, or a hardware approver agreed.
// Every attempt leaves exactly one audit record.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::k8s {

// The most of kubectl's output an audit record keeps.
inline constexpr size_t kMaxDetailBytes = 64 << 10;

struct Object {
  std::string Kind;
  std::string Name;
  std::string Namespace;
  bool Mutate = false;
  std::vector<std::string> Reasons;
};

struct Plan {
  std::string path;
  // The manifest's bytes as read once; unset when the file could not be
  // read. What is hashed is what kubectl receives.
  std::optional<std::string> bytes;
  std::vector<Object> objects;

  // "kind/namespace/name", or "kind/name" without a namespace.
  std::vector<std::string> ObjectRefs() const;
  // Every object's reasons, once each, in byte order.
  std::vector<std::string> Reasons() const;
  bool Mutates() const;
};

struct Record {
  base::Time At{};
  std::string Kind;
  std::string Action;
  std::string Outcome;
  std::string ManifestPath;
  std::string ManifestHash;
  std::string Cluster;
  bool Mutate = false;
  std::vector<std::string> Objects;
  std::vector<std::string> Reasons;
  std::string AuthKind;
  std::string Detail;

  // One JSON object in field order, without a line feed.
  std::string ToJSON() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Put(const Record& r) = 0;
};

// Appends records to a file, one line each, written with a single append so
// concurrent writers in other processes never interleave within a line.
class FileSink : public Sink {
 public:
  // Creates the file's directory (0700) when missing.
  static base::Result<std::unique_ptr<FileSink>> New(const std::string& path);
  base::Status Put(const Record& r) override;

 private:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::mutex mu_;  // serialises this process's writers
};

// The approver that is never there: every prompt is refused.
class DenyTap : public auth::Authenticator {
 public:
  bool Available() override { return false; }
  std::string Kind() const override { return "none"; }
  base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) override;
};
inline constexpr std::string_view kDenyTapError = "no hardware tap available: mutate-class action refused (fail-closed)";

// What a runner gives back: kubectl's combined output, and a failure.
struct RunOutput {
  std::string output;
  base::Status status;
};
// Runs kubectl's verb over the manifest bytes (path only names them).
using Runner = std::function<RunOutput(const base::Context& ctx, const std::string& action, const std::string& path,
                                       const std::string& bytes)>;
// Asks for the current context; empty when that fails.
using ContextReader = std::function<std::string(const base::Context& ctx)>;

// `kubectl <action> -f -` with the bytes on standard input, so kubectl acts
// on exactly what was classified and hashed, never on a file read again.
RunOutput KubectlRunner(const base::Context& ctx, const std::string& action, const std::string& path,
                        const std::string& bytes);
// `kubectl config current-context`, trimmed.
std::string KubectlCurrentContext(const base::Context& ctx);

// Refusal ("<verb> refused (fail-closed): ..."), or the runner's error.
// A null approver is DenyTap; a null sink writes no record.
struct ExecuteResult {
  Record record;
  base::Status status;
};
ExecuteResult Execute(const base::Context& ctx, const Plan& plan, const std::string& action,
                      auth::Authenticator* approver, const Runner& runner, Sink* sink,
                      const ContextReader& cluster = KubectlCurrentContext);

// The text shown on the hardware key's prompt.
std::string TapDetail(std::string_view verb, std::string_view path, const Plan& plan);

}  // namespace quorvance::k8s

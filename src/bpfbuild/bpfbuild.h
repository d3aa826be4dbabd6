#pragma once
// The build pipeline: operators' eBPF C sources compiled for this machine's
// kernel, linked when there are several units, then classified and gated.
// The tools run unprivileged under an identity of the build's own, in a
// private staging tree where the sources are read-only to them, with a bare
// environment and CPU, memory and time limits: the sources are untrusted.
// The object is read back once the tools have ended, and only those bytes
// reach the output file.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bpfcap/bpfcap.h"
#include "bpfload/bpfload.h"

namespace quorvance::bpfbuild {

struct SourceFile {
  std::string name;
  std::string data;
};

struct Result {
  std::string object_path;
  std::vector<std::string> units;
  bool linked = false;
  std::string compile_log;
};

// The tools refused the sources; the message is "compilation failed" or
// "compilation failed:\n<log>".
inline constexpr base::Sentinel kCompileError{"compilation failed"};

// Bounds on what one build takes in and lets the tools use.
inline constexpr size_t kMaxFiles = 64;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxLogBytes = 1 << 20;
inline constexpr std::chrono::seconds kToolTimeout{60};

struct Outcome {
  bool compile_ok = false;
  std::string compile_log;
  std::string object_path;
  std::vector<std::string> units;
  bool linked = false;
  std::string summary;
  bpfcap::Report report;
  std::string cls;
  std::string decision;
  std::string note;
  std::unique_ptr<bpfload::Held> held;
};

// ctx bounds every tool run besides kToolTimeout: when it ends the tool's
// process group is killed. A compile refusal is an error that Is(kCompileError);
// its log is in log_out. With no out_path the object goes to a new temporary
// "bpfbuild-*.bpf.o" the caller removes; it exists only when Build succeeded.
base::Result<Result> Build(const base::Context& ctx, const std::vector<SourceFile>& files, const std::string& entry,
                           const std::string& out_path, const std::string& arch, std::string* log_out = nullptr);

// A compile refusal is no error: compile_ok false with the log. Any other
// failure returns the outcome so far (its object path may name a temporary
// file the caller removes) with the error.
struct Gated {
  std::optional<Outcome> outcome;
  base::Status status;
};
Gated BuildAndGate(const base::Context& ctx, const std::vector<SourceFile>& files, const std::string& entry,
                   const std::string& out_path, const std::string& arch, const bpfload::Policy& policy);

// Exposed for tests.
std::vector<std::string> ClangArgs(const std::string& macro, const std::string& include_dir,
                                   const std::string& staging, const std::string& unit, const std::string& out);
bool NeedsVmlinux(const std::vector<SourceFile>& files);

struct Meta {
  std::string name;
  std::string entry;
  std::vector<std::string> units;
  bool units_null = true;
  std::vector<std::string> files;
  std::string summary;
  std::string cls;
  std::string decision;
  bpfcap::Report report;
  std::string compile_log;
  std::optional<base::Time> built_at;
};

std::string EncodeMeta(const Meta& m);
base::Result<Meta> DecodeMeta(std::string_view json);

// Saved programs under root/<name>/: src/, program.bpf.o and meta.json.
// Each file is written whole through a temporary name, meta.json last, so a
// crash in a re-save leaves the earlier program readable.
class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}
  base::Status Save(const std::string& name, const std::vector<SourceFile>& files, const std::string& object_path,
                    Meta meta) const;
  base::Result<std::vector<Meta>> List() const;
  base::Result<std::pair<Meta, std::vector<SourceFile>>> Get(const std::string& name) const;
  std::string ObjectPath(const std::string& name) const { return root_ + "/" + name + "/program.bpf.o"; }
  base::Status Delete(const std::string& name) const;
  const std::string& root() const { return root_; }

 private:
  base::Result<Meta> readMeta(const std::string& name) const;
  std::string root_;
};

base::Status ValidName(const std::string& name);

}  // namespace quorvance::bpfbuild

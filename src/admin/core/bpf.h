/*
 * Callers fill a Params struct, hand it to BpfBuilder and get back either the matching Result
 * struct or an error. Nothing here knows about JSON: the reply code reads these fields afterwards,
 * leaves out some of the empty ones and shortens long logs and traces. A refusal or a missing
 * program can therefore be an ordinary result with a false flag, separate from the error path.
 * Build output is shared, since a save result carries a whole build result inside it.
 */
#pragma once
// The records of the nine "Bpf." admin methods and the eBPF program service
// they reach. Byte fields travel as standard base64 text.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::admin::core {

struct BpfFile {
  std::string name;
  // Holds the decoded bytes, which may include NUL and bytes that are not text; base64 is applied
  // and removed only at the JSON boundary.
  std::string data;
};

struct BpfBuildParams {
  std::vector<BpfFile> files;
  std::string entry, arch, profile_json;
};

struct BpfProgram {
  std::string name, section, type, cls;
  std::vector<std::string> reasons;
};

struct BpfBuildResult {
  bool compile_ok = false;
  std::string compile_log;
  std::string object_path;
  std::vector<std::string> units;
  bool linked = false;
  std::string summary, cls, decision, note;
  std::vector<BpfProgram> programs;
};

struct BpfSaveParams {
  std::string name;
  std::vector<BpfFile> files;
  std::string entry, arch, profile_json;
};

struct BpfSaveResult {
  std::string name;
  bool saved = false;
  BpfBuildResult build;
};

struct BpfLoadParams {
  std::string name;
  bool stream = false;
};

struct BpfLoadResult {
  std::string name;
  // False in a result without an error means the program was not loaded; the admin method then
  // puts the decision text in a second audit entry.
  bool attached = false;
  std::string cls, decision, note;
  std::vector<BpfProgram> programs;
  bool streaming = false;
  std::string source, caveat;
};

struct BpfGetParams {
  std::string name;
};

struct BpfGetResult {
  bool found = false;
  std::string name, entry;
  std::vector<BpfFile> files;
  std::string summary, cls, decision;
};

struct BpfListEntry {
  std::string name, entry;
  std::vector<std::string> units;
  // When set, the list reply writes units as null whatever the vector holds; when clear, an empty
  // vector is written as [].
  bool units_null = false;
  std::vector<std::string> files;
  std::string summary, cls, decision, built_at;
};

struct BpfListResult {
  int64_t total = 0;
  std::vector<BpfListEntry> programs;
};

struct BpfLiveEntry {
  std::string name, cls;
  bool attached = false;
  bool streaming = false;
  std::string source, since;
};

struct BpfLiveResult {
  int64_t total = 0;
  std::vector<BpfLiveEntry> programs;
};

struct BpfTraceParams {
  std::string name;
  int64_t since = 0;
};

struct BpfTraceLine {
  int64_t seq = 0;
  int64_t ts = 0;
  std::string text;
};

struct BpfTraceResult {
  std::string name;
  bool streaming = false;
  std::string source, caveat;
  std::vector<BpfTraceLine> lines;
  // The service's own newest sequence number. The reply carries it only if all lines fit; after
  // trimming it carries the seq of the last line sent.
  int64_t latest = 0;
};

struct BpfDeleteParams {
  std::string name;
};
struct BpfDeleteResult {
  std::string name;
  bool removed = false;
};
struct BpfDetachParams {
  std::string name;
};
struct BpfDetachResult {
  std::string name;
  bool detached = false;
};

// Reached through a pointer on Service that may be null, in which case the admin methods answer
// that the service is not wired.
class BpfBuilder {
 public:
  virtual ~BpfBuilder() = default;
  virtual base::Result<BpfBuildResult> Build(const base::Context& ctx, const BpfBuildParams& p) = 0;
  virtual base::Result<BpfDeleteResult> Delete(const base::Context& ctx, const BpfDeleteParams& p) = 0;
  virtual base::Result<BpfDetachResult> Detach(const base::Context& ctx, const BpfDetachParams& p) = 0;
  virtual base::Result<BpfGetResult> Get(const base::Context& ctx, const BpfGetParams& p) = 0;
  virtual base::Result<BpfListResult> List(const base::Context& ctx) = 0;
  virtual base::Result<BpfLiveResult> Live(const base::Context& ctx) = 0;
  virtual base::Result<BpfLoadResult> Load(const base::Context& ctx, const BpfLoadParams& p) = 0;
  virtual base::Result<BpfSaveResult> Save(const base::Context& ctx, const BpfSaveParams& p) = 0;
  virtual base::Result<BpfTraceResult> Trace(const base::Context& ctx, const BpfTraceParams& p) = 0;
};

// The longest compile log a reply carries, in encoded bytes; the rest is cut
// and the cut marked.
inline constexpr size_t kMaxCompileLogReply = 32 << 10;
// The limit covers only the kept part of the log, so a cut result is longer than the limit by the
// length of its marker.
std::string CutCompileLog(const std::string& log);

}  // namespace quorvance::admin::core

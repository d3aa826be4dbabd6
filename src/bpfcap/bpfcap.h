#pragma once
// The capability classifier of operators' eBPF objects: per program, whether
// it can only observe the kernel or can change its behaviour, decided from the
// program type and the kernel helpers and kernel functions that its code
// calls: its own instructions and every sub-program and callback it reaches,
// as the loader links them. Static: nothing is loaded.

#include <cstdint>
#include <memory>
#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/error.h"

struct bpf_object;

namespace quorvance::bpfcap {

inline constexpr std::string_view kObserve = "observe";
inline constexpr std::string_view kMutate = "mutate";

struct ProgReport {
  std::string name;
  std::string section;
  std::string type;
  std::string cls;
  std::vector<std::string> reasons;
};

struct Report {
  std::string cls;
  std::vector<ProgReport> programs;  // by name
};

// One eBPF instruction, laid out as the kernel's struct bpf_insn.
struct Insn {
  uint8_t code = 0;
  uint8_t regs = 0;  // dst in the low nibble, src in the high one
  int16_t off = 0;
  int32_t imm = 0;
};

struct ProgramSpec {
  std::string name;
  std::string section;
  uint32_t type = 0;
  uint32_t attach_type = 0;  // the expected attach type (fmod_ret, fentry, ...)
  // The linked code: the program's own instructions, then each sub-program
  // it calls or passes as a callback, calls and callbacks pointing at them.
  // A kernel-function call (source register 2) holds in its immediate the
  // index of the function's name in kfuncs.
  std::vector<Insn> insns;
  std::vector<std::string> kfuncs;  // "" for a call that names no function
};

struct MapSpec {
  std::string name;
  uint32_t type = 0;
  uint32_t max_entries = 0;
};

// What the classifier and the gate read of an object.
struct CollectionSpec {
  std::vector<ProgramSpec> programs;
  std::vector<MapSpec> maps;
};

// An object file opened (parsed, not loaded) by libbpf. The gate loads the
// same handle after deciding, so the file is read once.
class Object {
 public:
  // "parse <path>: <cause>" when the file is not a readable eBPF ELF object,
  // when a program's code cannot be followed through all its calls, or when
  // it names a map, a kernel object or code by a number no relocation put
  // there (the cause names the program and the instruction or relocation),
  // or when a map asks to be pinned by name (it could be another
  // component's).
  static base::Result<std::unique_ptr<Object>> Open(const std::string& path);
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  bpf_object* get() const { return obj_; }
  const CollectionSpec& spec() const { return spec_; }
  // Hands the libbpf object over to a new owner.
  bpf_object* Release();
  // Where libbpf leaves the verifier's log of a refused program.
  std::string& log_buf() { return *log_; }

 private:
  Object() = default;
  bpf_object* obj_ = nullptr;
  CollectionSpec spec_;
  std::shared_ptr<std::string> log_;

 public:
  // The log buffer must outlive the libbpf object it is registered with.
  std::shared_ptr<std::string> log_owner() const { return log_; }
};

// Sends libbpf's own diagnostics to the process's logger at debug level
// instead of standard error, where they would stand beside a command's own
// message. Process-wide: for a command's process, not for a daemon whose
// other parts set their own.
void RouteLibbpfLog();

base::Result<Report> Classify(const std::string& path);
Report ClassifySpec(const CollectionSpec& spec);
std::string Summarize(const Report& r);

// The name of a kernel program type ("Kprobe"; "ProgramType(99)" beyond the table).
std::string TypeName(uint32_t type);
// Helper numbers called by a program, in order, repetitions kept.
std::vector<int32_t> HelperCalls(const std::vector<Insn>& insns);

// JSON forms, keys in the record's order; "programs" null when empty,
// "reasons" left out when empty.
nlohmann::ordered_json ToJSON(const ProgReport& p);
nlohmann::ordered_json ToJSON(const Report& r);

}  // namespace quorvance::bpfcap

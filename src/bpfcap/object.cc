// Reading an object through libbpf: programs with their sections, types and
// linked code, and maps with their types and sizes.

#include <bpf/libbpf.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "bpfcap/bpfcap.h"
#include "bpfcap/link.h"

namespace quorvance::bpfcap {
namespace {

// Large enough for the verifier's account of most refused programs; a
// longer one is cut by the kernel.
constexpr size_t kVerifierLogBytes = 1 << 20;
// Far above any real object, debug information included.
constexpr size_t kMaxObjectBytes = size_t{64} << 20;

std::string libbpfError(int err) {
  char buf[256] = {};
  libbpf_strerror(err, buf, sizeof buf);
  return buf;
}

// The whole file, read once: libbpf and the classifier both read these
// bytes, so a file changed meanwhile cannot show each a different program.
base::Result<std::string> readObject(const std::string& path) {
  return base::ReadRegularFile(path, kMaxObjectBytes);
}

// The name libbpf gives an object opened from a file: the file's name up to
// its first dot. Its internal maps are named after it.
std::string objectName(const std::string& path) {
  std::string name = base::BaseName(path);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

int printToLog(enum libbpf_print_level level, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  if (n <= 0) {
    va_end(again);
    return n;
  }
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string_view lvl = level == LIBBPF_WARN ? "warn" : level == LIBBPF_INFO ? "info" : "debug";
  base::Logger().Debug(text, {{"component", "libbpf"}, {"libbpf_level", lvl}});
  return n;
}

}  // namespace

void RouteLibbpfLog() { libbpf_set_print(printToLog); }

base::Result<std::unique_ptr<Object>> Object::Open(const std::string& path) {
  auto bytes = readObject(path);
  if (!bytes) return base::Fail(fmt::format("parse {}: {}", path, bytes.error().message()));
  std::unique_ptr<Object> o(new Object());
  o->log_ = std::make_shared<std::string>(kVerifierLogBytes, '\0');
  const std::string name = objectName(path);
  LIBBPF_OPTS(bpf_object_open_opts, opts);
  opts.object_name = name.c_str();
  opts.kernel_log_buf = o->log_->data();
  opts.kernel_log_size = o->log_->size();
  opts.kernel_log_level = 0;  // libbpf asks again with level 1 for a refused program
  bpf_object* obj = bpf_object__open_mem(bytes->data(), bytes->size(), &opts);
  int err = libbpf_get_error(obj);
  if (!obj || err) {
    int e = err ? static_cast<int>(-err) : errno;
    return base::Fail(fmt::format("parse {}: {}", path, libbpfError(e ? e : EINVAL)));
  }
  o->obj_ = obj;
  auto code = ElfCode::Parse(*bytes);
  if (!code) return base::Fail(fmt::format("parse {}: cannot classify the object: {}", path, code.error().message()));
  size_t total = 0;
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, obj) {
    ProgramSpec p;
    p.name = bpf_program__name(prog);
    p.section = bpf_program__section_name(prog);
    p.type = bpf_program__type(prog);
    p.attach_type = bpf_program__expected_attach_type(prog);
    // Classified is what the kernel will get: the program with every
    // sub-program and callback the loader joins to it. A program whose calls
    // cannot all be followed is refused, never judged on what was seen.
    auto linked = code->Link(p.name, p.section);
    if (!linked) {
      return base::Fail(fmt::format("parse {}: cannot classify program {}: {}", path, base::Quote(p.name),
                                    linked.error().message()));
    }
    static_assert(sizeof(Insn) == sizeof(bpf_insn));
    size_t n = bpf_program__insn_cnt(prog);
    if (n != linked->own.size() ||
        (n && std::memcmp(bpf_program__insns(prog), linked->own.data(), n * sizeof(bpf_insn)) != 0)) {
      return base::Fail(fmt::format("parse {}: cannot classify program {}: the loader reads other code for it",
                                    path, base::Quote(p.name)));
    }
    total += linked->insns.size();
    if (total > kMaxObjectInsns) {
      return base::Fail(fmt::format("parse {}: programs longer than {} instructions in all", path, kMaxObjectInsns));
    }
    p.insns = std::move(linked->insns);
    p.kfuncs = std::move(linked->kfuncs);
    o->spec_.programs.push_back(std::move(p));
  }
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj) {
    // A map pinned by name is whatever map already sits under that name in
    // the eBPF file system, another component's as well: the loader would
    // hand it to the programs instead of creating one, and no program's
    // class would say so.
    if (bpf_map__pin_path(map) != nullptr) {
      return base::Fail(fmt::format("parse {}: map {} asks to be pinned by name, which would share another "
                                    "component's map: an object may use only maps of its own",
                                    path, base::Quote(bpf_map__name(map))));
    }
    o->spec_.maps.push_back(MapSpec{bpf_map__name(map), bpf_map__type(map), bpf_map__max_entries(map)});
  }
  return o;
}

Object::~Object() {
  if (obj_) bpf_object__close(obj_);
}

bpf_object* Object::Release() {
  bpf_object* o = obj_;
  obj_ = nullptr;
  return o;
}

base::Result<Report> Classify(const std::string& path) {
  auto o = Object::Open(path);
  if (!o) return std::unexpected(o.error());
  return ClassifySpec((*o)->spec());
}

}  // namespace quorvance::bpfcap

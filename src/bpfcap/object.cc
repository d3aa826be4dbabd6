// Reading an object through libbpf: programs with their sections, types and
// instructions, and maps with their types and sizes.

#include <bpf/libbpf.h>
#include <errno.h>
#include <fmt/format.h>

#include <cstring>

#include "bpfcap/bpfcap.h"

namespace quorvance::bpfcap {
namespace {

// Large enough for the verifier's account of most refused programs; a
// longer one is cut by the kernel.
constexpr size_t kVerifierLogBytes = 1 << 20;

std::string libbpfError(int err) {
  char buf[256] = {};
  libbpf_strerror(err, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<Object>> Object::Open(const std::string& path) {
  std::unique_ptr<Object> o(new Object());
  o->log_ = std::make_shared<std::string>(kVerifierLogBytes, '\0');
  LIBBPF_OPTS(bpf_object_open_opts, opts);
  opts.kernel_log_buf = o->log_->data();
  opts.kernel_log_size = o->log_->size();
  opts.kernel_log_level = 0;  // libbpf asks again with level 1 for a refused program
  bpf_object* obj = bpf_object__open_file(path.c_str(), &opts);
  int err = libbpf_get_error(obj);
  if (!obj || err) {
    int e = err ? static_cast<int>(-err) : errno;
    return base::Fail(fmt::format("parse {}: {}", path, libbpfError(e ? e : EINVAL)));
  }
  o->obj_ = obj;
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, obj) {
    ProgramSpec p;
    p.name = bpf_program__name(prog);
    p.section = bpf_program__section_name(prog);
    p.type = bpf_program__type(prog);
    p.attach_type = bpf_program__expected_attach_type(prog);
    const bpf_insn* insns = bpf_program__insns(prog);
    size_t n = bpf_program__insn_cnt(prog);
    p.insns.resize(n);
    static_assert(sizeof(Insn) == sizeof(bpf_insn));
    if (n) std::memcpy(static_cast<void*>(p.insns.data()), insns, n * sizeof(bpf_insn));
    o->spec_.programs.push_back(std::move(p));
  }
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj) {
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

// Prepare: read, classify, decide, and load held; attaching by program type.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cstdio>
#include <set>

#include "base/strings.h"
#include "bpfload/bpfload.h"

namespace quorvance::bpfload {
namespace {

constexpr uint32_t kRingbufMapType = 27;
// The largest power of two that fits the 32-bit entry count of a map.
constexpr uint64_t kMaxRingbuf = 1ull << 31;

// libbpf_strerror also covers libbpf's own error codes, which the C library has no text for.
std::string errnoText(int err) {
  char buf[256] = {};
  libbpf_strerror(err, buf, sizeof buf);
  return buf;
}

// Owns the links of one Attach call. Destroying it detaches whatever is still attached, so the
// caller must keep it for as long as the programs should run.
class AttachedLinks : public Attached {
 public:
  explicit AttachedLinks(std::vector<bpf_link*> links) : links_(std::move(links)) {}
  ~AttachedLinks() override { (void)Detach(); }
  base::Status Detach() override {
    base::Status first = base::Ok();
    // Goes on after a failure so that no link is left behind, and keeps the first error. Clearing
    // the list makes a second Detach, such as the destructor's, do nothing.
    for (bpf_link* l : links_) {
      int rc = bpf_link__destroy(l);
      if (rc && first) first = base::Fail("detach: " + errnoText(-rc));
    }
    links_.clear();
    return first;
  }

 private:
  std::vector<bpf_link*> links_;
};

// Chooses the attach call by program type and takes the target from the section name. The caller
// owns the returned link.
base::Result<bpf_link*> attachOne(bpf_program* prog) {
  std::string section = bpf_program__section_name(prog);
  // Lowercase is used for prefix tests only; the target keeps its case, since kernel symbol names
  // depend on it.
  std::string lower = base::ToLower(section);
  std::string target = AfterFirstSlash(section);
  bpf_link* link = nullptr;
  switch (bpf_program__type(prog)) {
    case BPF_PROG_TYPE_KPROBE:
      // Syscall sections name the call without the architecture's prefix, and libbpf finds the
      // kernel function. "ksyscall/openat" gives the target "openat".
      if (lower.starts_with("ksyscall/") || lower.starts_with("kretsyscall/")) {
        LIBBPF_OPTS(bpf_ksyscall_opts, o);
        o.retprobe = lower.starts_with("kretsyscall/");
        link = bpf_program__attach_ksyscall(prog, target.c_str(), &o);
      } else {
        link = bpf_program__attach_kprobe(prog, lower.starts_with("kretprobe/"), target.c_str());
      }
      break;
    case BPF_PROG_TYPE_TRACEPOINT: {
      auto tp = ParseTracepointSEC(section);
      if (!tp) return base::Fail(fmt::format("cannot parse tracepoint from SEC \"{}\" (want tp/<group>/<name>)", section));
      link = bpf_program__attach_tracepoint(prog, tp->first.c_str(), tp->second.c_str());
      break;
    }
    case BPF_PROG_TYPE_RAW_TRACEPOINT:
      link = bpf_program__attach_raw_tracepoint(prog, target.c_str());
      break;
    case BPF_PROG_TYPE_TRACING:
      // The target was fixed when the program was loaded, so none is passed here.
      link = bpf_program__attach_trace(prog);
      break;
    default:
      return base::Fail(fmt::format(
          "attach not wired for program type {} (observe types: tracepoint/kprobe/raw_tracepoint/fentry)",
          bpfcap::TypeName(bpf_program__type(prog))));
  }
  // libbpf returns null and leaves the cause in errno; EINVAL stands in if errno is zero, so that
  // the message does not read as success.
  if (!link) return base::Fail(errnoText(errno ? errno : EINVAL));
  return link;
}

// Owns the loaded object, whose maps and programs live in the kernel without running until Attach.
// log_ keeps the log buffer alive until after the destructor has closed the object.
class HeldColl : public Held, public RingbufLister {
 public:
  HeldColl(bpf_object* obj, std::shared_ptr<std::string> log) : obj_(obj), log_(std::move(log)) {}
  ~HeldColl() override { (void)Close(); }

  // All or nothing: if one program fails to attach, the links made before it are destroyed and the
  // error names the failing program.
  base::Result<std::unique_ptr<Attached>> Attach() override {
    std::vector<bpf_link*> links;
    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, obj_) {
      auto l = attachOne(prog);
      if (!l) {
        for (bpf_link* made : links) (void)bpf_link__destroy(made);
        return base::Fail(fmt::format("attach {} ({}): {}", bpf_program__name(prog), bpf_program__section_name(prog),
                                      l.error().message()));
      }
      links.push_back(*l);
    }
    return std::unique_ptr<Attached>(new AttachedLinks(std::move(links)));
  }

  // Clearing the pointer makes a repeated Close harmless and lets Programs and Ringbufs return
  // empty lists afterwards.
  base::Status Close() override {
    if (obj_) bpf_object__close(obj_);
    obj_ = nullptr;
    return base::Ok();
  }

  std::vector<std::string> Programs() override {
    std::vector<std::string> out;
    if (!obj_) return out;
    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, obj_) out.push_back(bpf_program__name(prog));
    return out;
  }

  // Every loaded program against the maps this load created, before
  // anything attaches one. created: the object's maps that had no
  // descriptor before the load and were not found pinned by it; a map
  // libbpf reused is another component's, whatever the object calls it.
  base::Status usesOnlyOwnMaps(const std::set<const bpf_map*>& created) {
    std::vector<int> maps;
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, obj_) {
      if (!created.contains(map) || bpf_map__is_pinned(map)) continue;
      if (int fd = bpf_map__fd(map); fd >= 0) maps.push_back(fd);
    }
    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, obj_) {
      int fd = bpf_program__fd(prog);
      // No descriptor means the program was not loaded, so there is nothing to check.
      if (fd < 0) continue;
      if (auto st = UsesOnlyMaps(fd, maps); !st) {
        return base::Fail(fmt::format("program {}: {}", base::Quote(bpf_program__name(prog)), st.error().message()));
      }
    }
    return base::Ok();
  }

  // The descriptors still belong to the object and end with it; callers must not close them.
  std::vector<int> Ringbufs() override {
    std::vector<int> out;
    if (!obj_) return out;
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, obj_) {
      if (bpf_map__type(map) == kRingbufMapType) out.push_back(bpf_map__fd(map));
    }
    return out;
  }

 private:
  bpf_object* obj_;
  std::shared_ptr<std::string> log_;
};

// Loads an allowed object in a fixed order: raise the memory limit, check and size the maps, load,
// then check what the programs really use. Ownership moves from o to the result only once the load
// has succeeded.
base::Result<std::unique_ptr<Held>> loadHeld(bpfcap::Object& o) {
  rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
    int err = errno;
    // From 5.11 the kernel charges eBPF memory to the memory cgroup and the
    // limit no longer applies, so lacking the right to raise it is harmless.
    utsname u{};
    int major = 0, minor = 0;
    // A release of 5.10 fails here, while 5.15 and 6.1 go on. A release that cannot be read counts
    // as old.
    if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2 || major < 5 ||
        (major == 5 && minor < 11)) {
      return base::Fail("rlimit: " + base::ErrnoText(err));
    }
  }
  // Only maps this load creates: none pinned by name (libbpf would take the
  // one already pinned) and none given a descriptor beforehand.
  std::set<const bpf_map*> created;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, o.get()) {
    // Must be checked before the load, because afterwards every created map has a descriptor too
    // and the two kinds look alike.
    if (bpf_map__pin_path(map) != nullptr || bpf_map__fd(map) >= 0) {
      return base::Fail(fmt::format("map {} is not created by this load: an object may use only maps of its own",
                                    base::Quote(bpf_map__name(map))));
    }
    created.insert(map);
    // Ring buffers need a power-of-two size in whole pages, and the size is fixed once the map is
    // created, so it is adjusted before the load.
    if (bpf_map__type(map) == kRingbufMapType) {
      (void)bpf_map__set_max_entries(map, NormalizeRingbufSize(bpf_map__max_entries(map)));
    }
  }
  std::string& log = o.log_buf();
  // Cleared so that text found after a failure is known to come from this load; an empty log means
  // the failure was not the verifier's to explain.
  std::fill(log.begin(), log.end(), '\0');
  int rc = bpf_object__load(o.get());
  if (rc) {
    int err = -rc;
    std::string text(log.c_str());
    if (!text.empty()) {
      return base::Fail(fmt::format("verifier rejected the object:\nload program: {}:\n{}", errnoText(err), text));
    }
    return base::Fail("load object: " + errnoText(err));
  }
  auto owner = o.log_owner();
  // From here held owns the object, so an early return closes and unloads it.
  std::unique_ptr<HeldColl> held(new HeldColl(o.Release(), std::move(owner)));
  // A map this load did not create is one of this process's own or another
  // component's; the object is unloaded (as held goes) before anything runs
  // it.
  if (auto st = held->usesOnlyOwnMaps(created); !st) return std::unexpected(st.error());
  return std::unique_ptr<Held>(std::move(held));
}

}  // namespace

// Compares kernel map ids and not descriptors, since two descriptors can refer to one map.
base::Status UsesOnlyMaps(int prog_fd, const std::vector<int>& map_fds) {
  std::set<uint32_t> declared;
  for (int fd : map_fds) {
    bpf_map_info info{};
    uint32_t len = sizeof info;
    if (int rc = bpf_obj_get_info_by_fd(fd, &info, &len); rc) return base::Fail("read map info: " + errnoText(-rc));
    declared.insert(info.id);
  }
  bpf_prog_info info{};
  uint32_t len = sizeof info;
  if (int rc = bpf_obj_get_info_by_fd(prog_fd, &info, &len); rc) {
    return base::Fail("read program info: " + errnoText(-rc));
  }
  // The first query passes no array and so yields just the count; a second one fetches the ids.
  std::vector<uint32_t> used(info.nr_map_ids);
  if (!used.empty()) {
    // Reset so that the counts the first query filled in do not ask the kernel to write other
    // arrays that have no buffer.
    info = bpf_prog_info{};
    info.nr_map_ids = static_cast<uint32_t>(used.size());
    info.map_ids = reinterpret_cast<uintptr_t>(used.data());
    len = sizeof info;
    if (int rc = bpf_obj_get_info_by_fd(prog_fd, &info, &len); rc) {
      return base::Fail("read program info: " + errnoText(-rc));
    }
    // The kernel writes no more ids than there was room for, but may report another count; the
    // smaller one bounds the valid entries.
    used.resize(std::min<size_t>(used.size(), info.nr_map_ids));
  }
  for (uint32_t id : used) {
    if (!declared.contains(id)) return base::Fail(fmt::format("uses map id {}, which its object does not declare", id));
  }
  return base::Ok();
}

// Doubles from one 4096-byte page until the request fits: 5000 gives 8192. Stopping at 2^31 keeps
// the cast to 32 bits exact.
uint32_t NormalizeRingbufSize(uint64_t requested) {
  uint64_t n = 4096;
  while (n < requested && n < kMaxRingbuf) n <<= 1;
  return static_cast<uint32_t>(n);
}

// Text without a slash comes back whole, so "kprobe" stays "kprobe".
std::string AfterFirstSlash(std::string_view s) {
  auto slash = s.find('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Splits at the first two slashes: "tp/a/b/c" gives "a" and "b/c". The prefix is compared with
// case, and an empty group or name is not rejected here.
std::optional<std::pair<std::string, std::string>> ParseTracepointSEC(std::string_view section) {
  auto a = section.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = section.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view first = section.substr(0, a);
  if (first != "tp" && first != "tracepoint") return std::nullopt;
  return std::make_pair(std::string(section.substr(a + 1, b - a - 1)), std::string(section.substr(b + 1)));
}

// Classifies the object from its file and asks the policy before anything reaches the kernel. Only
// "allow" goes on to loadHeld; attaching is left to the caller through held.
Prepared Prepare(const std::string& object_path, const Policy& policy) {
  Policy pol = policy ? policy : DenyAll();
  auto o = bpfcap::Object::Open(object_path);
  // No report could be made, so the result is absent and status holds the reason.
  if (!o) return Prepared{std::nullopt, std::unexpected(o.error())};
  bpfcap::Report report = bpfcap::ClassifySpec((*o)->spec());
  Verdict v = pol(report);
  Prepared out;
  out.result = PrepareResult{report.cls, v.decision, report, nullptr, v.note};
  // Both "deny" and "hold-for-tap" end here, with a good status and no held object.
  if (v.decision != kAllow) return out;
  auto held = loadHeld(**o);
  if (!held) {
    // The decision and report stay in the result, so a caller can tell a failed load from a
    // refusal.
    out.status = std::unexpected(held.error());
    return out;
  }
  out.result->note = fmt::format("{} — loaded + verifier-checked, held inert (NOT attached): {} program(s)", v.note,
                                 (*held)->Programs().size());
  out.result->held = std::move(*held);
  return out;
}

}  // namespace quorvance::bpfload

#include "enforcer/linux/enforcer.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <span>

#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "lsm.skel.h"
#include "posture/posture.h"
#include "proc/lineage.h"

namespace quorvance::enforcer::linux {
namespace {

constexpr size_t kVerboseLogSize = 16 * 1024 * 1024;

base::Error errnoErr(int err) { return base::Error(base::ErrnoText(err < 0 ? -err : err)); }

base::Result<uint64_t> monotonicNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return base::ErrnoError("clock_gettime", errno);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether this process's CLOCK_MONOTONIC is the kernel's own: a time
// namespace may shift it, and the hooks compare it with process start times.
// An unreadable offset counts as shifted.
bool monotonicIsKernels() {
  const char* path = "/proc/self/timens_offsets";
  if (::access(path, F_OK) != 0) return errno == ENOENT;  // a kernel without time namespaces
  auto offsets = base::ReadFile(path);
  if (!offsets) return false;
  for (const auto& line : base::Split(*offsets, "\n")) {
    long long sec = 0, nsec = 0;
    if (std::sscanf(line.c_str(), "monotonic %lld %lld", &sec, &nsec) == 2) return sec == 0 && nsec == 0;
  }
  return false;
}

// libbpf reports through a process-wide callback; while an object loads, its
// warnings (the verifier log among them) are collected for the error text.
thread_local std::string* g_load_log = nullptr;

int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  // A verifier log arrives as one message; keep all of it, its end says why.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  std::string buf(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(buf.data(), buf.size() + 1, format, again);
  va_end(again);
  if (n <= 0) return n;
  if (g_load_log) {
    g_load_log->append(buf);
  } else if (level == LIBBPF_WARN) {
    std::fputs(buf.c_str(), stderr);
  }
  return n;
}

struct HostCheck {
  std::string name;
  std::string reason;  // empty when passed
};

// The checks without which the object cannot load or enforce; run before
// anything touches the kernel so that a failing host leaves nothing behind.
std::vector<HostCheck> hostChecks(const Enforcer::HostFiles& host) {
  std::vector<HostCheck> out;
  auto lsm = base::ReadFile(host.lsm_list);
  if (!lsm) {
    out.push_back({"BPF LSM", "cannot read the active LSM list (" + host.lsm_list + "): " + lsm.error().message()});
  } else {
    bool found = false;
    for (auto part : base::Split(*lsm, ",")) {
      if (base::TrimSpace(part) == "bpf") found = true;
    }
    out.push_back({"BPF LSM", found ? "" : "\"bpf\" is not in the active LSM list (" + std::string(base::TrimSpace(*lsm)) + ")"});
  }
  struct stat st{};
  out.push_back({"BTF", stat(host.btf.c_str(), &st) == 0 ? "" : "kernel BTF (" + host.btf + ") is missing"});
  out.push_back({"privileges", geteuid() == 0 ? "" : "loading BPF LSM programs needs root"});
  return out;
}

// The sleepable pair calls the kernel module's functions: it stays in the
// load only with a ready kernel and the module present.
void omitSleepableUnlessReady(lsm_bpf* objs, const base::Logger& log) {
  auto [ready, reason] = posture::SleepableLSMReady();
  struct stat st{};
  bool module = ready && ::stat("/sys/module/quorvance", &st) == 0;
  if (ready && module) {
    log.Info("sleepable LSM programs included in BPF load",
             {{"reason", reason},
              {"note", "only the acquisition and release of the wait file are exercised; they are never attached"}});
    return;
  }
  bpf_program__set_autoload(objs->progs.quorvance_file_open_sleepable, false);
  bpf_program__set_autoload(objs->progs.quorvance_bprm_check_sleepable, false);
  if (!ready) {
    log.Debug("sleepable LSM programs omitted from BPF load — kernel below floor", {{"reason", reason}});
  } else {
    log.Info("sleepable LSM programs omitted from BPF load — quorvance.ko not loaded",
             {{"kernel", reason},
              {"behavior", "daemon falls back to synchronous EPERM"},
              {"missing", "the kernel module quorvance, which this build does not ship"}});
  }
}

// inode_setattr gained a leading id-mapping argument: the program whose
// arguments the running kernel's hook has is the one loaded. The 32-bit
// ioctl hook is newer than the rest: without it file_ioctl sees those calls
// too, and its program stays out of the load.
void pickVersionedPrograms(lsm_bpf* objs) {
  uint32_t args = 2;
  bool compat_ioctl = true;
  // Kernels from 6.5 splice into sockets through sendmsg, where its hook
  // sees them, and have no sendpage.
  bool sendpage = false;
  if (btf* vm = btf__load_vmlinux_btf()) {
    int id = btf__find_by_name_kind(vm, "bpf_lsm_inode_setattr", BTF_KIND_FUNC);
    const btf_type* fn = id > 0 ? btf__type_by_id(vm, id) : nullptr;
    const btf_type* proto = fn ? btf__type_by_id(vm, fn->type) : nullptr;
    if (proto) args = btf_vlen(proto);
    compat_ioctl = btf__find_by_name_kind(vm, "bpf_lsm_file_ioctl_compat", BTF_KIND_FUNC) > 0;
    sendpage = btf__find_by_name_kind(vm, "inet_sendpage", BTF_KIND_FUNC) > 0;
    btf__free(vm);
  }
  bpf_program__set_autoload(args == 3 ? objs->progs.quorvance_inode_setattr : objs->progs.quorvance_inode_setattr_idmap,
                            false);
  if (!compat_ioctl) bpf_program__set_autoload(objs->progs.quorvance_ioctl_compat, false);
  if (!sendpage) bpf_program__set_autoload(objs->progs.quorvance_inet_sendpage, false);
}

}  // namespace

bool MemlockLimitMatters(int major, int minor) { return major < 5 || (major == 5 && minor < 11); }

base::Result<std::string> StateDirPrefix(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') {
    return base::Fail(fmt::format("state directory {} is not an absolute path", base::Quote(dir)));
  }
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) return base::ErrnoError("resolve " + dir, errno);
  std::string p = buf;
  if (p.back() != '/') p += '/';
  // The hooks render names of at most 254 bytes.
  if (p.size() > 254) return base::Fail(fmt::format("state directory {} is too long", base::Quote(p)));
  return p;
}

Enforcer::Enforcer(base::Logger log) : log_(std::move(log)) {}

Enforcer::~Enforcer() {
  (void)Close();
}

base::Result<std::unique_ptr<Enforcer>> Enforcer::New() { return New(base::Logger()); }

base::Result<std::unique_ptr<Enforcer>> Enforcer::New(const base::Logger& log) { return New(log, HostFiles{}); }

base::Result<std::unique_ptr<Enforcer>> Enforcer::New(const base::Logger& log, const HostFiles& host) {
  for (const auto& c : hostChecks(host)) {
    if (!c.reason.empty()) {
      return base::Fail(fmt::format(
          "preflight failed: {} — {}. Run `quorvance doctor` for details, `sudo quorvance doctor --fix` to "
          "auto-fix what's auto-fixable",
          c.name, c.reason));
    }
  }
  rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
    // Refused without CAP_SYS_RESOURCE, as in many containers: harmless
    // where the kernel does not count BPF memory against this limit.
    int err = errno;
    auto kv = posture::readKernelVersion(posture::Host::Real());
    if (!kv || MemlockLimitMatters(kv->major, kv->minor)) {
      return base::Fail(fmt::format(
          "rlimit memlock: {}: this kernel counts BPF maps against the locked-memory limit (RLIMIT_MEMLOCK); raise "
          "it for the daemon (LimitMEMLOCK=infinity in its unit) or give it CAP_SYS_RESOURCE",
          base::ErrnoText(err)));
    }
    log.Debug("locked-memory limit left as it is: this kernel charges BPF memory to the memory cgroup",
              {{"err", base::ErrnoText(err)}, {"kernel", kv->release}});
  }

  libbpf_set_print(libbpfPrint);
  const char* verbose_env = std::getenv("QUORVANCE_BPF_VERBOSE");
  bool verbose = verbose_env && std::string_view(verbose_env) == "1";
  std::string verbose_log;
  LIBBPF_OPTS(bpf_object_open_opts, opts);
  if (verbose) {
    verbose_log.assign(kVerboseLogSize, '\0');
    opts.kernel_log_level = 1 | 2 | 4;
    opts.kernel_log_buf = verbose_log.data();
    opts.kernel_log_size = verbose_log.size();
  }
  std::string load_log;
  g_load_log = &load_log;
  lsm_bpf* objs = lsm_bpf__open_opts(&opts);
  if (!objs) {
    int err = errno;
    g_load_log = nullptr;
    return base::Wrap(base::Wrap(errnoErr(err), "can't load Lsm").error(), "load BPF spec");
  }
  omitSleepableUnlessReady(objs, log);
  pickVersionedPrograms(objs);
  int err = lsm_bpf__load(objs);
  g_load_log = nullptr;
  if (err != 0) {
    lsm_bpf__destroy(objs);
    std::string detail = load_log;
    if (verbose) detail += std::string(verbose_log.c_str());
    if (!detail.empty()) return base::Fail(fmt::format("load BPF objects: {}\n{}", base::ErrnoText(-err), detail));
    return base::Wrap(errnoErr(err), "load BPF objects");
  }
  if (verbose) log.Debug("BPF verifier log", {{"log", std::string(verbose_log.c_str())}});
  // The hooks skip the watch maps for a pid whose bit is clear: without the
  // mapping no watch could be written safely.
  size_t bits_len = static_cast<size_t>(bpf_map__max_entries(objs->maps.watch_bits)) * sizeof(uint64_t);
  void* bits = mmap(nullptr, bits_len, PROT_READ | PROT_WRITE, MAP_SHARED, bpf_map__fd(objs->maps.watch_bits), 0);
  if (bits == MAP_FAILED) {
    int merr = errno;
    lsm_bpf__destroy(objs);
    return base::ErrnoError("map watch bits", merr);
  }
  std::unique_ptr<Enforcer> e(new Enforcer(log));
  e->objs_ = objs;
  e->watch_bits_ = static_cast<uint64_t*>(bits);
  e->watch_bits_len_ = bits_len;
  e->stamp_ok_ = monotonicIsKernels();
  if (!e->stamp_ok_) log.Warn("shifted monotonic clock (time namespace): every hook walks ancestors");
  e->loaded_ = true;
  return e;
}

HashKey Enforcer::key() const { return HashKey{key0_.load(), key1_.load()}; }

base::Status Enforcer::Start(const base::Context& ctx, std::shared_ptr<EventChannel> events) {
  std::unique_lock lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  if (rd_) return base::Fail("enforcer already started");
  events_ = std::move(events);
  const uint32_t zero = 0;

  struct stat st{};
  if (stat("/proc/1/ns/mnt", &st) != 0) {
    return base::Wrap(base::ErrnoError("stat /proc/1/ns/mnt", errno).error(), "populate init mnt ns");
  }
  uint32_t inum = static_cast<uint32_t>(st.st_ino);
  if (int err = bpf_map__update_elem(objs_->maps.init_mnt_ns_inum, &zero, sizeof(zero), &inum, sizeof(inum), BPF_ANY)) {
    return base::Wrap(base::Wrap(errnoErr(err), "write init mnt ns inum").error(), "populate init mnt ns");
  }
  log_.Info("init mnt ns inum installed", {{"inum", inum}});

  std::string rnd = crypto::RandomBytes(16);
  if (rnd.size() != 16) return base::Fail("populate hash key: random source: short read");
  LsmHashKeyValue kv{};
  for (int i = 7; i >= 0; i--) {
    kv.k0 = (kv.k0 << 8) | static_cast<uint8_t>(rnd[i]);
    kv.k1 = (kv.k1 << 8) | static_cast<uint8_t>(rnd[8 + i]);
  }
  if (int err = bpf_map__update_elem(objs_->maps.hash_key, &zero, sizeof(zero), &kv, sizeof(kv), BPF_ANY)) {
    return base::Wrap(base::Wrap(errnoErr(err), "write hash_key map").error(), "populate hash key");
  }
  key0_ = kv.k0;
  key1_ = kv.k1;
  log_.Info("siphash key installed");

  uint32_t self = static_cast<uint32_t>(getpid()), one = 1;
  if (int err = bpf_map__update_elem(objs_->maps.protected_pids, &self, sizeof(self), &one, sizeof(one), BPF_ANY)) {
    return base::Wrap(base::Wrap(errnoErr(err), "write protected_pids").error(), "populate protected pids");
  }
  log_.Info("self-protection installed", {{"protected_pid", self}});

  if (auto st2 = attach(); !st2) return st2;

  // The trees' shares of the ring: without the count of records taken,
  // every tree would soon be over its share and lose all its events.
  size_t trees_len = static_cast<size_t>(bpf_map__max_entries(objs_->maps.ring_trees)) * sizeof(LsmRingTree);
  size_t taken_len = static_cast<size_t>(bpf_map__max_entries(objs_->maps.ring_taken)) * sizeof(uint64_t);
  if (trees_len != kRingSlots * sizeof(LsmRingTree) || taken_len != kRingSlots * sizeof(uint64_t)) {
    detachLocked();
    return base::Fail("open ringbuf: the object's ring slots do not match this build's");
  }
  void* trees = mmap(nullptr, trees_len, PROT_READ, MAP_SHARED, bpf_map__fd(objs_->maps.ring_trees), 0);
  void* taken = mmap(nullptr, taken_len, PROT_READ | PROT_WRITE, MAP_SHARED, bpf_map__fd(objs_->maps.ring_taken), 0);
  if (trees == MAP_FAILED || taken == MAP_FAILED) {
    int err = errno;
    if (trees != MAP_FAILED) munmap(trees, trees_len);
    if (taken != MAP_FAILED) munmap(taken, taken_len);
    detachLocked();
    return base::Wrap(errnoErr(err), "open ringbuf: map the ring's slots");
  }
  ring_trees_ = static_cast<const LsmRingTree*>(trees);
  ring_trees_len_ = trees_len;
  ring_taken_ = static_cast<uint64_t*>(taken);
  ring_taken_len_ = taken_len;

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ring_buffer* rd = nullptr;
  if (wake >= 0) {
    rd = ring_buffer__new(bpf_map__fd(objs_->maps.events),
                          [](void* self_ptr, void* data, size_t size) -> int {
                            auto* e = static_cast<Enforcer*>(self_ptr);
                            if (size < sizeof(LsmEvent)) {
                              e->log_.Warn("ringbuf decode", {{"err", fmt::format("short record of {} bytes", size)}});
                              return 0;
                            }
                            LsmEvent ev;
                            std::memcpy(&ev, data, sizeof(ev));
                            // Taken: the record's room counts for its tree no more.
                            uint32_t slot = ev.kind >> kKindSlotShift;
                            ev.kind &= (1u << kKindSlotShift) - 1;
                            if (slot < kRingSlots) std::atomic_ref<uint64_t>(e->ring_taken_[slot]).fetch_add(1);
                            e->handleRecord(ev, slot);
                            return 0;
                          },
                          this, nullptr);
  }
  if (!rd) {
    int err = errno;
    if (wake >= 0) ::close(wake);
    unmapRingSlotsLocked();
    detachLocked();
    return base::Wrap(errnoErr(err), "open ringbuf");
  }
  rd_ = rd;
  wake_fd_ = wake;
  log_.Info("linux LSM-BPF enforcer started",
            {{"hooks",
              "file_open, bprm_check, socket_connect, socket_create, socket_sendmsg, socket_recvmsg, socket_bind, "
              "path_link, path_rename, path_unlink, path_truncate, path_mknod, path_symlink, path_mkdir, "
              "path_rmdir, path_chmod, path_chown, file_ioctl, inode_setxattr, inode_removexattr, inode_setattr, "
              "ptrace_access_check, task_kill, bpf, sb_mount, sb_umount, move_mount, fs_context_parse_param, "
              "sb_pivotroot, path_chroot, kernel_read_file, kernel_load_data, locked_down, file_send_sigiotask, "
              "bprm_creds_for_exec, file_ioctl_compat, perf_event_alloc, file_fcntl, file_set_fowner, "
              "file_free_security, process_fork, process_exit"}});

  // The root-cgroup programs are optional: without them only egress by
  // host name is lost.
  startEgress();

  reader_ = std::jthread([this, rd, wake] { readLoop(rd, wake, true); });
  auto [cctx, cancel] = base::WithCancel(ctx);
  stop_ = cancel;
  closer_ = std::jthread([this, cctx = cctx] {
    // Wakes when the start context ends or Close runs; sweeps expired
    // pre-authorisations meanwhile.
    while (!cctx.WaitFor(std::chrono::seconds(60))) {
      (void)SweepPreauth();
      SweepAllowTrust();
      SweepVerdicts();
    }
    (void)Close();
  });
  closer_id_ = closer_.get_id();
  return base::Ok();
}

base::Status Enforcer::attach() {
  struct Hook {
    const char* name;
    const char* kind;
    bpf_program* prog;
  };
  // Attach order.
  const Hook hooks[] = {
      {"file_open", "lsm", objs_->progs.quorvance_file_open},
      {"bprm_check", "lsm", objs_->progs.quorvance_bprm_check},
      {"socket_connect", "lsm", objs_->progs.quorvance_socket_connect},
      {"socket_create", "lsm", objs_->progs.quorvance_socket_create},
      {"socket_sendmsg", "lsm", objs_->progs.quorvance_socket_sendmsg},
      {"socket_recvmsg", "lsm", objs_->progs.quorvance_socket_recvmsg},
      {"socket_bind", "lsm", objs_->progs.quorvance_socket_bind},
      {"path_link", "lsm", objs_->progs.quorvance_path_link},
      {"path_rename", "lsm", objs_->progs.quorvance_path_rename},
      {"path_unlink", "lsm", objs_->progs.quorvance_path_unlink},
      {"path_truncate", "lsm", objs_->progs.quorvance_path_truncate},
      {"path_mknod", "lsm", objs_->progs.quorvance_path_mknod},
      {"path_symlink", "lsm", objs_->progs.quorvance_path_symlink},
      {"path_mkdir", "lsm", objs_->progs.quorvance_path_mkdir},
      {"path_rmdir", "lsm", objs_->progs.quorvance_path_rmdir},
      {"path_chmod", "lsm", objs_->progs.quorvance_path_chmod},
      {"path_chown", "lsm", objs_->progs.quorvance_path_chown},
      {"file_ioctl", "lsm", objs_->progs.quorvance_file_ioctl},
      {"inode_setxattr", "lsm", objs_->progs.quorvance_inode_setxattr},
      {"inode_removexattr", "lsm", objs_->progs.quorvance_inode_removexattr},
      {"inode_setattr", "lsm", objs_->progs.quorvance_inode_setattr},
      {"inode_setattr", "lsm", objs_->progs.quorvance_inode_setattr_idmap},
      {"ptrace_access_check", "lsm", objs_->progs.quorvance_ptrace_access_check},
      {"task_kill", "lsm", objs_->progs.quorvance_task_kill},
      {"bpf", "lsm", objs_->progs.quorvance_bpf},
      {"sb_mount", "lsm", objs_->progs.quorvance_sb_mount},
      {"sb_umount", "lsm", objs_->progs.quorvance_sb_umount},
      {"move_mount", "lsm", objs_->progs.quorvance_move_mount},
      {"fs_context_parse_param", "lsm", objs_->progs.quorvance_fs_param},
      {"sb_pivotroot", "lsm", objs_->progs.quorvance_sb_pivotroot},
      {"path_chroot", "lsm", objs_->progs.quorvance_path_chroot},
      {"kernel_read_file", "lsm", objs_->progs.quorvance_kernel_read_file},
      {"kernel_load_data", "lsm", objs_->progs.quorvance_kernel_load_data},
      {"locked_down", "lsm", objs_->progs.quorvance_locked_down},
      {"file_open (memory and devices)", "lsm", objs_->progs.quorvance_open_guard},
      {"ptrace_access_check (daemon)", "lsm", objs_->progs.quorvance_ptrace_daemon},
      {"task_kill (sessions)", "lsm", objs_->progs.quorvance_task_kill_sessions},
      {"file_send_sigiotask", "lsm", objs_->progs.quorvance_sigio_sessions},
      {"bprm_creds_for_exec (sessions)", "lsm", objs_->progs.quorvance_session_exec},
      {"file_ioctl (terminal)", "lsm", objs_->progs.quorvance_terminal_ioctl},
      {"file_ioctl_compat", "lsm", objs_->progs.quorvance_ioctl_compat},
      {"perf_event_alloc", "lsm", objs_->progs.quorvance_perf_alloc},
      {"task_kill (tree)", "lsm", objs_->progs.quorvance_task_kill_reach},
      {"file_fcntl", "lsm", objs_->progs.quorvance_fown_fcntl},
      {"file_set_fowner", "lsm", objs_->progs.quorvance_set_fowner},
      {"file_free_security", "lsm", objs_->progs.quorvance_fown_free},
      {"file_send_sigiotask (tree)", "lsm", objs_->progs.quorvance_sigio_reach},
      {"task_setrlimit", "lsm", objs_->progs.quorvance_setrlimit_reach},
      {"task_setnice", "lsm", objs_->progs.quorvance_setnice_reach},
      {"task_setioprio", "lsm", objs_->progs.quorvance_setioprio_reach},
      {"task_setscheduler", "lsm", objs_->progs.quorvance_setscheduler_reach},
      {"task_movememory", "lsm", objs_->progs.quorvance_movememory_reach},
      {"ptrace_access_check (tree)", "lsm", objs_->progs.quorvance_ptrace_reach},
      {"capable", "lsm", objs_->progs.quorvance_capable},
      {"syslog", "lsm", objs_->progs.quorvance_syslog},
      {"shm_alloc_security", "lsm", objs_->progs.quorvance_shm_alloc},
      {"msg_queue_alloc_security", "lsm", objs_->progs.quorvance_msg_alloc},
      {"sem_alloc_security", "lsm", objs_->progs.quorvance_sem_alloc},
      {"shm_free_security", "lsm", objs_->progs.quorvance_shm_free},
      {"msg_queue_free_security", "lsm", objs_->progs.quorvance_msg_free},
      {"sem_free_security", "lsm", objs_->progs.quorvance_sem_free},
      {"ipc_permission", "lsm", objs_->progs.quorvance_ipc_permission},
      {"shm_shmctl", "lsm", objs_->progs.quorvance_shm_shmctl},
      {"msg_queue_msgctl", "lsm", objs_->progs.quorvance_msg_msgctl},
      {"sem_semctl", "lsm", objs_->progs.quorvance_sem_semctl},
      {"task_alloc", "lsm", objs_->progs.quorvance_mark_thread},
      {"session_fork", "tracing", objs_->progs.quorvance_session_fork},
      {"process_fork", "tracing", objs_->progs.quorvance_process_fork},
      {"process_exit", "tracing", objs_->progs.quorvance_process_exit},
      {"inet_sendpage", "tracing", objs_->progs.quorvance_inet_sendpage},
  };
  for (const auto& h : hooks) {
    if (!bpf_program__autoload(h.prog)) continue;  // left out of the load
    bpf_link* link = nullptr;
    std::string_view kind = h.kind;
    if (kind == "lsm") {
      link = bpf_program__attach_lsm(h.prog);
    } else if (kind == "tracing") {
      link = bpf_program__attach_trace(h.prog);
    } else {
      detachLocked();
      return base::Fail(fmt::format("unknown hook kind {}", base::Quote(kind)));
    }
    if (!link) {
      int err = errno;
      detachLocked();
      return base::Wrap(errnoErr(err), fmt::format("attach {} ({})", h.name, h.kind));
    }
    links_.push_back(link);
  }
  // Processes born while the fork program was off carry no inherited watch.
  if (auto st = stampWatchLocked(); !st) {
    detachLocked();
    return st;
  }
  return base::Ok();
}

base::Status Enforcer::SuspendHooks() {
  std::lock_guard lock(mu_);
  if (!rd_) return base::Fail("suspend hooks: enforcer not started");
  if (links_.empty()) return base::Fail("suspend hooks: not attached");
  std::vector<uint32_t> ids;
  for (bpf_link* l : links_) {
    bpf_link_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(bpf_link__fd(l), &info, &len) == 0) ids.push_back(info.id);
  }
  detachLocked();
  // A link outlives our descriptor while another process holds one.
  for (uint32_t id : ids) {
    int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    ::close(fd);
    return base::Fail("suspend hooks: another process still holds the hooks");
  }
  for (bpf_link** l : {&dns_link_, &dns_query_link_, &sni_link_}) {
    if (*l) bpf_link__destroy(*l);
    *l = nullptr;
  }
  return base::Ok();
}

base::Status Enforcer::ResumeHooks() {
  std::lock_guard lock(mu_);
  if (!rd_) return base::Fail("resume hooks: enforcer not started");
  if (!links_.empty()) return base::Fail("resume hooks: already attached");
  if (auto st = attach(); !st) return st;
  for (int i = 0; i < 2; i++) {
    if (auto st = applyEgressLocked(i); !st) {
      detachLocked();
      return base::Wrap(st.error(), "resume hooks");
    }
  }
  return base::Ok();
}

void Enforcer::detachLocked() {
  for (auto* l : links_) bpf_link__destroy(l);
  links_.clear();
}

void Enforcer::unmapRingSlotsLocked() {
  if (ring_trees_) munmap(const_cast<LsmRingTree*>(ring_trees_), ring_trees_len_);
  if (ring_taken_) munmap(ring_taken_, ring_taken_len_);
  ring_trees_ = nullptr;
  ring_taken_ = nullptr;
}

namespace {

// While records flow, the reader looks at the trees' lost events once a
// second; it reports one tree's losses once a minute at most.
constexpr auto kRingDropLook = std::chrono::seconds(1);
constexpr auto kRingDropReport = std::chrono::seconds(60);
// While events wait for room in the daemon's channel, the reader offers
// them again this often.
constexpr int kBacklogRetryMs = 10;

}  // namespace

void Enforcer::readLoop(ring_buffer* rd, int wake_fd, bool events) {
  using Clock = std::chrono::steady_clock;
  pollfd fds[2] = {{ring_buffer__epoll_fd(rd), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // A tree loses events only while records of its own wait in the ring, so
  // looks made for as long as records are taken, and once more a second
  // after the last, see every loss; an idle reader sleeps without a timer.
  std::optional<Clock::time_point> look;
  bool taken = false;
  for (;;) {
    int timeout = -1;
    if (look) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*look - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000));
    }
    // Events waiting for the daemon are offered again soon; the channel
    // has no way to wake this poll when the daemon takes one.
    if (events && !backlog_.Empty()) timeout = timeout < 0 ? kBacklogRetryMs : std::min(timeout, kBacklogRetryMs);
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.Warn("ringbuf read", {{"err", base::ErrnoText(errno)}});
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      int r = ring_buffer__consume(rd);
      if (r < 0 && r != -EINTR) log_.Warn("ringbuf read", {{"err", base::ErrnoText(-r)}});
      if (r > 0 && events) {
        taken = true;
        if (!look) look = Clock::now() + kRingDropLook;
      }
    }
    // The backlog and the loss counts are the event ring reader's alone:
    // the DNS ring's reader runs this loop on its own thread.
    if (events) handOn();
    if (look && Clock::now() >= *look) {
      bool owed = lookAtRingDrops();
      look = taken || owed ? std::optional(Clock::now() + kRingDropLook) : std::nullopt;
      taken = false;
    }
  }
}

bool Enforcer::lookAtRingDrops() {
  auto now = std::chrono::steady_clock::now();
  bool owed = false;
  for (uint32_t slot = 0; slot < kRingSlots; slot++) {
    // Lost in the ring, or past the slot's room among the events waiting
    // for the daemon's channel: the same loss to the tree.
    uint64_t lost = __atomic_load_n(&ring_trees_[slot].dropped, __ATOMIC_RELAXED) + backlog_.Lost(slot);
    uint64_t& reported = ring_reported_[slot];
    if (lost == reported) continue;
    auto& at = ring_reported_at_[slot];
    if (at != std::chrono::steady_clock::time_point{} && now - at < kRingDropReport) {
      owed = true;
      continue;
    }
    uint32_t root = __atomic_load_n(&ring_trees_[slot].root, __ATOMIC_RELAXED);
    const uint64_t count = lost - reported;
    log_.Warn("kernel events of a tree lost: its share of the event ring was full",
              {{"root", root},
               {"lost", count},
               {"share", bpf_map__max_entries(objs_->maps.events) / (sizeof(LsmEvent) + 8) / 8}});
    reported = lost;
    at = now;
    LsmEvent ev{};
    ev.pid = root;
    ev.kind = static_cast<uint32_t>(EventKind::kProtect);
    ev.path_hash = kShareEventsHash;
    EventPtr e = toEvent(ev);
    // Refused for good: recorded with its count (a minute's losses of the
    // tree), and the acts waiting under the tree's root answered at once
    // rather than when their wait runs out.
    if (e) e->refused = fmt::format("events-lost:{}", count);
    // One report per slot waits at most: the warning stands for the rest.
    if (e && ring_unsent_.size() < kRingSlots) ring_unsent_.push_back(std::move(e));
  }
  // The channel may be full with the very events that were lost: a report
  // waits for room rather than being lost with them.
  size_t sent = 0;
  while (sent < ring_unsent_.size() && events_->TrySend(ring_unsent_[sent])) sent++;
  ring_unsent_.erase(ring_unsent_.begin(), ring_unsent_.begin() + static_cast<std::ptrdiff_t>(sent));
  return owed || !ring_unsent_.empty();
}

namespace {

// The program behind an event. Read on the way of every refused action, so
// only what a consumer uses: the executable, not the argument list.
std::string processExe(uint32_t pid) {
  char buf[PATH_MAX];
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  ssize_t n = readlink(link, buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string cText(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

}  // namespace

void Enforcer::handleRecord(const LsmEvent& ev, uint32_t slot) {
  if (ev.kind == kKindWatchOverflow) {
    reportOverflow();
    return;
  }
  EventPtr e = toEvent(ev);
  if (!e) return;
  // Behind the slot's waiting events, if any, to keep the tree's order; an
  // event past the slot's room is counted and reported with the ring's
  // losses, and an act's is remembered for its waiter.
  if (!backlog_.Push(slot, std::move(e)) && ev.act != 0) {
    {
      std::lock_guard lock(lost_acts_mu_);
      if (lost_acts_.insert(ev.act).second) {
        lost_acts_order_.push_back(ev.act);
        if (lost_acts_order_.size() > kLostActsMax) {
          lost_acts_.erase(lost_acts_order_.front());
          lost_acts_order_.pop_front();
        }
      }
    }
    // Told after it is remembered: a wait registered from here on finds the
    // loss where it registers, one registered before is answered now.
    std::lock_guard lock(act_lost_mu_);
    if (act_lost_) act_lost_(ev.act);
  }
  handOn();
}

void Enforcer::handOn() {
  if (backlog_.Empty()) return;
  backlog_.Drain([this](const EventPtr& e) { return events_->TrySend(e); });
}

EventPtr Enforcer::toEvent(const LsmEvent& ev) {
  std::string path = cText(ev.path, sizeof(ev.path));
  std::string comm = cText(ev.comm, sizeof(ev.comm));
  std::string target = ev.kind == 5 ? DecodeSockTarget(std::string_view(ev.path, sizeof(ev.path)))
                                    : DecodeAuditTarget(ev.kind & 0xff, ev.path_hash, path);
  if (target.empty()) target = path;
  std::string exe = processExe(ev.pid);
  log_.Info("kernel event", {{"pid", ev.pid}, {"kind", ev.kind}, {"comm", comm}, {"exe", exe},
                             {"path", target}, {"hash", ev.path_hash}});
  if (!events_) return nullptr;
  auto e = std::make_shared<Event>();
  base::Time now = base::Now();
  e->id = fmt::format("lsm-{}-{}", ev.pid, base::UnixNanos(now));
  e->kind = static_cast<EventKind>(ev.kind & 0xff);
  e->pid = ev.pid;
  if (e->kind == EventKind::kFileOpen) e->access = static_cast<FileAccess>((ev.kind >> kAccessShift) & 0xff);
  // The key the kernel read for the process it names, when it names the
  // acting process (refusals of a tree's act may name its root).
  if ((ev.proc & 0x3fffff) == ev.pid) e->start_ticks = ev.proc >> 22;
  if (e->kind == EventKind::kExec && ev.ino != 0) e->file = FileId{ev.dev, ev.ino, ev.ctime_ns};
  e->process = exe.empty() ? comm : exe;
  e->target = target;
  if (ev.kind == 5 && ev.path_hash == kQuicDroppedHash) e->refused = "quic.udp-443-dropped";
  e->act = ev.act;
  e->at = now;
  e->raw = ev;
  return e;
}

base::Status Enforcer::Close() {
  std::jthread reader, closer, dns_reader;
  std::optional<base::CancelFunc> stop;
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      // Another Close is tearing down and will join the closer: the closer
      // itself leaves it to that one; anyone else waits for its end.
      if (std::this_thread::get_id() != closer_id_) close_cv_.wait(lock, [&] { return !closing_; });
      return base::Ok();
    }
    closing_ = true;
    for (int fd : {wake_fd_, dns_wake_fd_}) {
      uint64_t one = 1;
      if (fd >= 0) (void)!write(fd, &one, sizeof(one));
    }
    reader = std::move(reader_);
    dns_reader = std::move(dns_reader_);
    // The closer calls Close itself when the start context ends; it is then
    // joined by the next Close or the destructor.
    if (closer_.joinable() && closer_.get_id() != std::this_thread::get_id()) closer = std::move(closer_);
    stop = std::move(stop_);
    stop_.reset();
  }
  if (reader.joinable()) reader.join();
  if (dns_reader.joinable()) dns_reader.join();
  if (stop) (*stop)();
  if (closer.joinable()) closer.join();
  std::lock_guard lock(mu_);
  if (rd_) {
    ring_buffer__free(rd_);
    rd_ = nullptr;
  }
  unmapRingSlotsLocked();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (dns_rd_) {
    ring_buffer__free(dns_rd_);
    dns_rd_ = nullptr;
  }
  if (dns_wake_fd_ >= 0) {
    ::close(dns_wake_fd_);
    dns_wake_fd_ = -1;
  }
  for (bpf_link** l : {&dns_link_, &dns_query_link_, &sni_link_}) {
    if (*l) bpf_link__destroy(*l);
    *l = nullptr;
  }
  detachLocked();
  if (loaded_) {
    munmap(watch_bits_, watch_bits_len_);
    watch_bits_ = nullptr;
    lsm_bpf__destroy(objs_);
    objs_ = nullptr;
    loaded_ = false;
  }
  closing_ = false;
  close_cv_.notify_all();
  return base::Ok();
}

base::Status Enforcer::Respond(const std::string&, Decision) { return base::Ok(); }

base::Status Enforcer::Watch(uint32_t pid) { return watch(pid, true); }

base::Status Enforcer::WatchWatched(uint32_t pid) { return watch(pid, false); }

base::Status Enforcer::watch(uint32_t pid, bool may_insert) {
  if (pid == 0) return base::Fail("watch: pid must be > 0");
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  // A process forked past its tree's share carries a mark and is watched
  // already, under its tree: an entry for it would take the room kept for
  // new sessions, which a supervisor registering every child would use up.
  if (markedLocked(pid)) {
    log_.Info("watched (coercive-lite)", {{"pid", pid}, {"marked", true}});
    return base::Ok();
  }
  // The entry the fork program wrote is made the process's own root in
  // place: replaced, it would lose the count of its tree's share that its
  // exit gives back.
  uint32_t one = 1, was = 0;
  if (!may_insert) {
    uint32_t v = 0;
    bool held = false;
    for (bpf_map* m : {objs_->maps.watched_pids_lite, objs_->maps.watched_pids}) {
      held = held || bpf_map__lookup_elem(m, &pid, sizeof(pid), &v, sizeof(v), 0) == 0;
    }
    // A process of no tree yet (one adopted by root) takes a new entry only
    // below the room kept for new sessions' roots. Counted here, on this
    // rare way only: a tree's processes are held already.
    size_t entries = 0;
    if (!held) {
      uint32_t cur = 0, next = 0;
      const void* prev = nullptr;
      while (entries <= kWatchForkMax &&
             bpf_map__get_next_key(objs_->maps.watched_pids_lite, prev, &next, sizeof(next)) == 0) {
        entries++;
        cur = next;
        prev = &cur;
      }
    }
    if (!held && entries + 1 > kWatchForkMax) {
      return base::Fail(fmt::format("watch pid {}: the watch map holds {} entries; the rest is kept for new sessions",
                                    pid, entries));
    }
  }
  int err = -EEXIST;
  for (int tries = 0; err == -EEXIST && tries < 3; tries++) {
    err = bpf_map__update_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &one, sizeof(one), BPF_NOEXIST);
    if (err != -EEXIST ||
        bpf_map__lookup_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &was, sizeof(was), 0) != 0) {
      continue;  // inserted, failed, or gone meanwhile (tried again)
    }
    if (!(was & kWatchCounted) || (was & kWatchSelf)) {
      err = 0;
      break;
    }
    uint32_t self = was | kWatchSelf;
    err = bpf_map__update_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &self, sizeof(self), BPF_EXIST);
    if (err == -ENOENT) err = -EEXIST;
  }
  if (err) return base::Wrap(errnoErr(err), fmt::format("watch pid {}", pid));
  setWatchBitLocked(pid);
  if (auto st = stampWatchLocked(); !st) return base::Wrap(st.error(), fmt::format("watch pid {}", pid));
  if (was & kWatchCounted) {
    log_.Info("watched (coercive-lite)", {{"pid", pid}, {"tree_root", was & kWatchRootMask}});
  } else {
    log_.Info("watched (coercive-lite)", {{"pid", pid}});
  }
  return base::Ok();
}

void Enforcer::setWatchBitLocked(uint32_t pid) {
  // Pids past the array are always looked up in the maps.
  if (pid >> 6 >= watch_bits_len_ / sizeof(uint64_t)) return;
  std::atomic_ref<uint64_t>(watch_bits_[pid >> 6]).fetch_or(uint64_t{1} << (pid & 63));
}

base::Status Enforcer::stampWatchLocked() {
  // Left at 0 (every hook walks ancestors) when the clocks cannot be compared.
  if (!stamp_ok_) return base::Ok();
  uint32_t zero = 0;
  auto now = monotonicNs();
  uint64_t v = now ? *now : 0;
  int err = bpf_map__update_elem(objs_->maps.watch_stamp, &zero, sizeof(zero), &v, sizeof(v), BPF_ANY);
  if (v != 0 && err == 0) return base::Ok();
  // An old stamp would let processes born since skip the walk: fall back to
  // walking for everyone, and fail the watch when even that cannot be set.
  log_.Warn("watch stamp update failed; every hook walks ancestors from now on",
            {{"err", now ? base::ErrnoText(-err) : now.error().message()}});
  stamp_ok_ = false;
  v = 0;
  if (int zerr = bpf_map__update_elem(objs_->maps.watch_stamp, &zero, sizeof(zero), &v, sizeof(v), BPF_ANY)) {
    return base::Wrap(errnoErr(zerr), "reset watch stamp");
  }
  return base::Ok();
}

base::Status Enforcer::Unwatch(uint32_t pid) {
  if (pid == 0) return base::Fail("unwatch: pid must be > 0");
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  for (bpf_map* m : {objs_->maps.watched_pids_lite, objs_->maps.watched_pids}) {
    // An entry the fork program wrote goes back to its tree (the process
    // was watched as its tree's before), and its exit gives the count back.
    uint32_t v = 0;
    if (bpf_map__lookup_elem(m, &pid, sizeof(pid), &v, sizeof(v), 0) == 0 && (v & kWatchCounted)) {
      uint32_t tree = v & ~kWatchSelf;
      int err = tree == v ? 0 : bpf_map__update_elem(m, &pid, sizeof(pid), &tree, sizeof(tree), BPF_EXIST);
      if (err && err != -ENOENT) return base::Wrap(errnoErr(err), fmt::format("unwatch pid {}", pid));
      continue;
    }
    int err = bpf_map__delete_elem(m, &pid, sizeof(pid), 0);
    if (err && err != -ENOENT) return base::Wrap(errnoErr(err), fmt::format("unwatch pid {}", pid));
  }
  log_.Info("unwatched", {{"pid", pid}});
  return base::Ok();
}

base::Status Enforcer::MarkSession(uint32_t root, uint32_t supervisor, const std::string& session_id) {
  if (root == 0 || supervisor == 0) return base::Fail("mark session: pid must be > 0");
  // A keyed hash of the broker's session id: sessions joined under one id
  // share a tag, and no process can pick another session's.
  uint32_t tag = static_cast<uint32_t>(PathHash(key(), session_id)) | 1;
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  for (auto [pid, is_supervisor] : {std::pair{supervisor, 1u}, std::pair{root, 0u}}) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return base::ErrnoError(fmt::format("mark session: pidfd of pid {}", pid), errno);
    LsmSessionMark m{tag, is_supervisor};
    int err = bpf_map__update_elem(objs_->maps.session_marks, &fd, sizeof(fd), &m, sizeof(m), BPF_ANY);
    ::close(fd);
    if (err) return base::Wrap(errnoErr(err), fmt::format("mark session: pid {}", pid));
  }
  {
    std::lock_guard tl(tags_mu_);
    if (session_tags_.insert_or_assign(tag, session_id).second) {
      tag_order_.push_back(tag);
      if (tag_order_.size() > kSessionTagsMax) {
        session_tags_.erase(tag_order_.front());
        tag_order_.erase(tag_order_.begin());
      }
    }
  }
  log_.Info("session marked", {{"pid", root}, {"supervisor", supervisor}});
  return base::Ok();
}

std::string Enforcer::SessionOf(uint32_t pid) {
  if (pid == 0) return "";
  LsmSessionMark m{};
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return "";
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return "";
    int err = bpf_map__lookup_elem(objs_->maps.session_marks, &fd, sizeof(fd), &m, sizeof(m), 0);
    ::close(fd);
    // A supervisor carries its session's tag but belongs to none.
    if (err || m.session == 0 || m.supervisor) return "";
  }
  std::lock_guard tl(tags_mu_);
  auto it = session_tags_.find(m.session);
  return it == session_tags_.end() ? "" : it->second;
}

std::optional<LsmThreadAct> Enforcer::threadAct(uint32_t pid, uint32_t tid) {
  // The thread as it is now: an entry left by an earlier thread of its id
  // speaks of another.
  const uint64_t ticks = proc::threadStartTime(pid, tid);
  if (ticks == 0) return std::nullopt;
  LsmThreadAct a{};
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return std::nullopt;
    if (bpf_map__lookup_elem(objs_->maps.thread_acts, &tid, sizeof(tid), &a, sizeof(a), 0) != 0) return std::nullopt;
  }
  if (a.seq == 0 || a.thread != ProcessKey(tid, ticks)) return std::nullopt;
  return a;
}

bool Enforcer::ActEventLost(uint32_t pid, uint32_t tid) {
  auto a = threadAct(pid, tid);
  if (!a) return false;
  if (a->lost) return true;
  std::lock_guard lock(lost_acts_mu_);
  return lost_acts_.contains(a->seq);
}

uint32_t Enforcer::ThreadAct(uint32_t pid, uint32_t tid) {
  auto a = threadAct(pid, tid);
  if (!a || a->lost) return 0;
  std::lock_guard lock(lost_acts_mu_);
  return lost_acts_.contains(a->seq) ? 0 : a->seq;
}

bool Enforcer::ActLost(uint32_t act) {
  std::lock_guard lock(lost_acts_mu_);
  return act != 0 && lost_acts_.contains(act);
}

void Enforcer::SetActLostHandler(std::function<void(uint32_t act)> handler) {
  std::lock_guard lock(act_lost_mu_);
  act_lost_ = std::move(handler);
}

void Enforcer::reportOverflow() {
  uint64_t counts[2] = {0, 0};
  uint64_t held = 0;
  uint32_t cap = 0;
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    for (uint32_t i = 0; i < 2; i++) {
      (void)bpf_map__lookup_elem(objs_->maps.watch_overflow_count, &i, sizeof(i), &counts[i], sizeof(counts[i]), 0);
    }
    uint32_t zero = 0;
    (void)bpf_map__lookup_elem(objs_->maps.watch_held, &zero, sizeof(zero), &held, sizeof(held), 0);
    cap = bpf_map__max_entries(objs_->maps.watched_pids_lite);
  }
  // Reported once, at the first mark; each tree's share reports itself
  // ("share:watch").
  log_.Warn("watch map share or reserve reached: new processes of a watched tree past its share, or past the "
            "room kept for new sessions, are marked instead (still watched)",
            {{"count", counts[0]},
             {"unmarked", counts[1]},
             {"share_per_tree", kWatchShare},
             {"forked_entries", held},
             {"forked_entries_max", kWatchForkMax},
             {"map_entries", cap}});
}

bool Enforcer::IsWatched(uint32_t pid) {
  if (pid == 0) return false;
  std::lock_guard lock(mu_);
  if (!loaded_) return false;
  uint32_t v = 0;
  for (bpf_map* m : {objs_->maps.watched_pids, objs_->maps.watched_pids_lite}) {
    if (bpf_map__lookup_elem(m, &pid, sizeof(pid), &v, sizeof(v), 0) == 0) return true;
  }
  return markedLocked(pid).has_value();
}

std::optional<uint32_t> Enforcer::markedLocked(uint32_t pid) {
  // No mark was ever placed: no task storage to ask.
  uint32_t zero = 0;
  uint64_t marks = 0;
  if (bpf_map__lookup_elem(objs_->maps.watch_overflow_count, &zero, sizeof(zero), &marks, sizeof(marks), 0) != 0 ||
      marks == 0) {
    return std::nullopt;
  }
  // A process forked past its tree's share (or while the maps were full)
  // carries a mark on its task.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  struct {
    uint32_t root, strict;  // the kernel object's overflow_mark
  } mark{};
  bool marked = bpf_map__lookup_elem(objs_->maps.watch_overflow, &pidfd, sizeof(pidfd), &mark, sizeof(mark), 0) == 0;
  ::close(pidfd);
  if (!marked) return std::nullopt;
  return mark.root;
}

base::Result<size_t> Enforcer::SweepPreauth() {
  std::lock_guard plock(preauth_mu_);
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  auto now = monotonicNs();
  if (!now) return std::unexpected(now.error());
  bpf_map* m = objs_->maps.preauth_map;
  std::vector<LsmPreauthKey> expired;
  LsmPreauthKey cur{}, next{};
  const void* prev = nullptr;
  while (bpf_map__get_next_key(m, prev, &next, sizeof(next)) == 0) {
    LsmPreauth v{};
    if (bpf_map__lookup_elem(m, &next, sizeof(next), &v, sizeof(v), 0) == 0 && v.expires_ns <= *now) {
      expired.push_back(next);
    }
    cur = next;
    prev = &cur;
  }
  size_t removed = 0;
  for (const auto& k : expired) {
    int err = bpf_map__delete_elem(m, &k, sizeof(k), 0);
    if (err == 0 || err == -ENOENT) {
      preauth_share_.Remove(k);
      removed++;
    }
  }
  last_sweep_ = std::chrono::steady_clock::now();
  return removed;
}

base::Result<PreauthTree> Enforcer::preauthTreeLocked(uint32_t pid) {
  uint32_t v = 0;
  std::optional<uint32_t> strict, lite;
  if (bpf_map__lookup_elem(objs_->maps.watched_pids, &pid, sizeof(pid), &v, sizeof(v), 0) == 0) {
    strict = v;
  } else if (bpf_map__lookup_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &v, sizeof(v), 0) == 0) {
    lite = v;
  } else if (auto root = markedLocked(pid)) {
    // Watched by its mark, under its tree: an entry would take the room kept
    // for new sessions.
    return RootTree(*root > 1 ? *root : pid);
  } else {
    // A pre-authorised process is thereby watched. One already watched keeps
    // its entry: rewritten to 1 it would become a tree of its own, with a
    // share of its own.
    uint32_t one = 1;
    int err = bpf_map__update_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &one, sizeof(one), BPF_NOEXIST);
    if (err == -EEXIST &&
        bpf_map__lookup_elem(objs_->maps.watched_pids_lite, &pid, sizeof(pid), &v, sizeof(v), 0) == 0) {
      lite = v;  // its parent's fork got there first
    } else if (err) {
      return base::Wrap(errnoErr(err), fmt::format("watch pid {}", pid));
    } else {
      setWatchBitLocked(pid);
      if (auto st = stampWatchLocked(); !st) return base::Wrap(st.error(), fmt::format("watch pid {}", pid));
    }
  }
  return RootTree(WatchRootOf(pid, strict, lite));
}

base::Status Enforcer::PreAuthorize(const PreAuth& pa) {
  uint32_t pid = static_cast<uint32_t>(pa.pid);
  std::string kind_name(String(pa.kind));
  PreauthTree tree = RootTree(pid);
  if (pid != 0) {
    std::lock_guard lock(mu_);
    if (!loaded_) return base::Fail("enforcer closed");
    auto t = preauthTreeLocked(pid);
    if (!t) return std::unexpected(t.error());
    tree = *t;
  }
  // A run session's processes are one tree, whichever of them is a watch
  // root of its own (each registered process is). Its tag is the one the
  // kernel marks the session's processes with.
  if (!pa.session_id.empty()) tree = SessionTree(static_cast<uint32_t>(PathHash(key(), pa.session_id)) | 1);
  auto now = monotonicNs();
  if (!now) return std::unexpected(now.error());
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(pa.expires_at - base::Now());
  if (window <= std::chrono::nanoseconds::zero()) window = std::chrono::seconds(1);
  LsmPreauth val{};
  val.expires_ns = *now + static_cast<uint64_t>(window.count());
  // The approval covers the process approved, not one given its pid later:
  // one that has ended already gets an entry nothing matches.
  uint64_t start = pa.start_ticks != 0 ? pa.start_ticks : proc::processStartTime(pa.pid);
  val.proc = start != 0 ? ProcessKey(pid, start) : UINT64_MAX;
  if (pa.kind == EventKind::kExec) {
    // An exec's approval is for the program the prompt named, as it was.
    auto file = pa.file ? pa.file : FileIdOf(pa.target);
    if (!file || file->ino == 0) {
      return base::Fail(fmt::format("preauth exec pid={} target={}: the program cannot be read", pid,
                                    base::Quote(pa.target)));
    }
    val.ino = file->ino;
    val.ctime_ns = file->ctime_ns;
    val.dev = static_cast<uint32_t>(file->dev);
  }

  auto h = HashFor(key(), pa.kind, pa.target);
  if (!h) {
    return base::Wrap(h.error(), fmt::format("hash target {} for kind {}", base::Quote(pa.target), kind_name));
  }
  const FileAccess access = AccessOf(pa.kind, pa.access);
  uint32_t key_kind = PreauthKeyKind(pa.kind, access);
  // An exec also pre-authorises reading the program's file (the exec opens
  // it, and an interpreter opens a script again), bound to the same file; a
  // file made also its first write (the open that makes a file writes it).
  uint32_t paired = 0;
  if (pa.kind == EventKind::kExec) paired = PreauthKeyKind(EventKind::kFileOpen, FileAccess::kRead);
  if (access == FileAccess::kCreate) paired = PreauthKeyKind(EventKind::kFileWrite, FileAccess::kWrite);
  const LsmPreauthKey keys[2] = {{pid, key_kind, *h}, {pid, paired, *h}};
  const std::span<const LsmPreauthKey> want(keys, paired != 0 ? 2 : 1);

  std::unique_lock plock(preauth_mu_);
  auto room = preauth_share_.Check(tree, want);
  // The map is never emptied by the kernel: expired entries are cleared out
  // before a tree is refused, at most once a second while they are live.
  if (room != PreauthShare::Room::kFits && std::chrono::steady_clock::now() - last_sweep_ >= std::chrono::seconds(1)) {
    plock.unlock();
    (void)SweepPreauth();
    plock.lock();
    room = preauth_share_.Check(tree, want);
  }
  // Still none: live entries of trees past their shares give way.
  std::vector<LsmPreauthKey> evict;
  if (room != PreauthShare::Room::kFits) room = preauth_share_.Check(tree, want, &evict);
  if (room != PreauthShare::Room::kFits) {
    const PreauthLimits& lim = preauth_share_.Limits();
    const size_t held = preauth_share_.Count(tree), total = preauth_share_.Total();
    if (preauth_share_.Report(tree, std::chrono::steady_clock::now(), std::chrono::seconds(60))) {
      log_.Warn("pre-authorisations refused for a tree (share:preauth)",
                {{"pid", pid},
                 {"tree", pa.session_id.empty() ? fmt::format("root:{}", tree) : "session:" + pa.session_id},
                 {"held", held},
                 {"share", lim.per_tree},
                 {"map_held", total},
                 {"map_entries", lim.capacity},
                 {"kind", kind_name},
                 {"target", pa.target}});
    }
    std::string why = room == PreauthShare::Room::kTreeFull
                          ? fmt::format("its tree holds {} of its {}", held, lim.per_tree)
                          : fmt::format("the map holds {} of {}, the rest kept for trees holding fewer than {}",
                                        total, lim.capacity, lim.light);
    return base::Fail(base::Error(fmt::format("preauth update pid={} target={}: {}: {}", pid, base::Quote(pa.target),
                                              kErrPreauthShare.text, why),
                                  kErrPreauthShare));
  }

  if (!evict.empty()) {
    std::lock_guard lock(mu_);
    if (!loaded_) return base::Fail("enforcer closed");
    for (const auto& k : evict) {
      int err = bpf_map__delete_elem(objs_->maps.preauth_map, &k, sizeof(k), 0);
      if (err == 0 || err == -ENOENT) preauth_share_.Remove(k);
    }
  }
  auto write = [&](const LsmPreauthKey& pk) -> int {
    std::lock_guard lock(mu_);
    if (!loaded_) return -EBADF;
    bpf_map* m = objs_->maps.preauth_map;
    int err = bpf_map__update_elem(m, &pk, sizeof(pk), &val, sizeof(val),
                                   preauth_share_.Holds(pk) ? BPF_ANY : BPF_NOEXIST);
    if (err == -EEXIST) err = bpf_map__update_elem(m, &pk, sizeof(pk), &val, sizeof(val), BPF_EXIST);
    if (err == 0) preauth_share_.Add(pk, tree);
    return err;
  };
  // The book keeps the map below its size; should the kernel still find it
  // full, one sweep and a second try.
  auto sweep_then = [&](const LsmPreauthKey& pk) -> int {
    int err = write(pk);
    if (err == -E2BIG || err == -ENOMEM || err == -ENOSPC) {
      plock.unlock();
      (void)SweepPreauth();
      plock.lock();
      err = write(pk);
    }
    return err;
  };
  if (int err = sweep_then(want[0])) {
    return base::Wrap(errnoErr(err), fmt::format("preauth update pid={} target={}", pid, base::Quote(pa.target)));
  }
  if (want.size() > 1) {
    if (int err = sweep_then(want[1])) {
      return base::Wrap(errnoErr(err),
                        fmt::format("paired file preauth for {} pid={} target={}",
                                    pa.kind == EventKind::kExec ? "exec" : "create", pid, base::Quote(pa.target)));
    }
  }
  plock.unlock();
  log_.Debug("preauth installed", {{"pid", pid},
                                  {"kind", kind_name},
                                  {"access", ScopeWord(access)},
                                  {"bpf_kind", key_kind},
                                  {"paired", pa.kind == EventKind::kExec ? "file.read"
                                             : paired != 0              ? "file.write"
                                                                        : "unknown"},
                                  {"target", pa.target},
                                  {"hash", *h},
                                  {"ttl", window}});
  return base::Ok();
}

namespace {

std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return "";
  return buf;
}

}  // namespace

base::Status Enforcer::Trust(const std::vector<std::string>& targets) {
  for (const auto& t : targets) {
    auto th = TrustHashFor(key(), t);
    if (!th) return base::Wrap(th.error(), fmt::format("trust {}", base::Quote(t)));
    std::lock_guard lock(mu_);
    if (!loaded_) return base::Fail("enforcer closed");
    uint8_t one = 1;
    if (int err = bpf_map__update_elem(objs_->maps.trust_paths, &th->hash, sizeof(th->hash), &one, 1, BPF_ANY)) {
      return base::Wrap(errnoErr(err), fmt::format("trust install {}", base::Quote(t)));
    }
    {
      std::lock_guard clock(configured_mu_);
      configured_trust_.insert(th->hash);
    }
    log_.Info("trust installed", {{"target", t}, {"kind", th->form}, {"hash", th->hash}});
    if (th->form != "path") continue;
    std::string resolved = resolveLinks(t);
    if (resolved.empty() || resolved == t) continue;
    uint64_t rh = PathHash(key(), resolved);
    if (int err = bpf_map__update_elem(objs_->maps.trust_paths, &rh, sizeof(rh), &one, 1, BPF_ANY)) {
      return base::Wrap(errnoErr(err),
                        fmt::format("trust install resolved {}→{}", base::Quote(t), base::Quote(resolved)));
    }
    trust_resolved_[t].insert(rh);
    log_.Info("trust installed (symlink-resolved)", {{"target", t}, {"resolved", resolved}, {"hash", rh}});
  }
  return base::Ok();
}

base::Status Enforcer::Untrust(const std::vector<std::string>& targets) {
  for (const auto& t : targets) {
    auto th = TrustHashFor(key(), t);
    if (!th) return base::Wrap(th.error(), fmt::format("untrust {}", base::Quote(t)));
    {
      std::lock_guard clock(configured_mu_);
      configured_trust_.erase(th->hash);
    }
    // An address an allowed name resolves to stays trusted until its answer
    // expires.
    bool observed = observedTrustHolds(th->hash);
    std::lock_guard lock(mu_);
    if (!loaded_) return base::Fail("enforcer closed");
    int err = observed ? 0 : bpf_map__delete_elem(objs_->maps.trust_paths, &th->hash, sizeof(th->hash), 0);
    if (err && err != -ENOENT) return base::Wrap(errnoErr(err), fmt::format("untrust remove {}", base::Quote(t)));
    log_.Info("trust removed", {{"target", t}, {"kind", th->form}, {"hash", th->hash}});
    if (th->form != "path") continue;
    std::set<uint64_t> hashes;
    if (auto it = trust_resolved_.find(t); it != trust_resolved_.end()) hashes = it->second;
    std::string resolved = resolveLinks(t);
    if (!resolved.empty() && resolved != t) hashes.insert(PathHash(key(), resolved));
    for (uint64_t rh : hashes) {
      err = bpf_map__delete_elem(objs_->maps.trust_paths, &rh, sizeof(rh), 0);
      if (err && err != -ENOENT) {
        return base::Wrap(errnoErr(err), fmt::format("untrust remove resolved {}", base::Quote(t)));
      }
      log_.Info("trust removed (symlink-resolved)", {{"target", t}, {"hash", rh}});
    }
    trust_resolved_.erase(t);
  }
  return base::Ok();
}

namespace {

// Texts and log messages of one quarantine map.
struct QuarantineTexts {
  const char* install;
  const char* install_resolved;
  const char* installed;
  const char* installed_resolved;
  const char* remove;
  const char* remove_resolved;
  const char* removed;
  const char* attr;
};

constexpr QuarantineTexts kBinTexts{"quarantine install", "quarantine install resolved", "quarantine installed",
                                    "quarantine installed (symlink-resolved)", "unquarantine", "unquarantine resolved",
                                    "quarantine removed", "binary"};
constexpr QuarantineTexts kPathTexts{"quarantine path install", "quarantine path install resolved",
                                     "quarantine path installed", "quarantine path installed (symlink-resolved)",
                                     "unquarantine path", "unquarantine path resolved", "quarantine path removed",
                                     "path"};

// A failed write of a quarantine table: a full one says how many names it
// holds, which is the limit the operator meets.
base::Error tableErr(bpf_map* m, int err) {
  if (err == -E2BIG) {
    return base::Error(fmt::format("the kernel's quarantine table is full ({} names)", bpf_map__max_entries(m)));
  }
  return errnoErr(err);
}

}  // namespace

base::Status Enforcer::quarantine(bool bins, const std::string& path, bool install) {
  const QuarantineTexts& tx = bins ? kBinTexts : kPathTexts;
  HashKey k = key();
  std::string resolved = resolveLinks(path);
  if (resolved == path) resolved.clear();
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  bpf_map* m = bins ? objs_->maps.quarantined_bins : objs_->maps.quarantined_paths;
  uint8_t one = 1;
  uint64_t h = PathHash(k, path);
  if (install) {
    if (bins && !bins_quarantined_) {
      // Before the first entry: the exec hook skips naming an unwatched
      // program until this is set.
      const uint32_t zero = 0, on = 1;
      if (int err = bpf_map__update_elem(objs_->maps.bins_quarantined, &zero, sizeof(zero), &on, sizeof(on), BPF_ANY)) {
        return base::Wrap(errnoErr(err), fmt::format("{} {}", tx.install, base::Quote(path)));
      }
      bins_quarantined_ = true;
    }
    if (int err = bpf_map__update_elem(m, &h, sizeof(h), &one, 1, BPF_ANY)) {
      return base::Wrap(tableErr(m, err), fmt::format("{} {}", tx.install, base::Quote(path)));
    }
    log_.Info(tx.installed, {{tx.attr, path}, {"hash", h}});
    if (resolved.empty()) return base::Ok();
    uint64_t rh = PathHash(k, resolved);
    if (int err = bpf_map__update_elem(m, &rh, sizeof(rh), &one, 1, BPF_ANY)) {
      return base::Wrap(tableErr(m, err),
                        fmt::format("{} {}→{}", tx.install_resolved, base::Quote(path), base::Quote(resolved)));
    }
    quarantine_resolved_[bins ? 0 : 1][path].insert(rh);
    log_.Info(tx.installed_resolved, {{tx.attr, path}, {"resolved", resolved}, {"hash", rh}});
    return base::Ok();
  }
  int err = bpf_map__delete_elem(m, &h, sizeof(h), 0);
  if (err && err != -ENOENT) return base::Wrap(errnoErr(err), fmt::format("{} {}", tx.remove, base::Quote(path)));
  auto& installed = quarantine_resolved_[bins ? 0 : 1];
  std::set<uint64_t> hashes;
  if (auto it = installed.find(path); it != installed.end()) hashes = it->second;
  if (!resolved.empty()) hashes.insert(PathHash(k, resolved));
  for (uint64_t rh : hashes) {
    err = bpf_map__delete_elem(m, &rh, sizeof(rh), 0);
    if (err && err != -ENOENT) {
      return base::Wrap(errnoErr(err), fmt::format("{} {}", tx.remove_resolved, base::Quote(path)));
    }
  }
  installed.erase(path);
  log_.Info(tx.removed, {{tx.attr, path}});
  return base::Ok();
}

base::Status Enforcer::QuarantineBinary(const std::string& path) { return quarantine(true, path, true); }
base::Status Enforcer::UnquarantineBinary(const std::string& path) { return quarantine(true, path, false); }
base::Status Enforcer::QuarantinePath(const std::string& path) { return quarantine(false, path, true); }
base::Status Enforcer::UnquarantinePath(const std::string& path) { return quarantine(false, path, false); }

bool Enforcer::PathQuarantined(const std::string& path) {
  // The kernel's own lookup, by the hash of the name it renders.
  uint64_t h = PathHash(key(), path);
  std::lock_guard lock(mu_);
  if (!loaded_) return false;
  uint8_t v = 0;
  return bpf_map__lookup_elem(objs_->maps.quarantined_paths, &h, sizeof(h), &v, sizeof(v), 0) == 0;
}

base::Status Enforcer::HoldStateDir(const std::string& dir) {
  auto prefix = StateDirPrefix(dir);
  if (!prefix) return base::Wrap(prefix.error(), "hold state directory");
  LsmStateDir v{};
  v.len = static_cast<uint32_t>(prefix->size());
  std::memcpy(v.path, prefix->data(), prefix->size());
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  const uint32_t zero = 0;
  if (int err = bpf_map__update_elem(objs_->maps.state_dir, &zero, sizeof(zero), &v, sizeof(v), BPF_ANY)) {
    return base::Wrap(errnoErr(err), "write state_dir map");
  }
  log_.Info("state directory held", {{"dir", *prefix}});
  return base::Ok();
}

base::Status Enforcer::SetStopProtect(bool on) {
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  uint32_t zero = 0, v = on ? 1 : 0;
  if (int err = bpf_map__update_elem(objs_->maps.stop_protect, &zero, sizeof(zero), &v, sizeof(v), BPF_ANY)) {
    return base::Wrap(errnoErr(err), "write stop_protect map");
  }
  log_.Info("stop-protect set", {{"root_proof", on}});
  return base::Ok();
}

base::Status Enforcer::Unlock(base::Duration window) {
  auto now = monotonicNs();
  if (!now) return std::unexpected(now.error());
  auto w = std::chrono::duration_cast<std::chrono::nanoseconds>(window);
  if (w <= std::chrono::nanoseconds::zero()) w = std::chrono::seconds(1);
  uint64_t until = *now + static_cast<uint64_t>(w.count());
  std::lock_guard lock(mu_);
  if (!loaded_) return base::Fail("enforcer closed");
  uint32_t zero = 0;
  if (int err = bpf_map__update_elem(objs_->maps.daemon_unlock, &zero, sizeof(zero), &until, sizeof(until), BPF_ANY)) {
    return base::Wrap(errnoErr(err), "write daemon_unlock map");
  }
  log_.Info("operator-stop unlock window opened", {{"window", w}});
  return base::Ok();
}

}  // namespace quorvance::enforcer::linux

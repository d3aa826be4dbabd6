// Build: stage the sources, run clang (and bpftool) in a sandbox, gate.

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/subprocess.h"
#include "bpfbuild/bpfbuild.h"

namespace quorvance::bpfbuild {
namespace {

constexpr const char* kBTFPath = "/sys/kernel/btf/vmlinux";
constexpr const char* kToolPath = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
constexpr size_t kMaxVmlinuxBytes = 256 << 20;

struct Arch {
  const char* macro;
  const char* triple;
};

base::Result<Arch> archFor(const std::string& arch) {
  static const std::map<std::string, Arch> kArch = {
      {"amd64", {"__TARGET_ARCH_x86", "x86_64"}},     {"386", {"__TARGET_ARCH_x86", "386"}},
      {"arm64", {"__TARGET_ARCH_arm64", "aarch64"}},  {"arm", {"__TARGET_ARCH_arm", "arm"}},
      {"ppc64le", {"__TARGET_ARCH_powerpc", "powerpc64le"}}, {"ppc64", {"__TARGET_ARCH_powerpc", "ppc64"}},
      {"s390x", {"__TARGET_ARCH_s390", "s390x"}},     {"riscv64", {"__TARGET_ARCH_riscv", "riscv64"}},
  };
  auto it = kArch.find(arch);
  if (it == kArch.end()) return base::Fail(fmt::format("unsupported target arch \"{}\" for eBPF compilation", arch));
  return it->second;
}

base::Result<std::string> requireTool(const std::string& name) {
  static const std::map<std::string, std::string> kHints = {
      {"clang", "clang (Debian/Ubuntu: apt install clang; also needs libbpf-dev for headers)"},
      {"bpftool", "bpftool (Debian/Ubuntu: apt install bpftool, or linux-tools-common)"},
  };
  std::string p = base::LookPath(name);
  if (p.empty()) {
    // Administrators' tools sit in sbin, which a user's PATH may lack.
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
    }
    auto it = kHints.find(name);
    return base::Fail(fmt::format("{} not found on PATH; install {}", name, it == kHints.end() ? name : it->second));
  }
  return p;
}

// Who the tools run as: when the caller is root, the unprivileged "nobody",
// so a hostile #include cannot read what root can.
struct Identity {
  bool drop = false;
  uid_t uid = 65534;
  gid_t gid = 65534;
};

Identity toolIdentity() {
  Identity id;
  if (geteuid() != 0) return id;
  id.drop = true;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) == 0 && found) {
    id.uid = pw.pw_uid;
    id.gid = pw.pw_gid;
  }
  return id;
}

void appendBounded(std::string& to, const char* data, size_t n, size_t max) {
  if (to.size() < max) to.append(data, std::min(n, max - to.size()));
}

struct ToolRun {
  int status = -1;
  bool killed_for_time = false;
  bool started = true;
};

// Runs one tool with its output appended to capture (stdout to out_sep when
// given), under the identity and limits of the sandbox, in dir.
base::Result<ToolRun> runTool(const base::Context& ctx, const Identity& id, const std::vector<std::string>& argv,
                              const std::string& dir, std::string& capture, std::string* out_sep) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(kToolPath), nullptr};
  int errp[2], outp[2] = {-1, -1};
  if (pipe2(errp, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  if (out_sep && pipe2(outp, O_CLOEXEC) != 0) {
    int e = errno;
    close(errp[0]);
    close(errp[1]);
    return base::ErrnoError("pipe", e);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {errp[0], errp[1], outp[0], outp[1]}) {
      if (fd >= 0) close(fd);
    }
    return base::ErrnoError("fork", e);
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto lim = [](int res, rlim_t v) {
      rlimit r{v, v};
      setrlimit(res, &r);
    };
    lim(RLIMIT_CPU, 60);
    lim(RLIMIT_AS, rlim_t{4} << 30);
    lim(RLIMIT_FSIZE, rlim_t{256} << 20);
    lim(RLIMIT_CORE, 0);
    lim(RLIMIT_NOFILE, 256);
    if (id.drop && (setgroups(0, nullptr) != 0 || setgid(id.gid) != 0 || setuid(id.uid) != 0)) {
      const char msg[] = "cannot drop privileges for the build tools\n";
      (void)!write(errp[1], msg, sizeof msg - 1);
      _exit(126);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (chdir(dir.c_str()) != 0) {
      const char msg[] = "the build tools cannot enter the staging directory (is the temporary directory searchable by all?)\n";
      (void)!write(errp[1], msg, sizeof msg - 1);
      _exit(126);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_sep ? outp[1] : errp[1], 1);
    dup2(errp[1], 2);
    close_range(3, ~0U, 0);
    execve(cargv[0], cargv.data(), envp);
    const char msg[] = "cannot start the build tool\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  close(errp[1]);
  if (outp[1] >= 0) close(outp[1]);
  ToolRun run;
  auto deadline = base::Clock::now() + kToolTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::vector<pollfd> fds = {{errp[0], POLLIN, 0}};
  if (outp[0] >= 0) fds.push_back({outp[0], POLLIN, 0});
  char buf[65536];
  size_t open_fds = fds.size();
  while (open_fds > 0) {
    if (ctx.Done() || base::Clock::now() >= deadline) {
      run.killed_for_time = true;
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (i == 0) {
          appendBounded(capture, buf, static_cast<size_t>(r), kMaxLogBytes);
        } else {
          appendBounded(*out_sep, buf, static_cast<size_t>(r), kMaxVmlinuxBytes);
        }
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Whatever the tool left running in its group goes with it.
  kill(-pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    run.status = WEXITSTATUS(st);
    if (run.status == 127 || run.status == 126) run.started = false;
  }
  if (run.killed_for_time) {
    capture += fmt::format("\n{}: stopped: the build's time limit was reached\n", base::BaseName(argv[0]));
  }
  return run;
}

base::Error compileError(const std::string& log) {
  if (log.empty()) return base::Error(kCompileError);
  return base::Error("compilation failed:\n" + log, kCompileError);
}

// The staging directory, removed with everything in it on every path.
class Staging {
 public:
  static base::Result<std::unique_ptr<Staging>> Make(const Identity& id) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bpfbuild-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::ErrnoError("create staging directory", errno);
    std::unique_ptr<Staging> s(new Staging(tmpl));
    if (id.drop && chown(tmpl.c_str(), id.uid, id.gid) != 0) return base::ErrnoError("create staging directory", errno);
    return s;
  }
  ~Staging() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Staging(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

base::Status writeStaged(const Identity& id, const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", errno);
  base::UniqueFd f(fd);
  if (id.drop && fchown(fd, id.uid, id.gid) != 0) return base::ErrnoError("chown", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Copies a tool's output out of the staging directory, never through a link
// the tool's user may have put there.
base::Status copyOut(const std::string& from, const std::string& to) {
  auto fd = base::OpenNoFollow(from, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd in(*fd);
  auto data = base::ReadAll(in.get(), "read " + from);
  if (!data) return std::unexpected(data.error());
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return base::ErrnoError("write " + to, errno);
  base::UniqueFd o(out);
  for (size_t off = 0; off < data->size();) {
    ssize_t n = write(out, data->data() + off, data->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + to, errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

bool bareName(const std::string& n) {
  return !n.empty() && n.size() <= kMaxNameBytes && n != "." && n != ".." &&
         n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

base::Result<std::vector<std::string>> resolveEntry(const std::vector<SourceFile>& files, const std::string& entry) {
  std::vector<std::string> candidates;
  bool present = false;
  for (const auto& f : files) {
    if (f.name.ends_with(".c")) candidates.push_back(f.name);
    if (f.name == entry) present = true;
  }
  if (!entry.empty()) {
    if (!entry.ends_with(".c")) return base::Fail(fmt::format("entry \"{}\" is not a .c source file", entry));
    if (!present) return base::Fail(fmt::format("entry \"{}\" is not in the provided fileset", entry));
    return std::vector<std::string>{entry};
  }
  if (candidates.empty()) {
    return base::Fail(fmt::format(
        "no .c source file in the fileset (got {} file(s)); a build needs at least one .c compilation unit",
        files.size()));
  }
  return candidates;
}

base::Status stageVmlinux(const base::Context& ctx, const Identity& id, const std::string& staging,
                          std::string& capture) {
  auto bpftool = requireTool("bpftool");
  if (!bpftool) return base::Wrap(bpftool.error(), "the source #includes vmlinux.h; generating it needs");
  struct stat st{};
  if (stat(kBTFPath, &st) != 0) {
    return base::Fail(fmt::format(
        "the source #includes vmlinux.h, but this target has no kernel BTF at {} (needs a CONFIG_DEBUG_INFO_BTF "
        "kernel): {}",
        kBTFPath, base::ErrnoText(errno)));
  }
  std::string out, err;
  auto run = runTool(ctx, id, {*bpftool, "btf", "dump", "file", kBTFPath, "format", "c"}, staging, err, &out);
  if (!run || run->status != 0) {
    std::string cause = !run ? run.error().message() : fmt::format("exit status {}: {}", run->status, err);
    return base::Fail(fmt::format("generating vmlinux.h from {} via bpftool failed: {}", kBTFPath, cause));
  }
  if (auto w = writeStaged(id, staging + "/vmlinux.h", out); !w) {
    return base::Wrap(w.error(), "write generated vmlinux.h");
  }
  (void)capture;
  return base::Ok();
}

}  // namespace

std::vector<std::string> ClangArgs(const std::string& macro, const std::string& include_dir,
                                   const std::string& staging, const std::string& unit, const std::string& out) {
  return {"-O2", "-g", "-target", "bpf", "-D" + macro, "-Wno-missing-declarations", "-I" + include_dir,
          "-I" + staging, "-c", unit, "-o", out};
}

bool NeedsVmlinux(const std::vector<SourceFile>& files) {
  for (const auto& f : files) {
    if (f.name == "vmlinux.h") return false;
  }
  for (const auto& f : files) {
    if (f.data.find("vmlinux.h") != std::string::npos) return true;
  }
  return false;
}

base::Result<Result> Build(const base::Context& ctx, const std::vector<SourceFile>& files, const std::string& entry,
                           const std::string& out_path, const std::string& arch_in, std::string* log_out) {
  if (files.empty()) return base::Fail("no source files provided");
  if (files.size() > kMaxFiles) {
    return base::Fail(fmt::format("too many source files ({}; at most {})", files.size(), kMaxFiles));
  }
  for (const auto& f : files) {
    if (!bareName(f.name)) {
      std::string shown = f.name.size() > kMaxNameBytes ? f.name.substr(0, 64) + "…" : f.name;
      for (auto& c : shown) {
        if (c == '\0') c = '?';
      }
      return base::Fail(fmt::format("source file name \"{}\" must be a bare base name (no directory)", shown));
    }
  }
  auto units = resolveEntry(files, entry);
  if (!units) return std::unexpected(units.error());
  std::string arch_name = arch_in.empty() ? "amd64" : arch_in;
  auto arch = archFor(arch_name);
  if (!arch) return std::unexpected(arch.error());
  std::string include_dir = fmt::format("/usr/include/{}-linux-gnu", arch->triple);
  auto clang = requireTool("clang");
  if (!clang) return std::unexpected(clang.error());

  Identity id = toolIdentity();
  auto staging = Staging::Make(id);
  if (!staging) return std::unexpected(staging.error());
  const std::string& dir = (*staging)->path();
  for (const auto& f : files) {
    if (auto w = writeStaged(id, dir + "/" + f.name, f.data); !w) return base::Wrap(w.error(), "stage " + f.name);
  }
  std::string capture;
  if (NeedsVmlinux(files)) {
    if (auto v = stageVmlinux(ctx, id, dir, capture); !v) return std::unexpected(v.error());
  }
  std::string out = out_path;
  if (out.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bpfbuild-XXXXXX.bpf.o").string();
    int fd = mkstemps(tmpl.data(), 6);
    if (fd < 0) return base::ErrnoError("create output file", errno);
    close(fd);
    out = tmpl;
  }
  auto fail = [&](std::string log) -> base::Result<Result> {
    if (log_out) *log_out = log;
    return std::unexpected(compileError(log));
  };
  auto compile = [&](const std::string& unit, const std::string& obj) -> base::Result<bool> {
    std::vector<std::string> argv = {*clang};
    for (auto& a : ClangArgs(arch->macro, include_dir, dir, dir + "/" + unit, obj)) argv.push_back(std::move(a));
    auto run = runTool(ctx, id, argv, dir, capture, nullptr);
    if (!run) return std::unexpected(run.error());
    return run->status == 0;
  };
  Result res;
  res.object_path = out;
  res.units = *units;
  if (units->size() == 1) {
    std::string obj = dir + "/" + (*units)[0] + ".o";
    auto ok = compile((*units)[0], obj);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail(capture);
    if (auto c = copyOut(obj, out); !c) return std::unexpected(c.error());
    res.compile_log = capture;
    return res;
  }
  auto bpftool = requireTool("bpftool");
  if (!bpftool) return base::Wrap(bpftool.error(), fmt::format("{} compilation units need linking", units->size()));
  std::vector<std::string> link = {*bpftool, "gen", "object", dir + "/.linked.bpf.o"};
  for (const auto& u : *units) {
    std::string obj = dir + "/" + u + ".o";
    auto ok = compile(u, obj);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail(capture);
    link.push_back(obj);
  }
  auto run = runTool(ctx, id, link, dir, capture, nullptr);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) return fail(capture);
  if (auto c = copyOut(dir + "/.linked.bpf.o", out); !c) return std::unexpected(c.error());
  res.linked = true;
  res.compile_log = capture;
  return res;
}

Gated BuildAndGate(const base::Context& ctx, const std::vector<SourceFile>& files, const std::string& entry,
                   const std::string& out_path, const std::string& arch, const bpfload::Policy& policy) {
  std::string log;
  auto built = Build(ctx, files, entry, out_path, arch, &log);
  Gated g;
  if (!built) {
    if (built.error().Is(kCompileError)) {
      g.outcome = Outcome{};
      g.outcome->compile_log = log;
      return g;
    }
    g.status = std::unexpected(built.error());
    return g;
  }
  Outcome o;
  o.compile_ok = true;
  o.compile_log = built->compile_log;
  o.object_path = built->object_path;
  o.units = built->units;
  o.linked = built->linked;
  auto p = bpfload::Prepare(built->object_path, policy);
  if (p.result) {
    o.report = p.result->report;
    o.cls = p.result->cls;
    o.decision = p.result->decision;
    o.summary = bpfcap::Summarize(o.report);
    if (p.status) {
      o.note = p.result->note;
      o.held = std::move(p.result->held);
    }
  }
  g.outcome = std::move(o);
  g.status = p.status;
  return g;
}

}  // namespace quorvance::bpfbuild

// Build: stage the sources, run clang (and bpftool) in a sandbox, gate.

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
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

// Who the tools run as. When the caller is root: a uid and gid of this
// build's own, from a range no account uses, so that no other process can
// touch what the tools read or write (a shared account such as "nobody"
// would let any of its processes rewrite a source before the compiler reads
// it). The id follows the building thread's id, which no other live thread
// or process has, so parallel builds never share one.
struct Identity {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

constexpr uid_t kToolIdBase = 0x7A000000;  // thread ids stay below 1 << 22

Identity toolIdentity() {
  Identity id;
  if (geteuid() != 0) {
    id.uid = geteuid();
    id.gid = getegid();
    return id;
  }
  id.drop = true;
  id.uid = kToolIdBase + static_cast<uid_t>(gettid());
  id.gid = id.uid;
  return id;
}

// Kills every process that still runs as the build's identity, so that none
// outlives the tool it came from (a tool that left its process group
// included) and the identity is again nobody's when the next build takes it.
void reapTools(const Identity& id) {
  if (!id.drop) return;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) == 0 && setresgid(id.gid, id.gid, id.gid) == 0 &&
        setresuid(id.uid, id.uid, id.uid) == 0) {
      kill(-1, SIGKILL);  // everyone of this uid but the caller
    }
    _exit(0);
  }
  if (pid < 0) return;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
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
  // Temporary files of the tools stay in their own directory and go with it.
  std::string tmpdir = "TMPDIR=" + dir;
  char* envp[] = {const_cast<char*>(kToolPath), tmpdir.data(), nullptr};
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
    if (id.drop && (setgroups(0, nullptr) != 0 || setresgid(id.gid, id.gid, id.gid) != 0 ||
                    setresuid(id.uid, id.uid, id.uid) != 0)) {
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
  reapTools(id);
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

// The build's private tree, removed with everything in it on every path:
//   bpfbuild-XXXXXX/  root's, 0710 to the tools' group: no one else enters it,
//                     and in the sticky temporary directory only root may
//                     rename or replace it
//     src/            root's, 0750: the sources and headers, read-only to the tools
//     out/            the tools' own, 0700: the one place they may write
// When the caller is not root the tools run as the caller and the tree is
// the caller's, 0700.
class Staging {
 public:
  static base::Result<std::unique_ptr<Staging>> Make(const Identity& id) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bpfbuild-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::ErrnoError("create staging directory", errno);
    std::unique_ptr<Staging> s(new Staging(tmpl, id));
    auto fail = [](int e) { return base::ErrnoError("create staging directory", e); };
    if (id.drop && (chown(tmpl.c_str(), 0, id.gid) != 0 || chmod(tmpl.c_str(), 0710) != 0)) return fail(errno);
    if (mkdir(s->src().c_str(), 0700) != 0 || mkdir(s->out().c_str(), 0700) != 0) return fail(errno);
    if (id.drop && (chown(s->src().c_str(), 0, id.gid) != 0 || chmod(s->src().c_str(), 0750) != 0 ||
                    chown(s->out().c_str(), id.uid, id.gid) != 0)) {
      return fail(errno);
    }
    return s;
  }
  ~Staging() {
    // No process of the tools may still be at work in the tree while it goes.
    reapTools(id_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string src() const { return path_ + "/src"; }
  std::string out() const { return path_ + "/out"; }

 private:
  Staging(std::string p, const Identity& id) : path_(std::move(p)), id_(id) {}
  std::string path_;
  Identity id_;
};

// Writes a source into src/, root's and read-only to the tools.
base::Status writeStaged(const Identity& id, const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", errno);
  base::UniqueFd f(fd);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (id.drop && fchown(fd, 0, id.gid) != 0) return base::ErrnoError("chown", errno);
  if (fchmod(fd, id.drop ? 0440 : 0400) != 0) return base::ErrnoError("chmod", errno);
  return base::Ok();
}

// Reads a tool's output into this process once the tools have ended: never
// through a link, only a regular file, at most what the tools could write.
// What is classified, saved and loaded afterwards is these bytes.
base::Result<std::string> readOutput(const std::string& path) {
  constexpr size_t kMaxObjectBytes = size_t{256} << 20;  // the tools' file size limit
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd in(*fd);
  struct stat st{};
  if (fstat(in.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("read {}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > kMaxObjectBytes) {
    return base::Fail(fmt::format("read {}: larger than {} bytes", path, kMaxObjectBytes));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxObjectBytes) {
      return base::Fail(fmt::format("read {}: larger than {} bytes", path, kMaxObjectBytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

base::Status writeAll(int fd, std::string_view data, const std::string& what) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(what, errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Writes the object where the caller asked, or, when it did not, to a new
// temporary file (private to this user) whose path is returned. Nothing is
// created before there is an object to put in it.
base::Result<std::string> writeObject(std::string_view data, const std::string& out_path) {
  if (!out_path.empty()) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return base::ErrnoError("write " + out_path, errno);
    base::UniqueFd o(out);
    if (auto w = writeAll(out, data, "write " + out_path); !w) return std::unexpected(w.error());
    return out_path;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "bpfbuild-XXXXXX.bpf.o").string();
  int fd = mkostemps(tmpl.data(), 6, O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("create output file", errno);
  base::UniqueFd o(fd);
  if (auto w = writeAll(fd, data, "write " + tmpl); !w) {
    unlink(tmpl.c_str());
    return std::unexpected(w.error());
  }
  return tmpl;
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

base::Status stageVmlinux(const base::Context& ctx, const Identity& id, const Staging& staging,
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
  auto run = runTool(ctx, id, {*bpftool, "btf", "dump", "file", kBTFPath, "format", "c"}, staging.out(), err, &out);
  if (!run || run->status != 0) {
    std::string cause = !run ? run.error().message() : fmt::format("exit status {}: {}", run->status, err);
    return base::Fail(fmt::format("generating vmlinux.h from {} via bpftool failed: {}", kBTFPath, cause));
  }
  if (auto w = writeStaged(id, staging.src() + "/vmlinux.h", out); !w) {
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
  const Staging& st = **staging;
  for (const auto& f : files) {
    if (auto w = writeStaged(id, st.src() + "/" + f.name, f.data); !w) return base::Wrap(w.error(), "stage " + f.name);
  }
  std::string capture;
  if (NeedsVmlinux(files)) {
    if (auto v = stageVmlinux(ctx, id, st, capture); !v) return std::unexpected(v.error());
  }
  auto fail = [&](std::string log) -> base::Result<Result> {
    if (log_out) *log_out = log;
    return std::unexpected(compileError(log));
  };
  auto compile = [&](const std::string& unit, const std::string& obj) -> base::Result<bool> {
    std::vector<std::string> argv = {*clang};
    for (auto& a : ClangArgs(arch->macro, include_dir, st.src(), st.src() + "/" + unit, obj)) {
      argv.push_back(std::move(a));
    }
    auto run = runTool(ctx, id, argv, st.out(), capture, nullptr);
    if (!run) return std::unexpected(run.error());
    return run->status == 0;
  };
  // The object leaves the tools' directory as bytes held here, after every
  // tool has ended; only those reach the output file.
  auto finish = [&](const std::string& obj, Result res) -> base::Result<Result> {
    auto data = readOutput(obj);
    if (!data) return base::Wrap(data.error(), "read the built object");
    auto written = writeObject(*data, out_path);
    if (!written) return std::unexpected(written.error());
    res.object_path = *written;
    res.compile_log = capture;
    return res;
  };
  Result res;
  res.units = *units;
  if (units->size() == 1) {
    std::string obj = st.out() + "/" + (*units)[0] + ".o";
    auto ok = compile((*units)[0], obj);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail(capture);
    return finish(obj, std::move(res));
  }
  auto bpftool = requireTool("bpftool");
  if (!bpftool) return base::Wrap(bpftool.error(), fmt::format("{} compilation units need linking", units->size()));
  std::string linked = st.out() + "/.linked.bpf.o";
  std::vector<std::string> link = {*bpftool, "gen", "object", linked};
  for (const auto& u : *units) {
    std::string obj = st.out() + "/" + u + ".o";
    auto ok = compile(u, obj);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return fail(capture);
    link.push_back(obj);
  }
  auto run = runTool(ctx, id, link, st.out(), capture, nullptr);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) return fail(capture);
  res.linked = true;
  return finish(linked, std::move(res));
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

/*
 * Builds a program's eBPF object from pinned sources into duzo's work directory, and later tells
 * whether that object still fits the running kernel. Provisioning holds a process-wide lock while
 * it makes the user and the directory, builds, and last writes a ".kernel" marker beside the
 * object; the validity check compares that marker with the present kernel. Build scripts run as
 * duzo with a bare environment, and dnssnoop then goes through container steps as root on a
 * staging copy. BuildDuzoObjectFor called on its own takes no lock and writes no marker.
 */
#include "duzodata/provision.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "duzo/bundle.h"
#include "duzodata/programs.h"
#include "fmt/format.h"

namespace quorvance::duzodata {
namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A marker file is one short line; more is not read.
constexpr size_t kMaxMarkerBytes = 4096;
// What a build prints goes into the error text; only its end is kept.
constexpr size_t kMaxBuildOutputInError = 4096;
// The dnssnoop tree copied for the container steps, and the object read
// back from them, are bounded: both come from places duzo can fill.
constexpr uint64_t kMaxCopyBytes = 512ull << 20;
constexpr size_t kMaxCopyEntries = 100000;
// The top directory is depth 0, so 32 levels below it are copied and a 33rd is refused. Each level
// of the recursion holds two descriptors and a 64 KiB buffer on the stack, which is the cost of
// raising this.
constexpr int kMaxCopyDepth = 32;
constexpr size_t kMaxObjectBytes = 64u << 20;

std::timed_mutex& provisionMu() {
  static std::timed_mutex mu;  // held by the one provisioning of the process
  return mu;
}

// Waits for the provisioning lock as long as ctx lasts: a caller queued
// behind a long build (the doctor's request) can still give up.
base::Result<std::unique_lock<std::timed_mutex>> lockProvisioning(const base::Context& ctx) {
  std::unique_lock lock(provisionMu(), std::defer_lock);
  // A mutex wait cannot watch ctx, so it is cut into slices, and a cancelled caller notices within
  // about 200 ms. The lock is tried before ctx is looked at, so a free lock is normally taken even
  // when ctx has already ended.
  while (!lock.try_lock_for(std::chrono::milliseconds(200))) {
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  return lock;
}

// A variable set to the empty string counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Makes one shell word of any text without zero bytes: an empty string becomes '' and it's becomes
// 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoting, adds an escaped
      // quote and opens it again.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Placeholders count from 1 while args counts from 0: args[0] replaces each "%[1]s", so
// "work=%[1]s" with /w becomes work='/w'.
std::string fillScript(std::string script, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string ph = "%[" + std::to_string(i + 1) + "]s";
    std::string q = shellQuote(args[i]);
    // The search goes on behind the inserted text. Starting again at the same place would loop
    // forever on a value that contains its own placeholder.
    for (size_t at = script.find(ph); at != std::string::npos; at = script.find(ph, at + q.size())) {
      script.replace(at, ph.size(), q);
    }
  }
  return script;
}

// "QUORVANCE_DUZO_<NAME>", the prefix of a program's source settings.
std::string pinVariable(std::string_view program) {
  // Just a to z are raised, whatever the locale: "dialout" gives QUORVANCE_DUZO_DIALOUT.
  std::string var = "QUORVANCE_DUZO_";
  for (char c : program) var.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return var;
}

// Takes full git ids alone, 40 digits for SHA-1 or 64 for SHA-256, in lower case. The build script
// compares this text with what git rev-parse prints, so a short or upper-case id would fail there
// after the fetch. The id also serves as an image tag.
bool validCommit(std::string_view c) {
  if (c.size() != 40 && c.size() != 64) return false;
  for (char ch : c) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// A leading '-' could be read as an option by git. Spaces and quotes may pass, since the value is
// shell-quoted before it enters the script.
bool validRepo(std::string_view r) {
  if (r.empty() || r.front() == '-' || r.size() > 4096) return false;
  // With a signed char, the bytes of UTF-8 text from 0x80 up would be negative and fail the test
  // for control characters.
  for (unsigned char ch : r) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Tells apart a command that gave no result, one that exited, and one ended by a signal, which is
// recognized by a negative exit code.
std::string runText(const base::Result<base::RunResult>& r) {
  if (!r) return r.error().message();
  if (r->exit_code >= 0) return fmt::format("exit status {}", r->exit_code);
  return fmt::format("signal {}", r->signal);
}

std::string tailOf(std::string_view out) {
  out = base::TrimSpace(out);
  if (out.size() <= kMaxBuildOutputInError) return std::string(out);
  // For 5000 bytes the tail starts at 904. The loop below then steps over UTF-8 continuation
  // bytes, so that the text does not begin in the middle of a character.
  size_t from = out.size() - kMaxBuildOutputInError;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return "..." + std::string(out.substr(from));
}

base::Status buildFailed(const Program& p, std::string_view output, std::string_view err) {
  return base::Fail(fmt::format("build {}: {}: {}", p.object, tailOf(output), err));
}

// The program's source settings, or why the build cannot start: they live
// in the daemon's environment and have no defaults.
base::Result<SourcePin> pinnedSource(const Program& p, std::string_view program) {
  SourcePin pin = SourcePinFor(program);
  if (validRepo(pin.repo) && validCommit(pin.commit)) return pin;
  std::string var = pinVariable(program);
  auto refused = buildFailed(p, "",
                             fmt::format("no pinned source: {}_REPO must name a git repository and {}_COMMIT its full "
                                         "commit id in the daemon's environment",
                                         var, var));
  // buildFailed returns a Status, so its error is wrapped anew for this function's result type.
  return std::unexpected(refused.error());
}

// Runs argv as root. Root's own tools keep the daemon's environment (the
// container client's settings live there); only what runs as duzo is
// started with a bare one.
base::Result<base::RunResult> runAsRoot(const base::Context& ctx, std::vector<std::string> argv) {
  return base::RunProcess(ctx, base::RunOptions{.argv = std::move(argv), .merge_output = true});
}

// The object's directory below the work directory, opened without
// following a link, and the object's file name.
struct ObjectAt {
  ObjectAt(int fd, std::string n) : dir(fd), name(std::move(n)) {}
  base::UniqueFd dir;
  std::string name;
};

base::Result<std::unique_ptr<ObjectAt>> openObjectDir(const Program& p) {
  auto wfd = duzo::OpenDuzoWorkDir();
  if (!wfd) return base::Fail(wfd.error());
  base::UniqueFd work(*wfd);
  // "morvix-src/morvix.bpf.o" opens morvix-src and keeps the name morvix.bpf.o. For a plain name
  // DirName gives ".", which is passed on as "" to mean the work directory itself. Callers must
  // first rule out a program with an empty object.
  auto dfd = duzo::OpenDirBelow(*wfd, base::DirName(p.object) == "." ? "" : base::DirName(p.object));
  if (!dfd) return base::Fail(dfd.error());
  return std::make_unique<ObjectAt>(*dfd, base::BaseName(p.object));
}

// Each failure to open or check the file gives "", which the validity check treats like a missing
// marker.
std::string readMarkerAt(int dirfd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO put under this name; the fstat below then
  // turns away whatever is not a regular file.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  base::UniqueFd own(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string buf(kMaxMarkerBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return std::string(base::TrimSpace(buf));
}

std::string computeKernelMarker() {
  std::string release(base::TrimSpace(base::ReadFile("/proc/sys/kernel/osrelease").value_or("")));
  std::string hash;
  int fd = ::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    base::UniqueFd own(fd);
    // Hashing the kernel's type data tells apart two kernels that share a release string but were
    // built with different structures.
    crypto::Sha256Hasher h;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      h.Update(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (ok) {
      static const char* digits = "0123456789abcdef";
      std::string sum = h.Final();
      // Eight bytes of the sum become 16 hex digits: byte 0xa7 gives "a7". Without the unsigned
      // cast, bytes from 0x80 up could give a negative index.
      for (size_t i = 0; i < 8 && i < sum.size(); ++i) {
        hash.push_back(digits[static_cast<unsigned char>(sum[i]) >> 4]);
        hash.push_back(digits[static_cast<unsigned char>(sum[i]) & 15]);
      }
    }
  }
  return release + " " + hash;
}

// Copies the tree below src (a directory descriptor) into dst, never
// following a link: links are copied as links, devices, FIFOs and sockets
// left out; bounded in depth, entries and bytes.
struct CopyBudget {
  // One budget goes by reference through the whole recursion, so the limits hold for the tree and
  // not per directory. Bytes are counted as they are read rather than taken from st_size, so a
  // file that grows during the copy is charged in full.
  uint64_t bytes = 0;
  size_t entries = 0;
};

base::Status copyTreeAt(int src, int dst, int depth, CopyBudget& budget) {
  if (depth > kMaxCopyDepth) return base::Fail("source tree nests too deep");
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and src
  // stays open for the calls below.
  int sfd = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
  if (sfd < 0) return base::ErrnoError("dup", errno);
  DIR* d = ::fdopendir(sfd);
  if (!d) {
    ::close(sfd);
    return base::ErrnoError("opendir", errno);
  }
  // The names are collected and the stream closed before anything is copied, so the recursion does
  // not keep one open per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    // Entries that are later left out, such as devices, count as well.
    if (++budget.entries > kMaxCopyEntries) return base::Fail("source tree has too many entries");
    struct stat st;
    // An entry that vanished since the listing is skipped, whereas a failure to create something
    // in dst ends the copy.
    if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // An existing directory is an error here, as an existing file is below, so dst has to start
      // empty.
      if (::mkdirat(dst, n.c_str(), 0755) != 0) return base::ErrnoError("mkdir " + n, errno);
      // The entry may have been replaced since the fstatat, so the flags make the open itself
      // insist on a directory that is not a link.
      int from = ::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return base::ErrnoError("open " + n, errno);
      base::UniqueFd f(from);
      int to = ::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (to < 0) return base::ErrnoError("open " + n, errno);
      base::UniqueFd t(to);
      if (auto s = copyTreeAt(from, to, depth + 1, budget); !s) return s;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t len = ::readlinkat(src, n.c_str(), target.data(), target.size());
      if (len < 0) continue;
      // readlinkat adds no terminating zero; its return value alone tells where the target ends.
      target.resize(static_cast<size_t>(len));
      if (::symlinkat(target.c_str(), dst, n.c_str()) != 0) return base::ErrnoError("symlink " + n, errno);
    } else if (S_ISREG(st.st_mode)) {
      int from = ::openat(src, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (from < 0) continue;
      base::UniqueFd f(from);
      // The mask drops write permission for group and others and the setuid bits: 0664 becomes
      // 0644 and 04755 becomes 0755.
      int to = ::openat(dst, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0755);
      if (to < 0) return base::ErrnoError("create " + n, errno);
      base::UniqueFd t(to);
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(from, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::ErrnoError("read " + n, errno);
        if (r == 0) break;
        budget.bytes += static_cast<uint64_t>(r);
        // Checked before the write, so no more than the limit reaches the disk.
        if (budget.bytes > kMaxCopyBytes) return base::Fail("source tree is too large");
        for (ssize_t off = 0; off < r;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(r - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::ErrnoError("write " + n, errno);
          off += w;
        }
      }
    }
  }
  return {};
}

base::Result<std::string> readPlainFileBelow(int dirfd, const std::string& rel, size_t max) {
  auto dfd = duzo::OpenDirBelow(dirfd, base::DirName(rel) == "." ? "" : base::DirName(rel));
  if (!dfd) return base::Fail(dfd.error());
  base::UniqueFd dir(*dfd);
  int fd = ::openat(*dfd, base::BaseName(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + rel, errno);
  base::UniqueFd own(fd);
  struct stat st;
  // The check is made on the open descriptor, so it concerns the same file that is read
  // afterwards, even if the name is given to another one meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("open " + rel + ": not a plain file");
  if (static_cast<uint64_t>(st.st_size) > max) return base::Fail("open " + rel + ": too large");
  return base::ReadAll(fd, "read " + rel);
}

// The container steps of the dnssnoop build, as root: duzo joins no docker
// group. They work on a root-owned copy of the prepared sources, so duzo
// cannot swap what is mounted into the container; the image is tagged by
// the pinned commit, never an existing "dnssnoop"; the object comes back
// into the work directory relative to it, owned by duzo.
base::Status dnssnoopContainerSteps(const base::Context& ctx, const Program& p, const std::string& commit,
                                    duzo::Credential cred) {
  const std::string parent = base::DirName(duzo::kWorkDir);
  // mkdtemp replaces the X's in this string and creates the directory with mode 0700, so duzo
  // cannot reach the copy inside. The staging directory lies beside the work directory, not in it.
  std::string tmpl = base::JoinPath(parent, ".dnssnoop-build-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return buildFailed(p, "", "staging directory: " + std::string(strerror(errno)));
  const std::string staging = tmpl;
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  base::UniqueFd parent_fd(pfd);
  // Removes the staging tree on the returns that follow. It is declared after parent_fd and so
  // destroyed before it, while the descriptor it uses is still open.
  struct Cleanup {
    int parent;
    std::string name;
    ~Cleanup() {
      if (parent >= 0) duzo::RemoveTreeAt(parent, name);
    }
  } cleanup{pfd, base::BaseName(staging)};
  if (pfd < 0) return buildFailed(p, "", "open " + parent + ": " + strerror(errno));

  auto wfd = duzo::OpenDuzoWorkDir();
  if (!wfd) return buildFailed(p, "", wfd.error().message());
  base::UniqueFd work(*wfd);
  auto from = duzo::OpenDirBelow(*wfd, "dnssnoop-src");
  if (!from) return buildFailed(p, "", from.error().message());
  base::UniqueFd src(*from);
  const std::string copy = base::JoinPath(staging, "src");
  if (::mkdir(copy.c_str(), 0755) != 0) return buildFailed(p, "", "mkdir " + copy + ": " + strerror(errno));
  int cfd = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cfd < 0) return buildFailed(p, "", "open " + copy + ": " + strerror(errno));
  base::UniqueFd copy_fd(cfd);
  CopyBudget budget;
  if (auto st = copyTreeAt(*from, cfd, 0, budget); !st) return buildFailed(p, "", "copy sources: " + st.error().message());

  const std::string image = "dnssnoop:" + commit;
  auto inspect = runAsRoot(ctx, {"docker", "image", "inspect", image});
  if (!inspect) return buildFailed(p, "", inspect.error().message());
  // A failing inspect is taken to mean that the image does not exist yet. A later build of the
  // same commit finds it and goes straight to make.
  if (!inspect->ok()) {
    auto b = runAsRoot(ctx, {"docker", "build", "-t", image, copy});
    if (!b || !b->ok()) return buildFailed(p, b ? b->out : "", runText(b));
  }
  // The staging copy is mounted as the container's working directory, so what make writes remains
  // in the copy after --rm has removed the container.
  auto mk = runAsRoot(ctx, {"docker", "run", "--rm", "-v", copy + ":/opt/dnssnoop", "-w", "/opt/dnssnoop", image, "make"});
  if (!mk || !mk->ok()) return buildFailed(p, mk ? mk->out : "", runText(mk));

  // Reached through the descriptor of the copy, with checks for type and size, because the
  // container decided what lies there. The file bin/dnssnoop is then stored under the name the
  // program table gives as its object.
  auto obj = readPlainFileBelow(cfd, "bin/dnssnoop", kMaxObjectBytes);
  if (!obj) return buildFailed(p, "", obj.error().message());
  if (auto st = duzo::WriteFileAt(*wfd, "dnssnoop.bpf.o", *obj, 0644, cred); !st) {
    return buildFailed(p, "", st.error().message());
  }
  return {};
}

}  // namespace

// Unset variables give empty strings, which pinnedSource refuses; nothing is checked here.
SourcePin SourcePinFor(std::string_view program) {
  std::string var = pinVariable(program);
  return SourcePin{envOr((var + "_REPO").c_str(), ""), envOr((var + "_COMMIT").c_str(), "")};
}

// Empty for an unknown name and also for a program without an object, such as sysgraph.
std::string DuzoObjectPathFor(std::string_view program) {
  const Program* p = FindProgram(program);
  if (!p || p->object.empty()) return "";
  return base::JoinPath(duzo::kWorkDir, p->object);
}

// Caching for the life of the process is enough, since the running kernel cannot change under it.
std::string CurrentKernelMarker() {
  static const std::string marker = computeKernelMarker();  // one computation, shared by concurrent first callers
  return marker;
}

// BuildDuzoObjectFor passes these as arguments to "env -i", so each has to be NAME=value: env
// would take the first one without '=' as the command to run.
std::vector<std::string> DuzoEnv(const std::string& home) {
  return {"PATH=" + envOr("PATH", kDefaultPath), "HOME=" + home, "LANG=" + envOr("LANG", "C.UTF-8"),
          "TERM=" + envOr("TERM", "dumb"), "BPFTOOL=bpftool"};
}

// /usr/sbin is tried by itself because a PATH may lack it. The bare name at the end leaves it to
// the start of the process to find the tool or fail.
std::string RunuserPath() {
  if (auto p = base::LookPath("runuser"); !p.empty()) return p;
  if (::access("/usr/sbin/runuser", X_OK) == 0) return "/usr/sbin/runuser";
  return "runuser";
}

// Returns the first reason that applies; the later checks need the user and the work directory
// that the earlier ones establish.
std::pair<bool, std::string> DuzoObjectValidFor(std::string_view program) {
  const Program* p = FindProgram(program);
  if (!p) return {false, "unknown duzo data program: " + std::string(program)};
  // Every program needs the user and a work directory it can enter, also
  // one without an object: else nothing would ever make them.
  auto cred = duzo::RunAsCredential(duzo::kUser);
  if (!cred) return {false, "the duzo OS user is missing - the collector cannot drop privileges to run duzo"};
  if (!duzo::PathTraversableBy(duzo::kWorkDir, cred->uid)) {
    return {false, "the duzo work dir is not reachable by the duzo user (a parent lacks o+x) - cd into it fails"};
  }
  if (p->object.empty()) return {true, ""};
  auto at = openObjectDir(*p);
  struct stat st;
  // A symbolic link under the object's name counts as not provisioned, even if it leads to a
  // regular file.
  if (!at || ::fstatat((*at)->dir.get(), (*at)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return {false, p->object + " is not provisioned - the collector has no eBPF object to load"};
  }
  // For dialout this is dialout.bpf.o.kernel. The newline that provisioning appends is trimmed on
  // reading.
  std::string stored = readMarkerAt((*at)->dir.get(), (*at)->name + ".kernel");
  if (stored.empty() || stored != CurrentKernelMarker()) {
    return {false,
            p->object + " was built for a different kernel than the one now running - rebuild it for this kernel"};
  }
  return {true, ""};
}

base::Status ProvisionDuzoObjectFor(const base::Context& ctx, std::string_view program) {
  const Program* p = FindProgram(program);
  if (!p) return base::Fail(fmt::format("unknown duzo data program: {}", program));
  // A build without its source settings can never succeed: refuse before
  // making anything.
  if (!p->build_script.empty()) {
    if (auto pin = pinnedSource(*p, program); !pin) return base::Fail(pin.error());
  }
  // Held until the function returns, so another provisioning in this process cannot replace the
  // object between the build and the writing of its marker.
  auto lock = lockProvisioning(ctx);
  if (!lock) return base::Fail(lock.error());
  if (auto st = duzo::EnsureDuzoUser(); !st) return st;
  (void)duzo::EnsureDuzoSeedProfile();
  if (auto st = duzo::EnsureDuzoWorkDir(); !st) return st;
  if (p->object.empty()) return {};
  if (auto st = BuildDuzoObjectFor(ctx, program); !st) return st;
  // Opened after the build, because the script may be what creates the directory: morvix-src does
  // not exist before the first one.
  auto at = openObjectDir(*p);
  if (!at) return base::Fail(at.error());
  // Written only after a good build: a failed one leaves the last marker.
  return duzo::WriteFileAt((*at)->dir.get(), (*at)->name + ".kernel", CurrentKernelMarker() + "\n", 0644);
}

base::Status BuildDuzoObjectFor(const base::Context& ctx, std::string_view program) {
  const Program* p = FindProgram(program);
  if (!p) return base::Fail(fmt::format("unknown duzo data program: {}", program));
  if (p->build_script.empty()) return base::Fail(fmt::format("no eBPF object in duzo-src/{} - nothing to build", program));
  auto cred = duzo::RunAsCredential(duzo::kUser);
  if (!cred) return base::Fail("resolve duzo user to build object");
  auto pinned = pinnedSource(*p, program);
  if (!pinned) return base::Fail(pinned.error());
  const SourcePin& pin = *pinned;
  const std::string home = duzo::DuzoUserHome(duzo::kUser);
  // The order is fixed by the placeholders in the scripts: work directory, home, repository,
  // commit.
  std::string script = fillScript(p->build_script, {duzo::kWorkDir, home, pin.repo, pin.commit});
  // The command becomes runuser -u, the user, --, env -i, the variables, then /bin/sh -c and the
  // script. env -i drops what runuser itself would hand on, so the script sees the listed
  // variables alone.
  std::vector<std::string> argv = {RunuserPath(), "-u", duzo::kUser, "--", "env", "-i"};
  for (auto& e : DuzoEnv(home)) argv.push_back(std::move(e));
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  // This environment is for runuser, which needs a PATH to find env; the script gets its own from
  // the arguments above.
  auto r = base::RunProcess(ctx, base::RunOptions{.argv = argv,
                                                  .env = std::map<std::string, std::string>{{"PATH", envOr("PATH", kDefaultPath)}},
                                                  .dir = duzo::kWorkDir,
                                                  .merge_output = true});
  if (!r || !r->ok()) return buildFailed(*p, r ? r->out : "", runText(r));
  // For dnssnoop the script has just prepared the sources, and the object appears once the
  // container steps succeed. The commit checked above is handed on, so the image tag matches the
  // sources even if the environment changes meanwhile.
  if (program == "dnssnoop") return dnssnoopContainerSteps(ctx, *p, pin.commit, *cred);
  return {};
}

}  // namespace quorvance::duzodata

// The bridge side of pairing as an operator runs it: `bridge pair` against a
// real daemon whose pairing window is open, the same through a running
// bridge's pairing endpoint, the saved connect targets a restart reads, and
// the small `bridge` commands (the helper launcher, fingerprint, peers).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <new>
#include "base/jsonlib.h"
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "bridge_fixtures.h"
#include "crypto/crypto.h"
#include "runner.h"
#include "sealbridge/testing.h"
#include "tmux_testing.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"

namespace quorvance::it_bridge_pair {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHome;
using testing::countOf;
using testing::Eventually;
using testing::PinnedDaemon;
using testing::WaitExit;

// Runs the `bridge` commands against real daemon processes: pairing by command or through a
// running bridge's endpoint, approving prompts with a sealed identity, launching the helper, and
// listing or revoking pins. A pairing test starts a PinnedDaemon, has daemonToken draw a token
// from it, feeds that to bridgeCmd, and then checks three places that must agree: the command's
// output, the daemon's peer store and the entries connectEntries finds in bridge.yaml. The daemon
// must be up before daemonToken is called, since the pairing window is opened through its broker.
// Where a daemon must not know the bridge yet, it is built with a throwaway key from newKey().
std::string newKey() { return transport::noise::GenerateIdentity()->public_key; }

// A loopback port that takes connections into its backlog and never
// answers: a handshake there hangs until the dialler gives up.
struct SilentPort {
  int fd = -1, port = 0;
  // The kernel completes the TCP connection from the listen backlog although nothing calls accept,
  // so the dialler's connect succeeds and only its wait for handshake bytes drags on.
  SilentPort() { fd = testing::ListenLoopback(&port, SOCK_NONBLOCK); }
  // The object has to outlive the command that dials it. Once the descriptor is closed, the port
  // refuses connections at once and behaves like closedAddr().
  ~SilentPort() { ::close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// With no listener on the port a dial is refused at once, where SilentPort makes it hang. Listing
// both ahead of a good address covers the two ways in which an address can fail.
std::string closedAddr() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

// The token under "Daemon pairing token:" as `pair` prints it, its lines
// joined back.
std::string printedDaemonToken(const std::string& out) {
  size_t at = out.find("Daemon pairing token:\n\n");
  if (at == std::string::npos) return "";
  std::vector<std::string> pieces;
  // 23 is the length of the heading searched for above: 21 characters of text and two newlines.
  // The split therefore starts at the first line of the token.
  for (const auto& line : base::Split(out.substr(at + 23), "\n")) {
    std::string_view t = base::TrimSpace(line);
    // The blank line after the token ends it. Without this stop the instructions printed below
    // would be joined on as further pieces.
    if (t.empty()) break;
    pieces.emplace_back(t);
  }
  // The printed form drops the "-" where a line breaks, so joining the lines with "-" puts it
  // back: "quor1-ab" and "cd-ef" become "quor1-ab-cd-ef".
  return base::Join(pieces, "-");
}

// A token laid out as `pair` prints it: six pieces a line, each line
// indented, the "-" at each break dropped.
std::string wrapped(const std::string& token) {
  auto pieces = base::Split(token, "-");
  std::vector<std::string> lines;
  for (size_t i = 0; i < pieces.size(); i += 6) {
    // The end is capped at the number of pieces, because the last line is usually short. Fourteen
    // pieces give lines of 6, 6 and 2; without the cap the last one would run to index 18, past
    // the end.
    std::vector<std::string> line(pieces.begin() + i, pieces.begin() + std::min(pieces.size(), i + 6));
    lines.push_back("    " + base::Join(line, "-"));
  }
  return base::Join(lines, "\n");
}

// Another user of the operator's machine: a forked child that drops to uid
// and gid nobody and reads every process's command line and environment
// over and over, counting its passes and the times it saw each needle. The
// child allocates nothing (a fork of a threaded process), working on static
// buffers with system calls alone; it dies with the test.
constexpr size_t kSnoopNeedles = 4;
// Holds up to 256 KiB of one /proc file, and scan() looks no further into a file than that. After
// the fork the child fills its own copy of these pages, so the test process never sees them
// change.
char g_snoop_file[1 << 18];
char g_snoop_dents[1 << 15];

// Parent and child talk only through one shared mapping. The parent writes the needles, their
// lengths and their count before the fork, so the child can read them without a lock; after the
// fork only the atomics change. If the mapping or the fork fails, the test is marked failed and
// the accessors report zero or false instead of crashing.
class ProcSnoop {
 public:
  explicit ProcSnoop(const std::vector<std::string>& needles) {
    // MAP_SHARED is what carries the counters back. A private mapping would be copied on write at
    // the fork, and the test would read zeros for ever, which looks just like "never seen".
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    // Placement new begins the lifetime of the atomics in the raw mapping and sets the counters,
    // flags and needle buffers to zero before the child can look at them.
    sh_ = new (mem) Shared();
    // Needles beyond kSnoopNeedles are dropped without a word, so a test that needs more of them
    // must raise that constant.
    for (size_t i = 0; i < needles.size() && i < kSnoopNeedles; i++) {
      EXPECT_LT(needles[i].size(), sizeof sh_->needles[i]);
      // At most 511 bytes are copied into the 512-byte slot. A longer needle fails the expectation
      // above and is then cut, so that the copy stays inside the slot.
      std::memcpy(sh_->needles[i], needles[i].data(), std::min(needles[i].size(), sizeof sh_->needles[i] - 1));
      sh_->lens[i] = std::min(needles[i].size(), sizeof sh_->needles[i] - 1);
      sh_->count = i + 1;
    }
    // Read before the fork, so that the child has the right pid to compare with getppid() even if
    // the test process is already gone by then.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // run() does not return. The child thus never reaches the expectation below, nor the
    // destructor or the rest of the test with its copy of the parent's objects.
    if (pid_ == 0) run(parent);
    EXPECT_GT(pid_, 0);
  }
  ~ProcSnoop() {
    // The flag has to be set before the wait, as it is what ends the child's loop. The child looks
    // at it between passes, so the wait can last for one full walk of /proc.
    if (sh_) sh_->stop.store(true);
    if (pid_ > 0) EXPECT_TRUE(WIFEXITED(WaitExit(pid_)));
    if (sh_) ::munmap(sh_, sizeof(Shared));
  }
  uint64_t Passes() const { return sh_ ? sh_->passes.load() : 0; }
  uint64_t Seen(size_t i) const { return sh_ ? sh_->seen[i].load() : 0; }
  // True once the child has really become nobody. A test checks this beside the counts, since what
  // a process sees in /proc depends on the user it runs as.
  bool Unprivileged() const { return sh_ && sh_->dropped.load(); }

 private:
  // Lives in memory that two processes map. needles, lens and count are plain fields because they
  // are fixed before the fork; whatever changes later is atomic.
  struct Shared {
    std::atomic<bool> stop{false}, dropped{false};
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> seen[kSnoopNeedles]{};
    char needles[kSnoopNeedles][512]{};
    size_t lens[kSnoopNeedles]{};
    size_t count = 0;
  };

  [[noreturn]] void run(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(2);
    // The order matters: groups first, then gid, then uid, because a process that has given up uid
    // 0 may no longer change the other two. Raw system calls are used since glibc's wrappers try
    // to apply the change to every thread it knows of, and those threads do not exist in the
    // forked child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0 || ::geteuid() != 65534) {
      ::_exit(3);
    }
    sh_->dropped.store(true);
    while (!sh_->stop.load()) {
      // /proc is opened anew for each pass, so a process started since the last pass is listed in
      // the next.
      int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) ::_exit(4);
      for (;;) {
        // getdents64 is called directly because opendir() would allocate its buffer on the heap,
        // whose lock another thread may have held at the moment of the fork.
        long n = ::syscall(SYS_getdents64, dir, g_snoop_dents, sizeof g_snoop_dents);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          const auto* e = reinterpret_cast<const dirent64*>(g_snoop_dents + off);
          // The records vary in length, so d_reclen gives the step to the next. The step is taken
          // before the `continue` below; otherwise the first entry that is not a process would be
          // looked at for ever.
          off += e->d_reclen;
          // Process directories are named by pid, which never starts with 0. This leaves out ".",
          // "self", "net" and the other entries that are not processes.
          if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
          for (const char* leaf : {"cmdline", "environ"}) scan(e->d_name, leaf);
        }
      }
      ::close(dir);
      // Raised only after the whole of /proc has been walked. One increase may belong to a pass
      // that was already under way, so a caller that needs a pass begun after some moment waits
      // for two.
      sh_->passes.fetch_add(1);
    }
    ::_exit(0);
  }

  void scan(const char* pid, const char* leaf) {
    char path[64] = "/proc/";
    // 6 is the length of "/proc/". The loop appends the pid, a slash and the leaf by hand, as
    // std::string would allocate: pid 412 gives "/proc/412/cmdline". The bound leaves one byte for
    // the terminator.
    size_t at = 6;
    for (const char* s : {pid, "/", leaf}) {
      for (; *s && at + 1 < sizeof path; ++s) path[at++] = *s;
    }
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // An ordinary result: the process may have ended since it was listed, and the environment of
    // another user's process is refused to nobody.
    if (fd < 0) return;
    size_t len = 0;
    // Read in a loop, as one read of a /proc file may return only part of it. It stops at the end
    // of the file, on an error or when the buffer is full, and what was read up to then is still
    // searched.
    for (ssize_t r; len < sizeof g_snoop_file && (r = ::read(fd, g_snoop_file + len, sizeof g_snoop_file - len)) > 0;) {
      len += static_cast<size_t>(r);
    }
    ::close(fd);
    for (size_t i = 0; i < sh_->count; i++) {
      // memmem is needed because arguments and variables are separated by NUL bytes, and a string
      // search would end after the first. The count goes up once for each file that holds the
      // needle, however often it occurs there.
      if (::memmem(g_snoop_file, len, sh_->needles[i], sh_->lens[i])) sh_->seen[i].fetch_add(1);
    }
  }

  Shared* sh_ = nullptr;
  pid_t pid_ = -1;
};

// The daemon's token as `pair --token-only` prints it, with the addresses
// given and, when open_window, a one-time secret for a pairing window the
// daemon opens now.
std::string daemonToken(const PinnedDaemon& d, std::vector<std::string> addrs, bool open_window = true,
                        uint8_t version = 0) {
  // Runs with the daemon's own state directory, home and configuration, so that `pair` loads the
  // daemon's identity and not a fresh one. The comparison with d.key below proves that it did.
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "pair", "--token-only", "--label", "box"},
      .env = std::map<std::string, std::string>{{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                                {"HOME", d.dir.Join("home")},
                                                {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")}},
      .timeout = 60s});
  EXPECT_TRUE(r && r->exit_code == 0);
  // The token under "Daemon pairing token:", its lines joined back.
  std::string printed;
  if (r) {
    size_t at = r->out.find("Daemon pairing token:\n\n");
    std::vector<std::string> pieces;
    if (at != std::string::npos) {
      for (const auto& line : base::Split(r->out.substr(at + 23), "\n")) {
        std::string_view t = base::TrimSpace(line);
        if (t.empty()) break;
        pieces.emplace_back(t);
      }
    }
    printed = base::Join(pieces, "-");
  }
  // The token is taken apart, changed and encoded again. The key and the label "box" stay as the
  // command printed them, while the addresses, the version and the secret become what the test
  // asks for.
  auto p = transport::pair::DecodeToken(printed);
  EXPECT_TRUE(p) << printed;
  if (!p) return "";
  EXPECT_EQ(p->pubkey, d.key);
  p->addresses = std::move(addrs);
  p->version = version;
  if (open_window) {
    // The same secret goes to the daemon, which opens its window with it, and into the token the
    // bridge will present. The window lasts 600 seconds, well beyond the 60 seconds a command may
    // take here.
    p->secret = crypto::RandomBytes(transport::pair::kSecretBytes);
    auto opened = testing::Call(
        d.port, testing::Request("POST", "/v0/pair-window",
                                 "{\"duration_seconds\":600,\"secret\":\"" + base::Base64Encode(p->secret) + "\"}"));
    EXPECT_EQ(opened.status, 200) << opened.body;
  }
  auto t = p->Token();
  EXPECT_TRUE(t) << t.error().message();
  // Empty after a failure, which is already recorded, so callers need no check of their own.
  return t.value_or("");
}

// `quorvance bridge` with args, and input on its standard input.
base::RunResult bridgeCmd(const BridgeHome& home, std::vector<std::string> args, const std::string& input = "",
                          std::map<std::string, std::string> extra = {}) {
  args.insert(args.begin(), {testing::kBinary, "bridge"});
  auto env = home.Env();
  // Set after the home's variables, so an extra one wins over them. The launcher test uses this to
  // choose the PATH.
  for (auto& [k, v] : extra) env[k] = v;
  auto r = base::RunProcess(base::RunOptions{.argv = args, .env = env, .stdin_data = input, .timeout = 60s});
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(base::RunResult{});
}

std::vector<std::string> connectEntries(const BridgeHome& home) {
  auto y = base::ReadFile(home.dir.Join("home/.config/quorvance/bridge.yaml")).value_or("");
  std::vector<std::string> out;
  std::smatch m;
  std::string rest = y;
  // Matches a full fingerprint of 64 hex digits, "@" and an address that ends at white space, a
  // comma, a bracket or a quote. Entries are found in either YAML list style and come back in file
  // order. A missing file reads as empty text and gives no entries.
  const std::regex entry("([0-9a-f]{64}@[^\\s,\\]\"']+)");
  while (std::regex_search(rest, m, entry)) {
    out.push_back(m[1].str());
    // The suffix is turned into a new string before `rest` is replaced. That matters because the
    // match refers to the characters of `rest`; it is stale after this line until the next search
    // fills it again.
    rest = m.suffix();
  }
  return out;
}

// The terminal QR block as a grey-scale image zbarimg can read.
std::string qrBlockToPgm(const std::string& qr) {
  std::vector<std::string> lines = base::Split(qr, "\n");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::vector<bool>> m;
  // The first and the last line are the border of the block and hold no modules, so both are left
  // out.
  for (size_t li = 1; li + 1 < lines.size(); li++) {
    std::vector<bool> top, bottom;
    const std::string& l = lines[li];
    // Two bytes are skipped at each end of the line as side border. The index counts bytes and not
    // characters, so the loop body does the stepping itself.
    for (size_t i = 2; i + 2 < l.size();) {
      if (l[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i++;
      } else {
        // A block character takes three bytes in UTF-8 and a space takes one. One character
        // carries two modules, one above the other: "▀" is dark over light, "▄" light over dark
        // and "█" dark over dark. A text line therefore yields two rows of the matrix.
        std::string ch = l.substr(i, 3);
        top.push_back(ch == "█" || ch == "▀");
        bottom.push_back(ch == "█" || ch == "▄");
        i += 3;
      }
    }
    m.push_back(top);
    m.push_back(bottom);
  }
  if (m.empty()) return "";
  // The QR standard asks for a light margin of four modules, and each module is drawn six pixels
  // wide. A code of 29 modules gives (29 + 8) * 6 = 222 pixels a side.
  const int quiet = 4, scale = 6;
  int n = static_cast<int>(m[0].size());
  int side = (n + 2 * quiet) * scale;
  std::string img = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int y = 0; y < side; y++) {
    for (int x = 0; x < side; x++) {
      // Pixels map back to modules, with the margin falling outside the matrix: y = 0 gives row -4
      // and y = 24 gives row 0. The bounds test that follows must come before m[r][c], or the
      // margin would index out of range.
      int r = y / scale - quiet, c = x / scale - quiet;
      bool dark = r >= 0 && r < static_cast<int>(m.size()) && c >= 0 && c < n && m[r][c];
      img += static_cast<char>(dark ? 0 : 255);
    }
  }
  return img;
}

// Every needle found, each after the one before.
void expectInOrder(const std::string& hay, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t found = hay.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n---\n" << hay;
    // The search goes on behind the match, so a needle listed twice has to occur twice. The ASSERT
    // above ends only this helper: the calling test goes on with the failure recorded.
    at = found + n.size();
  }
}

TEST(BridgePair, CommandPairsThroughTheWindowAndAgain) {
  PinnedDaemon d(newKey());
  // An empty key means the daemon's identity could not be read, so the test stops here with the
  // daemon's log instead of failing later on a token that makes no sense.
  ASSERT_EQ(d.key.size(), 32u) << d.Log();
  BridgeHome home(false);
  SilentPort silent;
  ASSERT_GE(silent.fd, 0);
  // The usable address comes last, after one that refuses and one that never answers. The pairing
  // succeeds only if the dial gets past both kinds of failure.
  const std::string token = daemonToken(d, {closedAddr(), silent.Addr(), d.Addr()});
  const std::string dfp = d.Fingerprint().substr(0, 16);
  const std::string peers = home.State("peers.yaml");
  const std::string yaml = home.dir.Join("home/.config/quorvance/bridge.yaml");

  // The token as `pair` prints it, wrapped over lines, with what follows
  // it left unread.
  auto r = bridgeCmd(home, {"pair"}, "\n" + wrapped(token) + "\n\nand more\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto id = base::ReadFile(home.State("transport-identity"));
  ASSERT_TRUE(id && id->size() == 64) << "a plaintext identity made here";
  // The plaintext identity file is 64 bytes long, and its last 32 are the public key. The test
  // needs it from there because BridgeHome(false) saved no identity and the command made its own.
  const std::string bridge_key = id->substr(32);
  const std::string bfp = transport::peers::Fingerprint(bridge_key).substr(0, 16);
  auto own = transport::pair::PairingPayload{.kind = "bridge", .label = "", .pubkey = bridge_key};
  expectInOrder(r.out, {"Generated a new bridge transport identity.\n",
                        "  identity:    " + home.State("transport-identity") + "\n",
                        "  Stored PLAINTEXT (no passkey registered) — register a YubiKey with `quorvance seal-init` "
                        "to enable sealing.\n\n",
                        "Pinned daemon \"box\" (fingerprint " + dfp + ") at " + peers + ".\n\n",
                        "Bridge fingerprint (read aloud to confirm): " + bfp + "\n\n",
                        "\nDialing daemon at 3 advertised address(es)…\n",
                        "  ✓ noise handshake at " + d.Addr() + " — daemon should have auto-pinned us.\n",
                        "  ✓ Saved connect target to " + yaml + "\n",
                        "\nPaired. The daemon's /pair process should print success on the other side.\n"
                        "Run `quorvance bridge serve` (no args) to keep the channel up.\n"});
  // The dial pinned the bridge: no token to paste back is printed.
  for (const char* unneeded : {"Paste the bridge token back", "Bridge pairing token", "quor1-", "needed"}) {
    EXPECT_EQ(r.out.find(unneeded), std::string::npos) << unneeded << "\n" << r.out;
  }

  // The daemon pinned the bridge through its window.
  auto dpeers = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(dpeers);
  auto pinned = (*dpeers)->FindByPubkey(bridge_key);
  ASSERT_TRUE(pinned) << d.Log();
  EXPECT_EQ(pinned->kind, "bridge");
  EXPECT_TRUE(pinned->label.starts_with("auto-paired@127.0.0.1:")) << pinned->label;
  EXPECT_EQ(connectEntries(home), std::vector<std::string>{d.Fingerprint() + "@" + d.Addr()});

  // Again with the same token: the daemon is known, the same token comes
  // back, and bridge.yaml keeps its one entry.
  auto again = bridgeCmd(home, {"pair"}, token);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Daemon \"box\" already pinned (fingerprint " + dfp + ").\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("quor1-"), std::string::npos) << again.out;
  // The identity made by the first run must be used again. A new one would have another key, and
  // the daemon's pin from the first run would no longer fit this bridge.
  EXPECT_EQ(again.out.find("Generated a new"), std::string::npos);
  EXPECT_NE(again.out.find("  ✓ noise handshake at " + d.Addr()), std::string::npos) << again.out;
  EXPECT_EQ(connectEntries(home), std::vector<std::string>{d.Fingerprint() + "@" + d.Addr()});

  auto fp = bridgeCmd(home, {"fingerprint", "--short"});
  EXPECT_EQ(fp.exit_code, 0) << fp.err;
  EXPECT_EQ(fp.out, bfp + "\n");
}

TEST(BridgePair, NoAddressWorksThePasteBack) {
  PinnedDaemon d(newKey());
  SilentPort silent;
  BridgeHome home;
  const std::string token = daemonToken(d, {closedAddr(), silent.Addr()});
  // The address given with --connect is saved but not dialled: the output counts only the two
  // addresses of the token, and both of those fail.
  auto r = bridgeCmd(home, {"pair", "--connect", "10.0.0.9:7424"}, token + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string entry = d.Fingerprint() + "@10.0.0.9:7424";
  expectInOrder(r.out, {"Dialing daemon at 2 advertised address(es)…\n",
                        "  ✗ no address worked — falling back to manual paste-back.\n\n",
                        "Bridge pairing token:\n\n  quor1-",
                        "Paste the bridge token back on the daemon host (where you ran `quorvance pair`)\n"
                        "to complete pairing. After it confirms, both ends are pinned.\n\n",
                        "Saved connect target to " + home.dir.Join("home/.config/quorvance/bridge.yaml") +
                            ":\n  connect: [" + entry + "]\n",
                        "Subsequent `quorvance bridge serve` (no args) will dial this daemon automatically.\n"});
  EXPECT_EQ(connectEntries(home), std::vector<std::string>{entry});
  auto dpeers = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(dpeers);
  // The daemon must not know this bridge yet. Its store holds only the throwaway key it was built
  // with, as neither address in the token led to it.
  EXPECT_FALSE((*dpeers)->FindByPubkey(home.id.public_key)) << "nothing reached the daemon";

  // The token to paste back is the bridge's, and its QR code reads back to it.
  std::smatch m;
  // The character class is the lower-case base32 alphabet and the dash. The token has to stand on
  // a single line between blank lines for this to match.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Bridge pairing token:\n\n  (quor1-[a-z2-7-]+)\n\n")));
  const std::string printed = m[1].str();
  auto decoded = transport::pair::DecodeToken(printed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, "bridge");
  EXPECT_EQ(decoded->pubkey, home.id.public_key);
  // The QR block starts after the token and the two newlines behind it. It ends before the
  // instructions, and the blank line left at its end is dropped by qrBlockToPgm.
  size_t qs = r.out.find(printed + "\n\n") + printed.size() + 2;
  size_t qe = r.out.find("\nPaste the bridge token back");
  ASSERT_LT(qs, qe);
  std::string pgm = home.dir.Join("qr.pgm");
  std::ofstream(pgm, std::ios::binary) << qrBlockToPgm(r.out.substr(qs, qe - qs));
  // An independent reader decodes the image, so a mistake in drawing the code shows up even where
  // the text of the token is right.
  auto z = base::RunProcess(base::RunOptions{.argv = {"zbarimg", "--raw", "-q", pgm}, .timeout = 60s});
  ASSERT_TRUE(z);
  EXPECT_EQ(base::TrimSpace(z->out), printed) << z->err;

  // A token without addresses goes straight to the paste-back.
  auto v1 = bridgeCmd(home, {"pair"}, daemonToken(d, {}, false, 1) + "\n");
  ASSERT_EQ(v1.exit_code, 0) << v1.err;
  EXPECT_EQ(v1.out.find("Dialing daemon"), std::string::npos);
  EXPECT_NE(v1.out.find("Paste the bridge token back"), std::string::npos);
}

TEST(BridgePair, CommandRefusals) {
  const std::string key = newKey();
  auto tok = [&](transport::pair::PairingPayload p) {
    p.pubkey = key;
    return *p.Token();
  };
  const std::string good = tok({.kind = "daemon", .label = "box"});
  std::string bad_check = good;
  // A character inside the body: the last one may carry only unused bits.
  bad_check[8] = bad_check[8] == 'a' ? 'b' : 'a';
  const std::string usage =
      "usage: quorvance bridge pair [--label <name>] [--connect <host:port>]  (then paste the daemon token, or pass "
      "it on standard input)\n";
  const std::string as_argument =
      "quorvance bridge pair: the daemon token is not taken as an argument, where other users can read it (print a "
      "new one with `quorvance pair`); paste it when asked, or pass it on standard input\n" + usage;
  // `err` need only be contained in the error output, so a case may give just the stable start of
  // a message. `pins` says whether peers.yaml exists afterwards. Only the label of 256 bytes has
  // it true: the daemon is pinned before the bridge's own token is encoded, and that encoding is
  // what fails.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;
    bool pins;
  } cases[] = {
      {"no token", {"pair"}, "", 2, "quorvance bridge pair: no daemon token on standard input\n" + usage, false},
      {"blank lines only", {"pair"}, "\n  \n\t\n", 2, "quorvance bridge pair: no daemon token on standard input\n",
       false},
      {"token as an argument", {"pair", good}, good + "\n", 2, as_argument, false},
      {"token after a flag", {"pair", "--label", "lap", good}, "", 2, as_argument, false},
      {"any other argument", {"pair", "now"}, good + "\n", 2, as_argument, false},
      {"garbage", {"pair"}, "garbage\n", 1,
       "quorvance bridge pair: decode daemon token: pair: token missing quor1- prefix\n", false},
      {"wrong prefix", {"pair"}, "quor2-" + good.substr(6), 1,
       "quorvance bridge pair: decode daemon token: pair: token missing quor1- prefix\n", false},
      {"bad check", {"pair"}, bad_check + "\n", 1, "quorvance bridge pair: decode daemon token: pair: ", false},
      {"version 3", {"pair"}, tok({.version = 3, .kind = "daemon", .label = "box"}) + "\n", 1,
       "quorvance bridge pair: decode daemon token: pair: unsupported token version: got 3, want 1 or 2\n", false},
      {"bridge token", {"pair"}, tok({.kind = "bridge", .label = "lap"}) + "\n", 1,
       "quorvance bridge pair: expected a daemon token, got kind=\"bridge\"\n", false},
      {"over 8192 bytes", {"pair"}, std::string(9000, 'a'), 1,
       "quorvance bridge pair: read standard input: token too long (over 8192 bytes)\n", false},
      {"label of 256 bytes", {"pair", "--label", std::string(256, 'l')}, good + "\n", 1,
       "quorvance bridge pair: encode bridge token: pair: label exceeds 255 bytes\n", true},
      {"bad flag", {"pair", "--nope"}, good + "\n", 2, "flag provided but not defined", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, as a peers.yaml left by one case would spoil the check in the
    // next.
    BridgeHome home;
    auto r = bridgeCmd(home, c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(r.err.find(c.err) != std::string::npos) << r.err;
    EXPECT_EQ(base::FileExists(home.State("peers.yaml")), c.pins);
  }
  // A daemon label of 255 bytes is fine.
  BridgeHome home;
  // The accepted side of the limit: 255 bytes pass and 256 are refused above. The token has no
  // addresses, so the command ends with the paste-back and needs no daemon.
  auto r = bridgeCmd(home, {"pair"}, tok({.version = 1, .kind = "daemon", .label = std::string(255, 'l')}) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// `pair` by another user beside root's daemon: that user's identity would
// never be the daemon's, so nothing is made, no token printed, and the
// command fails saying to run it as root. Each flow, the window's and the
// token's alone.
TEST(BridgePair, AnotherUsersPairMakesNothing) {
  PinnedDaemon d(newKey());
  ASSERT_EQ(d.key.size(), 32u) << d.Log();
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--window", "1"}, {"--token-only"}}) {
    SCOPED_TRACE(flags[0]);
    base::TempDir other;
    const std::string home = other.Join("home");
    ASSERT_TRUE(base::MakeDirs(home, 0755));
    // The home belongs to uid 65534, so that user could write there. An empty home at the end then
    // shows that the command chose to make nothing, not that it lacked the permission.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    // The temporary directory has to be open to others as well, or the other user could reach
    // neither its home nor serve.yaml inside it.
    ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
    // broker_addr leads `pair` to the running daemon. That is how it can learn that the daemon
    // runs as a different user.
    ASSERT_TRUE(base::WriteFileAtomic(other.Join("serve.yaml"), "broker_addr: 127.0.0.1:" + std::to_string(d.port) + "\n",
                                      0644));
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     testing::kBinary, "pair"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = base::RunProcess(base::RunOptions{
        .argv = argv,
        .env = std::map<std::string, std::string>{{"HOME", home},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUORVANCE_SERVE_CONFIG", other.Join("serve.yaml")}},
        .timeout = 60s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
    EXPECT_EQ(r->out.find("Daemon pairing token"), std::string::npos) << r->out;
    EXPECT_NE(r->err.find("quorvance pair: the daemon at 127.0.0.1:" + std::to_string(d.port) +
                          " runs as root, not as this user (uid 65534)"),
              std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find("Run `quorvance pair` as root"), std::string::npos) << r->err;
    EXPECT_FALSE(base::FileExists(home + "/.config/quorvance/transport-identity"));
    std::string made;
    // Lists directories as well as files, so even an empty .config left behind would fail the
    // check.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) made += " " + e.path().string();
    EXPECT_EQ(made, "") << "made under the other user's home";
  }
}

// On a terminal `bridge pair` asks for the token, which the operator pastes
// as `pair` printed it, over several lines; the daemon pins this bridge.
TEST(BridgePair, AtItsPromptTheTokenIsPasted) {
  BridgeHome home;
  PinnedDaemon d(newKey());
  const std::string token = daemonToken(d, {d.Addr()});
  // The command runs inside tmux because it asks with a prompt only when its input is a terminal.
  // The other tests, which pass the token on standard input, do not reach that path.
  testing::Tmux term(home.dir.path());
  auto env = home.Env();
  env["PATH"] = "/usr/bin:/bin";
  ASSERT_TRUE(term.Start(env, {testing::kBinary, "bridge", "pair"}));
  ASSERT_TRUE(term.WaitFor("Paste the daemon token printed by `quorvance pair` and press enter.\nDaemon token >"))
      << term.Screen();
  term.Paste(wrapped(token) + "\n");
  // Waits for the mark without its number, so a failing command ends the wait too and the next
  // check shows the code it ended with.
  ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen();
  EXPECT_NE(term.Screen().find("EXIT=0"), std::string::npos) << term.Screen();
  EXPECT_NE(term.Screen().find("✓ noise handshake at " + d.Addr()), std::string::npos) << term.Screen();
  auto dpeers = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(dpeers);
  EXPECT_TRUE((*dpeers)->FindByPubkey(home.id.public_key)) << d.Log();
}

// The operator pairs as the printed instructions say: `pair` on the daemon
// host, its token pasted into `bridge pair`. All the while another user of
// the machine reads every command line and environment it can: it sees
// `bridge pair` waiting (its label, a marker, is on its command line) but
// never the token, and the bridge pinned is the operator's own.
TEST(BridgePair, NoOtherUserReadsTheTokenWhileTheRealBridgePairs) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  PinnedDaemon d(newKey());
  BridgeHome home;
  // `pair` finds the daemon's broker through serve.yaml.
  const std::string yaml = base::ReadFile(d.dir.Join("serve.yaml")).value_or("");
  // Written after the daemon has started, so the added line serves the `pair` command below and
  // changes nothing for the running daemon. The old content is kept because `pair` also needs the
  // listener address in it.
  ASSERT_TRUE(base::WriteFileAtomic(d.dir.Join("serve.yaml"),
                                    yaml + "broker_addr: 127.0.0.1:" + std::to_string(d.port) + "\n", 0644));
  const std::map<std::string, std::string> daemon_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                                         {"HOME", d.dir.Join("home")},
                                                         {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")}};
  const std::string pair_out = d.dir.Join("pair.out");
  // Runs in the background, since `pair --window` stays until a bridge has paired or the 120
  // seconds are over. It is waited for only after the bridge has finished.
  pid_t pair = testing::Spawn({testing::kBinary, "pair", "--window", "120", "--label", "box"}, daemon_env,
                              d.dir.Join("pair.err"), {.stdout_file = pair_out});
  auto printed = [&] { return base::ReadFile(pair_out).value_or(""); };
  ASSERT_TRUE(Eventually([&] { return printed().find("(auto-pair window OPEN)") != std::string::npos; }))
      << printed() << base::ReadFile(d.dir.Join("pair.err")).value_or("");
  const std::string token = printedDaemonToken(printed());
  auto p = transport::pair::DecodeToken(token);
  ASSERT_TRUE(p) << printed();
  ASSERT_FALSE(p->secret.empty());
  // The listener is bound to loopback alone, and that is the address named.
  EXPECT_EQ(p->addresses, std::vector<std::string>{d.Addr()});

  // Random, so that no other process on the machine can carry it by chance. The marker is the
  // control of the experiment: finding it proves that the snoop reads this command's arguments,
  // without which a count of zero for the token would prove nothing.
  const std::string marker = "qv-snoop-" + base::HexEncode(crypto::RandomBytes(8));
  // Seen() uses the order given here: 0 is the whole token, 1 the 24 characters after its prefix
  // and 2 the marker. The shorter part also catches a token that was passed on without its prefix
  // or cut off.
  ProcSnoop snoop({token, token.substr(6, 24), marker});
  int in[2];
  // O_CLOEXEC keeps the write end out of the bridge. A copy held there would keep the pipe open
  // after the test closes its own, and the bridge would never see the end of its input. The snoop
  // was forked before the pipe was made, so it holds no copy either.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string out_file = home.dir.Join("bridge-pair.out"), err_file = home.dir.Join("bridge-pair.err");
  pid_t bridge = testing::Spawn({testing::kBinary, "bridge", "pair", "--label", marker}, home.Env(), err_file,
                                {.stdin_fd = in[0], .stdout_file = out_file});
  ::close(in[0]);
  // The other user sees `bridge pair` at its prompt, and reads on.
  ASSERT_TRUE(Eventually([&] { return snoop.Seen(2) > 0; })) << "the snoop never saw the command";
  EXPECT_TRUE(snoop.Unprivileged());
  const uint64_t passes = snoop.Passes();
  // Two more passes are needed: the first increase may come from a walk begun before the bridge
  // was up, the second from a walk made entirely while it waits for its token.
  ASSERT_TRUE(Eventually([&] { return snoop.Passes() > passes + 1; }));
  const std::string pasted = "\n" + wrapped(token) + "\n";
  EXPECT_EQ(::write(in[1], pasted.data(), pasted.size()), static_cast<ssize_t>(pasted.size()));
  ::close(in[1]);

  int st = WaitExit(bridge, 60s);
  const std::string out = base::ReadFile(out_file).value_or("");
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << base::ReadFile(err_file).value_or("");
  EXPECT_NE(out.find("  ✓ noise handshake at " + d.Addr() + " — daemon should have auto-pinned us.\n"),
            std::string::npos)
      << out;
  st = WaitExit(pair, 60s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << printed();
  expectInOrder(printed(), {"  bridge fingerprint: " + transport::peers::ShortFingerprint(home.id.public_key) + "\n",
                            "\nPaired. Bridge auto-pinned from the noise handshake.\n"});
  auto dpeers = transport::peers::Store::Open(d.dir.Join("state/peers.yaml"));
  ASSERT_TRUE(dpeers);
  EXPECT_TRUE((*dpeers)->FindByPubkey(home.id.public_key)) << d.Log();
  // One pin is the throwaway key the daemon was built with, the other is this bridge. A third
  // would mean that some other key got in through the open window.
  EXPECT_EQ((*dpeers)->List().size(), 2u) << "the bridge pinned beforehand, and this one";
  // Once more after both have ended, then the tally: never the token.
  const uint64_t last = snoop.Passes();
  ASSERT_TRUE(Eventually([&] { return snoop.Passes() > last; }));
  EXPECT_EQ(snoop.Seen(0), 0u);
  EXPECT_EQ(snoop.Seen(1), 0u);
}

// The pairing endpoint of a running bridge: the daemon joins the links and
// its prompts reach the page; a token without addresses and an unwritable
// bridge.yaml.
TEST(BridgePair, RunningBridgePairsThroughItsEndpoint) {
  BridgeHome home;
  PinnedDaemon d(newKey());
  // Started without --connect, so the only daemon it can show later is the one paired through the
  // endpoint.
  testing::Bridge br(home, {});
  ASSERT_TRUE(br.WaitLog("bridge admin UI listening")) << br.Log();
  EXPECT_EQ(br.Log().find("pairer not wired"), std::string::npos);

  auto v1 = br.Do("POST", "/admin/api/pair", nlohmann::json{{"token", daemonToken(d, {}, false, 1)}}.dump());
  EXPECT_EQ(v1.status, 400) << v1.body;
  EXPECT_EQ(v1.body,
            "{\"error\":\"token has no addresses and no manual address was provided — enter the daemon's host:port in "
            "the address field below the token, or re-run `quorvance pair` on the daemon side (v0.28+ embeds "
            "addresses automatically).\",\"code\":\"pair_failed\"}\n");

  // bridge.yaml cannot be written: paired and connected all the same.
  const std::string yaml = home.dir.Join("home/.config/quorvance/bridge.yaml");
  // A directory is put where the file belongs. Permission bits would not stop a test that runs as
  // root, but opening a directory as a file fails for any user.
  ASSERT_TRUE(base::MakeDirs(yaml, 0700));
  // The token's own address refuses, so the connection can only come from the address given beside
  // it, as an operator would type it in the page.
  auto r = br.Do("POST", "/admin/api/pair",
                 nlohmann::json{{"token", daemonToken(d, {closedAddr()})}, {"address", d.Addr()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("daemon_label", ""), "box");
  EXPECT_EQ(j.value("daemon_fingerprint", ""), d.Fingerprint().substr(0, 16));
  EXPECT_EQ(j.value("connected_address", ""), d.Addr());
  EXPECT_TRUE(j.value("warning", "").starts_with("couldn't save connect target to bridge.yaml: load bridge config: "))
      << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"daemon_label\":\"box\",\"daemon_fingerprint\":\"")) << r.body;
  ASSERT_TRUE(br.WaitLog("could not save the connect target")) << br.Log();

  auto peers = nlohmann::json::parse(br.Do("GET", "/admin/api/peers").body, nullptr, false);
  EXPECT_EQ(peers["total"], 1);
  EXPECT_EQ(peers["peers"][0]["fingerprint"], d.Fingerprint());

  // Its prompts reach the page. The pairing probe's own link registers a
  // prompt pusher too, briefly; the bridge's link is the one that subscribes.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = d.Log();
    return log.find("event subscription started") != std::string::npos &&
           countOf(log, "operator pusher registered") > countOf(log, "operator pusher deregistered");
  })) << d.Log();
  // The stream has to be open before the agent asks, so that the prompt's event arrives on it.
  testing::StreamReader stream(home.dir, br);
  ASSERT_TRUE(stream.Open());
  testing::Sleeper agent;
  // The request runs on another thread because the daemon holds it until the prompt is answered,
  // and it is this test that answers it further down.
  auto reply = std::async(std::launch::async, [&] {
    return testing::Call(d.port, testing::Request("POST", "/v0/permission",
                                                  "{\"pid\":" + std::to_string(agent.pid) +
                                                      ",\"scope\":\"file.write\",\"target\":\"/opt/qv-pair\"}"));
  });
  ASSERT_TRUE(Eventually([&] {
    return stream.Bytes().find("\"peer_fp\":\"" + d.Fingerprint() + "\"") != std::string::npos;
  })) << stream.Bytes() << "\n--- bridge\n" << br.Log() << "\n--- daemon\n" << d.Log();
  auto bytes = stream.Bytes();
  auto at = bytes.find("\"prompt_id\":\"");
  // 13 is the length of the quoted key with its colon and the opening quote of the value. The 16
  // characters after it are the prompt's id.
  std::string id = bytes.substr(at + 13, 16);
  auto res = br.Do("POST", "/admin/api/prompts/resolve", R"({"prompt_id":")" + id + R"(","policy":"deny"})");
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(reply.get().status, 403);
}

// Two daemons of one label are both reached after a restart, since their
// entries name their keys; a revoked daemon's entry is skipped.
TEST(BridgePair, LabelsAlikeAndARevokedDaemonAcrossARestart) {
  BridgeHome home;
  PinnedDaemon a(newKey()), b(newKey());
  // daemonToken labels every daemon "box", which gives the two of equal label that this test is
  // about.
  for (auto* d : {&a, &b}) {
    auto r = bridgeCmd(home, {"pair"}, daemonToken(*d, {d->Addr()}) + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  EXPECT_EQ(connectEntries(home),
            (std::vector<std::string>{a.Fingerprint() + "@" + a.Addr(), b.Fingerprint() + "@" + b.Addr()}));
  {
    // Bridge places the caller's flags after its own, so this empty value overrides the
    // --admin-listen given first. The block makes the destructor stop the first bridge before the
    // revocation and the second start.
    testing::Bridge br(home, {"--admin-listen", ""});
    ASSERT_TRUE(br.WaitLog("connected_count=2")) << br.Log();
  }
  auto revoke = bridgeCmd(home, {"peers", "revoke", b.Fingerprint().substr(0, 12)});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  testing::Bridge br(home, {"--admin-listen", ""});
  ASSERT_TRUE(br.WaitLog("connected_count=1")) << br.Log();
  // The revoked daemon's entry is still in bridge.yaml but its key is no longer pinned. The bridge
  // has to warn and go on to the other daemon; refusing to start would cut off both.
  EXPECT_TRUE(std::regex_search(br.Log(), std::regex("level=WARN msg=\"connect entry skipped\" entry=" +
                                                     b.Fingerprint() + "@")))
      << br.Log();
}

// A sealed bridge: every approving answer costs one tap of the key (the
// PIN typed at start is cached), a refusal none, and a failed tap leaves
// the prompt open on the daemon.
TEST(BridgeApprove, SealedBridgeTapsForApprovals) {
  BridgeHome home;
  PinnedDaemon d(home.id.public_key);
  home.PinDaemon("d", d.key);
  // BridgeHome saved the identity in plaintext. With this credential file and the helper's socket
  // in place, `bridge serve` seals it at start, which the check on the log below confirms.
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("home/.config/quorvance/seal-cred.json"),
                                    R"({"credential_id":"AAECAwQFBgcICQoLDA0ODw","rp_id":"quorvance-test.local"})"));
  const std::string sock = home.dir.Join("home/.config/quorvance/fido-bridge.sock");
  const std::string pin = sealbridge::testing::kLogPin;
  auto fake = std::make_unique<sealbridge::testing::FakeBridge>(home.dir, "unix:" + sock,
                                                                std::vector<std::string>{"--pin", pin});
  ASSERT_TRUE(fake->ok());
  const std::string pin_file = home.dir.Join("pin");
  ASSERT_TRUE(base::WriteFileAtomic(pin_file, pin + "\n"));
  const int port = testing::FreePort();
  const std::string admin = "127.0.0.1:" + std::to_string(port);
  const std::string log_file = home.dir.Join("sealed.log");
  // Spawned by hand because the PIN has to be given on standard input, which the Bridge fixture
  // has no way to pass.
  pid_t pid = testing::Spawn({testing::kBinary, "bridge", "serve", "--admin-listen", admin, "--connect",
                              d.Fingerprint() + "@" + d.Addr()},
                             home.Env(), log_file, {.stdin_file = pin_file});
  auto log = [&] { return base::ReadFile(log_file).value_or(""); };
  ASSERT_TRUE(Eventually([&] { return log().find("bridge admin UI listening") != std::string::npos; })) << log();
  ASSERT_NE(log().find("bridge identity SEALED under YubiKey hmac-secret"), std::string::npos) << log();
  ASSERT_TRUE(Eventually([&] { return d.Log().find("operator pusher registered") != std::string::npos; })) << d.Log();
  auto post = [&](const std::string& path, const std::string& body) {
    return testing::Call(port, "POST " + path + " HTTP/1.1\r\nHost: " + admin + "\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto get = [&](const std::string& path) {
    return testing::Call(port, "GET " + path + " HTTP/1.1\r\nHost: " + admin + "\r\nConnection: close\r\n\r\n");
  };
  // Counts the key operations the fake helper has recorded. Callers compare against a count taken
  // just before, as the start itself may already have used the key.
  auto taps = [&] { return countOf(fake->Ops(), "conn op=hmac-secret"); };

  testing::Sleeper agent;
  int n = 0;
  // Asks the daemon about one more write and returns the prompt's id once
  // the daemon lists it.
  auto ask = [&](std::future<testing::Reply>* reply) {
    // A new number for each call, so the prompt can be told from the earlier ones. The thread
    // below takes a copy of the target, since it is still running after this function has
    // returned; the daemon and the agent outlive it and are taken by reference.
    std::string target = "/opt/qv-approve/" + std::to_string(++n);
    *reply = std::async(std::launch::async, [&d, &agent, target] {
      return testing::Call(d.port, testing::Request("POST", "/v0/permission",
                                                    "{\"pid\":" + std::to_string(agent.pid) +
                                                        ",\"scope\":\"file.write\",\"target\":\"" + target + "\"}"));
    });
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      // Parsing without exceptions turns a reply that is not JSON into a value that is no object.
      // The lambda then returns false and the listing is asked for again.
      auto j = nlohmann::json::parse(get("/admin/api/pending").body, nullptr, false);
      if (!j.is_object() || !j["prompts"].is_array()) return false;
      for (const auto& p : j["prompts"]) {
        if (p.value("detail", "").find(target) != std::string::npos || p.value("title", "").find(target) != std::string::npos) {
          id = p.value("id", "");
        }
      }
      return !id.empty();
    })) << get("/admin/api/pending").body;
    return id;
  };
  auto pendingHas = [&](const std::string& id) {
    return get("/admin/api/pending").body.find("\"" + id + "\"") != std::string::npos;
  };

  // `taps` is how many key operations the answer may cost. A daemon_status of 0 means that the
  // agent's status is not checked, only that its request comes to an end.
  struct Case {
    std::string policy;
    size_t taps;
    int daemon_status;
  } cases[] = {{"once", 1, 200}, {"grants:[{\"resource\":\"/opt/qv-approve\",\"verdict\":\"once\"}]", 1, 0},
               {"deny", 0, 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    std::future<testing::Reply> reply;
    std::string id = ask(&reply);
    ASSERT_FALSE(id.empty());
    size_t before = taps();
    auto r = post("/admin/api/prompts/resolve",
                  nlohmann::json{{"prompt_id", id}, {"policy", c.policy}, {"peer_fp", d.Fingerprint()}}.dump());
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(taps(), before + c.taps) << fake->Log();
    if (c.daemon_status) {
      EXPECT_EQ(reply.get().status, c.daemon_status);
    } else {
      // Waits until the daemon has let go of the agent's request. If this policy left the prompt
      // open, the test would hang here.
      reply.wait();
    }
  }
  const size_t before_fingerprint = taps();

  // The sealed identity's fingerprint costs one more tap.
  auto env = home.Env();
  auto fpr = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "bridge", "fingerprint"}, .env = env, .stdin_data = pin + "\n", .timeout = 60s});
  ASSERT_TRUE(fpr);
  EXPECT_EQ(fpr->exit_code, 0) << fpr->err;
  auto sealed = base::ReadFile(home.State("transport-identity"));
  ASSERT_TRUE(sealed);
  EXPECT_NE(fpr->out.find("  on-disk state:      SEALED (" + std::to_string(sealed->size()) + " bytes)\n"),
            std::string::npos)
      << fpr->out;
  EXPECT_NE(fpr->out.find(transport::peers::Fingerprint(home.id.public_key)), std::string::npos);
  EXPECT_EQ(taps(), before_fingerprint + 1);

  // The key refuses: 401, and the prompt is still open on the daemon.
  fake = std::make_unique<sealbridge::testing::FakeBridge>(
      home.dir, "unix:" + sock, std::vector<std::string>{"--pin", pin, "--fail-op", "hmac-secret", "--fail-text", "touch timed out"});
  ASSERT_TRUE(fake->ok());
  std::future<testing::Reply> reply;
  std::string id = ask(&reply);
  auto refused = post("/admin/api/prompts/resolve", nlohmann::json{{"prompt_id", id}, {"policy", "once"}}.dump());
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"hardware-key re-verify failed: hardware-key tap: touch timed out\","
                          "\"code\":\"verify_failed\"}\n");
  // The replacement helper starts with an empty record, so this is one tap in all: the refused
  // one. It shows that the bridge did ask the key and did not try again by itself.
  EXPECT_EQ(taps(), 1u);
  EXPECT_TRUE(pendingHas(id));
  // A refusal needs no tap, so it works even while the key fails. It also ends the agent's
  // request, for which reply.get() would otherwise wait.
  auto deny = post("/admin/api/prompts/resolve", nlohmann::json{{"prompt_id", id}, {"policy", "deny"}}.dump());
  EXPECT_EQ(deny.status, 204) << deny.body;
  EXPECT_EQ(reply.get().status, 403);
  EXPECT_EQ(log().find(pin), std::string::npos) << "PIN logged";
  int st = testing::Terminate(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// `quorvance bridge` with any other word runs the helper program in its
// place.
TEST(BridgeCommand, LauncherFindsTheHelper) {
  BridgeHome home;
  base::TempDir bin;
  const std::string script = bin.Join("quorvance-fido-bridge");
  // The script writes its own path, its arguments and its pid to standard error, because that is
  // the stream Spawn puts into the file read below.
  ASSERT_TRUE(
      base::WriteFileAtomic(script, "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; echo pid=$$; } >&2\n", 0755));
  auto env = home.Env();
  env["PATH"] = bin.path() + ":/usr/bin:/bin";
  const std::string out = home.dir.Join("launched");
  pid_t pid = testing::Spawn({testing::kBinary, "bridge", "--listen-tcp", "x"}, env, out);
  int st = testing::WaitExit(pid, 60s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The pid has to be the one Spawn returned: the launcher replaces itself with the helper by
  // exec. A child process would have another number, and signals sent to the launcher would miss
  // the helper.
  EXPECT_EQ(base::ReadFile(out).value_or(""), script + "\n--listen-tcp\nx\npid=" + std::to_string(pid) + "\n")
      << "the helper took the launcher's place";

  // Neither on the path nor beside the binary: the hint, and no installer
  // piped into a shell.
  auto none = bridgeCmd(home, {}, "", {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.err.starts_with("quorvance-fido-bridge not found in PATH or next to the quorvance binary\n\n"
                                   "Install it via:\n  download "))
      << none.err;
  EXPECT_NE(none.err.find("/quorvance-fido-bridge-linux-"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("SHA-256"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("| sh"), std::string::npos) << none.err;

  // Beside the executable when not on the path. A hard link, in the build
  // directory so that it is on the binary's file system: the running
  // executable's own directory is where the helper is looked for.
  std::string tmpl = std::string(QV_BINARY_DIR) + "/bridge-beside-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer, and `tmpl`
  // names the new directory from here on.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  // Removes the directory on every way out, including a failed ASSERT, which returns from the test
  // early. The directory lies in the build tree, where nothing else would clear it up.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmpl};
  const std::string exe = tmpl + "/quorvance";
  ASSERT_EQ(::link(testing::kBinary.c_str(), exe.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(base::WriteFileAtomic(tmpl + "/quorvance-fido-bridge", "#!/bin/sh\necho beside \"$@\"\n", 0755));
  auto besides = base::RunProcess(base::RunOptions{
      .argv = {exe, "bridge"}, .env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, .timeout = 60s});
  ASSERT_TRUE(besides);
  EXPECT_EQ(besides->out, "beside\n") << besides->err;
}

TEST(BridgeCommand, FingerprintAndPeers) {
  // No identity: refused, nothing made.
  {
    BridgeHome none(false);
    auto r = bridgeCmd(none, {"fingerprint", "--short"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("quorvance bridge fingerprint: load identity at " + none.State("transport-identity")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(run `quorvance bridge pair` first)"), std::string::npos);
    // State("") is the bridge's state directory itself. A command that only reads must not create
    // even that.
    EXPECT_FALSE(base::FileExists(none.State("")));
    EXPECT_EQ(bridgeCmd(none, {"fingerprint", "--short=maybe"}).exit_code, 2);
  }
  BridgeHome home;
  const std::string fp = transport::peers::Fingerprint(home.id.public_key);
  auto full = bridgeCmd(home, {"fingerprint"});
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.out, "Bridge transport identity\n  path:               " + home.State("transport-identity") +
                          "\n  on-disk state:      PLAINTEXT (64 bytes)\n  short fingerprint:  " + fp.substr(0, 16) +
                          "\n  full fingerprint:   " + fp +
                          "\n\nCompare this against the daemon's `peers.yaml` to confirm the bridge\nyou're starting is "
                          "the one the daemon has pinned. If the daemon shows\na different fingerprint, you need to "
                          "re-pair.\n");

  // Two pins whose fingerprints share nothing, one bridge among them.
  const std::string ka(32, 'a'), kb(32, 'b');
  // The label carries a terminal control sequence that would clear the screen if printed raw. The
  // listing below must show it as the visible text \x1b[2J.
  home.PinDaemon("alpha\x1b[2J", ka);
  {
    auto s = transport::peers::Store::Open(home.State("peers.yaml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "bridge", .label = "lap", .pubkey = kb}));
  }
  const std::string fa = transport::peers::Fingerprint(ka), fb = transport::peers::Fingerprint(kb);
  // The first eight digits in upper case must match no pin, which shows that prefixes are compared
  // exactly, letter case included.
  std::string upper = fa.substr(0, 8);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The cases share one home and run in order, so their sequence counts: `list` comes before the
  // last `revoke`, which removes the "lap" pin that the listing expects.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;  // err: contained
  } cases[] = {
      {{"peers"}, 2, "", "quorvance bridge peers: missing subcommand\nusage: quorvance bridge peers list | revoke "
                         "<fingerprint>\n"},
      {{"peers", "what"}, 2, "", "quorvance bridge peers: unknown subcommand \"what\"\n"},
      {{"peers", "revoke"}, 2, "", "quorvance bridge peers revoke: missing fingerprint argument\n"},
      {{"peers", "revoke", ""}, 1, "", "quorvance bridge peers revoke: peers: empty fingerprint prefix\n"},
      {{"peers", "revoke", upper}, 1, "", "quorvance bridge peers revoke: peers: no peer with fingerprint prefix"},
      {{"peers", "revoke", "0000000000"}, 1, "", "no peer with fingerprint prefix \"0000000000\""},
      {{"peers", "list"}, 0, "", ""},
      {{"peers", "revoke", fb.substr(0, 6)}, 0, "Removed pinned peer matching \"" + fb.substr(0, 6) + "\".\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = bridgeCmd(home, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty `out` means that the output is not compared here; the listing has its own check
    // below. An empty `err` is contained in any text, so that check passes by itself.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.args == std::vector<std::string>{"peers", "list"}) {
      // Matches the whole output and not a part, so a third pin or a stray line would fail. The
      // date and time are matched by shape only.
      EXPECT_TRUE(std::regex_match(
          r.out, std::regex("Pinned daemons \\(" + home.State("peers.yaml") + "\\):\n\n  " + fa.substr(0, 16) +
                            "\tdaemon\talpha\\\\x1b\\[2J\tadded=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n  " + fb.substr(0, 16) +
                            "\tbridge\tlap\tadded=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n")))
          << r.out;
    }
  }
  // A prefix shared by two pins is refused (of 17 keys, two fingerprints
  // share their first digit).
  BridgeHome two;
  std::map<char, std::string> by_first;
  std::string shared;
  // Tries keys of 32 equal bytes, "aaa…", "bbb…" and so on, remembering one key for each first
  // digit. With 16 possible digits the seventeenth key, "qqq…", must repeat one at the latest, so
  // the loop ends. The earlier key and the present one are then pinned, and their common digit is
  // the ambiguous prefix.
  for (char fill = 'a'; shared.empty(); fill++) {
    std::string k(32, fill);
    char first = transport::peers::Fingerprint(k)[0];
    if (by_first.contains(first)) {
      two.PinDaemon("x", by_first[first]);
      two.PinDaemon("y", k);
      shared = std::string(1, first);
    }
    by_first[first] = k;
  }
  auto amb = bridgeCmd(two, {"peers", "revoke", shared});
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_NE(amb.err.find("matches multiple peers — be more specific"), std::string::npos) << amb.err;
  auto all = bridgeCmd(two, {"peers", "list"});
  // Both pins must still be there: an ambiguous prefix removes neither of them, not even the first
  // that matches.
  EXPECT_EQ(countOf(all.out, "\tdaemon\t"), 2u);
  // The temporary home lives until the end of this statement, so its directory still exists while
  // the command runs.
  auto empty = bridgeCmd(BridgeHome(false), {"peers", "list"});
  EXPECT_EQ(empty.out, "No daemons pinned. Run `quorvance bridge pair` and paste a daemon token to pair one.\n");
}

}  // namespace
}  // namespace quorvance::it_bridge_pair

#include "audit/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "crypto/crypto.h"

// What a power cut would leave: this program's fsync and fdatasync stand in
// for the C library's, pass through to the kernel and note how much of each
// file was on disk when the call began (and when each folder was synced), so
// a test can cut a file back to what a sync covered. A failure can be forced.
namespace synced {
std::mutex mu;
std::map<ino_t, off_t> size_on_disk;  // guarded by mu
std::map<ino_t, uint64_t> folder_synced_at;  // guarded by mu; at the tick of its last sync
uint64_t ticks = 0;  // guarded by mu
std::atomic<int> fail_with{0};  // an errno to fail every sync with; 0 passes them through

int record(int fd, long call) {
  if (int e = fail_with.load(); e != 0) {
    errno = e;
    return -1;
  }
  struct stat sb {};
  bool known = ::fstat(fd, &sb) == 0;
  int rc = static_cast<int>(::syscall(call, fd));
  if (rc == 0 && known) {
    std::lock_guard lock(mu);
    ++ticks;
    if (S_ISDIR(sb.st_mode)) {
      folder_synced_at[sb.st_ino] = ticks;
    } else {
      size_on_disk[sb.st_ino] = std::max(size_on_disk[sb.st_ino], sb.st_size);
    }
  }
  return rc;
}

uint64_t now() {
  std::lock_guard lock(mu);
  return ticks;
}

// The bytes of path a power cut leaves, for a file created after tick
// `created`: none unless its folder was synced since, else the prefix a sync
// covered.
std::string afterPowerCut(const std::string& path, uint64_t created) {
  struct stat file {}, folder {};
  if (::stat(path.c_str(), &file) != 0) return {};
  if (::stat(std::filesystem::path(path).parent_path().c_str(), &folder) != 0) return {};
  std::string data = quorvance::base::ReadFile(path).value_or("");
  std::lock_guard lock(mu);
  auto dir = folder_synced_at.find(folder.st_ino);
  if (dir == folder_synced_at.end() || dir->second <= created) return {};
  auto it = size_on_disk.find(file.st_ino);
  return it == size_on_disk.end() ? std::string() : data.substr(0, std::min<size_t>(data.size(), it->second));
}
}  // namespace synced

extern "C" int fdatasync(int fd) { return synced::record(fd, SYS_fdatasync); }
extern "C" int fsync(int fd) { return synced::record(fd, SYS_fsync); }

namespace quorvance::audit {
namespace {

std::vector<std::string> lines(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.has_value());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data->size()) {
    size_t nl = data->find('\n', start);
    if (nl == std::string::npos) nl = data->size();
    out.push_back(data->substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& ls, std::string_view extra = "") {
  std::string data;
  for (auto& l : ls) data += l + "\n";
  data += extra;
  ASSERT_TRUE(base::WriteFileAtomic(path, data));
}

Entry entry(std::string kind, std::string reason = "") {
  Entry e;
  e.kind = std::move(kind);
  e.reason = std::move(reason);
  return e;
}

// While it lives, writes stop at `bytes` of file size, and SIGXFSZ is
// ignored so that a write past it fails instead of ending the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uintmax_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &old_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction old_ {};
  rlimit saved_{};
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = crypto::Ed25519Generate().private_key;
    path_ = dir_.Join("audit.log");
  }
  std::unique_ptr<Log> open(const base::Logger& logger = base::Logger()) {
    auto log = Log::Open(path_, key_, logger);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    return log ? std::move(*log) : nullptr;
  }
  void appendN(int n, std::string_view kind = "k") {
    auto log = open();
    for (int i = 0; i < n; i++) ASSERT_TRUE(log->Append(entry(std::string(kind) + std::to_string(i))));
    ASSERT_TRUE(log->Close());
  }
  // The same entries in one append: one write and one sync for a long log.
  void appendTogether(int n, std::string_view kind = "k") {
    auto log = open();
    std::vector<Entry> es;
    for (int i = 0; i < n; i++) es.push_back(entry(std::string(kind) + std::to_string(i)));
    ASSERT_TRUE(log->AppendAll(std::move(es)));
    ASSERT_TRUE(log->Close());
  }

  base::TempDir dir_;
  std::string key_;
  std::string path_;
};

// Checks the file the way an outside verifier would: from the raw lines, with
// no use of the package's own encoder.
void independentCheck(const std::string& path) {
  auto pub = base::ReadFile(path + ".pub");
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 32u);
  static const std::regex kTail(R"re(,"hash":"([0-9a-f]{64})","sig":"([A-Za-z0-9+/]{86}==)"\}$)re");
  static const std::regex kPrev(R"re("prev_hash":"([0-9a-f]*)")re");
  std::string prev;
  uint64_t seq = 0;
  for (const auto& line : lines(path)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kTail)) << line;
    std::string hash = m[1], sig = m[2];
    std::string unsigned_text = line.substr(0, m.position(0)) + ",\"hash\":\"\",\"sig\":\"\"}";
    EXPECT_EQ(crypto::Sha256Hex(unsigned_text), hash) << line;
    auto raw = base::Base64Decode(sig);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(crypto::Ed25519Verify(*pub, hash, *raw)) << line;
    ASSERT_TRUE(std::regex_search(line, m, kPrev));
    EXPECT_EQ(m[1], prev);
    EXPECT_EQ(line.rfind("{\"seq\":" + std::to_string(++seq) + ",\"at\":\"", 0), 0u) << line;
    prev = hash;
  }
}

TEST_F(LogTest, WritesCanonicalChainedSignedLines) {
  auto log = open();
  std::vector<Entry> committed;
  std::string hook_pub;
  log->SetSink([&](const Entry& e, const std::string& pub) {
    committed.push_back(e);
    hook_pub = pub;
  });
  ASSERT_TRUE(log->Append(entry("approved.once")));
  Entry full = entry("trust.add", "a<b>&c\td\xE2\x80\xA8" "e\"\\\x01");
  full.agent_id = "agent-1";
  full.scope = "file.write";
  full.target = "/tmp/x";
  full.auth_kind = "hardware-key";
  full.actor = FormatActor("alice", "m1");
  full.pid = 42;
  full.binary_hash = "ab";
  full.session_id = "s1";
  full.session_label = "lbl";
  full.seq = 99;  // replaced by the log
  full.hash = "forged";
  ASSERT_TRUE(log->Append(full));
  ASSERT_TRUE(log->Append(entry("bad.utf8", "x\xff\xfey")));
  log->SetSink(nullptr);
  ASSERT_TRUE(log->Append(entry("after.hook")));
  ASSERT_TRUE(log->Close());

  auto ls = lines(path_);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      ls[0], std::regex(R"re(\{"seq":1,"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z","kind":"approved.once","agent_id":"","prev_hash":"","hash":"[0-9a-f]{64}","sig":"[^"]{88}"\})re")))
      << ls[0];
  EXPECT_NE(ls[1].find(R"("kind":"trust.add","agent_id":"agent-1","scope":"file.write","target":"/tmp/x",)"
                       R"("reason":"a\u003cb\u003e\u0026c\td\u2028e\"\\\u0001","auth_kind":"hardware-key",)"
                       R"("actor":"alice:m1","pid":42,"binary_hash":"ab","session_id":"s1","session_label":"lbl",)"
                       R"("prev_hash":")"),
            std::string::npos)
      << ls[1];
  independentCheck(path_);
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 4u);

  ASSERT_EQ(committed.size(), 3u);
  EXPECT_EQ(committed[1].seq, 2u);
  EXPECT_EQ(committed[1].hash, EntryHash(committed[1]));
  EXPECT_EQ(committed[1].prev_hash, committed[0].hash);
  EXPECT_EQ(EncodeEntry(committed[1]), ls[1]);
  EXPECT_EQ(hook_pub, key_.substr(32));

  // Every line decodes back to the text that was hashed.
  auto all = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_TRUE(all.status);
  ASSERT_EQ(all.entries.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(EncodeEntry(all.entries[i]), ls[i]);
}

TEST_F(LogTest, ResumesChainAfterReopenAndAcrossThreads) {
  appendN(3);
  auto third = lines(path_)[2];
  {
    auto log = open();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; i++) EXPECT_TRUE(log->Append(entry("concurrent")));
      });
    }
  }
  auto ls = lines(path_);
  ASSERT_EQ(ls.size(), 103u);
  auto e4 = Read(path_, std::nullopt, std::nullopt, [](const Entry& e) { return e.seq == 4; }, 0);
  ASSERT_EQ(e4.entries.size(), 1u);
  EXPECT_NE(third.find("\"hash\":\"" + e4.entries[0].prev_hash + "\""), std::string::npos);
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 103u);
}

// The hook runs outside the lock that orders appends, so this checks what
// the sinks rely on: hooks see every entry in sequence order, one at a time,
// and a replaced hook is neither running nor called once SetSink returns.
TEST_F(LogTest, HooksRunInSequenceOrderOneAtATimeAcrossThreads) {
  auto log = open();
  std::mutex mu;
  std::vector<uint64_t> seen;  // guarded by mu
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> first_retired{false};
  std::atomic<int> late_calls{0};
  auto hook = [&](bool first) {
    return [&, first](const Entry& e, const std::string&) {
      if (inside.fetch_add(1) != 0) overlaps++;
      if (first && first_retired) late_calls++;
      {
        std::lock_guard lock(mu);
        seen.push_back(e.seq);
      }
      std::this_thread::yield();  // widens any window for a second hook call
      inside.fetch_sub(1);
    };
  };
  log->SetSink(hook(true));
  constexpr int kThreads = 8, kPerThread = 100;
  std::atomic<int> appended{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; i++) {
          EXPECT_TRUE(log->Append(entry("concurrent")));
          appended++;
        }
      });
    }
    // Swap the hook mid-stream.
    while (appended < kThreads * kPerThread / 2) std::this_thread::yield();
    log->SetSink(hook(false));
    first_retired = true;
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(late_calls, 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], i + 1);
}

TEST_F(LogTest, OpenRejectsBadKeyAndAppendAfterCloseFails) {
  auto bad = Log::Open(path_, key_.substr(0, 32));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "audit: signKey wrong size (32, want 64)");
  auto log = open();
  ASSERT_TRUE(log->Close());
  EXPECT_FALSE(log->Append(entry("late")));
  EXPECT_EQ(lines(path_).size(), 0u);
}

TEST_F(LogTest, OpenRefusesAKeyThatDidNotSignTheLog) {
  appendN(2);
  auto pub = *base::ReadFile(path_ + ".pub");
  auto other = crypto::Ed25519Generate();
  auto r = Log::Open(path_, other.private_key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is signed with a different key"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(path_ + ".pub"), pub);  // history stays verifiable
  EXPECT_TRUE(Verify(path_).status);
  EXPECT_TRUE(Log::Open(path_, key_).has_value());
}

TEST_F(LogTest, VerifyFindsTamperingAtTheRightEntry) {
  appendN(4);
  const auto orig = lines(path_);
  auto other = crypto::Ed25519Generate();
  struct Case {
    const char* name;
    std::function<void()> damage;
    uint64_t last_good;
    std::string message;  // prefix of the error
    int64_t torn_tail = 0;
  };
  auto withLines = [&](std::function<void(std::vector<std::string>&)> f) {
    return [&, f] {
      auto ls = orig;
      f(ls);
      writeLines(path_, ls);
    };
  };
  std::vector<Case> cases = {
      {"altered kind", withLines([](auto& ls) { ls[1].replace(ls[1].find("\"k1\""), 4, "\"k9\""); }), 1,
       "seq=2: hash mismatch (entry tampered)"},
      {"swapped lines", withLines([](auto& ls) { std::swap(ls[1], ls[2]); }), 1,
       "seq=3: expected 2 (entry gap or reorder)"},
      {"deleted line", withLines([](auto& ls) { ls.erase(ls.begin() + 1); }), 1,
       "seq=3: expected 2 (entry gap or reorder)"},
      {"other pub key", [&] { ASSERT_TRUE(base::WriteFileAtomic(path_ + ".pub", other.public_key, 0644)); }, 0,
       "seq=1: invalid signature (entry tampered or signed with a different key)"},
      // A torn last line is a tail the next open sets aside; everything
      // before it is checked. Damage with whole lines after it is no tear.
      {"torn last line", withLines([](auto& ls) { ls[3].resize(40); }), 3, "", 41},
      {"torn line before the last", withLines([](auto& ls) { ls[2].resize(40); }), 2, "decode entry after seq=2: "},
      {"torn last line after tampering", withLines([](auto& ls) {
         ls[1].replace(ls[1].find("\"k1\""), 4, "\"k9\"");
         ls[3].resize(40);
       }),
       1, "seq=2: hash mismatch (entry tampered)"},
      {"empty log", withLines([](auto& ls) { ls.clear(); }), 0, ""},
      {"missing log", [&] { std::filesystem::remove(path_); }, 0, "open audit log: "},
      {"missing pub", [&] { std::filesystem::remove(path_ + ".pub"); }, 0, "load audit pubkey: "},
  };
  const auto pub = *base::ReadFile(path_ + ".pub");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeLines(path_, orig);
    ASSERT_TRUE(base::WriteFileAtomic(path_ + ".pub", pub, 0644));
    c.damage();
    auto v = Verify(path_);
    EXPECT_EQ(v.last_good, c.last_good);
    EXPECT_EQ(v.torn_tail, c.torn_tail);
    if (c.message.empty()) {
      EXPECT_TRUE(v.status);
    } else {
      ASSERT_FALSE(v.status);
      EXPECT_EQ(v.status.error().message().rfind(c.message, 0), 0u) << v.status.error().message();
    }
  }
}

// Every line must be exactly the canonical text that was signed: a line that
// decodes to a valid entry but carries other bytes is reported at that line.
TEST_F(LogTest, VerifyRequiresCanonicalLines) {
  {
    auto log = open();
    for (int i = 0; i < 4; i++) {
      Entry e = entry("k" + std::to_string(i));
      e.target = "/bin/t" + std::to_string(i);
      ASSERT_TRUE(log->Append(e));
    }
  }
  const auto orig = lines(path_);
  ASSERT_EQ(orig.size(), 4u);
  auto inject = [](std::string line, std::string_view before, std::string_view text) {
    return line.insert(line.find(before), text);
  };
  struct Case {
    const char* name;
    std::function<std::string()> file;
    uint64_t last_good;
    std::string message;
  };
  auto join = [](const std::vector<std::string>& ls, std::string_view sep = "\n") {
    std::string out;
    for (auto& l : ls) out += l + std::string(sep);
    return out;
  };
  const Case cases[] = {
      {"unknown member", [&] { auto ls = orig; ls[1] = inject(ls[1], ",\"prev_hash\"", ",\"note\":\"x\""); return join(ls); },
       1, "line 2 is not in canonical form"},
      {"duplicated member before the real one",
       [&] { auto ls = orig; ls[2] = inject(ls[2], "\"target\"", "\"target\":\"FORGED\","); return join(ls); }, 2,
       "line 3 is not in canonical form"},
      {"CRLF line ends", [&] { return join(orig, "\r\n"); }, 0, "line 1 is not in canonical form"},
      {"blank line between entries", [&] { auto ls = orig; ls.insert(ls.begin() + 2, ""); return join(ls); }, 2,
       "line 3 is not in canonical form"},
      {"blank line at the end", [&] { return join(orig) + "\n"; }, 4, "line 5 is not in canonical form"},
      {"blank first line", [&] { return "\n" + join(orig); }, 0, "line 1 is not in canonical form"},
      {"no final line feed", [&] { auto t = join(orig); t.pop_back(); return t; }, 3,
       "line 4 is not in canonical form"},
      {"blank after a value", [&] { auto ls = orig; ls[0] += " "; return join(ls); }, 0,
       "line 1 is not in canonical form"},
      {"two entries on one line", [&] { return orig[0] + orig[1] + "\n" + orig[2] + "\n"; }, 0,
       "line 1 is not in canonical form"},
      {"white space inside the object",
       [&] { auto ls = orig; ls[3] = inject(ls[3], "\"kind\"", " "); return join(ls); }, 3,
       "line 4 is not in canonical form"},
      {"escaped where plain text is canonical",
       [&] { auto ls = orig; ls[1].replace(ls[1].find("/bin/t1"), 1, "\\u002f"); return join(ls); }, 1,
       "line 2 is not in canonical form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path_, c.file()));
    auto v = Verify(path_);
    EXPECT_EQ(v.last_good, c.last_good);
    ASSERT_FALSE(v.status);
    EXPECT_EQ(v.status.error().message(), c.message);
    // Migration checks the same way and re-signs nothing.
    const auto before = *base::ReadFile(path_);
    auto m = MigrateKey(path_, key_, crypto::Ed25519Generate().private_key);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find(c.message), std::string::npos) << m.error().message();
    EXPECT_EQ(*base::ReadFile(path_), before);
  }
  ASSERT_TRUE(base::WriteFileAtomic(path_, join(orig)));
  EXPECT_EQ(Verify(path_).last_good, 4u);
  EXPECT_TRUE(Verify(path_).status);
}

// Open resumes only from a last line that is exactly what was signed; a log
// it cannot resume is left untouched for MoveAside, which keeps it verifiable.
TEST_F(LogTest, OpenResumesOnlyAVerifiableLastLineAndMoveAsideKeepsTheOldChain) {
  appendN(3);
  const auto orig = lines(path_);
  const auto pub = *base::ReadFile(path_ + ".pub");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string key;
    std::string message;  // suffix of the error
  };
  auto withLast = [&](std::function<void(std::string&)> f) {
    return [&, f] {
      auto ls = orig;
      f(ls.back());
      writeLines(path_, ls);
    };
  };
  const std::string other = crypto::Ed25519Generate().private_key;
  const Case cases[] = {
      {"signed with another key", [&] { writeLines(path_, orig); }, other,
       "is signed with a different key; migrate it to this key first"},
      {"unknown member on the last line",
       withLast([](std::string& l) { l.insert(l.find(",\"prev_hash\""), ",\"x\":1"); }), key_,
       ": last line is not in canonical form"},
      {"CR before the last line feed", withLast([](std::string& l) { l += "\r"; }), key_,
       ": last line is not in canonical form"},
      {"last entry altered, signature kept", withLast([](std::string& l) { l.replace(l.find("\"k2\""), 4, "\"k7\""); }),
       key_, ": last entry does not match its hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    ASSERT_TRUE(base::WriteFileAtomic(path_ + ".pub", pub, 0644));
    const auto before = *base::ReadFile(path_);
    auto r = Log::Open(path_, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNotResumable));
    const auto& msg = r.error().message();
    EXPECT_TRUE(msg.ends_with(c.message)) << msg;
    EXPECT_EQ(*base::ReadFile(path_), before);
    EXPECT_EQ(*base::ReadFile(path_ + ".pub"), pub);
  }

  // Moved aside twice in the same second: distinct names, each with the key
  // that verifies it; the place is then free for a new chain.
  std::vector<std::string> moved;
  for (int i = 0; i < 2; i++) {
    writeLines(path_, orig);
    ASSERT_TRUE(base::WriteFileAtomic(path_ + ".pub", pub, 0644));
    auto to = MoveAside(path_);
    ASSERT_TRUE(to) << to.error().message();
    EXPECT_TRUE(std::regex_match(*to, std::regex(std::regex_replace(path_, std::regex("\\."), "\\.") +
                                                 R"(\.[0-9]{10,}(-1)?)")))
        << *to;
    EXPECT_FALSE(base::FileExists(path_));
    auto v = Verify(*to);
    EXPECT_TRUE(v.status) << v.status.error().message();
    EXPECT_EQ(v.last_good, 3u);
    moved.push_back(*to);
  }
  EXPECT_NE(moved[0], moved[1]);
  key_ = other;
  appendN(2);
  EXPECT_EQ(Verify(path_).last_good, 2u);
  EXPECT_EQ(Verify(moved[0]).last_good, 3u);
}

TEST_F(LogTest, OpenRefusesASymbolicLink) {
  const std::string victim = dir_.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, ""));
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  auto r = Log::Open(path_, key_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("open " + path_ + ": refusing a symbolic link"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(*base::ReadFile(victim), "");
  EXPECT_FALSE(base::FileExists(path_ + ".pub"));
}

// Long enough that signatures are checked in parallel batches: the first
// failure in file order must still win.
TEST_F(LogTest, VerifyReportsFirstFailureInLongLog) {
  appendTogether(1500);
  const auto orig = lines(path_);
  auto sigOf = [](const std::string& line) { return line.substr(line.find(",\"sig\":")); };
  auto badSig = [&](std::vector<std::string>& ls, size_t i) {
    ls[i] = ls[i].substr(0, ls[i].find(",\"sig\":")) + sigOf(ls[i + 1]);
  };
  // Alters the value of kind (the line stays canonical, so the hash catches it).
  auto badKind = [](std::vector<std::string>& ls, size_t i) { ls[i].replace(ls[i].find("\"kind\":\"k") + 8, 1, "x"); };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> damage;
    uint64_t last_good;
    std::string message;
  };
  const Case cases[] = {
      {"signature before hash", [&](auto& ls) { badSig(ls, 699); badKind(ls, 899); }, 699,
       "seq=700: invalid signature (entry tampered or signed with a different key)"},
      {"hash before signature", [&](auto& ls) { badKind(ls, 600); badSig(ls, 1200); }, 600,
       "seq=601: hash mismatch (entry tampered)"},
      {"signature in last batch", [&](auto& ls) { badSig(ls, 1498); }, 1498,
       "seq=1499: invalid signature (entry tampered or signed with a different key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ls = orig;
    c.damage(ls);
    writeLines(path_, ls);
    auto v = Verify(path_);
    EXPECT_EQ(v.last_good, c.last_good);
    ASSERT_FALSE(v.status);
    EXPECT_EQ(v.status.error().message(), c.message);
  }
  writeLines(path_, orig);
  EXPECT_EQ(Verify(path_).last_good, 1500u);
}

TEST_F(LogTest, OpenMovesTornTailAsideAndContinues) {
  appendN(3);
  const std::string torn = "{\"seq\":4,\"at\":\"2026-";
  auto whole = *base::ReadFile(path_);
  ASSERT_TRUE(base::WriteFileAtomic(path_, whole + torn));
  auto sink = std::make_shared<base::MemoryLogSink>();
  {
    auto log = open(base::Logger(sink, base::Level::kDebug));
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Append(entry("after.tear")));
  }
  EXPECT_TRUE(sink->Contains("torn"));
  auto ls = lines(path_);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[3].rfind("{\"seq\":4,", 0), 0u);
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 4u);
  std::vector<std::string> moved;
  for (auto& f : std::filesystem::directory_iterator(dir_.path())) {
    if (f.path().filename().string().rfind("audit.log.torn-", 0) == 0) moved.push_back(f.path());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(*base::ReadFile(moved[0]), torn);
}

TEST_F(LogTest, OpenRefusesDamageBeforeTheLastLine) {
  appendN(2);
  auto ls = lines(path_);
  writeLines(path_, {ls[0], "{\"seq\":2,garbage", ls[1]});
  auto before = *base::ReadFile(path_);
  auto log = Log::Open(path_, key_);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message().rfind("scan existing audit log: entry after seq=1 cannot be read: ", 0), 0u)
      << log.error().message();
  EXPECT_TRUE(log.error().Is(kErrDamaged));
  EXPECT_EQ(*base::ReadFile(path_), before);
}

// A write that stops part-way leaves the chain where it was; the failures
// are counted and logged (once for a run of them), the log reports itself
// unhealthy, and the next entry written is preceded by one that says how
// many went unrecorded since when and why.
TEST_F(LogTest, FailedWritesAreCountedAndTheNextEntryNamesTheGap) {
  auto logs = std::make_shared<base::MemoryLogSink>();
  auto count = [&](std::string_view msg) {
    auto ls = logs->Lines();
    return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(msg) != std::string::npos; });
  };
  auto opened = Log::Open(path_, key_, base::Logger(logs, base::Level::kDebug));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& log = *opened;
  ASSERT_TRUE(log->Append(entry("first")));
  EXPECT_EQ(log->Health().unrecorded, 0u);
  auto size = std::filesystem::file_size(path_);

  // A file-size limit just above the current size makes each next line's
  // write stop part-way.
  {
    FileSizeLimit limit(size + 50);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(log->Append(entry("too.big", std::string(300, 'x'))));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  auto h = log->Health();
  EXPECT_EQ(h.unrecorded, 3u);
  EXPECT_EQ(h.error, "write audit log: File too large");
  // Which file, and which file system to free.
  EXPECT_EQ(h.path, path_);
  EXPECT_FALSE(h.filesystem.empty());
  EXPECT_TRUE(h.filesystem == "/" || path_.starts_with(h.filesystem + "/")) << h.filesystem;
  EXPECT_EQ(count("audit append failed; entries go unrecorded until the log can be written"), 1);

  // The gap and the entry after it go out together or not at all.
  {
    FileSizeLimit limit(size + 700);
    EXPECT_FALSE(log->Append(entry("second", std::string(300, 'x'))));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_EQ(log->Health().unrecorded, 4u);

  ASSERT_TRUE(log->Append(entry("second")));
  EXPECT_EQ(log->Health().unrecorded, 0u);
  EXPECT_EQ(count("audit appends resumed"), 1);
  ASSERT_TRUE(log->Close());
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 3u);
  auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].kind, "audit.gap");
  EXPECT_TRUE(std::regex_match(r.entries[1].reason,
                               std::regex("4 entries not recorded since 20[0-9-]+T[0-9:.]+Z: write audit log: File "
                                          "too large")))
      << r.entries[1].reason;
  EXPECT_EQ(r.entries[2].kind, "second");
}

// Entries appended together stand or fall together: a write with room for
// only some of their lines records none of them, and the gap after names
// them all; with room they are chained in order.
TEST_F(LogTest, EntriesAppendedTogetherAreAllRecordedOrNone) {
  auto log = open();
  ASSERT_TRUE(log->Append(entry("first")));
  const auto size = std::filesystem::file_size(path_);
  auto three = [] {
    std::vector<Entry> es;
    for (const char* k : {"member.enrolled", "member.removed", "machine.added"}) es.push_back(entry(k, "push"));
    return es;
  };
  {
    FileSizeLimit limit(size + 700);  // room for about one line
    EXPECT_FALSE(log->AppendAll(three()));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_EQ(log->Health().unrecorded, 3u);
  ASSERT_TRUE(log->AppendAll(three()));
  ASSERT_TRUE(log->Close());
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  std::vector<std::string> kinds;
  for (const auto& e : r.entries) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"first", "audit.gap", "member.enrolled", "member.removed",
                                             "machine.added"}));
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_TRUE(r.entries[1].reason.starts_with("3 entries not recorded since ")) << r.entries[1].reason;
}

// Appends from many threads against a write that stops part-way: the log
// keeps exactly the entries whose whole line went out, and those alone are
// reported appended and handed to the hook, in order.
TEST_F(LogTest, ConcurrentAppendsAtAFailingWriteKeepExactlyTheReportedEntries) {
  auto log = open();
  ASSERT_TRUE(log->Append(entry("first")));
  std::mutex mu;
  std::vector<uint64_t> hooked;  // guarded by mu
  std::set<std::string> reported;  // reasons of the appends that succeeded; guarded by mu
  log->SetSink([&](Entry&& e, const std::string&) {
    std::lock_guard lock(mu);
    hooked.push_back(e.seq);
  });

  constexpr int kThreads = 8, kPerThread = 10;
  int failed = 0;
  {
    FileSizeLimit limit(std::filesystem::file_size(path_) + 20 * 400 + 123);  // about 20 lines, the last cut
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          std::string reason = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(200, 'x');
          bool ok = log->Append(entry("concurrent", reason)).has_value();
          std::lock_guard lock(mu);
          if (ok) {
            reported.insert(reason);
          } else {
            failed++;
          }
        }
      });
    }
  }
  ASSERT_TRUE(log->Append(entry("after")));
  ASSERT_TRUE(log->Close());

  EXPECT_GT(failed, 0);
  EXPECT_GT(reported.size(), 0u);
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  // "first", the reported ones, the gap's own entry and "after".
  EXPECT_EQ(v.last_good, reported.size() + 3);
  auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.entries.size(), reported.size() + 3);
  std::set<std::string> in_file;
  for (size_t i = 1; i + 2 < r.entries.size(); i++) in_file.insert(r.entries[i].reason);
  EXPECT_EQ(in_file, reported);
  EXPECT_EQ(r.entries[r.entries.size() - 2].kind, "audit.gap");
  EXPECT_TRUE(r.entries[r.entries.size() - 2].reason.starts_with(std::to_string(failed) + " entries not recorded since "))
      << r.entries[r.entries.size() - 2].reason;
  std::lock_guard lock(mu);
  ASSERT_EQ(hooked.size(), reported.size() + 2);  // and the gap and "after"
  for (size_t i = 0; i < hooked.size(); i++) EXPECT_EQ(hooked[i], i + 2);
}

// Every append reported done is on disk: a power cut right after the last
// answer, with the writer frozen, leaves each of them in a log that verifies.
TEST_F(LogTest, EveryReportedAppendSurvivesAPowerCut) {
  const uint64_t created = synced::now();
  auto log = open();
  constexpr int kThreads = 8, kPerThread = 5;
  std::mutex mu;
  std::set<std::string> reported;  // guarded by mu
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          std::string reason = "t" + std::to_string(t) + "-" + std::to_string(i);
          if (!log->Append(entry("approved.once", reason))) continue;
          std::lock_guard lock(mu);
          reported.insert(reason);
        }
      });
    }
  }
  ASSERT_EQ(reported.size(), static_cast<size_t>(kThreads * kPerThread));

  // No Close: the power goes with the log still open.
  base::TempDir after;
  const std::string copy = after.Join("audit.log");
  ASSERT_TRUE(base::WriteFileAtomic(copy, synced::afterPowerCut(path_, created)));
  ASSERT_TRUE(base::WriteFileAtomic(copy + ".pub", *base::ReadFile(path_ + ".pub")));
  auto v = Verify(copy);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, reported.size());
  std::set<std::string> kept;
  for (const auto& e : Read(copy, std::nullopt, std::nullopt, nullptr, 0).entries) kept.insert(e.reason);
  EXPECT_EQ(kept, reported);
}

// A sync that fails fails every append it was to cover and cuts their lines
// off again: the chain goes on from the last entry on disk, and the next
// entry written is preceded by one naming all that went unrecorded.
TEST_F(LogTest, AFailedSyncFailsItsAppendsAndTheNextEntryNamesThem) {
  auto log = open();
  ASSERT_TRUE(log->Append(entry("first")));
  const auto size = std::filesystem::file_size(path_);
  {
    synced::fail_with = EIO;
    struct Restore {
      ~Restore() { synced::fail_with = 0; }
    } restore;
    for (int i = 0; i < 3; i++) EXPECT_FALSE(log->Append(entry("lost")));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  auto h = log->Health();
  EXPECT_EQ(h.unrecorded, 3u);
  EXPECT_EQ(h.error, "sync audit log: Input/output error");

  ASSERT_TRUE(log->Append(entry("second")));
  ASSERT_TRUE(log->Close());
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 3u);
  auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].kind, "audit.gap");
  EXPECT_TRUE(r.entries[1].reason.starts_with("3 entries not recorded since ")) << r.entries[1].reason;
  EXPECT_EQ(r.entries[2].kind, "second");
}

// Entries refused unrecorded on a full disk are named after a restart: the
// run that failed to write them stops before any append succeeds, and the
// next open, with room again, writes the "audit.gap" naming them, whether
// the failures were writes or syncs, and whether a gap entry already took
// some of them along and failed too. A copy of the record on another file
// system holds when the one beside the mark is lost (a disk gone read-only).
TEST_F(LogTest, UnrecordedEntriesAreNamedAfterARestart) {
  struct Case {
    const char* name;
    bool sync_fails;
    bool only_the_copy;  // the record beside the mark is lost
  } cases[] = {{"write fails", false, false}, {"sync fails", true, false}, {"only the copy holds it", false, true}};
  const std::string copy = dir_.Join("run/audit-gap");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".seq");
    std::filesystem::remove(copy);
    auto openWithCopy = [&] {
      auto log = Log::Open(path_, key_, base::Logger(), c.only_the_copy ? copy : "");
      EXPECT_TRUE(log.has_value()) << log.error().message();
      return log ? std::move(*log) : nullptr;
    };
    {
      auto log = openWithCopy();
      ASSERT_TRUE(log->Append(entry("first")));
      const auto size = std::filesystem::file_size(path_);
      for (int i = 0; i < 3; i++) {
        if (c.sync_fails) {
          synced::fail_with = EIO;
          EXPECT_FALSE(log->Append(entry("denied.once")));
          synced::fail_with = 0;
        } else {
          FileSizeLimit limit(size + 50);
          EXPECT_FALSE(log->Append(entry("denied.once", std::string(300, 'x'))));
        }
      }
      ASSERT_EQ(log->Health().unrecorded, 3u);
      // The process ends without a Close, as a crash or a kill leaves it.
    }
    if (c.only_the_copy) {
      auto mark = base::ReadFile(path_ + ".seq");
      ASSERT_TRUE(mark);
      ASSERT_TRUE(base::WriteFileAtomic(path_ + ".seq", mark->substr(0, 21)));
    }
    {
      auto log = openWithCopy();
      ASSERT_NE(log, nullptr);
      EXPECT_EQ(log->Health().unrecorded, 0u);
      ASSERT_TRUE(log->Append(entry("after")));
      ASSERT_TRUE(log->Close());
    }
    // Named once: a further restart adds nothing.
    appendN(1, "again");
    auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].kind, "first");
    EXPECT_EQ(r.entries[1].kind, "audit.gap");
    const std::string error = c.sync_fails ? "sync audit log: Input/output error" : "write audit log: File too large";
    EXPECT_TRUE(std::regex_match(r.entries[1].reason,
                                 std::regex("3 entries not recorded since 20[0-9-]+T[0-9:.]+Z: " + error)))
        << r.entries[1].reason;
    EXPECT_EQ(r.entries[2].kind, "after");
    EXPECT_EQ(r.entries[3].kind, "again0");
    auto v = Verify(path_);
    EXPECT_TRUE(v.status) << v.status.error().message();
  }
}

// Entries once on disk that a reopened log no longer holds are named by an
// "audit.gap" entry before the chain goes on; a log that lost nothing is
// carried on as it is.
TEST_F(LogTest, OpenNamesEntriesTheLogOnceHeldAndLost) {
  struct Case {
    const char* name;
    size_t keep;  // lines left of five
    std::string reason;
  } cases[] = {
      {"tail cut off", 3,
       "entries 4 to 5 missing: the log ends at seq 3 but seq 5 had been written; sequence numbers from 4 are "
       "reused"},
      {"log removed", 0,
       "entries 1 to 5 missing: the log ends at seq 0 but seq 5 had been written; sequence numbers from 1 are "
       "reused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".seq");
    appendN(5);
    auto ls = lines(path_);
    ls.resize(c.keep);
    if (c.keep == 0) {
      std::filesystem::remove(path_);
    } else {
      writeLines(path_, ls);
    }
    appendN(1, "after");
    appendN(1, "again");
    auto r = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
    ASSERT_EQ(r.entries.size(), c.keep + 3);
    EXPECT_EQ(r.entries[c.keep].kind, "audit.gap");
    EXPECT_EQ(r.entries[c.keep].reason, c.reason);
    EXPECT_EQ(r.entries[c.keep + 1].kind, "after0");
    EXPECT_EQ(r.entries[c.keep + 2].kind, "again0");
    auto v = Verify(path_);
    EXPECT_TRUE(v.status) << v.status.error().message();
    EXPECT_EQ(v.last_good, c.keep + 3);
  }
}

TEST_F(LogTest, ReadHonoursBoundsFilterAndLimit) {
  appendN(12);
  auto all = Read(path_, std::nullopt, std::nullopt, nullptr, 0);
  ASSERT_TRUE(all.status);
  ASSERT_EQ(all.entries.size(), 12u);
  auto seqs = [](const ReadResult& r) {
    std::vector<uint64_t> out;
    for (auto& e : r.entries) out.push_back(e.seq);
    return out;
  };
  auto odd = [](const Entry& e) { return e.seq % 2 == 1; };
  struct Case {
    const char* name;
    std::optional<base::Time> from, to;
    Filter filter;
    int limit;
    std::vector<uint64_t> want;
  };
  std::vector<Case> cases = {
      {"limit keeps the last", {}, {}, nullptr, 5, {8, 9, 10, 11, 12}},
      {"limit above count", {}, {}, nullptr, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"bounds inclusive", all.entries[2].at, all.entries[4].at, nullptr, 0, {3, 4, 5}},
      {"filter then limit", {}, {}, odd, 2, {9, 11}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(path_, c.from, c.to, c.filter, c.limit);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(seqs(r), c.want);
  }

  auto whole = *base::ReadFile(path_);
  ASSERT_TRUE(base::WriteFileAtomic(path_, whole + "{\"seq\":13,"));
  auto torn = Read(path_, std::nullopt, std::nullopt, nullptr, 5);
  EXPECT_FALSE(torn.status);
  EXPECT_EQ(torn.entries.size(), 12u);

  auto missing = Read(dir_.Join("none.log"), std::nullopt, std::nullopt, nullptr, 0);
  EXPECT_TRUE(missing.status);
  EXPECT_TRUE(missing.entries.empty());
}

TEST_F(LogTest, ReadFromOffsetTails) {
  appendN(3);
  auto ls = lines(path_);
  const int64_t end1 = static_cast<int64_t>(ls[0].size());
  const int64_t end2 = end1 + 1 + static_cast<int64_t>(ls[1].size());
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path_));

  auto r = ReadFromOffset(path_, 0, 1);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].seq, 1u);
  EXPECT_EQ(r.next_offset, end1);
  r = ReadFromOffset(path_, r.next_offset, 1);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].seq, 2u);
  EXPECT_EQ(r.next_offset, end2);
  r = ReadFromOffset(path_, end2, 0);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.next_offset, size - 1);

  r = ReadFromOffset(path_, size + 100, 0);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.next_offset, size + 100);
  EXPECT_TRUE(r.status);

  // A line still being written is left for the next call.
  auto whole = *base::ReadFile(path_);
  ASSERT_TRUE(base::WriteFileAtomic(path_, whole + ls[0].substr(0, 30)));
  r = ReadFromOffset(path_, end2, 0);
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.next_offset, size - 1);
  EXPECT_TRUE(r.status);

  r = ReadFromOffset(dir_.Join("none.log"), 7, 0);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.next_offset, 7);
}

TEST_F(LogTest, MigrateKeyResignsOrLeavesLogAlone) {
  appendN(3);
  auto before = *base::ReadFile(path_);
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("before.log"), before));
  auto next = crypto::Ed25519Generate().private_key;

  auto wrong = MigrateKey(path_, crypto::Ed25519Generate().private_key, next);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "audit migrate: existing log fails verify under oldKey: seq=1: signature does not verify under provided key");
  EXPECT_EQ(*base::ReadFile(path_), before);
  EXPECT_FALSE(base::FileExists(path_ + ".migrate.tmp"));

  EXPECT_EQ(MigrateKey(path_, key_.substr(1), next).error().message(), "audit migrate: oldKey wrong size");
  EXPECT_EQ(MigrateKey(path_, key_, next.substr(1)).error().message(), "audit migrate: newKey wrong size");

  // A name made beforehand beside the log stops no migration.
  ASSERT_EQ(::mkdir((path_ + ".migrate.tmp").c_str(), 0700), 0);
  auto done = MigrateKey(path_, key_, next);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*base::ReadFile(path_ + ".pub"), next.substr(32));
  // A migration cut short after its rename (the public key still the old
  // one) is finished by running it again.
  ASSERT_TRUE(base::WriteFileAtomic(path_ + ".pub", key_.substr(32), 0644));
  ASSERT_TRUE(MigrateKey(path_, key_, next));
  EXPECT_EQ(*base::ReadFile(path_ + ".pub"), next.substr(32));
  independentCheck(path_);
  auto v = Verify(path_);
  EXPECT_TRUE(v.status) << v.status.error().message();
  EXPECT_EQ(v.last_good, 3u);
  // Chain and hashes stay; only the signatures change.
  auto after = lines(path_);
  size_t i = 0;
  for (auto& old_line : lines(dir_.Join("before.log"))) {
    auto cut = old_line.find(",\"sig\"");
    EXPECT_EQ(after[i].substr(0, cut), old_line.substr(0, cut));
    EXPECT_NE(after[i++], old_line);
  }
  EXPECT_EQ(i, 3u);

  std::string fresh = dir_.Join("fresh.log");
  ASSERT_TRUE(MigrateKey(fresh, key_, next));
  EXPECT_FALSE(base::FileExists(fresh));
  EXPECT_EQ(*base::ReadFile(fresh + ".pub"), next.substr(32));
}

// The encoder's shortcuts (a per-thread time of day, plain text copied as it
// is) must give exactly the general formatters' text.
TEST(CodecTest, EncodesTimeAndTextLikeTheGeneralFormatters) {
  struct Case {
    int64_t unix_nanos;
    const char* text;
  };
  const Case cases[] = {
      {1773479702'123456789, "plain"},
      {1773479702'120000000, "a<b"},          // same second, trailing zeros, escaped HTML byte
      {1773479702'000000000, "q\"uote"},      // same second, no fraction
      {1773479703'000000001, "back\\slash"},  // next second, one nanosecond
      {1773479701'999999999, "\x01" "ctl\t"},  // an earlier second after a later one
      {-1'500000000, "caf\xC3\xA9"},          // before the epoch; non-ASCII
      {0, "line\xE2\x80\xA8sep&"},
      {1773479701'999999999, "bad\xff" "byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_nanos);
    Entry e;
    e.at = base::FromUnixNanos(c.unix_nanos);
    e.kind = c.text;
    e.target = c.text;
    std::string want_at = ",\"at\":\"" + base::FormatRFC3339Nano(e.at) + "\",\"kind\":" + base::JsonString(c.text) +
                          ",\"agent_id\":\"\",\"target\":" + base::JsonString(c.text) + ",";
    EXPECT_NE(EncodeEntry(e).find(want_at), std::string::npos) << EncodeEntry(e);
  }
}

TEST(ActorTest, FormatsAndSplitsLabels) {
  struct Case {
    const char* member;
    const char* machine;
    const char* label;
    const char* head;
  };
  const Case cases[] = {
      {" alice ", "build:01", "alice:build01", "alice"},
      {"", "m1", "m1", "m1"},
      {"a", "", "a", "a"},
      {" : ", "\t", "", ""},
      {"b:o:b", "x", "bob:x", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatActor(c.member, c.machine), c.label);
    EXPECT_EQ(ActorMember(FormatActor(c.member, c.machine)), c.head);
  }
}

}  // namespace
}  // namespace quorvance::audit

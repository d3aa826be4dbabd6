/*
 * Exercises the peer store against real files in temporary directories: pinning, revoking,
 * reloading, refusals and what is left after a failed write. Some tests open two stores on one
 * path to stand for separate holders, and one forks real processes that compete for the file lock.
 * Where persistence matters, the result is read through a store opened afterwards, which shows
 * what reached the disk. Refusals are mostly matched on their message text, so a change of wording
 * in the store must be carried over here.
 */
#include "transport/peers/peers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/write_fault_testing.h"
#include "crypto/crypto.h"

namespace quorvance::transport::peers {
namespace {

std::string key(char c) { return std::string(32, c); }

// With secs 0 added_at keeps its default value, which makes Add fill in the current time; a test
// that cares about order passes its own.
Peer peer(std::string kind, std::string label, std::string pubkey, int64_t secs = 0) {
  return Peer{std::move(kind), std::move(label), std::move(pubkey),
              secs ? base::FromUnixNanos(secs * 1'000'000'000) : base::Time{}, ""};
}

TEST(Peers, WritersApplyTheirChangeToTheFileOnDisk) {
  base::TempDir dir;
  std::string path = dir.Join("peers.yaml");
  auto daemon = Store::Open(path);  // read once, as a long-running process does
  ASSERT_TRUE(daemon);
  ASSERT_TRUE((*daemon)->Add(peer("bridge", "a", key('a'))));
  {
    auto revoker = Store::Open(path);
    ASSERT_TRUE(revoker);
    ASSERT_TRUE((*revoker)->RemoveByFingerprint(Fingerprint(key('a'))));
  }
  // The stale holder's next pin keeps the revocation.
  ASSERT_TRUE((*daemon)->Add(peer("bridge", "b", key('b'))));
  auto reread = Store::Open(path);
  ASSERT_TRUE(reread);
  ASSERT_EQ((*reread)->List().size(), 1u);
  EXPECT_EQ((*reread)->List()[0].label, "b");
  // The Add above reread the file, so the revoked key has left the daemon's memory without a
  // Reload.
  EXPECT_FALSE((*daemon)->FindByPubkey(key('a')));

  // Reload follows the file, and says whether the set changed.
  ASSERT_TRUE((*reread)->RemoveByFingerprint(Fingerprint(key('b'))));
  auto changed = (*daemon)->Reload();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_TRUE((*daemon)->List().empty());
  changed = (*daemon)->Reload();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // An unreadable file keeps what was read before.
  ASSERT_TRUE((*daemon)->Add(peer("bridge", "c", key('c'))));
  // The flow sequence is never closed, so the YAML parser throws and readFile turns that into an
  // error.
  ASSERT_TRUE(base::WriteFileAtomic(path, "peers: [", 0600));
  EXPECT_FALSE((*daemon)->Reload());
  EXPECT_TRUE((*daemon)->FindByPubkey(key('c')));
}

TEST(Peers, RacingWriterProcessesLoseNoChange) {
  base::TempDir dir;
  std::string path = dir.Join("peers.yaml");
  constexpr int kWriters = 4, kAdds = 12;
  // Byte 0 carries the writer and byte 1 the number, so no two keys collide: writer 2, number 5
  // starts 03 06. Number 200 lies outside the 0 to 11 used for adds and marks the old key each
  // writer is to remove.
  auto keyOf = [](int writer, int n) {
    std::string k = key('\x5a');
    k[0] = static_cast<char>(writer + 1);
    k[1] = static_cast<char>(n + 1);
    return k;
  };
  {
    auto s = *Store::Open(path);
    for (int w = 0; w < kWriters; w++) ASSERT_TRUE(s->Add(peer("bridge", "old", keyOf(w, 200))));
  }
  // Every writer opens the store before any writes, as long-lived holders
  // do, then all start together: each adds its own keys and removes one
  // of the old ones.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      auto s = Store::Open(path);
      // The read returns only when every write end of the pipe is closed. Each child closes its
      // own copy and the parent closes its end after the last fork, so no child starts writing
      // before all are forked.
      char c;
      (void)!::read(gate[0], &c, 1);  // end of file: go
      bool ok = s.has_value();
      for (int n = 0; ok && n < kAdds; n++) {
        ok = (*s)->Add(peer(n % 2 ? "bridge" : "daemon", "w" + std::to_string(w), keyOf(w, n))).has_value();
        // Happens at n = 6 of 12, so the removal falls between adds that compete with the other
        // writers.
        if (ok && n == kAdds / 2) ok = (*s)->RemoveByFingerprint(Fingerprint(keyOf(w, 200))).has_value();
      }
      // _exit ends the forked copy without running destructors or exit handlers, which belong to
      // the parent's test run. The exit status carries the result back, hence a plain flag rather
      // than gtest assertions in the child.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = *Store::Open(path);
  // 4 writers times 12 adds leave 48 peers; the four old ones are gone.
  EXPECT_EQ(s->List().size(), static_cast<size_t>(kWriters * kAdds));
  for (int w = 0; w < kWriters; w++) {
    EXPECT_FALSE(s->FindByPubkey(keyOf(w, 200))) << "removal of writer " << w << " undone";
    for (int n = 0; n < kAdds; n++) EXPECT_TRUE(s->FindByPubkey(keyOf(w, n))) << "lost " << w << "/" << n;
  }
}

TEST(Peers, ReloadIfChangedReadsOnlyANewVersion) {
  base::TempDir dir;
  std::string path = dir.Join("peers.yaml");
  auto daemon = *Store::Open(path);
  auto other = *Store::Open(path);
  // Both looks find no file and yield the same stamp, so nothing is read.
  auto changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed) << "no file yet, none before";

  ASSERT_TRUE(other->Add(peer("bridge", "a", key('a'))));
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(daemon->FindByPubkey(key('a')));
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // Its own write is the version it holds.
  ASSERT_TRUE(daemon->Add(peer("bridge", "b", key('b'))));
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  ASSERT_TRUE(other->RemoveByFingerprint(Fingerprint(key('a'))));
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(daemon->FindByPubkey(key('a')));

  // A damaged version is reported once, then left alone until it changes;
  // the peers read before stay.
  ASSERT_TRUE(base::WriteFileAtomic(path, "peers: [", 0600));
  // The stamp is stored before the read fails, so the second call sees no change and gives false
  // rather than an error.
  EXPECT_FALSE(daemon->ReloadIfChanged());
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_TRUE(daemon->FindByPubkey(key('b')));
  ASSERT_TRUE(base::WriteFileAtomic(path, "peers: []\n", 0600));
  changed = daemon->ReloadIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(daemon->List().empty());
}

TEST(Peers, FingerprintsAreSha256OfTheKey) {
  std::string k = key('\x01');
  EXPECT_EQ(Fingerprint(k), crypto::Sha256Hex(k));
  EXPECT_EQ(Fingerprint(k).size(), 64u);
  EXPECT_EQ(ShortFingerprint(k), crypto::Sha256Hex(k).substr(0, 16));
}

TEST(Peers, AddPersistsAndReopens) {
  base::TempDir dir;
  // The "state" directory does not exist yet; Open has to create it, with access for its owner
  // only.
  std::string path = dir.Join("state/peers.yaml");
  auto s = Store::Open(path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(base::FileExists(path));  // opening writes nothing
  struct stat st;
  ASSERT_EQ(stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*s)->AllowedPubkeys("daemon").empty());

  // Times 200 and 100 run against the order of the adds, so List can match only by sorting.
  Peer b = peer("bridge", "laptop", key('\x02'), 200);
  b.host_hint = "10.0.0.2";
  ASSERT_TRUE((*s)->Add(b).has_value());
  ASSERT_TRUE((*s)->Add(peer("daemon", "build box", key('\x03'), 100)).has_value());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = *base::ReadFile(path);
  EXPECT_EQ(text.substr(0, 10), "version: 1");
  EXPECT_NE(text.find("pubkey: " + base::Base64Encode(key('\x02'))), std::string::npos);

  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value());
  auto list = (*again)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "build box");  // oldest first, though pinned second
  EXPECT_EQ(list[1].host_hint, "10.0.0.2");
  // Holds only if the time survives being written as text and parsed again.
  EXPECT_EQ(list[1].added_at, b.added_at);
  EXPECT_EQ((*again)->AllowedPubkeys("bridge"), std::vector<std::string>{key('\x02')});
  EXPECT_EQ((*again)->FindByPubkey(key('\x03'))->label, "build box");
  EXPECT_FALSE((*again)->FindByPubkey(key('\x04')).has_value());
}

TEST(Peers, AddRefusals) {
  base::TempDir dir;
  auto s = *Store::Open(dir.Join("peers.yaml"));
  ASSERT_TRUE(s->Add(peer("bridge", "first", key('\x05'))).has_value());
  struct Case {
    Peer p;
    std::string msg;
  } cases[] = {
      {peer("bridge", "z", key('\0')), "peers: refusing to add zero pubkey"},
      {peer("console", "x", key('\x06')), "peers: unknown kind \"console\""},
      {peer("daemon", "dup", key('\x05')),
       "peers: pubkey already pinned (label=\"first\", fingerprint=" + ShortFingerprint(key('\x05')) + ")"},
  };
  // The first two cases are turned away before update touches the file; the duplicate is found
  // only among the peers read inside it.
  for (const auto& c : cases) {
    auto st = s->Add(c.p);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.msg);
  }
  EXPECT_EQ(s->List().size(), 1u);
}

TEST(Peers, RemoveByFingerprintPrefix) {
  base::TempDir dir;
  auto s = *Store::Open(dir.Join("peers.yaml"));
  // Find two keys whose fingerprints share their first 4 characters.
  std::string a, b;
  std::map<std::string, std::string> seen;
  // Four hex digits allow 65,536 prefixes, so by the birthday effect a few hundred keys usually
  // suffice. The counter is spread over two bytes to keep keys distinct past 255.
  for (int i = 1; b.empty(); i++) {
    std::string k = key('\x01');
    k[0] = static_cast<char>(i & 0xff);
    k[1] = static_cast<char>(i >> 8);
    auto pre = Fingerprint(k).substr(0, 4);
    if (seen.contains(pre)) {
      a = seen[pre];
      b = k;
    } else {
      seen[pre] = k;
    }
  }
  ASSERT_TRUE(s->Add(peer("bridge", "a", a)).has_value());
  ASSERT_TRUE(s->Add(peer("bridge", "b", b)).has_value());
  std::string shared = Fingerprint(a).substr(0, 4);
  struct Case {
    std::string prefix, msg;
  } cases[] = {
      {"", "peers: empty fingerprint prefix"},
      {shared, "peers: fingerprint prefix \"" + shared + "\" matches multiple peers — be more specific"},
      {"zz", "peers: no peer with fingerprint prefix \"zz\""},
      {Fingerprint(a) + "0", "peers: no peer with fingerprint prefix \"" + Fingerprint(a) + "0\""},
  };
  // The last prefix is a full 64-character fingerprint plus one more, longer than any fingerprint,
  // so it must match nothing.
  for (const auto& c : cases) {
    auto st = s->RemoveByFingerprint(c.prefix);
    ASSERT_FALSE(st.has_value()) << c.prefix;
    EXPECT_EQ(st.error().message(), c.msg);
  }
  EXPECT_EQ(s->List().size(), 2u);
  ASSERT_TRUE(s->RemoveByFingerprint(Fingerprint(a).substr(0, 10)).has_value());
  auto reopened = *Store::Open(s->path());
  ASSERT_EQ(reopened->List().size(), 1u);
  EXPECT_EQ(reopened->List()[0].label, "b");
}

TEST(Peers, FailedSaveChangesNothing) {
  base::TempDir dir;
  std::string path = dir.Join("peers.yaml");
  auto s = *Store::Open(path);
  ASSERT_TRUE(s->Add(peer("bridge", "kept", key('\x07'))).has_value());
  // Lives to the end of the test, so the Add and the removal below both fail at the write.
  base::testing::FileWritesFail fail;
  EXPECT_FALSE(s->Add(peer("bridge", "intruder", key('\x08'))).has_value());
  EXPECT_FALSE(s->FindByPubkey(key('\x08')).has_value());
  EXPECT_TRUE(s->AllowedPubkeys("bridge") == std::vector<std::string>{key('\x07')});
  // The removal was already applied to update's working copy when the save failed; the held set
  // must still be the one read from disk.
  EXPECT_FALSE(s->RemoveByFingerprint(Fingerprint(key('\x07'))).has_value());
  EXPECT_TRUE(s->FindByPubkey(key('\x07')).has_value());
}

TEST(Peers, OpenRefusesBadFiles) {
  base::TempDir dir;
  std::string path = dir.Join("peers.yaml");
  // Valid base64 of 31 bytes, so it passes the decoder and is stopped by the length check.
  std::string k31 = base::Base64Encode(std::string(31, 'k'));
  struct Case {
    std::string content, msg;
  } cases[] = {
      {"version: 2\npeers: []\n", "peers: unsupported file version 2 (this binary supports 1)"},
      {"peers:\n- kind: bridge\n  label: x\n  pubkey: " + k31 + "\n  added_at: 2026-01-01T00:00:00Z\n",
       "peers: parse " + path + ": pubkey wrong length: 31"},
      {"peers:\n- kind: bridge\n  pubkey: '!!'\n", "peers: parse " + path + ": decode pubkey: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content).has_value());
    auto s = Store::Open(path);
    ASSERT_FALSE(s.has_value()) << c.content;
    // Only the start is compared, since the text after "decode pubkey: " comes from the decoder.
    EXPECT_EQ(s.error().message().substr(0, c.msg.size()), c.msg);
  }
  // An empty file loads as a null document and the bare "peers:" below as a null list; both mean
  // no peers.
  ASSERT_TRUE(base::WriteFileAtomic(path, "").has_value());
  EXPECT_TRUE(Store::Open(path).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path, "peers:\n").has_value());
  EXPECT_TRUE(Store::Open(path).has_value());
}

}  // namespace
}  // namespace quorvance::transport::peers

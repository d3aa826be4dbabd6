/*
 * Checks the base library piece by piece: errors, durations and times, JSON and encodings, files,
 * contexts and channels, child processes, flags, logging and task groups. Many tests push a table
 * of inputs through one function and compare the exact text, since other code and stored data may
 * depend on it; formats that can be parsed are also read back. File tests work in a temporary
 * directory of their own. The concurrency tests use real threads, processes and a pseudo-terminal,
 * order their steps with joins, pipes or condition variables, and use generous time limits so that
 * a slow machine does not fail them.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/syncfile.h"
#include "base/task_group.h"
#include "base/testing.h"
#include "base/write_fault_testing.h"
#include "base/time.h"

namespace quorvance::base {
namespace {

using namespace std::chrono_literals;

// An error is matched to a sentinel by identity and not by its text, as the last check of the
// Error test shows.
constexpr Sentinel kErrTest{"test failure"};

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
  // A directory is listed in no fixed order, so the names are sorted to compare with a literal
  // list. Tests use this to prove that no temporary file was left behind.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Error, WrapPrefixesAndKeepsSentinel) {
  Status inner = Fail(kErrTest);
  auto outer = Wrap(inner.error(), "persist quarantine");
  auto twice = Wrap(outer.error(), "save");
  // Each Wrap puts its text in front, so the outermost step reads first, and the sentinel is still
  // found two wraps down.
  EXPECT_EQ(twice.error().message(), "save: persist quarantine: test failure");
  EXPECT_TRUE(twice.error().Is(kErrTest));
  EXPECT_FALSE(Error("test failure").Is(kErrTest));
}

TEST(Duration, ParseAndFormat) {
  // The text column is the normal form, which may differ from the input: "90s" is 90,000,000,000
  // ns and prints as "1m30s", while values under a second move to a smaller unit, as ".5s" to
  // "500ms". The last row is the largest count that 64 signed bits hold.
  struct Case {
    const char* in;
    int64_t ns;
    const char* text;
  } cases[] = {
      {"0", 0, "0s"},
      {"90s", 90'000'000'000, "1m30s"},
      {"1h30m", 5'400'000'000'000, "1h30m0s"},
      {"500ms", 500'000'000, "500ms"},
      {"1.5s", 1'500'000'000, "1.5s"},
      {"-1.5h", -5'400'000'000'000, "-1h30m0s"},
      {"+5m", 300'000'000'000, "5m0s"},
      {"1us", 1000, "1µs"},
      {"1µs", 1000, "1µs"},
      {"2.5ms", 2'500'000, "2.5ms"},
      {"10ns", 10, "10ns"},
      {".5s", 500'000'000, "500ms"},
      {"1h1m1s1ms", 3'661'001'000'000, "1h1m1.001s"},
      {"2562047h47m16.854775807s", INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
    EXPECT_EQ(FormatDurationText(*d), c.text) << c.in;
    // Parses the printed form, not the input, so whatever the formatter writes can be read again:
    // "1us" prints with the micro sign and still gives 1000 ns.
    auto back = ParseDuration(FormatDurationText(*d));
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, *d) << "round trip of " << c.text;
  }
}

TEST(Duration, Rejects) {
  // A sign is taken at the start only, so in "1h-1m" the minus falls into the unit, which reads
  // "h-". The last row is one nanosecond above the largest value; it must fail and not wrap round
  // to a negative duration.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.msg);
  }
}

TEST(Time, RFC3339TrimsFraction) {
  // Trailing zeros of the fraction are dropped, and the point goes too when nothing is left:
  // 120000000 ns prints as ".12", while 1 ns needs all nine digits.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {1773479702123456789, "2026-03-14T09:15:02.123456789Z"},
      {1773479702120000000, "2026-03-14T09:15:02.12Z"},
      {1773479702000000000, "2026-03-14T09:15:02Z"},
      {1773479702000000001, "2026-03-14T09:15:02.000000001Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(c.ns)), c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(UnixNanos(*t), c.ns);
  }
  // A time with an offset is turned into UTC: 10:15:02 at +01:00 is 09:15:02Z.
  auto off = ParseRFC3339("2026-03-14T10:15:02+01:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(FormatRFC3339(*off), "2026-03-14T09:15:02Z");
  // In turn: no time, month 13, no zone, an empty fraction, ten fraction digits, and a day that
  // February lacks. The years 2999 and 1 lie outside what 64 signed bits of nanoseconds around
  // 1970 can hold, roughly 1677 to 2262.
  for (const char* bad : {"2026-03-14", "2026-13-14T09:15:02Z", "2026-03-14T09:15:02", "2026-03-14T09:15:02.Z",
                          "2026-03-14T09:15:02.1234567890Z", "2026-02-30T00:00:00Z", "2999-01-01T00:00:00Z",
                          "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// The local form carries the zone's offset and reads back as the same time.
TEST(Time, RFC3339LocalCarriesTheZoneOffset) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. After the loop old
  // serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    // In these POSIX zone strings the sign is the reverse of the printed one: "IST-5:30" lies east
    // of UTC and prints +05:30, "EST5" lies west and prints -05:00.
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-03-14T09:15:02.12Z"},
      {"IST-5:30", "2026-03-14T14:45:02.12+05:30"},
      {"EST5", "2026-03-14T04:15:02.12-05:00"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(FromUnixNanos(1773479702120000000)), c.text) << c.tz;
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(UnixNanos(*t), 1773479702120000000);
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow; a variable
  // that was unset is removed again, not set to an empty text.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// Angle brackets, the ampersand and the separators U+2028 and U+2029 are escaped although JSON
// allows them bare; DEL and valid UTF-8 stay as they are. Every byte outside valid UTF-8 becomes a
// replacement of its own, so the three-byte surrogate half gives three.
TEST(Json, EscapesForByteExactFormats) {
  struct Case {
    // A std::string and not a char pointer, because one input holds a NUL byte and needs its
    // length given.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate half
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},         // overlong
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(Json, WriterKeepsMemberOrder) {
  JsonWriter w;
  // Members come out in the order of the calls, "z" before "a", with no sorting, and the writer
  // places the commas. The casts choose between the signed and unsigned forms of Member.
  w.BeginObject().Member("z", "1").Member("a", int64_t{-2}).Key("list").BeginArray();
  // The largest unsigned 64-bit value; passing it through a signed integer or a double would
  // change its digits.
  w.Bool(true).Null().BeginObject().EndObject().EndArray().Member("u", uint64_t{18446744073709551615ull});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"z":"1","a":-2,"list":[true,null,{}],"u":18446744073709551615})");
}

TEST(Encoding, Base64AndHex) {
  struct Case {
    std::string data;
    Base64 kind;
    std::string text;
  } cases[] = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"f", Base64::kRawStd, "Zg"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kUrl, "-_8="},
      {"\xfb\xff", Base64::kRawUrl, "-_8"},
  };
  // The two bytes fb ff show the difference between the alphabets: they split into the 6-bit
  // values 62, 63 and 60, which are "+/8" in the standard one and "-_8" in the URL one. The raw
  // kinds leave out the padding.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data, c.kind), c.text);
    auto d = Base64Decode(c.text, c.kind);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.data);
  }
  // Decoding is strict, so one value has one spelling. Padding must be exact and the alphabets
  // don't mix. "Zh==" fails because its unused low bits are not zero, where "Zg==" is the proper
  // form of "f", and a lone "Z" carries 6 bits, less than a byte.
  for (auto [text, kind] : std::vector<std::pair<std::string, Base64>>{
           {"Zg=", Base64::kStd}, {"Zg", Base64::kStd}, {"Z===", Base64::kStd}, {"-_8=", Base64::kStd},
           {"+/8=", Base64::kUrl}, {"Zh==", Base64::kStd}, {"Z", Base64::kRawStd}}) {
    EXPECT_FALSE(Base64Decode(text, kind).has_value()) << text;
  }
  EXPECT_EQ(HexEncode("\x00\xab\xff"), "");  // NUL ends the literal: empty input
  // The explicit length keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // Three digits don't make whole bytes; "zz" has the right length but no hex digits.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Fs, AtomicWriteReplacesWholeOrNothing) {
  TempDir dir;
  std::string p = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0640).has_value());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The mode comes from the call and not from the file being replaced: with none given, the 0640
  // of the first write becomes 0600.
  ASSERT_TRUE(WriteFileAtomic(p, "new").has_value());
  EXPECT_EQ(*ReadFile(p), "new");
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  // A write that cannot complete leaves the old content in place and no
  // temporary behind.
  {
    // Writes fail while this object lives. The block ends it before the content is read back and
    // before other tests write.
    testing::FileWritesFail fail;
    auto st2 = WriteFileAtomic(p, "lost");
    EXPECT_FALSE(st2.has_value());
  }
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

// Whatever someone put beforehand at a name the temporary could have had,
// the write goes through and never touches it: the temporary's name is new.
TEST(Fs, AtomicWriteMeetsNoPlantedTemporary) {
  TempDir dir;
  const std::string p = dir.Join("state.json");
  const std::string victim = dir.Join("victim");
  struct Case {
    const char* name;
    // Puts something at the given path before the write under test runs.
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"directory", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
      {"symbolic link", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each row, so that the later check speaks for this row alone.
    ASSERT_TRUE(WriteFileAtomic(victim, "precious"));
    c.plant(p + ".tmp");
    ASSERT_TRUE(WriteFileAtomic(p, "secret\n", 0600));
    EXPECT_EQ(*ReadFile(p), "secret\n");
    struct stat st{};
    // lstat does not follow links, so a symbolic link at p would show up as one and fail the
    // regular-file check.
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*ReadFile(victim), "precious");
    // Nothing else is left beside the planted name.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json", "state.json.tmp", "victim"}));
    // remove deletes both an empty directory and a symbolic link. The name must be free again, or
    // planting the next row's entry would fail.
    ASSERT_EQ(::remove((p + ".tmp").c_str()), 0);
  }
}

TEST(Fs, StateFileWritersRefuseSymbolicLinks) {
  struct Case {
    const char* name;
    std::string link;  // the name that is a symbolic link to the victim
    std::function<Status(const std::string& path)> write;
  };
  TempDir dir;
  const std::string p = dir.Join("state.json");
  const Case cases[] = {
      {"synced write", p, [](const std::string& path) { return WriteFileSynced(path, "x", 0600); }},
      {"open for append", p,
       [](const std::string& path) -> Status {
         auto fd = OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
         if (!fd) return Fail(fd.error());
         ::close(*fd);
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir.Join("victim");
    // The target exists and could be written, so a writer that followed the link would succeed and
    // change it; the refusal has to come from the link itself.
    ASSERT_TRUE(WriteFileAtomic(victim, "precious"));
    ::unlink(p.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0);
    auto st = c.write(p);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "open " + c.link + ": refusing a symbolic link");
    EXPECT_EQ(*ReadFile(victim), "precious");
  }
  // An ordinary new file still opens. Its descriptor carries close-on-exec although the flags
  // passed in don't ask for it, so it won't leak into programs started later.
  auto fd = OpenNoFollow(dir.Join("plain"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(*fd);
}

TEST(Fs, MakeDirsAppliesMode) {
  TempDir dir;
  std::string p = dir.Join("a/b/c");
  ASSERT_TRUE(MakeDirs(p, 0700).has_value());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir.Join("file"), "x").has_value());
  // A plain file already at the path is an error, not an existing directory to accept.
  EXPECT_FALSE(MakeDirs(dir.Join("file"), 0700).has_value());
  ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  // With fix_mode an existing directory is brought to the mode asked for, here from 0755 to 0750.
  ASSERT_TRUE(MakeDirs(p, 0750, /*fix_mode=*/true).has_value());
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The parents it makes get 0755 unless told otherwise.
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The fourth argument is the mode for the parents that have to be made, so all three levels end
  // up at 0700.
  ASSERT_TRUE(MakeDirs(dir.Join("x/y/z"), 0700, false, 0700).has_value());
  for (const char* d : {"x", "x/y", "x/y/z"}) {
    ASSERT_EQ(stat(dir.Join(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A trailing slash doesn't count as an empty last name, and joining leaves one slash between the
  // parts.
  EXPECT_EQ(DirName("/a/b/"), "/a");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

TEST(Context, CancellationReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The one-hour limit can't run out during the test, so the kCanceled seen below must have come
  // down from child.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  std::atomic<bool> fired{false};
  // The registration is kept in a variable because destroying it takes the callback off again.
  auto reg = sibling.OnDone([&] { fired = true; });
  // Waits on a copy of the context from another thread. The join after cancel_parent would hang if
  // cancellation failed to wake a blocked Wait.
  std::jthread waiter([&, s = sibling] { s.Wait(); });
  cancel_parent(Error("shutting down"));
  waiter.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(sibling.Done());
  // The cause is the reason handed to the parent's cancel, passed down to its children, while Err
  // still says plain cancellation.
  EXPECT_EQ(sibling.Cause().message(), "shutting down");
  EXPECT_TRUE(sibling.Err().Is(kCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // The child has no deadline of its own and ends with its parent's after 20 ms, and it reports
  // the deadline, not a cancellation. The 10 s is only a bound for slow machines.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [late, cancel_late] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(late.Done());

  auto [live, cancel_live] = WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = live.OnDone([&] { called = true; });
  }  // unregistered before cancel
  cancel_live();
  EXPECT_FALSE(called);
}

TEST(Channel, BoundedClosableAndCancellable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The channel is still full and nobody receives, so this Send can end only through its context;
  // it then returns false and the 3 is not queued.
  std::jthread blocked([&, c = ctx] { EXPECT_FALSE(ch.Send(c, 3)); });
  cancel();
  blocked.join();

  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Queued values survive Close.
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  // Closed and drained: Recv reports the end with an empty result where an open channel would
  // block.
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);
}

TEST(Channel, ManyProducersLoseNothing) {
  // Room for 4 values against 8000 sent, so the senders keep running into a full channel and have
  // to be woken again.
  Channel<int> ch(4);
  constexpr int kPerThread = 2000;
  std::atomic<long> sum{0};
  std::jthread consumer([&] {
    while (auto v = ch.Recv(Context::Background())) sum += *v;
  });
  {
    // The threads are joined when this block ends, so Close comes after the last Send; closing
    // earlier would make sends fail and lose values.
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; t++) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerThread; i++) ASSERT_TRUE(ch.Send(Context::Background(), i));
      });
    }
  }
  ch.Close();
  consumer.join();
  // Each thread sends 1 to 2000, which adds up to 2,001,000, so four of them give 8,004,000. A
  // lost or repeated value would change the sum.
  EXPECT_EQ(sum, 4L * kPerThread * (kPerThread + 1) / 2);
}

TEST(Subprocess, CapturesOutputStatusAndEnvironment) {
  RunOptions o;
  // The output is traced in order: "out" with its newline, then "x y" from the variable without
  // one, then the input copied by cat.
  o.argv = {"sh", "-c", "echo out; echo err >&2; printf %s \"$QV_X\"; cat; exit 3"};
  o.extra_env = {{"QV_X", "x y"}};
  o.stdin_data = "input";
  auto r = RunProcess(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "out\nx yinput");
  EXPECT_EQ(r->err, "err\n");
  // A non-zero exit is a result and not an error; the caller has to look at the code.
  EXPECT_EQ(r->exit_code, 3);

  // Now both streams land in out, and the working directory is the one given. The options object
  // is reused, so the input is reset.
  o.merge_output = true;
  o.stdin_data.reset();
  o.dir = "/";
  o.argv = {"sh", "-c", "pwd; echo e >&2"};
  r = RunProcess(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "/\ne\n");

  auto missing = RunProcess(RunOptions{.argv = {"qv-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos);

  // Arguments reach the program unchanged: no shell interprets them.
  auto lit = RunProcess(RunOptions{.argv = {"printf", "%s|", "$(id)", "a b", ";"}});
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(lit->out, "$(id)|a b|;|");
}

TEST(Subprocess, TimeLimitKillsTheChildAndItsChildren) {
  TempDir dir;
  std::string marker = dir.Join("survived");
  RunOptions o;
  // The grandchild would write the marker after the limit if it were not killed.
  o.argv = {"sh", "-c", "(sleep 1; touch " + marker + ") & sleep 30"};
  o.timeout = 200ms;
  auto start = Clock::now();
  auto r = RunProcess(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimedOut));
  // Far below the child's 30 s sleep, so passing means that it was killed and not waited for.
  EXPECT_LT(Clock::now() - start, 10s);
  // A child that closes its output early is still held to the limit.
  o.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"};
  r = RunProcess(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimedOut));
  std::this_thread::sleep_for(1500ms);  // past the grandchild's own delay
  EXPECT_FALSE(FileExists(marker));
}

TEST(Subprocess, ReturnsWhenALeftoverProcessHoldsTheOutput) {
  TempDir dir;
  std::string pidfile = dir.Join("pid");
  auto start = Clock::now();
  // The background sleep inherits the output pipe and keeps it open for 30 s after the shell
  // exits. Waiting for the end of output would take that long; the run must return soon after the
  // child's own exit.
  auto r = RunProcess(RunOptions{.argv = {"sh", "-c", "echo done; sleep 30 & echo $! > " + pidfile + "; exit 0"}});
  auto took = Clock::now() - start;
  // Done before the assertions, since a failed one leaves the test and the sleep would stay
  // behind.
  if (auto pid = ReadFile(pidfile)) kill(std::stoi(*pid), SIGKILL);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(took, 20s);
}

// A child that ends on SIGTERM is reaped with its status; one that ignores
// it is a hang: the test fails, and the child is killed and reaped instead of
// holding the test for ever.
TEST(Testing, TerminateBoundsTheStop) {
  enum class OnTerm { kDefault, kExit3, kIgnore };
  struct Case {
    OnTerm on_term;
    bool hang;
    int signal;  // the ending signal, or 0 for an exit
    int code;
  } cases[] = {
      {OnTerm::kDefault, false, SIGTERM, 0},
      {OnTerm::kExit3, false, 0, 3},
      {OnTerm::kIgnore, true, SIGKILL, 0},
  };
  for (const auto& c : cases) {
    // Nothing is written to this pipe. It tells the parent when the child has set its handler: the
    // read returns at end of file once the child closes its copies. A signal sent earlier would
    // meet the default action.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit may be called in a signal handler, and it skips the exit handlers copied from the
      // test program.
      if (c.on_term == OnTerm::kExit3) signal(SIGTERM, [](int) { _exit(3); });
      if (c.on_term == OnTerm::kIgnore) signal(SIGTERM, SIG_IGN);
      close(ready[0]);
      close(ready[1]);  // EOF: the disposition is set
      for (;;) pause();
    }
    // The parent's own write end must go first, or the read below would never see end of file.
    close(ready[1]);
    char b;
    (void)!read(ready[0], &b, 1);
    close(ready[0]);
    int st = -1;
    if (c.hang) {
      // Short: the child ignores the signal, so no limit would be long enough.
      EXPECT_NONFATAL_FAILURE(st = testing::Terminate(pid, 200ms), "still running 200ms after SIGTERM");
    } else {
      st = testing::Terminate(pid);
    }
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << st;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.code) << st;
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped
  }
  EXPECT_EQ(testing::Terminate(-1), -1);  // no signal to every process
}

TEST(Flags, ParsesGoStyleFlags) {
  FlagSet fs("quorvance serve");
  bool verbose;
  std::string addr;
  int64_t n;
  Duration d;
  std::vector<std::string> profiles;
  fs.Bool(&verbose, "v", false, "verbose");
  // The word in back quotes names the value in the usage text, which prints "-addr address".
  fs.String(&addr, "addr", "127.0.0.1:7421", "listen `address`");
  fs.Int(&n, "n", 0, "count");
  fs.Duration(&d, "wait", 3s, "grace");
  fs.StringList(&profiles, "profile", "profile name (repeatable)");
  // One dash or two mean the same, and a value follows after "=" or as the next word. A boolean
  // takes a value only with "=", so a word after it stays positional. The repeated profile flag
  // collects its values.
  ASSERT_TRUE(fs.Parse({"--v=false", "-addr=:1", "--n", "7", "-wait", "1m", "-profile", "a", "--profile=b",
                        "rest"})
                  .has_value());
  EXPECT_FALSE(verbose);
  EXPECT_EQ(addr, ":1");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(d, 1min);
  EXPECT_EQ(profiles, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest"}));

  // Flags may follow and surround positional arguments; "--" ends them, and
  // a lone "-" is a positional argument.
  addr = "127.0.0.1:7421";
  struct Mixed {
    std::vector<std::string> args, rest;
    bool verbose;
    std::string addr;
  } mixed[] = {
      {{"obj", "-v"}, {"obj"}, true, "127.0.0.1:7421"},
      {{"a", "--addr", "x:1", "b", "-v=false"}, {"a", "b"}, false, "x:1"},
      {{"a", "-", "--", "-v", "--addr=y"}, {"a", "-", "-v", "--addr=y"}, false, "127.0.0.1:7421"},
      {{"--", "-v"}, {"-v"}, false, "127.0.0.1:7421"},
  };
  for (const auto& m : mixed) {
    ASSERT_TRUE(fs.Parse(m.args).has_value()) << m.args[0];
    EXPECT_EQ(fs.Args(), m.rest) << m.args[0];
    EXPECT_EQ(verbose, m.verbose) << m.args[0];
    EXPECT_EQ(addr, m.addr) << m.args[0];
    // Set back by hand, so that a flag given in one row does not show up in the next.
    verbose = false;
    addr = "127.0.0.1:7421";
  }
  EXPECT_TRUE(fs.Parse({"obj", "--help"}).error().Is(kErrHelp));
  EXPECT_EQ(fs.Parse({"obj", "-nope"}).error().message(), "flag provided but not defined: -nope");

  // A command whose positional arguments start another command line keeps
  // every word from the first one on.
  FlagSet run("quorvance run");
  bool tee = false;
  run.Bool(&tee, "v", false, "tee");
  // Parsing now stops at the first positional word: the first "-v" belongs to this command, while
  // the later "-v" and "--help" are passed on untouched.
  run.SetInterspersed(false);
  ASSERT_TRUE(run.Parse({"-v", "claude", "-v", "--help"}).has_value());
  EXPECT_TRUE(tee);
  EXPECT_EQ(run.Args(), (std::vector<std::string>{"claude", "-v", "--help"}));

  struct Bad {
    std::vector<std::string> args;
    std::string msg;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
  };
  for (const auto& b : bad) {
    auto st = fs.Parse(b.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), b.msg);
  }
  EXPECT_TRUE(fs.Parse({"-h"}).error().Is(kErrHelp));
  // Flags are listed by name, not in the order they were added. Zero defaults, such as the 0 of n,
  // are left out, and the one-letter boolean has its text on the same line.
  EXPECT_EQ(fs.Usage(),
            "Usage of quorvance serve:\n"
            "  -addr address\n    \tlisten address (default \"127.0.0.1:7421\")\n"
            "  -n int\n    \tcount\n"
            "  -profile value\n    \tprofile name (repeatable)\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \tgrace (default 3s)\n");

  // Only a single name in back quotes names the value; quoted command lines
  // and other text stay as written.
  struct Placeholder {
    std::string usage, line;
  } placeholders[] = {
      {"open `file` for reading", "  -x file\n    \topen file for reading\n"},
      {"needs `quorvance unlock` first", "  -x string\n    \tneeds `quorvance unlock` first\n"},
      {"from yaml `connect:` entries", "  -x string\n    \tfrom yaml `connect:` entries\n"},
      {"a lone ` mark", "  -x string\n    \ta lone ` mark\n"},
  };
  for (const auto& p : placeholders) {
    // A fresh set for each row, since every row defines the same flag name.
    FlagSet one("t");
    std::string x;
    one.String(&x, "x", "", p.usage);
    EXPECT_EQ(one.Defaults(), p.line) << p.usage;
  }
}

TEST(Log, TextFormatWithComponentAndErrors) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger root(sink, Level::kInfo);
  Logger log = root.Component("broker");
  log.Info("broker listening", {{"addr", "127.0.0.1:7421"}, {"port", 7421}, {"ok", true}});
  log.Debug("hidden");
  log.Warn("audit append failed", {ErrAttr(Error("open audit.log: permission denied")), {"wait", 1500ms}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time differs from run to run, so only its label is checked and the rest is searched for
  // from the closing "Z" on.
  EXPECT_EQ(lines[0].substr(0, 5), "time=");
  EXPECT_NE(lines[0].find("Z level=INFO msg=\"broker listening\" component=broker addr=127.0.0.1:7421 "
                          "port=7421 ok=true\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=\"audit append failed\" component=broker "
                          "err=\"open audit.log: permission denied\" wait=1.5s\n"),
            std::string::npos)
      << lines[1];
  // A value from an agent steers no terminal: C1 and bidirectional
  // controls and bytes that are not UTF-8 are escaped; other text stays.
  log.Info("exec", {{"target", "/tmp/caf\xc3\xa9"}, {"agent", "x\xe2\x80\xae" "exe.sh\xc2\x9b" "2J\xff"}});
  ASSERT_EQ(sink->Lines().size(), 3u);
  EXPECT_NE(sink->Lines()[2].find(" target=/tmp/café agent=\"x\\u202eexe.sh\\u009b2J\\xff\"\n"), std::string::npos)
      << sink->Lines()[2];
  EXPECT_EQ(*ParseLevel("WARNING"), Level::kWarn);
  EXPECT_FALSE(ParseLevel("loud").has_value());
}

// Text from elsewhere shown on a terminal: nothing in it can move the
// cursor, erase, recolour, conceal or reorder what is shown.
TEST(Strings, TerminalTextEscapesWhatSteersATerminal) {
  struct Case {
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // unsplit, \x9b followed by "31m" would be read as \x9b31.
    std::string in;
    std::string want;
  } cases[] = {
      {"/usr/bin/tool ü → ok", "/usr/bin/tool ü → ok"},
      {"a\x1b[2K\x1b[8mb", "a\\x1b[2K\\x1b[8mb"},
      {"line\r\nnext\t\x7f", "line\\x0d\\x0anext\\x09\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},
      {"txt\xe2\x80\xae" "exe.sh\xe2\x81\xa6", "txt\\u202eexe.sh\\u2066"},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero\\u200bwidth\\ufeff"},
      {"bad\xff\xc2", "bad\\xff\\xc2"},
      {"already \\x1b shown", "already \\x1b shown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalText(c.in), c.want) << Quote(c.in);
    // Escaping twice changes nothing, because backslashes are left alone. Text may therefore pass
    // through more than one layer that escapes it.
    EXPECT_EQ(TerminalText(TerminalText(c.in)), c.want) << "twice: " << Quote(c.in);
  }
  // Past the bound both ends show, and the cut says how much.
  const std::string long_path = "/tmp/" + std::string(100, 'a') + "/t\xc3\xbc\x1bol";
  const std::string cut = TerminalText(long_path, 60);
  // The path has 112 bytes. Its first 20 and last 16 are kept, so 76 are reported cut, counted
  // before escaping. The result takes 20 bytes for the head, 20 for the mark and 19 for the
  // escaped tail, 59 in all and within the bound of 60.
  EXPECT_EQ(cut, "/tmp/" + std::string(15, 'a') + "…[76 bytes cut]…" + std::string(9, 'a') + "/tü\\x1bol");
  EXPECT_LE(cut.size(), 60u) << cut;
  EXPECT_TRUE(ValidUtf8(cut)) << cut;
}

// A terminal whose output is stopped (Ctrl-S) holds up no thread that logs:
// lines wait in a bounded queue, the rest are dropped and counted, and all
// that waited comes out, the count said, once the terminal takes output
// again. Lines also wait while a question holds the terminal.
TEST(Log, TerminalSinkNeverWaitsOnTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t {};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // what the master reads is what was written
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  std::string shown;
  // Reads whatever the terminal has put out so far, without blocking, and repeats until the text
  // turns up or 20 s have passed. Everything read is kept in shown, so later checks can look back;
  // reading also makes room for further output.
  auto readUntil = [&](std::string_view want) {
    return testing::Eventually([&] {
      struct pollfd p {master, POLLIN, 0};
      char buf[65536];
      while (poll(&p, 1, 0) == 1) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
      }
      return shown.find(want) != std::string::npos;
    }, 20s);
  };
  {
    TerminalLogSink sink(slave);
    {
      // While this object lives, the sink holds its lines back. The end of the block releases
      // them, which the next readUntil relies on.
      TerminalLogHold question;
      sink.Write("held while asked\n");
      (void)readUntil("");  // what is out by now
      EXPECT_EQ(shown.find("held while asked"), std::string::npos);
    }
    ASSERT_TRUE(readUntil("held while asked\n")) << shown;
    // Stops the terminal's output as Ctrl-S would, so the sink can't get rid of its lines.
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    const std::string line(99, 'x');
    const auto start = std::chrono::steady_clock::now();
    // Each line has 100 bytes with its newline, so 500,000 bytes are offered. Write must return
    // each time although nothing drains, which the limit of 10 s below checks.
    for (int i = 0; i < 5000; i++) sink.Write(line + "\n");  // twice what may wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GT(sink.Dropped(), 0u);
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    sink.Write("after\n");
    // Waiting for the last line first means that the lines queued before it, and the report of the
    // dropped ones, have had their turn.
    EXPECT_TRUE(readUntil("after\n")) << shown.size();
    EXPECT_NE(shown.find("level=WARN msg=\"log lines dropped: the terminal did not take them\" count="),
              std::string::npos);
    sink.Stop();
    sink.Write("after the stop\n");
  }
  EXPECT_EQ(shown.find("after the stop"), std::string::npos);
  close(master);
  close(slave);
}

TEST(Strings, QuoteLikeGo) {
  // Known controls get their short escape; other controls and bytes that are not UTF-8 are shown
  // in hex.
  EXPECT_EQ(Quote("a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\"");
  // An empty field between two separators is kept.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(TrimSpace("  x \n"), "x");
}

}  // namespace
}  // namespace quorvance::base

namespace quorvance::base {
namespace {

// The bound counts running tasks only, a closed group starts nothing, and
// Join returns once every task has ended.
TEST(TaskGroup, BoundedClosedAndJoined) {
  TaskGroup g(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  // Occupies a slot until release is set. The condition is checked under the lock, so a release
  // that comes before the wait is not missed.
  auto blocker = [&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    ++ran;
  };
  EXPECT_TRUE(g.Spawn(blocker));
  EXPECT_TRUE(g.Spawn(blocker));
  // Refused at once and not queued: this task never runs, which the final count of 3 confirms.
  EXPECT_FALSE(g.Spawn([&] { ++ran; }));  // two running
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Once both have ended there is room again.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       ran < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // ran is raised inside the task, before its slot is given back, so 2 does not yet mean that
  // there is room. Spawn is therefore tried again until it is accepted.
  bool started = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !started && std::chrono::steady_clock::now() < end;) {
    started = g.Spawn([&] { ++ran; });
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(started);
  g.Join();
  // Two blockers and the one late task. Reading the count is reliable here because Join has waited
  // for all of them.
  EXPECT_EQ(ran, 3);
  // Join has closed the group, so nothing starts although both slots are free, and a second Join
  // simply returns.
  EXPECT_FALSE(g.Spawn([&] { ++ran; }));
  g.Join();
  EXPECT_EQ(ran, 3);
}


// What a task does after its slot is released runs once another task can
// start: a caller told "done" may start the next at once.
TEST(TaskGroup, ThenRunsOnceTheSlotIsFree) {
  TaskGroup g(1);
  std::mutex mu;
  std::condition_variable cv;
  bool told = false, tried = false, next_started = false;
  // The second function runs after the task itself. It reports in and then waits for tried, so it
  // is still running when the test asks for the next task.
  ASSERT_TRUE(g.Spawn([] {},
                      [&] {
                        std::unique_lock l(mu);
                        told = true;
                        cv.notify_all();
                        cv.wait(l, [&] { return tried; });
                      }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return told; }));
  }
  // With a limit of 1 this can succeed only if the slot was given back before the second function
  // began.
  next_started = g.Spawn([] {});
  {
    std::lock_guard l(mu);
    // Lets the waiting function go before the result is checked; without this, Join would wait for
    // ever.
    tried = true;
  }
  cv.notify_all();
  EXPECT_TRUE(next_started);
  g.Join();
}

}  // namespace
}  // namespace quorvance::base

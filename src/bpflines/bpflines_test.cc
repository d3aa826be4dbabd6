/*
 * Checks the text form of a record and both ways a trace stream can be opened. The format and
 * missing-path cases run on plain data. The ring buffer case compiles a fixture, loads and
 * attaches it, and follows one record from the kernel to a line of text, then closes the stream
 * under a waiting reader. That case runs in a child process with its own tracefs and reports
 * failure as a string.
 */
#include "bpflines/bpflines.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "bpfcap/testing.h"

namespace quorvance::bpflines {
namespace {

TEST(TraceCapture, FormatRecord) {
  std::string forty(40, 'a');
  // 0x7f lies one past the last printable byte, 126, so it must render as a dot.
  forty[39] = '\x7f';
  std::string thousand(1000, '\xff');
  struct Case {
    std::string name, rec, line;
  };
  const std::vector<Case> cases = {
      {"short", std::string("hi\n\0", 4), "  4B  68 69 0a 00  |hi..|"},
      {"empty", "", "  0B    ||"},
      {"forty", forty,
       " 40B  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 …  |" +
           std::string(39, 'a') + ".|"},
      {"high and control bytes", std::string("\x80\x01 ~", 4), "  4B  80 01 20 7e  |.. ~|"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRecord(c.rec), c.line) << c.name;
  // The length field is three columns wide at least; 1000 widens it instead of being cut.
  EXPECT_TRUE(FormatRecord(thousand).starts_with("1000B  ff ff"));
}

// Each failed open replaces the text of the one before, so the second path is the one reported.
TEST(TraceCapture, NoTracePipeNamesTheLastPath) {
  auto r = OpenTracePipe({"/nonexistent/a/trace_pipe", "/nonexistent/b/trace_pipe"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open trace_pipe: open /nonexistent/b/trace_pipe: No such file or directory");
}

// Reads a byte at a time and drops the line feed. At an end or error it returns the partial line
// if there is one, else a "<end: ...>" marker.
std::string readLine(LineStream& s) {
  std::string line;
  char c;
  while (true) {
    auto n = s.Read(&c, 1);
    if (!n || *n == 0) return line.empty() ? "<end: " + (n ? std::string("eof") : n.error().message()) + ">" : line;
    if (c == '\n') return line;
    line += c;
  }
}

// A tracepoint program's ring buffer records arrive as lines; a stream
// closed while its pump waits for the next record ends the reader.
TEST(TraceCapture, RingbufRecordsBecomeLines) {
  base::TempDir dir;
  std::string obj = bpfcap::testing::CompileFixture(dir.path(), "ringbuf");
  EXPECT_EQ(bpfcap::testing::InTracefs([&]() -> std::string {
              auto p = bpfload::Prepare(obj, bpfload::AllowAll());
              if (!p.status) return p.status.error().message();
              auto att = p.result->held->Attach();
              if (!att) return att.error().message();
              auto opened = OpenBpfTrace(*p.result->held);
              if (!opened) return opened.error().message();
              if (opened->source != "ringbuf" || !opened->caveat.empty()) return "route " + opened->source;
              // An exec fires the program.
              (void)base::RunProcess(base::RunOptions{.argv = {"/bin/true"}});
              std::string line = readLine(*opened->stream);
              if (line != "  4B  68 69 0a 00  |hi..|") return "line: " + line;
              // Drain what other execs on the machine caused, then close
              // while the pump waits.
              (void)(*att)->Detach();
              // Declared after opened, so it is joined before the stream it closes is destroyed.
              std::jthread closer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)opened->stream->Close();
              });
              std::string rest;
              // The bound stops the loop if records keep arriving and no end is seen.
              for (int i = 0; i < 100000; ++i) {
                rest = readLine(*opened->stream);
                if (rest.starts_with("<end")) break;
              }
              if (!rest.starts_with("<end: read ringbuf")) return "after close: " + rest;
              return "";
            }),
            "");
}

}  // namespace
}  // namespace quorvance::bpflines

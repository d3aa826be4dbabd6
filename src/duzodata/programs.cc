/*
 * Four fixed records are kept here, each pairing script text with the parser for the lines its
 * program prints, and callers get pointers into them. The JavaScript consumers print one JSON
 * object per line for that parser. The build scripts share one shell head and are still templates:
 * their numbered placeholders must be filled with shell-quoted values before a shell sees them.
 * The table is built on first use and is constant afterwards, so callers can share what they get
 * without a lock.
 */
#include "duzodata/programs.h"

#include <algorithm>
#include <array>

namespace quorvance::duzodata {
namespace {

// Prints one JSON object per DNS query: the event's dns_query member (or the
// event), byte arrays as text up to the first zero, big integers as plain
// numbers, arrays without their empty texts and nulls.
constexpr const char* kDNSConsumer = R"JS(import { RingBuf } from "duzo:bpf";
import probe from "./dnssnoop.bpf.o";

function clean(v) {
  if (v instanceof Uint8Array || v instanceof ArrayBuffer) {
    const bytes = v instanceof Uint8Array ? v : new Uint8Array(v);
    let s = "";
    for (const b of bytes) {
      if (b === 0) break;
      s += String.fromCharCode(b);
    }
    return s;
  }
  if (typeof v === "bigint") return Number(v);
  if (Array.isArray(v)) return v.map(clean).filter((e) => e !== "" && e !== null);
  return v;
}

const name = "dns_queries_rb";
const control = probe.bind(name, { kind: "ringbuf", btf_struct: "dns_query" }).start();
const ring = new RingBuf(control, name);
ring.subscribe((event) => {
  const rec = event && event.dns_query !== undefined ? event.dns_query : event;
  const out = {};
  for (const key of Object.keys(rec)) out[key] = clean(rec[key]);
  let line;
  try {
    line = JSON.stringify(out);
  } catch (e) {
    return;
  }
  console.log(line);
});
)JS";

// Prints one JSON object per outgoing connection, with the fields in a fixed
// order and the addresses formatted for their family.
constexpr const char* kDialoutConsumer = R"JS(import { RingBuf } from "duzo:bpf";
import probe from "./dialout.bpf.o";

function num(v) {
  return typeof v === "bigint" ? Number(v) : v;
}

function cstr(v) {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") {
    const z = v.indexOf("\0");
    return z < 0 ? v : v.slice(0, z);
  }
  let s = "";
  for (const b of v) {
    const c = Number(b);
    if (c === 0) break;
    s += String.fromCharCode(c);
  }
  return s;
}

function addr(v, family) {
  const bytes = Array.from(v || [], (b) => Number(b) & 255);
  if (bytes.length < 4) return "";
  if (family === 10) {
    const groups = [];
    for (let i = 0; i < 16; i += 2) groups.push(((bytes[i] << 8) | bytes[i + 1]).toString(16));
    return groups.join(":");
  }
  return bytes.slice(0, 4).join(".");
}

const name = "events";
const control = probe.bind(name, { kind: "ringbuf", btf_struct: "conn_event" }).start();
const ring = new RingBuf(control, name);
ring.subscribe((event) => {
  const e = event && event.conn_event !== undefined ? event.conn_event : event;
  const family = num(e.family);
  const out = {
    comm: cstr(e.comm),
    pcomm: cstr(e.pcomm),
    pid: num(e.pid),
    ppid: num(e.ppid),
    uid: num(e.uid),
    ret: num(e.ret),
    family: family,
    daddr: addr(e.daddr, family),
    saddr: addr(e.saddr, family),
    dport: num(e.dport),
    sport: num(e.sport),
  };
  let line;
  try {
    line = JSON.stringify(out);
  } catch (err) {
    return;
  }
  console.log(line);
});
)JS";

// Prints one JSON object per process of duzo's own graph, every 2 s.
constexpr const char* kSysgraphConsumer = R"JS(const query = `subscription {
  procs(interval_ms: 2000) {
    pid
    uid
    exe
    cmdline
    stat { comm state ppid }
  }
}`;

duzo.graph.subscribe(query, (payload) => {
  const data = payload && payload.data !== undefined ? payload.data : payload;
  const procs = (data && data.procs) || [];
  for (const p of procs) {
    const stat = p.stat || {};
    let cmdline = "";
    if (Array.isArray(p.cmdline)) cmdline = p.cmdline.join(" ");
    else if (p.cmdline !== undefined && p.cmdline !== null) cmdline = p.cmdline;
    const out = {
      pid: p.pid,
      uid: p.uid,
      comm: stat.comm !== undefined ? stat.comm : "",
      ppid: stat.ppid !== undefined ? stat.ppid : 0,
      state: stat.state !== undefined ? stat.state : "",
      cmdline: cmdline,
    };
    let line;
    try {
      line = JSON.stringify(out);
    } catch (e) {
      continue;
    }
    console.log(line);
  }
});
)JS";

// Every build script starts alike: stop at the first failure, the system
// directories first on the search path, and a checkout helper that builds
// only the pinned commit. The fetch is by commit id, so a branch that moves
// changes nothing, and a commit the repository no longer has fails.
#define QV_DUZO_BUILD_HEAD                                                              \
  "set -eu\n"                                                                          \
  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:${PATH:-}\n"      \
  "export PATH\n"                                                                      \
  "HOME=%[2]s\n"                                                                       \
  "export HOME\n"                                                                      \
  "work=%[1]s\n"                                                                       \
  "repo=%[3]s\n"                                                                       \
  "commit=%[4]s\n"                                                                     \
  "fetch_pinned() {\n"                                                                 \
  "  git -C \"$1\" fetch -q --depth 1 -- \"$repo\" \"$commit\"\n"                       \
  "  git -C \"$1\" -c advice.detachedHead=false checkout -q --force --detach FETCH_HEAD\n" \
  "  at=$(git -C \"$1\" rev-parse HEAD)\n"                                             \
  "  if [ \"$at\" != \"$commit\" ]; then\n"                                            \
  "    echo \"$1 is at $at, not at the pinned commit $commit\" >&2\n"                  \
  "    exit 1\n"                                                                       \
  "  fi\n"                                                                             \
  "}\n"                                                                                \
  "fresh_checkout() {\n"                                                               \
  "  rm -rf \"$1\"\n"                                                                  \
  "  git init -q \"$1\"\n"                                                             \
  "  fetch_pinned \"$1\"\n"                                                            \
  "}\n"

// The container steps of this build (image and make inside it) run as root
// from a copy duzo cannot change; this script prepares the sources.
constexpr const char* kDNSBuild = QV_DUZO_BUILD_HEAD
    "src=\"$work/dnssnoop-src\"\n"
    "fresh_checkout \"$src\"\n"
    "sed -i -E 's/^#define[[:space:]]+DNS_MAX_SEGMENTS[[:space:]]+[0-9]+[[:space:]]*$/#define DNS_MAX_SEGMENTS 16/' "
    "\"$src/include/dnssnoop.h\"\n"
    "bpftool btf dump file /sys/kernel/btf/vmlinux format c > \"$src/include/vmlinux.h\"\n";

// Under "set -e" a failed bpftool or make ends the script before the cp, so a failed compile
// leaves the previous object in place. The copy puts the object at the path that the table's
// .object gives, and the two have to change together. The header is dumped from the running kernel
// before make starts, which ties the result to that kernel. mkdir -p covers a checkout that has no
// include directory; without it the redirection would fail.
constexpr const char* kDialoutBuild = QV_DUZO_BUILD_HEAD
    "src=\"$work/dialout-src\"\n"
    "fresh_checkout \"$src\"\n"
    "mkdir -p \"$src/include\"\n"
    "bpftool btf dump file /sys/kernel/btf/vmlinux format c > \"$src/include/vmlinux.h\"\n"
    "make -C \"$src\" BPFTOOL=bpftool\n"
    "cp \"$src/dialout.bpf.o\" \"$work/dialout.bpf.o\"\n";

// This source tree is kept between builds, because it is also the directory duzo runs (.run_dir in
// the table). An existing checkout is moved to the pinned commit in place, and make works in a
// scratch copy, so a failed compile leaves the object beside the sources as it was. The new object
// first moves into the final directory under a temporary name. The last mv is then a rename within
// one directory, so a program opening the object finds the old file or the new one, not a
// half-written one.
constexpr const char* kMorvixBuild = QV_DUZO_BUILD_HEAD
    "src=\"$work/morvix-src\"\n"
    "scratch=\"$work/morvix-build\"\n"
    "if [ -d \"$src/.git\" ]; then\n"
    "  fetch_pinned \"$src\"\n"
    "  git -C \"$src\" reset -q --hard \"$commit\"\n"
    "else\n"
    "  fresh_checkout \"$src\"\n"
    "fi\n"
    "rm -rf \"$scratch\"\n"
    "cp -a \"$src\" \"$scratch\"\n"
    "make -C \"$scratch\" BPFTOOL=bpftool\n"
    "mv \"$scratch/morvix.bpf.o\" \"$src/.morvix.bpf.o.new\"\n"
    "mv \"$src/.morvix.bpf.o.new\" \"$src/morvix.bpf.o\"\n"
    "rm -rf \"$scratch\"\n";

#undef QV_DUZO_BUILD_HEAD

// Being a static inside the function, the array is built at the first call, once even when several
// threads call together, and does not depend on the initialization order of other files. Nothing
// sorts it: the rows stand in name order by hand (dialout, dnssnoop, morvix, sysgraph), and
// Programs() promises that order.
const std::array<Program, 4>& table() {
  // The size must match the number of rows. A fifth row without a new size does not compile, but a
  // size larger than the rows adds records with an empty name and a null parse, and
  // FindProgram("") would then return one. Members left out of a row stay empty, and other code
  // branches on that: sysgraph has no object, so provisioning it ends once the user and work
  // directory exist.
  static const std::array<Program, 4> kTable = {
      Program{.name = "dialout",
              .grant = "duzo:net",
              .object = "dialout.bpf.o",
              .consumer_js = kDialoutConsumer,
              .parse = ParseDialoutRow,
              .build_script = kDialoutBuild},
      Program{.name = "dnssnoop",
              .grant = "duzo:net",
              .object = "dnssnoop.bpf.o",
              .consumer_js = kDNSConsumer,
              .parse = ParseDNSRow,
              .build_script = kDNSBuild},
      Program{.name = "morvix",
              .grant = "duzo:agent",
              .object = "morvix-src/morvix.bpf.o",
              .parse = ParseVarnletRow,
              .build_script = kMorvixBuild,
              .run_dir = "morvix-src",
              .run_args = {"--json", "--match=pi"}},
      Program{.name = "sysgraph", .grant = "duzo:sys", .consumer_js = kSysgraphConsumer, .parse = ParseSysgraphRow},
  };
  return kTable;
}

}  // namespace

// The comparison is byte for byte, so "Dialout" or "dialout " gives null just as an unknown name
// does. The pointer leads into the static table; callers must not free it.
const Program* FindProgram(std::string_view name) {
  for (const auto& p : table()) {
    // The loop variable has to stay a reference: with a copy, this address would dangle as soon as
    // the function returned.
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The array converts to a span, a view without a copy, so the elements are the same objects
// FindProgram points to.
std::span<const Program> Programs() { return table(); }

}  // namespace quorvance::duzodata

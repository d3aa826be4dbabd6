/*
 * Drives the local Ollama server and the gguf-parser tool and turns their answers into small JSON
 * texts. Pull starts a thread for a download and returns; that thread streams progress lines
 * through curl into a record in pulls_, which PullStatus reads. mu_ guards the pull and task
 * tables and the stop flag, and is released before threads are joined, because an ending task
 * takes it. Remove, List and Show make one blocking request, and like a pull they check who owns
 * the server's end of the connection. Provision and Uninstall hand shell scripts to systemd-run.
 */
#include "localmodel/models.h"

#include <curl/curl.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <optional>
#include "base/jsonlib.h"
#include <sstream>

#include "base/strings.h"
#include "base/subprocess.h"
#include "fmt/format.h"
#include "localmodel/name.h"
#include "net/http_client.h"

namespace quorvance::localmodel {
namespace {

using nlohmann::json;

// The members of a parameter object; undecodable text gives the parser's
// message.
base::Result<json> decodeParams(std::string_view params) {
  std::string_view t = base::TrimSpace(params);
  // No parameters and a JSON null both count as an object without members, so callers report a
  // missing member rather than a decoding error.
  if (t.empty() || t == "null") return json::object();
  json j = json::parse(t, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("parameters are not a JSON object");
  return j;
}

// An absent or null member gives an empty text, so callers test for emptiness to find a missing
// one; a value of another type is an error.
base::Result<std::string> textParam(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("member {:?} is not a text", key));
  return it->get<std::string>();
}

// A count may arrive as a floating-point number; the cast drops the fraction, so 4096.7 gives
// 4096. Values that are not numbers give 0.
int64_t truncated(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

// Gives an empty text for a missing member, a wrong type or a parent that is no object, so one odd
// member does not fail the whole answer.
std::string textOr(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns the JSON number itself rather than a C++ integer, so a fraction such as 4.5 reaches the
// answer unchanged.
json numberOr(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? *it : json(0);
}

// Meant for a function-local static: the language then runs the constructor once, even when
// several pulls start together, and before the first handle is made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// What the streaming pull's callbacks share.
struct PullSink {
  // Gets one line without its line feed. It may set ended to stop the transfer.
  std::function<void(std::string_view)> line;
  // Polled by curl's progress callback; true aborts the transfer.
  std::function<bool()> stopped;
  // Bytes after the last line feed, kept until a later chunk completes the line.
  std::string pending;
  // Set by the first header or body data. It separates a server that could not be reached from one
  // that broke off while answering.
  bool got_response = false;
  bool too_long = false;
  bool ended = false;  // a line ended the pull; the rest is not read
};

// Cuts the body into lines, whatever the chunk borders: the chunks '{"a":1}\n{"b"' and ':2}\n'
// give two lines. Returning a count other than len makes curl abort with a write error, which is
// how this stops a transfer on purpose; pullTask reads ended and too_long to learn why.
size_t onPullData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<PullSink*>(user);
  size_t len = size * n;
  s->got_response = true;
  if (s->ended) return 0;
  std::string_view in(p, len);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      s->pending.append(in);
      // The unfinished line is measured too, so a server that sends no line feed cannot make the
      // buffer grow past the limit by more than one chunk.
      if (s->pending.size() > kMaxPullLine) {
        s->too_long = true;
        return 0;
      }
      break;
    }
    s->pending.append(in.substr(0, nl));
    in.remove_prefix(nl + 1);
    if (s->pending.size() > kMaxPullLine) {
      s->too_long = true;
      return 0;
    }
    std::string line;
    // Leaves pending empty before the callback runs, so the next line starts afresh.
    line.swap(s->pending);
    s->line(line);
    if (s->ended) return 0;
  }
  return len;
}

// A request's check of the server's owner that keeps the refusal, so that
// it is reported as it is rather than as an unreachable server.
std::function<base::Status(const std::string&, int, const std::string&, int)> ownerCheck(
    const std::string& user, std::optional<base::Error>& refused) {
  // Holds refused by reference, so the caller's variable must outlive the request; user is copied.
  return [user, &refused](const std::string& server_ip, int server_port, const std::string& local_ip, int local_port) {
    auto st = CheckServerEnd(server_ip, server_port, local_ip, local_port, user);
    if (!st) refused = st.error();
    return st;
  };
}

// Carries the user name into curl's C callback and the refusal back out, as ownerCheck does for
// the other requests.
struct PullOwner {
  std::string user;
  std::optional<base::Error> refused;
};

// A status line alone proves that the server answered, even when no body follows. curl takes any
// count but the full one as a failure.
size_t onPullHeader(char*, size_t size, size_t n, void* user) {
  static_cast<PullSink*>(user)->got_response = true;
  return size * n;
}

// systemd-run --collect /bin/sh -c script.
base::Status runUnit(const base::Context& ctx, const std::string& script, std::string_view what) {
  // Without --wait, systemd-run returns once the unit has started, so success here does not mean
  // that the script succeeded. Error output is merged in, so that it can appear in the failure
  // message.
  auto r = base::RunProcess(
      ctx, {.argv = {"systemd-run", "--collect", "/bin/sh", "-c", script}, .merge_output = true, .max_output = 1 << 16});
  if (!r) return base::Fail(fmt::format("{}: : {}", what, r.error().message()));
  if (!r->ok()) {
    return base::Fail(fmt::format("{}: {}: exit status {}", what, base::TrimSpace(r->out), r->exit_code));
  }
  return base::Ok();
}

// Finds the line whose first word is want, colon included, and converts its kibibytes to bytes:
// "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152. A missing line or a value with anything but
// digits gives 0.
uint64_t memField(const std::string& text, std::string_view want) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, value;
    if (!(f >> name >> value) || name != want) continue;
    uint64_t v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v * 1024;
  }
  return 0;
}

}  // namespace

// Trims the name but does not judge it: an empty result means it was missing, and callers that
// need a well-formed name check it with IsOllamaModel.
base::Result<std::string> DecodeModel(std::string_view params) {
  auto j = decodeParams(params);
  if (!j) return std::unexpected(j.error());
  auto m = textParam(*j, "model");
  if (!m) return std::unexpected(m.error());
  return std::string(base::TrimSpace(*m));
}

// Each step first tests whether its work is already done, so the script can run again after a
// partial install. Under "set -e" a digest mismatch ends it before the downloaded installer runs;
// the two spaces after the digest are the format sha256sum reads. gguf-parser is fetched to its
// final path, gets mode 0755 after its digest matches and is deleted if it does not.
std::string InstallScript() {
  return fmt::format(
      R"(set -e
if ! command -v ollama >/dev/null 2>&1; then
  tmp=$(mktemp)
  trap 'rm -f "$tmp"' EXIT
  curl -fsSL '{0}' -o "$tmp"
  echo '{1}  '"$tmp" | sha256sum -c - >/dev/null
  /bin/sh "$tmp"
fi
# The service's user needs this directory: after a partial wipe that removed
# it but kept the user, the service restarts in a loop on
# "mkdir /usr/share/ollama: permission denied".
if id ollama >/dev/null 2>&1; then
  mkdir -p /usr/share/ollama
  chown -R ollama:ollama /usr/share/ollama
fi
if ! systemctl is-active --quiet ollama; then
  systemctl enable --now ollama || systemctl restart ollama || true
fi
if ! command -v gguf-parser >/dev/null 2>&1; then
  curl -fsSL '{2}' -o /usr/local/bin/gguf-parser
  if ! echo '{3}  /usr/local/bin/gguf-parser' | sha256sum -c - >/dev/null; then
    rm -f /usr/local/bin/gguf-parser
    exit 1
  fi
  chmod 0755 /usr/local/bin/gguf-parser
fi
)",
      QV_OLLAMA_INSTALL_URL, QV_OLLAMA_INSTALL_SHA256, QV_GGUF_PARSER_URL, QV_GGUF_PARSER_SHA256);
}

// Has no "set -e", so a failed step does not keep the later ones from running. Removing the two
// data directories also deletes downloaded models; gguf-parser and the ollama user stay. The
// reload comes last, after the unit file is gone, so that systemd forgets it.
std::string UninstallScript() {
  return R"(systemctl stop ollama || true
systemctl disable ollama || true
rm -f /usr/local/bin/ollama /etc/systemd/system/ollama.service /etc/systemd/system/multi-user.target.wants/ollama.service
rm -rf /usr/share/ollama /root/.ollama
systemctl daemon-reload || true
)";
}

Models::Models(Options o) : o_(std::move(o)) {}

// Raises the flag and takes the threads out under the lock, then joins them without it. Running
// pulls see the flag at curl's next progress call, and each task still needs mu_ to record its
// end.
Models::~Models() {
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// Relies on the order of declaration: locals are destroyed in reverse, so the lock goes first and
// the threads in done are joined after it. Swapping the two declarations could deadlock.
void Models::reap() {
  std::vector<std::jthread> done;  // joined after the lock is released: an ending task takes it
  std::lock_guard lock(mu_);
  done = TakeEndedTasks(tasks_, ended_);
}

// Starts the download and returns at once; later failures appear in PullStatus. Asking again while
// the same model is being pulled succeeds without a second download, and asking after it finished
// starts anew.
base::Status Models::Pull(std::string_view params) {
  auto model = DecodeModel(params);
  if (!model) return base::Wrap(model.error(), "decode pull params");
  if (!IsOllamaModel(*model)) return base::Fail("invalid or missing Ollama model");
  // Must come before the lock below, since it takes mu_ itself and joins threads that may be
  // waiting for it.
  reap();
  std::lock_guard lock(mu_);
  if (stopping_) return base::Fail("daemon stopping");
  auto it = pulls_.find(*model);
  if (it != pulls_.end() && !it->second->state.done) return base::Ok();
  // The table keeps a bounded number of names: the oldest finished goes.
  if (it == pulls_.end() && pulls_.size() >= kMaxRecords && !EvictOldestFinished(pulls_)) {
    return base::Fail("too many pulls running");
  }
  // A new record, not a reset old one: update compares pointers, so a task that still holds the
  // old record cannot write into this pull.
  auto rec = std::make_shared<Record>();
  rec->state.status = "starting";
  pulls_[*model] = rec;
  uint64_t id = ++next_task_;
  // The thread may start before emplace returns, but it has to wait for mu_, held here, to add its
  // id to ended_. An id therefore never appears there before its thread is in tasks_.
  tasks_.emplace(id, std::jthread([this, id, m = *model, rec] {
                   pullTask(m, rec);
                   std::lock_guard l(mu_);
                   ended_.push_back(id);
                 }));
  return base::Ok();
}

// Runs fn with mu_ held, so fn must not lock it again. A record that was removed, evicted or
// replaced, or is already done, is left alone: the first outcome stands, and late progress is
// dropped.
template <class F>
void Models::update(const std::string& model, const std::shared_ptr<Record>& rec, F fn) {
  std::lock_guard lock(mu_);
  auto it = pulls_.find(model);
  if (it == pulls_.end() || it->second != rec || rec->state.done) return;
  fn(*rec);
}

// An empty err means success. The sequence number records the order in which pulls finished,
// without using a clock.
void Models::finish(const std::string& model, const std::shared_ptr<Record>& rec, std::string err) {
  update(model, rec, [&](Record& r) {
    r.state.done = true;
    r.state.err = std::move(err);
    r.finished = ++finish_seq_;
  });
}

// Body of a pull's thread. It blocks until the transfer ends, and each way out must leave the
// record done, or a later Pull of the model would take it as still running.
void Models::pullTask(std::string model, std::shared_ptr<Record> rec) {
  static CurlGlobal global;
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return finish(model, rec, "http: cannot create client");
  std::string url = o_.server + "/api/pull";
  std::string body = json{{"model", model}, {"stream", true}}.dump();
  PullSink sink;
  // Takes mu_ at each poll, so it must not be called with the lock held.
  sink.stopped = [this] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  sink.line = [&](std::string_view line) {
    json j = json::parse(line, nullptr, false);
    // A line that is not a JSON object is skipped; the pull goes on.
    if (j.is_discarded() || !j.is_object()) return;
    std::string status, digest, err;
    int64_t total = 0, completed = 0;
    // The members go into locals first and get throws on a wrong type, so a malformed line is
    // dropped whole instead of being half applied.
    try {
      auto text = [&](const char* k, std::string& out) {
        if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
      };
      auto num = [&](const char* k, int64_t& out) {
        if (auto it = j.find(k); it != j.end() && !it->is_null()) {
          // Refuses floating-point values here, because get would convert them without an error.
          if (!it->is_number_integer() && !it->is_number_unsigned()) throw std::runtime_error("not an integer");
          out = it->get<int64_t>();
        }
      };
      text("status", status);
      text("digest", digest);
      text("error", err);
      num("total", total);
      num("completed", completed);
    } catch (const std::exception&) {
      return;  // not the expected form
    }
    // An error outranks whatever status the same line carries, and ended stops the transfer.
    if (!err.empty()) {
      finish(model, rec, err);
      sink.ended = true;
      return;
    }
    // Figures are kept by digest and overwritten, not added up, since the server repeats them as
    // it goes. With layer A at 40 of 100 and B at 50 of 50 the state shows 90 of 150; a later line
    // with A at 100 makes it 150 of 150.
    update(model, rec, [&](Record& r) {
      if (!digest.empty()) {
        // A line that lacks a figure, or gives 0, keeps the one already known for that digest.
        if (total > 0) r.totals[digest] = total;
        if (completed > 0) r.completed[digest] = completed;
      }
      r.state.status = status;
      int64_t t = 0, d = 0;
      for (const auto& [k, v] : r.totals) t += v;
      for (const auto& [k, v] : r.completed) d += v;
      r.state.total = t;
      r.state.completed = d;
      if (status.find("success") != std::string::npos) {
        r.state.done = true;
        // Layers that reported a total but no final progress would leave the sum short at the end:
        // 90 of 150 becomes 150 of 150.
        if (t > 0) r.state.completed = t;
        // Set here and not through finish, which would lock mu_ a second time inside update.
        r.finished = ++finish_seq_;
      }
    });
    // Outside update on purpose: the transfer must also stop when the record was removed and
    // update did nothing.
    if (status.find("success") != std::string::npos) sink.ended = true;
  };
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Limits the connecting phase alone, as a large model may take long to download; the progress
  // callback is what ends a transfer early.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kPullConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body must live until the transfer returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onPullData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onPullHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  // Zero turns the progress callback on. curl calls it while the connection is idle too, so a stop
  // is noticed even when the server sends nothing.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  // The plus sign turns the lambda into a plain function pointer, which curl's variadic call
  // needs.
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<PullSink*>(user)->stopped() ? 1 : 0;
  });
  // Nothing goes to a socket that is not the server's.
  PullOwner owner{o_.service_user, std::nullopt};
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &owner);
  // curl calls this once the connection is up and before it sends the request, so a refusal keeps
  // the request from going out.
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, +[](void* user, char* server_ip, char* local_ip, int server_port,
                                                   int local_port) -> int {
    auto* o = static_cast<PullOwner*>(user);
    auto st = CheckServerEnd(server_ip ? server_ip : "", server_port, local_ip ? local_ip : "", local_port, o->user);
    if (st) return CURL_PREREQFUNC_OK;
    o->refused = st.error();
    return CURL_PREREQFUNC_ABORT;
  });
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with no value removes the header: curl will not send "Expect: 100-continue" and
  // wait for an answer to it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // The handle uses the list during the transfer, so it is freed afterwards.
  curl_slist_free_all(headers);
  // The order of these checks matters. A refusal, an ended pull and an overlong line each make
  // curl return an error of its own, so they are looked at before rc; otherwise a pull that
  // succeeded would be reported as a read failure.
  if (owner.refused) return finish(model, rec, owner.refused->message());
  if (sink.ended) return;
  if (sink.too_long) return finish(model, rec, "read pull progress: line longer than 1 MiB");
  if (rc != CURLE_OK) {
    if (!sink.got_response) return finish(model, rec, kErrNotReachable);
    return finish(model, rec, fmt::format("read pull progress: {}", curl_easy_strerror(rc)));
  }
  // A last line without its line feed.
  if (!sink.pending.empty()) {
    std::string last;
    last.swap(sink.pending);
    sink.line(last);
    if (sink.ended) return;
  }
  // A stream that closed normally without a success or error line also counts as done, with no
  // error. If the last line already settled the record, the code has returned above.
  finish(model, rec, "");
}

// Has no error path: unreadable parameters and unknown models both give "active" false. A finished
// pull stays active, with "done" true, until its record is removed or evicted. The state is copied
// under the lock and formatted after it.
std::string Models::PullStatus(std::string_view params) {
  auto model = DecodeModel(params);
  if (!model || model->empty()) return R"({"active":false})";
  PullState s;
  {
    std::lock_guard lock(mu_);
    auto it = pulls_.find(*model);
    if (it == pulls_.end()) return R"({"active":false})";
    s = it->second->state;
  }
  return json{{"active", true},  {"completed", s.completed}, {"done", s.done}, {"error", s.err},
              {"model", *model}, {"status", s.status},       {"total", s.total}}
      .dump();
}

base::Status Models::Remove(std::string_view params) {
  auto model = DecodeModel(params);
  if (!model) return base::Wrap(model.error(), "decode remove params");
  if (!IsOllamaModel(*model)) return base::Fail("invalid or missing Ollama model");
  std::optional<base::Error> refused;
  auto r = net::Do({.method = "DELETE",
                    .url = o_.server + "/api/delete",
                    .body = json{{"model", *model}}.dump(),
                    .headers = {{"Content-Type", "application/json"}},
                    .timeout = kDeleteTimeout,
                    .before_send = ownerCheck(o_.service_user, refused)});
  // Comes before the test of r, because a refused request fails as well and would be reported as
  // an unreachable server.
  if (refused) return base::Fail(*refused);
  if (!r) return base::Fail(kErrNotReachable);
  if (r->status != 200) return base::Fail(fmt::format("Ollama returned HTTP {} removing {}", r->status, *model));
  // The record goes after the server has confirmed the deletion, so a failed removal leaves
  // PullStatus as it was. A pull still running for this name carries on, but its updates no longer
  // find a record.
  std::lock_guard lock(mu_);
  pulls_.erase(*model);
  return base::Ok();
}

base::Result<std::vector<std::string>> Models::List(const base::Context& ctx) {
  base::Duration limit = kListTimeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*d - base::Clock::now());
    // The shorter of the two limits wins. A deadline already past leaves a negative remainder,
    // which is raised to 1 ms to keep the limit positive.
    if (left < limit) limit = std::max(left, base::Duration(std::chrono::milliseconds(1)));
  }
  std::optional<base::Error> refused;
  auto r = net::Do({.method = "GET",
                    .url = o_.server + "/api/tags",
                    .timeout = limit,
                    .cancelled = [&ctx] { return ctx.Done(); },
                    .max_response_bytes = kMaxAnswer,
                    .before_send = ownerCheck(o_.service_user, refused)});
  if (refused) return base::Fail(*refused);
  if (!r) {
    return base::Fail(fmt::format("Ollama is not reachable on this machine ({}) — is it running? (ollama serve)",
                                  kOllamaURL));
  }
  if (r->status != 200) return base::Fail(fmt::format("Ollama returned HTTP {}", r->status));
  json j = json::parse(r->body, nullptr, false);
  std::vector<std::string> names;
  // The conversions throw on a wrong type, and the handler turns that into one message. A name
  // that is not a text fails the whole list, while a missing, null or blank name is skipped.
  try {
    if (j.is_discarded()) throw std::runtime_error("invalid JSON");
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
      for (const auto& m : it->get<std::vector<json>>()) {
        std::string name;
        if (auto n = m.find("name"); n != m.end() && !n->is_null()) name = n->get<std::string>();
        std::string_view t = base::TrimSpace(name);
        if (!t.empty()) names.emplace_back(t);
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("unexpected response from Ollama: {}", e.what()));
  }
  return names;
}

// Counts the processors this thread may run on, which can be fewer than the machine has; if that
// fails, it reports 1. An unreadable memory file gives 0 for both sizes.
std::string Models::HostInfo() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  std::string text;
  if (std::ifstream f(o_.meminfo); f) {
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  return json{{"cpus", cpus}, {"ramAvailable", memField(text, "MemAvailable:")}, {"ramTotal", memField(text, "MemTotal:")}}
      .dump();
}

base::Result<std::string> Models::Show(std::string_view params) {
  auto model = DecodeModel(params);
  if (!model) return base::Wrap(model.error(), "decode");
  if (model->empty()) return base::Fail("model required");
  std::optional<base::Error> refused;
  auto r = net::Do({.method = "POST",
                    .url = o_.server + "/api/show",
                    .body = json{{"model", *model}}.dump(),
                    .headers = {{"Content-Type", "application/json"}},
                    .timeout = kShowTimeout,
                    .max_response_bytes = kMaxAnswer,
                    .before_send = ownerCheck(o_.service_user, refused)});
  if (refused) return base::Fail(*refused);
  if (!r) return base::Fail("Ollama not reachable");
  if (r->status != 200) return base::Fail(fmt::format("ollama /api/show HTTP {}", r->status));
  json j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("unexpected response from Ollama /api/show");
  // A missing list stays null in the answer, which lets the caller tell "not reported" from an
  // empty list.
  json caps = j.contains("capabilities") ? j["capabilities"] : json(nullptr);
  if (!caps.is_null() && !caps.is_array()) return base::Fail("capabilities is not a list");
  // value gives the default for an absent member, but a null or another type comes through as it
  // is; hence the object checks in textOr and below.
  json details = j.value("details", json::object());
  json info = j.value("model_info", json::object());
  std::string arch = textOr(info, "general.architecture");
  int64_t ctx_len = 0;
  if (!arch.empty() && info.is_object()) {
    // The member's name starts with the architecture: for "llama" it is "llama.context_length".
    // Without an architecture the length stays 0.
    if (auto it = info.find(arch + ".context_length"); it != info.end() && it->is_number()) ctx_len = truncated(*it);
  }
  int64_t params_n = 0;
  if (info.is_object()) {
    if (auto it = info.find("general.parameter_count"); it != info.end() && it->is_number()) params_n = truncated(*it);
  }
  bool tools = false;
  if (caps.is_array()) {
    for (const auto& c : caps) tools = tools || (c.is_string() && c.get<std::string>() == "tools");
  }
  return json{{"architecture", arch},
              {"capabilities", caps},
              {"contextLength", ctx_len},
              {"family", textOr(details, "family")},
              {"parameterCount", params_n},
              {"parameterSize", textOr(details, "parameter_size")},
              {"quantization", textOr(details, "quantization_level")},
              {"tools", tools}}
      .dump();
}

// Runs gguf-parser twice: once for figures as JSON, which must succeed, and once for the raw
// metadata, searched for signs of tool support. If the second run fails, the answer says "tools"
// false.
base::Result<std::string> Models::Inspect(const base::Context& ctx, std::string_view params) {
  auto j = decodeParams(params);
  if (!j) return base::Wrap(j.error(), "decode");
  auto ref_raw = textParam(*j, "ref");
  if (!ref_raw) return base::Wrap(ref_raw.error(), "decode");
  auto kind = textParam(*j, "kind");
  if (!kind) return base::Wrap(kind.error(), "decode");
  std::string ref(base::TrimSpace(*ref_raw));
  if (ref.empty()) return base::Fail("ref required");
  // Never an option of gguf-parser.
  if (ref.front() == '-') return base::Fail("invalid ref");
  std::string parser = base::LookPath("gguf-parser");
  if (parser.empty()) return base::Fail("gguf-parser not installed — enable Ollama on this machine first");
  // Any other kind, the empty one included, is taken as an Ollama model name.
  std::string opt = *kind == "hf" ? "--hf-file" : *kind == "url" ? "--url" : *kind == "path" ? "--path" : "--ol-model";
  // The memory estimate is for a context of 8192 tokens with no layers on a GPU, so "ramNeeded"
  // does not hold for other settings.
  base::RunOptions first{.argv = {parser, opt, ref, "--json", "--ctx-size", "8192", "--gpu-layers", "0"},
                         .timeout = kParserTimeout,
                         .merge_output = true,
                         .max_output = kMaxAnswer + 1};
  auto r = base::RunProcess(ctx, first);
  if (!r) return base::Fail(fmt::format("gguf-parser: {}", r.error().message()));
  if (!r->ok()) return base::Fail(fmt::format("gguf-parser: {}", base::TrimSpace(r->out)));
  if (r->out.size() > kMaxAnswer) return base::Fail("parse gguf-parser output: larger than 16 MiB");
  json out = json::parse(r->out, nullptr, false);
  if (out.is_discarded()) return base::Fail("parse gguf-parser output: invalid JSON");
  if (!out.is_object()) return base::Fail("parse gguf-parser output: not a JSON object");

  bool tools = false;
  base::RunOptions second{.argv = {parser, opt, ref, "--raw"}, .timeout = kParserTimeout, .merge_output = true,
                          .max_output = kMaxAnswer};
  if (auto raw = base::RunProcess(ctx, second); raw && raw->ok()) {
    std::string low = base::ToLower(raw->out);
    // A text search, not a parse, on lowered text so that case does not matter.
    // "add_generation_prompt" alone is not enough; "tool" must appear as well.
    tools = low.find("tool_call") != std::string::npos || low.find("\"tools\"") != std::string::npos ||
            (low.find("add_generation_prompt") != std::string::npos && low.find("tool") != std::string::npos);
  }
  json meta = out.value("metadata", json::object());
  json arch = out.value("architecture", json::object());
  json ram = 0;
  if (auto est = out.find("estimate"); est != out.end() && est->is_object()) {
    if (auto items = est->find("items"); items != est->end() && items->is_array() && !items->empty()) {
      // Only the first estimate is used; with no items, or another shape, the figure stays 0.
      const json& first_item = (*items)[0];
      if (first_item.is_object()) ram = numberOr(first_item.value("ram", json::object()), "nonuma");
    }
  }
  return json{{"architecture", textOr(meta, "architecture")},
              {"bitsPerWeight", numberOr(meta, "bitsPerWeight")},
              {"contextLength", numberOr(arch, "contextSize")},
              {"name", textOr(meta, "name")},
              {"parameters", numberOr(meta, "parameters")},
              {"ramNeeded", ram},
              {"size", numberOr(meta, "size")},
              {"tools", tools}}
      .dump();
}

base::Status Models::Provision(const base::Context& ctx) {
  // A download without a pinned digest fails inside the unit, after the
  // caller heard the install started: refuse it here, naming the setting.
  std::vector<std::string> unpinned;
  // A digest is needed just for a program that is absent, as the script downloads nothing for one
  // already installed. Both are checked before failing, so one message names every missing
  // setting.
  if (std::string_view(QV_OLLAMA_INSTALL_SHA256).empty() && base::LookPath("ollama").empty()) {
    unpinned.push_back("Ollama's install script (build setting QV_OLLAMA_INSTALL_SHA256)");
  }
  if (std::string_view(QV_GGUF_PARSER_SHA256).empty() && base::LookPath("gguf-parser").empty()) {
    unpinned.push_back("gguf-parser (build setting QV_GGUF_PARSER_SHA256)");
  }
  if (!unpinned.empty()) {
    return base::Fail(
        fmt::format("start Ollama install: this build pins no SHA-256 digest for {}", base::Join(unpinned, " or ")));
  }
  return runUnit(ctx, InstallScript(), "start Ollama install");
}

// With no ollama program found there is nothing to do, and that counts as success. Otherwise Ok
// means the unit was started, and the files may still be there for a moment.
base::Status Models::Uninstall(const base::Context& ctx) {
  if (base::LookPath("ollama").empty()) return base::Ok();
  return runUnit(ctx, UninstallScript(), "uninstall Ollama");
}

}  // namespace quorvance::localmodel

/*
 * Runs blocking HTTP requests over libcurl. Both the one-shot Do and Client::Do end in perform,
 * which turns an HttpRequest into options on an easy handle, runs the transfer and turns the
 * outcome into a response or an error. The body and before_send callbacks note in objects on
 * perform's stack why they stopped a transfer, so perform looks there before it reads libcurl's
 * own code. One-shot calls use a fresh handle; a Client resets its handle before each request,
 * because perform sets several options only when the request asks for them.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvance::net {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
  std::string* body;
  // Inclusive: a body of exactly this many bytes passes.
  size_t max;
  // Lets perform tell a body over the cap from another kind of write error.
  bool over = false;
};

// The check comes before the append, so body never grows past max. With max 10 and 8 bytes held, a
// piece of 3 makes 11 and is refused whole.
size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body->size() + size * n > sink->max) {
    sink->over = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(p, size * n);
  return size * n;
}

struct HeaderSink {
  std::map<std::string, std::string>* headers;
  // Counts the header lines of the whole transfer. onHeader clears the map at a new status line
  // but not this, so interim and redirecting responses share one budget with the last.
  size_t bytes = 0;
};

// Keeps the fields of the last response (an interim one's are dropped).
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  // libcurl hands over one header line per call without a terminating NUL, so the length has to
  // come from size * n.
  std::string_view line(p, size * n);
  sink->bytes += line.size();
  if (sink->bytes > kDefaultMaxResponseBytes) return 0;  // aborts the transfer
  if (line.starts_with("HTTP/")) {
    sink->headers->clear();
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends a head has no colon and is passed over; the full count is still
  // returned, as less would abort the transfer.
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  (*sink->headers)[name] = std::string(value);
  return size * n;
}

}  // namespace

namespace {

// A function-local static is initialised once even when several threads arrive together, so every
// handle here is made after libcurl's global setup has run.
void initGlobal() { static CurlGlobal global; }

struct BeforeSend {
  const HttpRequest* req;
  // Carries the error of before_send past libcurl, which is told only to abort.
  std::optional<base::Error> refused;
};

// Registered only when before_send is set, so the call needs no check for an empty function.
int onPrereq(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* b = static_cast<BeforeSend*>(user);
  auto st = b->req->before_send(server_ip ? server_ip : "", server_port, local_ip ? local_ip : "", local_port);
  if (st) return CURL_PREREQFUNC_OK;
  b->refused = st.error();
  return CURL_PREREQFUNC_ABORT;
}

// The transfer on a multi handle whose waits also watch cancel_fd: it ends
// as soon as that is readable, not at the next look at cancelled(), which
// comes about once a second while a reply is awaited.
CURLcode performCancellable(CURL* c, int cancel_fd) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, c) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // The one transfer has ended. Its result comes from the message queue, since
    // curl_multi_perform's own code speaks only for the multi handle.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    // The wait ends on socket activity, on cancel_fd or after 1000 ms, so curl_multi_perform runs
    // again and the progress callback gets its turn even when nothing arrives.
    curl_waitfd cancel{cancel_fd, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(m, &cancel, 1, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // Any event counts, a hangup or an error on the descriptor as well as readability.
    if (cancel.revents != 0) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  // Removed mid-transfer, the connection is closed: the server sees the
  // caller hang up.
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  return rc;
}

// Expects a handle with no options left from an earlier request. On return the handle still holds
// pointers to locals here and into req, so it must be reset or freed before its next use.
base::Result<HttpResponse> perform(CURL* c, const HttpRequest& req) {
  HttpResponse resp;
  BeforeSend before{&req, std::nullopt};
  if (req.before_send) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &before);
  }
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would reach across the threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  Sink sink{&resp.body, req.max_response_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  HeaderSink header_sink{&resp.headers};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  // A declared length over the cap fails before any of it is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
  // Local routes only: never pick up a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    // The default directory is turned off too, or its certificates would be trusted beside those
    // of the file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (!req.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // A redirect never changes the scheme: https cannot be led to http.
  if (size_t at = req.url.find("://"); at != std::string::npos) {
    std::string scheme = req.url.substr(0, at);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  }
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying; req outlives the blocking transfer. The explicit
    // size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  } else if (req.method != "GET") {
    // Replaces the method word only; a body, if there is one, still travels as POST fields.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    }
  }
  if (req.cancelled) {
    // Progress callbacks are off by default; without this cancelled would not be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                     +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
                     });
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for small bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = req.cancel_fd >= 0 ? performCancellable(c, req.cancel_fd) : curl_easy_perform(c);
  // libcurl reads the list during the transfer and does not own it, so it is freed only now.
  curl_slist_free_all(headers);
  // Comes first because rc shows a refusal only as a general abort.
  if (before.refused) return base::Fail(*before.refused);
  // Two paths lead here: libcurl itself rejects a declared length over the cap, and onData stops a
  // body that outgrows it while arriving.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail(std::string(req.method) + " " + req.url + ": response body is larger than " +
                      std::to_string(req.max_response_bytes) + " bytes");
  }
  if (rc != CURLE_OK) return base::Fail(std::string(req.method) + " " + req.url + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace

base::Result<HttpResponse> Do(const HttpRequest& req) {
  initGlobal();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail("http: cannot create client");
  return perform(curl.get(), req);
}

Client::Client() {
  initGlobal();
  curl_ = curl_easy_init();
}

Client::~Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<HttpResponse> Client::Do(const HttpRequest& req) {
  // The constructor has no way to return an error, so a handle that could not be made is reported
  // here.
  if (!curl_) return base::Fail("http: cannot create client");
  // A reset clears the last request's options but keeps the open connections.
  curl_easy_reset(static_cast<CURL*>(curl_));
  return perform(static_cast<CURL*>(curl_), req);
}

base::Result<HttpResponse> Get(const std::string& url, base::Duration timeout) {
  return Do(HttpRequest{.method = "GET", .url = url, .timeout = timeout});
}

base::Result<HttpResponse> PostJson(const std::string& url, std::string_view json, base::Duration timeout) {
  return Do(HttpRequest{.method = "POST",
                        .url = url,
                        .body = std::string(json),
                        .headers = {{"Content-Type", "application/json"}},
                        .timeout = timeout});
}

}  // namespace quorvance::net

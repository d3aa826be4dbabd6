/*
 * Makes one HTTPS request to a web server on this machine and reduces the outcome to a status
 * code. During the transfer curl calls the two helpers, one dropping the body, the other ending
 * the transfer once the context is done.
 */
#include <curl/curl.h>

#include <memory>
#include <string>

#include "hostdeploy/hostdeploy.h"

namespace quorvance::hostdeploy {
namespace {

// Returning any other count makes curl fail the transfer.
size_t discardProbeBody(char*, size_t size, size_t n, void*) { return size * n; }

int abortProbeWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

long LocalHTTPSStatus(const base::Context& ctx, int port, std::string_view path) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return 0;
  CURL* c = curl.get();
  std::string url = "https://localhost:" + std::to_string(port) + std::string(path);
  std::string pin = "localhost:" + std::to_string(port) + ":127.0.0.1";
  // Curl does not copy this list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(curl_slist_append(nullptr, pin.c_str()),
                                                             curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The empty string also turns off proxies named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 4000L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardProbeBody);
  // Without this curl would not call the progress function, and ctx would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortProbeWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<base::Context*>(&ctx));
  long status = 0;
  if (curl_easy_perform(c) != CURLE_OK) return 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace quorvance::hostdeploy

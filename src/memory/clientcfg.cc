/*
 * Keeps two configurations, the memory cluster's and the embedder's, as JSON files and as
 * process-wide installed copies. A payload is decoded, checked, written to disk and only then
 * installed; at load time the file goes through the same decoder. RqliteEnv and EmbedEnv turn the
 * installed copies into environment variables and fall back to this process's own variables when
 * there is no usable copy. Decoding reports malformed input as an error result, while the helpers
 * beneath it throw.
 */
#include "memory/clientcfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace quorvance::memory {

namespace {

// Configurations are a few addresses, credentials and one certificate.
constexpr size_t kMaxConfigBytes = 256 * 1024;

// Each mutex guards just the optional of its own name, so work on one configuration does not wait
// for the other.
struct Installed {
  std::mutex client_mu, embed_mu;
  std::optional<ClientConfig> client;
  std::optional<EmbedConfig> embed;
};

// The object is never deleted, so threads still running while the process exits can go on using
// the mutexes. The static initialiser runs once even when first calls race.
Installed& installed() {
  static Installed* i = new Installed();
  return *i;
}

// Members are matched whatever their letter case ("rqliteURL" too).
std::string cfgText(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = base::FindMemberFold(j, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}

// Size and nesting are checked before the parse, so an oversized or deeply nested payload is
// turned away before a tree is built. Failures, including parse's own, leave as exceptions, so
// callers need a try block.
nlohmann::json parseObject(std::string_view json) {
  if (json.size() > kMaxConfigBytes) throw std::runtime_error("configuration too large");
  if (!base::JsonNestingWithin(json, 4)) throw std::runtime_error("configuration nests too deep");
  auto j = nlohmann::json::parse(json);
  if (!j.is_object()) throw std::runtime_error("configuration is not an object");
  return j;
}

// Written whole and synced with its folder, mode 0600: a crash leaves the
// old configuration or the new one, never half of one.
base::Status writeWhole(const std::string& path, std::string_view data) {
  if (auto st = base::MakeDirs(base::DirName(path), 0750); !st) return st;
  return base::WriteFileAtomic(path, data, 0600);
}

// Optional members are left out when empty, and decoding reads a missing member as empty, so a
// written file decodes to the same values. The ordered type keeps the members in the sequence
// written here.
std::string encodeClient(const ClientConfig& c) {
  nlohmann::ordered_json j;
  j["rqliteUrl"] = c.rqlite_url;
  if (!c.rqlite_urls.empty()) j["rqliteUrls"] = c.rqlite_urls;
  j["user"] = c.user;
  j["pass"] = c.pass;
  if (!c.ca_cert.empty()) j["caCert"] = c.ca_cert;
  return j.dump(2);
}

std::string encodeEmbed(const EmbedConfig& c) {
  nlohmann::ordered_json j;
  j["url"] = c.url;
  j["model"] = c.model;
  if (!c.key.empty()) j["key"] = c.key;
  return j.dump(2);
}

// The writer escapes the text, which matters because messages can quote parts of a bad payload.
std::string cfgError(std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Member("error", text).EndObject();
  return w.Take();
}

// An empty variable is treated like an unset one and is not passed on.
void passOn(std::vector<std::string>& env, const char* name) {
  if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
}

}  // namespace

base::Result<ClientConfig> DecodeClientConfig(std::string_view json) {
  try {
    auto j = parseObject(json);
    ClientConfig c;
    c.rqlite_url = cfgText(j, "rqliteUrl");
    c.user = cfgText(j, "user");
    c.pass = cfgText(j, "pass");
    c.ca_cert = cfgText(j, "caCert");
    // A missing or null list leaves rqlite_urls empty; a single element that is not a string
    // rejects the whole configuration.
    if (const nlohmann::json* urls = base::FindMemberFold(j, "rqliteUrls"); urls && !urls->is_null()) {
      if (!urls->is_array()) throw std::runtime_error("\"rqliteUrls\" is not a list");
      for (const auto& u : *urls) {
        if (!u.is_string()) throw std::runtime_error("\"rqliteUrls\" holds a non-string");
        c.rqlite_urls.push_back(u.get<std::string>());
      }
    }
    return c;
  } catch (const std::exception& ex) {
    return base::Fail(ex.what());
  }
}

base::Result<EmbedConfig> DecodeEmbedConfig(std::string_view json) {
  try {
    auto j = parseObject(json);
    // Braced initialisers run from left to right, so when both "url" and "key" have the wrong
    // type, the error names "url".
    return EmbedConfig{cfgText(j, "url"), cfgText(j, "model"), cfgText(j, "key")};
  } catch (const std::exception& ex) {
    return base::Fail(ex.what());
  }
}

void InstallClientConfig(std::optional<ClientConfig> c) {
  auto& i = installed();
  std::lock_guard lk(i.client_mu);
  i.client = std::move(c);
}
// Returns a copy made under the lock. The caller can use it without locking, and a later install
// does not change it.
std::optional<ClientConfig> CurrentClientConfig() {
  auto& i = installed();
  std::lock_guard lk(i.client_mu);
  return i.client;
}
void InstallEmbedConfig(std::optional<EmbedConfig> c) {
  auto& i = installed();
  std::lock_guard lk(i.embed_mu);
  i.embed = std::move(c);
}
std::optional<EmbedConfig> CurrentEmbedConfig() {
  auto& i = installed();
  std::lock_guard lk(i.embed_mu);
  return i.embed;
}

void DropClientConfig() {
  ::unlink(paths::File("memory-client.json").c_str());
  InstallClientConfig(std::nullopt);
}

// A missing file, a decoding error or an empty URL leaves c empty, and the install below still
// runs, so a failed load also clears what was installed before.
void LoadClientConfig() {
  std::optional<ClientConfig> c;
  if (auto data = base::ReadFile(paths::File("memory-client.json"))) {
    if (auto d = DecodeClientConfig(*data); d && !d->rqlite_url.empty()) c = std::move(*d);
  }
  InstallClientConfig(std::move(c));
}

void LoadEmbedConfig() {
  std::optional<EmbedConfig> c;
  if (auto data = base::ReadFile(paths::File("memory-embed.json"))) {
    if (auto d = DecodeEmbedConfig(*data); d && !d->url.empty()) c = std::move(*d);
  }
  InstallEmbedConfig(std::move(c));
}

std::string HandleMemoryConfig(std::string_view payload) {
  auto c = DecodeClientConfig(payload);
  if (!c) return cfgError("bad config: " + c.error().message());
  // Trimming is only for the test: a URL of blanks is refused, but an accepted one is stored as it
  // was sent.
  if (base::TrimSpace(c->rqlite_url).empty()) return cfgError("rqliteUrl required");
  // The file is written before the install, so when writing fails the caller gets the error and
  // the previously installed configuration stays in use.
  if (auto st = writeWhole(paths::File("memory-client.json"), encodeClient(*c)); !st) {
    return cfgError(st.error().message());
  }
  InstallClientConfig(std::move(*c));
  return R"({"ok":true})";
}

std::string HandleEmbedConfig(std::string_view payload) {
  auto c = DecodeEmbedConfig(payload);
  if (!c) return cfgError("bad config: " + c.error().message());
  // A blank URL means "turn the embedder off", not an error: the payload {} deletes the file,
  // installs none and answers ok. This comes before the model check because no model is needed for
  // that.
  if (base::TrimSpace(c->url).empty()) {
    ::unlink(paths::File("memory-embed.json").c_str());
    InstallEmbedConfig(std::nullopt);
    return R"({"ok":true})";
  }
  if (base::TrimSpace(c->model).empty()) return cfgError("model required");
  if (auto st = writeWhole(paths::File("memory-embed.json"), encodeEmbed(*c)); !st) {
    return cfgError(st.error().message());
  }
  InstallEmbedConfig(std::move(*c));
  return R"({"ok":true})";
}

std::vector<std::string> RqliteEnv() {
  std::vector<std::string> env;
  auto c = CurrentClientConfig();
  // An installed configuration is used as a whole and never mixed with inherited variables, so its
  // URL cannot end up beside another cluster's password.
  if (c && !c->rqlite_url.empty()) {
    env.push_back("QUORVANCE_MEMORY_RQLITE_URL=" + c->rqlite_url);
    env.push_back("QUORVANCE_MEMORY_RQLITE_USER=" + c->user);
    env.push_back("QUORVANCE_MEMORY_RQLITE_PASS=" + c->pass);
    if (!c->rqlite_urls.empty()) {
      std::string joined;
      // The separator goes before every element but the first: "a" and "b" give "a,b".
      for (size_t i = 0; i < c->rqlite_urls.size(); ++i) joined += (i ? "," : "") + c->rqlite_urls[i];
      env.push_back("QUORVANCE_MEMORY_RQLITE_URLS=" + joined);
    }
    if (!c->ca_cert.empty()) env.push_back("QUORVANCE_MEMORY_RQLITE_CA=" + c->ca_cert);
    return env;
  }
  passOn(env, "QUORVANCE_MEMORY_RQLITE_URL");
  passOn(env, "QUORVANCE_MEMORY_RQLITE_USER");
  passOn(env, "QUORVANCE_MEMORY_RQLITE_PASS");
  return env;
}

std::vector<std::string> EmbedEnv() {
  std::vector<std::string> env;
  auto c = CurrentEmbedConfig();
  // LoadEmbedConfig accepts a file without a model, so the model is tested again here; such a
  // configuration falls through to the inherited variables.
  if (c && !c->url.empty() && !c->model.empty()) {
    env.push_back("QUORVANCE_MEMORY_EMBED_URL=" + c->url);
    env.push_back("QUORVANCE_MEMORY_EMBED_MODEL=" + c->model);
    if (!c->key.empty()) env.push_back("QUORVANCE_MEMORY_EMBED_KEY=" + c->key);
    return env;
  }
  passOn(env, "QUORVANCE_MEMORY_EMBED_URL");
  passOn(env, "QUORVANCE_MEMORY_EMBED_MODEL");
  passOn(env, "QUORVANCE_MEMORY_EMBED_KEY");
  return env;
}

}  // namespace quorvance::memory

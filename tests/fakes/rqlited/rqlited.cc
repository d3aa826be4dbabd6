// A stand-in for one rqlite node over real SQLite: takes the flags of the
// memory node's unit (-http-addr, -http-cert/-http-key for HTTPS, -auth, and
// -extensions-path whose .so files are loaded, e.g. sqlite-vec's vec0.so: a
// directory of them, one of them, or a .tar.gz archive holding them), and
// answers POST /db/execute, POST /db/query (with or without
// level=none) and GET /status as rqlite does. Other flags are accepted and
// ignored; the last argument is the data directory.
//
// Test controls: the file "<data>/mode" holding "400" or "503" makes every
// /db request answer that status; the bound HTTP port is written to
// "<data>/http.port".
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, not an error. The mode check in handle
// depends on that: with no mode file, requests are served normally.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One SQLite connection shared by all request handlers. main fills db, data and users before the
// server listens; after that the handlers only read these fields, and mu serialises the work done
// on the connection.
struct Node {
  sqlite3* db = nullptr;
  std::mutex mu;
  std::string data;
  std::vector<std::pair<std::string, std::string>> users;

  // An empty user list leaves the node open. Otherwise the whole Authorization header must equal
  // the Basic header built from one of the configured pairs.
  bool authorised(const httplib::Request& req) const {
    if (users.empty()) return true;
    auto h = req.get_header_value("Authorization");
    for (const auto& [u, p] : users) {
      if (h == httplib::make_basic_authentication_header(u, p).second) return true;
    }
    return false;
  }

  // Runs one statement, given as an array of the SQL followed by its positional parameters:
  // ["INSERT INTO t VALUES (?, ?)", 7, "x"] binds 7 to parameter 1 and "x" to 2. Failures come
  // back as an "error" member, never as an HTTP status. The caller must hold mu.
  json run(const json& stmt, bool query) {
    json res = json::object();
    if (!stmt.is_array() || stmt.empty() || !stmt[0].is_string()) {
      res["error"] = "bad statement";
      return res;
    }
    sqlite3_stmt* st = nullptr;
    std::string sql = stmt[0].get<std::string>();
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      res["error"] = sqlite3_errmsg(db);
      return res;
    }
    for (size_t i = 1; i < stmt.size(); ++i) {
      // SQLite numbers parameters from 1 and element 0 is the SQL, so the array index serves
      // unchanged.
      int idx = static_cast<int>(i);
      const auto& p = stmt[i];
      if (p.is_string()) {
        auto s = p.get<std::string>();
        // SQLITE_TRANSIENT makes SQLite copy the bytes; s is gone before the statement is stepped.
        sqlite3_bind_text(st, idx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      } else if (p.is_number_integer()) {
        // Tested before is_number, which is also true for integers, so that 64-bit values do not
        // pass through a double.
        sqlite3_bind_int64(st, idx, p.get<int64_t>());
      } else if (p.is_number()) {
        sqlite3_bind_double(st, idx, p.get<double>());
      } else {
        sqlite3_bind_null(st, idx);
      }
    }
    json values = json::array();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      json row = json::array();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(st, c)); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st, c)); break;
          case SQLITE_NULL: row.push_back(nullptr); break;
          // Text and blobs both become strings, with the length taken from SQLite so that embedded
          // zero bytes are kept.
          default:
            row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                      static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      values.push_back(std::move(row));
    }
    // The loop ends on anything but a row, and only SQLITE_DONE is success. Rows gathered before
    // an error are dropped.
    if (rc != SQLITE_DONE) {
      res["error"] = sqlite3_errmsg(db);
    } else if (query) {
      res["values"] = values;
    } else {
      // Both values belong to the connection, not the statement, so they are read while the caller
      // still holds mu.
      res["rows_affected"] = sqlite3_changes(db);
      res["last_insert_id"] = sqlite3_last_insert_rowid(db);
    }
    sqlite3_finalize(st);
    return res;
  }

  void handle(const httplib::Request& req, httplib::Response& res, bool query) {
    if (!authorised(req)) {
      res.status = 401;
      return;
    }
    // Read again on every request, so a test can switch the mode while the node runs. Only the
    // prefix counts: "503\n" gives 503.
    auto mode = readFile(data + "/mode");
    if (mode.rfind("400", 0) == 0 || mode.rfind("503", 0) == 0) {
      res.status = std::stoi(mode.substr(0, 3));
      res.set_content("refused by test\n", "text/plain");
      return;
    }
    json stmts;
    try {
      stmts = json::parse(req.body);
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    // Held for the whole batch; otherwise another request's statements could land between BEGIN
    // and COMMIT on the shared connection.
    std::lock_guard lk(mu);
    // The parameter's presence is enough; its value is not looked at.
    bool tx = !query && req.has_param("transaction");
    if (tx) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    json results = json::array();
    bool failed = false;
    for (const auto& s : stmts) {
      auto r = run(s, query);
      failed = failed || r.contains("error");
      results.push_back(std::move(r));
      // If the second of three statements fails, a transaction stops with two results and is
      // rolled back; without one, the third still runs and three results are returned.
      if (failed && tx) break;
    }
    if (tx) sqlite3_exec(db, failed ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr);
    res.set_content(json{{"results", results}}.dump(), "application/json");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string http_addr = "127.0.0.1:4001", cert, key, auth, ext;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: rqlited [flags] DATA_DIR\n");
    return 2;
  }
  std::string data = args.back();
  // Stops short of the last argument, which is the data directory.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const auto& a = args[i];
    // Consumes the flag's value by advancing i, but never takes the data directory: for "-auth
    // DIR", i + 2 is 2, not below the size 2, so the value is empty.
    auto next = [&] { return i + 2 < args.size() ? args[++i] : std::string(); };
    // Unknown flags are assumed to carry a value, which is skipped too; a flag without one needs
    // its own branch, as -node-no-verify has.
    if (a == "-http-addr") http_addr = next();
    else if (a == "-http-cert") cert = next();
    else if (a == "-http-key") key = next();
    else if (a == "-auth") auth = next();
    else if (a == "-extensions-path") ext = next();
    else if (a == "-node-no-verify") continue;
    else if (a[0] == '-') next();
  }
  std::filesystem::create_directories(data);
  Node node;
  node.data = data;
  if (!auth.empty()) {
    for (const auto& u : json::parse(readFile(auth))) node.users.emplace_back(u.at("username"), u.at("password"));
  }
  if (sqlite3_open((data + "/db.sqlite").c_str(), &node.db) != SQLITE_OK) return 1;
  if (!ext.empty()) {
    sqlite3_enable_load_extension(node.db, 1);
    std::vector<std::string> libs;
    if (ext.size() > 7 && ext.compare(ext.size() - 7, 7, ".tar.gz") == 0) {
      // Unpacked into the data directory, as the node program does.
      std::string into = data + "/extensions";
      // Cleared first so that libraries from an earlier run's archive are not loaded again.
      std::filesystem::remove_all(into);
      std::filesystem::create_directories(into);
      pid_t pid = fork();
      if (pid == 0) {
        execlp("tar", "tar", "-xzf", ext.c_str(), "-C", into.c_str(), static_cast<char*>(nullptr));
        // Reached only if tar could not be started; the parent sees 127 as a failed unpack.
        _exit(127);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "rqlited: cannot unpack %s\n", ext.c_str());
        return 1;
      }
      // From here the archive is handled like a directory given on the command line.
      ext = into;
    }
    if (std::filesystem::is_directory(ext)) {
      for (const auto& e : std::filesystem::directory_iterator(ext)) {
        if (e.path().extension() == ".so") libs.push_back(e.path());
      }
    } else {
      libs.push_back(ext);
    }
    for (const auto& l : libs) {
      char* err = nullptr;
      if (sqlite3_load_extension(node.db, l.c_str(), nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "rqlited: load %s: %s\n", l.c_str(), err ? err : "?");
        return 1;
      }
    }
  }
  std::unique_ptr<httplib::Server> srv;
  if (!cert.empty()) {
    srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    srv = std::make_unique<httplib::Server>();
  }
  // The handlers hold node by reference, which stays valid because main blocks in
  // listen_after_bind below.
  srv->Post("/db/execute", [&](const httplib::Request& q, httplib::Response& r) { node.handle(q, r, false); });
  srv->Post("/db/query", [&](const httplib::Request& q, httplib::Response& r) { node.handle(q, r, true); });
  // Answers without credentials and regardless of the mode file.
  srv->Get("/status", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"store":{"ready":true}})", "application/json");
  });
  auto colon = http_addr.rfind(':');
  std::string host = http_addr.substr(0, colon);
  int port = std::stoi(http_addr.substr(colon + 1));
  // Port 0 lets the system choose; a failed bind gives a negative port, caught below.
  if (port == 0) {
    port = srv->bind_to_any_port(host);
  } else if (!srv->bind_to_port(host, port)) {
    return 1;
  }
  if (port <= 0) return 1;
  // Written after binding, so it holds the real port, and renamed into place so that a waiting
  // test never reads a half-written file.
  std::ofstream(data + "/http.port.tmp") << port;
  std::filesystem::rename(data + "/http.port.tmp", data + "/http.port");
  srv->listen_after_bind();
  return 0;
}

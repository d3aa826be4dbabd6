#pragma once
// A private mDNS responder for tests: a bus standing in for the system bus,
// and avahi-daemon on it inside its own network and mount namespaces (one
// veth pair, 10.77.0.1 on its first end), so that nothing it announces
// reaches the host's network and nothing of the host's /run is touched.
// Programs that point DBUS_SYSTEM_BUS_ADDRESS at Bus() talk to it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace quorvance::transport::discover::testing {

inline constexpr std::string_view kRigAddress = "10.77.0.1";
inline constexpr std::string_view kRigHost = "qvrig";

class AvahiRig {
 public:
  AvahiRig() {
    using namespace std::chrono_literals;
    std::string bus_conf = dir_.Join("bus.conf");
    (void)base::WriteFileAtomic(
        bus_conf,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=" +
            dir_.Join("bus.sock") +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow send_type=\"method_call\"/>"
            "<allow send_type=\"method_return\"/><allow send_type=\"error\"/><allow send_type=\"signal\"/>"
            "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
            "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/></policy></busconfig>\n",
        0644);
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"dbus-daemon", "--config-file=" + bus_conf, "--fork", "--print-pid", "--print-address"},
        .timeout = 10s});
    if (!r || r->exit_code != 0) {
      why_ = "dbus-daemon: " + (r ? r->err : r.error().message());
      return;
    }
    auto lines = base::Split(std::string(base::TrimSpace(r->out)), "\n");
    if (lines.size() < 2) {
      why_ = "dbus-daemon printed " + r->out;
      return;
    }
    bus_ = lines[0];
    bus_pid_ = std::stoi(lines[1]);

    StartAvahi();
  }
  ~AvahiRig() {
    for (pid_t p : background_) base::testing::Terminate(p);
    StopAvahi();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }
  AvahiRig(const AvahiRig&) = delete;
  AvahiRig& operator=(const AvahiRig&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& Bus() const { return bus_; }
  // The responder's process: its network namespace is the rig's.
  pid_t Pid() const { return avahi_pid_; }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  // Starts the responder (again, after StopAvahi).
  void StartAvahi() {
    using namespace std::chrono_literals;
    std::string conf = dir_.Join("avahi-daemon.conf");
    (void)base::WriteFileAtomic(conf,
                                "[server]\nhost-name=" + std::string(kRigHost) +
                                    "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=qvt0\nenable-dbus=yes\n"
                                    "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                    "[wide-area]\nenable-wide-area=no\n"
                                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n",
                                0644);
    std::string script =
        "set -e; mount -t tmpfs tmpfs /run; ip link set lo up; "
        // Without duplicate address detection the link-local address is
        // usable at once, so IPv6 multicast works from the start.
        "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0; "
        "ip link add qvt0 type veth peer name qvt1; ip link set qvt0 multicast on; "
        "ip link set qvt0 up; ip link set qvt1 up; ip addr add " +
        std::string(kRigAddress) +
        "/24 dev qvt0; "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --debug -f " +
        conf;
    log_ = dir_.Join("avahi.log");
    OnBus ex({"unshare", "-n", "-m", "sh", "-c", script}, bus_);
    avahi_pid_ = fork();
    if (avahi_pid_ == 0) {
      if (!redirect(2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC) ||
          !redirect(1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND) || !redirect(0, "/dev/null", O_RDONLY)) {
        _exit(125);
      }
      ex.Exec();
    }
    bool up = base::testing::Eventually(
        [&] {
          if (waitpid(avahi_pid_, nullptr, WNOHANG) == avahi_pid_) {
            avahi_pid_ = -1;
            return true;
          }
          return Log().find("Server startup complete") != std::string::npos;
        },
        60s, 20ms);
    // Clients can reach it once it owns its name on the bus.
    up = up && avahi_pid_ > 0 && base::testing::Eventually(
        [&] {
          auto r = Run({"dbus-send", "--bus=" + bus_, "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Avahi"});
          return r.out.find("boolean true") != std::string::npos;
        },
        60s, 20ms);
    if (!up) why_ = "avahi-daemon did not start: " + Log();
  }
  void StopAvahi() {
    if (avahi_pid_ <= 0) return;
    base::testing::Terminate(avahi_pid_);
    avahi_pid_ = -1;
  }

  // Starts an avahi utility against the rig's bus in the background, until
  // the rig goes.
  void Start(const std::vector<std::string>& argv) {
    OnBus ex(argv, bus_);
    pid_t pid = fork();
    if (pid == 0) {
      if (!redirect(2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND) ||
          !redirect(1, "/dev/null", O_WRONLY | O_CREAT | O_TRUNC)) {
        _exit(125);
      }
      ex.Exec();
    }
    if (pid > 0) background_.push_back(pid);
  }

  // Runs an avahi utility against the rig's bus.
  base::RunResult Run(std::vector<std::string> argv) const {
    using namespace std::chrono_literals;
    auto r = base::RunProcess(
        base::RunOptions{.argv = std::move(argv), .extra_env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}}, .timeout = 60s});
    return r.value_or(base::RunResult{});
  }

 private:
  // A program run on the rig's bus, its path, arguments and environment
  // made before the fork: the test's other threads (a browse, an
  // advertisement) may hold the allocator's or stdio's lock at the fork,
  // which would stay held in the child, so the child only opens, dups and
  // execs.
  struct OnBus {
    std::string path;
    std::vector<std::string> argv, env;
    std::vector<char*> argp, envp;
    OnBus(std::vector<std::string> args, const std::string& bus) : argv(std::move(args)) {
      path = base::LookPath(argv[0]);
      if (path.empty()) path = argv[0];  // the exec fails, as a search would
      for (char** e = environ; e && *e; e++) {
        if (!std::string_view(*e).starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) env.emplace_back(*e);
      }
      env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus);
      for (auto& a : argv) argp.push_back(a.data());
      argp.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    [[noreturn]] void Exec() {
      ::execve(path.c_str(), argp.data(), envp.data());
      _exit(127);
    }
  };

  // Opens path with flags (mode 0666, as stdio would) onto fd.
  static bool redirect(int fd, const char* path, int flags) {
    int f = ::open(path, flags, 0666);
    if (f < 0) return false;
    if (f == fd) return true;
    bool ok = ::dup2(f, fd) == fd;
    ::close(f);
    return ok;
  }

  base::TempDir dir_;
  std::string why_, bus_, log_;
  int bus_pid_ = -1;
  pid_t avahi_pid_ = -1;
  std::vector<pid_t> background_;
};

}  // namespace quorvance::transport::discover::testing

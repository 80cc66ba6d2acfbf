// What the self-hosted node's end-to-end tests share: the built `tovrel` started as an
// operator runs it, with stand-in `tailscale`, `systemctl` and `loginctl` programs on PATH,
// in a network namespace of the test program's own whose loopback carries a tailnet
// address, as Tailscale's interface would. Programs the tests start (the node, the desktop
// app under its X server) inherit that namespace, so they reach the node's address and
// one another's abstract sockets.
//
// Thread-safety: the test's thread only; the namespace is the calling thread's.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http.hpp"
#include "common/pin.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tovrel::testing::node_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr std::string_view kTailnetAddress = "100.64.0.7";
inline const fs::path kTovrel = TOVREL_EXE;

// Whether this thread could move into a network namespace whose loopback has the address;
// asked once for the whole program.
inline bool own_network() {
  static const bool ready = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_status == 0 &&
           run_process("/usr/sbin/ip", {"addr", "add", fmt::format("{}/32", kTailnetAddress), "dev", "lo"})
                   .exit_status == 0;
  }();
  return ready;
}

inline void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request line on "serve.sock" and its answer line.
inline std::string ask_control(const fs::path& socket, std::string_view line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  (void)!::write(fd, line.data(), line.size());
  std::string answer;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  ::close(fd);
  return answer;
}

// The running `tovrel serve`, stopped and reaped when dropped.
class ServeProcess {
 public:
  explicit ServeProcess(const fs::path& data_dir) {
    child_ = spawn_piped(kTovrel, {"serve", "--data-dir", data_dir.string()}, environ);
    ::close(child_.in);
    ::close(child_.out);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      (void)wait();
    }
    ::close(child_.err);
  }
  // The exit status once it ends, with its standard error.
  int wait() { return reap(child_, errors_); }
  const std::string& errors() const { return errors_; }

 private:
  PipedChild child_;
  std::string errors_;
};

// A node data directory "node" in a temporary folder, the stand-in programs in "bin" (each
// logs its arguments beside them), the operator's HOME and a free port.
class NodeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!own_network()) GTEST_SKIP() << "no network namespace of our own";
    fs::create_directories(bin_);
    fs::create_directories(home_);
    write_program(bin_ / "tailscale", fmt::format(R"(echo "$*" >> '{0}/tailscale.log'
case "$*" in
  'status --json') echo '{{"BackendState":"Running","Self":{{"DNSName":"node.example.ts.net.","TailscaleIPs":["{1}"]}}}}' ;;
  *) echo unexpected >&2; exit 3 ;;
esac
)",
                                                  dir_.path().string(), kTailnetAddress));
    write_program(bin_ / "systemctl",
                  fmt::format("echo \"$*\" >> '{}/systemctl.log'\necho unknown\nexit 1\n", dir_.path().string()));
    write_program(bin_ / "loginctl", fmt::format("echo \"$*\" >> '{}/loginctl.log'\necho yes\n", dir_.path().string()));
    path_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
    port_ = free_port();
  }

  ProcessResult tovrel(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(data_.string());
    return run_process(kTovrel, args);
  }

  // Waits for the state file that the node writes last when it has started.
  std::optional<json> started(ServeProcess& serve) {
    for (int i = 0; i < 1200 && !fs::exists(data_ / "state.json"); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(data_ / "state.json")) {
      ADD_FAILURE() << "no state file; serve said: " << (serve.wait(), serve.errors());
      return std::nullopt;
    }
    return json::parse(read_file(data_ / "state.json"));
  }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "node";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv user_{"USER", "operator"};
  std::optional<ScopedEnv> path_;
  std::uint16_t port_ = 0;
};

// What `fd` says until `text` appears in it or it ends; the bound keeps a broken run from
// hanging the test.
inline std::string read_until(int fd, std::string& said, std::string_view text) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (said.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  return said;
}

// The first line of a command's output, which is all that the id and token commands print.
inline std::string first_line(const ProcessResult& result) { return result.out.substr(0, result.out.find('\n')); }

// A node with team members: each `tovrel team` command runs as its user, with a HOME of its
// own and device keys in files, and none of the shell's team variables.
class NodeTeamServe : public NodeServe {
 protected:
  ProcessResult team(const std::string& user, std::vector<std::string> args, const std::string& input = {}) {
    fs::create_directories(dir_.path() / user);
    ScopedEnv home("HOME", (dir_.path() / user).string());
    args.insert(args.begin(), "team");
    return run_process(kTovrel, args, input, 120s);
  }

  ScopedEnv store_{"TOVREL_TEAM_KEY_STORE", "file"};
  ScopedEnv no_url_{"TOVREL_RELAY_URL", std::nullopt};
  ScopedEnv no_pin_{"TOVREL_RELAY_PIN", std::nullopt};
  ScopedEnv no_team_{"TOVREL_TEAM", std::nullopt};
  ScopedEnv no_team_token_{"TOVREL_TEAM_TOKEN", std::nullopt};
  ScopedEnv no_agent_token_{"TOVREL_TOKEN", std::nullopt};
  ScopedEnv no_proxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_exceptions_{"NO_PROXY", std::nullopt};
};

// `request` to the node on the tailnet address over TLS that trusts only `pin_text`.
inline std::optional<http::HttpResponse> over_tls(std::string_view pin_text, std::uint16_t port,
                                                  http::HttpRequest request) {
  auto pin = net::pin::parse(pin_text);
  if (!pin) return std::nullopt;
  auto client = http::TlsClient::pinned(*pin);
  auto dest = http::parse_destination(fmt::format("https://{}:{}", kTailnetAddress, port));
  if (!client || !dest) return std::nullopt;
  auto answer = http::send_with(*dest, request, http::Clock::now() + 20s, &*client);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

inline http::HttpRequest get(std::string path) {
  http::HttpRequest request;
  request.path = std::move(path);
  return request;
}

}  // namespace tovrel::testing::node_e2e

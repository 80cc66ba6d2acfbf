// What the helper programs add, each against the bare work it wraps:
// - a login list asked through the real tovrel-credential-bridge (peer check, request check,
//   one line to the app and its answer back as a frame) against a round trip of the same
//   frames over a plain Unix socket to this program; goal: at most 2 times;
// - tovrel-helper's lifecycle stream left idle (a heartbeat four times a second, each after
//   a check of its parent) against a loop that only writes the same line at the same pace;
//   goal: at most 2 times the CPU time. The idle time is `--idle_seconds=N` (default 10).
// The programs run from a private copy of the app tree, started by this program placed as
// its `tovrel`; the AutoFill peer is this program placed as the extension, which times its
// own round trips so that telling it to start costs neither side anything.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "helpers/bridge/lines.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "tests/support/child_process.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hb = helpers::bridge;
using Clock = std::chrono::steady_clock;

const fs::path kMacOs = fs::path(TOVREL_APP_MACOS_DIR);
constexpr std::string_view kListRequest = R"({"op":"autofill_list","domains":["example.com"]})";
constexpr std::string_view kListAnswer =
    R"({"ok":true,"result":{"matches":[{"id":7,"title":"Example","username":"ann","has_totp":false}],"others":[]}})";
constexpr std::string_view kExtensionExe = "Contents/PlugIns/TovrelAutoFill.appex/Contents/MacOS/TovrelAutoFill";

int idle_seconds = 10;

template <class Frame>
std::string frame_text(const Frame& frame) {
  if (!frame) std::abort();
  return std::string(frame->begin(), frame->end());
}

bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// A whole frame of the socket: its 4-byte big-endian length, then the body.
bool read_frame(int fd) {
  unsigned char prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return false;
  const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                             (std::size_t{prefix[2]} << 8) | prefix[3];
  std::string body(length, '\0');
  return read_exact(fd, body.data(), length);
}

// ---- The roles this program plays as a child ----

// As the app's `tovrel`: starts the program named by the arguments as its direct child.
int as_app(char** argv) {
  const pid_t child = ::fork();
  if (child < 0) return 71;
  if (child == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As the AutoFill extension: for each "b" or "d" line, one list request to the bridge's
// socket or to the plain one; writes the nanoseconds from connect to the answer's last byte.
int as_extension(const std::string& bridge_socket, const std::string& direct_socket) {
  const std::string request = frame_text(hb::encode_frame(kListRequest, hb::kMaxRequestBytes));
  char which[2];
  while (read_exact(STDIN_FILENO, which, 2)) {
    const auto start = Clock::now();
    const int fd = hb::connect_unix(which[0] == 'b' ? bridge_socket : direct_socket);
    const bool ok = fd >= 0 && hb::write_all(fd, request) && read_frame(fd);
    if (fd >= 0) ::close(fd);
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const std::string line = (ok ? std::to_string(spent) : std::string("-1")) + "\n";
    if (!hb::write_all(STDOUT_FILENO, line)) return 1;
  }
  return 0;
}

// The floor of the lifecycle stream: the same line, written on the same beat, nothing else.
int as_beat_loop(const std::string& line) {
  const std::string text = line + "\n";
  const auto beat = 250ms;
  auto next = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= next) {
      if (!hb::write_all(STDOUT_FILENO, text)) return 0;
      next += beat;
      if (next <= now) next = now + beat;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    ::poll(nullptr, 0, wait < 0 ? 0 : static_cast<int>(wait) + 1);
  }
}

// ---- The benchmark side ----

void link_or_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code linked;
  fs::create_hard_link(from, to, linked);  // the kernel names a program by the path it was started from
  if (linked) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  }
}

// A private Tovrel.app beside this program (hard links need the same file system) and a
// short HOME in /tmp (the bridge's socket path must stay under 104 bytes).
class BenchTree {
 public:
  BenchTree() {
    const fs::path self = fs::canonical("/proc/self/exe");
    std::string pattern = (self.parent_path() / "tovrel-bench-app-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    char home[] = "/tmp/tovrel-bh-XXXXXX";
    home_ = ::mkdtemp(home);
    app_ = root_ / "Tovrel.app";
    link_or_copy(self, app_ / "Contents/MacOS/tovrel");
    link_or_copy(self, app_ / kExtensionExe);
    link_or_copy(kMacOs / "tovrel-credential-bridge", app_ / "Contents/MacOS/tovrel-credential-bridge");
    link_or_copy(kMacOs / "tovrel-helper", app_ / "Contents/MacOS/tovrel-helper");
  }
  ~BenchTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(home_, ignored);
  }
  BenchTree(const BenchTree&) = delete;
  BenchTree& operator=(const BenchTree&) = delete;

  fs::path program(const std::string& relative) const { return app_ / relative; }
  fs::path parent() const { return app_ / "Contents/MacOS/tovrel"; }
  std::map<std::string, std::optional<std::string>> env() const { return {{"HOME", home_.string()}}; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_, home_, app_;
};

// The value of "rid" in a request line of the bridge (a UUID, so no escapes).
std::optional<std::string> rid_of(const std::string& line) {
  constexpr std::string_view key = "\"rid\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto end = line.find('"', at + key.size());
  if (end == std::string::npos) return std::nullopt;
  return line.substr(at + key.size(), end - at - key.size());
}

double client_seconds(testing::ChildProcess& client) {
  auto line = client.read_line(10s);
  if (!line) return -1;
  const long long ns = std::atoll(line->c_str());
  return ns < 0 ? -1 : static_cast<double>(ns) / 1e9;
}

void BM_ListThroughTheBridge(benchmark::State& state) {
  BenchTree tree;
  testing::ChildProcess bridge(tree.parent(), {"--as-app", tree.program("Contents/MacOS/tovrel-credential-bridge").string()},
                               tree.env());
  auto ready = bridge.read_line(10s);
  if (!ready || ready->find("\"ready\"") == std::string::npos) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  const std::string bridge_socket = json::Json::parse(*ready)["socket"].get<std::string>();

  // The plain socket, answered by this thread as the bridge's pipes are.
  const std::string direct_socket = (tree.root() / "direct.sock").string();
  auto address = hb::unix_address(direct_socket);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!address || listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener, 16) != 0) {
    state.SkipWithError("the plain socket does not listen");
    return;
  }
  const std::string answer = frame_text(hb::result_frame(json::Json::parse(kListAnswer)));
  const std::string answer_tail = ",\"result\":" + std::string(kListAnswer) + ",\"type\":\"response\"}\n";

  testing::ChildProcess extension(tree.program(std::string(kExtensionExe)), {"--as-extension", bridge_socket, direct_socket},
                                  tree.env());
  double op_seconds = 0, floor_seconds = 0;
  for (auto _ : state) {
    extension.write("b\n");
    auto request = bridge.read_line(10s);
    auto rid = request ? rid_of(*request) : std::nullopt;
    if (!rid) {
      state.SkipWithError("the bridge forwarded no request");
      break;
    }
    bridge.write("{\"rid\":\"" + *rid + "\"" + answer_tail);
    const double through = client_seconds(extension);

    extension.write("d\n");
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const bool served = fd >= 0 && read_frame(fd) && hb::write_all(fd, answer);
    if (fd >= 0) ::close(fd);
    const double direct = client_seconds(extension);
    if (through < 0 || direct < 0 || !served) {
      state.SkipWithError("a round trip failed");
      break;
    }
    state.SetIterationTime(through);
    op_seconds += through;
    floor_seconds += direct;
  }
  ::close(listener);
  extension.close_input();
  (void)extension.wait(5s);
  bridge.close_input();
  (void)bridge.wait(5s);
  if (floor_seconds > 0) {
    state.counters["floor_us"] = floor_seconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio"] = op_seconds / floor_seconds;
    state.counters["goal"] = 2;
  }
}
BENCHMARK(BM_ListThroughTheBridge)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// CPU time a process has run, in seconds (the scheduler's nanoseconds).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  if (!(in >> ns)) return -1;
  return ns / 1e9;
}

// The one child of the app stand-in: the helper itself.
std::optional<pid_t> only_child(pid_t parent) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    if (in >> child) return child;
    ::usleep(10'000);
  }
  return std::nullopt;
}

void BM_LifecycleIdle(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  BenchTree tree;
  for (auto _ : state) {
    testing::ChildProcess helper(tree.parent(), {"--as-app", tree.program("Contents/MacOS/tovrel-helper").string()},
                                 tree.env());
    helper.write("{\"cmd\":\"owner_lifecycle\"}\n");
    auto first = helper.read_line(10s);
    auto helper_pid = only_child(helper.pid());
    if (!first || first->find("heartbeat") == std::string::npos || !helper_pid) {
      state.SkipWithError("the lifecycle stream did not start");
      break;
    }
    testing::ChildProcess loop(fs::canonical("/proc/self/exe"), {"--as-beat-loop", *first});
    if (!loop.read_line(10s)) {
      state.SkipWithError("the beat loop did not start");
      break;
    }
    // Both counted from their first line on, so that starting up is left out.
    const double helper_start = cpu_seconds(*helper_pid);
    const double loop_start = cpu_seconds(loop.pid());
    const auto start = Clock::now();
    const auto end = start + idle;
    int helper_lines = 0, loop_lines = 0;
    while (Clock::now() < end) {
      if (helper.read_line(50ms)) ++helper_lines;
      if (loop.read_line(50ms)) ++loop_lines;
    }
    const double helper_cpu = cpu_seconds(*helper_pid) - helper_start;
    const double loop_cpu = cpu_seconds(loop.pid()) - loop_start;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    helper.close_input();
    loop.close_input();
    (void)helper.wait(5s);
    if (helper_start < 0 || loop_start < 0 || loop_cpu <= 0) {
      state.SkipWithError("no CPU time could be read");
      break;
    }
    state.counters["helper_cpu_ms"] = helper_cpu * 1e3;
    state.counters["loop_cpu_ms"] = loop_cpu * 1e3;
    state.counters["helper_lines"] = helper_lines;
    state.counters["loop_lines"] = loop_lines;
    state.counters["ratio"] = helper_cpu / loop_cpu;
    state.counters["goal"] = 2;
  }
}

}  // namespace
}  // namespace tovrel

int main(int argc, char** argv) {
  using namespace tovrel;
  if (argc > 2 && std::strcmp(argv[1], "--as-app") == 0) return as_app(argv + 2);
  if (argc == 4 && std::strcmp(argv[1], "--as-extension") == 0) return as_extension(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--as-beat-loop") == 0) return as_beat_loop(argv[2]);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) {
      idle_seconds = std::max(1, std::atoi(argv[i] + 15));
    } else {
      args.push_back(argv[i]);
    }
  }
  benchmark::RegisterBenchmark("BM_LifecycleIdle", BM_LifecycleIdle)
      ->Arg(idle_seconds)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

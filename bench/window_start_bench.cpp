// The real window under a private Xvfb, against the bare GLFW and ImGui program
// (bench/bare_window.cpp), both with software GL and with bench/swap_counter.cpp preloaded,
// which counts their buffer swaps:
// - start to the first frame with 100 vaults listed and no helper, against the bare
//   program's one empty frame (goal: within 2 times);
// - start to the welcome page, against the bare program baking the same faces and drawing
//   one frame (goal: within 1.3 times); "first" is the first swap, "settled" the last swap
//   before the window goes quiet;
// - idle over --idle_seconds (default 10, the goals are for 60) with auto-lock Never, on the
//   start page and unlocked: the CPU time of all the program's threads against the bare
//   program waiting for events (goal: within 1.2 times), and the frames drawn meanwhile
//   (goal: none on the start page, at most one a second unlocked);
// - the welcome page and the idle start page in a session with an accessibility bus, whose
//   bridge comes up beside the window, against the app in a session without a bus
//   (goals: start within 1.1 times, idle CPU within 1.2 times, no frames while idle).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/registry.hpp"
#include "bench/swap_counter.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::bench::monotonic_ns;
using tovrel::bench::SwapCounts;

int idle_seconds = 10;
constexpr std::string_view kPassphrase = "correct horse battery staple";

double seconds_between(std::uint64_t from_ns, std::uint64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

// Starts a program with its output thrown away (the app logs to its standard error).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

bool reaped(pid_t pid, std::chrono::milliseconds limit) {
  return tovrel::testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit, 10ms);
}

// A private X server; DISPLAY of this process names it, for xdotool.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1180x800x24", "-nolisten",
                  "tcp", "-br", "-noreset"},
                 env);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Display() {
    ::kill(pid_, SIGTERM);
    if (!reaped(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

Display& display() {
  static Display d;
  return d;
}

// The swap record shared with the preloaded counter.
class Swaps {
 public:
  Swaps() {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(SwapCounts)) != 0) throw std::runtime_error("swap file");
    void* at = ::mmap(nullptr, sizeof(SwapCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) throw std::runtime_error("swap file");
    counts_ = static_cast<SwapCounts*>(at);
  }
  ~Swaps() { ::munmap(counts_, sizeof(SwapCounts)); }
  void reset() {
    counts_->swaps = 0;
    counts_->first_ns = 0;
    counts_->last_ns = 0;
  }
  const SwapCounts& counts() const { return *counts_; }
  const fs::path& path() const { return path_; }

 private:
  tovrel::testing::TempDir dir_;
  fs::path path_ = dir_.path() / "swaps";
  SwapCounts* counts_ = nullptr;
};

// A window program on the private display with `home` as HOME and the swap counter loaded.
class Program {
 public:
  Program(std::vector<std::string> args, const fs::path& home, Swaps& swaps, std::string title)
      : swaps_(swaps), title_(std::move(title)) {
    static const char* dropped[] = {"DISPLAY=", "XAUTHORITY=", "HOME=", "WAYLAND_DISPLAY=", "LD_PRELOAD=",
                                    "TOVREL_OWNER_SOCKET=", "TOVREL_BROKER_SOCKET=", "BENCH_FRAME_FILE=",
                                    "LIBGL_ALWAYS_SOFTWARE="};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      bool keep = true;
      for (const char* d : dropped) keep = keep && std::strncmp(*e, d, std::strlen(d)) != 0;
      if (keep) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display().name());
    env.push_back("HOME=" + home.string());
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    env.push_back(std::string("LD_PRELOAD=") + SWAP_COUNTER_LIBRARY);
    env.push_back("BENCH_FRAME_FILE=" + swaps.path().string());
    swaps_.reset();
    started_ns_ = monotonic_ns();
    pid_ = spawn(args, env);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!tovrel::testing::ask_window_to_close(display().name(), title_) || !reaped(pid_, 30s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Seconds from the start to the first swap.
  double first_frame() const {
    if (!tovrel::testing::eventually([&] { return swaps_.counts().swaps.load() > 0; }, 60s, 1ms)) {
      throw std::runtime_error("no frame within 60 s");
    }
    return seconds_between(started_ns_, swaps_.counts().first_ns.load());
  }
  // Seconds from the start to the last swap before half a second without one; none when
  // the frames do not stop within 10 s.
  std::optional<double> settled() const {
    (void)first_frame();
    const bool quiet = tovrel::testing::eventually(
        [&] { return monotonic_ns() - swaps_.counts().last_ns.load() >= 500'000'000u; }, 10s, 5ms);
    if (!quiet) return std::nullopt;
    return seconds_between(started_ns_, swaps_.counts().last_ns.load());
  }

  // Nanoseconds on a CPU of all the program's threads.
  std::uint64_t cpu_ns() const {
    std::uint64_t sum = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream in(task.path() / "schedstat");
      std::uint64_t on_cpu = 0;
      if (in >> on_cpu) sum += on_cpu;
    }
    return sum;
  }
  std::uint64_t swaps() const { return swaps_.counts().swaps.load(); }

  struct Idle {
    double cpu_ms = 0;
    std::uint64_t frames = 0;
  };
  // CPU time and frames over the idle length, once the window has settled.
  Idle idle() const {
    (void)settled();
    std::this_thread::sleep_for(1s);
    const std::uint64_t cpu_before = cpu_ns(), swaps_before = swaps();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    return Idle{static_cast<double>(cpu_ns() - cpu_before) / 1e6, swaps() - swaps_before};
  }

 private:
  Swaps& swaps_;
  std::string title_;
  pid_t pid_ = 0;
  std::uint64_t started_ns_ = 0;
};

Program app(const fs::path& home, Swaps& swaps) { return Program({TOVREL_APP_PROGRAM}, home, swaps, "Tovrel"); }
Program bare(Swaps& swaps, bool faces, const fs::path& home) {
  std::vector<std::string> args = {BARE_WINDOW_PROGRAM};
  if (faces) args.emplace_back("--faces");
  return Program(args, home, swaps, "bare");
}

fs::path data_dir(const fs::path& home) { return home / ".local" / "share" / "tovrel"; }

// A HOME whose vault list holds 100 vaults (their files are not there).
void list_vaults(const fs::path& home, int count) {
  tovrel::vaults::Registry list;
  for (int i = 0; i < count; ++i) {
    if (!list.add(fmt::format("Vault {}", i), data_dir(home) / "vaults" / fmt::format("vault-{}.db", i), 1'700'000'000u + i)) {
      throw std::runtime_error("cannot list a vault");
    }
  }
  fs::create_directories(data_dir(home));
  if (!list.save(data_dir(home))) throw std::runtime_error("cannot save the vault list");
}

void report_ratio(benchmark::State& state, const char* name, double ours, double floor, double goal) {
  state.counters[fmt::format("{}_ms", name)] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters[fmt::format("{}_floor_ms", name)] = floor * 1e3 / static_cast<double>(state.iterations());
  state.counters[fmt::format("{}_ratio", name)] = ours / floor;
  state.counters[fmt::format("{}_goal", name)] = goal;
}

void BM_FirstFrameWithVaultList(benchmark::State& state) {
  tovrel::testing::TempDir home;
  list_vaults(home.path(), 100);
  Swaps swaps;
  { Program warm = app(home.path(), swaps); (void)warm.settled(); }  // the first start writes the data folder
  double ours = 0, floor = 0;
  for (auto _ : state) {
    double t = 0;
    {
      Program p = app(home.path(), swaps);
      t = p.first_frame();
    }
    {
      Program b = bare(swaps, false, home.path());
      floor += b.first_frame();
    }
    ours += t;
    state.SetIterationTime(t);
  }
  report_ratio(state, "first", ours, floor, 2.0);
}

void BM_WelcomePage(benchmark::State& state) {
  tovrel::testing::TempDir home;
  Swaps swaps;
  { Program warm = app(home.path(), swaps); (void)warm.settled(); }
  double first = 0, settled = 0, floor = 0;
  bool quiet = true;
  for (auto _ : state) {
    double t = 0;
    {
      Program p = app(home.path(), swaps);
      t = p.first_frame();
      const auto s = p.settled();
      quiet = quiet && s.has_value();
      settled += s.value_or(0);
    }
    {
      Program b = bare(swaps, true, home.path());
      floor += b.first_frame();
    }
    first += t;
    state.SetIterationTime(t);
  }
  report_ratio(state, "first", first, floor, 1.3);
  report_ratio(state, "settled", settled, floor, 1.3);
  if (!quiet) state.SkipWithError("the welcome page did not stop drawing");
}

// The bare program's idle CPU, measured the same way.
Program::Idle bare_idle(Swaps& swaps, const fs::path& home) {
  Program b = bare(swaps, false, home);
  return b.idle();
}

void report_idle(benchmark::State& state, const Program::Idle& ours, const Program::Idle& floor) {
  state.counters["cpu_ms"] = ours.cpu_ms;
  state.counters["floor_cpu_ms"] = floor.cpu_ms;
  // A bare program that never woke spent no measurable time: then the ratio has no value
  // and only the CPU time a second is reported.
  if (floor.cpu_ms > 0) state.counters["cpu_ratio"] = ours.cpu_ms / floor.cpu_ms;
  state.counters["cpu_ms_per_s"] = ours.cpu_ms / idle_seconds;
  state.counters["cpu_goal"] = 1.2;
  state.counters["frames"] = static_cast<double>(ours.frames);
  state.counters["frames_per_s"] = static_cast<double>(ours.frames) / idle_seconds;
  state.counters["floor_frames"] = static_cast<double>(floor.frames);
  state.counters["idle_s"] = idle_seconds;
}

void BM_IdleStartPage(benchmark::State& state) {
  tovrel::testing::TempDir home;
  Swaps swaps;
  for (auto _ : state) {
    Program::Idle ours;
    {
      Program p = app(home.path(), swaps);
      ours = p.idle();
    }
    const Program::Idle floor = bare_idle(swaps, home.path());
    state.SetIterationTime(ours.cpu_ms / 1e3);
    report_idle(state, ours, floor);
  }
}

// "Create my first vault" on the welcome page, typed as the owner would.
void create_vault(const fs::path& home) {
  const fs::path socket = data_dir(home) / "owner.sock";
  auto status = [&] { return tovrel::testing::ask_line(socket, R"({"v":1,"command":{"cmd":"status"}})"); };
  auto xdotool = [](std::vector<std::string> args) {
    if (tovrel::testing::run_process("/usr/bin/xdotool", args).exit_status != 0) throw std::runtime_error("xdotool");
  };
  if (!tovrel::testing::eventually([&] { return status().find("No vault is open.") != std::string::npos; }, 60s)) {
    throw std::runtime_error("the app does not answer on its owner socket");
  }
  xdotool({"mousemove", "5", "790"});  // keyboard focus follows the pointer without a window manager
  xdotool({"key", "--delay", "150", "Tab", "Return"});
  std::this_thread::sleep_for(500ms);
  xdotool({"type", "--delay", "40", "Work"});
  for (int field = 0; field < 2; ++field) {
    xdotool({"key", "--delay", "150", "Return"});
    xdotool({"type", "--delay", "40", std::string(kPassphrase)});
  }
  xdotool({"key", "--delay", "150", "Return"});
  if (!tovrel::testing::eventually([&] { return status().find("The vault is unlocked.") != std::string::npos; }, 60s)) {
    throw std::runtime_error("the vault did not open: " + status());
  }
}

void BM_IdleUnlocked(benchmark::State& state) {
  Swaps swaps;
  for (auto _ : state) {
    tovrel::testing::TempDir home;
    Program::Idle ours;
    {
      Program p = app(home.path(), swaps);
      create_vault(home.path());
      // The vault's first frames and tasks, and the "ok" toast of the new vault, which
      // repaints while it fades out 4.85 s after it shows.
      std::this_thread::sleep_for(6s);
      ours = p.idle();
    }
    const Program::Idle floor = bare_idle(swaps, home.path());
    state.SetIterationTime(ours.cpu_ms / 1e3);
    report_idle(state, ours, floor);
  }
}

// A session of its own with AT-SPI's accessibility bus on it, for the programs started
// while it lives; or a session with no bus at all.
class Session {
 public:
  explicit Session(bool accessibility) {
    if (!accessibility) {
      env_.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
      return;
    }
    bus_.emplace();
    if (!bus_->ready()) throw std::runtime_error("the session bus did not start");
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    accessibility_.emplace();
    if (!accessibility_->ready()) throw std::runtime_error("the accessibility bus did not start");
  }

 private:
  std::optional<tovrel::testing::PrivateSessionBus> bus_;
  std::optional<tovrel::testing::ScopedEnv> env_;
  std::optional<tovrel::testing::AccessibilityBus> accessibility_;
};

// Start to the welcome page's first and last frame, in a session with `accessibility`.
std::pair<double, std::optional<double>> welcome_in(bool accessibility, const fs::path& home, Swaps& swaps) {
  Session session(accessibility);
  Program p = app(home, swaps);
  const double first = p.first_frame();
  return {first, p.settled()};
}

void BM_WelcomePageWithAccessibilityBus(benchmark::State& state) {
  tovrel::testing::TempDir home;
  Swaps swaps;
  (void)welcome_in(false, home.path(), swaps);
  double first = 0, settled = 0, first_floor = 0, settled_floor = 0;
  bool quiet = true;
  for (auto _ : state) {
    const auto [t, s] = welcome_in(true, home.path(), swaps);
    const auto [tf, sf] = welcome_in(false, home.path(), swaps);
    quiet = quiet && s && sf;
    first += t;
    settled += s.value_or(0);
    first_floor += tf;
    settled_floor += sf.value_or(0);
    state.SetIterationTime(t);
  }
  report_ratio(state, "first", first, first_floor, 1.1);
  report_ratio(state, "settled", settled, settled_floor, 1.1);
  if (!quiet) state.SkipWithError("the welcome page did not stop drawing");
}

void BM_IdleStartPageWithAccessibilityBus(benchmark::State& state) {
  tovrel::testing::TempDir home;
  Swaps swaps;
  for (auto _ : state) {
    Program::Idle ours, floor;
    {
      Session session(true);
      Program p = app(home.path(), swaps);
      ours = p.idle();
    }
    {
      Session session(false);
      Program p = app(home.path(), swaps);
      floor = p.idle();
    }
    state.SetIterationTime(ours.cpu_ms / 1e3);
    report_idle(state, ours, floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) idle_seconds = std::max(1, std::atoi(argv[i] + 15));
    else args.push_back(argv[i]);
  }
  (void)display();
  benchmark::RegisterBenchmark("BM_FirstFrameWithVaultList", BM_FirstFrameWithVaultList)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_WelcomePage", BM_WelcomePage)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IdleStartPage", BM_IdleStartPage)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IdleUnlocked", BM_IdleUnlocked)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_WelcomePageWithAccessibilityBus", BM_WelcomePageWithAccessibilityBus)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IdleStartPageWithAccessibilityBus", BM_IdleStartPageWithAccessibilityBus)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

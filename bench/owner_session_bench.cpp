// The owner session's hot paths against their floors in one run:
// - item search over 1,000 items on a real vault: the first query against a 16 ms frame,
//   a repeated one (served from the cache) against copying its result list, and the
//   logins of one page among 1,000 logins against that first search;
// - one `status` round trip over the owner line server, answered at once by a GUI thread,
//   against a bare Unix-socket echo server for the same line, alone and with 8 clients
//   (medians of the single round trips, and their 99th percentiles);
// - reading a 2 MiB `add` line and writing a 1,000-row `items` answer with the owner wire,
//   against nlohmann's DOM parse and dump of the same text.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/floor.hpp"
#include "common/site.hpp"
#include "owner/socket/line_server.hpp"
#include "owner/socket/owner_wire.hpp"
#include "owner/store_session/browser_logins.hpp"
#include "owner/store_session/owner_session.hpp"
#include "owner/wire/request.hpp"
#include "owner/wire/response.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace store = tovrel::owner::owner_store;
namespace osock = tovrel::owner::socket;
namespace owire = tovrel::owner::wire;
using Clock = std::chrono::steady_clock;
using tovrel::SecretText;

constexpr int kItems = 1000;
constexpr std::string_view kQuery = "GitHub";
constexpr double kFrameSeconds = 0.016;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the session on a vault of 1,000 logins ----

struct LoginVault {
  tovrel::testing::TempHome home;
  store::OwnerSession session;
  tovrel::browser::site::Page page = *tovrel::browser::site::Page::parse("https://github.com/login");

  LoginVault() {
    const auto file = (home.path() / "bench.db").string();
    if (!session.create_file(file, "twelve bytes") || !session.unlock_checked("twelve bytes", false, 0, 2)) {
      throw std::runtime_error("the bench vault did not open");
    }
    auto guard = session.unlocked();
    if (!guard) throw std::runtime_error("the bench vault is locked");
    for (int n = 0; n < kItems; ++n) {
      tovrel::vault::ItemDraft d;
      d.title = fmt::format("GitHub {:04}", n);
      d.kind = tovrel::vault::CredentialKind::Login;
      const std::string user = fmt::format("user{:04}", n);
      d.fields.push_back(tovrel::vault::Field{"username", tovrel::vault::SecretValue(user), false});
      d.fields.push_back(tovrel::vault::Field{"website", tovrel::vault::SecretValue("https://github.com"), false});
      d.fields.push_back(tovrel::vault::Field{"password", tovrel::vault::SecretValue("pw-" + user), true});
      if (!(*guard)->add(std::move(d))) throw std::runtime_error("a bench login was not added");
    }
  }
};

LoginVault& login_vault() {
  static LoginVault shared;
  return shared;
}

std::vector<store::OwnerSummary> first_search(store::OwnerSession& session) {
  session.search_cache().reset();
  auto found = session.search(kQuery);
  if (!found || found->size() != kItems) throw std::runtime_error("the search did not find every item");
  return std::move(*found);
}

// The first query: the cache is emptied (untimed) before each one. Its floor is the frame.
void BM_SearchFirstQuery(benchmark::State& state) {
  auto& v = login_vault();
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.session.search_cache().reset();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto found = v.session.search(kQuery);
    const double one = seconds_since(start);
    if (!found || found->size() != kItems) throw std::runtime_error("the search did not find every item");
    benchmark::DoNotOptimize(found);
    state.SetIterationTime(one);
    spent += one;
  }
  tovrel::bench::report(state, 1.0, spent, kFrameSeconds * static_cast<double>(state.iterations()),
                        static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SearchFirstQuery)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A repeated query served from the cache, against copying the list it answers.
void BM_SearchCacheHit(benchmark::State& state) {
  auto& v = login_vault();
  const auto rows = first_search(v.session);
  tovrel::bench::against_floor(
      state, 2.0,
      [&] {
        auto found = v.session.search(kQuery);
        benchmark::DoNotOptimize(found);
      },
      [&] {
        auto copy = rows;
        benchmark::DoNotOptimize(copy);
      });
}
BENCHMARK(BM_SearchCacheHit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every login of one page among 1,000 logins, against the first search over the same items.
void BM_AllLoginsForPage(benchmark::State& state) {
  auto& v = login_vault();
  double op_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto logins = v.session.all_logins_for_page(v.page);
    const double op = seconds_since(start);
    if (!logins || logins->size() != kItems) throw std::runtime_error("the page did not list every login");
    benchmark::DoNotOptimize(logins);
    v.session.search_cache().reset();
    start = Clock::now();
    auto found = v.session.search(kQuery);
    floor_seconds += seconds_since(start);
    benchmark::DoNotOptimize(found);
    state.SetIterationTime(op);
    op_seconds += op;
  }
  tovrel::bench::report(state, 2.0, op_seconds, floor_seconds, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AllLoginsForPage)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- the status round trip ----

constexpr std::string_view kStatusLine = "{\"v\":1,\"command\":{\"cmd\":\"status\"}}\n";

// The GUI thread of the app as far as the socket sees it: woken by the server's repaint, it
// answers every waiting `status` at once.
class AnsweringGui {
 public:
  explicit AnsweringGui(osock::Receiver<osock::OwnerEnvelope> receiver)
      : receiver_(std::move(receiver)), thread_([this] { loop(); }) {}
  ~AnsweringGui() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void repaint() {
    {
      std::lock_guard lock(mutex_);
      frame_wanted_ = true;
    }
    wake_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait(lock, [&] { return stop_ || frame_wanted_; });
      frame_wanted_ = false;
      while (auto envelope = receiver_.try_receive()) {
        owire::StatusView status;
        status.version = "0.1.0";
        status.broker = "running";
        (void)envelope->reply.send(owire::Response::success("Tovrel is running.", status));
      }
    }
  }

  osock::Receiver<osock::OwnerEnvelope> receiver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool frame_wanted_ = false;
  std::thread thread_;
};

int connect_to(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Reads up to and including the first line feed; false when the peer closes first.
bool read_line(int fd, std::string& into) {
  into.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    if (into.find('\n') != std::string::npos) return true;
  }
}

// One connection, one line out, one line back, closed: as the command line does it.
bool round_trip(const std::filesystem::path& path, std::string& answer) {
  const int fd = connect_to(path);
  const bool ok = write_all(fd, kStatusLine) && read_line(fd, answer);
  ::close(fd);
  return ok;
}

// The floor: the cheapest server for the same exchange. Eight threads wait in accept on one
// listener; each reads the line and writes it back.
class EchoServer {
 public:
  explicit EchoServer(std::filesystem::path path) : path_(std::move(path)) {
    auto address = tovrel::socket_files::socket_address(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address || listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("the echo server did not start");
    }
    for (int n = 0; n < 8; ++n) threads_.emplace_back([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the threads in accept
    for (auto& t : threads_) t.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }

 private:
  void serve() {
    std::string line;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (read_line(fd, line)) (void)write_all(fd, line);
      ::close(fd);
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  std::vector<std::thread> threads_;
};

struct Servers {
  tovrel::testing::TempDir dir;
  std::filesystem::path owner_path = dir.path() / "run" / "owner.sock";
  std::filesystem::path echo_path = dir.path() / "run" / "echo.sock";
  std::unique_ptr<AnsweringGui> gui;
  std::optional<osock::OwnerSocket> owner;
  std::unique_ptr<EchoServer> echo;

  Servers() {
    auto started = osock::start_line<osock::OwnerWire>(std::make_shared<const osock::OwnerWire>(), owner_path,
                                                       [this] { gui->repaint(); });
    if (!started) throw std::runtime_error(started.error().message);
    gui = std::make_unique<AnsweringGui>(std::move(started->second));
    owner.emplace(std::move(started->first));
    echo = std::make_unique<EchoServer>(echo_path);
  }
  ~Servers() {
    owner.reset();
    echo.reset();
    gui.reset();
  }
};

Servers& servers() {
  static Servers shared;
  return shared;
}

double at_fraction(std::vector<double>& values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * fraction))];
}

void BM_StatusRoundTrip(benchmark::State& state) {
  Servers& s = servers();
  std::vector<double> owner_us;
  std::vector<double> echo_us;
  std::string answer;
  double busy = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!round_trip(s.owner_path, answer)) throw std::runtime_error("the owner socket did not answer");
    owner_us.push_back(seconds_since(start) * 1e6);
    if (answer.find("\"busy\"") != std::string::npos) ++busy;
    start = Clock::now();
    if (!round_trip(s.echo_path, answer)) throw std::runtime_error("the echo server did not answer");
    echo_us.push_back(seconds_since(start) * 1e6);
  }
  if (owner_us.empty()) return;
  const double op = at_fraction(owner_us, 0.5);
  const double floor = at_fraction(echo_us, 0.5);
  state.counters["p99_us"] = benchmark::Counter(at_fraction(owner_us, 0.99), benchmark::Counter::kAvgThreads);
  state.counters["floor_p99_us"] = benchmark::Counter(at_fraction(echo_us, 0.99), benchmark::Counter::kAvgThreads);
  // Each client's own medians and their ratio, averaged over the clients.
  state.counters["median_us"] = benchmark::Counter(op, benchmark::Counter::kAvgThreads);
  state.counters["floor_us"] = benchmark::Counter(floor, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(op / floor, benchmark::Counter::kAvgThreads);
  state.counters["goal"] = benchmark::Counter(2.0, benchmark::Counter::kAvgThreads);
  // Answers refused for too many connections at once (each is a cheaper exchange).
  state.counters["busy"] = busy;
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// ---- the owner wire ----

// An `add` line of pasted lines of text, as long as a request line may be (its line feed
// included).
std::string add_line() {
  // Each line feed is written as two bytes; 4 KiB are left for the rest of the request.
  std::string pasted;
  std::size_t lines = 0;
  while (pasted.size() + lines < osock::OwnerWire::kMaxLine - 4096) {
    pasted += fmt::format("export GITHUB_TOKEN_{:07}=ghp_{:0>36}\n", lines, pasted.size());
    ++lines;
  }
  owire::Request request;
  request.session = SecretText("0123456789abcdef0123456789abcdef");
  request.command = owire::Command(owire::CommandName::Add);
  if (!request.command.set("secret", owire::FieldValue(SecretText(pasted)))) throw std::runtime_error("no secret");
  std::string line(owire::write_request(request).view());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.size() + 1 > osock::OwnerWire::kMaxLine) throw std::runtime_error("the add line is too long");
  return line;
}

void BM_WireReadAddLine(benchmark::State& state) {
  const std::string line = add_line();
  tovrel::bench::against_floor(
      state, 1.5,
      [&] {
        auto read = owire::read_request(line);
        if (!read) throw std::runtime_error("the add line did not read");
        benchmark::DoNotOptimize(read);
      },
      [&] {
        auto dom = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(dom);
      });
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_WireReadAddLine)->UseManualTime()->Unit(benchmark::kMicrosecond);

owire::Response items_answer() {
  owire::ItemsData data;
  for (int n = 0; n < kItems; ++n) {
    owire::ItemRow row;
    row.id = static_cast<std::uint64_t>(n + 1);
    row.name = fmt::format("GitHub {:04}", n);
    row.kind = tovrel::vault::CredentialKind::ApiKey;
    row.service = "github";
    row.project = fmt::format("project-{}", n % 17);
    row.revision = 3;
    if (n % 5 == 0) row.variable = fmt::format("GITHUB_TOKEN_{}", n);
    data.items.push_back(std::move(row));
  }
  return owire::Response::success("1000 items.", std::move(data));
}

void BM_WireWriteItemsAnswer(benchmark::State& state) {
  const owire::Response response = items_answer();
  const nlohmann::json dom = nlohmann::json::parse(owire::write_compact(response).view());
  tovrel::bench::against_floor(
      state, 1.5,
      [&] {
        auto text = owire::write_compact(response);
        benchmark::DoNotOptimize(text);
      },
      [&] {
        auto text = dom.dump();
        benchmark::DoNotOptimize(text);
      });
  state.counters["bytes"] = static_cast<double>(owire::write_compact(response).view().size());
}
BENCHMARK(BM_WireWriteItemsAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

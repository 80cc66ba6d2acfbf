// 1,000 small typed calls on one kept-alive connection to a loopback relay, against curl
// making the same 1,000 requests over one connection (curl reuses it for URLs of one host).
// Each iteration runs both against fresh loopback relays; the benchmark's time is the relay
// client's, and its counters give curl's time, the ratio of the two and the goal for it.
// Skipped when curl is not installed.
// Also: how soon a long poll of the sync head on the in-process relay returns once its
// cancel is closed, against a goal of 100 ms.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/socket.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/cancel.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1'000;
constexpr double kGoal = 1.3;
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n{\"ok\":true,\"result\":{\"id\":12345}}";

struct Item {
  std::uint64_t id = 0;
  static constexpr std::string_view kName = "Item";
  static constexpr auto fields() { return std::tuple{json::fields::field("id", &Item::id)}; }
};

// A relay on 127.0.0.1 that answers every request of a connection, keeping it open.
class Relay {
 public:
  Relay() {
    listener_ = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    listener_.shutdown_both();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto s = io::accept_from(listener_, 100ms);
      if (!s) continue;
      ++connections_;
      std::thread([socket = std::move(*s)]() mutable { serve(std::move(socket)); }).detach();
    }
  }
  static void serve(io::Socket socket) {
    (void)socket.set_no_delay();
    std::string pending;
    std::uint8_t buf[8192];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = socket.read_some(buf);
        if (!n || *n == 0) return;
        pending.append(reinterpret_cast<const char*>(buf), *n);
        continue;
      }
      pending.erase(0, end + 4);  // the requests carry no body
      if (!socket.write_all({reinterpret_cast<const std::uint8_t*>(kAnswer.data()), kAnswer.size()})) return;
    }
  }

  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

double relay_client_seconds(const Relay& relay) {
  auto url = sync::relay_http::RelayUrl::parse(relay.origin()).value();
  sync::relay_http::KeepAlive keep;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    sync::relay_http::Request request;
    request.path = "/v1/items/" + std::to_string(i);
    request.deadline = Clock::now() + 10s;
    auto item = sync::relay::call<Item>(url, request, &keep);
    if (!item || item->id != 12345) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// curl reads the 1,000 URLs from a config file and reuses its connection for all of them.
double curl_seconds(const Relay& relay, const std::filesystem::path& dir) {
  auto config = dir / "urls";
  {
    std::ofstream out(config);
    for (int i = 0; i < kCalls; ++i) out << "url = \"" << relay.origin() << "/v1/items/" << i << "\"\noutput = \"/dev/null\"\n";
  }
  auto start = Clock::now();
  auto child = process::ChildProcess::spawn("/usr/bin/curl", {"-s", "-f", "-K", config.string()},
                                            {process::ChildProcess::Options::Input::Null});
  if (!child) return -1;
  int status = 0;
  if (::waitpid(child->pid(), &status, 0) != child->pid()) return -1;
  child->forget();
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_SmallCallsOnOneConnection(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/curl")) return state.SkipWithError("curl is not installed");
  testing::TempDir dir;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Relay relay;
    double a = relay_client_seconds(relay);
    if (a < 0 || relay.connections() != 1) return state.SkipWithError("the relay client did not keep one connection");
    Relay other;
    double b = curl_seconds(other, dir.path());
    if (b < 0) return state.SkipWithError("curl failed");
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.counters["calls"] = kCalls;
  state.counters["curl_ms"] = theirs / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = ours / theirs;
  state.counters["goal"] = kGoal;
}
BENCHMARK(BM_SmallCallsOnOneConnection)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr double kCancelGoalMs = 100;
// The relay holds one long poll per device: a cut poll keeps its seat until its wait ends,
// so every iteration polls as a device of its own.
constexpr int kCancelRounds = 10;

// The time from closing a long poll's cancel to the return of its call.
void BM_CancelEndsALongPoll(benchmark::State& state) {
  namespace server = tovrel_relay::server;
  testing::TempDir dir;
  const std::uint16_t port = testing::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The settings hold the master key, which is never copied: each use makes its own.
  const auto settings = [&] {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = dir.path() / "relay";
    config.backups_dir = dir.path() / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    return config;
  };
  std::vector<sync::relay_crypto::DeviceKey> keys;
  for (int i = 0; i < kCancelRounds; ++i) {
    auto key = sync::relay_crypto::DeviceKey::generate();
    if (!key) return state.SkipWithError("no device key");
    keys.push_back(std::move(*key));
  }
  std::string team_id;
  {  // the team's store closes here; the running relay opens it itself
    const auto first = keys[0].public_key();
    auto team = server::testing::new_relay_with_team(settings(), {first.begin(), first.end()});
    if (!team) return state.SkipWithError("the relay's team could not be made");
    for (int i = 1; i < kCancelRounds; ++i) {
      const std::string sql = "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'device " +
                              std::to_string(i) + "', x'" + codec::hex_encode(keys[i].public_key()) + "', 1)";
      auto added = team->store->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
        if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
        return {};
      });
      if (!added) return state.SkipWithError("a device could not be added");
    }
    team_id = team->id.str();
  }
  auto relay = server::Relay::start(settings(), {});
  if (!relay) return state.SkipWithError("the relay did not start");

  const auto url = sync::relay_http::RelayUrl::parse(origin).value();
  std::vector<SecretText> tokens;
  for (auto& key : keys) {
    sync::relay::Session session(url, team_id, std::move(key), std::nullopt);
    auto token = session.bearer_until(Clock::now() + 10s);
    if (!token) return state.SkipWithError("a device did not sign in");
    tokens.push_back(std::move(*token));
  }
  double worst = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    sync::relay_http::Request request;
    request.path = "/v1/sync/head?since=0&wait=25";
    request.token = &tokens.at(round++);
    request.wait = 25s;
    request.cancel = sync::relay_http::Cancel::make();
    std::atomic<bool> ended{false};
    Clock::time_point returned;
    std::thread poll([&] {
      (void)sync::relay::call<sync::relay::HeadView>(url, request);
      returned = Clock::now();
      ended = true;
    });
    std::this_thread::sleep_for(300ms);  // the relay holds the poll by now
    const bool early = ended.load();
    const auto closed = Clock::now();
    request.cancel->close();
    poll.join();
    if (early) return state.SkipWithError("the relay answered the long poll before the cancel");
    const double seconds = std::chrono::duration<double>(returned - closed).count();
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  relay->stop();
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["goal_ms"] = kCancelGoalMs;
}
BENCHMARK(BM_CancelEndsALongPoll)->Iterations(kCancelRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

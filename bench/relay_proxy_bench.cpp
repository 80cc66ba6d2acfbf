// The relay's swap proxy ("/p/<session>/<host>/<path>") against curl straight to nginx and
// curl through mitmproxy doing the same swap, each road one curl program, in one run and
// alternating road by road in every iteration:
// - 1,000 small requests (one curl with a URL range, so curl keeps its connection to
//   whichever server it talks to); goal: at most twice direct;
// - one large download (TOVREL_BENCH_DOWNLOAD_MIB, default 100); goal: at least 85 % of
//   direct's throughput;
// - one large upload (the download's size, at most the 8 MiB the relay reads whole before it
//   sends a request on); the same goal.
// The relay runs in-process on loopback with one team, an agent and one item whose host is
// nginx (fixed to its loopback address by the operator's settings), and a run that the owner
// released, so the agent holds a placeholder and the session's base URL. Within the session
// the relay keeps its TLS connection to nginx for the next request; direct is also measured
// with a fresh, resumed connection per request ("Connection: close"; nginx keeps a session
// cache for curl), the cost the relay paid per request when it did not keep one.
// Needs nginx and curl; mitmdump is optional.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/loopback_services.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/proxy_swap/proxy.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::json::Json;
using tovrel_relay::plainhttp::testing::RawClient;

constexpr std::string_view kUid = "00112233445566778899aabbccddeeff";
constexpr std::string_view kValue = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
constexpr double kSmallGoal = 2.0;   // at most this many times direct
constexpr double kLargeGoal = 0.85;  // at least this share of direct's throughput

std::size_t download_bytes() {
  const char* mib = std::getenv("TOVREL_BENCH_DOWNLOAD_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 100) << 20;
}

std::string hex_blob(std::span<const std::uint8_t> bytes) { return "x'" + tovrel::codec::hex_encode(bytes) + "'"; }

class Roads {
 public:
  Roads() {
    if (::access("/usr/bin/curl", X_OK) != 0) {
      fault_ = "curl is not installed (Debian package curl)";
      return;
    }
    auto started = tovrel::bench::Nginx::start(pki_, download_bytes());
    if (!started) {
      fault_ = started.error();
      return;
    }
    nginx_ = std::move(*started);
    relay_port_ = tovrel::testing::free_port();
    origin_ = fmt::format("http://127.0.0.1:{}", relay_port_);
    if (!make_team() || !start_relay() || !release_run()) return;
    std::ofstream(files_ / "service-ca.pem") << pki_.ca.pem();
    if (auto program = tovrel::bench::find_mitmdump()) {
      auto mitm = tovrel::bench::Mitmdump::start(*program, pki_.ca, placeholder_, kValue);
      if (mitm) {
        mitm_ = std::move(*mitm);
        std::ofstream(files_ / "mitm-ca.pem") << mitm_->ca_pem();
      } else {
        mitm_missing_ = mitm.error();
      }
    } else {
      mitm_missing_ = "mitmdump is not on PATH (Debian package mitmproxy)";
    }
  }
  ~Roads() {
    if (relay_) relay_->stop();
  }

  const std::string& fault() const { return fault_; }
  bool has_mitm() const { return mitm_ != nullptr; }
  const std::string& mitm_missing() const { return mitm_missing_; }

  enum class Road { Direct, DirectFresh, Relay, Mitm };

  // The file of `bytes` bytes that the upload case posts, written once.
  const fs::path& upload_file(std::size_t bytes) {
    if (upload_.empty()) {
      upload_ = files_ / "upload";
      std::ofstream(upload_, std::ios::binary) << std::string(bytes, 'u');
    }
    return upload_;
  }

  // Seconds of one curl program fetching `path` (a nginx path, with a URL range) on `road`;
  // with `upload`, posting that file to it (without waiting for a "100 Continue").
  std::optional<double> curl(Road road, std::string_view path, const fs::path& upload = {}) {
    const bool direct = road == Road::Direct || road == Road::DirectFresh;
    std::string script = fmt::format("curl -sS --fail -o /dev/null -H 'Authorization: Bearer {}' ",
                                     direct ? std::string(kValue) : placeholder_);
    if (!upload.empty()) script += fmt::format("-H 'Expect:' --data-binary @{} ", upload.string());
    const auto nginx = fmt::format("https://localhost:{}{}", nginx_->port(), path);
    switch (road) {
      case Road::Direct:
        script += fmt::format("--cacert {} '{}'", (files_ / "service-ca.pem").string(), nginx);
        break;
      case Road::DirectFresh:
        script += fmt::format("-H 'Connection: close' --cacert {} '{}'", (files_ / "service-ca.pem").string(), nginx);
        break;
      case Road::Relay:
        script += fmt::format("'{}{}'", base_, path);
        break;
      case Road::Mitm:
        script += fmt::format("-x http://127.0.0.1:{} --cacert {} '{}'", mitm_->port(),
                              (files_ / "mitm-ca.pem").string(), nginx);
        break;
    }
    const auto began = std::chrono::steady_clock::now();
    auto result = tovrel::testing::run_process("/bin/sh", {"-c", script}, {}, std::chrono::seconds(600));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (result.exit_status != 0) {
      fault_ = "curl failed: " + result.err;
      return std::nullopt;
    }
    return seconds;
  }

 private:
  config::RelayConfig config() const {
    config::RelayConfig config;
    // The item's host is nginx on loopback, fixed by the operator's settings, with a
    // certificate from the test CA.
    config.upstream.root_certificates.push_back(pki_.ca.der);
    config.upstream.fixed_addresses.push_back(
        {"localhost", nginx_->port(), tovrel::io::SocketAddr::loopback_v4(nginx_->port())});
    config.data_dir = dir_.path();
    config.backups_dir = dir_.path() / "backups";
    config.public_url = origin_;
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(relay_port_);
    return config;
  }

  bool failed(std::string why) {
    fault_ = std::move(why);
    return false;
  }

  bool make_team() {
    auto team = testing::new_relay_with_team(config(), owner_key_.public_key());
    if (!team) return failed(team.error().message);
    team_ = team->id;
    agent_token_ = "tovrel_tagt_" + team_.str() + "_" + std::string(64, 'c');
    item_key_ = *hostkeys::new_key();
    const auto sealed = hostkeys::seal_item(item_key_.bytes(), kUid, tovrel::crypto::view(kValue));
    if (!sealed) return failed("the item cannot be sealed");
    // The team's item and agent as its administration would have stored them.
    const std::string sql = fmt::format(
        "INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'code', '{{}}', 1);"
        "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 1, 1, 1);"
        "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope,"
        " reversibility, created_by, created_at) VALUES (1, 1, 'Service', 'API_TOKEN', '{}', {},"
        " '[\"localhost:{}\"]', 'development', 'low', 'read-only', 'reversible', 1, 1);"
        "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'ci', {}, 1, {});",
        kUid, hex_blob(*sealed), nginx_->port(), hex_blob(secret::token_hash(agent_token_)),
        now_unix() + 86400);
    auto stored = team->store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    });
    return stored ? true : failed(stored.error().message);
  }

  bool start_relay() {
    auto relay = Relay::start(config(), {});
    if (!relay) return failed(relay.error().message);
    relay_.emplace(std::move(*relay));
    return true;
  }

  Json call(std::string_view method, std::string_view target, const std::string& body, std::string_view token) {
    std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, relay_port_);
    if (!token.empty()) bytes += fmt::format("Authorization: Bearer {}\r\n", token);
    if (method != "GET") bytes += fmt::format("Content-Length: {}\r\n", body.size());
    bytes += "\r\n" + body;
    RawClient client(relay_port_, 30s);
    if (!client.send(bytes)) return Json();
    auto answer = client.answer();
    if (!answer) return Json();
    const Json parsed = Json::parse(answer->body, nullptr, false);
    return parsed.is_object() && parsed.contains("result") ? parsed["result"] : Json();
  }

  // The owner's host signs in, the agent asks for a run, the host releases it, and the
  // agent's poll gives the placeholder and the base URL.
  bool release_run() {
    const Json challenge = call("POST", "/v1/auth/challenge",
                                Json{{"team_id", team_.str()}, {"public_key", owner_key_.public_key_b64()}}.dump(), "");
    if (!challenge.contains("nonce")) return failed("the host's challenge failed");
    const std::string nonce = challenge["nonce"];
    const auto message = device::sign_in_message(origin_, team_.text(), owner_key_.public_key_b64(), nonce);
    const Json granted = call("POST", "/v1/auth/token",
                              Json{{"team_id", team_.str()},
                                   {"public_key", owner_key_.public_key_b64()},
                                   {"nonce", nonce},
                                   {"signature", device::encode_b64(*owner_key_.sign(message))}}
                                  .dump(),
                              "");
    if (!granted.contains("token")) return failed("the host's sign-in failed");
    const std::string host = granted["token"];
    const Json asked = call("POST", "/v1/runs",
                            R"({"items":[1],"command":["curl"],"purpose":"measure","user_request":"measure the proxy"})",
                            agent_token_);
    if (!asked.contains("run_id")) return failed("the agent's run request failed");
    const Json requests = call("GET", "/v1/host/requests?wait=5", "", host);
    if (!requests.is_array() || requests.empty()) return failed("the host saw no request");
    const auto run_key = hostkeys::decode_array(requests[0]["run_key"].get<std::string>());
    if (!run_key) return failed("the run key does not decode");
    std::vector<hostkeys::ReleaseKey> keys;
    keys.push_back(hostkeys::ReleaseKey{std::string(kUid), item_key_.clone()});
    const ids::RunId run(asked["run_id"].get<std::uint64_t>());
    const auto plain = hostkeys::write_release(run, keys);
    auto sealed = hostkeys::seal_release(*run_key, run, plain.bytes());
    if (!sealed) return failed("the release cannot be sealed");
    const std::string run_path = std::to_string(run.value);
    (void)call("POST", "/v1/host/requests/" + run_path + "/release",
               Json{{"host_key", tovrel::codec::base64url_encode(sealed->host_key)},
                    {"nonce", tovrel::codec::base64url_encode(sealed->nonce)},
                    {"sealed_keys", tovrel::codec::base64url_encode(sealed->sealed)}}
                   .dump(),
               host);
    const Json polled = call("GET", "/v1/runs/" + run_path + "?wait=5", "", agent_token_);
    if (polled.value("status", "") != "ready") return failed("the run was not released: " + polled.dump());
    placeholder_ = polled["session"]["env"]["API_TOKEN"];
    base_ = polled["session"]["base_urls"][fmt::format("localhost:{}", nginx_->port())];
    if (base_.empty()) return failed("the session has no base URL: " + polled.dump());
    return true;
  }

  tovrel::testing::TempDir dir_;
  tovrel::testing::TempDir files_;
  tovrel::testing::TestPki pki_ = tovrel::testing::TestPki::make("localhost");
  std::unique_ptr<tovrel::bench::Nginx> nginx_;
  std::unique_ptr<tovrel::bench::Mitmdump> mitm_;
  std::string mitm_missing_;
  std::string fault_;
  std::uint16_t relay_port_ = 0;
  std::string origin_;
  device::DeviceKey owner_key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
  std::string agent_token_;
  tovrel::SecretBytes item_key_;
  std::optional<RunningRelay> relay_;
  std::string placeholder_;
  std::string base_;
  fs::path upload_;
};

// Made on first use; `main` drops it before the program's statics end, since the relay's
// threads use libraries that clean up at exit.
std::unique_ptr<Roads> the_roads;

Roads& roads() {
  if (!the_roads) the_roads = std::make_unique<Roads>();
  return *the_roads;
}

using Road = Roads::Road;

// Each iteration runs every road once in turn; the benchmark's time is the relay's.
// `mitm_every` limits mitmproxy to every n-th iteration where it takes minutes (0: never).
// With `upload` each road posts that many bytes to the path.
void alternate(benchmark::State& state, std::string_view path, int mitm_every, std::size_t upload = 0) {
  Roads& r = roads();
  if (!r.fault().empty()) return state.SkipWithError(r.fault().c_str());
  const fs::path file = upload > 0 ? r.upload_file(upload) : fs::path();
  double direct = 0, fresh = 0, relay = 0, mitm = 0;
  int mitm_runs = 0;
  int round = 0;
  for (auto _ : state) {
    auto d = r.curl(Road::Direct, path, file);
    auto f = r.curl(Road::DirectFresh, path, file);
    auto p = r.curl(Road::Relay, path, file);
    std::optional<double> m;
    if (r.has_mitm() && mitm_every > 0 && round++ % mitm_every == 0) {
      m = r.curl(Road::Mitm, path, file);
      if (!m) return state.SkipWithError(r.fault().c_str());
    }
    if (!d || !f || !p) return state.SkipWithError(r.fault().c_str());
    state.SetIterationTime(*p);
    direct += *d;
    fresh += *f;
    relay += *p;
    if (m) {
      mitm += *m;
      ++mitm_runs;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / n * 1e3;
  state.counters["direct_fresh_ms"] = fresh / n * 1e3;
  state.counters["relay_ms"] = relay / n * 1e3;
  state.counters["relay_vs_direct"] = relay / direct;
  state.counters["relay_vs_direct_fresh"] = relay / fresh;
  if (mitm_runs > 0) {
    state.counters["mitm_ms"] = mitm / mitm_runs * 1e3;
    state.counters["relay_vs_mitm"] = (relay / n) / (mitm / mitm_runs);
  }
  if (!r.has_mitm()) state.SetLabel(r.mitm_missing());
}

void BM_SmallRequests(benchmark::State& state) {
  alternate(state, "/small/[1-1000]", 1);
  state.counters["goal_max_vs_direct"] = kSmallGoal;
}
BENCHMARK(BM_SmallRequests)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeDownload(benchmark::State& state) {
  alternate(state, "/big", 1'000);
  const double bytes = static_cast<double>(download_bytes());
  if (state.counters.contains("relay_ms")) {
    state.counters["relay_share_of_direct_throughput"] = 1 / state.counters["relay_vs_direct"];
    state.counters["relay_MiB_per_s"] = bytes / (1 << 20) / (state.counters["relay_ms"] / 1e3);
    state.counters["direct_MiB_per_s"] = bytes / (1 << 20) / (state.counters["direct_ms"] / 1e3);
  }
  state.counters["goal_min_share"] = kLargeGoal;
}
BENCHMARK(BM_LargeDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeUpload(benchmark::State& state) {
  const std::size_t bytes = std::min<std::size_t>(download_bytes(), tovrel_relay::proxy::kMaxBody);
  alternate(state, "/upload", 0, bytes);
  if (state.counters.contains("relay_ms")) {
    state.counters["upload_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["relay_share_of_direct_throughput"] = 1 / state.counters["relay_vs_direct"];
    state.counters["relay_MiB_per_s"] = static_cast<double>(bytes) / (1 << 20) / (state.counters["relay_ms"] / 1e3);
    state.counters["direct_MiB_per_s"] = static_cast<double>(bytes) / (1 << 20) / (state.counters["direct_ms"] / 1e3);
  }
  state.counters["goal_min_share"] = kLargeGoal;
}
BENCHMARK(BM_LargeUpload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrel_relay::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tovrel_relay::server::the_roads.reset();
  benchmark::Shutdown();
  return 0;
}

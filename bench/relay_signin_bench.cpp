// A device's whole sign-in (the challenge and the signed token request) against the rate
// at which OpenSSL verifies one P-256 signature on the same machine, in one run. The goal
// is at least 30 % of the verify rate: a sign-in may cost at most 3.33 verifies.
// - a team device on a keyed team store (challenge table, token transaction and audit);
// - an account device on a keyed directory (stateless nonce, token transaction).
// Each road twice: its steps called directly, and over loopback HTTP against the relay
// in-process on 127.0.0.1, each request on a connection of its own as the relay's main
// listener serves them (front door, routing, body parsing and answer included).
// The client's own signing is outside the measured time. The floor is what
// `openssl speed ecdsap256` times: a verify with a key that OpenSSL parsed once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/account_service/creation.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/sign_in.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/device_sign_in/sign_in.hpp"
#include "relay/directory/directory.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace account = tovrel_relay::server::account;
namespace device = tovrel_relay::device;
namespace devices = tovrel_relay::server::devices;
namespace api = tovrel_relay::api;
using tovrel::sql::Connection;

constexpr double kGoal = 1 / 0.30;
constexpr std::string_view kOrigin = "https://relay.example";
constexpr std::uint64_t kStart = 1'800'000'000;
// Two weeks of a small team's audit rows, one a minute.
constexpr std::int64_t kAuditRows = 20'160;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One bare OpenSSL verify of a signature over a statement of a sign-in's length, with the
// key and the digest fetched once.
class VerifyFloor {
 public:
  VerifyFloor() {
    check(key_ && sha256_ && ctx_, "floor key");
    const std::string text = device::encode_b64(public_point());
    message_ = device::sign_in_message(kOrigin, "t_abcdefgh23", text, std::string(43, 'n'));
    std::size_t size = signature_.size();
    check(EVP_DigestSignInit(ctx_.get(), nullptr, sha256_.get(), nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx_.get(), signature_.data(), &size, message_.data(), message_.size()) == 1,
          "floor signature");
    signature_.resize(size);
  }
  void operator()() const {
    check(EVP_DigestVerifyInit(ctx_.get(), nullptr, sha256_.get(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(ctx_.get(), signature_.data(), signature_.size(), message_.data(), message_.size()) == 1,
          "verify");
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  device::Bytes public_point() const {
    device::Bytes point(device::kPublicKeyBytes);
    std::size_t size = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), "pub", point.data(), point.size(), &size) == 1 &&
              size == point.size(),
          "floor point");
    return point;
  }

  std::unique_ptr<EVP_PKEY, Free> key_{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::unique_ptr<EVP_MD, Free> sha256_{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  std::unique_ptr<EVP_MD_CTX, Free> ctx_{EVP_MD_CTX_new()};
  device::Bytes message_;
  device::Bytes signature_ = device::Bytes(device::kMaxSignatureBytes);
};

// Times `sign_in(client)` per iteration without the client's part (which `sign_in` hands
// to `client` to run off the clock), then one verify as the floor.
template <class SignIn>
void against_verify(benchmark::State& state, SignIn&& sign_in) {
  using Clock = std::chrono::steady_clock;
  const VerifyFloor floor;
  double op_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    double client_seconds = 0;
    const auto client = [&](auto&& work) {
      const auto start = Clock::now();
      work();
      client_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto start = Clock::now();
    sign_in(client);
    const auto middle = Clock::now();
    floor();
    const auto end = Clock::now();
    const double spent = std::chrono::duration<double>(middle - start).count() - client_seconds;
    state.SetIterationTime(spent);
    op_seconds += spent;
    floor_seconds += std::chrono::duration<double>(end - middle).count();
  }
  tovrel::bench::report(state, kGoal, op_seconds, floor_seconds, static_cast<double>(state.iterations()));
  state.counters["sign_ins_per_s"] = static_cast<double>(state.iterations()) / op_seconds;
  state.counters["verifies_per_s"] = static_cast<double>(state.iterations()) / floor_seconds;
}

void BM_TeamDeviceSignIn(benchmark::State& state) {
  tovrel::testing::TempDir dir;
  auto store = tovrel_relay::server::store::Store::create_team(dir / "t.db", "a key of the team store, 32 bytes");
  check(store.has_value(), "team store");
  const auto key = *device::DeviceKey::generate();
  check((*store)
            ->with([&](Connection& conn) -> tovrel::Status {
              if (!conn.exec("INSERT INTO team (id, name, created_at) VALUES (1, 'Bench', 1);"
                             "INSERT INTO member (id, name, role, created_at) VALUES (1, 'ada', 'owner', 1);")) {
                return tovrel::fail("bench", "rows");
              }
              // A team that has been in use: its audit table holds the history a sign-in
              // must not read through.
              auto history = conn.prepare(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                  "INSERT INTO audit (at, actor, action, detail) "
                  "SELECT ?2 - i * 60, 'member:1', 'item_read', json_object('item_id', i) FROM n");
              if (!history) return tovrel::fail("bench", "audit");
              history->bind(1, kAuditRows).bind(2, static_cast<std::int64_t>(kStart));
              if (!history->run()) return tovrel::fail("bench", "audit");
              auto stmt = conn.prepare("INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'd', ?1, 1)");
              stmt->bind_blob(1, key.public_key());
              if (!stmt->run()) return tovrel::fail("bench", "device");
              return {};
            })
            .has_value(),
        "rows");
  tovrel_relay::config::RelayConfig config;
  config.public_url = std::string(kOrigin);
  tovrel_relay::server::audit::Audit audit;
  devices::DeviceAuthState auth;
  const auto team_id = *tovrel_relay::ids::TeamId::parse("t_abcdefgh23");
  const devices::TeamSignIn team{team_id, api::TeamKind::operator_, **store, audit, config, auth,
                                 [] { return true; }, {}, {}, {}};
  std::uint64_t now = kStart;
  against_verify(state, [&](auto&& client) {
    auto challenge = devices::challenge_for(team, {team_id, key.public_key_b64()}, std::nullopt, ++now);
    check(challenge.has_value(), "challenge");
    const std::string nonce = (*challenge)["nonce"];
    std::optional<api::TokenRequest> request;
    client([&] {
      const auto message = device::sign_in_message(kOrigin, team_id.text(), key.public_key_b64(), nonce);
      request = api::TokenRequest{team_id, key.public_key_b64(), nonce, device::encode_b64(*key.sign(message))};
    });
    check(devices::token(team, *request, now).has_value(), "token");
  });
}
BENCHMARK(BM_TeamDeviceSignIn)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_AccountDeviceSignIn(benchmark::State& state) {
  tovrel::testing::TempDir dir;
  auto directory = tovrel_relay::server::directory::Directory::create_at(dir / "relay.db", "the directory key, 32 bytes");
  check(directory.has_value(), "directory");
  auto accounts = account::Accounts::create({directory->store(), &directory->audit(), std::string(kOrigin), {10, 10}, nullptr});
  check(accounts.has_value(), "accounts");

  const auto key = *device::DeviceKey::generate();
  const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("bench recovery code"));
  api::AccountCreate create{"acc_benchbench", "Bench", "Laptop", api::Platform::linux_machine, key.public_key_b64(),
                            recovery.public_key_b64(), "", ""};
  create.signature = device::encode_b64(*key.sign(device::account_message(kOrigin, create.public_key, create.recovery_key)));
  const account::DeviceEntry root{api::ListOp::root, key.public_key(), key.public_key(), {}, std::nullopt, "Laptop"};
  create.statement =
      device::encode_b64(*key.sign(account::list_message(kOrigin, create.account_id, 1, std::nullopt, root)));
  check(account::create(**accounts, api::compact(create), std::nullopt, kStart).has_value(), "create");

  // Three seconds a sign-in keeps the key under its 30 spent nonces a minute.
  std::uint64_t now = kStart;
  against_verify(state, [&](auto&& client) {
    now += 3;
    auto challenge = account::challenge(**accounts, {create.account_id, key.public_key_b64()}, now);
    check(challenge.has_value(), "challenge");
    const std::string nonce = (*challenge)["nonce"];
    std::optional<api::AccountTokenRequest> request;
    client([&] {
      const auto message = device::account_sign_in_message(kOrigin, create.account_id, key.public_key_b64(), nonce);
      request = api::AccountTokenRequest{create.account_id, key.public_key_b64(), nonce,
                                         device::encode_b64(*key.sign(message))};
    });
    check(account::token(**accounts, *request, now).has_value(), "token");
  });
}
BENCHMARK(BM_AccountDeviceSignIn)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The origin the loopback relay signs with, as the team command line accepts it on loopback.
constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1:8444";

// The relay in-process on a loopback port with one operator team, whose owner's device is
// `team_key`, and the account service on, with room for the accounts the benchmark makes.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(const device::DeviceKey& team_key) {
    auto team = tovrel_relay::server::testing::new_relay_with_team(settings(), team_key.public_key());
    check(team.has_value(), "relay with a team");
    team_ = team->id;
    auto running = tovrel_relay::server::Relay::start(settings(), {});
    check(running.has_value(), "relay start");
    relay_.emplace(std::move(*running));
    auto url = tovrel::http::parse_destination("http://127.0.0.1:" + std::to_string(relay_->main_addr().port()));
    check(url.has_value(), "relay address");
    url_.emplace(*url);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  ~LoopbackRelay() { relay_->stop(); }

  const tovrel_relay::ids::TeamId& team() const { return team_; }

  // POSTs the JSON body on a new connection; the answer's result, which must be a 200.
  tovrel::json::Json post(const std::string& path, const std::string& body) const {
    tovrel::http::HttpRequest request;
    request.method = tovrel::http::HttpMethod::Post;
    request.path = path;
    request.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body)));
    auto answer = tovrel::http::send_with(*url_, request, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                          nullptr);
    check(answer.has_value() && answer->status == 200, "an answer of 200");
    auto parsed = tovrel::json::Json::parse(answer->body.view());
    return parsed.contains("result") ? parsed["result"] : parsed;
  }

 private:
  tovrel_relay::config::RelayConfig settings() const {
    tovrel_relay::config::RelayConfig c;
    c.data_dir = dir_.path();
    c.backups_dir = dir_.path() / "backups";
    c.public_url = std::string(kLoopbackOrigin);
    c.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    c.listen = tovrel::io::SocketAddr::loopback_v4(0);
    c.connect.account_routes = true;
    c.accounts_per_day = 100'000;
    c.accounts_max = 100'000;
    return c;
  }

  tovrel::testing::TempDir dir_;
  tovrel_relay::ids::TeamId team_;
  std::optional<tovrel_relay::server::RunningRelay> relay_;
  std::optional<tovrel::http::DestinationUrl> url_;
};

void BM_TeamDeviceSignInOverHttp(benchmark::State& state) {
  const auto key = *device::DeviceKey::generate();
  const LoopbackRelay relay(key);
  const std::string team_id = relay.team().str();
  const std::string ask = tovrel::json::Json{{"team_id", team_id}, {"public_key", key.public_key_b64()}}.dump();
  against_verify(state, [&](auto&& client) {
    const std::string nonce = relay.post("/v1/auth/challenge", ask)["nonce"];
    std::string body;
    client([&] {
      const auto message = device::sign_in_message(kLoopbackOrigin, relay.team().text(), key.public_key_b64(), nonce);
      body = tovrel::json::Json{{"team_id", team_id},
                                {"public_key", key.public_key_b64()},
                                {"nonce", nonce},
                                {"signature", device::encode_b64(*key.sign(message))}}
                 .dump();
    });
    check(relay.post("/v1/auth/token", body).contains("token"), "token");
  });
}
BENCHMARK(BM_TeamDeviceSignInOverHttp)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A key signs in at most 30 times a minute on the relay's clock, so the sign-ins go round
// accounts of one device each, enough that no key reaches its limit in one run.
constexpr std::int64_t kHttpAccountSignIns = 1'500;
constexpr std::size_t kAccountKeys = kHttpAccountSignIns / account::kSpentNoncesPerKey + 1;

void BM_AccountDeviceSignInOverHttp(benchmark::State& state) {
  const LoopbackRelay relay(*device::DeviceKey::generate());
  const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("bench recovery code"));
  struct Device {
    device::DeviceKey key;
    std::string account_id;
    std::string ask;
  };
  std::vector<Device> devices;
  for (std::size_t i = 0; i < kAccountKeys; ++i) {
    Device d{*device::DeviceKey::generate(), "acc_bench", {}};
    for (std::size_t n = i, digit = 0; digit < 5; ++digit, n /= 26) d.account_id += static_cast<char>('a' + n % 26);
    const auto sign = [&](const device::Bytes& message) { return device::encode_b64(*d.key.sign(message)); };
    const account::DeviceEntry root{api::ListOp::root, d.key.public_key(), d.key.public_key(), {}, std::nullopt,
                                    "Laptop"};
    const tovrel::json::Json create{
        {"account_id", d.account_id},
        {"name", "Bench"},
        {"device_name", "Laptop"},
        {"platform", "linux"},
        {"public_key", d.key.public_key_b64()},
        {"recovery_key", recovery.public_key_b64()},
        {"signature", sign(device::account_message(kLoopbackOrigin, d.key.public_key_b64(), recovery.public_key_b64()))},
        {"statement", sign(account::list_message(kLoopbackOrigin, d.account_id, 1, std::nullopt, root))}};
    relay.post("/v1/account", create.dump());
    d.ask = tovrel::json::Json{{"account_id", d.account_id}, {"public_key", d.key.public_key_b64()}}.dump();
    devices.push_back(std::move(d));
  }

  std::size_t next = 0;
  against_verify(state, [&](auto&& client) {
    const auto& d = devices[next++ % devices.size()];
    const std::string nonce = relay.post("/v1/account/challenge", d.ask)["nonce"];
    std::string body;
    client([&] {
      const auto message = device::account_sign_in_message(kLoopbackOrigin, d.account_id, d.key.public_key_b64(), nonce);
      body = tovrel::json::Json{{"account_id", d.account_id},
                                {"public_key", d.key.public_key_b64()},
                                {"nonce", nonce},
                                {"signature", device::encode_b64(*d.key.sign(message))}}
                 .dump();
    });
    check(relay.post("/v1/account/token", body).contains("token"), "token");
  });
}
BENCHMARK(BM_AccountDeviceSignInOverHttp)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kHttpAccountSignIns);

}  // namespace

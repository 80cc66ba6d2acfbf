// The hosted service at many vault stores on one machine, in one run: N accounts made
// through the account service, each with one vault store; then the relay started again on
// that data directory and a request mix (the account's store list, a sync head, a 64 KiB
// snapshot put) served over 1 % of the stores. The figures, each beside its goal:
// - memory (RSS) ≤ 2 GiB and open files ≤ 1,100, after making the stores and after the start;
// - start to listening ≤ 10 s; store creation ≥ 200 a second; an empty store ≤ 64 KiB on disk;
// - p50/p99 of a request to a store that was closed ≤ 3 ms / ≤ 20 ms, beside the same request
//   to an open one.
// The relay runs in-process (connect mode, plain store files, a loopback listener); the
// requests call the account and sync services that the routes call, so the figures are the
// store engine's and not the HTTP front's.
//
// Default: 1,000 stores made by 8 clients at once. `--stores=N` sets the size (10000, 100000);
// the data directory takes about N × the empty store's size on disk, in $TMPDIR. `--makers=N`
// sets the clients at once: accounts and stores made together share their directory commits.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/account_service/creation.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/stream.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/serving/relay.hpp"
#include "relay/store_teams/open_stores.hpp"
#include "relay/sync_routes/snapshots.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace account = tovrel_relay::server::account;
namespace device = tovrel_relay::device;
namespace api = tovrel_relay::api;
namespace ids = tovrel_relay::ids;
namespace sync = tovrel_relay::server::sync;
namespace store = tovrel_relay::server::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovrel::codec::as_bytes;
using tovrel::codec::base64url_encode;

constexpr std::string_view kOrigin = "https://connect.example";
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kVault = "0f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20";
constexpr std::size_t kSnapshotBytes = 64 * 1024;
constexpr int kRoundsPerActive = 5;
// One store in a hundred is active.
constexpr std::size_t kActiveEvery = 100;

// The goals.
constexpr double kMaxRssMiB = 2048;
constexpr double kMaxFiles = 1100;
constexpr double kMaxStartSeconds = 10;
constexpr double kMinCreatedPerSecond = 200;
constexpr double kMaxEmptyStoreKiB = 64;
constexpr double kMaxClosedP50Ms = 3;
constexpr double kMaxClosedP99Ms = 20;

std::size_t stores_asked = 1000;
// Clients making their stores at once.
std::size_t makers = 8;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double open_files() {
  double count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the listing's own descriptor
}

// Bytes the folder's files take on disk.
double disk_bytes(const fs::path& dir) {
  double bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<double>(st.st_blocks) * 512;
  }
  return bytes;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

tovrel_relay::config::RelayConfig settings(const fs::path& dir) {
  tovrel_relay::config::RelayConfig c;
  c.data_dir = dir;
  c.backups_dir = dir / "backups";
  c.public_url = std::string(kOrigin);
  c.listen = tovrel::io::SocketAddr::loopback_v4(0);
  c.connect.connect_mode = true;
  c.connect.account_routes = true;
  c.connect.service_origin = std::string(kOrigin);
  c.accounts_per_day = 10'000'000;
  c.accounts_max = 10'000'000;
  c.shared_team_vaults = false;
  c.mcp_authorization.reset();
  return c;
}

std::string id_of(std::string_view prefix, std::size_t n, int digits) {
  std::string id(prefix);
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  for (int i = 0; i < digits; ++i, n /= 32) id.push_back(kAlphabet[n % 32]);
  return id;
}

// One account with its device and its vault store, as its client keeps them.
struct Owner {
  device::DeviceKey key = *device::DeviceKey::generate();
  account::AccountCaller caller;
  ids::TeamId store = *ids::TeamId::parse("t_aaaaaaaaaa");
  std::uint64_t version = 0;
  std::string previous = std::string(64, '0');
};

std::string sign(const device::DeviceKey& key, device::ByteView message) { return device::encode_b64(*key.sign(message)); }

std::pair<std::uint64_t, std::string> list_head(tovrel_relay::server::hub::Hub& hub, std::string_view account_id) {
  auto head = hub.directory().store()->read(
      [&](tovrel::sql::Connection& conn) -> tovrel_relay::error::RelayResult<std::pair<std::uint64_t, std::string>> {
        auto stmt = conn.prepare("SELECT version, hash FROM account_list WHERE account_id = ?1 ORDER BY version DESC");
        if (!stmt) return tovrel::fail("relay_error", "list head");
        stmt->bind(1, account_id);
        (void)stmt->step();
        return std::pair<std::uint64_t, std::string>(static_cast<std::uint64_t>(stmt->column_int(0)),
                                                     stmt->column_text(1));
      });
  check(head.has_value(), "the list head");
  return *head;
}

// Makes the account of `n` (its creation is outside the measured time) and then its store;
// the seconds the store took.
double make_owner(account::Accounts& accounts, tovrel_relay::server::hub::Hub& hub, std::size_t n, Owner& owner) {
  const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("bench recovery code"));
  api::AccountCreate create;
  create.account_id = id_of("acc_", n, 10);
  create.name = "Ada";
  create.device_name = "Laptop";
  create.platform = api::Platform::linux_machine;
  create.public_key = owner.key.public_key_b64();
  create.recovery_key = recovery.public_key_b64();
  create.signature = sign(owner.key, device::account_message(kOrigin, create.public_key, create.recovery_key));
  const account::DeviceEntry root{api::ListOp::root, owner.key.public_key(), owner.key.public_key(), {}, std::nullopt,
                                  "Laptop"};
  create.statement = sign(owner.key, account::list_message(kOrigin, create.account_id, 1, std::nullopt, root));
  auto created = account::create(accounts, api::compact(create), std::nullopt, kNow);
  check(created.has_value(), created ? "" : "account: " + created.error().message);
  owner.caller = {create.account_id, (*created)["device_id"].get<std::string>(), owner.key.public_key()};
  owner.store = *ids::TeamId::parse(id_of("t_", n, 10));
  const auto [version, previous] = list_head(hub, create.account_id);
  const std::string signer = owner.key.public_key_b64();
  const device::ShareStatement entry{create.account_id, version + 1, previous, "store", std::nullopt, std::nullopt,
                                     owner.store.str(), signer};
  const api::VaultStoreCreate request{std::string(kVault), "Work", owner.store.str(), version + 1,
                                      sign(owner.key, device::share_list_message(kOrigin, entry))};
  const auto start = Clock::now();
  auto made = account::make_store(accounts, owner.caller, request, kNow);
  const double ms = ms_since(start);
  check(made.has_value(), made ? "" : "store: " + made.error().message);
  return ms / 1000.0;
}

sync::Caller store_owner() {
  return sync::Caller{1, 1, api::Role::owner,
                      [](tovrel::sql::Connection&, bool, std::uint64_t) -> tovrel_relay::error::RelayStatus { return {}; }};
}

std::optional<tovrel_relay::sync_head::SignedHead> signed_head(const std::string& text, const Owner& owner) {
  return tovrel_relay::sync_head::SignedHead::from_headers(base64url_encode(as_bytes(text)),
                                                           base64url_encode(*owner.key.sign(as_bytes(text))));
}

// One snapshot put of 64 KiB on the owner's store, linked to its last head.
void put_snapshot(tovrel_relay::server::Core& team, Owner& owner, const std::string& snapshot) {
  const std::uint64_t next = owner.version + 1;
  const std::string text =
      fmt::format("tovrel-relay-sync-head-v1\n{} {} {} {}\n{} {}/1 5", kVault, next,
                  tovrel::codec::hex_encode(tovrel::crypto::sha256(as_bytes(snapshot))), snapshot.size(),
                  owner.previous, owner.store.str());
  auto head = signed_head(text, owner);
  check(head.has_value(), "a signed head");
  sync::PushRequest request{owner.version, snapshot.size(), std::move(*head)};
  tovrel_relay::plainhttp::MemoryReader body(snapshot);
  const sync::Reauthenticate again = [](std::uint64_t) -> tovrel_relay::error::RelayResult<sync::Caller> {
    return store_owner();
  };
  auto pushed = sync::push(team, store_owner(), request, body, again, kNow);
  check(pushed.has_value(), pushed ? "" : "push: " + pushed.error().error.message);
  owner.version = next;
  owner.previous = tovrel::codec::hex_encode(tovrel::crypto::sha256(as_bytes(text)));
}

struct Made {
  std::vector<Owner> active;
  double created_per_second = 0;  // accounts and their stores, wall time
  double store_p50_ms = 0;        // one store's creation alone
  double empty_store_kib = 0;
  double rss_mib = 0;
  double files = 0;
  double disk_mib = 0;
};

// Makes `count` owners with a store each; every hundredth stays active and is kept.
Made make_stores(const fs::path& dir, std::size_t count) {
  check(tovrel_relay::server::Relay::init_empty(settings(dir)).has_value(), "init");
  auto running = tovrel_relay::server::Relay::start(settings(dir));
  check(running.has_value(), running ? "" : "start: " + running.error().message);
  auto& hub = *running->hub();
  auto accounts = account::Accounts::create(
      {hub.directory().store(), &hub.directory().audit(), std::string(kOrigin), {static_cast<std::uint64_t>(count + 1), static_cast<std::uint64_t>(count + 1)}, running->hub()});
  check(accounts.has_value(), "accounts");
  Made made;
  // Clients make their stores at once, as a service's clients do; each maker a slice of them.
  std::vector<std::vector<Owner>> kept(makers);
  std::vector<std::vector<double>> seconds(makers);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t m = 0; m < makers; ++m) {
      threads.emplace_back([&, m] {
        for (std::size_t n = m; n < count; n += makers) {
          Owner owner;
          seconds[m].push_back(make_owner(**accounts, hub, n, owner));
          if (n % kActiveEvery == 0) kept[m].push_back(std::move(owner));
        }
      });
    }
  }
  const double wall = ms_since(start) / 1000.0;
  std::vector<double> store_ms;
  for (std::size_t m = 0; m < makers; ++m) {
    for (auto& owner : kept[m]) made.active.push_back(std::move(owner));
    for (const double s : seconds[m]) store_ms.push_back(s * 1000.0);
  }
  made.created_per_second = static_cast<double>(count) / std::max(wall, 1e-9);
  made.store_p50_ms = percentile(store_ms, 0.50);
  made.empty_store_kib = disk_bytes(dir / "teams") / static_cast<double>(count) / 1024.0;
  made.rss_mib = rss_mib();
  made.files = open_files();
  made.disk_mib = disk_bytes(dir) / (1024.0 * 1024.0);
  running->stop();
  return made;
}

void BM_VaultStoresAtScale(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tovrel::testing::TempDir dir;
    Made made = make_stores(dir.path(), count);
    ::malloc_trim(0);  // what the making phase freed goes back before the relay starts again
    const double rss_before_start = rss_mib();

    const auto start = Clock::now();
    auto running = tovrel_relay::server::Relay::start(settings(dir.path()));
    const double start_seconds = ms_since(start) / 1000.0;
    check(running.has_value(), running ? "" : "restart: " + running.error().message);
    auto& hub = *running->hub();
    const double rss_started = rss_mib();
    const double files_started = open_files();
    auto accounts = account::Accounts::create(
        {hub.directory().store(), &hub.directory().audit(), std::string(kOrigin), {1, 1}, running->hub()});
    check(accounts.has_value(), "accounts");

    const std::string snapshot(kSnapshotBytes, 's');
    std::vector<double> closed_ms;
    std::vector<double> open_ms;
    std::vector<double> list_ms;
    std::vector<double> put_ms;
    std::mt19937 random(7);
    for (int round = 0; round < kRoundsPerActive; ++round) {
      std::shuffle(made.active.begin(), made.active.end(), random);
      for (auto& owner : made.active) {
        const auto team = hub.team(owner.store);
        check(team != nullptr, "an open team");
        auto t = Clock::now();
        check(account::list_stores(**accounts, owner.caller).has_value(), "list");
        list_ms.push_back(ms_since(t));
        // The same sync head, first on the store closed as idleness closes it, then open.
        (void)team->store()->close_files();
        t = Clock::now();
        check(sync::head(*team, store_owner(), owner.version, 0, kNow).has_value(), "head");
        closed_ms.push_back(ms_since(t));
        t = Clock::now();
        check(sync::head(*team, store_owner(), owner.version, 0, kNow).has_value(), "head");
        open_ms.push_back(ms_since(t));
        t = Clock::now();
        put_snapshot(*team, owner, snapshot);
        put_ms.push_back(ms_since(t));
      }
    }
    const double rss_served = rss_mib();
    const double files_served = open_files();
    running->stop();

    state.counters["created_per_s"] = made.created_per_second;
    state.counters["makers"] = static_cast<double>(makers);
    state.counters["create_p50_ms"] = made.store_p50_ms;
    state.counters["empty_store_KiB"] = made.empty_store_kib;
    state.counters["disk_MiB"] = made.disk_mib;
    state.counters["made_rss_MiB"] = made.rss_mib;
    state.counters["made_files"] = made.files;
    state.counters["start_s"] = start_seconds;
    state.counters["before_start_rss_MiB"] = rss_before_start;
    state.counters["started_rss_MiB"] = rss_started;
    state.counters["started_files"] = files_started;
    state.counters["served_rss_MiB"] = rss_served;
    state.counters["served_files"] = files_served;
    state.counters["closed_p50_ms"] = percentile(closed_ms, 0.50);
    state.counters["closed_p99_ms"] = percentile(closed_ms, 0.99);
    state.counters["open_p50_ms"] = percentile(open_ms, 0.50);
    state.counters["open_p99_ms"] = percentile(open_ms, 0.99);
    state.counters["closed_per_open_p50"] = percentile(closed_ms, 0.50) / std::max(percentile(open_ms, 0.50), 1e-9);
    state.counters["list_p50_ms"] = percentile(list_ms, 0.50);
    state.counters["put_p50_ms"] = percentile(put_ms, 0.50);
    state.counters["put_p99_ms"] = percentile(put_ms, 0.99);
    const double rss = std::max({made.rss_mib, rss_started, rss_served});
    const double files = std::max({made.files, files_started, files_served});
    std::vector<std::string> missed;
    if (rss > kMaxRssMiB) missed.emplace_back("memory");
    if (files > kMaxFiles) missed.emplace_back("files");
    if (start_seconds > kMaxStartSeconds) missed.emplace_back("start");
    if (made.created_per_second < kMinCreatedPerSecond) missed.emplace_back("creation");
    if (made.empty_store_kib > kMaxEmptyStoreKiB) missed.emplace_back("empty store");
    if (percentile(closed_ms, 0.50) > kMaxClosedP50Ms || percentile(closed_ms, 0.99) > kMaxClosedP99Ms) {
      missed.emplace_back("closed latency");
    }
    state.SetLabel(missed.empty() ? "every goal met" : fmt::format("missed: {}", fmt::join(missed, ", ")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --stores=N is this program's own; the rest go to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--stores=";
    constexpr std::string_view kMakersFlag = "--makers=";
    if (std::string_view(argv[i]).starts_with(kFlag)) {
      stores_asked = std::strtoull(argv[i] + kFlag.size(), nullptr, 10);
    } else if (std::string_view(argv[i]).starts_with(kMakersFlag)) {
      makers = std::max<std::size_t>(1, std::strtoull(argv[i] + kMakersFlag.size(), nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RegisterBenchmark("BM_VaultStoresAtScale", BM_VaultStoresAtScale)
      ->Arg(static_cast<std::int64_t>(std::max<std::size_t>(stores_asked, 100)))
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

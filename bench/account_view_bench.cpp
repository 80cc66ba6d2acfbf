// The views of the account section, rebuilt every frame: the account's with 100 devices and
// a team of 100 members, copied from the last account view and ordered with this computer first;
// and the "Shared Vaults" view of 100 vault stores in a team of 100 members, built by the
// real app headless. Goal: well under 1 ms a frame each ("goal_ms"; "of_goal" is the mean
// time of one view over it).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/connect_screens/view.hpp"
#include "tests/support/desktop_harness.hpp"

namespace {

namespace client = tovrel::connect::client;
namespace cs = tovrel::connect::share;
namespace share = tovrel::desktop::ui::connect::share;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 1;

void goal_counters(benchmark::State& state, Clock::duration spent) {
  const double ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(state.iterations());
  state.counters["goal_ms"] = kGoalMs;
  state.counters["of_goal"] = ms / kGoalMs;
}

client::AccountView big_account(std::size_t devices, std::size_t members, client::GroupDetail& detail) {
  client::AccountView v;
  v.account_id = "acc_abcdefghij";
  v.name = "Ada";
  v.verified = true;
  v.device_list.resize(devices + 10);
  for (std::size_t i = 0; i < devices; ++i) {
    client::DeviceView d;
    d.device_id = fmt::format("dev_{:06}", i);
    d.name = fmt::format("Device number {}", i);
    d.platform = i % 3 == 0 ? "linux" : "mac";
    d.fingerprint = "ab12 cd34 ef56 7890";
    d.created_at = 1'700'000'000 + i;
    d.verified = true;
    v.devices.push_back(std::move(d));
  }
  v.group = client::GroupView{"g_team", "team", "owner", "active"};
  detail = client::GroupDetail{"g_team", "team", "owner", "acc_owner000", {}};
  for (std::size_t i = 0; i < members; ++i)
    detail.members.push_back({fmt::format("acc_{:010}", i), fmt::format("Member {}", i), "member", "active", 1'700'000'000});
  return v;
}

void BM_AccountViewPerFrame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  client::GroupDetail detail;
  const auto view = big_account(n, n, detail);
  tovrel::connect::account::AccountState file;
  file.account_id = view.account_id;
  file.device_id = view.devices.back().device_id;  // this computer listed last moves to the front
  const std::optional<client::GroupDetail> group = detail;
  const std::optional<tovrel::connect::account::AccountState> own = file;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto account = tovrel::desktop::ui::connect::account_of(view, group, own, std::nullopt);
    benchmark::DoNotOptimize(account);
  }
  goal_counters(state, Clock::now() - t0);
}
BENCHMARK(BM_AccountViewPerFrame)->Arg(100)->Unit(benchmark::kMicrosecond);

std::string account(std::size_t i) { return fmt::format("acc_{:010}", i); }

// A team of `n` members (this account first) and `n` stores: half made by this account, each
// shared with three members in three states and ended with a fourth; a third joined from
// other members; the rest offered.
void fill_shares(share::ShareUi& s, std::size_t n) {
  cs::ShareStatus status;
  for (std::size_t i = 0; i < n; ++i) {
    s.members.push_back({account(i), fmt::format("Member {}", i), "member", "active", 1'700'000'000});
    status.names[account(i)] = fmt::format("Member {}", i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string team = fmt::format("team_{:06}", i);
    client::VaultStoreView store;
    store.team_id = team;
    store.name = fmt::format("Vault {}", i);
    s.stores.push_back(std::move(store));
    const std::size_t peer = 1 + i % (n - 4);
    const std::string label = fmt::format("\u201CMember {}\u201D", peer);
    if (i < n / 2) {
      cs::StoreStatus own;
      own.team_id = team;
      own.members = {{account(peer), label, true, false, true},
                     {account(peer + 1), label, false, false, true},
                     {account(peer + 2), label, false, false, false}};
      own.ended = {{account(peer + 3), label, i % 2 == 0}};
      status.stores.push_back(std::move(own));
    } else if (i < n / 2 + n / 3) {
      cs::StoreStatus joined;
      joined.team_id = team;
      joined.owner = account(peer);
      joined.owner_label = label;
      joined.not_member = i % 7 == 0;
      status.stores.push_back(std::move(joined));
    } else {
      status.offers.push_back({team, account(peer), label, std::nullopt});
    }
  }
  s.status = std::move(status);
}

void BM_SharingViewPerFrame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  tovrel::testing::DesktopHarness h;
  tovrel::connect::account::AccountState file;
  file.account_id = account(0);
  h.app().account_screen()->live.account_state.emplace(file);
  fill_shares(*h.app().share_screen(), n);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto view = share::view_of(h.app());
    benchmark::DoNotOptimize(view);
  }
  goal_counters(state, Clock::now() - t0);
  const auto view = share::view_of(h.app());
  if (!view.can_share || view.own.size() != n / 2 || view.other.size() != n - n / 2)
    state.SkipWithError("the view does not hold every store");
}
BENCHMARK(BM_SharingViewPerFrame)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

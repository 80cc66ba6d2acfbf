// The account section's view, rebuilt every frame: an account with 100 devices and a team
// of 100 members, copied from the last account view and ordered with this Mac first. The
// goal is well under 1 ms a frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/ui/connect/view.hpp"

namespace {

namespace client = tovrel::connect::client;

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
  file.device_id = view.devices.back().device_id;  // this Mac listed last moves to the front
  const std::optional<client::GroupDetail> group = detail;
  const std::optional<tovrel::connect::account::AccountState> own = file;
  for (auto _ : state) {
    auto account = tovrel::desktop::ui::connect::account_of(view, group, own, std::nullopt);
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_AccountViewPerFrame)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

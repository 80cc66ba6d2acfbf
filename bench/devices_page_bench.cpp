// A headless frame (NewFrame to Render) of the Devices page with 20 paired devices, the
// route on and every row with its badge and last contact, as the section draws it from its
// model each frame. Goal: at most 1 ms a frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/ui/devices/page.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace {

using namespace tovrel::desktop::ui;

constexpr int kDevices = 20;

devices::DevicesView twenty_devices() {
  devices::DevicesView view;
  view.now = 1'700'000'000;
  view.locked = false;
  view.state = devices::state::On{{"mac.tail1234.ts.net", "https://mac.tail1234.ts.net:8444", std::nullopt}, 8444};
  devices::DeviceEntry self;
  self.name = "Ada's MacBook Pro";
  self.roles = {"Hosts approvals"};
  self.last_contact = view.now;
  view.entries.push_back(self);
  for (int i = 1; i < kDevices; ++i) {
    devices::DeviceEntry e;
    e.name = fmt::format("iPhone {}", i);
    e.roles = {"Approves runs"};
    e.kind = i % 3 == 0 ? devices::Kind::Watch : devices::Kind::Iphone;
    e.via = static_cast<devices::Via>(i % 5);
    e.last_contact = view.now - static_cast<std::uint64_t>(i) * 4000;
    e.target = devices::target::WifiPhone{fmt::format("{:032}", i)};
    e.revoke_failed = i == 7;
    view.entries.push_back(std::move(e));
  }
  return view;
}

void BM_DevicesPageFrame(benchmark::State& state) {
  kit::testing::HeadlessUi ui;
  const devices::DevicesView view = twenty_devices();
  focus::FocusState fs;
  for (auto _ : state) {
    ui.frame([&] {
      focus::begin_frame(fs);
      benchmark::DoNotOptimize(devices::draw(view, true, nullptr));
      focus::end_frame(fs);
    });
  }
  state.counters["goal_ms"] = 1;
}
BENCHMARK(BM_DevicesPageFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

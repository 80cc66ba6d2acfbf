// The Devices page with 20 devices (this computer and 19 trusted Macs, iPhones and Apple
// Watches of the vault): the window's whole frame of the real app headless, in which the
// section reads the vault and rebuilds its model, as it does every frame; the model alone;
// and, as the floor, the page drawn from a model prepared once. Goal: at most 1 ms a frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>

#include "bench/screen_floor.hpp"
#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/devices_page/page.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/settings/place.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"

namespace {

using namespace tovrel::desktop::ui;
using tovrel::vault::trusted_device::TrustedDeviceKind;

constexpr int kDevices = 20;

struct Page {
  tovrel::testing::DesktopHarness h;

  Page() {
    tovrel::bench::check(tovrel::testing::open_new_vault(h, "Personal") != nullptr, "open the vault");
    constexpr std::array kKinds = {TrustedDeviceKind::Iphone, TrustedDeviceKind::Mac, TrustedDeviceKind::Watch};
    h.app().session().with_vault([&](tovrel::vault::Vault& v) {
      for (int i = 1; i < kDevices; ++i) {
        std::array<std::uint8_t, 65> key{};
        key[0] = 0x04;  // an uncompressed point, one per device
        key[1] = static_cast<std::uint8_t>(i);
        auto added = v.register_trusted_device(fmt::format("00000000-0000-4000-8000-{:012}", i),
                                               fmt::format("Device {}", i), kKinds[static_cast<std::size_t>(i) % 3], key,
                                               std::nullopt);
        tovrel::bench::check(added.has_value(), "register a trusted device");
      }
    });
    h.app().ui_state().settings.section = settings::SettingsSection::Devices;
    h.app().place() = tovrel::desktop::Settings{};
    h.ui_frames(3);
    tovrel::bench::check(h.find(fmt::format("Revoke\u2026 Device {}", kDevices - 1)) != nullptr, "list the devices");
  }
};

void BM_DevicesPageFrame(benchmark::State& state) {
  Page page;
  for (auto _ : state) page.h.ui_frame();
  state.counters["goal_ms"] = 1;
}
BENCHMARK(BM_DevicesPageFrame)->Unit(benchmark::kMicrosecond);

// The model alone, as a frame builds it once for the section, its header and the settings list.
void BM_DevicesPageModel(benchmark::State& state) {
  Page page;
  for (auto _ : state) benchmark::DoNotOptimize(devices::live::view(page.h.app()));
}
BENCHMARK(BM_DevicesPageModel)->Unit(benchmark::kMicrosecond);

// The floor: the page's drawing alone, from a model made once.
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
  view.relay = devices::RelayView{"Through Tovrel relay", true, true, false, false, devices::Questions::Joined};
  return view;
}

void BM_DevicesPagePreparedModel(benchmark::State& state) {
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
}
BENCHMARK(BM_DevicesPagePreparedModel)->Unit(benchmark::kMicrosecond);

}  // namespace

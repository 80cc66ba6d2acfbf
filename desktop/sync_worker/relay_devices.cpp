/*
 * Builds and edits the state behind the add-a-device sheet and picks the paired devices that a new
 * one may replace. Requests are looked up and dropped by the link number the relay gave them.
 */
#include "desktop/sync_worker/relay_devices.hpp"

#include <algorithm>
#include <memory>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::sync::relay {

AddMac AddMac::make(std::string vault, std::optional<std::string> error, Clock::time_point now) {
  AddMac a;
  a.vault = std::move(vault);
  a.error = std::move(error);
  a.next_poll = now + kLinkPollEvery;
  return a;
}

void AddMac::forget_link() {
  // The wipe comes before the reset, because destroying the string alone would leave its bytes in
  // memory. Repeated calls are harmless, so the destructor may follow an explicit call.
  if (link) ::tovrel::wipe(link->link.data(), link->link.size());
  link.reset();
  qr.reset();
  channel.reset();
  handoff.reset();
  channel_words.clear();
}

// The pointer leads into `requests`, so dropping or adding a request invalidates it.
const devices::PendingLink* AddMac::request(std::uint64_t number) const {
  auto it = std::ranges::find(requests, number, &devices::PendingLink::id);
  return it == requests.end() ? nullptr : &*it;
}

void AddMac::drop_request(std::uint64_t number) { std::erase_if(requests, [&](const auto& r) { return r.id == number; }); }

std::vector<OlderDevice> older_devices(const std::vector<vault::trusted_device::TrustedDevice>& devices,
                                       std::span<const std::uint8_t> sign_key, std::string_view name,
                                       std::string_view team_id, vault::trusted_device::TrustedDeviceKind kind) {
  std::vector<OlderDevice> out;
  for (const auto& d : devices) {
    if (d.kind != kind || std::ranges::equal(d.sign_key, sign_key)) continue;
    if (d.name != name && !d.relay_devices.contains(std::string(team_id))) continue;
    // The team id goes with a device matched by name alone too.
    out.emplace_back(d, std::string(team_id));
  }
  return out;
}

}  // namespace tovrel::desktop::ui::sync::relay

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
  if (link) ::tovrel::wipe(link->link.data(), link->link.size());
  link.reset();
  qr.reset();
}

const devices::PendingLink* AddMac::request(std::uint64_t number) const {
  auto it = std::ranges::find(requests, number, &devices::PendingLink::id);
  return it == requests.end() ? nullptr : &*it;
}

void AddMac::drop_request(std::uint64_t number) { std::erase_if(requests, [&](const auto& r) { return r.id == number; }); }

}  // namespace tovrel::desktop::ui::sync::relay

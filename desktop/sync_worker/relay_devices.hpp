// The state of the add-a-device and relay-devices sheets, which the desktop app holds and
// the relay tasks' replies change: the link this computer shows, the requests made with it, and
// the team's device list with the removal the owner is asked to confirm.
// Plain values owned by the GUI thread; the link code and its QR modules are secrets of the
// sheet and are wiped when the state goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/qr_code.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/session.hpp"
#include "vault/device_records/trusted_device.hpp"

// Made and read above this layer (the desktop app's relay steps); held here by pointer.
namespace tovrel::relay::pairing {
class PairingChannel;
}  // namespace tovrel::relay::pairing
namespace tovrel::desktop::ui::devices::approvals {
struct Handoff;
}  // namespace tovrel::desktop::ui::devices::approvals

namespace tovrel::desktop::ui::sync::relay {

namespace devices = ::tovrel::sync::relay::devices;
using DeviceView = ::tovrel::sync::relay::DeviceView;

// Requests are looked for this often while the add-a-device sheet shows a link.
inline constexpr std::chrono::seconds kLinkPollEvery{5};

// A paired device that a newly added one may replace, with the relay team it was matched on.
using OlderDevice = std::pair<vault::trusted_device::TrustedDevice, std::string>;

// The trusted devices of `kind` other than the new device (by its signing key) that carry its
// name or a seat in `team_id`, in their given order: the sheet offers to remove them.
std::vector<OlderDevice> older_devices(const std::vector<vault::trusted_device::TrustedDevice>& devices,
                                       std::span<const std::uint8_t> sign_key, std::string_view name,
                                       std::string_view team_id, vault::trusted_device::TrustedDeviceKind kind);

struct AddMac {
  using Clock = std::chrono::steady_clock;

  std::string vault;
  std::vector<devices::PendingLink> requests;
  std::optional<devices::LinkCode> link;
  std::optional<QrModules> qr;
  std::optional<std::string> error;
  std::optional<std::string> added;  // the sentence once a device was added
  // Paired devices the added one may replace; the sheet asks about the first.
  std::vector<OlderDevice> older;
  Clock::time_point next_poll{};
  // The QR code carries this channel, through which a phone or watch that used the link
  // gets the vault's question key sealed; the hand-over waits here until the relay has it.
  std::shared_ptr<const ::tovrel::relay::pairing::PairingChannel> channel;
  std::shared_ptr<const ::tovrel::desktop::ui::devices::approvals::Handoff> handoff;
  // The channel's words of each request from a phone or watch, by link number: what that
  // device shows, while the relay checks its own words on confirming.
  std::map<std::uint64_t, std::string> channel_words;

  AddMac() = default;
  AddMac(AddMac&&) = default;
  AddMac& operator=(AddMac&&) = default;
  // The link text carries the code after its "#": it is wiped with the code.
  ~AddMac() { forget_link(); }
  void forget_link();

  static AddMac make(std::string vault, std::optional<std::string> error, Clock::time_point now);
  const devices::PendingLink* request(std::uint64_t number) const;
  void drop_request(std::uint64_t number);
};

// The relay-devices sheet: the list (absent while loading, or a failure sentence), its vault
// and the device whose removal the sheet asks to confirm.
struct Devices {
  struct Removal {
    std::uint64_t id = 0;
    std::string label;
    friend bool operator==(const Removal&, const Removal&) = default;
  };
  std::optional<std::variant<std::vector<DeviceView>, std::string>> list;
  std::string vault;
  std::optional<Removal> removing;
};

}  // namespace tovrel::desktop::ui::sync::relay

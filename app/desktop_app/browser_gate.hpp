// The app-wide gate for browser requests from a browser instance that other programs
// control: passkey requests and one-time-code fills from such a caller pass only with the
// owner's permission for that instance ("Allow once…" or five minutes); refused requests
// are remembered for a while so that the owner can allow exactly them. The permission
// ends when the vault session or the owner window's generation changes.
//
// Thread-safety: GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>

#include "browser/bypass.hpp"

namespace tovrel::desktop::browser_gate {

using browser::bypass::Instant;
using browser::bypass::OwnerPasskeyCodeBypass;
using browser::trust::InstanceIdentity;
using Binding = browser::RequestBinding;
using Epoch = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxAllowOnceWaits = 4;
inline constexpr auto kAllowOnceMemory = std::chrono::seconds(300);
inline constexpr std::string_view kUnsafeBrowser =
    "This browser is controlled by other programs. Open Tovrel's extension popup and choose Allow once\u2026 to "
    "request permission in Tovrel.";

// The commands the gate holds back, the only ones it remembers.
using GatedCommand = std::variant<browser::wire::command::PasskeyGet, browser::wire::command::PasskeyCreate,
                                  browser::wire::command::FillCode>;

struct AllowOnceWait {
  Binding binding;
  GatedCommand command;
  Instant at;
};

struct Trust {
  OwnerPasskeyCodeBypass permission;
  std::optional<Epoch> epoch;  // the vault session it was granted in
  std::uint64_t generation = 0;  // the owner window's generation then
};

struct BrowserGate {
  std::optional<Binding> current_binding;
  std::deque<AllowOnceWait> allow_once_waits;
  std::optional<InstanceIdentity> last_caller;
  std::optional<Trust> trusted;
  std::optional<Instant> current_trust;
};

enum class Admission { Handle, Refuse };

// Drops the permission once the vault session or the window generation has changed.
void upkeep(BrowserGate& gate, const std::optional<Epoch>& epoch, std::uint64_t generation);
// Whether one request goes on to its handler; a refusal is remembered for "Allow once…".
Admission admit(BrowserGate& gate, const std::optional<InstanceIdentity>& unsafe_caller,
                const browser::wire::Command& command, const std::optional<Binding>& binding, Instant now);

}  // namespace tovrel::desktop::browser_gate

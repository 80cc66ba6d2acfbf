// The desktop app's side of the phone companion: the listener slot that follows the open
// vault's companion setting and epoch, and the state of an open pairing window (its code
// text, wiped when the window closes). GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/secret.hpp"
#include "desktop/companion_server/server.hpp"

namespace tovrel::desktop::companion {

using Epoch = std::array<std::uint8_t, 32>;

struct Off {};
struct Running {
  std::unique_ptr<tovrel::companion::server::CompanionHandle> handle;
  std::string computer_name;
  Epoch epoch{};
};
struct Failed {
  std::string text;
  std::uint16_t port = 0;
  Epoch epoch{};
};
using Listener = std::variant<Off, Running, Failed>;

// The pairing window as the app shows it.
struct PairingState {
  std::optional<SecretText> code;  // the invitation's link
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> error;
  bool open = false;
  bool asked = false;  // the owner's check for the waiting iPhone was asked for
  std::optional<std::string> added;  // the iPhone this window paired, until the sheet is closed
  // The add sheet turned the listener on; closing it without a pairing turns it off again.
  bool listener_for_sheet = false;

  // Wipes the code and forgets the rest.
  void close();
};

// "The iPhone listener did not start: {}. Nothing listens on the network."
std::string start_failure(const tovrel::companion::server::StartError& error, std::uint16_t port);

inline constexpr std::string_view kNoBroker =
    "The agent broker is not running, so the iPhone listener does not start. Nothing listens on the network.";

}  // namespace tovrel::desktop::companion

// The Tovrel Connect branch of the "Use a vault from another computer" screen: on a Mac that is a
// device of a hosted account, the account's state and the vault stores that its other
// devices keep there, and the join of a picked store with this computer's own account key (no
// link, no safety words), up to the passphrase of the downloaded copy.
//
// Thread-safety: GUI thread only, inside a frame; listing the stores and every join step are
// the app's background tasks.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

// What the account part of the screen shows, before any join exists.
struct HostedAccount {
  struct NoAccount {
    std::optional<std::string> message;  // the account screens' last message, in red
  };
  struct OldFile {};
  struct SigningIn {};
  struct SignedOut {
    std::optional<std::string> message;  // why the sign-in failed, in red
  };
  struct Removed {
    std::string note;
  };
  struct Open {};
  using Value = std::variant<NoAccount, OldFile, SigningIn, SignedOut, Removed, Open>;
  Value value;
};

// The account part as this frame's account screens and session give it.
HostedAccount hosted_account(AppHost& app);
// Draws the screen for one frame and acts on its clicks.
void connect_open_screen(AppHost& app);

}  // namespace tovrel::desktop::ui::sync

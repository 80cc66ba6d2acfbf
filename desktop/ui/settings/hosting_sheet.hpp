// The "Use My Server" sheet: the owner's own server for the bouncer brain, in two steps
// (the address and the token, then what leaves this computer), ending in an owner check
// of the host change. The draft is the sheet's state while it is open; the app holds it
// and drops it when the sheet closes, the vault session changes or the switch completes.
// Both token texts are secrets: the generated one in a wiped text, the pasted one in a
// fixed field buffer.
//
// Thread-safety: GUI thread only; the draft's checks are pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "vault/learning_store/bouncer_host.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::brain_hosting_ui {

// The version of the consent step's words; a change needs consent again.
inline constexpr std::uint32_t kConsentVersion = 1;
// The own-token field takes at most a quarter of its capacity in characters.
inline constexpr std::size_t kOwnTokenCapacity = 4 * vault::bouncer_host::kMaxBearer;
inline constexpr std::string_view kHiddenToken = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"
                                                 "\u2022\u2022\u2022\u2022\u2022";

struct HostingDraft {
  std::string address;
  SecretText token;  // the generated bearer
  SecretBytes own_token = SecretBytes::zeroed(kOwnTokenCapacity);
  std::array<std::uint8_t, 32> epoch{};  // the vault session the sheet was opened in
  std::uint8_t sheet_step = 0;           // 0 the server, 1 the consent
  bool use_own = false;
  bool token_shown = false;

  // The address trimmed of white space and of every trailing "/".
  std::string normalized_address() const;
  bool address_valid() const;
  // The pasted token trimmed of white space with `use_own`, else the generated one.
  SecretText chosen_token() const;
  bool valid() const;
  // What the token box shows: the token, or sixteen bullets.
  std::string_view shown_token() const;
};

// 16 to 512 bytes, each a visible ASCII character.
bool valid_token(std::string_view token);
// The four lines that start the server; the token is never among them.
std::string server_commands();

// Makes a new draft and opens the sheet; the status line says why not.
void open_server_sheet(AppHost& app);
// Draws the open sheet and acts on its buttons; closes it when its draft is gone or stale.
void sheet(AppHost& app);
// Asks for the owner check of the change to the draft's server when the draft is valid.
void submit(AppHost& app);

}  // namespace tovrel::desktop::ui::brain_hosting_ui

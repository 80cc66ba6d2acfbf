// The work of the desktop app's relay tasks, each run on a "tovrel-owner-task" thread with
// what its operation moved into it, and the texts the window shows for relay failures.
// Every function here may block on the network; none touches the app object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "sync/relay_http/url.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::desktop::ui::sync::relay {

// The relay that a vault's relay sync talks to unless the owner names another.
inline constexpr std::string_view kDefaultRelayAddress = "https://relay.tovrel.com";

// The bytes of a field that takes a pasted link: a link of the longest form with blanks
// around it, as a secret field takes a quarter of its bytes in characters.
inline constexpr std::size_t kLinkFieldBytes = 4 * (tsync::relay::link::kMaxLinkBytes + 64);

// "tovrel_tcd_" and 64 lower-case hexadecimal digits.
inline constexpr std::string_view kTeamCodePrefix = "tovrel_tcd_";
inline constexpr std::size_t kTeamCodeHexDigits = 64;
bool valid_team_code(std::string_view code);

// The text as one sentence: a capital first letter and a closing full stop.
std::string sentence(std::string_view text);
// The relay address typed into the setup sheet, or the sheet's message.
std::optional<std::string> typed_relay_error(std::string_view typed);
// The user text of a failed relay call.
std::string call_error(tsync::SyncError error);
// Why this computer is still in its relay team.
std::string kept_reason(tsync::SyncError error);
// The user text of a failed turn-on: `folder_stays` when folder sync goes on, `node` when
// the relay is the owner's own node.
std::string enable_error(tsync::SyncError error, std::string_view vault_name, bool folder_stays, bool node);

// Creates a relay team for the open vault with the operator's team code, gives the vault its
// device key for the team and writes the staged relay object's sync state. The code is
// wiped before the task returns, whatever happened.
std::unique_ptr<TurnedOn> create_team(tsync::RelaySync staged, tsync::relay_http::RelayUrl url,
                                      vault::SharedVaultSlot slot, std::string name, std::optional<LinkMark> link,
                                      SecretText code, std::string device_name);

// Removes this computer from the relay team, or deletes the relay copy.
// Turns relay sync on for the open vault as `joined`, a copy of the team's vault already on
// this computer: gives the vault the joined device's seat, with a typed passphrase first gives it
// the passphrase of the relay copy, and merges the relay copy in one round. On failure the
// seat and the staged state are taken back and `joined` is handed back for a retry.
std::unique_ptr<TurnedOn> enable_joined(tsync::RelaySync staged, std::shared_ptr<const tsync::relay::JoinedDevice> joined,
                                        vault::SharedVaultSlot slot, std::string name, std::optional<LinkMark> link,
                                        std::optional<SecretText> passphrase);
Reply turn_off(const tsync::RelaySync& relay, bool delete_copy, std::optional<std::uint64_t> device_id,
               std::optional<std::string> folder);
// Whether this computer is the last device of its relay team.
Reply check_turn_off(const tsync::RelaySync& relay);
// One relay round of the open vault, then the relay's receipts when it succeeded.
Reply sync_now(tsync::RelaySync relay, vault::SharedVaultSlot slot);

}  // namespace tovrel::desktop::ui::sync::relay

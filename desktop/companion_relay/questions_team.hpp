// Every rule about the vault's questions team beyond its lookup (companion/membership.hpp):
// a new team on a relay, joining or adopting the team the owner's other devices use,
// turning questions on over the sync team and off again, moving them to another team and
// settling that move, leaving an old team, registering this computer and linked phones and
// watches as trusted devices, and what the window may offer.
//
// Operations on the open vault run on the caller's thread while the caller holds the
// vault. The relay calls (create_team_on_relay, new_questions_team_at, leave_hosted_team)
// block their thread; callers run them on background tasks. No state of its own.
// Callers: the desktop controller's questions route and the Devices page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "companion/membership.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::relay::membership {

using sync::SyncError;
using sync::SyncResult;
using sync::relay_crypto::DeviceKey;
using sync::relay_http::RelayUrl;

// What the window may offer for owner questions on a relay.
struct Active {
  std::string team_id;
  friend bool operator==(const Active&, const Active&) = default;
};
// The questions key, or the sync identity's key, belongs to a removed trusted device.
struct Removed {
  std::string team_id;
  bool with_sync = false;  // sync uses that team and key too
  friend bool operator==(const Removed&, const Removed&) = default;
};
// No questions membership, but a live sync team where questions can be turned on.
struct OnSyncTeam {
  std::string team_id;
  friend bool operator==(const OnSyncTeam&, const OnSyncTeam&) = default;
};
// The owner's other devices use a team that this vault is not a member of.
struct Joinable {
  std::string team_id;
  friend bool operator==(const Joinable&, const Joinable&) = default;
};
struct NoTeam {
  friend bool operator==(const NoTeam&, const NoTeam&) = default;
};
using QuestionsAvailability = std::variant<Active, Removed, OnSyncTeam, Joinable, NoTeam>;

struct CreatedTeam {
  std::string team_id;
  std::uint64_t device_id = 0;
};

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
Result<std::string> new_device_uuid();

// Registers (or renames) this computer as the trusted device of the membership's key and
// records its device id in the team.
Result<TrustedDevice> register_this_device(vault::Vault& vault, const RelayMembership& membership,
                                           std::string_view device_name);
// A phone or watch that the relay lists under a linked-device name; none for a plain name.
// AlreadyExists when a trusted device already holds that id in the team.
Result<std::optional<TrustedDevice>> register_linked_device(vault::Vault& vault, std::string_view team_id,
                                                            std::uint64_t relay_device_id,
                                                            std::string_view device_name,
                                                            std::span<const std::uint8_t> sign_key);

// The team of the owner's other devices that this vault has not joined: the recorded
// questions team, else the team most trusted devices list (the lowest on a tie).
Result<std::optional<std::string>> existing_questions_team(vault::Vault& vault);
Result<QuestionsAvailability> questions_availability(vault::Vault& vault);
// The questions membership when relay sync at `relay_url` may reuse it (same relay, own key).
SyncResult<std::optional<RelayMembership>> questions_team_for_sync(vault::Vault& vault, std::string_view relay_url);

// POST /v1/teams with the operator's creation code.
SyncResult<CreatedTeam> create_team_on_relay(const RelayUrl& relay, std::string_view code, std::string_view team_name,
                                             std::string_view device_name, const DeviceKey& key);
// A new team with a new device key: the membership to store with keep_questions_membership.
// A code of the wrong form is refused before anything is sent.
SyncResult<RelayMembership> new_questions_team_at(const RelayUrl& relay, std::string_view code,
                                                  std::string_view team_name, std::string_view device_name);

// Stores the membership as the questions membership, records its team, makes sure the
// question key exists and registers this computer; the row is removed again when a later step fails.
SyncResult<TrustedDevice> keep_questions_membership(vault::Vault& vault, const RelayMembership& membership,
                                                    std::string_view device_name);
// Joins after the owner's other device let this computer in (the recorded team must match).
SyncResult<TrustedDevice> join_questions_team(vault::Vault& vault, const RelayMembership& membership,
                                              std::string_view device_name);
// Takes over the team found among the trusted devices (it must match).
SyncResult<TrustedDevice> adopt_questions_team(vault::Vault& vault, const RelayMembership& membership,
                                               std::string_view device_name);
// Questions on the existing questions membership, or over the vault's own sync team.
SyncResult<TrustedDevice> enable_questions(vault::Vault& vault, std::string_view device_name);
// After relay sync took a new seat in the questions team (a join again gives this computer a
// new key there): this computer is registered under the seat's key, so that the questions go
// on with it. None when the questions are off, go through another team, or the key is
// registered already.
SyncResult<std::optional<TrustedDevice>> follow_new_seat(vault::Vault& vault, std::string_view device_name);
// Takes "questions" from every questions membership (at most four); true when one existed.
Result<bool> disable_questions(vault::Vault& vault);

// Questions move to a pinned team on this computer's node; the former membership gives up
// "questions" and is returned. A failure restores it.
SyncResult<RelayMembership> move_questions_to_node(vault::Vault& vault, const RelayMembership& next,
                                                   std::string_view current_team, std::string_view device_name);
// The same while the former membership stays as it is, until the move is settled.
SyncResult<TrustedDevice> move_questions_keeping_hosted(vault::Vault& vault, const RelayMembership& next,
                                                        std::string_view current_team, std::string_view device_name);
// The questions membership left over after the questions team moved.
Result<std::optional<RelayMembership>> retiring_questions_membership(vault::Vault& vault);
// The move is confirmed: the retiring membership loses "questions" (or its row); it is returned as it was.
Result<std::optional<RelayMembership>> finish_move_to_connect(vault::Vault& vault);
// The move is cancelled: the retiring team is the questions team again and the new row goes.
Result<std::optional<std::string>> undo_move_to_connect(vault::Vault& vault);

// Empties an old questions-only team of every other device and leaves it; true only when
// the list was read and every removal succeeded.
bool leave_hosted_team(const RelayMembership& membership);

}  // namespace tovrel::relay::membership

/*
 * Decides which relay team carries this computer's questions and keeps the vault's records of it
 * in step. The shared state is the membership rows and their purposes, the recorded questions
 * team, the question key and this computer's entry among the trusted devices. Joining, adopting
 * and moving check for a removed key, store a membership and then run settle_team, and they take
 * the membership back if that fails. A move that keeps the hosted team leaves two questions
 * memberships side by side until finish_move_to_connect drops the old one or undo_move_to_connect
 * the new one. The relay is called only to create a team and to leave a hosted one.
 */
#include "desktop/companion_relay/questions_team.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "common/codec.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "questions/device_link.hpp"
#include "relay/records_api/team_creation.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/names.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/team_id.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::membership {

namespace {

using sync::RelayRefusal;
using sync::SyncErrorKind;
using vault::VaultError;
using vault::VaultErrorKind;
using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::TrustedDeviceKind;

// Names on the relay and in the device list are at most this long.
constexpr std::size_t kUuidBytes = 16;

std::unexpected<VaultError> vault_fail(VaultErrorKind kind) { return std::unexpected(VaultError(kind)); }

// "The vault is locked" of these rules: no database connection.
Result<sql::Connection*> need_connection(vault::Vault& vault) { return vault.connection(); }

// Carries a vault result over into the sync error type, so that functions returning SyncResult can
// pass vault failures on.
template <class T>
SyncResult<T> mapped(Result<T> result) {
  return sync::mapped(std::move(result));
}

// Tells whether the vault counts this key among the removed ones. The functions that switch
// questions on refuse such a key, so a removed computer does not come back under its old key.
Result<bool> removed_key(vault::Vault& vault, std::span<const std::uint8_t> key) {
  auto conn = need_connection(vault);
  if (!conn) return std::unexpected(conn.error());
  return vault::trusted_device::key_removed(**conn, key);
}

Result<std::vector<RelayMembership>> all_memberships(vault::Vault& vault) {
  auto conn = need_connection(vault);
  if (!conn) return std::unexpected(conn.error());
  return vault::trusted_device::load_memberships(**conn, std::nullopt);
}

// Deletes a membership row: Locked without a connection, Storage when the delete fails.
vault::Status delete_row(vault::Vault& vault, std::string_view team_id) {
  if (auto conn = need_connection(vault); !conn) return std::unexpected(conn.error());
  if (!vault.remove_relay_membership(team_id)) return vault_fail(VaultErrorKind::Storage);
  return {};
}

// Takes "questions" from the membership: saves what is left, or deletes the row.
vault::Status drop_questions(vault::Vault& vault, const RelayMembership& membership) {
  // Works on a copy, so the caller's membership keeps its purposes and can serve for an undo.
  // {Sync, Questions} leaves {Sync} and the row stays; {Questions} leaves nothing and the row
  // goes.
  auto rest = membership.purposes;
  rest.erase(MembershipPurpose::Questions);
  if (!rest.empty()) return vault.set_membership_purposes(membership.team_id, rest);
  return delete_row(vault, membership.team_id);
}

// The questions team recorded, the question key made sure of and this computer registered.
Result<TrustedDevice> settle_team(vault::Vault& vault, const RelayMembership& membership, std::string_view device_name) {
  // Stops at the first failure and takes nothing back itself; the callers remove the membership
  // they stored before calling it.
  if (auto ok = vault.set_questions_team(membership.team_id); !ok) return std::unexpected(ok.error());
  if (auto key = vault.ensure_question_key(); !key) return std::unexpected(key.error());
  return register_this_device(vault, membership, device_name);
}

// Runs after a write, so a device that is not there means the write did not hold, and that is
// Storage rather than an empty result.
Result<TrustedDevice> read_back(vault::Vault& vault, std::string_view uuid) {
  auto device = vault::trusted_device::live_device(vault, uuid);
  if (!device) return std::unexpected(device.error());
  if (!*device) return vault_fail(VaultErrorKind::Storage);
  return std::move(**device);
}

// The checks both moves start with; the current questions membership on success.
SyncResult<RelayMembership> check_move(vault::Vault& vault, const RelayMembership& next, std::string_view current_team) {
  if (vault.is_locked()) return sync::fail(SyncError::vault(VaultErrorKind::Locked));
  // The target must carry a pin and be another team; moving a team onto itself would have the
  // later steps remove the row they had just stored.
  if (!next.pin || next.team_id == current_team) return sync::fail(SyncErrorKind::InvalidRelayAddress);
  auto current = mapped(questions_membership(vault));
  if (!current) return sync::fail(current.error());
  // `current_team` is what the caller believes to be in use. If the vault says otherwise, the move
  // is refused instead of retiring a different team.
  if (!*current || (*current)->team_id != current_team) return sync::fail(SyncErrorKind::NotEnabled);
  auto removed = mapped(removed_key(vault, next.public_key));
  if (!removed) return sync::fail(removed.error());
  // Checked before anything is written, so a refused move leaves the vault as it was.
  if (*removed) return sync::fail(SyncError::vault(VaultErrorKind::AlreadyExists));
  return std::move(**current);
}

SyncResult<TrustedDevice> join_or_adopt(vault::Vault& vault, const RelayMembership& membership,
                                        std::string_view device_name, bool join) {
  if (vault.is_locked()) return sync::fail(SyncError::vault(VaultErrorKind::Locked));
  auto existing = mapped(questions_membership(vault));
  if (!existing) return sync::fail(existing.error());
  if (*existing) return sync::fail(SyncErrorKind::AlreadyEnabled);
  // Joining looks only at the recorded team, while adopting also weighs the teams of known
  // devices. With nothing recorded and a phone in team B, which this computer has not joined, a
  // join to C passes here but an adoption of C is refused.
  auto team = mapped(join ? vault.questions_team() : existing_questions_team(vault));
  if (!team) return sync::fail(team.error());
  if (*team && **team != membership.team_id) return sync::fail(SyncErrorKind::AlreadyEnabled);
  return keep_questions_membership(vault, membership, device_name);
}

// The body and answer of POST "/v1/teams", by the relay's own records.
using TeamBody = tovrel_relay::api::TeamCreateRef;
using TeamCreated = tovrel_relay::api::TeamCreated;

}  // namespace

Result<std::string> new_device_uuid() {
  std::array<std::uint8_t, kUuidBytes> bytes{};
  // Without random bytes there is no uuid; going on would give the same one each time.
  if (!fill_random(bytes)) return vault_fail(VaultErrorKind::Io);
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10. A byte of 0xff turns into 0x4f and 0xbf respectively.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = codec::hex_encode(bytes);
  // 16 bytes are 32 hex digits, cut into groups of 8, 4, 4, 4 and 12 at offsets 0, 8, 12, 16 and
  // 20.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Can be called again for the same membership: a known entry keeps its uuid and is written only
// when its name differs, otherwise a new uuid is drawn. The relay id is set in both cases, so it
// follows the membership.
Result<TrustedDevice> register_this_device(vault::Vault& vault, const RelayMembership& membership,
                                           std::string_view device_name) {
  // Cleaned before the comparison below; a raw name that cleaning changes would look different on
  // each call and be written every time.
  const std::string name = sync::relay::clean_name(device_name, "Computer");
  auto found = this_device(vault, membership);
  if (!found) return std::unexpected(found.error());
  std::string uuid;
  if (*found) {
    uuid = (*found)->uuid;
    if ((*found)->name != name) {
      // Registering under the known uuid is how the name is replaced. This computer has no answer
      // key, here or when first added.
      auto renamed = vault.register_trusted_device(uuid, name, TrustedDeviceKind::Mac, membership.public_key, std::nullopt);
      if (!renamed) return std::unexpected(renamed.error());
    }
  } else {
    auto fresh = new_device_uuid();
    if (!fresh) return std::unexpected(fresh.error());
    uuid = std::move(*fresh);
    auto added = vault.register_trusted_device(uuid, name, TrustedDeviceKind::Mac, membership.public_key, std::nullopt);
    if (!added) return std::unexpected(added.error());
  }
  // The id is signed in the membership and unsigned in the device record; cast unchecked, -1 would
  // become 2^64 - 1.
  if (membership.device_id <= 0) return vault_fail(VaultErrorKind::InvalidInput);
  if (auto ok = vault.set_trusted_device_relay_id(uuid, membership.team_id,
                                                  static_cast<std::uint64_t>(membership.device_id));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto conn = need_connection(vault); !conn) return std::unexpected(conn.error());
  return read_back(vault, uuid);
}

Result<std::optional<TrustedDevice>> register_linked_device(vault::Vault& vault, std::string_view team_id,
                                                            std::uint64_t relay_device_id,
                                                            std::string_view device_name,
                                                            std::span<const std::uint8_t> sign_key) {
  auto split = questions::device_link::split_linked_device_name(device_name);
  // A name without a key is not an error: the empty result says that nothing was registered.
  if (!split.key) return std::optional<TrustedDevice>();
  const bool watch = split.watch;
  const std::string name = sync::relay::clean_name(
      split.name, watch ? questions::device_link::kWatchFallback : questions::device_link::kPhoneFallback);
  // Team and relay id are checked before any write, so a bad value leaves no device behind.
  if (!sync::relay_crypto::valid_team_id(team_id) || relay_device_id == 0 ||
      relay_device_id > vault::trusted_device::kMaxRelayDeviceId) {
    return vault_fail(VaultErrorKind::InvalidInput);
  }
  auto devices = vault.trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  for (const TrustedDevice& device : *devices) {
    auto entry = device.relay_devices.find(std::string(team_id));
    // A relay id counts only within its team: id 7 in one team does not block id 7 in another, but
    // a second 7 in the same team is refused.
    if (entry != device.relay_devices.end() && entry->second == relay_device_id) {
      return vault_fail(VaultErrorKind::AlreadyExists);
    }
  }
  auto uuid = new_device_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  // The key split off the name becomes the answer key; the sign key is the one the caller passes.
  auto added = vault.register_trusted_device(*uuid, name, watch ? TrustedDeviceKind::Watch : TrustedDeviceKind::Iphone,
                                             sign_key, std::span<const std::uint8_t>(*split.key));
  if (!added) return std::unexpected(added.error());
  if (auto ok = vault.set_trusted_device_relay_id(*uuid, team_id, relay_device_id); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto conn = need_connection(vault); !conn) return std::unexpected(conn.error());
  auto device = read_back(vault, *uuid);
  if (!device) return std::unexpected(device.error());
  return std::optional<TrustedDevice>(std::move(*device));
}

// Looks for a team that the vault already uses but this computer has not joined. A recorded team
// decides alone: it is returned when not joined, and when joined the result is empty without a
// look at the devices.
Result<std::optional<std::string>> existing_questions_team(vault::Vault& vault) {
  auto memberships = all_memberships(vault);
  if (!memberships) return std::unexpected(memberships.error());
  std::set<std::string> joined;
  for (const RelayMembership& m : *memberships) joined.insert(m.team_id);
  auto recorded = vault.questions_team();
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    if (joined.contains(**recorded)) return std::optional<std::string>();
    return *recorded;
  }
  auto devices = vault.trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  std::map<std::string, std::size_t> counts;
  for (const TrustedDevice& device : *devices) {
    // A device in two teams counts once for each.
    for (const auto& [team, id] : device.relay_devices) ++counts[team];
  }
  std::optional<std::string> best;
  std::size_t best_count = 0;
  // Ascending team ids: a later team wins only with strictly more devices.
  for (const auto& [team, count] : counts) {
    // With counts A 2, B 3 and C 3, B replaces A and C does not replace B. Starting from 0 means
    // that the first team not joined is taken.
    if (joined.contains(team) || count <= best_count) continue;
    best = team;
    best_count = count;
  }
  return best;
}

// The first source that answers wins: a questions membership, then the sync identity, then a team
// that could be joined, then none.
Result<QuestionsAvailability> questions_availability(vault::Vault& vault) {
  auto membership = questions_membership(vault);
  if (!membership) return std::unexpected(membership.error());
  if (*membership) {
    auto removed = removed_key(vault, (*membership)->public_key);
    if (!removed) return std::unexpected(removed.error());
    // A membership row can still be there after its key was removed, so this comes before Active.
    // The flag tells whether sync used the same seat.
    if (*removed) return QuestionsAvailability(Removed{(*membership)->team_id, (*membership)->has(MembershipPurpose::Sync)});
    return QuestionsAvailability(Active{(*membership)->team_id});
  }
  auto identity = vault.relay_device();
  if (!identity) return std::unexpected(identity.error());
  if (*identity) {
    auto removed = removed_key(vault, (*identity)->public_key);
    if (!removed) return std::unexpected(removed.error());
    // The identity is the sync seat itself, so the sync flag is simply true.
    if (*removed) return QuestionsAvailability(Removed{(*identity)->team_id, true});
    return QuestionsAvailability(OnSyncTeam{(*identity)->team_id});
  }
  auto team = existing_questions_team(vault);
  if (!team) return std::unexpected(team.error());
  if (*team) return QuestionsAvailability(Joinable{**team});
  return QuestionsAvailability(NoTeam{});
}

SyncResult<std::optional<RelayMembership>> questions_team_for_sync(vault::Vault& vault, std::string_view relay_url) {
  auto membership = mapped(questions_membership(vault));
  if (!membership) return sync::fail(membership.error());
  // Without a membership, or with one that holds no key of its own, there is nothing sync could
  // reuse, and the result is empty rather than an error.
  if (!*membership || (*membership)->key_pkcs8.empty()) return std::optional<RelayMembership>();
  auto own = RelayUrl::parse((*membership)->relay_url);
  // The stored address is reduced to its origin but `relay_url` is compared as it stands, so
  // callers must pass an origin.
  if (!own || own->origin != relay_url) return std::optional<RelayMembership>();
  auto removed = mapped(removed_key(vault, (*membership)->public_key));
  if (!removed) return sync::fail(removed.error());
  // An error and not an empty result, which would read as if there were no questions team here.
  if (*removed) return sync::fail(SyncError::vault(VaultErrorKind::AlreadyExists));
  return std::move(*membership);
}

SyncResult<CreatedTeam> create_team_on_relay(const RelayUrl& relay, std::string_view code, std::string_view team_name,
                                             std::string_view device_name, const DeviceKey& key) {
  const std::string device = sync::relay::clean_name(device_name, "Computer");
  const std::string public_key = key.public_key_b64();
  const TeamBody body{code, team_name, "owner", device, public_key};
  auto request = sync::relay::json_request("POST", "/v1/teams", nullptr, body);
  if (!request) return sync::fail(SyncError::relay(RelayRefusal::InvalidRequest));
  auto created = sync::relay::mapped_call(sync::relay::call<TeamCreated>(relay, *request));
  if (!created) return sync::fail(created.error());
  // The relay's device id becomes a signed column; a larger one is as unusable as 0.
  const std::uint64_t device_id = created->device_id ? created->device_id->value : 0;
  // A missing id was read as 0, so absent and zero fail alike. The upper limit is 2^63 - 1, which
  // lets new_questions_team_at cast the id to signed without changing it.
  if (!sync::relay_crypto::valid_team_id(created->team_id) || device_id == 0 ||
      device_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // An answer with unusable values is reported in the same way as a relay that cannot be
    // reached.
    return sync::fail(SyncErrorKind::RelayUnreachable);
  }
  return CreatedTeam{std::move(created->team_id), device_id};
}

// Draws the key here and gives the relay only its public half. Nothing is written to the vault, so
// until the caller stores the returned membership, that value is the only holder of the new seat's
// private key.
SyncResult<RelayMembership> new_questions_team_at(const RelayUrl& relay, std::string_view code,
                                                  std::string_view team_name, std::string_view device_name) {
  const std::string_view trimmed = text::trim_white_space(code);
  // The code is checked before a key is drawn or the relay is called, so a mistyped one costs no
  // request.
  if (!sync::relay_crypto::valid_team_code(trimmed)) return sync::fail(SyncError::relay(RelayRefusal::InviteInvalid));
  auto key = DeviceKey::generate();
  if (!key) return sync::fail(key.error());
  const std::string team = sync::relay::clean_name(team_name, "Vault");
  auto created = create_team_on_relay(relay, trimmed, team, device_name, *key);
  if (!created) return sync::fail(created.error());
  RelayMembership m;
  m.team_id = std::move(created->team_id);
  m.relay_url = relay.origin;
  m.device_id = static_cast<std::int64_t>(created->device_id);
  m.public_key.assign(key->public_key().begin(), key->public_key().end());
  m.key_pkcs8 = key->pkcs8().clone();
  m.purposes = {MembershipPurpose::Questions};
  // Set only when the address carries a pin; check_move turns away a membership without one.
  if (relay.pin) m.pin = codec::base64url_encode(*relay.pin);
  m.alt = relay.alternative_list();
  return m;
}

SyncResult<TrustedDevice> keep_questions_membership(vault::Vault& vault, const RelayMembership& membership,
                                                    std::string_view device_name) {
  if (auto conn = need_connection(vault); !conn) return sync::fail(SyncError::vault(VaultErrorKind::Locked));
  // Comes before the row is stored, so a removed key never gets a membership, not even for a
  // moment.
  auto removed = mapped(removed_key(vault, membership.public_key));
  if (!removed) return sync::fail(removed.error());
  if (*removed) return sync::fail(SyncError::vault(VaultErrorKind::AlreadyExists));
  if (auto stored = vault.add_relay_membership(membership); !stored) return sync::fail(sync::from_vault(stored.error()));
  auto device = settle_team(vault, membership, device_name);
  // Takes the new row out again, so that a failed join does not look like an active membership.
  // The recorded questions team is not put back here; move_questions_to_node does that for itself.
  if (!device) {
    (void)vault.remove_relay_membership(membership.team_id);
    return sync::fail(sync::from_vault(device.error()));
  }
  return std::move(*device);
}

SyncResult<TrustedDevice> join_questions_team(vault::Vault& vault, const RelayMembership& membership,
                                              std::string_view device_name) {
  return join_or_adopt(vault, membership, device_name, true);
}

SyncResult<TrustedDevice> adopt_questions_team(vault::Vault& vault, const RelayMembership& membership,
                                               std::string_view device_name) {
  return join_or_adopt(vault, membership, device_name, false);
}

// Takes one of two ways. With a questions membership it only makes sure of the key and the
// registration, so it can be repeated; otherwise it adds questions to the seat that sync already
// holds.
SyncResult<TrustedDevice> enable_questions(vault::Vault& vault, std::string_view device_name) {
  auto existing = mapped(questions_membership(vault));
  if (!existing) return sync::fail(existing.error());
  if (*existing) {
    if (auto key = vault.ensure_question_key(); !key) return sync::fail(sync::from_vault(key.error()));
    return mapped(register_this_device(vault, **existing, device_name));
  }
  auto identity = mapped(vault.relay_device());
  if (!identity) return sync::fail(identity.error());
  // A seat that comes from an account is refused, as is a vault without a sync seat: neither can
  // be extended here.
  if (!*identity || (*identity)->from_account) return sync::fail(SyncErrorKind::NotEnabled);
  auto removed = mapped(removed_key(vault, (*identity)->public_key));
  if (!removed) return sync::fail(removed.error());
  if (*removed) return sync::fail(SyncError::vault(VaultErrorKind::AlreadyExists));
  auto seat = mapped(vault.relay_membership((*identity)->team_id));
  if (!seat) return sync::fail(seat.error());
  if (!*seat) return sync::fail(SyncErrorKind::NotEnabled);
  // The whole set is stored, so the new purpose is added to the existing ones: {Sync} becomes
  // {Sync, Questions}. Passing Questions alone would take the seat away from sync.
  auto purposes = (*seat)->purposes;
  purposes.insert(MembershipPurpose::Questions);
  if (auto ok = vault.set_membership_purposes((*seat)->team_id, purposes); !ok) {
    return sync::fail(sync::from_vault(ok.error()));
  }
  if (auto key = vault.ensure_question_key(); !key) return sync::fail(sync::from_vault(key.error()));
  return mapped(register_this_device(vault, **seat, device_name));
}

// Registers this computer when one seat serves both sync and questions but has no entry in the
// device list yet. An empty result means there was nothing to do.
SyncResult<std::optional<TrustedDevice>> follow_new_seat(vault::Vault& vault, std::string_view device_name) {
  auto membership = mapped(questions_membership(vault));
  if (!membership) return sync::fail(membership.error());
  // A seat of an account store signs in with the account's key, which questions cannot use.
  if (!*membership || !(*membership)->has(MembershipPurpose::Sync) || (*membership)->key_pkcs8.empty()) {
    return std::optional<TrustedDevice>();
  }
  auto found = mapped(this_device(vault, **membership));
  if (!found) return sync::fail(found.error());
  // A seat already registered is left alone, name included, whereas enable_questions would rename
  // it.
  if (*found) return std::optional<TrustedDevice>();
  if (auto key = vault.ensure_question_key(); !key) return sync::fail(sync::from_vault(key.error()));
  auto device = mapped(register_this_device(vault, **membership, device_name));
  if (!device) return sync::fail(device.error());
  return std::optional<TrustedDevice>(std::move(*device));
}

Result<bool> disable_questions(vault::Vault& vault) {
  // A bound on passes, so that a row that will not give up "questions" cannot loop forever.
  constexpr int kMaxPasses = 4;
  // Several rows can carry questions, as during a move that keeps the hosted team. With two of
  // them, passes 0 and 1 each drop one and pass 2 finds none and stops.
  bool found_any = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto membership = questions_membership(vault);
    if (!membership) return std::unexpected(membership.error());
    if (!*membership) break;
    // Tells the caller whether questions were on at the start; false means they were already off.
    if (pass == 0) found_any = true;
    if (auto ok = drop_questions(vault, **membership); !ok) return std::unexpected(ok.error());
  }
  return found_any;
}

SyncResult<RelayMembership> move_questions_to_node(vault::Vault& vault, const RelayMembership& next,
                                                   std::string_view current_team, std::string_view device_name) {
  // Read in full before anything changes, since the next step may delete this row together with
  // its key, and the undo needs both.
  auto former = check_move(vault, next, current_team);
  if (!former) return sync::fail(former.error());
  if (auto off = disable_questions(vault); !off) return sync::fail(sync::from_vault(off.error()));
  auto kept = keep_questions_membership(vault, next, device_name);
  // Success returns the old membership. Otherwise the undo mirrors drop_questions: a row used for
  // questions only was deleted and is added again, while one also used by sync was kept and only
  // gets its purposes back.
  if (kept) return std::move(*former);
  // Undo: the former row comes back as it was; errors of the undo are not reported.
  if (questions_only(*former)) {
    (void)vault.add_relay_membership(*former);
  } else {
    (void)vault.set_membership_purposes(former->team_id, former->purposes);
  }
  (void)vault.set_questions_team(former->team_id);
  // Reports what stopped the move, with the former team recorded again.
  return sync::fail(kept.error());
}

SyncResult<TrustedDevice> move_questions_keeping_hosted(vault::Vault& vault, const RelayMembership& next,
                                                        std::string_view current_team, std::string_view device_name) {
  auto former = check_move(vault, next, current_team);
  if (!former) return sync::fail(former.error());
  // The former row stays untouched, so a failure here needs no undo. From now on both rows carry
  // questions, and the recorded team tells which one is current.
  if (auto stored = vault.add_relay_membership(next); !stored) return sync::fail(sync::from_vault(stored.error()));
  auto device = settle_team(vault, next, device_name);
  // The old membership is left for finish_move_to_connect or undo_move_to_connect. On failure the
  // former team is recorded again first, and then the new row is removed.
  if (device) return std::move(*device);
  (void)vault.set_questions_team(former->team_id);
  (void)vault.remove_relay_membership(next.team_id);
  return sync::fail(SyncError::vault(device.error().kind()));
}

// Finds the membership that still carries questions although another team is recorded. With N
// recorded and rows H and N both for questions, H is returned.
Result<std::optional<RelayMembership>> retiring_questions_membership(vault::Vault& vault) {
  auto recorded = vault.questions_team();
  if (!recorded) return std::unexpected(recorded.error());
  // Without a recorded team nothing tells the old row from the new, so none counts as retiring.
  if (!*recorded) return std::optional<RelayMembership>();
  auto memberships = all_memberships(vault);
  if (!memberships) return std::unexpected(memberships.error());
  for (RelayMembership& m : *memberships) {
    if (m.has(MembershipPurpose::Questions) && m.team_id != **recorded) return std::optional<RelayMembership>(std::move(m));
  }
  return std::optional<RelayMembership>();
}

Result<std::optional<RelayMembership>> finish_move_to_connect(vault::Vault& vault) {
  auto retiring = retiring_questions_membership(vault);
  // An error and an empty result both go back unchanged; with no move under way, nothing is
  // written.
  if (!retiring || !*retiring) return retiring;
  if (auto ok = drop_questions(vault, **retiring); !ok) return std::unexpected(ok.error());
  // This is the membership as it was before the drop, with questions still among its purposes.
  return retiring;
}

Result<std::optional<std::string>> undo_move_to_connect(vault::Vault& vault) {
  auto retiring = retiring_questions_membership(vault);
  if (!retiring) return std::unexpected(retiring.error());
  if (!*retiring) return std::optional<std::string>();
  // Read before it is overwritten below, because it names the new team whose row has to go.
  auto recorded = vault.questions_team();
  if (!recorded) return std::unexpected(recorded.error());
  // The old team is recorded before the new row is deleted. If the delete fails, the new row
  // becomes the retiring one, and finish_move_to_connect can still drop it.
  if (auto ok = vault.set_questions_team((*retiring)->team_id); !ok) return std::unexpected(ok.error());
  if (*recorded) {
    if (auto ok = delete_row(vault, **recorded); !ok) return std::unexpected(ok.error());
  }
  return std::optional<std::string>((*retiring)->team_id);
}

bool leave_hosted_team(const RelayMembership& membership) {
  // A team that also serves sync must keep its devices, so nothing is sent for it.
  if (!questions_only(membership)) return false;
  auto member = sync::relay::member::Member::from_membership(membership);
  if (!member) return false;
  constexpr std::chrono::seconds kNoWait{0};
  auto listed = (*member)->call_until("GET", "/v1/devices", std::nullopt, kNoWait, nullptr);
  // Becomes true only with a proper list, and stays true only if every other device is deleted.
  bool all_removed = listed.has_value() && listed->is_array();
  if (all_removed) {
    for (const json::Json& device : *listed) {
      // The lookup comes after the contains test, because a const JSON object must not be indexed
      // with a missing key.
      const json::Json* id = device.is_object() && device.contains("id") ? &device["id"] : nullptr;
      if (id == nullptr || !id->is_number_unsigned()) {
        // An unreadable entry spoils the result but not the loop; the remaining devices are still
        // deleted.
        all_removed = false;
        continue;
      }
      const auto device_id = id->get<std::uint64_t>();
      const bool current = device.contains("current") && device["current"].is_boolean() && device["current"].get<bool>();
      // This computer's own device, known by either sign, is left for last: the calls are made in
      // its name, and deleting it early would cut off the rest.
      if (current || device_id == static_cast<std::uint64_t>(membership.device_id)) continue;
      if (!(*member)->call_until("DELETE", fmt::format("/v1/devices/{}", device_id), std::nullopt, kNoWait, nullptr)) {
        all_removed = false;
      }
    }
  }
  (void)(*member)->call_until("DELETE", fmt::format("/v1/devices/{}", membership.device_id), std::nullopt, kNoWait,
                              nullptr);
  (*member)->close();
  // Speaks for the other devices only; the outcome of deleting this computer's own seat is not
  // part of it.
  return all_removed;
}

}  // namespace tovrel::relay::membership

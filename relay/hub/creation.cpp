// Team creation through the hub: from a one-time team code (node mode), for the desktop
// app's own device, as a personal team, and Connect teams from a signed device statement
// with their challenges and capacity refusals. The store transactions are
// team_creation's; here the names and keys are checked, half-made files removed, and the
// new team registered.
#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/hub/hub.hpp"
#include "relay/hub/team_creation.hpp"

namespace tovrel_relay::server::hub {
namespace {

using tovrel::json::Json;
using tovrel::json::OrderedJson;

// A challenge made at 1000 expires at 1060: it is accepted up to 1059 and refused from 1060 on.
constexpr std::uint64_t kChallengeSeconds = 60;
constexpr std::uint64_t kChallengesPerMinute = 1000;
// Bounds the memory that unanswered challenges can take; expired ones are dropped before the count
// is compared.
constexpr std::size_t kMostChallenges = 1000;
// Checked on the encoded text, so an oversized signature is turned down without being decoded.
constexpr std::size_t kMaxSignatureText = 100;

// The name is checked before the key, so a request with both wrong is answered for its name.
RelayResult<NewDevice> checked_device(std::string_view name, std::string_view public_key) {
  auto label = checked_label(name, "device");
  if (!label) return std::unexpected(label.error());
  auto key = device::decode_public_key(public_key);
  if (!key) return tovrel::fail("invalid_request", "The device public key is not valid.");
  return NewDevice{std::move(*label), std::move(*key)};
}

// Strips all trailing slashes, so that a path beginning with a slash can be appended without
// doubling it; a text of slashes alone becomes empty.
std::string trimmed_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

}  // namespace

// All names and the key are checked before `create_from_code` gets the one-time code, so a
// malformed request fails without touching it.
RelayResult<CreatedTeam> Hub::create_team(const api::TeamCreate& request, std::uint64_t now) {
  if (auto name = checked_team_name(request.team); !name) return std::unexpected(name.error());
  if (auto names = check_member_name(request.owner); !names) return std::unexpected(names.error());
  // A request without a device name or a public key is taken to come from an outdated client, and
  // the answer tells how to update it instead of naming the field.
  const auto too_old = [&] {
    return tovrel::fail("invalid_request", "This tovrel-team is too old: update it (curl -fsSL " +
                                               trimmed_origin(config_->public_url) + "/install.sh ...)");
  };
  if (!request.device_name) return too_old();
  if (auto label = checked_label(*request.device_name, "device"); !label) return std::unexpected(label.error());
  if (!request.public_key) return too_old();
  auto device = checked_device(*request.device_name, *request.public_key);
  if (!device) return std::unexpected(device.error());
  // Filled in by the creation when there is a team file to account for; on failure it tells
  // whether a file must be removed.
  std::optional<ids::TeamId> made;
  auto team = create_from_code(directory_, *config_, request.code.view(), request.team, request.owner, *device, now, made);
  if (!team) {
    if (made) (void)remove_team_file(*config_, *made);  // the creation's error is the one to answer
    return std::unexpected(team.error());
  }
  auto owner_device_id = owner_device(*team->store, team->owner);
  if (!owner_device_id) return std::unexpected(owner_device_id.error());
  auto core = register_team(team->id, team->store, TeamLimits::defaults(TeamKind::operator_), TeamKind::operator_);
  if (!core) return std::unexpected(core.error());
  return CreatedTeam{team->id, team->owner, *owner_device_id};
}

// The team file comes first and the directory row second, because the row needs the team's id and
// file key. A failed row therefore has a file to undo.
RelayResult<std::pair<ids::TeamId, ids::DeviceId>> Hub::create_device_team(std::string_view team_name,
                                                                           std::string_view device_name,
                                                                           std::string_view public_key,
                                                                           std::uint64_t now) {
  if (auto name = checked_team_name(team_name); !name) return std::unexpected(name.error());
  auto device = checked_device(device_name, public_key);
  if (!device) return std::unexpected(device.error());
  auto team = make_team_file_with_device(*config_, team_name, "owner", now, *device);
  if (!team) return std::unexpected(team.error());
  // Dereferenced without a test because the same text passed this check at the top.
  const std::string name = *checked_team_name(team_name);
  if (auto row = register_device_team(directory_, team->id, name, team->file_key.view(), now); !row) {
    // Gives up this handle on the store before the file under it is deleted.
    team->store.reset();
    (void)remove_team_file(*config_, team->id);
    return std::unexpected(row.error());
  }
  // The directory row now stands, so an error from here on is returned without removing the file
  // the row refers to.
  auto device_id = owner_device(*team->store, team->owner);
  if (!device_id) return std::unexpected(device_id.error());
  auto core = register_team(team->id, team->store, TeamLimits::defaults(TeamKind::operator_), TeamKind::operator_);
  if (!core) return std::unexpected(core.error());
  return std::pair{team->id, *device_id};
}

// Makes the team without a device, which is why only the team id is returned.
RelayResult<ids::TeamId> Hub::create_personal_team(std::string_view team_name, std::uint64_t now) {
  auto name = checked_team_name(team_name);
  if (!name) return std::unexpected(name.error());
  auto team = make_team_file_with_device(*config_, team_name, "owner", now, std::nullopt);
  if (!team) return std::unexpected(team.error());
  const TeamLimits limits = personal_limits();
  // For failures up to and including the directory row: drops the store handle, removes the file
  // and passes the error on. It must not be used once the row is in, since the row would then name
  // a team without a file.
  const auto undo = [&](const error::RelayError& error) -> RelayResult<ids::TeamId> {
    team->store.reset();
    (void)remove_team_file(*config_, team->id);
    return std::unexpected(error);
  };
  if (auto ok = lift_token_window(*team->store); !ok) return undo(ok.error());
  // The row gets the same limits that `register_team` receives below, so the open team and its
  // stored form agree.
  auto stored = TeamLimits::stored_json(limits, TeamKind::operator_);
  if (!stored) return undo(stored.error());
  if (auto ok = register_personal_team(directory_, team->id, *name, team->file_key.view(), *stored, now); !ok) {
    return undo(ok.error());
  }
  auto core = register_team(team->id, team->store, limits, TeamKind::operator_);
  if (!core) return std::unexpected(core.error());
  return team->id;
}

// Hands out a nonce that `create_connect_team` takes back as the recovery nonce, tied to the key
// it was asked for.
RelayResult<OrderedJson> Hub::connect_challenge(std::string_view public_key, std::uint64_t now) {
  auto key = device::decode_public_key(public_key);
  if (!key) return tovrel::fail("invalid_request", "The device public key is not valid.");
  // One window for the whole hub, not one per key, and taken before the lock, so refused calls do
  // not wait for the map.
  if (challenge_rate_.take(kChallengesPerMinute, now).refused) {
    return tovrel::fail("rate_limited", "This team sent too many requests this minute. Try again in a moment.");
  }
  std::lock_guard lock(challenges_mutex_);
  // Must run before the size check, or expired entries would count towards the bound. An entry
  // expiring at 1060 goes at 1060, the same second from which `create_connect_team` refuses it.
  std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  if (challenges_.size() >= kMostChallenges) return tovrel::fail("busy", "The relay makes no new teams now. Try again later.");
  auto nonce = device::new_nonce();
  if (!nonce) return tovrel::fail("relay_error", "The system has no random source.");
  // Only the hash of the key is kept; it is compared later, so a nonce asked for with one key
  // cannot be used with another.
  challenges_[*nonce] = Challenge{directory::connect_key_hash(*key), now + kChallengeSeconds};
  OrderedJson out;
  out["expires_at"] = now + kChallengeSeconds;
  out["nonce"] = *nonce;
  // The signed messages are built from this same setting, so the client has to sign it exactly as
  // sent, trailing slash included.
  out["origin"] = config_->public_url;
  return out;
}

// Serves two requests: with a recovery nonce it finds the team that the key already has and
// creates nothing; without one it makes a new team. Both need a valid signature of the device key
// before any store is read or file made.
RelayResult<CreatedTeam> Hub::create_connect_team(const api::ConnectCreate& request, std::string_view client_prefix,
                                                  std::uint64_t now) {
  if (request.v != 1) return tovrel::fail("invalid_request", "The version `v` must be 1.");
  if (auto name = checked_team_name(request.team); !name) return std::unexpected(name.error());
  auto device = checked_device(request.device_name, request.public_key);
  if (!device) return std::unexpected(device.error());
  std::optional<device::Bytes> signature;
  // Text that is too long leaves `signature` empty, so it gets the same answer as text that does
  // not decode.
  if (request.signature.size() <= kMaxSignatureText) signature = tovrel::codec::base64url_decode_strict(request.signature);
  if (!signature || signature->size() > device::kMaxSignatureBytes) {
    return tovrel::fail("invalid_request", "The signature is not valid.");
  }
  const auto key_hash = directory::connect_key_hash(device->public_key);
  device::Bytes statement;
  if (request.recovery_nonce) {
    std::optional<Challenge> found;
    {
      // The entry is copied out and erased under one lock, so two requests with the same nonce
      // cannot both find it. It is spent even when a later check fails, and the client then needs
      // a new challenge.
      std::lock_guard lock(challenges_mutex_);
      const auto entry = challenges_.find(*request.recovery_nonce);
      if (entry != challenges_.end()) {
        found = entry->second;
        challenges_.erase(entry);
      }
    }
    // An unknown nonce, another key's nonce and an expired one get the same answer, which does not
    // tell them apart.
    if (!found || found->key_hash != key_hash || now >= found->expires_at) return std::unexpected(error::unauthenticated());
    // The nonce is part of the signed message, so a signature made for one recovery does not fit
    // another.
    statement = device::connect_recovery_message(config_->public_url, request.public_key, *request.recovery_nonce);
  } else {
    statement = device::connect_message(config_->public_url, request.public_key);
  }
  if (!device::verify(device->public_key, statement, *signature)) {
    return tovrel::fail("invalid_request", "The signature is not one of the device key over the connect message.");
  }
  if (request.recovery_nonce) {
    auto team_id = directory_.store()->with(
        [&](tovrel::sql::Connection& conn) { return connect_recovery_team(conn, key_hash); });
    if (!team_id) return std::unexpected(team_id.error());
    const CoreHandle core = team(*team_id);
    if (!core) return tovrel::fail("relay_error", "The team database is unavailable. Contact the relay operator.");
    // A recovery counts in the team's request window like its other requests. Only the error is
    // passed on; the seconds to wait are dropped.
    if (auto admitted = core->take_request(now); !admitted) return std::unexpected(admitted.error().error);
    auto found = connect_recovery_device(*core->store(), device->public_key);
    if (!found) return std::unexpected(found.error());
    return CreatedTeam{*team_id, found->member, found->device};
  }

  TeamLimits preset = TeamLimits::defaults(TeamKind::connect);
  preset.sync_bytes = config_->connect_sync_bytes;
  // The preset now holds a configured number in place of its default, so it is validated again
  // before anything is reserved.
  if (auto ok = TeamLimits::validate(preset); !ok) return std::unexpected(ok.error());
  // Reserved before the file is made and committed only after the directory row is in; a return in
  // between leaves it uncommitted.
  auto ticket = prefixes_.reserve(client_prefix, config_->connect_per_day, now);
  if (!ticket) {
    connect_refused(now, ticket.error().code, "prefix");
    return std::unexpected(ticket.error());
  }
  const ConnectChecks checks{key_hash, config_->connect_per_day, config_->connect_teams_max, now};
  // Turns a refusal away before the cost of making a team file. The same checks go to
  // `register_connect_team` again, since other requests may have registered teams in the meantime.
  if (auto refusal = connect_precheck(directory_, checks)) {
    connect_refused(now, refusal->error.code, refusal->label);
    return std::unexpected(refusal->error);
  }
  auto team = make_team_file_with_device(*config_, request.team, "owner", now, *device);
  if (!team) return std::unexpected(team.error());
  std::optional<std::string> label;
  const std::string name = *checked_team_name(request.team);
  if (auto ok = register_connect_team(directory_, checks, team->id, name, team->file_key.view(), preset, label); !ok) {
    team->store.reset();
    (void)remove_team_file(*config_, team->id);
    // The label is set when the refusal is one to record; other errors are returned without a row.
    if (label) connect_refused(now, ok.error().code, *label);
    return std::unexpected(ok.error());
  }
  ticket->commit();
  auto device_id = owner_device(*team->store, team->owner);
  if (!device_id) return std::unexpected(device_id.error());
  auto core = register_team(team->id, team->store, preset, TeamKind::connect);
  if (!core) return std::unexpected(core.error());
  return CreatedTeam{team->id, team->owner, *device_id};
}

// Records a refused creation in the directory, as there is no team to hold the row. For
// "rate_limited" the reason plays no part; for "busy" it picks the row, so "prefix" gives
// `connect_prefixes_full` and a label not listed gives `connect_busy`.
void Hub::connect_refused(std::uint64_t now, std::string_view code, std::string_view reason) {
  std::string_view name;
  std::string_view detail;
  if (code == "rate_limited") {
    name = "connect_rate_limited";
    detail = "rate_limited";
  } else if (code == "busy") {
    if (reason == "prefix") {
      name = "connect_prefixes_full";
      detail = "prefixes_full";
    } else if (reason == "full") {
      name = "connect_full";
      detail = "full";
    } else {
      name = "connect_busy";
      detail = "busy";
    }
  } else {
    // Other codes are not capacity refusals and leave no row.
    return;
  }
  // The action is the same for all cases, and the reason in the detail tells them apart.
  directory_.audit().refusal(*directory_.store(), now, name, "connect_refused", Json{{"reason", detail}});
}

}  // namespace tovrel_relay::server::hub

// The store transactions with which the hub creates teams: the new team store's first
// rows (its team row, owner, first device and audit), the directory rows of a team made
// from a one-time code, of a device, personal or connect team, and the reads around them.
// The hub methods around these (name checks, registering the open team, deleting a
// half-made file) call them; each runs in one `Store::tx` or `Store::with`.
// Lock order where two stores meet: the directory, then the team store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "relay/audit/audit.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/directory/directory.hpp"
#include "relay/ids/ids.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::hub {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

struct NewDevice {
  std::string name;
  std::vector<std::uint8_t> public_key;  // 65 bytes, an uncompressed P-256 point
};

// A new team's store: its id, file key and owner token are wiped when dropped.
struct NewTeam {
  explicit NewTeam(ids::TeamId team) : id(std::move(team)) {}
  ids::TeamId id;
  tovrel::SecretText file_key;
  tovrel::SecretText owner_token;
  ids::MemberId owner;
  store::StoreHandle store;
  audit::AuditHandle audit = audit::Audit::create();
};

struct TeamFileInputs {
  std::string_view team_name;
  const ids::TeamId& team;
  std::string_view owner_name;
  const std::optional<NewDevice>& device;
  std::array<std::uint8_t, 32> token_hash{};
  std::uint64_t now = 0;
};

// A team name, trimmed: 1 to 64 bytes with no control character.
RelayResult<std::string> checked_team_name(std::string_view name);
// A member name: 1 to 64 bytes of ASCII letters, digits, ".", "-" and "_"; not trimmed.
RelayStatus check_member_name(std::string_view name);
// The limits a personal team starts with: fewer agents and runs than a team's defaults.
directory::TeamLimits personal_limits();
// A label such as a device name ("device"), trimmed, under the same rule. The team
// administration's labels use it too once they land.
RelayResult<std::string> checked_label(std::string_view text, std::string_view label);

// The team store's team row, owner and (with a device) its key-holder device, audited.
RelayResult<ids::MemberId> team_file_tx(Connection& conn, const audit::Audit& audit, const TeamFileInputs& in);

// Writes the host bootstrap's end unless the team's audit already holds it.
RelayStatus end_host_bootstrap_on(Connection& conn, const audit::Audit& audit, std::uint64_t now);

// Checks the names, makes the team's store file (plain where the configuration allows plain
// stores, else keyed with a new file key) and runs the team-file transaction in it. The
// file is deleted again when the transaction fails. Without `team` a new id is drawn whose
// file does not exist yet.
RelayResult<NewTeam> make_team_file_with_device(const config::RelayConfig& config, std::string_view team_name,
                                                std::string_view owner_name, std::uint64_t now,
                                                const std::optional<NewDevice>& device,
                                                std::optional<ids::TeamId> team = std::nullopt);

// A team from a one-time code, inside one directory transaction; `made` gets the new id as
// soon as its file exists, so that the caller can delete the file when a later step fails.
RelayResult<NewTeam> create_from_code(directory::Directory& dir, const config::RelayConfig& config,
                                      std::string_view code, std::string_view team_name, std::string_view owner_name,
                                      const NewDevice& device, std::uint64_t now, std::optional<ids::TeamId>& made);

RelayResult<ids::AuditId> register_device_team(directory::Directory& dir, const ids::TeamId& team,
                                               std::string_view team_name, std::string_view file_key,
                                               std::uint64_t now);
RelayStatus lift_token_window(store::Store& team_store);
RelayStatus register_personal_team(directory::Directory& dir, const ids::TeamId& team, std::string_view team_name,
                                   std::string_view file_key, std::string_view limits_json, std::uint64_t now);

// A refusal of a connect team with its label, "busy" or "full".
struct ConnectRefusal {
  tovrel::Error error;
  std::string label;
};
struct ConnectChecks {
  std::array<std::uint8_t, 32> key_hash{};
  std::uint64_t per_day = 0;
  std::uint64_t most_teams = 0;
  std::uint64_t now = 0;
};
std::optional<ConnectRefusal> connect_precheck(directory::Directory& dir, const ConnectChecks& checks);
RelayStatus register_connect_team(directory::Directory& dir, const ConnectChecks& checks, const ids::TeamId& team,
                                  std::string_view team_name, std::string_view file_key,
                                  const directory::TeamLimits& limits, std::optional<std::string>& label);

// The reads of a connect recovery: the active connect team that the key created (the
// directory's lock held), then the live device with that key in the team's store.
RelayResult<ids::TeamId> connect_recovery_team(Connection& dir_conn, std::span<const std::uint8_t> key_hash);
struct RecoveredDevice {
  ids::MemberId member;
  ids::DeviceId device;
};
RelayResult<RecoveredDevice> connect_recovery_device(store::Store& team_store, std::span<const std::uint8_t> public_key);

RelayResult<std::optional<std::string>> existing_store(directory::Directory& dir, std::string_view account_id,
                                                       std::string_view vault_id);
RelayResult<ids::DeviceId> owner_device(store::Store& team_store, ids::MemberId owner);
// Adds an account device to a vault store, or gives the live device that has its key.
RelayResult<std::uint64_t> add_store_device(store::Store& team_store, const audit::Audit& audit,
                                            std::span<const std::uint8_t> public_key, std::string_view member_name,
                                            std::string_view device_name, std::uint64_t now);

}  // namespace tovrel_relay::server::hub

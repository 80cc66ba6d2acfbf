// Where the team command line keeps its files, and the settings of one team as a command
// resolves them. The settings directory holds "settings.json" (the teams this machine
// belongs to), the device key files, "keys.json", the owner host's files and the join
// recovery files; it is private (0700), its files 0600, each written to a temporary name
// with the process id, synced and renamed into place.
//
// The edge secret (TOVREL_EDGE_SECRET) and the member token go to whatever relay URL the
// settings or TOVREL_RELAY_URL name, so a relay URL must be https, or plain http only to this
// computer's loopback address (`normalize_url`): a secret never crosses a network in the clear.
// Access tokens are never written here.
// Thread-safety: functions that touch the file are for the command's one thread; processes
// are not coordinated, and the last rename wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pin.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::settings {

// The effective settings of one team: the selected team's saved entry merged with the
// environment.
struct Settings {
  std::optional<ids::TeamId> team;
  std::optional<std::string> relay_url;     // a normalised origin
  std::optional<tovrel::SecretText> token;  // the member token
  std::optional<tovrel::SecretText> edge_secret;
  std::optional<std::uint64_t> device_id;  // this machine enrolled itself as a device of the team
  // The certificate pin of a self-hosted node, which presents its own certificate rather
  // than one of a public authority.
  std::optional<tovrel::net::pin::Pin> pin;
  std::optional<tovrel::SecretText> agent_token;  // TOVREL_TOKEN
  std::optional<std::string> team_name;
  std::optional<std::string> member_name;
  std::optional<bool> safety_verified;
};

// One saved team of "settings.json".
struct TeamSettings {
  std::string relay_url;
  std::string team;    // its display name; the team id's text while a join waits
  std::string member;  // this member's display name
  std::optional<std::uint64_t> device_id;
  // false: a join whose safety words are not compared yet; true: compared; none: no join.
  std::optional<bool> safety_verified;
  std::optional<tovrel::SecretText> member_token;  // a legacy member token
  // The certificate pin of a self-hosted node, kept with its URL so that later commands and
  // the team host trust that node's own certificate.
  std::optional<tovrel::net::pin::Pin> pin = std::nullopt;

  TeamSettings clone() const;
};

// The file as stored; "relay_url" and "member_token" at the top are the old one-team layout.
struct FileSettings {
  std::optional<std::int64_t> version;  // none or 1: old layout; 2: current
  std::optional<ids::TeamId> current;
  std::map<ids::TeamId, TeamSettings> teams;
  std::optional<std::string> relay_url;
  std::optional<tovrel::SecretText> member_token;
};

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kNoRelayUrl =
    "No relay URL. Set TOVREL_RELAY_URL, or run `tovrel-team init --relay URL`.";
inline constexpr std::int64_t kLayoutVersion = 2;
inline constexpr std::string_view kAccessTokenPrefix = "tovrel_acc_";
// The largest settings file read.
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// XDG_CONFIG_HOME/tovrel-team when that is an absolute path, else HOME/.config/tovrel-team.
// Does not create it.
std::expected<std::filesystem::path, CliError> settings_dir();

// Creates the directory and its missing parents with mode 0700, then sets its mode to 0700.
std::expected<void, CliError> ensure_private_dir(const std::filesystem::path& dir);

// Writes `text` to `temp` (created exclusively, 0600), syncs it and renames it onto `path`;
// on failure the temporary file is gone.
enum class WriteFailure { create, write };
std::expected<void, WriteFailure> write_private_file(const std::filesystem::path& path,
                                                     const std::filesystem::path& temp, std::string_view text);

std::expected<FileSettings, CliError> read_file();
// Writes the current layout; the path of "settings.json".
std::expected<std::filesystem::path, CliError> write_file(const FileSettings& file);
// Upgrades an old layout, writing the file when it did.
std::expected<void, CliError> migrate(FileSettings& file);
// Upgrades the file only when it is an old layout with a member token.
std::expected<void, CliError> migrate_legacy();

// The saved team selected by `team` (the --team text), else TOVREL_TEAM, else the current
// team, merged with the environment.
std::expected<Settings, CliError> load_for(const std::optional<std::string>& team);

// Inserts or replaces the entry; it becomes current when asked or when no valid current
// team is set.
std::expected<std::filesystem::path, CliError> save_team(const ids::TeamId& team, const TeamSettings& entry,
                                                         bool make_current);
std::expected<void, CliError> set_current(std::string_view team);
std::expected<void, CliError> remove_team(const ids::TeamId& team);

struct SavedTeams {
  std::vector<std::pair<ids::TeamId, TeamSettings>> teams;  // ascending team id
  std::optional<ids::TeamId> current;
};
std::expected<SavedTeams, CliError> saved_teams();
std::expected<std::vector<std::pair<ids::TeamId, TeamSettings>>, CliError> list();
std::expected<bool, CliError> contains_team(std::string_view team);

// The relay origin: https, or plain http to localhost, 127.0.0.0/8 or [::1]; no path, no
// user information.
std::expected<std::string, CliError> normalize_url(std::string_view text);

// An explicit copy of an optional secret.
std::optional<tovrel::SecretText> clone_secret(const std::optional<tovrel::SecretText>& text);

// TOVREL_RELAY_PIN: the pin of a self-hosted node's certificate, given beside its relay URL;
// none when unset or blank, a usage error when it is not a pin.
std::expected<std::optional<tovrel::net::pin::Pin>, CliError> env_pin();

// The variable's value when it is set, UTF-8 and not blank; none otherwise.
std::optional<tovrel::SecretText> env_secret(const char* name);
std::optional<std::string> env_text(const char* name);

}  // namespace tovrel_relay::cli::settings

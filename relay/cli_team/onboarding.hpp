// How a machine becomes a device of a team: `create` makes a new team with the operator's
// team code, `join` enters one with an invite code or a device-link code. Each makes a fresh
// device key here, saves a recovery file before it talks to the relay, and records the
// outcome in the team settings. A join shows safety words, which the member who made the
// code compares when confirming, and waits for that confirmation. No relay token is stored:
// the device key is the credential.
// Codes are read from stdin only. One command per process; not thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/pin.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::onboarding {

// The time a join waits for its confirmation.
inline constexpr std::chrono::seconds kJoinWait{600};
// The least time from one sign-in attempt of the wait to the next.
inline constexpr std::chrono::seconds kJoinPoll{5};

// What a pending join keeps in "recovery-<team>.json".
struct Recovery {
  std::optional<std::string> name;  // the member name asked for
  std::string device_name;
  bool link = false;     // a device link rather than an invite
  bool blocked = false;  // the safety words did not match: never resumed
};

struct Code {
  tovrel::SecretText code;
  ids::TeamId team;
  std::optional<tovrel::net::pin::Pin> pin;  // a self-hosted node's link carries "&pin="
  std::optional<std::string> origin;          // the relay URL of a link, normalised
};

std::expected<void, CliError> create(std::string_view relay, std::string_view team, std::string_view name,
                                     const std::optional<std::string>& device);

struct JoinOptions {
  std::optional<std::string> relay;
  std::optional<std::string> name;
  std::optional<std::string> device;
  bool no_wait = false;
  bool resume = false;
  std::optional<std::string> team;  // the --team value
  bool link = false;
};
std::expected<void, CliError> join(const JoinOptions& options);

// An invite (or device-link) code or join link from stdin, checked against `relay_url`. A
// link is "<relay URL>/join#<code>", with "&pin=<pin>" after the code for a node that
// presents its own certificate. Without `relay_url` only a link is taken: it names the relay.
std::expected<Code, CliError> code_input(std::optional<std::string_view> relay_url, bool link);
// The given name, else this computer's host name, else "device"; 1 to 64 bytes, no control.
std::expected<std::string, CliError> device_name(const std::optional<std::string>& given);
// Success when this machine has neither settings nor a device key for the team.
std::expected<void, CliError> fresh(const devicekey::KeyStore& store, std::string_view relay_url,
                                    const ids::TeamId& team);

std::expected<std::filesystem::path, CliError> recovery_path(std::string_view id);
std::expected<void, CliError> save_recovery(std::string_view id, const Recovery& recovery);
std::expected<void, CliError> save_recovery(std::string_view id, const tovrel::json::Json& record);
std::expected<void, CliError> remove_recovery(std::string_view id);

// Sends the join or link request, compares the safety words, and waits.
std::expected<void, CliError> submit(const client::Client& relay, const ids::TeamId& team, const device::DeviceKey& key,
                                     const tovrel::SecretText& code, Recovery& recovery, bool no_wait);
// Signs in until the device is confirmed, refused, or the wait is over.
std::expected<void, CliError> wait(const client::Client& relay, const ids::TeamId& team, const device::DeviceKey& key,
                                   bool no_wait);

}  // namespace tovrel_relay::cli::onboarding

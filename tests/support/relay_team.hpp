// A team of a relay data directory as the operator's team code and POST /v1/teams make
// it, with a manager besides its owner who signs in with a member token: the start of the
// relay's end-to-end tests and benchmarks, made before the relay starts on the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/serving/relay.hpp"

namespace tovrel_relay::server::testing {

struct MadeTeam {
  ids::TeamId id;
  std::string file_key;
  std::string manager_token;
};

// The team "Platform" of owner "ada", whose device "laptop" has `owner_key`, made from an
// operator's team code in a relay data directory that exists.
inline error::RelayResult<hub::NewTeam> team_from_code(const config::RelayConfig& config,
                                                      const std::vector<std::uint8_t>& owner_key) {
  const std::uint64_t now = now_unix();
  auto dir = directory::Directory::open(config);
  if (!dir) return std::unexpected(dir.error());
  auto code = dir->insert_code(false, now + 3600, now);
  if (!code) return std::unexpected(code.error());
  std::optional<ids::TeamId> made;
  return hub::create_from_code(*dir, config, code->view(), "Platform", "ada", hub::NewDevice{"laptop", owner_key}, now,
                               made);
}

// Another device of the team's owner, with `public_key`, as a device link would add it.
inline error::RelayStatus add_owner_device(const hub::NewTeam& team, std::string_view name,
                                           std::span<const std::uint8_t> public_key) {
  std::string hex;
  for (auto b : public_key) hex += fmt::format("{:02x}", b);
  const std::string sql = fmt::format(
      "INSERT INTO device (member_id, name, public_key, created_at) VALUES ({}, '{}', x'{}', 1)", team.owner.value,
      name, hex);
  return team.store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
    return {};
  });
}

// A new relay data directory with that team.
inline error::RelayResult<hub::NewTeam> new_relay_with_team(const config::RelayConfig& config,
                                                           const std::vector<std::uint8_t>& owner_key) {
  if (auto ok = Relay::init_empty(config); !ok) return std::unexpected(ok.error());
  return team_from_code(config, owner_key);
}

// The team "Platform" of owner "ada" (a device with a stand-in key) and manager "bob".
inline error::RelayResult<MadeTeam> make_team(const config::RelayConfig& config) {
  const std::uint64_t now = now_unix();
  auto dir = directory::Directory::open(config);
  if (!dir) return std::unexpected(dir.error());
  auto code = dir->insert_code(false, now + 3600, now);
  if (!code) return std::unexpected(code.error());
  std::optional<ids::TeamId> made;
  const hub::NewDevice device{"laptop", std::vector<std::uint8_t>(65, 4)};
  auto team = hub::create_from_code(*dir, config, code->view(), "Platform", "ada", device, now, made);
  if (!team) return std::unexpected(team.error());
  MadeTeam out{team->id, std::string(team->file_key.view()),
               "tovrel_mbr_" + team->id.str() + "_" + std::string(64, 'b')};
  std::string hash = "x'";
  for (auto b : secret::token_hash(out.manager_token)) hash += fmt::format("{:02x}", b);
  const std::string sql = "INSERT INTO member (name, role, token_hash, created_at) VALUES ('bob', 'manager', " +
                          hash + "', 1)";
  auto added = team->store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
    return {};
  });
  if (!added) return std::unexpected(added.error());
  return out;
}

}  // namespace tovrel_relay::server::testing

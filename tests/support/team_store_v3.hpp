// A team store at schema version 3 (members and their devices), as a relay of that release
// left it: where the team store's migration tests start, in the unit tests and end to end.
#pragma once

#include <string>
#include <string_view>

#include "relay/store_teams/team_schema.hpp"

namespace tovrel::testing {

// The version-3 statements of team "Ops", with owner "ada" and her device "mac"; `rows` are
// more rows, written before the version is set.
inline std::string team_store_v3_schema(std::string_view rows = {}) {
  namespace team_schema = tovrel_relay::server::store::team_schema;
  return std::string(team_schema::kBase) + team_schema::kDevicePiece +
         "INSERT INTO team (id, name, created_at) VALUES (1, 'Ops', 100);"
         "INSERT INTO member (name, role, created_at) VALUES ('ada', 'owner', 100);"
         "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'mac', x'04', 100);" +
         std::string(rows) + "PRAGMA user_version = 3;";
}

}  // namespace tovrel::testing

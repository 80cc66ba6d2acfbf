// The directory database's schema text, version 1006, and the pieces its upgrades run.
// Constant text; thread-safe.
#pragma once

#include <array>
#include <string>

namespace tovrel_relay::server::directory::schema {

inline constexpr int kDirectoryVersion = 1006;

extern const char* const kTeam1005;       // team (version-1005 shape), team_code, audit
extern const char* const kConnectKey;     // from 1003
extern const char* const kOauth;          // from 1004
extern const char* const kTeamCodeKind;   // from 1005
extern const char* const kAccountsTeam;   // the accounts step's rebuild of `team`
extern const char* const kAccountTables;  // account through account_peer_join
extern const char* const kAccountList;

struct ShareMark {
  const char* name;
  const char* sql;
};
extern const std::array<ShareMark, 4> kShareMarks;

// The whole creation text, "PRAGMA user_version = 1006;" last.
const std::string& full();

}  // namespace tovrel_relay::server::directory::schema

// The team administration tests' team: a keyed team store with an owner (ada, the
// key-holder device 1), a manager (bob, device 2) and a member (cy, device 3), each signed
// in with its device, and a Core around it. Reads for the checks, and a dump of every
// administered table to show that a refusal changed nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/store_teams/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::admin::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline const char* const kTeamId = "t_abcdefgh23";

class AdminTeam : public ::testing::Test {
 protected:
  void SetUp() override { make_team(); }

  // A new team in a new file: table tests start each case with one.
  void make_team() {
    auto made = store::Store::create_team(dir_.path() / ("t" + std::to_string(++files_) + ".db"),
                                          "a key of the team store, 32 bytes");
    ASSERT_TRUE(made) << made.error().message;
    store_ = *made;
    exec("INSERT INTO team (id, name, created_at, member_tokens_until) VALUES (1, 'Pioneers', 1, 1);"
         "INSERT INTO member (id, name, role, created_at) VALUES (1, 'ada', 'owner', 1), (2, 'bob', 'manager', 2), "
         "(3, 'cy', 'member', 3);"
         "INSERT INTO device (id, member_id, name, public_key, key_holder, created_at) VALUES "
         "(1, 1, 'laptop', x'01', 1, 1), (2, 2, 'desk', x'02', 0, 2), (3, 3, 'phone', x'03', 0, 3);"
         "INSERT INTO audit (at, actor, action, detail) VALUES (1, 'relay', 'host_bootstrap_ended', '{}');");
    CoreParts parts;
    parts.id = *ids::TeamId::parse(kTeamId);
    parts.config = std::make_shared<config::RelayConfig>();
    parts.store = store_;
    parts.audit = audit::Audit::create();
    core_ = std::make_shared<Core>(std::move(parts));
  }

  static auth::MemberAuth device_caller(std::uint64_t id, auth::Role role, bool key_holder = false) {
    static const char* const names[] = {"", "ada", "bob", "cy", "dee", "eve"};
    return {id, id < 6 ? names[id] : "x", role, auth::DeviceAuth{id, key_holder}};
  }
  static auth::MemberAuth owner() { return device_caller(1, auth::Role::Owner, true); }
  static auth::MemberAuth manager() { return device_caller(2, auth::Role::Manager); }
  static auth::MemberAuth member() { return device_caller(3, auth::Role::Member); }

  void exec(const std::string& sql) {
    auto ok = store_->with([&](tovrel::sql::Connection& conn) { return conn.exec(sql.c_str()); });
    ASSERT_TRUE(ok) << sql;
  }

  std::int64_t scalar(const std::string& sql) {
    return store_->with([&](tovrel::sql::Connection& conn) -> std::int64_t {
      auto stmt = conn.prepare(sql);
      if (!stmt) return -1;
      auto row = stmt->step();
      if (!row || !*row) return -1;
      return stmt->column_int(0);
    });
  }

  std::vector<std::string> column(const std::string& sql) {
    return store_->with([&](tovrel::sql::Connection& conn) {
      std::vector<std::string> out;
      auto stmt = conn.prepare(sql);
      if (!stmt) return out;
      while (true) {
        auto row = stmt->step();
        if (!row || !*row) return out;
        out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
      }
    });
  }

  // Every row of every administered table, as text.
  std::string dump() {
    std::string out;
    for (const char* table : {"team", "member", "device", "invite", "join_request", "device_link", "collection",
                              "item", "access_grant", "agent", "run", "audit"}) {
      out += table;
      out += ":\n";
      store_->with([&](tovrel::sql::Connection& conn) {
        auto stmt = conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1");
        if (!stmt) return;
        while (true) {
          auto row = stmt->step();
          if (!row || !*row) return;
          for (int i = 0; i < stmt->column_count(); ++i) {
            out += stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
            out += '|';
          }
          out += '\n';
        }
      });
    }
    return out;
  }

  tovrel::testing::TempDir dir_;
  int files_ = 0;
  store::StoreHandle store_;
  CoreHandle core_;
};

}  // namespace tovrel_relay::server::admin::testing

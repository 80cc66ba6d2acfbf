// The tests' relay data directory: a directory database with teams made from team codes,
// each team's owner token kept, and a hub opened on it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/hub/hub.hpp"
#include "relay/hub/team_creation.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::hub::testing {

inline config::RelayConfig keyed_config(const std::filesystem::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.backups_dir = dir / "backups";
  config.public_url = "http://127.0.0.1:8444";
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  return config;
}

inline std::vector<std::string> column(store::Store& s, const std::string& sql) {
  auto rows = s.with([&](tovrel::sql::Connection& conn) -> RelayResult<std::vector<std::string>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(store::db(stmt.error()));
    std::vector<std::string> out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
    }
    return out;
  });
  return rows ? *rows : std::vector<std::string>{"error"};
}

inline RelayStatus exec(store::Store& s, const std::string& sql) {
  return s.with([&](tovrel::sql::Connection& conn) -> RelayStatus {
    if (auto ok = conn.exec(sql.c_str()); !ok) return std::unexpected(store::db(ok.error()));
    return {};
  });
}

struct MadeTeam {
  ids::TeamId id;
  std::string owner_token;
};

// A data directory with a directory database; teams are added before the hub opens it.
class RelayDir : public ::testing::Test {
 protected:
  tovrel::testing::TempDir dir;

  config::RelayConfig config() const { return keyed_config(dir.path()); }

  void make_directory() {
    auto made = directory::Directory::create(config());
    ASSERT_TRUE(made) << made.error().message;
  }

  MadeTeam add_team(const std::string& name, std::uint64_t now = 100) {
    const auto settings = config();
    auto opened = directory::Directory::open(settings);
    EXPECT_TRUE(opened) << opened.error().message;
    auto code = opened->insert_code(false, now + 3600, now);
    EXPECT_TRUE(code);
    std::optional<ids::TeamId> made;
    const NewDevice device{"laptop", std::vector<std::uint8_t>(65, 4)};
    auto team = create_from_code(*opened, settings, code->view(), name, "ada", device, now, made);
    EXPECT_TRUE(team) << team.error().message;
    return MadeTeam{team->id, std::string(team->owner_token.view())};
  }

  RelayStatus on_directory(const std::string& sql) {
    auto opened = directory::Directory::open(config());
    if (!opened) return std::unexpected(opened.error());
    return exec(*opened->store(), sql);
  }

  RelayResult<HubHandle> open_hub() { return Hub::open(config(), std::make_shared<std::atomic<bool>>(false)); }
};

// The team "Platform" (owner ada, her laptop device 1) served by an open hub: the ground
// of the tests of one team's services, which add their rows with SQL after this SetUp.
class OpenTeam : public RelayDir {
 protected:
  // Ada's phone (device 2), and member bob (2) with his tablet (device 3).
  static constexpr const char* kPhoneAndTablet =
      "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'phone', x'02', 1);"
      "INSERT INTO member (name, role, created_at) VALUES ('bob', 'member', 1);"
      "INSERT INTO device (member_id, name, public_key, created_at) VALUES (2, 'tablet', x'03', 1)";

  void SetUp() override {
    make_directory();
    made_ = add_team("Platform");
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub_ = *opened;
    team_ = hub_->team(made_.id);
    ASSERT_TRUE(team_);
  }

  MadeTeam made_;
  HubHandle hub_;
  CoreHandle team_;
};

// The hosted service (connect mode) with its plain vault stores, started again on its data
// directory.
class HostedStores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = directory::Directory::create(settings());
    ASSERT_TRUE(made) << made.error().message;
  }

  config::RelayConfig settings() const {
    config::RelayConfig c;
    c.data_dir = dir_.path();
    c.public_url = "http://127.0.0.1:8444";
    c.connect.connect_mode = true;
    c.connect.account_routes = true;
    return c;
  }

  RelayResult<HubHandle> start() {
    if (hub_) hub_->close_all();
    hub_.reset();
    auto opened = Hub::open(settings(), std::make_shared<std::atomic<bool>>(false));
    if (opened) hub_ = *opened;
    return opened;
  }

  ids::TeamId make_store(const std::string& vault_id) {
    const auto id = *ids::TeamId::generate();
    const std::vector<std::uint8_t> key(65, 4);
    const NewVaultStore request{"acc_abcdefgh23", "dev_laptop", key, vault_id, "Vault", id};
    auto made = hub_->create_vault_store(request, [](Connection&) -> RelayStatus { return {}; }, 100);
    EXPECT_TRUE(made) << made.error().message;
    return id;
  }

  tovrel::testing::ScopedEnv no_key_{"TOVREL_RELAY_KEY", std::nullopt};
  tovrel::testing::ScopedEnv no_file_{"TOVREL_RELAY_KEY_FILE", std::nullopt};
  tovrel::testing::TempDir dir_;
  HubHandle hub_;
};

}  // namespace tovrel_relay::server::hub::testing

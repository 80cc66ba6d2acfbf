/*
 * Tests the companion records on a vault database: rows are written with raw SQL and read back
 * through Vault, which allows stored values that the table's own checks would refuse. The fixture
 * tests start from SetUp, which empties both tables and writes the setting row afresh; the two
 * table-driven tests that damage or clear rows call it again for each case. The first test builds
 * a vault of its own, because it checks what a new one contains.
 */
#include "vault/devices/companion_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using companion::CompanionDevice;
using companion::CompanionSetting;
using companion::DeviceKeys;
using testing::query_int;

// The digits matter: kPhone sorts before kOther, and the ordering test relies on this when both
// have the same pairing time.
const std::string kPhone = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Tag 1 is used for the request key and tag 2 for the approval key, both when a row is written and
// in the expected value.
const auto point = [](std::uint8_t tag) { return testing::point_key(tag); };

class CompanionRecordsTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // INSERT OR REPLACE also restores the setting row after a case that deleted it.
    exec("DELETE FROM companion_device; DELETE FROM companion_certificate;"
         "INSERT OR REPLACE INTO companion_setting (id, enabled, port) VALUES (1, 0, 48620)");
  }
  // ASSERT_TRUE in a helper leaves the helper alone: the failure is recorded, but the calling test
  // goes on.
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
  // Writes the row directly, with no pairing exchange. Without `seen`, last_seen_at is stored as
  // NULL.
  void pair(const std::string& id, std::int64_t paired_at, std::optional<std::int64_t> seen = std::nullopt) {
    auto stmt = conn().prepare(
        "INSERT INTO companion_device (device_id, name, request_key, approval_key, paired_at, last_seen_at) "
        "VALUES (?1, 'iPhone', ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, id).bind_blob(2, point(1)).bind_blob(3, point(2)).bind(4, paired_at).bind(5, seen);
    ASSERT_TRUE(stmt->run());
  }
  void add_certificate() {
    exec("INSERT INTO companion_certificate (id, cert_der, key_pkcs8, created_at) VALUES (1, x'3082', x'0102', 5)");
  }
  std::int64_t count(const char* table) {
    // SQL parameters cannot stand for a table name, so it is joined into the text.
    return query_int(conn(), std::string("SELECT count(*) FROM ") + table);
  }
};

TEST(CompanionRecords, ANewVaultHasTheListenerOffAndNothingPaired) {
  testing::TestVault fresh;
  Vault& v = fresh.vault();
  EXPECT_EQ(*v.companion_setting(), (CompanionSetting{false, 48620}));
  EXPECT_TRUE(v.companion_devices()->empty());
  EXPECT_FALSE(*v.companion_certificate());
}

TEST_F(CompanionRecordsTest, TheKeysOfAPairedIphoneAreReadByItsId) {
  pair(kPhone, 100);
  auto keys = vault().companion_device_keys(kPhone);
  ASSERT_TRUE(keys && *keys);
  EXPECT_EQ(**keys, (DeviceKeys{point(1), point(2)}));
  // The second id is kPhone in upper case, so this also fixes that ids match by exact case. The
  // empty id is simply unknown and no error.
  for (const std::string& unknown : {kOther, std::string("0123456789ABCDEF0123456789ABCDEF"), std::string()}) {
    auto none = vault().companion_device_keys(unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << unknown;
  }
}

TEST_F(CompanionRecordsTest, DevicesAreListedByPairingTimeThenId) {
  // The rows go in out of order. The device paired at 50 must come first although its id sorts
  // after kPhone, and the two paired at 100 are then ordered by id.
  pair(kOther, 100, 200);
  pair(kPhone, 100);
  pair("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 50);
  auto all = vault().companion_devices();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const CompanionDevice& d : *all) ids.push_back(d.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kPhone, kOther}));
  EXPECT_EQ(**vault().companion_device(kOther), (CompanionDevice{kOther, "iPhone", 100, 200}));
  EXPECT_FALSE(*vault().companion_device("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
}

TEST_F(CompanionRecordsTest, StoredValuesOutOfRangeAreStorageFailures) {
  struct Case {
    const char* label;
    const char* sql;
    bool on_setting;  // else on the device reads
  };
  const std::vector<Case> cases = {
      {"a negative pairing time", "UPDATE companion_device SET paired_at = -1", false},
      {"a negative last-seen time", "UPDATE companion_device SET last_seen_at = -1", false},
      {"a port beyond 65535", "UPDATE companion_setting SET port = 70000", true},
      {"a negative port", "UPDATE companion_setting SET port = -1", true},
      {"no setting row", "DELETE FROM companion_setting", true},
  };
  for (const Case& c : cases) {
    // Damage from the previous case is still in the tables, so each case starts afresh.
    SetUp();
    pair(kPhone, 100, 100);
    // The table's CHECK constraints would reject these values. They are suspended just for the
    // damaging statement, so that the read code is what has to notice.
    exec("PRAGMA ignore_check_constraints = ON");
    exec(c.sql);
    exec("PRAGMA ignore_check_constraints = OFF");
    if (c.on_setting) {
      EXPECT_EQ(vault().companion_setting().error(), VaultErrorKind::Storage) << c.label;
    } else {
      // Both device reads go through device_from_row, so the list and the single lookup must fail
      // alike.
      EXPECT_EQ(vault().companion_devices().error(), VaultErrorKind::Storage) << c.label;
      EXPECT_EQ(vault().companion_device(kPhone).error(), VaultErrorKind::Storage) << c.label;
    }
  }
}

TEST_F(CompanionRecordsTest, OnlyAStoredOneTurnsTheListenerOn) {
  exec("PRAGMA ignore_check_constraints = ON");
  // 1.5 is no integer, so the type test turns it away before its integer value is looked at; 2 and
  // -1 are integers but not 1.
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"2", false}, {"1.5", false}, {"0", false}, {"-1", false}}) {
    exec(("UPDATE companion_setting SET enabled = " + std::string(value)).c_str());
    EXPECT_EQ(vault().companion_setting()->enabled, on) << value;
  }
  exec("PRAGMA ignore_check_constraints = OFF");
}

TEST_F(CompanionRecordsTest, RemovingAnUnknownDeviceIsNoError) {
  pair(kPhone, 100);
  // An unknown id gives false and must leave kPhone in place, which the following true confirms.
  EXPECT_FALSE(*vault().remove_companion_device(kOther));
  EXPECT_TRUE(*vault().remove_companion_device(kPhone));
  EXPECT_EQ(count("companion_device"), 0);
}

TEST_F(CompanionRecordsTest, ResetAdoptionAndRestoreEachForgetPairingsTheirOwnWay) {
  struct Case {
    const char* label;
    std::function<Status(Vault&, sql::Connection&)> run;
    CompanionSetting after;
  };
  // The three ways differ in what they leave of an enabled setting with port 50000: reset keeps
  // both values, adoption replaces both, and restore switches off but keeps the port.
  const std::vector<Case> cases = {
      {"reset keeps the setting", [](Vault& v, sql::Connection&) { return v.reset_companion_pairing(); },
       {true, 50000}},
      {"an adopted copy is off on the default port",
       [](Vault&, sql::Connection& c) { return companion::prepare_adopted(c); }, {false, 48620}},
      {"a restored backup is off and keeps its port",
       [](Vault&, sql::Connection& c) { return companion::prepare_restored(c); }, {false, 50000}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Both values differ from what SetUp writes, so a setting that was kept can be told from one
    // that was put back to the default.
    exec("UPDATE companion_setting SET enabled = 1, port = 50000");
    pair(kPhone, 100);
    pair(kOther, 100);
    add_certificate();
    ASSERT_TRUE(c.run(vault(), conn())) << c.label;
    EXPECT_EQ(count("companion_device"), 0) << c.label;
    EXPECT_EQ(count("companion_certificate"), 0) << c.label;
    EXPECT_EQ(*vault().companion_setting(), c.after) << c.label;
  }
}

TEST_F(CompanionRecordsTest, TheCertificateIsReadWithItsKey) {
  add_certificate();
  auto cert = vault().companion_certificate();
  ASSERT_TRUE(cert && *cert);
  EXPECT_EQ((*cert)->cert_der, (std::vector<std::uint8_t>{0x30, 0x82}));
  // The secret bytes are copied into a vector because that is what the expected value is compared
  // with.
  EXPECT_EQ(std::vector<std::uint8_t>((*cert)->key_pkcs8.bytes().begin(), (*cert)->key_pkcs8.bytes().end()),
            (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace tovrel::vault

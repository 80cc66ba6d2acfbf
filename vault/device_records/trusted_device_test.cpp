/*
 * Checks how trusted devices are registered, given relay ids, removed and listed, and how they are
 * written as JSON. The fixture tests go through the vault's operations and then look at the stored
 * rows, above all at `updated_at`, which must rise with a real change and stay put when nothing
 * changes. A removed device keeps its row, and that row is what later registrations are checked
 * against. Damaged and conflicting rows are made with SQL, since the operations refuse them. The
 * last test locks a vault of its own and checks the order of input checks and the lock check, for
 * memberships and companion records too.
 */
#include "vault/device_records/trusted_device.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vault/device_records/companion_records.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;
using trusted_device::TrustedDevice;
using trusted_device::TrustedDeviceKind;

using testing::point_key;

class TrustedDeviceTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    exec("DELETE FROM trusted_device");
    exec("PRAGMA ignore_check_constraints = OFF");
  }
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
  // Registers a device with keys made from small tags. Equal tags stand for the same key, which
  // lets a test reuse a key by repeating its number; without `answer` the device has no answer
  // key.
  Result<TrustedDevice> add(std::string_view uuid, std::string_view name, std::uint8_t tag,
                            std::optional<std::uint8_t> answer = std::nullopt,
                            TrustedDeviceKind kind = TrustedDeviceKind::Iphone) {
    const auto sign = point_key(tag);
    // Owns the bytes that the span below points to, so it has to live until the registration
    // returns.
    std::optional<std::vector<std::uint8_t>> answer_key;
    if (answer) answer_key = point_key(*answer);
    std::optional<std::span<const std::uint8_t>> answer_view;
    if (answer_key) answer_view = *answer_key;
    return vault().register_trusted_device(uuid, name, kind, sign, answer_view);
  }
  // The uuid must have a row. Removed devices can be asked for too, as the query does not look at
  // `deleted_at`.
  std::int64_t updated_at(std::string_view uuid) {
    auto stmt = conn().prepare("SELECT updated_at FROM trusted_device WHERE uuid = ?1");
    stmt->bind(1, uuid);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int(0);
  }
};

TEST_F(TrustedDeviceTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  // 22 characters of three bytes are 66 bytes. The limit of 64 counts bytes, so a name far below
  // 64 characters can still be too long.
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "\xE2\x82\xAC";  // 66 bytes
    return s;
  }();
  struct Case {
    const char* label;
    std::string uuid;
    std::string name;
    std::vector<std::uint8_t> sign;
    std::optional<std::vector<std::uint8_t>> answer;
  };
  // Each case breaks one field and leaves the others valid. The lengths sit next to the limits: 65
  // bytes for a name or uuid, and 64 or 66 for a key that must have 65. The key starting 0x02 has
  // the right length and fails on its first byte alone.
  const std::vector<Case> cases = {
      {"name of spaces only", "d1", "   ", point_key(1), {}},
      {"name of 65 bytes", "d1", std::string(65, 'n'), point_key(1), {}},
      {"name of 22 three-byte characters", "d1", three_byte_chars, point_key(1), {}},
      {"name with a tab inside", "d1", "My\tPhone", point_key(1), {}},
      {"uuid with an underscore", "d_1", "Phone", point_key(1), {}},
      {"uuid of 65 characters", std::string(65, 'a'), "Phone", point_key(1), {}},
      {"empty uuid", "", "Phone", point_key(1), {}},
      {"sign key of 64 bytes", "d1", "Phone", point_key(1, 64), {}},
      {"sign key starting 0x02", "d1", "Phone", point_key(1, 65, 0x02), {}},
      {"answer key of 66 bytes", "d1", "Phone", point_key(1), point_key(2, 66)},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const std::uint8_t>> answer;
    if (c.answer) answer = *c.answer;
    auto r = vault().register_trusted_device(c.uuid, c.name, TrustedDeviceKind::Iphone, c.sign, answer);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), VaultErrorKind::InvalidInput) << c.label;
  }
  // The refusals are checked by their effect as well: no case may leave a row.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM trusted_device"), 0);
}

TEST_F(TrustedDeviceTest, RegisteringStoresTheTrimmedNameAndTheStampOfThisCopy) {
  const std::string name(64, 'x');
  // The name is exactly at its limit of 64 bytes and goes over it with the spaces around it. That
  // it is accepted shows that trimming comes before the length check. The no-break space at the
  // end is trimmed like a plain one.
  auto d = add("dev-1", "  " + name + " \u00A0", 1, 2, TrustedDeviceKind::Watch);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->name, name);
  EXPECT_EQ(d->kind, TrustedDeviceKind::Watch);
  EXPECT_EQ(d->sign_key, point_key(1));
  EXPECT_EQ(d->answer_key, point_key(2));
  EXPECT_TRUE(d->relay_devices.empty());
  // The writer of a record is this copy's own id from the sync table, not the uuid of the
  // registered device.
  EXPECT_EQ(d->updated_by, query_text(conn(), "SELECT device_id FROM sync_device WHERE id = 1"));
  EXPECT_EQ(query_text(conn(), "SELECT relay_devices FROM trusted_device WHERE uuid = 'dev-1'"), "{}");
  auto live = trusted_device::live_device(vault(), "dev-1");
  ASSERT_TRUE(live && *live);
  // Compares the whole record, so what registering returns must match what a later read finds.
  EXPECT_EQ(**live, *d);
}

TEST_F(TrustedDeviceTest, WithoutASyncDeviceRowTheWriterIsEmpty) {
  // The rows are kept aside because the test needs the table empty for one registration only.
  exec("CREATE TEMP TABLE kept_sync_device AS SELECT * FROM sync_device");
  exec("DELETE FROM sync_device");
  // The result is not asserted until the table is restored: a failing ASSERT here would leave the
  // test at once and the sync row would stay missing.
  auto d = add("dev-1", "Phone", 1);
  exec("INSERT INTO sync_device SELECT * FROM kept_sync_device");
  exec("DROP TABLE kept_sync_device");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->updated_by, "");
}

TEST_F(TrustedDeviceTest, ReRegisteringKeepsCreationAndRelayIdsAndAlwaysRaisesTheVersion) {
  ASSERT_TRUE(add("dev-1", "Phone", 1));
  ASSERT_TRUE(vault().set_trusted_device_relay_id("dev-1", "t_abcdefghij", 7));
  // A version far in the future: the clock stands earlier than the stored stamp.
  exec("UPDATE trusted_device SET created_at = 1000, updated_at = 9000000000000000 WHERE uuid = 'dev-1'");
  // The same uuid with another name, kind and both keys: these are replaced, while the creation
  // time and the relay ids come from the stored row.
  auto d = add("dev-1", "Watch", 3, 4, TrustedDeviceKind::Watch);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->created_at, 1000u);
  EXPECT_EQ(d->relay_devices, (std::map<std::string, std::uint64_t>{{"t_abcdefghij", 7}}));
  EXPECT_EQ(d->name, "Watch");
  EXPECT_EQ(d->kind, TrustedDeviceKind::Watch);
  EXPECT_EQ(d->sign_key, point_key(3));
  EXPECT_EQ(d->answer_key, point_key(4));
  // One above the stored 9000000000000000. Taking the clock alone would lower the stamp, and the
  // newer record would then look older than the one it replaces.
  EXPECT_EQ(d->updated_at, 9000000000000001);
}

TEST_F(TrustedDeviceTest, RemovedDevicesAndTheirKeysNeverComeBack) {
  ASSERT_TRUE(add("old", "Phone", 1, 2));
  ASSERT_TRUE(*vault().remove_trusted_device("old"));
  struct Case {
    const char* label;
    const char* uuid;
    std::uint8_t sign;
    std::optional<std::uint8_t> answer;
  };
  // The removed device had sign key 1 and answer key 2. The cases bring back its uuid with a fresh
  // key, then each old key, twice in the other role: 2 as a sign key and 1 as an answer key. A
  // removed key is therefore refused wherever it appears. Tag 9 is new, so it cannot be the cause.
  for (const Case& c : std::vector<Case>{{"the removed uuid", "old", 9, {}},
                                         {"its sign key under a new uuid", "new", 1, {}},
                                         {"its answer key as a new sign key", "new", 2, {}},
                                         {"its sign key as a new answer key", "new", 9, 1}}) {
    auto r = add(c.uuid, "Phone", c.sign, c.answer);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), VaultErrorKind::AlreadyExists) << c.label;
  }
  // The one row is that of the removed device, so the refused registrations added nothing.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM trusted_device"), 1);
  auto live = trusted_device::live_device(vault(), "old");
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);
  // Finds the key among the answer keys of removed devices too. Tag 9 was part of refused attempts
  // only and does not count as removed.
  EXPECT_TRUE(*trusted_device::key_removed(conn(), point_key(2)));
  EXPECT_FALSE(*trusted_device::key_removed(conn(), point_key(9)));
}

TEST_F(TrustedDeviceTest, RemovingAnUnknownOrRemovedDeviceWritesNothing) {
  EXPECT_FALSE(*vault().remove_trusted_device("nobody"));
  ASSERT_TRUE(add("gone", "Phone", 1));
  ASSERT_TRUE(*vault().remove_trusted_device("gone"));
  // Taken after the first removal, so the second one can be shown to change neither the stamp nor
  // the time of removal.
  const auto stamp = updated_at("gone");
  const auto removed_at = query_int(conn(), "SELECT deleted_at FROM trusted_device WHERE uuid = 'gone'");
  EXPECT_FALSE(*vault().remove_trusted_device("gone"));
  EXPECT_EQ(updated_at("gone"), stamp);
  EXPECT_EQ(query_int(conn(), "SELECT deleted_at FROM trusted_device WHERE uuid = 'gone'"), removed_at);
  // The row still exists, as the queries above show, but the listing leaves removed devices out.
  EXPECT_TRUE(vault().trusted_devices()->empty());
}

TEST_F(TrustedDeviceTest, RelayIdsAreUniquePerTeamAndRecordedOnce) {
  ASSERT_TRUE(add("a", "A", 1));
  ASSERT_TRUE(add("b", "B", 2));
  ASSERT_TRUE(vault().set_trusted_device_relay_id("a", "t_abcdefghij", 5));
  const auto stamp = updated_at("a");
  // Setting the id a device already has succeeds without a write, so the stamp does not move.
  ASSERT_TRUE(vault().set_trusted_device_relay_id("a", "t_abcdefghij", 5));
  EXPECT_EQ(updated_at("a"), stamp);

  struct Case {
    const char* label;
    const char* uuid;
    const char* team;
    std::uint64_t id;
    VaultErrorKind error;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so the valid ids run
  // from 1 to 2^63 - 1.
  for (const Case& c : std::vector<Case>{
           {"the id another device holds in the team", "b", "t_abcdefghij", 5, VaultErrorKind::AlreadyExists},
           {"an unknown device", "c", "t_abcdefghij", 6, VaultErrorKind::NotFound},
           {"relay id 0", "a", "t_abcdefghij", 0, VaultErrorKind::InvalidInput},
           {"relay id beyond the signed range", "a", "t_abcdefghij", 9223372036854775808ULL,
            VaultErrorKind::InvalidInput},
           {"a bad team id", "a", "t_ABCDEFGHIJ", 6, VaultErrorKind::InvalidInput},
       }) {
    auto r = vault().set_trusted_device_relay_id(c.uuid, c.team, c.id);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
  // The same id in another team, and a new id replacing the old one in a team.
  ASSERT_TRUE(vault().set_trusted_device_relay_id("b", "t_0123456789", 5));
  // A device has one id per team, so 8 takes the place of 5 instead of joining it. This is a real
  // change and must raise the stamp.
  ASSERT_TRUE(vault().set_trusted_device_relay_id("a", "t_abcdefghij", 8));
  EXPECT_GT(updated_at("a"), stamp);
  auto found = vault().trusted_device_by_relay_id("t_abcdefghij", 8);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->uuid, "a");
  EXPECT_EQ((*found)->relay_devices, (std::map<std::string, std::uint64_t>{{"t_abcdefghij", 8}}));
  // Device "b" does hold id 5, but in the other team. The lookup has to match team and id
  // together, and in this team nobody holds 5 any more.
  EXPECT_FALSE(*vault().trusted_device_by_relay_id("t_abcdefghij", 5));
}

TEST_F(TrustedDeviceTest, AnIdThatTwoDevicesClaimNamesNoDevice) {
  ASSERT_TRUE(add("a", "A", 1));
  ASSERT_TRUE(add("b", "B", 2));
  // Without a WHERE clause this gives both devices the same id, which the vault's own operation
  // refuses.
  exec("UPDATE trusted_device SET relay_devices = '{\"t_abcdefghij\":3}'");
  auto found = vault().trusted_device_by_relay_id("t_abcdefghij", 3);
  // The read succeeds but names neither device; picking one of the two would be a guess about who
  // is meant.
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(TrustedDeviceTest, OneDamagedRowFailsTheListing) {
  // Relay ids are held to the same limits on reading as on setting: whole numbers from 1 to 2^63 -
  // 1 under a valid team id. Only "b" is damaged, so the healthy "a" must not be listed on its
  // own.
  const std::vector<std::pair<const char*, const char*>> damage = {
      {"an unknown kind", "UPDATE trusted_device SET kind = 'ipad' WHERE uuid = 'b'"},
      {"relay id 0", "UPDATE trusted_device SET relay_devices = '{\"t_abcdefghij\":0}' WHERE uuid = 'b'"},
      {"a negative relay id", "UPDATE trusted_device SET relay_devices = '{\"t_abcdefghij\":-4}' WHERE uuid = 'b'"},
      {"a relay id beyond the signed range",
       "UPDATE trusted_device SET relay_devices = '{\"t_abcdefghij\":9223372036854775808}' WHERE uuid = 'b'"},
      {"a bad team id", "UPDATE trusted_device SET relay_devices = '{\"team\":4}' WHERE uuid = 'b'"},
      {"a relay id as text", "UPDATE trusted_device SET relay_devices = '{\"t_abcdefghij\":\"4\"}' WHERE uuid = 'b'"},
      {"a map that is a list", "UPDATE trusted_device SET relay_devices = '[]' WHERE uuid = 'b'"},
      {"a negative creation time", "UPDATE trusted_device SET created_at = -1 WHERE uuid = 'b'"},
  };
  for (const auto& [label, sql] : damage) {
    // Starts each case from two healthy rows, so the damage of one case cannot explain the failure
    // of the next.
    exec("DELETE FROM trusted_device");
    ASSERT_TRUE(add("a", "A", 1));
    ASSERT_TRUE(add("b", "B", 2));
    // Allows values that a CHECK constraint would stop, and only for this one statement.
    exec("PRAGMA ignore_check_constraints = ON");
    exec(sql);
    exec("PRAGMA ignore_check_constraints = OFF");
    auto all = vault().trusted_devices();
    ASSERT_FALSE(all) << label;
    EXPECT_EQ(all.error(), VaultErrorKind::Storage) << label;
  }
}

TEST_F(TrustedDeviceTest, TheListingOrdersByCreationThenNameThenUuid) {
  // The rows go in as z, y, x, w, the reverse of the expected order, so a listing in order of
  // insertion would fail. The first letter of the uuid serves as tag and gives each device a key
  // of its own.
  for (const auto* uuid : {"z", "y", "x", "w"}) ASSERT_TRUE(add(uuid, "N", static_cast<std::uint8_t>(uuid[0])));
  // With these values "w" comes first by its time 50. The other three share 100, so the name
  // decides and puts "Beta", which is "z", last. "x" and "y" are both "Alpha" and are left to the
  // uuid.
  exec("UPDATE trusted_device SET created_at = 100, name = 'Beta' WHERE uuid = 'z'");
  exec("UPDATE trusted_device SET created_at = 100, name = 'Alpha' WHERE uuid IN ('y', 'x')");
  exec("UPDATE trusted_device SET created_at = 50 WHERE uuid = 'w'");
  auto all = vault().trusted_devices();
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& d : *all) order.push_back(d.uuid);
  EXPECT_EQ(order, (std::vector<std::string>{"w", "x", "y", "z"}));
}

TEST(TrustedDeviceJson, TheHandoffFormKeepsFieldOrderAndWritesKeysAsNumbers) {
  TrustedDevice d;
  d.uuid = "u-1";
  d.name = "Anna's \"iPhone\"";
  d.kind = TrustedDeviceKind::Iphone;
  // Given out of order, but the map sorts by team id, so the text comes out the same every time.
  // The large id is 2^63 - 1 and must be written with all its digits, not rounded as a
  // floating-point number would be.
  d.relay_devices = {{"t_bbbbbbbbbb", 2}, {"t_aaaaaaaaaa", 9223372036854775807ULL}};
  // Two bytes are enough here, since writing JSON does not check the length of a key; 255 shows
  // that bytes are written as unsigned numbers.
  d.sign_key = {4, 255};
  d.created_at = 5;
  d.updated_at = 6;
  d.updated_by = "dev";
  EXPECT_EQ(trusted_device::to_json(d),
            R"({"uuid":"u-1","name":"Anna's \"iPhone\"","kind":"iphone",)"
            R"("relay_devices":{"t_aaaaaaaaaa":9223372036854775807,"t_bbbbbbbbbb":2},)"
            R"("sign_key":[4,255],"answer_key":null,"created_at":5,"updated_at":6,"updated_by":"dev"})");
  // With an answer key present the null becomes a list, and a zero byte inside it is kept.
  d.answer_key = std::vector<std::uint8_t>{4, 0};
  EXPECT_NE(trusted_device::to_json(d).find(R"("answer_key":[4,0],)"), std::string::npos);
}

// Every record operation of the devices, memberships and companion answers Locked on a
// locked vault, after the input checks that come first.
TEST(DeviceRecordsLocked, EveryOperationAnswersLockedAfterItsInputChecks) {
  // A vault of its own, because locking the fixture's vault would get in the way of the other
  // tests.
  testing::TestVault tv;
  Vault& v = tv.vault();
  ASSERT_TRUE(v.lock());
  const auto k = point_key(1);
  // Generic, since the operations return results of many different types and only the error
  // matters here.
  const auto locked = [](const auto& r) { return !r && r.error() == VaultErrorKind::Locked; };
  const auto invalid = [](const auto& r) { return !r && r.error() == VaultErrorKind::InvalidInput; };
  // Every field is valid. With a bad one the answer would be InvalidInput and would say nothing
  // about the lock.
  trusted_device::RelayMembership m;
  m.team_id = "t_abcdefghij";
  m.relay_url = "https://relay.example";
  m.device_id = 1;
  m.public_key = k;
  m.key_pkcs8 = SecretBytes(std::string_view("k"));
  m.purposes = {trusted_device::MembershipPurpose::Questions};

  EXPECT_TRUE(locked(v.trusted_devices()));
  EXPECT_TRUE(locked(v.register_trusted_device("d", "Phone", TrustedDeviceKind::Iphone, k, std::nullopt)));
  // The pairs from here on show the order: the same operation on the same locked vault answers
  // Locked for good input and InvalidInput for bad, so the input is checked first. Callers can
  // thus learn of bad input without unlocking.
  EXPECT_TRUE(invalid(v.register_trusted_device("d_", "Phone", TrustedDeviceKind::Iphone, k, std::nullopt)));
  EXPECT_TRUE(locked(v.remove_trusted_device("d")));
  EXPECT_TRUE(locked(v.trusted_device_by_relay_id("t_abcdefghij", 1)));
  EXPECT_TRUE(locked(v.set_trusted_device_relay_id("d", "t_abcdefghij", 1)));
  EXPECT_TRUE(invalid(v.set_trusted_device_relay_id("d", "t_abcdefghij", 0)));
  EXPECT_TRUE(locked(trusted_device::live_device(v, "d")));
  EXPECT_TRUE(locked(v.relay_membership("t_abcdefghij")));
  EXPECT_TRUE(locked(v.add_relay_membership(m)));
  // Turns the valid membership into a refused one by taking away its only purpose.
  m.purposes.clear();
  EXPECT_TRUE(invalid(v.add_relay_membership(m)));
  // No pin and no alternatives is a valid trust, so this call gets as far as the lock; the next
  // one adds an alternative without a pin and does not.
  EXPECT_TRUE(locked(v.set_membership_trust("t_abcdefghij", std::nullopt, {})));
  EXPECT_TRUE(invalid(v.set_membership_trust("t_abcdefghij", std::nullopt, {"alt"})));
  EXPECT_TRUE(locked(v.set_membership_purposes("t_abcdefghij", {trusted_device::MembershipPurpose::Share})));
  EXPECT_TRUE(locked(v.remove_relay_membership("t_abcdefghij")));
  EXPECT_TRUE(locked(v.item_home(1)));
  EXPECT_TRUE(invalid(v.item_home(0)));
  EXPECT_TRUE(locked(v.relay_device()));
  // Answers Locked even with an empty private key, so the emptiness of the key is not reported
  // ahead of the lock.
  EXPECT_TRUE(locked(v.store_sync_identity("https://relay.example", "t_abcdefghij", 1, k, SecretBytes())));
  EXPECT_TRUE(locked(v.set_account_relay_device("https://relay.example", "t_abcdefghij", 1, k)));
  EXPECT_TRUE(invalid(v.set_account_relay_device("https://relay.example", "t_abcdefghij", 0, k)));
  EXPECT_TRUE(locked(v.remove_relay_device()));
  EXPECT_TRUE(locked(v.companion_setting()));
  EXPECT_TRUE(locked(v.companion_devices()));
  EXPECT_TRUE(locked(v.companion_device("0123456789abcdef0123456789abcdef")));
  EXPECT_TRUE(locked(v.companion_device_keys("0123456789abcdef0123456789abcdef")));
  EXPECT_TRUE(locked(v.remove_companion_device("0123456789abcdef0123456789abcdef")));
  EXPECT_TRUE(locked(v.companion_certificate()));
  EXPECT_TRUE(locked(v.reset_companion_pairing()));
}

}  // namespace
}  // namespace tovrel::vault

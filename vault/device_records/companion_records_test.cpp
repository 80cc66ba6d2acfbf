/*
 * Checks how the vault stores the companion's listener setting, its certificate and its paired
 * iPhones. Read tests write rows straight into the tables with SQL, then read them back through
 * the Vault methods, so even values the tables would refuse can be tried. Pairing tests go through
 * add_companion_device instead, with a consent built in the test in place of a real owner proof.
 * The fixture empties the companion tables and resets the setting before each of its tests; the
 * tests that need an untouched or a locked vault make their own.
 */
#include "vault/device_records/companion_records.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

// Both ids pass valid_device_id, and kPhone sorts before kOther; the listing test relies on that
// order.
const std::string kPhone = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Different tags give different keys, so a request key and an approval key that were swapped or
// mixed up would show in a comparison.
const auto point = [](std::uint8_t tag) { return testing::point_key(tag); };

class CompanionRecordsTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // REPLACE rather than UPDATE, because a test may have deleted the setting row. Loops over
    // cases also call SetUp by hand to start each case from this state.
    exec("DELETE FROM companion_device; DELETE FROM companion_certificate;"
         "INSERT OR REPLACE INTO companion_setting (id, enabled, port) VALUES (1, 0, 48620)");
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
  // Inserts the row directly, so no consent, name check or device limit applies and the test picks
  // both times itself.
  void pair(const std::string& id, std::int64_t paired_at, std::optional<std::int64_t> seen = std::nullopt) {
    auto stmt = conn().prepare(
        "INSERT INTO companion_device (device_id, name, request_key, approval_key, paired_at, last_seen_at) "
        "VALUES (?1, 'iPhone', ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, id).bind_blob(2, point(1)).bind_blob(3, point(2)).bind(4, paired_at).bind(5, seen);
    ASSERT_TRUE(stmt->run());
  }
  // Two bytes each are enough for the certificate and its key, because the plain read hands back
  // the stored bytes without parsing them.
  void add_certificate() {
    exec("INSERT INTO companion_certificate (id, cert_der, key_pkcs8, created_at) VALUES (1, x'3082', x'0102', 5)");
  }
  // The table name is joined into the SQL because SQLite cannot bind identifiers; pass literals
  // only.
  std::int64_t count(const char* table) {
    return query_int(conn(), std::string("SELECT count(*) FROM ") + table);
  }
};

// Uses its own vault, since the fixture's SetUp writes the setting row and would hide what a new
// vault starts with.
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
  // An unknown id is a successful read with an empty optional, not an error. The second id is
  // kPhone in capitals, so the match must be case-sensitive.
  for (const std::string& unknown : {kOther, std::string("0123456789ABCDEF0123456789ABCDEF"), std::string()}) {
    auto none = vault().companion_device_keys(unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << unknown;
  }
}

TEST_F(CompanionRecordsTest, DevicesAreListedByPairingTimeThenId) {
  // Inserted in the reverse of the expected order: 50 comes first, and the tie at 100 is settled
  // by id, "0123..." before "fedc...".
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
    SetUp();
    pair(kPhone, 100, 100);
    // Lets SQLite store the out-of-range values; it is switched off again after the update so that
    // later statements meet the table's checks as usual.
    exec("PRAGMA ignore_check_constraints = ON");
    exec(c.sql);
    exec("PRAGMA ignore_check_constraints = OFF");
    if (c.on_setting) {
      EXPECT_EQ(vault().companion_setting().error(), VaultErrorKind::Storage) << c.label;
    } else {
      // One bad row fails the whole list instead of being left out of it.
      EXPECT_EQ(vault().companion_devices().error(), VaultErrorKind::Storage) << c.label;
      EXPECT_EQ(vault().companion_device(kPhone).error(), VaultErrorKind::Storage) << c.label;
    }
  }
}

TEST_F(CompanionRecordsTest, OnlyAStoredOneTurnsTheListenerOn) {
  exec("PRAGMA ignore_check_constraints = ON");
  // 2 and -1 would pass a plain non-zero test, and 1.5 would become 1 if SQLite converted it to an
  // integer; all three must read as off.
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"2", false}, {"1.5", false}, {"0", false}, {"-1", false}}) {
    exec(("UPDATE companion_setting SET enabled = " + std::string(value)).c_str());
    EXPECT_EQ(vault().companion_setting()->enabled, on) << value;
  }
  exec("PRAGMA ignore_check_constraints = OFF");
}

TEST_F(CompanionRecordsTest, RemovingAnUnknownDeviceIsNoError) {
  pair(kPhone, 100);
  // The returned bool says whether a row was removed, so an unknown id gives false inside a
  // successful result.
  EXPECT_FALSE(*vault().remove_companion_device(kOther));
  EXPECT_TRUE(*vault().remove_companion_device(kPhone));
  EXPECT_EQ(count("companion_device"), 0);
}

TEST_F(CompanionRecordsTest, ResetAdoptionAndRestoreEachForgetPairingsTheirOwnWay) {
  struct Case {
    const char* label;
    // Takes both the vault and its connection, because the reset is a Vault method while the other
    // two work on a bare connection.
    std::function<Status(Vault&, sql::Connection&)> run;
    CompanionSetting after;
  };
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
    // Both values differ from the defaults, so the three outcomes can be told apart: reset leaves
    // on/50000, adoption gives off/48620, restore gives off/50000.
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
  EXPECT_EQ(std::vector<std::uint8_t>((*cert)->key_pkcs8.bytes().begin(), (*cert)->key_pkcs8.bytes().end()),
            (std::vector<std::uint8_t>{1, 2}));
}

using companion::AddDeviceError;
using companion::ConsentRefusal;
using companion::PairingConsent;
using companion::PairingRequest;

// A proof for exactly `request` made in the unlocked period `epoch`; `age_refusal` plays
// a proof that has gone stale.
PairingConsent consent_for(PairingRequest request, Epoch epoch, bool stale = false) {
  // The order decides which refusal is reported when several apply: first the request, compared by
  // id, name and both keys, then the epoch, then the age. The lambda owns its copy of the request,
  // so the consent can outlive the caller's.
  return PairingConsent([request = std::move(request), epoch, stale](const PairingRequest& asked,
                                                                    const Epoch& now) -> std::expected<void, ConsentRefusal> {
    if (!(asked == request)) return std::unexpected(ConsentRefusal::OtherAction);
    if (now != epoch) return std::unexpected(ConsentRefusal::SessionChanged);
    if (stale) return std::unexpected(ConsentRefusal::TooOld);
    return {};
  });
}

PairingRequest phone(const std::string& id, std::string name = "Ada's iPhone") {
  return PairingRequest{id, std::move(name), point(1), point(2)};
}

class CompanionPairingTest : public CompanionRecordsTest {
 protected:
  // Takes the consent apart from the request, so a test can pair with a proof that does not match.
  Expected<CompanionDevice, AddDeviceError> add(const PairingRequest& r, PairingConsent consent) {
    return vault().add_companion_device(std::move(consent), r.device_id, r.name, r.request_key, r.approval_key);
  }
  // The consent covers this very request in the current epoch, so a refusal seen through this
  // overload comes from the vault's other checks.
  Expected<CompanionDevice, AddDeviceError> add(const PairingRequest& r) { return add(r, consent_for(r, vault().epoch())); }
};

TEST_F(CompanionPairingTest, AConfirmedPairingIsStoredWithItsKeys) {
  auto added = add(phone(kPhone));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->device_id, kPhone);
  EXPECT_FALSE(added->last_seen_at);
  EXPECT_EQ(**vault().companion_device_keys(kPhone), (DeviceKeys{point(1), point(2)}));
  // True means a paired device had its last-seen time updated; the unknown id further down gives
  // false rather than an error.
  EXPECT_EQ(vault().touch_companion_device(kPhone, 1234), true);
  EXPECT_EQ((*vault().companion_device(kPhone))->last_seen_at, 1234u);
  EXPECT_EQ(add(phone(kPhone)).error().message(), "This iPhone is already paired. Nothing was paired.");
  EXPECT_EQ(vault().touch_companion_device(std::string(32, 'e'), 1234), false);
}

TEST_F(CompanionPairingTest, TheProofMustCoverExactlyThisPairing) {
  const PairingRequest r = phone(kPhone);
  // Each altered copy differs from the request in a single field, which shows that the approval
  // key and the name are both part of what the proof covers.
  PairingRequest other_key = r;
  other_key.approval_key = point(3);
  PairingRequest other_name = r;
  other_name.name = "Someone else";
  EXPECT_EQ(add(r, consent_for(other_key, vault().epoch())).error(), AddDeviceError::of(AddDeviceError::Kind::OtherAction));
  EXPECT_EQ(add(r, consent_for(other_name, vault().epoch())).error().message(),
            "The owner check was for another action. Tovrel did nothing.");
  Epoch earlier = vault().epoch();
  // Flipping one bit is enough to make an epoch that is not the current one.
  earlier[0] ^= 1;
  EXPECT_EQ(add(r, consent_for(r, earlier)).error().message(),
            "The vault was locked after the owner check. Confirm again. Tovrel did nothing.");
  EXPECT_EQ(add(r, consent_for(r, vault().epoch(), true)).error().message(),
            "The owner check is too old. Confirm again. Tovrel did nothing.");
  EXPECT_EQ(count("companion_device"), 0);
}

TEST_F(CompanionPairingTest, DeviceDataIsChecked) {
  // Each entry breaks one rule. Keys of 64 and 66 bytes sit on either side of 65, and the third
  // key has the right length, so it is refused for its 0x02 alone. The name ending in a space is
  // 39 + 1 = 40 characters long, so the space and not the length is at fault.
  const std::vector<PairingRequest> bad = {
      PairingRequest{kPhone, "Ada", testing::point_key(1, 64), point(2)},
      PairingRequest{kPhone, "Ada", point(1), testing::point_key(2, 66)},
      PairingRequest{kPhone, "Ada", testing::point_key(1, 65, 0x02), point(2)},
      PairingRequest{kPhone, std::string(39, 'a') + " ", point(1), point(2)},
      PairingRequest{kPhone, std::string(41, 'a'), point(1), point(2)},
      PairingRequest{kPhone, "", point(1), point(2)},
      PairingRequest{kPhone, "tab\tname", point(1), point(2)},
      PairingRequest{"0123456789ABCDEF0123456789abcdef", "Ada", point(1), point(2)},
  };
  for (const PairingRequest& r : bad) {
    EXPECT_EQ(add(r).error().message(), "The device data is not valid. Nothing was paired.") << r.name;
  }
  EXPECT_TRUE(add(PairingRequest{kPhone, std::string(40, 'a'), point(1), point(2)}));
  // The name is 1 + 1 + 38 = 40 characters but 41 bytes, as ä takes two bytes in UTF-8; the limit
  // counts characters.
  EXPECT_TRUE(add(PairingRequest{kOther, "i\xc3\xa4" + std::string(38, 'b'), point(1), point(2)}));
}

TEST_F(CompanionPairingTest, AtMostFiveDevicesAndAKnownIdIsReportedFirst) {
  // Pads each number to 32 lowercase hex digits, which makes valid ids distinct from kPhone.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(add(phone(fmt::format("{:032x}", i + 1))));
  EXPECT_EQ(add(phone(kPhone)).error().message(),
            "Tovrel pairs at most 5 devices. Remove one first. Nothing was paired.");
  // The store is full here too, so the check for a known id must come before the count.
  EXPECT_EQ(add(phone(fmt::format("{:032x}", 1))).error().kind(), AddDeviceError::Kind::AlreadyPaired);
  EXPECT_EQ(count("companion_device"), 5);
}

TEST(CompanionPairing, ALockedVaultIsReportedBeforeTheProof) {
  // Locks a vault of its own, because the fixture's tests need theirs open.
  testing::TestVault tv;
  ASSERT_TRUE(tv.vault().lock());
  const PairingRequest r = phone(kPhone);
  Epoch wrong{};
  auto added = tv.vault().add_companion_device(consent_for(r, wrong), r.device_id, r.name, r.request_key, r.approval_key);
  EXPECT_EQ(added.error().message(), "The vault is locked. Nothing was paired.");
  EXPECT_EQ(tv.vault().ensure_companion_certificate().error(), VaultErrorKind::Locked);
}

TEST_F(CompanionRecordsTest, TheCertificateIsMadeOnceAndReadByOpenSsl) {
  auto made = vault().ensure_companion_certificate();
  ASSERT_TRUE(made) << made.error();
  auto again = vault().ensure_companion_certificate();
  ASSERT_TRUE(again);
  // The second call must return the stored certificate; one made anew would have different bytes.
  EXPECT_EQ(again->cert_der, made->cert_der);
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
  const unsigned char* p = made->cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->cert_der.size()));
  ASSERT_NE(cert, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Tovrel companion");
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Tovrel");
  EXPECT_EQ(X509_check_host(cert, "tovrel-companion.local", 0, 0, nullptr), 1);
  // Equality, not a bit test: no other usage may be set, and a missing extension, which OpenSSL
  // reports as all bits set, fails as well.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed
  // Valid from one day back for 7,300 days.
  const std::time_t now = std::time(nullptr);
  int days = 0;
  int secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  // One day back plus 7,300 days ahead.
  EXPECT_EQ(days, 7301);
  // With the check below, this holds the start to within 5 seconds of exactly one day ago.
  // X509_cmp_time returns 0 on error, which fails both comparisons.
  std::time_t day_ago = now - 86400 - 5;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert), &day_ago), 0);
  std::time_t day_ago_late = now - 86400 + 5;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &day_ago_late), 0);
  // The public key and the times read above belong to the certificate, so it is freed only after
  // their last use.
  X509_free(cert);
  // A reset makes the next start make another certificate.
  ASSERT_TRUE(vault().reset_companion_pairing());
  auto fresh = vault().ensure_companion_certificate();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->cert_der, made->cert_der);
}

TEST_F(CompanionRecordsTest, TheListenerSwitch) {
  // The fixture starts with the listener off, so switching it on first proves that the call
  // changes the stored value.
  ASSERT_TRUE(vault().set_companion_enabled(true));
  EXPECT_TRUE(vault().companion_setting()->enabled);
  ASSERT_TRUE(vault().set_companion_enabled(false));
  EXPECT_FALSE(vault().companion_setting()->enabled);
}

}  // namespace
}  // namespace tovrel::vault

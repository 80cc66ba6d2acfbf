/*
 * Runs the copy operations on real files beside a temporary test vault. Most tests write a copy,
 * then open it with its passphrase or inspect it and compare rows, digests and identity with the
 * source vault. The refusal tests also look at what is left behind: an existing file keeps its
 * content and a blocked write creates nothing. The last test adopts a copy and compares the new
 * vault with the one it came from.
 */
#include "vault/sync_copies/copies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vault/merge/record_digest.hpp"
#include "vault/storage/keying.hpp"
#include "vault/sync_copies/strip.hpp"
#include "vault/testing/sync_fixture.hpp"

namespace tovrel::vault::sync {
namespace {

using testing::conn_of;
using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;

TEST(DeviceName, IsTrimmedFreedOfControlsAndCutAtACharacterWithin64Bytes) {
  EXPECT_EQ(clean_device_name(std::string(70, 'a')), std::string(64, 'a'));
  // "é" is two bytes: the 63 letters leave one byte, too few for it.
  EXPECT_EQ(clean_device_name(std::string(63, 'a') + "\xc3\xa9" + "z"), std::string(63, 'a'));
  // Two rules at once: the outer spaces are trimmed and the control character U+0007 inside is
  // dropped.
  EXPECT_EQ(clean_device_name("  Mac\x07 "), "Mac");
  // The literal is split because a hex escape takes in all following hex digits; unsplit, the "c"
  // would become part of the escape.
  EXPECT_EQ(clean_device_name("Ma\xc2\x85" "c"), "Mac");  // U+0085
  EXPECT_EQ(clean_device_name(" \t "), "");
}

// The copies go into the test vault's own directory. dir_ is computed from tv_, so tv_ must stay
// declared first.
class CopiesTest : public ::testing::Test {
 protected:
  testing::TestVault tv_;
  std::filesystem::path dir_ = tv_.path().parent_path();
};

// The two names differ as written but clean to the same "Mac", so device and peer rows can be
// compared with one value.
TEST_F(CopiesTest, EachCopyRaisesTheGenerationAndCarriesIt) {
  auto first = tv_.vault().write_sync_copy(dir_ / "1.tovrel", "  Mac\x07 ");
  auto second = tv_.vault().write_sync_copy(dir_ / "2.tovrel", "Mac");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->identity.generation, 1);
  EXPECT_EQ(second->identity.generation, 2);
  EXPECT_EQ(first->identity.pushed_by, "Mac");
  EXPECT_EQ(tv_.vault().sync_identity()->generation, 2);
  EXPECT_EQ(query_text(tv_.conn(), "SELECT device_name FROM sync_device"), "Mac");
  // The second push updates the device's peer row and adds no other.
  EXPECT_EQ(query_int(tv_.conn(), "SELECT count(*) FROM sync_peer WHERE name = 'Mac'"), 1);
  auto inspected = Vault::inspect_sync_copy_schema(dir_ / "2.tovrel", kTestPassphrase);
  ASSERT_TRUE(inspected) << inspected.error();
  // What inspection reads from the file equals what the write returned, including the generation.
  EXPECT_EQ(inspected->identity, second->identity);
  EXPECT_EQ(inspected->schema_version, 34);
}

TEST_F(CopiesTest, TheCopyHoldsNoDeviceLocalRowsAndIsSealedByItsDigest) {
  testing::add_custom(tv_.vault(), "Mail");
  // Sets up state that must not travel: a reveal event and a token lifetime of 7 days. The checks
  // below find the event gone and the lifetime at 30.
  ASSERT_TRUE(tv_.vault().record_revealed(testing::id_of(tv_.vault(), "Mail"), "host"));
  ASSERT_TRUE(tv_.conn().exec("UPDATE vault_meta SET token_lifetime_days = 7"));
  const auto path = dir_ / "c.tovrel";
  auto copy = tv_.vault().write_sync_copy(path, "A");
  ASSERT_TRUE(copy) << copy.error();
  auto conn = open_configured(path, sql::OpenMode::ReadOnly);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(apply_key(*conn, kTestPassphrase));
  for (std::string_view table : kDeviceLocalTables) {
    const std::int64_t rows = query_int(*conn, fmt::format("SELECT count(*) FROM {}", table));
    // companion_setting is the one device-local table that keeps a row in the copy; the line after
    // the loop checks that this row is disabled.
    EXPECT_EQ(rows, table == "companion_setting" ? 1 : 0) << table;
  }
  EXPECT_EQ(query_text(*conn, "SELECT enabled || ',' || port FROM companion_setting WHERE id = 1"), "0,48620");
  EXPECT_EQ(query_int(*conn, "SELECT token_lifetime_days FROM vault_meta"), 30);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM item_event WHERE kind = 'revealed' OR uuid IS NULL"), 0);
  // The creation event is still there, so stripping picks out events and does not clear the whole
  // history.
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM item_event WHERE kind = 'created'"), 1);
  auto row = read_sync_row(*conn, Schema::Main);
  auto digest = content_digest(*conn, Schema::Main);
  ASSERT_TRUE(row && digest);
  ASSERT_TRUE(row->content_digest);
  // The digest is recomputed while the stored one is already in the row and still matches, so the
  // stored value cannot be part of its own input.
  EXPECT_EQ(*row->content_digest, std::vector<std::uint8_t>(digest->begin(), digest->end()));
  auto records = merge::sync_content_digest(*conn, Schema::Main, 34);
  EXPECT_EQ(*records, copy->record_digest);
  // The copy's record digest is the vault's: stripping drops only local data.
  EXPECT_EQ(copy->record_digest, testing::record_digest(tv_.vault()));
  // Closed before the file is read as raw bytes, so that the hash below covers the finished file
  // as it lies on disk.
  ASSERT_TRUE(conn->close());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copy->file_sha256, crypto::sha256(crypto::view(bytes)));
}

TEST_F(CopiesTest, AnExistingTargetOrACompanionFileStopsTheWrite) {
  const auto existing = dir_ / "there.tovrel";
  { std::ofstream(existing) << "keep"; }
  auto refused = tv_.vault().write_sync_copy(existing, "A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VaultErrorKind::AlreadyExists);
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

  auto wal = tv_.path();
  // The "-wal" file is empty: its mere presence beside the vault blocks the write.
  wal += "-wal";
  { std::ofstream(wal) << ""; }
  auto blocked = tv_.vault().write_sync_copy(dir_ / "new.tovrel", "A");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), VaultErrorKind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.tovrel"));
  // Still 0, because the companion check comes before the push is recorded.
  EXPECT_EQ(tv_.vault().sync_identity()->generation, 0);
  std::filesystem::remove(wal);
}

TEST_F(CopiesTest, InspectionRefusesBadPassphrasesLinksAndAlteredCopies) {
  const auto path = dir_ / "c.tovrel";
  ASSERT_TRUE(tv_.vault().write_sync_copy(path, "A"));
  // The last passphrase is given an explicit length of 3; without it the view would end at the NUL
  // byte and hold just "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("x'00'"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(Vault::inspect_sync_copy_schema(path, bad).error(), VaultErrorKind::InvalidInput);
  }
  EXPECT_EQ(Vault::inspect_sync_copy_schema(path, std::string(1025, 'p')).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(Vault::inspect_sync_copy_schema(dir_ / "missing", kTestPassphrase).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(Vault::inspect_sync_copy_schema(path, "not the passphrase").error(), VaultErrorKind::WrongKeyOrCorrupt);
  const auto link = dir_ / "link.tovrel";
  // A hard link raises the file's link count to 2, so even the original name is refused. Removing
  // it brings the count back to 1, which the checks below need to get past the path check.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(Vault::inspect_sync_copy_schema(path, kTestPassphrase).error(), VaultErrorKind::InvalidInput);
  std::filesystem::remove(link);
  {
    // A changed row no longer matches the sealed digest; so does a missing digest once written.
    auto conn = open_configured(path, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, kTestPassphrase));
    ASSERT_TRUE(conn->exec("UPDATE vault_meta SET token_lifetime_days = 31"));
    ASSERT_TRUE(conn->close());
  }
  EXPECT_EQ(Vault::inspect_sync_copy_schema(path, kTestPassphrase).error(), VaultErrorKind::WrongKeyOrCorrupt);
  {
    auto conn = open_configured(path, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, kTestPassphrase));
    // The lifetime is put back to 30 first, so that the missing digest is the only reason left for
    // the refusal.
    ASSERT_TRUE(conn->exec("UPDATE vault_meta SET token_lifetime_days = 30; UPDATE sync_meta SET content_digest = NULL"));
    ASSERT_TRUE(conn->close());
  }
  EXPECT_EQ(Vault::inspect_sync_copy_schema(path, kTestPassphrase).error(), VaultErrorKind::WrongKeyOrCorrupt);
}

TEST_F(CopiesTest, AnAdoptedCopyIsThisDevicesOwnVault) {
  testing::add_custom(tv_.vault(), "Mail");
  // The UPDATE clears the uuid once more, so the item has none even if the insert gave it one.
  ASSERT_TRUE(tv_.conn().exec("INSERT INTO item (title, kind, notes, revision, uuid) VALUES ('old', 'custom', '', 1, NULL);"
                              "UPDATE item SET uuid = NULL WHERE title = 'old'"));
  const auto path = dir_ / "c.tovrel";
  auto copy = tv_.vault().write_sync_copy(path, "A");
  ASSERT_TRUE(copy);
  auto adopted = Vault::adopt_sync_copy(path, dir_ / "b.db", kTestPassphrase);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE(adopted->vault.is_locked());
  EXPECT_EQ(adopted->identity, copy->identity);
  // Adopting gives the file a new device and rebuilt stamps, and the record digest stays equal all
  // the same.
  EXPECT_EQ(adopted->record_digest, copy->record_digest);
  EXPECT_EQ(adopted->schema_version, 34);
  // The adopted vault comes back locked; it has to be unlocked before its connection can be
  // queried.
  ASSERT_TRUE(adopted->vault.unlock(kTestPassphrase));
  auto& b = conn_of(adopted->vault);
  EXPECT_NE(query_text(b, "SELECT device_id FROM sync_device"), query_text(tv_.conn(), "SELECT device_id FROM sync_device"));
  // Nothing was deleted in this test, so there are no tombstones to add stamps and the two counts
  // must agree.
  EXPECT_EQ(query_int(b, "SELECT count(*) FROM sync_stamp"), query_int(b, "SELECT count(*) FROM item WHERE uuid IS NOT NULL"));
  // Device ids differ but the vault id is shared; it is what marks both files as the same vault
  // when a passphrase is taken from a copy.
  EXPECT_EQ(adopted->vault.sync_identity()->vault_id, tv_.vault().sync_identity()->vault_id);
  // Adopting onto an existing file is refused.
  EXPECT_EQ(Vault::adopt_sync_copy(path, dir_ / "b.db", kTestPassphrase).error(), VaultErrorKind::AlreadyExists);
}

}  // namespace
}  // namespace tovrel::vault::sync

/*
 * Tests the sync row checks, the content digest, the file routines and the inspection of a copy.
 * Digest tests compare databases that differ in one respect, and the row tests damage a stored row
 * and expect Storage. The InspectOpenCopy fixture works on a real encrypted file: each helper
 * opens its own connection, so a change is written and closed before the next inspection reads it.
 */
#include "vault/sync_copies/sync_meta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/unique_fd.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/keying.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::sync {
namespace {

using testing::query_int;

// Throws instead of using an assertion, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
crypto::Sha256Digest digest_of(sql::Connection& c) {
  auto d = content_digest(c, Schema::Main);
  if (!d) throw std::runtime_error("digest");
  return *d;
}

// These databases have no sync_meta table; content_digest does not need one.
sql::Connection memory_with(const char* sql) {
  auto c = sql::Connection::open_memory();
  if (!c || !c->exec(sql)) throw std::runtime_error("memory db");
  return std::move(*c);
}

TEST(SyncRow, ANewVaultHasAFreshVersion4IdAndNothingPushed) {
  testing::TestVault tv;
  auto row = read_sync_row(tv.conn(), Schema::Main);
  ASSERT_TRUE(row);
  const auto& id = row->identity.vault_id;
  EXPECT_TRUE(is_canonical_vault_id(id));
  // Index 14 opens the third group and holds the UUID version; index 19 opens the fourth and holds
  // the variant, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_EQ(row->identity.generation, 0);
  EXPECT_EQ(row->identity.pushed_by, "");
  EXPECT_FALSE(row->identity.pushed_at);
  EXPECT_FALSE(row->content_digest);

  const std::string good = id;
  std::string upper = good;
  upper[0] = 'A';
  upper[1] = 'B';
  // One id has capitals at the right length, one has 35 characters and one has 37.
  for (const std::string& bad : {upper, good.substr(1), good + "0"}) {
    ASSERT_TRUE(tv.conn().exec(("UPDATE sync_meta SET vault_id = '" + bad + "'").c_str()));
    EXPECT_EQ(read_sync_row(tv.conn(), Schema::Main).error(), VaultErrorKind::Storage) << bad;
  }
  // The good id is put back so that the negative time is the only thing wrong with the row.
  ASSERT_TRUE(tv.conn().exec(("UPDATE sync_meta SET vault_id = '" + good + "', pushed_at = -1").c_str()));
  EXPECT_EQ(read_sync_row(tv.conn(), Schema::Main).error(), VaultErrorKind::Storage);
}

TEST(ContentDigest, CoversEverythingButTheSyncMetaRows) {
  testing::TestVault tv;
  testing::add_custom(tv.vault(), "Mail");
  auto& c = tv.conn();
  const auto base = digest_of(c);
  ASSERT_TRUE(c.exec("UPDATE sync_meta SET generation = 9, pushed_by = 'x', pushed_at = 5, content_digest = x'00'"));
  EXPECT_EQ(digest_of(c), base);
  ASSERT_TRUE(c.exec("UPDATE item SET notes = 'n'"));
  const auto edited = digest_of(c);
  EXPECT_NE(edited, base);
  // No row changes here; the new schema entry alone must alter the digest.
  ASSERT_TRUE(c.exec("CREATE INDEX extra ON item(notes)"));
  EXPECT_NE(digest_of(c), edited);
}

TEST(ContentDigest, RowOrderAndValueTypesCount) {
  // Both tables hold the same two values, but rowids 1 and 2 are swapped.
  auto ab = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES ('x'); INSERT INTO t VALUES ('y');");
  auto ba = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES ('y'); INSERT INTO t VALUES ('x');");
  EXPECT_NE(digest_of(ab), digest_of(ba));
  auto null_value = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES (NULL);");
  auto empty_text = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES ('');");
  EXPECT_NE(digest_of(null_value), digest_of(empty_text));
  // The column has no declared type, so SQLite keeps '1' as text and the two values differ by tag.
  auto one = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  auto one_text = memory_with("CREATE TABLE t (a); INSERT INTO t VALUES ('1');");
  EXPECT_NE(digest_of(one), digest_of(one_text));
}

TEST(SyncFiles, HexAndFileHashing) {
  const std::array<std::uint8_t, 2> bytes{0x00, 0xAB};
  EXPECT_EQ(to_hex(bytes), "00ab");
  tovrel::testing::TempDir dir;
  const auto path = dir.path() / "f";
  { std::ofstream(path, std::ios::binary) << std::string(70000, 'z'); }
  // 70000 bytes exceed the 65536-byte buffer, so hashing and copying both need a second chunk of
  // 4464 bytes.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  // Starting at the end shows that hash_open_file rewinds by itself.
  ASSERT_GE(::lseek(fd.get(), 0, SEEK_END), 0);
  auto hashed = hash_open_file(fd.get());
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, crypto::sha256(crypto::view(std::string(70000, 'z'))));
  const auto target = dir.path() / "g";
  files::UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  // copy_hashing reads from the current position, which the hashing above left at the end.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto copied = copy_hashing(fd.get(), out.get());
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, *hashed);
  EXPECT_EQ(std::filesystem::file_size(target), 70000u);
}

class InspectOpenCopy : public ::testing::Test {
 protected:
  Result<CopyInfo> inspect() {
    auto conn = open_configured(path_, sql::OpenMode::ReadOnly);
    if (!conn) return std::unexpected(conn.error());
    return inspect_open_copy(*conn, testing::kTestPassphrase);
  }
  void change(const std::string& sql) {
    auto conn = open_configured(path_, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, testing::kTestPassphrase));
    ASSERT_TRUE(conn->exec(sql.c_str())) << sql;
    ASSERT_TRUE(conn->close());
  }
  // Computes the digest without inspecting the file, so it also works while the stored digest is
  // absent or wrong.
  std::vector<std::uint8_t> digest() {
    auto conn = open_configured(path_, sql::OpenMode::ReadOnly);
    if (!conn || !apply_key(*conn, testing::kTestPassphrase)) throw std::runtime_error("open");
    auto d = digest_of(*conn);
    return {d.begin(), d.end()};
  }
  // Must stay declared before path_, whose initializer uses it.
  tovrel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "copy.db";
};

TEST_F(InspectOpenCopy, ANeverPushedFileNeedsNoDigestButAPushedOneDoes) {
  testing::create_file_at_version(path_, 34);
  auto fresh = inspect();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->schema_version, 34);
  // A generation above 0 marks the file as written, and the missing digest then counts as damage.
  change("UPDATE sync_meta SET generation = 1");
  EXPECT_EQ(inspect().error(), VaultErrorKind::WrongKeyOrCorrupt);
  const auto d = digest();
  // Storing the digest leaves it valid, since the rows of sync_meta are not covered.
  change("UPDATE sync_meta SET content_digest = x'" + to_hex(d) + "'");
  EXPECT_TRUE(inspect());
  // A correct prefix of 31 bytes must fail, and so must the full 32 bytes with one more appended.
  change("UPDATE sync_meta SET content_digest = x'" + to_hex(std::span(d).first(31)) + "'");
  EXPECT_EQ(inspect().error(), VaultErrorKind::WrongKeyOrCorrupt);
  change("UPDATE sync_meta SET content_digest = x'" + to_hex(d) + "00'");
  EXPECT_EQ(inspect().error(), VaultErrorKind::WrongKeyOrCorrupt);
}

TEST_F(InspectOpenCopy, AFileOlderThanTheSyncColumnsIsNotACopy) {
  // 15 is one below kOldestCopySchema, the nearest version that must be refused.
  testing::create_file_at_version(path_, 15);
  EXPECT_EQ(inspect().error(), VaultErrorKind::UnsupportedSchema);
}

}  // namespace
}  // namespace tovrel::vault::sync

/*
 * Checks the two rows of vault_secret behind owner questions: the question key and the relay team
 * id. The tests go through the vault's calls and then read the raw row, because the time stamp and
 * the writer matter as much as the value. Rows that the vault would not write itself, such as a
 * key of the wrong size or a stamp far ahead of the clock, are planted with SQL. The vault is
 * shared between tests, so each test starts by deleting both rows, and a test that changes other
 * state puts it back.
 */
#include "vault/device_records/question_keys.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

class QuestionRows : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn().exec("DELETE FROM vault_secret WHERE name IN ('question-key-v1', 'questions-team-v1')"));
  }
  // Writes straight to the table, past the size check and the stamping of the vault's own writes,
  // so a test can choose any value and time.
  void put_row(std::string_view name, std::span<const std::uint8_t> value, std::int64_t updated_at) {
    auto stmt = conn().prepare(
        "INSERT OR REPLACE INTO vault_secret (name, value, updated_at, updated_by) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(stmt);
    stmt->bind(1, name).bind_blob(2, value).bind(3, updated_at);
    ASSERT_TRUE(stmt->run());
  }
  std::int64_t key_time() { return query_int(conn(), "SELECT updated_at FROM vault_secret WHERE name='question-key-v1'"); }
  std::int64_t team_time() {
    return query_int(conn(), "SELECT updated_at FROM vault_secret WHERE name='questions-team-v1'");
  }
};

TEST_F(QuestionRows, KeyIsMadeOnceAndHandedOverWithItsStamp) {
  auto none = vault().question_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(vault().question_key_for_handoff().error(), VaultErrorKind::NotFound);

  auto made = vault().ensure_question_key();
  ASSERT_TRUE(made);
  const std::int64_t stamped = key_time();
  // The second call finds the stored key and returns it without a write, so both the bytes and the
  // stamp stay the same.
  auto again = vault().ensure_question_key();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::ranges::equal(again->bytes(), made->bytes()));
  EXPECT_EQ(key_time(), stamped);

  auto read = vault().question_key();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->key_id(), made->key_id());
  // Works out the id apart from key_id(): the first 8 digest bytes give 16 hex characters.
  const auto digest = crypto::sha256(made->bytes());
  EXPECT_EQ(made->key_id(), codec::hex_encode(std::span(digest).first(8)));

  auto handoff = vault().question_key_for_handoff();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->updated_at, stamped);
  EXPECT_EQ(handoff->updated_by, query_text(conn(), "SELECT device_id FROM sync_device WHERE id = 1"));
}

TEST_F(QuestionRows, KeyRowOfTheWrongSizeIsAStorageFailure) {
  // One byte below and one byte above the 32 that a key must have.
  for (std::size_t size : {31u, 33u}) {
    const std::vector<std::uint8_t> value(size, 7);
    put_row(questions::kKeyRow, value, 5);
    EXPECT_EQ(vault().question_key().error(), VaultErrorKind::Storage) << size;
    EXPECT_EQ(vault().ensure_question_key().error(), VaultErrorKind::Storage) << size;
    EXPECT_EQ(vault().question_key_for_handoff().error(), VaultErrorKind::Storage) << size;
    // Rotation reads the old row for its time before it makes a key, so a malformed row stops it
    // too and is not replaced.
    EXPECT_EQ(vault().rotate_question_key().error(), VaultErrorKind::Storage) << size;
    // The unchanged length shows that none of the four failed calls wrote to the row.
    EXPECT_EQ(query_int(conn(), "SELECT length(value) FROM vault_secret WHERE name='question-key-v1'"),
              static_cast<std::int64_t>(size));
  }
}

TEST_F(QuestionRows, RotationIsStampedAfterTheOldKeyEvenWhenTheClockIsBehind) {
  auto first = vault().rotate_question_key();  // no key yet: makes one
  ASSERT_TRUE(first);
  EXPECT_GT(key_time(), 0);

  // In milliseconds this lies more than 35,000 years after 1970, so the stamp must come from the
  // old row and not from the clock.
  const std::int64_t future = std::int64_t{1} << 50;  // far beyond the clock
  const std::vector<std::uint8_t> old(32, 1);
  put_row(questions::kKeyRow, old, future);
  auto rotated = vault().rotate_question_key();
  ASSERT_TRUE(rotated);
  // The larger of the current time and 2^50 + 1 is taken, which here is 2^50 + 1.
  EXPECT_EQ(key_time(), future + 1);
  EXPECT_FALSE(std::ranges::equal(rotated->bytes(), old));
  EXPECT_TRUE(std::ranges::equal((*vault().question_key())->bytes(), rotated->bytes()));
}

TEST_F(QuestionRows, TeamIsValidatedAndWrittenOnlyWhenItChanges) {
  EXPECT_FALSE(*vault().questions_team());
  // In turn: upper case, too short, wrong prefix, a character outside a-z and 0-9 at the right
  // length, and empty.
  for (std::string_view bad : {"T_ABCDEFGHIJ", "t_abc", "x_abcdefghij", "t_abcdefghi!", ""}) {
    EXPECT_EQ(vault().set_questions_team(bad).error(), VaultErrorKind::InvalidInput) << bad;
  }
  ASSERT_TRUE(vault().set_questions_team("t_abcdefghij"));
  EXPECT_EQ(*vault().questions_team(), "t_abcdefghij");
  const std::int64_t stamped = team_time();
  ASSERT_TRUE(vault().set_questions_team("t_abcdefghij"));
  // Setting the team that is already stored returns before the write, so the stamp does not move.
  EXPECT_EQ(team_time(), stamped);

  // The planted id has the right length and prefix but ends in "!", so it reads as no team and not
  // as an error.
  put_row(questions::kTeamRow, codec::as_bytes(std::string_view("t_abcdefghi!")), std::int64_t{1} << 50);
  auto unreadable = vault().questions_team();
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(*unreadable);
  ASSERT_TRUE(vault().set_questions_team("t_0123456789"));  // repairs the row, stamped after it
  EXPECT_EQ(*vault().questions_team(), "t_0123456789");
  EXPECT_EQ(team_time(), (std::int64_t{1} << 50) + 1);
}

TEST_F(QuestionRows, CopyWithoutSyncDeviceWritesAnEmptyWriter) {
  // The writer is looked up in sync_device at each write; without a row there it is stored as
  // empty text. The row is set aside in a temporary table because other tests on the shared vault
  // read it.
  ASSERT_TRUE(conn().exec("CREATE TEMP TABLE kept_device AS SELECT * FROM sync_device; DELETE FROM sync_device"));
  ASSERT_TRUE(vault().set_questions_team("t_abcdefghij"));
  EXPECT_EQ(query_text(conn(), "SELECT updated_by FROM vault_secret WHERE name='questions-team-v1'"), "");
  ASSERT_TRUE(conn().exec("INSERT INTO sync_device SELECT * FROM kept_device; DROP TABLE kept_device"));
}

TEST_F(QuestionRows, RemovingADeviceReplacesTheKey) {
  auto key = crypto::P256Key::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(vault().register_trusted_device("phone-1", "iPhone", trusted_device::TrustedDeviceKind::Iphone,
                                              key->public_key(), std::nullopt));
  auto before = vault().ensure_question_key();
  ASSERT_TRUE(before);

  // Nothing was removed for this unknown id, so the call answers false before it touches the key.
  auto none = vault().remove_trusted_device_and_rotate("phone-2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ((*vault().question_key())->key_id(), before->key_id());

  auto removed = vault().remove_trusted_device_and_rotate("phone-1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // The removed device may know the old key, so a different one must be in place once the call
  // returns.
  EXPECT_NE((*vault().question_key())->key_id(), before->key_id());
  EXPECT_FALSE(*vault().remove_trusted_device_and_rotate("phone-1"));
}

TEST_F(QuestionRows, LockedVault) {
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(vault().question_key().error(), VaultErrorKind::Locked);
  EXPECT_EQ(vault().ensure_question_key().error(), VaultErrorKind::Locked);
  EXPECT_EQ(vault().questions_team().error(), VaultErrorKind::Locked);
  EXPECT_EQ(vault().set_questions_team("t_abcdefghij").error(), VaultErrorKind::Locked);
  // The tests of this fixture share one vault, so it must be open again for the next one.
  ASSERT_TRUE(vault().unlock(testing::kTestPassphrase));
}

}  // namespace
}  // namespace tovrel::vault

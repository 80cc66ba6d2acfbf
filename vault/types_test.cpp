/*
 * Pins the wording and numbering of the vault's error kinds, so that a changed phrase, a reordered
 * enum or a shifted table row fails here. One test walks a table of expected values through the
 * ways an error becomes text; the other checks the record form, the name form and equality.
 */
#include "vault/types.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

namespace tovrel::vault {
namespace {

// The numbers and phrases are written out again instead of being read from the code under test,
// since comparing the table with itself would prove nothing.
TEST(VaultErrorTest, EachKindDisplaysExactlyItsText) {
  struct Case {
    VaultErrorKind kind;
    int number;
    std::string_view text;
  };
  const Case cases[] = {
      {VaultErrorKind::Locked, 0, "the vault is locked"},
      {VaultErrorKind::AlreadyExists, 1, "the target already exists"},
      {VaultErrorKind::NotFound, 2, "the item or vault was not found"},
      {VaultErrorKind::Conflict, 3, "the item revision is not current"},
      {VaultErrorKind::InvalidInput, 4, "the input is invalid"},
      {VaultErrorKind::WrongKeyOrCorrupt, 5, "the key is wrong or the vault is corrupt"},
      {VaultErrorKind::UnsupportedSchema, 6, "the vault schema is not supported"},
      {VaultErrorKind::Busy, 7, "the vault is busy"},
      {VaultErrorKind::Io, 8, "the vault I/O operation failed"},
      {VaultErrorKind::Storage, 9, "the vault storage operation failed"},
      {VaultErrorKind::Expired, 10, "the agent token expired"},
      {VaultErrorKind::Damaged, 11, "the synced copy is damaged"},
      {VaultErrorKind::OtherVault, 12, "the synced copy holds another vault"},
      {VaultErrorKind::DiskFull, 13, "the disk is full"},
  };
  // Stops the test before the loop when the kind count changes without a matching row here.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kVaultErrorKindCount));
  for (const Case& c : cases) {
    const VaultError e(c.kind);
    EXPECT_EQ(static_cast<int>(c.kind), c.number);
    EXPECT_EQ(fmt::format("{}", e), c.text);
    // The conversion to std::string is explicit, hence the cast.
    EXPECT_EQ(static_cast<std::string>(e), c.text);
    std::ostringstream out;
    out << e;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(VaultErrorTest, DebugShowsTypeFieldAndMember) {
  EXPECT_EQ(VaultError(VaultErrorKind::Io).debug(), "VaultError { kind: Io }");
  // A bare kind formats as its member name, whereas a VaultError formats as its phrase.
  EXPECT_EQ(fmt::format("{}", VaultErrorKind::WrongKeyOrCorrupt), "WrongKeyOrCorrupt");
  EXPECT_EQ(VaultError(VaultErrorKind::Busy), VaultError(VaultErrorKind::Busy));
  EXPECT_NE(VaultError(VaultErrorKind::Busy), VaultError(VaultErrorKind::Io));
}

}  // namespace
}  // namespace tovrel::vault

/*
 * These tests cover what callers of the secret buffers rely on: no implicit copies, wiping in
 * place, moves that hand over the allocation, and a capacity that holds until it is exceeded.
 * Several keep a raw pointer to the allocation to see whether it was kept or wiped.
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace tovrel {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretText>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

TEST(SecretBytes, ShrinkingWipesTheBytesThatAreCutOff) {
  SecretBytes s(std::string_view("correct horse battery"));
  const std::uint8_t* raw = s.data();
  // Shrinking from 21 to 7 bytes keeps the allocation, so `raw` stays readable; a resize that
  // reallocated would leave it dangling.
  s.resize(7);
  EXPECT_EQ(s.view(), "correct");
  // The bytes past the new end still belong to this allocation and must be zero.
  for (std::size_t i = 7; i < 21; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(SecretBytes, WipeZeroesMemory) {
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  wipe(buf, sizeof buf);
  for (char c : buf) EXPECT_EQ(c, 0);
}

TEST(SecretBytes, MoveLeavesTheSourceEmptyAndKeepsOneOwner) {
  SecretBytes a(std::string_view("token"));
  const std::uint8_t* raw = a.data();
  SecretBytes b(std::move(a));
  EXPECT_EQ(b.data(), raw);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.view(), "token");
}

TEST(SecretBytes, GrowingKeepsContentAndFixedCapacityDoesNotReallocate) {
  auto s = SecretBytes::with_capacity(12);
  const std::uint8_t* raw = s.data();
  // These are exactly 12 characters, so the reserved capacity is filled without growing.
  s.append(std::string_view("PRAGMA key='"));
  EXPECT_EQ(s.data(), raw);
  EXPECT_EQ(s.capacity(), 12u);
  // 16 bytes exceed the capacity of 12, so the buffer grows to 24 and `raw` must not be used after
  // this.
  s.append(std::string_view("more"));
  EXPECT_EQ(s.view(), "PRAGMA key='more");
}

TEST(SecretBytes, ComparesByContent) {
  const SecretText t("s3cret");
  EXPECT_TRUE(t.equals("s3cret"));
  EXPECT_FALSE(t.equals("s3cre"));
  EXPECT_FALSE(t.equals("s3creT"));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_EQ(t.clone().view(), "s3cret");
}

TEST(SecretBytes, ClearReleasesEverything) {
  SecretBytes s(std::string_view("abc"));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), 0u);
  // A cleared buffer is usable again: it has no allocation, and the append makes a new one.
  s.append(std::string_view("x"));
  EXPECT_EQ(s.view(), "x");
}

}  // namespace
}  // namespace tovrel

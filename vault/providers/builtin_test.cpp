#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vault/providers.hpp"

namespace tovrel::vault::providers {
namespace {

TEST(BuiltinCatalog, LoadsNineteenProvidersSortedByIdAndEightGeneralSignals) {
  const auto& catalog = builtin();
  ASSERT_TRUE(catalog) << catalog.error().file << ": " << catalog.error().message;
  ASSERT_EQ(catalog->providers.size(), 19u);
  EXPECT_TRUE(std::is_sorted(catalog->providers.begin(), catalog->providers.end(),
                             [](const Provider& a, const Provider& b) { return a.id < b.id; }));
  EXPECT_EQ(catalog->general.size(), 8u);
  EXPECT_EQ(builtin_files().size(), 20u);
}

}  // namespace
}  // namespace tovrel::vault::providers

#include <gtest/gtest.h>

#include "vault/items/item_folders.hpp"
#include "vault/items/folders.hpp"
#include "vault/vault.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

class ItemFoldersTest : public testing::SharedVaultTest {};

// The one-pass read files every credential as the read of one credential does: nested and
// top-level folders listed; no folder, and a folder deleted while still named, not listed.
TEST_F(ItemFoldersTest, FilesEveryCredentialAsTheReadOfOneDoes) {
  auto top = vault().create_folder(std::nullopt, "Work");
  ASSERT_TRUE(top);
  auto nested = vault().create_folder(top->uuid, "Clients");
  auto gone = vault().create_folder(std::nullopt, "Old");
  ASSERT_TRUE(nested && gone);
  std::vector<std::int64_t> ids;
  for (const std::optional<std::string>& folder :
       {std::optional(top->uuid), std::optional(top->uuid), std::optional(nested->uuid), std::optional(gone->uuid),
        std::optional<std::string>()}) {
    ids.push_back(testing::add_custom(vault(), "Credential " + std::to_string(ids.size())));
    if (folder) {
      const std::int64_t id = ids.back();
      ASSERT_TRUE(vault().move_items_to_folder(std::span(&id, 1), *folder));
    }
  }
  // A filing left pointing at a folder deleted elsewhere (as a merged copy may leave it).
  ASSERT_TRUE(conn().exec(("UPDATE folder SET deleted_at = 1 WHERE uuid = '" + gone->uuid + "'").c_str()));

  auto filed = folders::item_folders_in(conn());
  ASSERT_TRUE(filed);
  EXPECT_EQ(*filed, (std::map<std::int64_t, std::string>{{ids[0], top->uuid}, {ids[1], top->uuid}, {ids[2], nested->uuid}}));
  for (const std::int64_t id : ids) {
    auto one = vault().item_folder(id);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, filed->contains(id) ? std::optional(filed->at(id)) : std::nullopt) << id;
  }
}

}  // namespace
}  // namespace tovrel::vault

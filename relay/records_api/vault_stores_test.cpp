/*
 * Exercises the vault store records as JSON text: request bodies go through read_body, and either
 * a field or the exact fault text is checked; views go through answer_text and are compared
 * character for character. Both object and array bodies are covered.
 */
#include "relay/records_api/vault_stores.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

TEST(VaultStoreRecords, BodiesReadInAnyOrderAndRefuseAnyOtherKey) {
  auto read = read_body<VaultStoreCreate>(
      R"({"statement":"s","version":3,"team_id":"t_abcdefghij","name":"Home","vault_id":"0e7a2b8c-0000-4000-8000-000000000000"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 3u);
  auto device = read_body<StoreDeviceAdd>(R"(["dev_abcdefghij","pk"])");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->public_key, "pk");
  // Each body breaks one rule: the first adds a sixth key `x` to the five known ones, the second
  // gives version as the string "3", which is refused and not converted to a number.
  for (const ReadCase& c : {
           ReadCase{R"({"vault_id":"v","name":"n","team_id":"t","version":3,"statement":"s","x":[]})",
                    "unknown field `x`, expected one of `vault_id`, `name`, `team_id`, `version`, `statement`"},
           ReadCase{R"({"vault_id":"v","name":"n","team_id":"t","version":"3","statement":"s"})",
                    "invalid type: string \"3\", expected u64"},
       }) {
    EXPECT_EQ(fault_words(read_body<VaultStoreCreate>(c.input)), c.fault) << c.input;
  }
  EXPECT_EQ(fault_words(read_body<StoreDeviceAdd>(R"(["dev_abcdefghij"])")),
            "invalid length 1, expected struct StoreDeviceAdd with 2 elements");
}

TEST(VaultStoreRecords, ViewsAreWrittenWhole) {
  VaultStoreView view{"t_abcdefghij", "v", "Home", "acc_a", 5, false,
                      {StoreDevice{1, "dev_a", "acc_a"}}, {}};
  EXPECT_EQ(answer_text(view),
            R"({"account_id":"acc_a","created_at":5,"devices":[{"account_id":"acc_a","device_id":"dev_a",)"
            R"("store_device_id":1}],"name":"Home","shared":false,"team_id":"t_abcdefghij","vault_id":"v","void":[]})");
  // The dump of the to_value tree must equal answer_text, so a field or key order changed in one
  // path alone fails here.
  EXPECT_EQ(to_value(VaultStoreList{view}).dump(), answer_text(VaultStoreList{view}));
  EXPECT_EQ(answer_text(VaultStoreList{}), "[]");
  EXPECT_EQ(answer_text(VaultStoreDeleted{"t_abcdefghij"}), R"({"team_id":"t_abcdefghij"})");
}

}  // namespace
}  // namespace tovrel_relay::api

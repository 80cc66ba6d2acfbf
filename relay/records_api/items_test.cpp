/*
 * Checks both sides of the item records: what the relay accepts as a new item, what the team
 * client writes from borrowed values, and how answers are written and read back. Together the
 * cases fix how an absent key, a null and a short array differ for each kind of field, and which
 * writer sorts its keys.
 */
#include "relay/records_api/items.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

// Holds the six required keys without braces, so that a case can append further keys before
// closing the object.
const std::string kRequired =
    R"("collection_id":1,"name":"gh","env_name":"GH_TOKEN","uid":"u","sealed":"s","environment":"production")";

TEST(ItemRecords, NewItemReadsWithOnlyItsRequiredKeys) {
  auto read = read_body<NewItem>("{" + kRequired + "}");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->provider || read->risk || read->scope || read->reversibility || read->allow_broad_host);
  EXPECT_TRUE(read->hosts.empty());
  // Null counts as absent for the optional fields. It does not for `hosts` and `allow_broad_host`,
  // refused below: their default covers only a missing key.
  auto nulls = read_body<NewItem>("{" + kRequired + R"(,"risk":null,"scope":null,"reversibility":null,"provider":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->risk || nulls->provider);
  // Eight elements suffice because `environment`, the last field without a default, is the eighth.
  EXPECT_TRUE(read_body<NewItem>(R"([1,"gh","GH","u","s",null,[],"local"])"));
  // The length in a fault is the zero-based position of the first field that could not be filled,
  // not always the array's size. Six elements stop before `hosts`, which has a default, so the
  // fault falls on `environment` at position 7. Five elements stop at `provider`, position 5: it
  // may be left out of an object but not out of an array.
  for (const ReadCase& c : {
           ReadCase{"{" + kRequired + R"(,"allow-broad-host":true})",
                    "unknown field `allow-broad-host`, expected one of `collection_id`, `name`, `env_name`, `uid`, "
                    "`sealed`, `provider`, `hosts`, `environment`, `risk`, `scope`, `reversibility`, `allow_broad_host`"},
           ReadCase{"{" + kRequired + R"(,"allow_broad_host":null})", "invalid type: null, expected a boolean"},
           ReadCase{"{" + kRequired + R"(,"hosts":null})", "invalid type: null, expected a sequence"},
           ReadCase{R"([1,"gh","GH","u","s",null])", "invalid length 7, expected struct NewItem with 12 elements"},
           ReadCase{R"([1,"gh","GH","u","s"])", "invalid length 5, expected struct NewItem with 12 elements"},
       }) {
    EXPECT_EQ(fault_words(read_body<NewItem>(c.input)), c.fault) << c.input;
  }
}

TEST(ItemRecords, TheClientWritesItsBodyFromBorrowedValues) {
  NewItemRef ref{ids::CollectionId{1}, "gh", "GH_TOKEN", "u", "s", std::nullopt, {}, "staging",
                 std::nullopt, std::nullopt, std::nullopt, false};
  // An empty `hosts` is still written as `[]`, while the empty optionals and the false flag are
  // left out.
  EXPECT_EQ(compact(ref),
            R"({"collection_id":1,"name":"gh","env_name":"GH_TOKEN","uid":"u","sealed":"s","hosts":[],"environment":"staging"})");
  // The record only borrows this array through a span, so the array must live until `compact` has
  // run.
  const std::array<std::string_view, 2> hosts = {"api.github.com", "github.com"};
  ref.hosts = hosts;
  ref.provider = "github";
  ref.allow_broad_host = true;
  const std::string body = compact(ref);
  EXPECT_EQ(body,
            R"({"collection_id":1,"name":"gh","env_name":"GH_TOKEN","uid":"u","sealed":"s","provider":"github",)"
            R"("hosts":["api.github.com","github.com"],"environment":"staging","allow_broad_host":true})");
  // Reading the client's text with the relay's strict reader catches a key that only one of the
  // two records knows.
  auto back = read_body<NewItem>(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hosts.size(), 2u);
  EXPECT_TRUE(back->allow_broad_host);
}

TEST(ItemRecords, AnswersWriteTheProviderAsNullAndNeedEveryWord) {
  auto created = read_answer<ItemCreated>(R"({"id":4,"x":1})");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->hosts.empty());
  EXPECT_EQ(answer_text(ItemCreated{ids::ItemId{4}, {"github.com"}}), R"({"hosts":["github.com"],"id":4})");

  const ItemView item{ids::ItemId{4}, ids::CollectionId{1}, "dev", "gh", "GH", std::nullopt, {}, "local", "high",
                      "admin", "irreversible", 9};
  EXPECT_EQ(answer_text(ItemList{item}),
            R"([{"collection":"dev","collection_id":1,"created_at":9,"env_name":"GH","environment":"local","hosts":[],)"
            R"("id":4,"name":"gh","provider":null,"reversibility":"irreversible","risk":"high","scope":"admin"}])");
  auto back = read_answer<ItemList>(answer_text(ItemList{item}));
  ASSERT_TRUE(back);
  EXPECT_FALSE((*back)[0].provider);
  // A new item may omit `risk`, but a listed one may not, so the row without it is refused.
  EXPECT_EQ(fault_words(read_answer<ItemList>(
                R"([{"id":4,"collection_id":1,"collection":"dev","name":"gh","env_name":"GH","hosts":[],"environment":"local",)"
                R"("scope":"admin","reversibility":"irreversible","created_at":9}])")),
            "missing field `risk`");
  // The indented form keeps the declared order: sorting would put `collection` before
  // `collection_id` and `reversibility` before `risk`. The quotes in the searched text keep the
  // shorter name from matching inside the longer one.
  const std::string printed = indented(ItemList{item});
  EXPECT_LT(printed.find("\"collection_id\""), printed.find("\"collection\""));
  EXPECT_LT(printed.find("\"risk\""), printed.find("\"reversibility\""));
}

}  // namespace
}  // namespace tovrel_relay::api

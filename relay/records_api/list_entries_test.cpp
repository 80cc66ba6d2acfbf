/*
 * Pins the operation words and the exact bytes of written list entries. One device entry and one
 * sharing entry go through the answer writer, the value writer and the compact writer, which must
 * agree on which empty keys are kept.
 */
#include "relay/records_api/list_entries.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::api {
namespace {

TEST(ListEntryRecords, OperationWordsParseExactly) {
  EXPECT_EQ(parse_list_op("store"), ListOp::store);
  EXPECT_EQ(parse_list_op("root"), ListOp::root);
  // A longer word, a capital, the empty text and a leading space each give none: nothing is
  // trimmed or folded.
  for (const char* text : {"stores", "Store", "", " store"}) EXPECT_FALSE(parse_list_op(text)) << text;
}

TEST(ListEntryRecords, DeviceAndSharingEntriesLeaveOutTheOtherKind) {
  const ListEntry device{1, ListOp::root, "pk", std::nullopt, "mac", "pk", "sig", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(answer_text(device), R"({"by":"pk","key":"pk","link_hash":null,"name":"mac","op":"root","signature":"sig","version":1})");
  const ListEntry share{5, ListOp::share, std::nullopt, std::nullopt, std::nullopt, "pk", "sig", "acc_b", std::nullopt, "t_abcdefghij"};
  // An empty `key`, `link_hash` or `name` is written as null, but the empty `root` is left out, as
  // their `Emit` rules differ.
  EXPECT_EQ(answer_text(share),
            R"({"account_id":"acc_b","by":"pk","key":null,"link_hash":null,"name":null,"op":"share","signature":"sig",)"
            R"("team_id":"t_abcdefghij","version":5})");
  EXPECT_EQ(to_value(share).dump(), answer_text(share));
  // The compact form measures a list: declaration order, the same keys left out.
  EXPECT_EQ(compact(ListEntries{device, share}),
            R"([{"version":1,"op":"root","key":"pk","link_hash":null,"name":"mac","by":"pk","signature":"sig"},)"
            R"({"version":5,"op":"share","key":null,"link_hash":null,"name":null,"by":"pk","signature":"sig",)"
            R"("account_id":"acc_b","team_id":"t_abcdefghij"}])");
}

}  // namespace
}  // namespace tovrel_relay::api

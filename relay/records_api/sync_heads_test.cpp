/*
 * Pins the exact JSON and fault wording of the sync records. The receipt body goes through the
 * strict body reader, with faults compared word for word. The head view is written, once with
 * nothing set and once with each field set, and both texts are read back and written again. A
 * changed field rule, key name or order of fields shows up here as a changed string.
 */
#include "relay/records_api/sync_heads.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

TEST(SyncRecords, ReceiptRequestTakesOneWholeVersion) {
  EXPECT_EQ(read_body<ReceiptRequest>(R"({"version":0})")->version, 0u);
  // 18446744073709551615 is 2^64 - 1, the largest u64, so a reader that went through a signed or
  // floating type would fail here.
  EXPECT_EQ(read_body<ReceiptRequest>(R"({"version":18446744073709551615})")->version, 18446744073709551615u);
  // A body may also be an array, matched to the fields by position, so the order in `fields()` is
  // part of the wire form.
  EXPECT_EQ(read_body<ReceiptRequest>("[4]")->version, 4u);
  struct Case {
    const char* body;
    const char* fault;
  };
  for (const Case& c : {
           // A wrong type and a wrong value are told apart: -4 is an integer out of range, while
           // 4e1 equals a whole 40 but still counts as floating point.
           Case{R"({"version":"4"})", "invalid type: string \"4\", expected u64"},
           Case{R"({"version":4.5})", "invalid type: floating point `4.5`, expected u64"},
           Case{R"({"version":4e1})", "invalid type: floating point `40.0`, expected u64"},
           Case{R"({"version":-4})", "invalid value: integer `-4`, expected u64"},
           Case{R"({"version":null})", "invalid type: null, expected u64"},
           Case{"{}", "missing field `version`"},
           Case{R"({"version":1,"device":2})", "unknown field `device`, expected `version`"},
           Case{R"({"version":1,"version":1})", "duplicate field `version`"},
           Case{"true", "invalid type: boolean `true`, expected struct ReceiptRequest"},
           Case{"[]", "invalid length 0, expected struct ReceiptRequest with 1 element"},
       }) {
    EXPECT_EQ(fault_words(read_body<ReceiptRequest>(c.body)), c.fault) << c.body;
  }
}

TEST(SyncRecords, HeadViewLeavesOutWhatIsNotSet) {
  SyncHeadView empty;
  // `chain` and `receipts` have no skip rule and are written even when empty; `signers` has
  // `skip_empty` and drops out.
  EXPECT_EQ(answer_text(empty), R"({"chain":[],"receipts":[],"version":0})");
  EXPECT_EQ(to_value(empty).dump(), answer_text(empty));

  SyncHeadView head;
  head.version = 3;
  head.head = "h3";
  head.signature = "s3";
  head.device_id = 4;
  head.device_name = "mac";
  head.pushed_at = 30;
  head.chain = {SyncChainEntry{3, "h3", "s3", 4, 30}};
  head.chain_from = 3;
  head.kept_from = 1;
  head.receipts = {SyncReceipt{4, "mac", 3, 31}};
  // Signer 4 is not removed and has no last version, so both keys are left out below; signer 5
  // writes both.
  head.signers = {SyncSigner{4, "pk", false, std::nullopt},
                  SyncSigner{5, "pk5", true, 2}};
  EXPECT_EQ(answer_text(head),
            R"({"chain":[{"device_id":4,"head":"h3","pushed_at":30,"signature":"s3","version":3}],"chain_from":3,)"
            R"("device_id":4,"device_name":"mac","head":"h3","kept_from":1,"pushed_at":30,)"
            R"("receipts":[{"at":31,"device_id":4,"device_name":"mac","version":3}],"signature":"s3",)"
            R"("signers":[{"device_id":4,"public_key":"pk"},{"device_id":5,"last_version":2,"public_key":"pk5","removed":true}],)"
            R"("version":3})");
  EXPECT_EQ(to_value(head).dump(), answer_text(head));

  // Relay sync's client reads what the relay writes, whatever it left out, back to the same bytes.
  for (const SyncHeadView* view : {&empty, &head}) {
    auto read = tovrel::json::fields::read_text<SyncHeadView>(answer_text(*view));
    ASSERT_TRUE(read) << read.error().message;
    // The record declares no equality, so the two views are compared through their written text.
    EXPECT_EQ(answer_text(*read), answer_text(*view));
  }
}

}  // namespace
}  // namespace tovrel_relay::api

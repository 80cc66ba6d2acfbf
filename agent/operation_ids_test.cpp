/*
 * Checks fresh ids, the validity rule, and what attach_operation changes in a result or leaves
 * alone. The attach tests use error_result() both as input and as the unchanged reference.
 */
#include "agent/operation_ids.hpp"

#include <gtest/gtest.h>

namespace tovrel::agent::mcp {
namespace {

// Has exactly 32 characters and covers every hex digit, with the letters in both cases.
constexpr const char* kId = "0123456789abcdefABCDEF0123456789";

TEST(OperationIds, FreshIdsAreThirtyTwoLowerCaseHexDigits) {
  auto a = new_operation_id();
  auto b = new_operation_id();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(valid_operation_id(*a));
  // Stricter than valid_operation_id, which would also accept upper-case letters.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 16 random bytes are practically impossible, so equal ids would mean that
  // the bytes are not random.
  EXPECT_NE(*a, *b);
}

TEST(OperationIds, ValidIdsHaveExactlyThirtyTwoHexDigitsOfEitherCase) {
  EXPECT_TRUE(valid_operation_id(kId));
  // One digit too few, one too many, the right length ending in a letter outside the hex range,
  // nothing at all, and the right length ending in a blank.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string(),
                                std::string(31, 'a') + " "}) {
    EXPECT_FALSE(valid_operation_id(bad)) << bad;
  }
}

// The next step "old" is there so that the tests can see whether it was replaced or kept.
Json error_result() {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", "busy: m"}}})},
              {"isError", true},
              {"structuredContent", {{"code", "busy"}, {"next_step", "old"}}}};
}

TEST(AttachOperation, AddsTheIdTheAdviceAndASecondItem) {
  const Json attached = attach_operation(error_result(), std::string(kId));
  EXPECT_EQ(attached["structuredContent"]["operation_id"], kId);
  EXPECT_EQ(attached["structuredContent"]["next_step"],
            std::string("Retrieve metadata with tovrel_list_access({\"operation_id\":\"") + kId +
                "\"}). If unavailable, verify activity and the external target with the owner before retrying. Never "
                "blindly replay a mutation.");
  ASSERT_EQ(attached["content"].size(), 2U);
  EXPECT_EQ(attached["content"][0]["text"], "busy: m");
  EXPECT_EQ(attached["content"][1]["text"],
            std::string("Operation ") + kId + ". Retrieve metadata with tovrel_list_access({\"operation_id\":\"" + kId +
                "\"}). Retention: 15 minutes after completion, in this broker and vault session. Never blindly replay "
                "an unknown or expired operation.");

  // A plain result keeps its own members and gets no next step.
  const Json plain = attach_operation(Json{{"content", Json::array()}, {"isError", false}}, std::string(kId));
  // Comparing the whole object shows both that the missing member was created and that no next
  // step was added.
  EXPECT_EQ(plain["structuredContent"], (Json{{"operation_id", kId}}));
  EXPECT_EQ(plain["content"].size(), 1U);
}

TEST(AttachOperation, LeavesTheResultAloneWithoutAValidId) {
  EXPECT_EQ(attach_operation(error_result(), std::nullopt), error_result());
  // The id consists of hex digits but is too short, so the result must stay as it was, with its
  // old next step.
  EXPECT_EQ(attach_operation(error_result(), std::string("0123")), error_result());
}

}  // namespace
}  // namespace tovrel::agent::mcp

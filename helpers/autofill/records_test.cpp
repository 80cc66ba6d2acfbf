/*
 * Compares, as exact text in memory, how calls turn into JSON, how answers turn into records, and
 * how error codes and messages of the app turn into failures. No bridge or app runs here. The
 * cases go from the text helpers to the encoder and then to the decoder.
 */
#include "helpers/autofill/records.hpp"

#include <gtest/gtest.h>

#include "helpers/text_rules.hpp"

namespace tovrel::helpers::autofill {
namespace {

TEST(ProviderFailures, AppCodesMapExactlyAndOtherMessagesAreCleaned) {
  EXPECT_EQ(provider_failure("locked", "x").kind, K::locked);
  // Codes match by exact case, so "Locked" counts as unknown and ends as the general failure.
  EXPECT_EQ(provider_failure("Locked", "Vault").kind, K::failed);
  EXPECT_EQ(provider_failure("owner_check_failed", "secret detail").kind, K::cancelled);
  EXPECT_EQ(provider_failure("no_match", "").kind, K::not_found);
  EXPECT_EQ(provider_failure("weird", "  it broke\n").message, "it broke");
  // The zero-width space is dropped and the blanks are trimmed, so nothing is left and the fixed
  // sentence stands in.
  EXPECT_EQ(provider_failure("weird", "\u200b  ").message, "Tovrel could not do this.");
  EXPECT_EQ(provider_failure("", "").message, "Tovrel could not do this.");
}

TEST(VisibleText, HiddenScalarsGoAndLongTextsEndInAnEllipsis) {
  EXPECT_EQ(visible_text("pay\u202eusd", 80), "payusd");
  EXPECT_EQ(visible_text(std::string(240, 'a'), 240), std::string(240, 'a'));
  const std::string cut = visible_text(std::string(241, 'a'), 240);
  // The ellipsis counts towards the limit: 241 letters become 239 letters and one sign, 240
  // characters together.
  EXPECT_EQ(cut, std::string(239, 'a') + "\u2026");
  // A family emoji of several scalars is one character.
  EXPECT_EQ(character_count("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);
}

TEST(CallRecords, CallsAreCompactSortedAndLeaveOutAbsentFields) {
  EXPECT_EQ(*encode_call(IdentitiesCall{}), R"({"op":"credential_identities"})");
  EXPECT_EQ(*encode_call(PasskeyListCall{"a.b", {}}), R"({"allowed":[],"op":"passkey_list","rp_id":"a.b"})");
  // An absent PRF input leaves no key, while a default large blob input is still written, as a
  // read.
  EXPECT_EQ(*encode_call(PasskeyAssertCall{1, "a.b", "AQ==", "Ag==", std::nullopt, LargeBlobCallInput{}}),
            R"({"client_data_hash":"Ag==","credential_id":"AQ==","id":1,"large_blob":{"read":true},"op":"passkey_assert","rp_id":"a.b"})");
  EXPECT_EQ(*encode_call(PasskeyAssertCall{1, "a.b", "AQ==", "Ag==", PrfCallInput{"AQ==", std::nullopt, false}, std::nullopt}),
            R"({"client_data_hash":"Ag==","credential_id":"AQ==","id":1,"op":"passkey_assert","prf":{"first":"AQ==","hashed":false},"rp_id":"a.b"})");
  EXPECT_EQ(*encode_call(AutofillListCall{{"https://a.b/x"}}), R"({"domains":["https://a.b/x"],"op":"autofill_list"})");
  // The JSON around the text takes 37 bytes, so a pad of 131,035 brings the call to exactly the
  // limit and one more letter goes over it.
  const std::string pad(131'072 - std::string(R"({"domains":[""],"op":"autofill_list"})").size(), 'a');
  EXPECT_TRUE(encode_call(AutofillListCall{{pad}}));
  EXPECT_EQ(encode_call(AutofillListCall{{pad + "a"}}).error().message, "The request is too large for Tovrel.");
}

TEST(AnswerRecords, AnswersAreReadStrictlyAndErrorsBecomeFailures) {
  const auto unreadable = ProviderFailure::failed_with(std::string(kUnreadableText));
  auto code = decode_answer<OneTimeCodeAnswer>(R"({"ok":true,"result":{"code":"123456"},"extra":1})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.view(), "123456");
  EXPECT_EQ(decode_answer<OneTimeCodeAnswer>(R"({"ok":true})").error(), unreadable);
  EXPECT_EQ(decode_answer<OneTimeCodeAnswer>(R"({"ok":true,"result":null})").error(), unreadable);
  EXPECT_EQ(decode_answer<OneTimeCodeAnswer>(R"({"ok":false,"error":{"code":"locked","message":"m"}})").error().kind, K::locked);
  EXPECT_EQ(decode_answer<OneTimeCodeAnswer>(R"({"ok":false,"error":{"code":"locked"}})").error(), unreadable);
  // The number 5 as the result's code spoils the answer, although its error part is well formed.
  EXPECT_EQ(decode_answer<OneTimeCodeAnswer>(R"({"ok":false,"result":{"code":5},"error":{"code":"locked","message":"m"}})").error(),
            unreadable);
  EXPECT_EQ(decode_answer<FillListAnswer>(R"({"ok":true,"result":{"matches":[{"id":1,"title":"t","username":"u"}],"others":[]}})").error(),
            unreadable);
  // The key "hasTotp" fills has_totp. Without it the answer above is unreadable, while a missing
  // website just stays unset.
  auto list = decode_answer<FillListAnswer>(R"({"ok":true,"result":{"matches":[{"id":1,"title":"t","username":"u","hasTotp":true}],"others":[]}})");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->matches[0].website);
  // Ids are unsigned whole numbers: a negative or fractional one is refused, not wrapped or
  // rounded.
  for (const char* id : {"-1", "1.5"})
    EXPECT_EQ(decode_answer<PasskeyListAnswer>(std::string(R"({"ok":true,"result":{"passkeys":[{"id":)") + id +
                                               R"(,"title":"","rp_id":"","user_name":"","user_display_name":"","credential_id":"","user_handle":""}]}})")
                  .error(),
              unreadable);
  EXPECT_EQ(answer_failure(R"({"ok":false,"error":{"code":"not_running","message":""}})")->kind, K::not_running);
  // Text that is not JSON gives nothing, and so does a good answer, whose odd result of 5 plays no
  // part.
  EXPECT_FALSE(answer_failure("not json"));
  EXPECT_FALSE(answer_failure(R"({"ok":true,"result":5})"));
}

}  // namespace
}  // namespace tovrel::helpers::autofill

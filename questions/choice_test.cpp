/*
 * Pins down the rules for remote answers: which bodies become a choice, the line a choice adds to
 * the signed text, which choices a question accepts, and how the records are written and read.
 * Several tests walk a table of cases and name the failing row. Two builders supply the inputs: an
 * answer body that is complete apart from its payload, and a question with a chosen number of
 * unconfirmed items. The tests share no state and can run in any order.
 */
#include "questions/choice.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/codec.hpp"

namespace tovrel::questions::envelope {
namespace {

namespace c = choice;
using broker::approvals::AnswerKind;
using broker::approvals::QuestionItem;

using codec::as_bytes;

// Fills the fields that do not depend on the kind and leaves comment, action, project_key, item_id
// and environment absent, so a case that sets one of them tests that field.
AnswerBody body_of(std::string kind) {
  AnswerBody body;
  body.qid = "AAAAAAAAAAAAAAAAAAAAAA";
  body.by = "3f1c0d8e-95a1-4f53-9d8b-6d6f3a6c2e11";
  body.kind = std::move(kind);
  body.digest = std::string(64, 'a');
  body.time = 1700000000;
  body.signature = "c2ln";
  return body;
}

// Unconfirmed items come first and ids count up from 10. question_with(1) therefore holds item 10
// unconfirmed and item 11 confirmed, which the correction cases in ChoiceValidFor rely on. Apart
// from id and name, the two sorts of item differ only in the fourth value, true for an unconfirmed
// one.
QuestionInfo question_with(std::size_t unconfirmed, std::size_t confirmed = 1) {
  QuestionInfo q;
  std::uint64_t id = 10;
  for (std::size_t i = 0; i < unconfirmed; ++i) q.items.push_back(QuestionItem{id++, "u", false, true, false});
  for (std::size_t i = 0; i < confirmed; ++i) q.items.push_back(QuestionItem{id++, "c", false, false, false});
  return q;
}

// A row expecting nullopt must be acceptable in everything but the one point it names, or it would
// pass for the wrong reason.
TEST(ChoiceFromBody, FieldsMustBelongToTheKind) {
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(AnswerBody&)> edit;
    std::optional<Choice> expected;
  };
  const std::string long_comment(501, 'x');
  const std::vector<Case> cases = {
      {"plain deny", "deny", [](AnswerBody&) {}, c::Deny{}},
      {"deny with an empty comment", "deny", [](AnswerBody& b) { b.comment = ""; }, std::nullopt},
      {"comment kept", "deny_with_comment", [](AnswerBody& b) { b.comment = "not now"; },
       c::DenyWithComment{"not now"}},
      {"empty comment", "deny_with_comment", [](AnswerBody& b) { b.comment = ""; }, c::DenyWithComment{""}},
      {"missing comment", "deny_with_comment", [](AnswerBody&) {}, std::nullopt},
      {"comment with leading space", "deny_with_comment", [](AnswerBody& b) { b.comment = " no"; }, std::nullopt},
      {"comment with a tab", "deny_with_comment", [](AnswerBody& b) { b.comment = "a\tb"; }, std::nullopt},
      {"comment with a line feed", "deny_with_comment", [](AnswerBody& b) { b.comment = "a\nb"; }, std::nullopt},
      {"comment with U+2028", "deny_with_comment", [](AnswerBody& b) { b.comment = "a\u2028b"; }, std::nullopt},
      {"comment over 500 characters", "deny_with_comment", [&](AnswerBody& b) { b.comment = long_comment; },
       std::nullopt},
      {"comment with an action", "deny_with_comment",
       [](AnswerBody& b) {
         b.comment = "x";
         b.action = "read";
       },
       std::nullopt},
      {"item id 0", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "0";
         b.environment = "production";
       },
       c::CorrectEnvironment{RemoteEnvironment::Production, 0}},
      {"largest item id", "correct_environment",
       [](AnswerBody& b) {
         // 2^64 - 1, the top of the uint64 range; the next case adds 1 and must be refused rather
         // than wrap to 0.
         b.item_id = "18446744073709551615";
         b.environment = "development";
       },
       c::CorrectEnvironment{RemoteEnvironment::Development, 18446744073709551615u}},
      {"item id 2^64", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "18446744073709551616";
         b.environment = "development";
       },
       std::nullopt},
      {"item id 007", "correct_environment",
       [](AnswerBody& b) {
         // Leading zeros are refused, so one id has one spelling; 007 would otherwise name the
         // same item as 7.
         b.item_id = "007";
         b.environment = "development";
       },
       std::nullopt},
      {"item id +7", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "+7";
         b.environment = "development";
       },
       std::nullopt},
      {"item id -7", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "-7";
         b.environment = "development";
       },
       std::nullopt},
      {"empty item id", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "";
         b.environment = "development";
       },
       std::nullopt},
      {"staging is no environment", "correct_environment",
       [](AnswerBody& b) {
         b.item_id = "4";
         b.environment = "staging";
       },
       std::nullopt},
      {"project answer", "approve_in_project",
       [](AnswerBody& b) {
         b.action = "deploy";
         b.project_key = "/src/app";
       },
       c::ApproveInProject{ActionKind::Deploy, "/src/app"}},
      {"action Read in capitals", "approve_in_project",
       [](AnswerBody& b) {
         b.action = "Read";
         b.project_key = "k";
       },
       std::nullopt},
      {"project answer without a key", "allow_production", [](AnswerBody& b) { b.action = "read"; }, std::nullopt},
      {"project answer with an item", "allow_production",
       [](AnswerBody& b) {
         // Action and key alone make a complete answer here, so only the item id can cause the
         // refusal.
         b.action = "read";
         b.project_key = "k";
         b.item_id = "1";
       },
       std::nullopt},
      {"disconnect with an action", "disconnect", [](AnswerBody& b) { b.action = "read"; }, std::nullopt},
      {"disconnect with a project key", "disconnect", [](AnswerBody& b) { b.project_key = "k"; }, std::nullopt},
      {"disconnect with an item id", "disconnect", [](AnswerBody& b) { b.item_id = "1"; }, std::nullopt},
      {"disconnect with an environment", "disconnect", [](AnswerBody& b) { b.environment = "production"; },
       std::nullopt},
      {"wire names are exact", "Deny", [](AnswerBody&) {}, std::nullopt},
      {"unknown kind", "approve_always", [](AnswerBody&) {}, std::nullopt},
  };
  for (const auto& tc : cases) {
    AnswerBody body = body_of(tc.kind);
    tc.edit(body);
    EXPECT_EQ(Choice::from_body(body), tc.expected) << tc.name;
  }
}

// Payload parts follow the kind after colons. A comment goes in as unpadded base64url, so "ok"
// becomes "b2s" and an empty comment leaves only the trailing colon. The row with U+0085 covers a
// control character outside ASCII: UTF-8 writes it as the bytes C2 85, so a check for bytes below
// 0x20 would let it through.
TEST(ChoiceLine, CarriesThePayloadAndRefusesControls) {
  struct Case {
    Choice choice;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {c::ApproveOnce{}, "approve_once"},
      {c::DenyWithComment{""}, "deny_with_comment:"},
      {c::DenyWithComment{"ok"}, "deny_with_comment:b2s"},
      {c::DenyWithComment{"ok "}, std::nullopt},  // not in refusal form
      {c::ApproveInProject{ActionKind::Change, "/p"}, "approve_in_project:change:/p"},
      {c::AllowProduction{ActionKind::Delete, "k"}, "allow_production:delete:k"},
      {c::ApproveInProject{ActionKind::Read, "a\tb"}, std::nullopt},
      {c::AllowProduction{ActionKind::Read, "a\u0085b"}, std::nullopt},
      {c::CorrectEnvironment{RemoteEnvironment::Production, 42}, "correct_environment:production:42"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.choice.line(), tc.line) << tc.choice.kind();
}

// Seven lines are joined by six line feeds, with none at the end. Only its position tells one
// field from another, so a line feed inside a field would shift the fields after it. The last two
// refused rows fail through the choice, because line() gives nothing for them.
TEST(AnswerString, IsSevenLinesAndRefusesUnwritableFields) {
  const Choice once = c::ApproveOnce{};
  EXPECT_EQ(answer_string("dev", "t_abcdefghij", "qid", once, "d1", 1700000000),
            "tovrel-question-answer-v1\ndev\nt_abcdefghij\nqid\napprove_once\nd1\n1700000000");

  struct Case {
    std::string name;
    std::string device, team, qid;
    Choice choice;
    std::string digest;
  };
  const std::vector<Case> refused = {
      {"empty device", "", "t", "q", once, "d"},
      {"empty team", "dev", "", "q", once, "d"},
      {"empty qid", "dev", "t", "", once, "d"},
      {"empty digest", "dev", "t", "q", once, ""},
      {"line feed in the device", "a\nb", "t", "q", once, "d"},
      {"tab in the project key", "dev", "t", "q", c::ApproveInProject{ActionKind::Read, "p\tq"}, "d"},
      {"comment not in refusal form", "dev", "t", "q", c::DenyWithComment{" x"}, "d"},
  };
  for (const auto& tc : refused) {
    EXPECT_EQ(answer_string(tc.device, tc.team, tc.qid, tc.choice, tc.digest, 1), std::nullopt) << tc.name;
  }
}

// The second argument defaults to 1, so each question also has a confirmed item, which must not
// count. None unconfirmed gives approve alone, one gives the two classifying approvals in its
// place, and two give all three. The order of the names is compared too.
TEST(AllowedAnswerKinds, FollowTheUnconfirmedItems) {
  using Kinds = std::vector<std::string_view>;
  EXPECT_EQ(allowed_answer_kinds(question_with(0)), (Kinds{"deny", "deny_with_comment", "approve"}));
  EXPECT_EQ(allowed_answer_kinds(question_with(1)),
            (Kinds{"deny", "deny_with_comment", "approve_as_development", "approve_as_production"}));
  EXPECT_EQ(allowed_answer_kinds(question_with(2)),
            (Kinds{"deny", "deny_with_comment", "approve_as_development", "approve_as_production", "approve"}));
}

// Plain answers follow from the items, as in allowed_answer_kinds, so they pass on bare, which
// lists no offers. The others must be listed in valid_answers and also fit the question: a project
// answer needs the same action and the whole key, so "/src/app2" fails against "/src/app", and a
// correction needs an unconfirmed item.
TEST(ChoiceValidFor, OnlyWhatTheQuestionOffers) {
  QuestionInfo q = question_with(1);
  q.action = ActionKind::Deploy;
  q.project = broker::approvals::Project{"/src/app", "app", "/src/app"};
  q.valid_answers = {AnswerKind{AnswerKind::Tag::Once}, AnswerKind::in_project(ActionKind::Deploy),
                     AnswerKind{AnswerKind::Tag::CorrectEnvironment}, AnswerKind{AnswerKind::Tag::Disconnect}};
  QuestionInfo bare = question_with(0);

  struct Case {
    std::string name;
    // Held by reference, so q and bare must stay alive and unchanged until the loop has run; the
    // variation after it works on a copy.
    const QuestionInfo& question;
    Choice choice;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"deny on a question without offers", bare, c::Deny{}, true},
      {"approve with nothing unconfirmed", bare, c::Approve{}, true},
      {"approve with one unconfirmed item", q, c::Approve{}, false},
      {"classify with one unconfirmed item", q, c::ApproveAsProduction{}, true},
      {"classify with nothing unconfirmed", bare, c::ApproveAsDevelopment{}, false},
      {"comment in refusal form", bare, c::DenyWithComment{"no"}, true},
      {"comment not in refusal form", bare, c::DenyWithComment{"no\n"}, false},
      {"once offered", q, c::ApproveOnce{}, true},
      {"once not offered", bare, c::ApproveOnce{}, false},
      {"project answer that matches", q, c::ApproveInProject{ActionKind::Deploy, "/src/app"}, true},
      {"project answer for another key", q, c::ApproveInProject{ActionKind::Deploy, "/src/app2"}, false},
      {"project answer for another action", q, c::ApproveInProject{ActionKind::Read, "/src/app"}, false},
      {"production not offered", q, c::AllowProduction{ActionKind::Deploy, "/src/app"}, false},
      {"correct the unconfirmed item", q, c::CorrectEnvironment{RemoteEnvironment::Production, 10}, true},
      {"correct a confirmed item", q, c::CorrectEnvironment{RemoteEnvironment::Development, 11}, false},
      {"disconnect offered", q, c::Disconnect{}, true},
      {"never not offered", q, c::NeverForAgent{}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.choice.valid_for(tc.question), tc.valid) << tc.name;

  // The project offer stays in valid_answers, so the refusal must come from the missing project,
  // which leaves no key to compare with.
  QuestionInfo no_project = q;
  no_project.project.reset();
  EXPECT_FALSE(Choice(c::ApproveInProject{ActionKind::Deploy, "/src/app"}).valid_for(no_project));
}

// Follows an answer the whole way: choice to body, body to JSON, and back again. The samples
// include quotes, which JSON must escape, and a non-ASCII letter.
TEST(AnswerBody, RoundTripsEveryPayload) {
  // Four bytes are not a multiple of three, so the missing padding matters: they encode as
  // "AQID-g". The byte 250 also yields the '-', which the standard base64 alphabet writes as '+'.
  const std::vector<std::uint8_t> signature{1, 2, 3, 250};
  for (const Choice& choice : {Choice(c::Approve{}), Choice(c::DenyWithComment{"late \"night\""}),
                               Choice(c::AllowProduction{ActionKind::Change, "k\u00e9y"}),
                               Choice(c::CorrectEnvironment{RemoteEnvironment::Development, 9}),
                               Choice(c::AlwaysAskForAgent{})}) {
    const AnswerBody body = AnswerBody::make("q", "by", choice, "dg", 77, signature);
    const auto written = body.to_plaintext();
    ASSERT_TRUE(written) << choice.kind();
    const auto read = AnswerBody::parse(written->bytes());
    ASSERT_TRUE(read) << written->view();
    EXPECT_EQ(*read, body);
    EXPECT_EQ(Choice::from_body(*read), choice);
    EXPECT_EQ(codec::base64url_decode(read->signature), signature);
  }
  EXPECT_EQ(AnswerBody::make("q", "by", c::Deny{}, "dg", 5, {}).to_plaintext()->view(),
            R"({"v":1,"qid":"q","by":"by","kind":"deny","digest":"dg","time":5,"signature":""})");
}

TEST(AnswerBody, SizeBoundsHoldForReadingAndWriting) {
  AnswerBody body = body_of("deny");
  // The size with a 64-character digest. An added 'b' needs no escaping and costs one byte, so
  // kMaxAnswerBody - base of them end at exactly 8,192.
  const std::size_t base = body.to_plaintext()->size();
  body.digest += std::string(kMaxAnswerBody - base, 'b');
  const auto exact = body.to_plaintext();
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxAnswerBody);
  EXPECT_TRUE(AnswerBody::parse(exact->bytes()));

  std::string over(exact->view());
  over += ' ';  // still valid JSON
  EXPECT_FALSE(AnswerBody::parse(as_bytes(over)));
  body.digest += 'b';
  EXPECT_FALSE(body.to_plaintext());
}

TEST(AnswerBody, ReadsStrictly) {
  const std::string ok = R"({"v":1,"qid":"q","by":"b","kind":"deny","digest":"d","time":1,"signature":"s"})";
  ASSERT_TRUE(AnswerBody::parse(as_bytes(ok)));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"version 2", R"({"v":2,"qid":"q","by":"b","kind":"deny","digest":"d","time":1,"signature":"s"})"},
      {"extra key", R"({"v":1,"qid":"q","by":"b","kind":"deny","digest":"d","time":1,"signature":"s","note":"x"})"},
      {"repeated key", R"({"v":1,"qid":"q","qid":"q","by":"b","kind":"deny","digest":"d","time":1,"signature":"s"})"},
      {"missing time", R"({"v":1,"qid":"q","by":"b","kind":"deny","digest":"d","signature":"s"})"},
      {"fractional version", R"({"v":1.0,"qid":"q","by":"b","kind":"deny","digest":"d","time":1,"signature":"s"})"},
      {"negative time", R"({"v":1,"qid":"q","by":"b","kind":"deny","digest":"d","time":-1,"signature":"s"})"},
      {"number as comment",
       R"({"v":1,"qid":"q","by":"b","kind":"deny","comment":3,"digest":"d","time":1,"signature":"s"})"},
      {"text after the object", ok + "x"},
      {"an array", "[]"},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(AnswerBody::parse(as_bytes(text))) << name;

  // A null reads as an absent field, unlike the number 3 above, which is refused.
  const auto with_null = AnswerBody::parse(as_bytes(
      R"({"v":1,"qid":"q","by":"b","kind":"deny","comment":null,"digest":"d","time":1,"signature":"s"})"));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->comment);
}

// Unlike an answer body, a settle record writes its four unset answer fields as null, while an
// unset replaced_by is left out altogether.
TEST(SettleBody, WritesNullsAndKeepsItsBound) {
  SettleBody settle;
  settle.qid = "q";
  settle.outcome = "timed_out";
  settle.at = 9;
  EXPECT_EQ(settle.to_plaintext()->view(),
            R"({"v":1,"qid":"q","outcome":"timed_out","answered_by":null,"device_name":null,"device_kind":null,)"
            R"("kind":null,"at":9})");
  settle.outcome = "replaced";
  settle.replaced_by = "r";
  // Measured with replaced_by already one character long, so its key and quotes are counted and
  // the append adds exactly the bytes still missing up to 1,024. One more makes writing fail.
  const std::size_t base = settle.to_plaintext()->size();
  settle.replaced_by->append(kMaxSettleBody - base, 'r');
  EXPECT_EQ(settle.to_plaintext()->size(), kMaxSettleBody);
  settle.replaced_by->push_back('r');
  EXPECT_FALSE(settle.to_plaintext());
}

}  // namespace
}  // namespace tovrel::questions::envelope

/*
 * Tests the card from both ends: a run must survive the way to JSON and back, and text or values
 * that break a rule must be refused. Most cases start from the card of sample_run and change one
 * thing, so a refusal can be laid to that change. Shape and limits are tried through to_plaintext
 * and parse, the meaning of ids, answers and actions through to_run.
 */
#include "questions/card.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/testing/sample_run.hpp"

namespace tovrel::questions::envelope {
namespace {

using json::Json;
using testing::sample_run;

constexpr std::string_view kQid = "AAAAAAAAAAAAAAAAAAAAAA";

// A refused card gives an empty string, so a caller that goes on to parse the text fails there
// instead of testing nothing.
std::string text_of(const Card& card) {
  auto plain = card.to_plaintext();
  return plain ? std::string(plain->view()) : std::string();
}

std::optional<Card> parse_text(std::string_view text) { return Card::parse(codec::as_bytes(text)); }

TEST(Card, RoundTripsTheWaitingRun) {
  const PendingRun run = sample_run();
  // from_run also takes the digest of the run, which the last line of the test computes again from
  // the rebuilt run.
  const Card card = Card::from_run(std::string(kQid), "mac-1", "Studio", 1700000000, run);
  EXPECT_EQ(card.digest, companion::digest::question_digest_v2_hex(run));

  const auto plain = card.to_plaintext();
  ASSERT_TRUE(plain);
  // The equality below covers the whole card, so a field that is written but not read back, or the
  // reverse, shows up here.
  const auto read = Card::parse(plain->bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, card);
  const auto back = read->to_run();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run);  // the project's folder comes back from "cwd"
  EXPECT_EQ(companion::digest::question_digest_v2_hex(*back), card.digest);
}

TEST(Card, WritesCompactJsonWithNullsAndWithoutAPrompt) {
  PendingRun run = sample_run();
  // Clearing both optional parts brings out the two null spellings; the prompt is absent already,
  // since from_run sets none.
  run.remember.reset();
  run.question.project.reset();
  const std::string text = text_of(Card::from_run(std::string(kQid), "mac-1", "Studio", 5, run));
  // OrderedJson keeps keys as they stood in the text, so an equal dump shows that the writer added
  // no spaces.
  EXPECT_EQ(json::OrderedJson::parse(text).dump(), text);  // compact, keys in their order
  EXPECT_NE(text.find("\"remember\":null"), std::string::npos);
  EXPECT_NE(text.find("\"project\":null"), std::string::npos);
  EXPECT_EQ(text.find("owner_prompt"), std::string::npos);
  // rfind with position 0 can match only at the start, which pins the first keys and their order.
  EXPECT_EQ(text.rfind("{\"v\":1,\"qid\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"asker\":{\"device\":\"mac-1\"", 0), 0u);
}

TEST(Card, ListAndSizeLimitsHoldOnWriting) {
  struct Case {
    const char* name;
    std::function<void(Card&, std::size_t)> fill;
    std::size_t limit;
  };
  const Case cases[] = {
      {"command", [](Card& c, std::size_t n) { c.run.command.assign(n, "w"); }, kMaxCommandWords},
      {"env_names", [](Card& c, std::size_t n) { c.run.env_names.assign(n, "E"); }, kMaxEnvNames},
      {"item_ids", [](Card& c, std::size_t n) { c.question.item_ids.assign(n, "1"); }, kMaxCardItems},
      {"items", [](Card& c, std::size_t n) { c.question.items.assign(n, CardItem{"1", "x"}); }, kMaxCardItems},
      {"valid_answers", [](Card& c, std::size_t n) { c.question.valid_answers.assign(n, "once"); }, kMaxValidAnswers},
  };
  // Each list is tried at its limit and one past it, on a fresh card, so the other lists stay
  // within theirs.
  for (const auto& c : cases) {
    Card card = Card::from_run(std::string(kQid), "mac-1", "Studio", 5, sample_run());
    // Filling one list alone can break the match between item ids and items. parse still takes
    // such a card, because only to_run compares the two.
    c.fill(card, c.limit);
    const auto written = card.to_plaintext();
    ASSERT_TRUE(written) << c.name;
    EXPECT_TRUE(Card::parse(written->bytes())) << c.name;
    c.fill(card, c.limit + 1);
    EXPECT_FALSE(card.to_plaintext()) << c.name;
  }

  // Exactly 32,768 bytes are written and read back; one more is refused.
  Card card = Card::from_run(std::string(kQid), "mac-1", "Studio", 5, sample_run());
  // The size of the untouched card, from which the padding is worked out.
  const std::size_t base = text_of(card).size();
  // The letter w needs no escape and takes one byte, so the text grows by exactly the number
  // added: a base of 2,000 would need 30,768 letters to reach 32,768.
  card.question.why.append(kMaxCard - base, 'w');
  const auto full = card.to_plaintext();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxCard);
  EXPECT_TRUE(Card::parse(full->bytes()));
  card.question.why.push_back('w');
  EXPECT_FALSE(card.to_plaintext());
}

// The card's JSON with one change made to its document.
std::string changed(const std::function<void(Json&)>& change) {
  // Working on the parsed document lets a case break types and keys that the Card struct itself
  // could not express.
  Json doc = Json::parse(text_of(Card::from_run(std::string(kQid), "mac-1", "Studio", 5, sample_run())));
  change(doc);
  return doc.dump();
}

TEST(Card, ReadsStrictly) {
  // The unchanged text must be accepted first; otherwise each refusal below could have some other
  // cause.
  ASSERT_TRUE(parse_text(changed([](Json&) {})));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Case refused[] = {
      {"extra top-level key", [](Json& d) { d["note"] = "x"; }},
      {"extra key in run", [](Json& d) { d["run"]["x"] = 1; }},
      {"extra key in question", [](Json& d) { d["question"]["x"] = 1; }},
      {"extra key in an item", [](Json& d) { d["question"]["items"][0]["x"] = 1; }},
      {"extra key in the project", [](Json& d) { d["question"]["project"]["x"] = 1; }},
      {"extra key in the asker", [](Json& d) { d["asker"]["x"] = 1; }},
      {"extra key in the remember offer", [](Json& d) { d["run"]["remember"]["x"] = 1; }},
      {"extra key in the prompt",
       [](Json& d) {
         // The prompt is complete apart from "x", so the extra key is the one thing wrong with it.
         d["owner_prompt"] = {{"agent_stated_task", ""}, {"purpose", ""}, {"task_provenance", ""},
                              {"reason_headline", ""}, {"environment_known", true},
                              {"allowed_answer_kinds", Json::array()}, {"x", 1}};
       }},
      {"remember left out", [](Json& d) { d["run"].erase("remember"); }},
      {"project left out", [](Json& d) { d["question"].erase("project"); }},
      {"digest missing", [](Json& d) { d.erase("digest"); }},
      {"created_at as text", [](Json& d) { d["created_at"] = "5"; }},
      {"created_at negative", [](Json& d) { d["created_at"] = -5; }},
      {"production as a number", [](Json& d) { d["question"]["production"] = 1; }},
      {"a command word as a number", [](Json& d) { d["run"]["command"][0] = 3; }},
      {"257 command words", [](Json& d) { d["run"]["command"] = Json(std::vector<std::string>(257, "w")); }},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_text(changed(c.change))) << c.name;

  // A repeated key and trailing text are refused by the reader itself.
  const std::string text = changed([](Json&) {});
  // Drops the last brace, adds a second "qid" and closes the object again. The result is well
  // formed except for the repeated key.
  EXPECT_FALSE(parse_text(text.substr(0, text.size() - 1) + ",\"qid\":\"x\"}"));
  EXPECT_FALSE(parse_text(text + "x"));
  // White space after the object is no trailing text and does not count against the card.
  EXPECT_TRUE(parse_text(text + " \n"));
  EXPECT_FALSE(parse_text(text.substr(0, text.size() - 1)));  // truncated
  // A full prompt is read.
  const auto prompted = parse_text(changed([](Json& d) {
    // from_run never sets a prompt, so it is added to the document by hand, with each of its six
    // keys.
    d["owner_prompt"] = {{"agent_stated_task", "t"}, {"purpose", "p"}, {"task_provenance", "user"},
                         {"reason_headline", "h"}, {"environment_known", false},
                         {"allowed_answer_kinds", {"deny"}}};
  }));
  ASSERT_TRUE(prompted);
  ASSERT_TRUE(prompted->owner_prompt);
  EXPECT_EQ(prompted->owner_prompt->allowed_answer_kinds, std::vector<std::string>{"deny"});
}

TEST(Card, RebuildsOnlyAConsistentRun) {
  struct Case {
    const char* name;
    std::function<void(Card&)> change;
    bool runs;
  };
  // The cases sit on both sides of each border: 18446744073709551615 is the largest 64-bit number
  // and passes, the next one does not. The swapped ids need a sample run with at least two
  // different items.
  const Case cases[] = {
      {"run id 0", [](Card& c) { c.run.id = "0"; }, true},
      {"largest question id", [](Card& c) { c.question.id = "18446744073709551615"; }, true},
      {"run id with a leading zero", [](Card& c) { c.run.id = "007"; }, false},
      {"run id negative", [](Card& c) { c.run.id = "-1"; }, false},
      {"run id with a plus", [](Card& c) { c.run.id = "+1"; }, false},
      {"empty question id", [](Card& c) { c.question.id = ""; }, false},
      {"question id past 64 bits", [](Card& c) { c.question.id = "18446744073709551616"; }, false},
      {"item ids in another order", [](Card& c) { std::swap(c.question.item_ids[0], c.question.item_ids[1]); }, false},
      {"one item id fewer", [](Card& c) { c.question.item_ids.pop_back(); }, false},
      {"an item id not canonical", [](Card& c) { c.question.items[0].item_id = "012"; }, false},
      {"once twice", [](Card& c) { c.question.valid_answers = {"once", "once"}; }, false},
      {"two project answers for different actions",
       [](Card& c) { c.question.valid_answers = {"in_project:read", "in_project:deploy", "production:read"}; }, true},
      {"the same project answer twice",
       [](Card& c) { c.question.valid_answers = {"in_project:read", "in_project:read"}; }, false},
      {"an unknown answer kind", [](Card& c) { c.question.valid_answers = {"sometimes"}; }, false},
      {"no answers", [](Card& c) { c.question.valid_answers.clear(); }, true},
      {"action Read", [](Card& c) { c.question.action = "Read"; }, false},
      {"action write", [](Card& c) { c.question.action = "write"; }, false},
  };
  for (const auto& c : cases) {
    // The changed card goes straight to to_run without being written or parsed, so a false result
    // comes from the rebuilding alone.
    Card card = Card::from_run(std::string(kQid), "mac-1", "Studio", 5, sample_run());
    c.change(card);
    EXPECT_EQ(card.to_run().has_value(), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace tovrel::questions::envelope

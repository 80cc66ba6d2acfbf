/*
 * Checks the question, feed and action records in three ways. A shared template bends each strict
 * body one key at a time and expects the matching fault. The view tests compare written answers
 * with exact text, before and after the optional parts are set. The read-back tests parse the
 * relay's own output with the questions library's reader and write it again, so a key that the
 * writer may omit but the reader demands shows up as a difference.
 */
#include "relay/records_api/questions.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/feed.hpp"
#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

// Every body with one key left out, one key more, a key twice and a null: the bodies judge
// nothing but the shape.
template <class T>
void refuses_every_bent_shape(const std::vector<std::pair<std::string, std::string>>& keys, const std::string& expected) {
  // Builds an object from the keys without the one at index `skip`, then puts `extra` just before
  // the closing brace. `extra` must bring its own leading comma, so it needs at least one key
  // before it.
  const auto body = [&](std::size_t skip, const std::string& extra) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == skip) continue;
      // The text is longer than the opening brace once a key has been written; testing `i` instead
      // would leave a stray comma when the first key is skipped.
      if (text.size() > 1) text += ",";
      text += "\"" + keys[i].first + "\":" + keys[i].second;
    }
    return text + extra + "}";
  };
  // `keys.size()` matches no index, so nothing is skipped. The whole body must read first, or the
  // faults below would prove nothing about the bent key.
  ASSERT_TRUE(read_body<T>(body(keys.size(), ""))) << body(keys.size(), "");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(fault_words(read_body<T>(body(i, ""))), "missing field `" + keys[i].first + "`");
    // The whole body is kept and key `i` is added again at the end with its same value.
    EXPECT_EQ(fault_words(read_body<T>(body(keys.size(), ",\"" + keys[i].first + "\":" + keys[i].second))),
              "duplicate field `" + keys[i].first + "`");
    // The key is left out of its place and added back as null, so the fault is about the null and
    // not about a repeat. Only the first 19 characters, exactly `invalid type: null,`, are
    // compared, because the expected type that follows differs between fields.
    EXPECT_EQ(fault_words(read_body<T>(body(i, ",\"" + keys[i].first + "\":null"))).substr(0, 19),
              "invalid type: null,");
  }
  EXPECT_EQ(fault_words(read_body<T>(body(keys.size(), ",\"more\":1"))), "unknown field `more`, expected " + expected);
}

TEST(QuestionRecords, BodiesAreStrictAndJudgeNoValue) {
  // The largest u64 and the version 2 must read: range and version are not the body's concern. A
  // signed or floating-point path would lose this `expires_at`.
  refuses_every_bent_shape<QuestionPost>({{"v", "2"}, {"qid", "\"q\""}, {"to", "\"anyone\""}, {"expires_at", "18446744073709551615"},
                                          {"key_id", "\"k\""}, {"nonce", "\"n\""}, {"ciphertext", "\"c\""}},
                                         "one of `v`, `qid`, `to`, `expires_at`, `key_id`, `nonce`, `ciphertext`");
  // Version 0 and an empty ciphertext pass here for the same reason.
  refuses_every_bent_shape<EnvelopePost>({{"v", "0"}, {"key_id", "\"k\""}, {"nonce", "\"n\""}, {"ciphertext", "\"\""}},
                                         "one of `v`, `key_id`, `nonce`, `ciphertext`");
  refuses_every_bent_shape<PushTokenPut>({{"token", "\"t\""}, {"environment", "\"anything\""}, {"bundle_id", "\"b\""}},
                                         "one of `token`, `environment`, `bundle_id`");
  // Array elements are read in order, so the bad fourth value is reported although the three
  // elements after it are missing too.
  EXPECT_EQ(fault_words(read_body<QuestionPost>(R"([1,"q","to",-1])")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fault_words(read_body<QuestionPost>(R"([1,"q","to","5"])")), "invalid type: string \"5\", expected u64");
  EXPECT_EQ(fault_words(read_body<EnvelopePost>(R"([1,"k"])")),
            "invalid length 2, expected struct EnvelopePost with 4 elements");
}

TEST(QuestionRecords, ViewsLeaveOutTheSettleUntilItIsSet) {
  // The two trailing nones are the settle parts; their keys must be absent from the text rather
  // than null.
  QuestionView open{"q1", 4, "member", 2, "mac", "k", "n", "c", 10, 20, "open", std::nullopt, std::nullopt};
  QuestionList list{5, {open}};
  EXPECT_EQ(answer_text(list),
            R"({"questions":[{"ciphertext":"c","created_at":10,"expires_at":20,"from_device_id":2,)"
            R"("from_device_name":"mac","key_id":"k","nonce":"n","qid":"q1","seq":4,"state":"open","to":"member"}],"seq":5})");
  open.state = "settled";
  open.settled_at = 15;
  open.settle = Sealed{"k2", "n2", "c2"};
  const std::string settled = answer_text(QuestionList{5, {open}});
  // Only the settled part is searched for, since the other keys were compared above. `settle`
  // sorts before `settled_at`, which puts the two side by side.
  EXPECT_NE(settled.find(R"("settle":{"ciphertext":"c2","key_id":"k2","nonce":"n2"},"settled_at":15)"), std::string::npos);
  EXPECT_EQ(answer_text(QuestionList{5, {}}), R"({"questions":[],"seq":5})");
  EXPECT_EQ(answer_text(AnswerList{"open", 20, {}}), R"({"answers":[],"expires_at":20,"state":"open"})");
  AnswerList answers{"open", 20, {AnswerView{1, 2, 3, "manager", "k", "n", "c", 9}}};
  EXPECT_EQ(answer_text(answers),
            R"({"answers":[{"at":9,"ciphertext":"c","device_id":2,"id":1,"key_id":"k","member_id":3,"nonce":"n",)"
            R"("role":"manager"}],"expires_at":20,"state":"open"})");
  // The value tree and the direct writer must give the same bytes, or an answer would depend on
  // the path that wrote it.
  EXPECT_EQ(to_value(answers).dump(), answer_text(answers));
}

// The text of what the relay writes, read as the questions client reads it and written
// again: the same bytes when the reading rules take every key the writer may leave out.
template <class T>
std::string read_back(const T& record) {
  // A failed read returns its message as text instead of stopping the test. That text cannot equal
  // the JSON it is compared with, so the failure prints the reason.
  auto read = tovrel::json::fields::read_text<T>(answer_text(record));
  return read ? answer_text(*read) : "unreadable: " + read.error().message;
}

TEST(QuestionRecords, WhatTheRelayWritesTheClientReadsBackWhole) {
  const QuestionView open{"q1", 4, "member", 2, "mac", "k", "n", "c", 10, 20, "open", std::nullopt, std::nullopt};
  QuestionView settled = open;
  settled.state = "settled";
  settled.settled_at = 15;
  settled.settle = Sealed{"k2", "n2", "c2"};
  // The empty list and the mix of open and settled rows cover both forms of the optional keys in
  // one pass.
  for (const auto& list : {QuestionList{5, {}}, QuestionList{5, {open, settled}}}) {
    EXPECT_EQ(read_back(list), answer_text(list));
  }
  const AnswerList answers{"open", 20, {AnswerView{1, 2, 3, "manager", "k", "n", "c", 9}}};
  EXPECT_EQ(read_back(answers), answer_text(answers));
  const QuestionPosted posted{"q1", 4, 10, 20};
  EXPECT_EQ(read_back(posted), answer_text(posted));
  const AnswerPosted receipt{7, 11};
  EXPECT_EQ(read_back(receipt), answer_text(receipt));
  // Covers a feed answer with nothing in it and one with `more` set and both lists filled.
  for (const auto& list : {FeedList{8, false, {}, {}}, FeedList{8, true, {1, 2}, {FeedView{1, "mac", 2, 8, "k", "n", "c", 99}}}}) {
    EXPECT_EQ(read_back(list), answer_text(list));
  }
  const FeedStored stored{1, 2, 8, 99};
  EXPECT_EQ(read_back(stored), answer_text(stored));
  const ActionList actions{3, {ActionView{"a1", 3, 1, "k", "n", "c", 10, 20}}};
  EXPECT_EQ(read_back(actions), answer_text(actions));
}

TEST(FeedRecords, BodiesAreStrictAndTakeDeviceIdsOnlyAsNumbers) {
  refuses_every_bent_shape<FeedPut>({{"v", "1"}, {"seq", "0"}, {"key_id", "\"k\""}, {"nonce", "\"n\""}, {"ciphertext", "\"c\""}},
                                    "one of `v`, `seq`, `key_id`, `nonce`, `ciphertext`");
  refuses_every_bent_shape<ActionPost>({{"v", "1"}, {"action_id", "\"a\""}, {"to_device", "7"}, {"key_id", "\"k\""},
                                        {"nonce", "\"n\""}, {"ciphertext", "\"c\""}},
                                       "one of `v`, `action_id`, `to_device`, `key_id`, `nonce`, `ciphertext`");
  // An outcome that is no known word still reads, since the body checks that it is a string and no
  // more.
  refuses_every_bent_shape<ActionSettle>({{"v", "1"}, {"outcome", "\"whatever\""}, {"key_id", "\"k\""}, {"nonce", "\"n\""},
                                          {"ciphertext", "\"c\""}},
                                         "one of `v`, `outcome`, `key_id`, `nonce`, `ciphertext`");
  // The device id reads from a bare number into its wrapper type, so the number is taken from
  // `value`.
  EXPECT_EQ(read_body<ActionPost>(R"([1,"a",7,"k","n","c"])")->to_device.value, 7u);
  // The same id in quotes is refused rather than converted.
  EXPECT_EQ(fault_words(read_body<ActionPost>(R"([1,"a","7","k","n","c"])")), "invalid type: string \"7\", expected u64");
}

TEST(FeedRecords, ViewsWriteOnlyWhatIsSet) {
  // The device id is written as a plain number, and the three unset parts leave no key behind.
  ActionStatus open{"a1", ids::DeviceId{3}, "open", 10, 20, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(answer_text(open), R"({"action_id":"a1","created_at":10,"expires_at":20,"state":"open","to_device":3})");
  open.state = "settled";
  // All three optional parts are set here, and each takes its sorted place among the keys that
  // were already written.
  open.outcome = "applied";
  open.settled_at = 12;
  open.settle = Sealed{"k", "n", "c"};
  EXPECT_EQ(answer_text(open),
            R"({"action_id":"a1","created_at":10,"expires_at":20,"outcome":"applied",)"
            R"("settle":{"ciphertext":"c","key_id":"k","nonce":"n"},"settled_at":12,"state":"settled","to_device":3})");
  EXPECT_EQ(answer_text(FeedList{8, false, {}, {}}), R"({"change":8,"feeds":[],"more":false,"present":[]})");
  // `present` lists device ids on their own, apart from the full rows in `feeds`; here both name
  // device 1.
  FeedList list{8, true, {1}, {FeedView{1, "mac", 2, 8, "k", "n", "c", 99}}};
  EXPECT_EQ(answer_text(list),
            R"({"change":8,"feeds":[{"change":8,"ciphertext":"c","device_id":1,"device_name":"mac","key_id":"k",)"
            R"("nonce":"n","seq":2,"updated_at":99}],"more":true,"present":[1]})");
  ActionList actions{3, {ActionView{"a1", 3, 1, "k", "n", "c", 10, 20}}};
  EXPECT_EQ(answer_text(actions),
            R"({"actions":[{"action_id":"a1","ciphertext":"c","created_at":10,"expires_at":20,"from_device_id":1,)"
            R"("key_id":"k","nonce":"n","seq":3}],"seq":3})");
}

}  // namespace
}  // namespace tovrel_relay::api

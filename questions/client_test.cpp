/*
 * Drives QuestionsClient against a scripted member, so no network and no sign-in take part. Each
 * test sets the member's reply, makes a client call, then checks either the recorded call (path,
 * wait, body, stop flag) or the value or error that came back. The reply must be set before the
 * call, and it stays in force for later calls until it is replaced. The test and the client hold
 * the same member object, which is how a new reply reaches the client.
 */
#include "questions/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::questions::client {
namespace {

using json::Json;

// Answers every call with one scripted reply and keeps what was asked.
class ScriptedMember : public RelayMember {
 public:
  // Starts as a success, so a failure seen without scripting one was made by the client itself.
  std::expected<Json, MemberFailure> reply = Json::object();
  struct Call {
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::chrono::seconds wait;
    // Kept as the bare pointer, so a test can check that the caller's own flag was handed on.
    const std::atomic<bool>* stop;
  };
  std::vector<Call> calls;

  std::expected<Json, MemberFailure> call_until(std::string_view method, std::string_view path,
                                                const std::optional<Json>& body, std::chrono::seconds wait,
                                                const std::atomic<bool>* stop) override {
    // The views are copied into strings because the storage behind them may be gone by the time a
    // test reads the record.
    calls.push_back(Call{std::string(method), std::string(path), body, wait, stop});
    return reply;
  }
  std::optional<std::uint64_t> device_id() const override { return 4; }
};

class Client : public ::testing::Test {
 protected:
  // Declared before the client, since members are initialised in this order and the client takes
  // its share of this pointer.
  std::shared_ptr<ScriptedMember> member = std::make_shared<ScriptedMember>();
  QuestionsClient client{member};
  // Key id, nonce and ciphertext, in that order, as the dumped bodies below show.
  const Sealed sealed{"0123456789abcdef", "AAECAwQFBgcICQoL", "AAEC"};
};

TEST_F(Client, WritesPathsWaitsAndBodies) {
  using namespace std::chrono_literals;
  // Only the request matters here, but the reply must still read as a question list or the calls
  // would return errors.
  member->reply = Json::parse(R"({"seq":3,"questions":[]})");
  ASSERT_TRUE(client.list(7, 30s));
  // 30 s and 25.5 s are both over the limit and become 25. 10.9 s is under it and becomes 10,
  // because the fraction is cut off and not rounded.
  ASSERT_TRUE(client.list(7, 25500ms));
  ASSERT_TRUE(client.list(7, 10900ms));
  EXPECT_EQ(member->calls[0].path, "/v1/questions?since=7&wait=25");
  // The wait travels twice, in the query and as the member's argument, and both must carry the
  // same number.
  EXPECT_EQ(member->calls[0].wait, 25s);
  EXPECT_EQ(member->calls[1].path, "/v1/questions?since=7&wait=25");
  EXPECT_EQ(member->calls[2].path, "/v1/questions?since=7&wait=10");
  EXPECT_EQ(member->calls[2].wait, 10s);

  std::atomic<bool> stop{false};
  member->reply = Json::parse(R"({"seq":1,"actions":[]})");
  ASSERT_TRUE(client.feed_actions_with(7, 0s, &stop));
  EXPECT_EQ(member->calls.back().path, "/v1/feed/actions?after=7&wait=0");
  // The member must get this very flag, or setting it from another thread would not end the poll.
  EXPECT_EQ(member->calls.back().stop, &stop);
  member->reply = Json::parse(R"({"change":1,"feeds":[]})");
  ASSERT_TRUE(client.feeds(0, 24900ms));
  EXPECT_EQ(member->calls.back().path, "/v1/feed?since=0&wait=24");
  // feeds() takes no stop flag, so the member is given null.
  EXPECT_EQ(member->calls.back().stop, nullptr);

  member->reply = Json::parse(R"({"qid":"q","seq":1,"created_at":2,"expires_at":3})");
  ASSERT_TRUE(client.post_question("not even a qid", "member", 3, sealed));  // the relay checks it
  // The envelope's fields and the call's own fields share one flat object. The comparison is of
  // the exact text, so an added or renamed key fails it.
  EXPECT_EQ(member->calls.back().body->dump(),
            R"({"ciphertext":"AAEC","expires_at":3,"key_id":"0123456789abcdef","nonce":"AAECAwQFBgcICQoL","qid":"not even a qid","to":"member","v":1})");
  // A settle call reads nothing from its reply, so a null result counts as success.
  member->reply = Json(nullptr);
  ASSERT_TRUE(client.settle_feed_action("AAAAAAAAAAAAAAAAAAAAAA", "applied", sealed));
  EXPECT_EQ(member->calls.back().path, "/v1/feed/actions/AAAAAAAAAAAAAAAAAAAAAA/settle");
  EXPECT_EQ(member->calls.back().body->dump(),
            R"({"ciphertext":"AAEC","key_id":"0123456789abcdef","nonce":"AAECAwQFBgcICQoL","outcome":"applied","v":1})");
}

TEST_F(Client, MalformedIdsAreRefusedBeforeSending) {
  using namespace std::chrono_literals;
  // A well-formed id is 22 base64url characters. These have 21 or 23, or a character outside that
  // alphabet, or end in B: 22 characters carry 132 bits for 16 bytes, and B sets one of the 4
  // spare bits, which must be zero.
  for (std::string_view bad : {"AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAA+",
                               "AAAAAAAAAAAAAAAAAAAAA/", "AAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAB"}) {
    const QuestionsError malformed{QuestionsError::Local{std::string(kMalformedRequest)}};
    EXPECT_EQ(client.answers_with(bad, 0, 1s, nullptr).error(), malformed) << bad;
    EXPECT_EQ(client.post_answer(bad, sealed).error(), malformed) << bad;
    EXPECT_EQ(client.settle(bad, sealed).error(), malformed) << bad;
    EXPECT_EQ(client.settle_feed_action(bad, "applied", sealed).error(), malformed) << bad;
  }
  // The error alone would not show when the refusal happened; the empty record shows that the
  // member was not reached.
  EXPECT_TRUE(member->calls.empty());
}

TEST_F(Client, MemberFailuresMapToQuestionErrors) {
  struct Case {
    MemberFailure failure;
    QuestionsError error;
    bool path_ended;
  };
  // A 401 status and the member's own Removed give the same error. The two 410 rows differ only in
  // their code, which shows that path_ended() needs the status and the code together.
  const Case cases[] = {
      {{MemberFailure::Unreachable{}}, {QuestionsError::Unreachable{}}, false},
      {{MemberFailure::Status{401, "unauthorized"}}, {QuestionsError::Removed{}}, false},
      {{MemberFailure::Status{409, "conflict"}}, {QuestionsError::Relay{409, "conflict"}}, false},
      {{MemberFailure::Status{410, "hosted_retired"}}, {QuestionsError::Relay{410, "hosted_retired"}}, true},
      {{MemberFailure::Status{410, "gone"}}, {QuestionsError::Relay{410, "gone"}}, false},
      {{MemberFailure::Locked{}}, {QuestionsError::Closed{}}, false},
      {{MemberFailure::Removed{}}, {QuestionsError::Removed{}}, false},
      {{MemberFailure::Local{"the synced file is damaged"}}, {QuestionsError::Local{"the synced file is damaged"}},
       false},
  };
  for (const auto& c : cases) {
    member->reply = std::unexpected(c.failure);
    // The id is well formed, so the call passes the id check and the scripted failure is what
    // comes back.
    const auto result = client.post_answer("AAAAAAAAAAAAAAAAAAAAAA", sealed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << c.error.debug();
    EXPECT_EQ(result.error().path_ended(), c.path_ended) << c.error.debug();
  }
  const QuestionsError refused{QuestionsError::Relay{409, "x"}};
  // The debug text keeps the relay's code, unlike sentence().
  EXPECT_EQ(refused.debug(), R"(Relay { status: 409, code: "x" })");
}

TEST_F(Client, ErrorsReadAsSentencesWithoutTheRelaysOwnCode) {
  // The 503 row's code holds a terminal escape sequence, which must not reach the owner's text.
  // The Local row shows a debug text gaining its capital letter and full stop.
  const std::pair<QuestionsError, std::string_view> cases[] = {
      {{QuestionsError::Relay{503, "\x1b[2Jbusy"}}, "The relay cannot answer right now (HTTP 503). Try again in a moment."},
      {{QuestionsError::Relay{409, "conflict"}}, "The relay refused the request (HTTP 409)."},
      {{QuestionsError::Unreachable{}}, "The relay does not answer."},
      {{QuestionsError::Local{"the synced file is damaged"}}, "The synced file is damaged."},
      {{QuestionsError::Untrusted{true}}, "The relay's certificate does not match the pin kept for it."},
  };
  for (const auto& [error, said] : cases) EXPECT_EQ(error.sentence(), said) << error.debug();
}

TEST_F(Client, RepliesAreReadLenientlyButCompletely) {
  using namespace std::chrono_literals;
  // Unknown keys are passed over. The missing device name reads as empty, and both the null
  // settled_at and the missing settle read as not set.
  member->reply = Json::parse(R"({"seq":9,"extra":1,"questions":[{"qid":"AAAAAAAAAAAAAAAAAAAAAA","seq":2,
      "to":"member","from_device_id":5,"key_id":"0123456789abcdef","nonce":"n","ciphertext":"c","created_at":1,
      "expires_at":2,"state":"open","settled_at":null,"unknown":[1]}]})");
  const auto list = client.list(0, 0s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->questions.size(), 1u);
  EXPECT_EQ(list->questions[0].from_device_name, "");
  EXPECT_FALSE(list->questions[0].settled_at);
  EXPECT_FALSE(list->questions[0].settle);
  const Sealed card{"0123456789abcdef", "n", "c"};
  // card() gathers the record's key id, nonce and ciphertext back into one envelope.
  EXPECT_EQ(list->questions[0].card(), card);

  // A number sent as a string is not converted. A reply that cannot be read gives the same error
  // as a relay that does not answer.
  member->reply = Json::parse(R"({"seq":"9","questions":[]})");
  EXPECT_EQ(client.list(0, 0s).error(), QuestionsError{QuestionsError::Unreachable{}});
  member->reply = Json::parse(R"({"seq":9})");
  EXPECT_EQ(client.list(0, 0s).error(), QuestionsError{QuestionsError::Unreachable{}});

  // The keys for more, present and device_name are left out here and take their defaults.
  member->reply = Json::parse(R"({"change":4,"feeds":[{"device_id":1,"seq":2,"change":3,"key_id":"k","nonce":"n",
      "ciphertext":"c","updated_at":5}]})");
  const auto feeds = client.feeds(0, 0s);
  ASSERT_TRUE(feeds);
  EXPECT_FALSE(feeds->more);
  EXPECT_TRUE(feeds->present.empty());
  EXPECT_EQ(feeds->feeds[0].device_name, "");

  // One record that lacks a required key fails the entire reply; the list is not returned without
  // it.
  member->reply = Json::parse(R"({"seq":1,"actions":[{"action_id":"a","seq":1,"from_device_id":2,"key_id":"k",
      "nonce":"n","ciphertext":"c","created_at":3}]})");
  EXPECT_EQ(client.feed_actions_with(0, 0s, nullptr).error(), QuestionsError{QuestionsError::Unreachable{}});
}

}  // namespace
}  // namespace tovrel::questions::client

// The client side of the relay's questions and feed calls. This computer is a device of the
// questions team; the owner's other devices are devices of the same team. Every operation
// is one authenticated request of this computer's relay member: a method, a path, an optional
// JSON body, a long-poll wait and, for the waits that another thread may end, a stop flag.
// Bodies carry sealed envelopes and replies hand sealed envelopes back; the client never
// handles a plaintext.
//
// The member (sign-in, bearer token, the one repeat after a 401, busy repeats, rate limits)
// belongs to relay sync, which is built above this library; it is installed here through
// the RelayMember interface. Copies of a client share the member. The client holds no lock
// and no state between calls; any number of threads may call it at once, each call
// blocking its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "questions/envelope.hpp"
#include "questions/relay_records.hpp"

namespace tovrel::questions::client {

using envelope::Sealed;

// A relay long poll waits at most this long.
inline constexpr std::chrono::seconds kMaxWait{25};

// How a member call failed.
struct MemberFailure {
  struct Unreachable {};
  // The relay answered with an error status and code ("relay_error" when it named none).
  struct Status {
    std::uint16_t status = 0;
    std::string code;
  };
  // The vault locked: the member was closed or the call's stop flag was set.
  struct Locked {};
  // The relay no longer knows this device.
  struct Removed {};
  // Any other local failure, by its debug text.
  struct Local {
    std::string what;
  };
  // The relay's certificate was refused: it has no pin here and the public roots do not
  // vouch for it, or (`pinned`) it is not the pinned one.
  struct Untrusted {
    bool pinned = false;
  };
  std::variant<Unreachable, Status, Locked, Removed, Local, Untrusted> value;
};

// The authenticated relay identity of this computer in the questions team. Relay sync's member
// (sync/relay_client/member.hpp: sign-in and its token, repeats, rate limits) implements it.
class RelayMember {
 public:
  virtual ~RelayMember() = default;
  // One request; `wait` is the long poll's whole seconds (at most 25). The JSON value of the
  // relay's "result", or the failure.
  virtual std::expected<json::Json, MemberFailure> call_until(std::string_view method, std::string_view path,
                                                              const std::optional<json::Json>& body,
                                                              std::chrono::seconds wait,
                                                              const std::atomic<bool>* stop) = 0;
  // This computer's device id in the team, once the relay gave it one.
  virtual std::optional<std::uint64_t> device_id() const = 0;
};

struct QuestionsError {
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct Relay {
    std::uint16_t status = 0;
    std::string code;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Local {
    std::string what;
    friend bool operator==(const Local&, const Local&) = default;
  };
  // The relay's certificate was refused: no pin for a relay that needs one, or (`pinned`)
  // not the pinned certificate.
  struct Untrusted {
    bool pinned = false;
    friend bool operator==(const Untrusted&, const Untrusted&) = default;
  };
  std::variant<Unreachable, Relay, Removed, Closed, Local, Untrusted> value;

  const Relay* relay() const { return std::get_if<Relay>(&value); }
  const Untrusted* untrusted() const { return std::get_if<Untrusted>(&value); }
  // The variant's name; Relay as Relay { status: S, code: "C" }, Local as Local(what).
  std::string debug() const;
  // A sentence for the owner. The relay's own error code is left out: a relay the owner
  // does not run chose it.
  std::string sentence() const;
  // Only the relay's 410 "hosted_retired" ends the relay path.
  bool path_ended() const;
  friend bool operator==(const QuestionsError&, const QuestionsError&) = default;
};

template <class T>
using Result = std::expected<T, QuestionsError>;

// A malformed id, refused before anything is sent.
inline constexpr std::string_view kMalformedRequest = "the relay refused a malformed request";

// The relay's answers, by the records its routes write (questions/relay_records.hpp).
using Posted = records::QuestionPosted;
using QuestionRecord = records::QuestionView;
using QuestionList = records::QuestionList;
using AnswerRecord = records::AnswerView;
using AnswerList = records::AnswerList;
using AnswerReceipt = records::AnswerPosted;
using FeedReceipt = records::FeedStored;
using FeedRecord = records::FeedView;
using FeedList = records::FeedList;
using FeedActionRecord = records::ActionView;
using FeedActionList = records::ActionList;

// {"v":1, "key_id", "nonce", "ciphertext"}
json::Json sealed_body(const Sealed& sealed);

// The wait as the relay is told it: whole seconds, at most 25.
std::chrono::seconds capped_wait(std::chrono::nanoseconds wait);

class QuestionsClient {
 public:
  explicit QuestionsClient(std::shared_ptr<RelayMember> member) : member_(std::move(member)) {}

  // POST /v1/questions; the qid is the relay's to check.
  Result<Posted> post_question(std::string_view qid, std::string_view to, std::uint64_t expires_at,
                               const Sealed& card) const;
  // GET /v1/questions?since=S&wait=W, a long poll.
  Result<QuestionList> list(std::uint64_t since, std::chrono::nanoseconds wait) const;
  // GET /v1/questions/Q/answers?after=A&wait=W, a long poll that `stop` ends.
  Result<AnswerList> answers_with(std::string_view qid, std::uint64_t after, std::chrono::nanoseconds wait,
                                  const std::atomic<bool>* stop) const;
  // POST /v1/questions/Q/answers
  Result<AnswerReceipt> post_answer(std::string_view qid, const Sealed& answer) const;
  // POST /v1/questions/Q/settle
  Result<void> settle(std::string_view qid, const Sealed& settle_body) const;

  // GET /v1/feed?since=C&wait=W, a long poll.
  Result<FeedList> feeds(std::uint64_t since, std::chrono::nanoseconds wait) const;
  // PUT /v1/feed
  Result<FeedReceipt> put_feed(std::uint64_t seq, const Sealed& feed) const;
  // GET /v1/feed/actions?after=S&wait=W, a long poll that `stop` ends.
  Result<FeedActionList> feed_actions_with(std::uint64_t after, std::chrono::nanoseconds wait,
                                           const std::atomic<bool>* stop) const;
  // POST /v1/feed/actions/A/settle with the outcome beside the sealed settle body.
  Result<void> settle_feed_action(std::string_view action_id, std::string_view outcome,
                                  const Sealed& settle_body) const;

  // One call whose reply is read and dropped.
  Result<void> call(std::string_view method, std::string_view path, const std::optional<json::Json>& body) const;

  std::optional<std::uint64_t> device_id() const { return member_->device_id(); }

 private:
  Result<json::Json> request(std::string_view method, std::string_view path, const std::optional<json::Json>& body,
                             std::chrono::seconds wait, const std::atomic<bool>* stop) const;

  std::shared_ptr<RelayMember> member_;
};

}  // namespace tovrel::questions::client

/*
 * Carries questions, answers, settlements and feeds to and from the relay, and turns its replies
 * into typed records or a QuestionsError. A method first checks an id that goes into the path,
 * then builds the body and sends it through request(), the one place that uses member_ and
 * translates its failures. Replies with content then go through read_reply. The listing methods
 * can wait at the relay for news, and two of them take a stop flag from the caller.
 */
#include "questions/client.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"

namespace tovrel::questions::client {

namespace {

using json::Json;

// The relay's answers are read by their records' rules: keys a record does not list are
// skipped, while a missing required key or a value of another type makes the answer
// unreadable.
template <class T>
std::optional<T> read_reply(const Json& value) {
  auto read = json::fields::read_document<T>(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// 22 characters of the base64url alphabet that decode to exactly 16 bytes.
bool well_formed_id(std::string_view id) {
  // The 22 characters carry 132 bits, 4 more than 16 bytes need, so the length alone does not
  // settle the matter and the strict decoder has the last word. The base64url alphabet has no '/',
  // '?' or '%', which is why an accepted id can be put into a request path without escaping.
  if (id.size() != 22) return false;
  const auto bytes = codec::base64url_decode_strict(id);
  return bytes && bytes->size() == 16;
}

QuestionsError malformed() { return QuestionsError{QuestionsError::Local{std::string(kMalformedRequest)}}; }

template <class T>
Result<T> unreadable() {
  // A reply that cannot be read looks to the caller like no reply at all. After a POST or PUT,
  // Unreachable therefore does not prove that the relay left the request undone.
  return std::unexpected(QuestionsError{QuestionsError::Unreachable{}});
}

QuestionsError from_member(MemberFailure&& failure) {
  struct Map {
    QuestionsError operator()(MemberFailure::Unreachable) const { return {QuestionsError::Unreachable{}}; }
    QuestionsError operator()(MemberFailure::Status& s) const {
      // A 401 becomes Removed and loses its code; other statuses keep both status and code for
      // sentence() and path_ended() to use.
      if (s.status == 401) return {QuestionsError::Removed{}};
      return {QuestionsError::Relay{s.status, std::move(s.code)}};
    }
    QuestionsError operator()(MemberFailure::Locked) const { return {QuestionsError::Closed{}}; }
    QuestionsError operator()(MemberFailure::Removed) const { return {QuestionsError::Removed{}}; }
    QuestionsError operator()(MemberFailure::Local& l) const { return {QuestionsError::Local{std::move(l.what)}}; }
    QuestionsError operator()(MemberFailure::Untrusted u) const { return {QuestionsError::Untrusted{u.pinned}}; }
  };
  // failure.value is visited as an lvalue because the Status& and Local& overloads move their
  // strings out of it; wrapping it in std::move would stop them from binding. std::visit needs an
  // overload for each alternative, so a new sort of failure must be mapped here.
  return std::visit(Map{}, failure.value);
}

}  // namespace

std::string QuestionsError::debug() const {
  struct Name {
    std::string operator()(const Unreachable&) const { return "Unreachable"; }
    std::string operator()(const Relay& r) const {
      // Doubled braces print as single ones: Relay { status: 410, code: "hosted_retired" }.
      return fmt::format("Relay {{ status: {}, code: \"{}\" }}", r.status, r.code);
    }
    std::string operator()(const Removed&) const { return "Removed"; }
    std::string operator()(const Closed&) const { return "Closed"; }
    std::string operator()(const Local& l) const { return fmt::format("Local({})", l.what); }
    std::string operator()(const Untrusted& u) const { return u.pinned ? "Untrusted(pinned)" : "Untrusted"; }
  };
  return std::visit(Name{}, value);
}

std::string QuestionsError::sentence() const {
  struct Said {
    std::string operator()(const Unreachable&) const { return "The relay does not answer."; }
    std::string operator()(const Relay& r) const {
      // 429 needs its own test because it would otherwise fall through to the refusal below, which
      // does not tell the user that waiting helps.
      if (r.status == 429) return "The relay asks to wait a moment before the next request (HTTP 429).";
      if (r.status >= 500) return fmt::format("The relay cannot answer right now (HTTP {}). Try again in a moment.", r.status);
      return fmt::format("The relay refused the request (HTTP {}).", r.status);
    }
    std::string operator()(const Removed&) const { return "This computer is no longer a member of the relay's team."; }
    std::string operator()(const Closed&) const { return "The connection to the relay was closed."; }
    std::string operator()(const Local& l) const {
      // Makes a sentence of a bare message: "no route" becomes "No route." Only a to z is raised,
      // and an empty text stays empty, since both steps check for it before touching a character.
      std::string out = l.what;
      if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
      if (!out.empty() && out.back() != '.') out += '.';
      return out;
    }
    std::string operator()(const Untrusted& u) const {
      return u.pinned ? "The relay's certificate does not match the pin kept for it."
                      : "There is no pin for this relay, so its certificate cannot be checked.";
    }
  };
  return std::visit(Said{}, value);
}

// Status and code must both match; a 410 with another code is an ordinary refusal.
bool QuestionsError::path_ended() const {
  const auto* r = relay();
  return r && r->status == 410 && r->code == "hosted_retired";
}

// The values are given by position, so they must follow the member order of EnvelopePost, with the
// version 1 first.
json::Json sealed_body(const Sealed& sealed) {
  return json::fields::to_document(records::EnvelopePost{1, sealed.key_id, sealed.nonce, sealed.ciphertext});
}

// Limits the wait before converting it, and counts a negative one as none. The cast drops
// fractions: 2.5 s becomes 2 s, and anything under a second becomes 0.
std::chrono::seconds capped_wait(std::chrono::nanoseconds wait) {
  if (wait > kMaxWait) return kMaxWait;
  if (wait < std::chrono::nanoseconds::zero()) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(wait);
}

Result<json::Json> QuestionsClient::request(std::string_view method, std::string_view path,
                                            const std::optional<json::Json>& body, std::chrono::seconds wait,
                                            const std::atomic<bool>* stop) const {
  auto answer = member_->call_until(method, path, body, wait, stop);
  if (!answer) return std::unexpected(from_member(std::move(answer.error())));
  return std::move(*answer);
}

// For requests whose reply carries nothing the caller needs: success is enough, and the content is
// dropped unread.
Result<void> QuestionsClient::call(std::string_view method, std::string_view path,
                                   const std::optional<json::Json>& body) const {
  auto answer = request(method, path, body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The qid travels in the body and not in the path, so it is not checked here, unlike in the
// methods that build a path from it.
Result<Posted> QuestionsClient::post_question(std::string_view qid, std::string_view to, std::uint64_t expires_at,
                                              const Sealed& card) const {
  const Json body = json::fields::to_document(records::QuestionPost{
      1, std::string(qid), std::string(to), expires_at, card.key_id, card.nonce, card.ciphertext});
  auto answer = request("POST", "/v1/questions", body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto posted = read_reply<Posted>(*answer);
  if (!posted) return unreadable<Posted>();
  return std::move(*posted);
}

Result<QuestionList> QuestionsClient::list(std::uint64_t since, std::chrono::nanoseconds wait) const {
  const auto capped = capped_wait(wait);
  // The relay and the local call get the same capped wait, so the two agree on how long the
  // request may stay open. With since 40 and 2.5 s the query is since=40&wait=2.
  auto answer = request("GET", fmt::format("/v1/questions?since={}&wait={}", since, capped.count()), std::nullopt,
                        capped, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto listed = read_reply<QuestionList>(*answer);
  if (!listed) return unreadable<QuestionList>();
  return std::move(*listed);
}

Result<AnswerList> QuestionsClient::answers_with(std::string_view qid, std::uint64_t after,
                                                 std::chrono::nanoseconds wait, const std::atomic<bool>* stop) const {
  // Checked before the path is built, so a malformed id costs no request and comes back as a Local
  // error.
  if (!well_formed_id(qid)) return std::unexpected(malformed());
  const auto capped = capped_wait(wait);
  auto answer = request("GET", fmt::format("/v1/questions/{}/answers?after={}&wait={}", qid, after, capped.count()),
                        std::nullopt, capped, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto listed = read_reply<AnswerList>(*answer);
  if (!listed) return unreadable<AnswerList>();
  return std::move(*listed);
}

Result<AnswerReceipt> QuestionsClient::post_answer(std::string_view qid, const Sealed& answer_body) const {
  if (!well_formed_id(qid)) return std::unexpected(malformed());
  auto answer = request("POST", fmt::format("/v1/questions/{}/answers", qid), sealed_body(answer_body),
                        std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto receipt = read_reply<AnswerReceipt>(*answer);
  if (!receipt) return unreadable<AnswerReceipt>();
  return *receipt;
}

Result<void> QuestionsClient::settle(std::string_view qid, const Sealed& settle_body) const {
  if (!well_formed_id(qid)) return std::unexpected(malformed());
  return call("POST", fmt::format("/v1/questions/{}/settle", qid), sealed_body(settle_body));
}

Result<FeedList> QuestionsClient::feeds(std::uint64_t since, std::chrono::nanoseconds wait) const {
  const auto capped = capped_wait(wait);
  auto answer =
      request("GET", fmt::format("/v1/feed?since={}&wait={}", since, capped.count()), std::nullopt, capped, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto listed = read_reply<FeedList>(*answer);
  if (!listed) return unreadable<FeedList>();
  return std::move(*listed);
}

Result<FeedReceipt> QuestionsClient::put_feed(std::uint64_t seq, const Sealed& feed) const {
  const Json body =
      json::fields::to_document(records::FeedPut{1, seq, feed.key_id, feed.nonce, feed.ciphertext});
  auto answer = request("PUT", "/v1/feed", body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto receipt = read_reply<FeedReceipt>(*answer);
  if (!receipt) return unreadable<FeedReceipt>();
  return *receipt;
}

// The stop flag is handed on as a bare pointer, so it must outlive the call.
Result<FeedActionList> QuestionsClient::feed_actions_with(std::uint64_t after, std::chrono::nanoseconds wait,
                                                          const std::atomic<bool>* stop) const {
  const auto capped = capped_wait(wait);
  auto answer = request("GET", fmt::format("/v1/feed/actions?after={}&wait={}", after, capped.count()), std::nullopt,
                        capped, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto listed = read_reply<FeedActionList>(*answer);
  if (!listed) return unreadable<FeedActionList>();
  return std::move(*listed);
}

// The outcome goes beside the sealed fields, not inside them, and is sent as given; only the
// action id is checked.
Result<void> QuestionsClient::settle_feed_action(std::string_view action_id, std::string_view outcome,
                                                 const Sealed& settle_body) const {
  if (!well_formed_id(action_id)) return std::unexpected(malformed());
  const Json body = json::fields::to_document(
      records::ActionSettle{1, std::string(outcome), settle_body.key_id, settle_body.nonce, settle_body.ciphertext});
  return call("POST", fmt::format("/v1/feed/actions/{}/settle", action_id), body);
}

}  // namespace tovrel::questions::client

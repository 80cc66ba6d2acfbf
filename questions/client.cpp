#include "questions/client.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"

namespace tovrel::questions::client {

namespace {

using json::Json;

// A whole number of at least 0; a fraction, an exponent form or a sign is another type.
std::optional<std::uint64_t> read_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The reply records are read leniently: keys they do not list are skipped, while a missing
// required key or a value of another type makes the reply unreadable.
class Lenient {
 public:
  explicit Lenient(const Json& value) : value_(value), ok_(value.is_object()) {}

  std::uint64_t u64(std::string_view name) {
    const Json* v = find(name);
    const auto n = v ? read_number(*v) : std::nullopt;
    if (!n) return fault<std::uint64_t>();
    return *n;
  }
  std::string text(std::string_view name) {
    const Json* v = find(name);
    if (!v || !v->is_string()) return fault<std::string>();
    return v->get<std::string>();
  }
  std::string text_or_empty(std::string_view name) { return has(name) ? text(name) : std::string(); }
  bool boolean_or_false(std::string_view name) {
    if (!has(name)) return false;
    const Json* v = find(name);
    if (!v->is_boolean()) return fault<bool>();
    return v->get<bool>();
  }
  // Missing and null are both absent.
  std::optional<std::uint64_t> optional_u64(std::string_view name) {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    return u64(name);
  }
  const Json* optional_object(std::string_view name) {
    const Json* v = find(name);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) return fault<const Json*>();
    return v;
  }
  template <class T, class Read>
  std::vector<T> list(std::string_view name, bool required, Read read) {
    std::vector<T> out;
    const Json* v = find(name);
    if (!v) {
      if (required) ok_ = false;
      return out;
    }
    if (!v->is_array()) return fault<std::vector<T>>();
    for (const auto& element : *v) {
      auto one = read(element);
      if (!one) return fault<std::vector<T>>();
      out.push_back(std::move(*one));
    }
    return out;
  }
  bool ok() const { return ok_; }

 private:
  bool has(std::string_view name) const { return ok_ && value_.contains(name); }
  const Json* find(std::string_view name) const {
    if (!ok_) return nullptr;
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }
  template <class T>
  T fault() {
    ok_ = false;
    return T{};
  }

  const Json& value_;
  bool ok_;
};

std::optional<Sealed> read_sealed(const Json& value) {
  Lenient r(value);
  Sealed s{r.text("key_id"), r.text("nonce"), r.text("ciphertext")};
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<QuestionRecord> read_question(const Json& value) {
  Lenient r(value);
  QuestionRecord q;
  q.qid = r.text("qid");
  q.seq = r.u64("seq");
  q.to = r.text("to");
  q.from_device_id = r.u64("from_device_id");
  q.from_device_name = r.text_or_empty("from_device_name");
  q.key_id = r.text("key_id");
  q.nonce = r.text("nonce");
  q.ciphertext = r.text("ciphertext");
  q.created_at = r.u64("created_at");
  q.expires_at = r.u64("expires_at");
  q.state = r.text("state");
  q.settled_at = r.optional_u64("settled_at");
  if (const Json* settle = r.optional_object("settle")) {
    q.settle = read_sealed(*settle);
    if (!q.settle) return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return q;
}

std::optional<AnswerRecord> read_answer(const Json& value) {
  Lenient r(value);
  AnswerRecord a{r.u64("id"),     r.u64("device_id"), r.u64("member_id"),  r.text("role"),
                 r.text("key_id"), r.text("nonce"),    r.text("ciphertext"), r.u64("at")};
  if (!r.ok()) return std::nullopt;
  return a;
}

std::optional<FeedRecord> read_feed(const Json& value) {
  Lenient r(value);
  FeedRecord f;
  f.device_id = r.u64("device_id");
  f.device_name = r.text_or_empty("device_name");
  f.seq = r.u64("seq");
  f.change = r.u64("change");
  f.key_id = r.text("key_id");
  f.nonce = r.text("nonce");
  f.ciphertext = r.text("ciphertext");
  f.updated_at = r.u64("updated_at");
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<FeedActionRecord> read_action(const Json& value) {
  Lenient r(value);
  FeedActionRecord a{r.text("action_id"), r.u64("seq"),        r.u64("from_device_id"), r.text("key_id"),
                     r.text("nonce"),     r.text("ciphertext"), r.u64("created_at"),     r.u64("expires_at")};
  if (!r.ok()) return std::nullopt;
  return a;
}

// 22 characters of the base64url alphabet that decode to exactly 16 bytes.
bool well_formed_id(std::string_view id) {
  if (id.size() != 22) return false;
  const auto bytes = codec::base64url_decode_strict(id);
  return bytes && bytes->size() == 16;
}

QuestionsError malformed() { return QuestionsError{QuestionsError::Local{std::string(kMalformedRequest)}}; }

template <class T>
Result<T> unreadable() {
  return std::unexpected(QuestionsError{QuestionsError::Unreachable{}});
}

QuestionsError from_member(MemberFailure failure) {
  struct Map {
    QuestionsError operator()(MemberFailure::Unreachable) const { return {QuestionsError::Unreachable{}}; }
    QuestionsError operator()(MemberFailure::Status& s) const {
      if (s.status == 401) return {QuestionsError::Removed{}};
      return {QuestionsError::Relay{s.status, std::move(s.code)}};
    }
    QuestionsError operator()(MemberFailure::Locked) const { return {QuestionsError::Closed{}}; }
    QuestionsError operator()(MemberFailure::Removed) const { return {QuestionsError::Removed{}}; }
    QuestionsError operator()(MemberFailure::Local& l) const { return {QuestionsError::Local{std::move(l.what)}}; }
    QuestionsError operator()(MemberFailure::Untrusted u) const { return {QuestionsError::Untrusted{u.pinned}}; }
  };
  return std::visit(Map{}, failure.value);
}

}  // namespace

std::string QuestionsError::debug() const {
  struct Name {
    std::string operator()(const Unreachable&) const { return "Unreachable"; }
    std::string operator()(const Relay& r) const {
      return fmt::format("Relay {{ status: {}, code: \"{}\" }}", r.status, r.code);
    }
    std::string operator()(const Removed&) const { return "Removed"; }
    std::string operator()(const Closed&) const { return "Closed"; }
    std::string operator()(const Local& l) const { return fmt::format("Local({})", l.what); }
    std::string operator()(const Untrusted& u) const { return u.pinned ? "Untrusted(pinned)" : "Untrusted"; }
  };
  return std::visit(Name{}, value);
}

bool QuestionsError::path_ended() const {
  const auto* r = relay();
  return r && r->status == 410 && r->code == "hosted_retired";
}

json::Json sealed_body(const Sealed& sealed) {
  return Json{{"ciphertext", sealed.ciphertext}, {"key_id", sealed.key_id}, {"nonce", sealed.nonce}, {"v", 1}};
}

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

Result<void> QuestionsClient::call(std::string_view method, std::string_view path,
                                   const std::optional<json::Json>& body) const {
  auto answer = request(method, path, body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<Posted> QuestionsClient::post_question(std::string_view qid, std::string_view to, std::uint64_t expires_at,
                                              const Sealed& card) const {
  const Json body{{"ciphertext", card.ciphertext}, {"expires_at", expires_at}, {"key_id", card.key_id},
                  {"nonce", card.nonce},           {"qid", qid},               {"to", to},
                  {"v", 1}};
  auto answer = request("POST", "/v1/questions", body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  Posted p{r.text("qid"), r.u64("seq"), r.u64("created_at"), r.u64("expires_at")};
  if (!r.ok()) return unreadable<Posted>();
  return p;
}

Result<QuestionList> QuestionsClient::list(std::uint64_t since, std::chrono::nanoseconds wait) const {
  const auto capped = capped_wait(wait);
  auto answer = request("GET", fmt::format("/v1/questions?since={}&wait={}", since, capped.count()), std::nullopt,
                        capped, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  QuestionList out;
  out.seq = r.u64("seq");
  out.questions = r.list<QuestionRecord>("questions", true, read_question);
  if (!r.ok()) return unreadable<QuestionList>();
  return out;
}

Result<AnswerList> QuestionsClient::answers_with(std::string_view qid, std::uint64_t after,
                                                 std::chrono::nanoseconds wait, const std::atomic<bool>* stop) const {
  if (!well_formed_id(qid)) return std::unexpected(malformed());
  const auto capped = capped_wait(wait);
  auto answer = request("GET", fmt::format("/v1/questions/{}/answers?after={}&wait={}", qid, after, capped.count()),
                        std::nullopt, capped, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  AnswerList out;
  out.state = r.text("state");
  out.expires_at = r.u64("expires_at");
  out.answers = r.list<AnswerRecord>("answers", true, read_answer);
  if (!r.ok()) return unreadable<AnswerList>();
  return out;
}

Result<AnswerReceipt> QuestionsClient::post_answer(std::string_view qid, const Sealed& answer_body) const {
  if (!well_formed_id(qid)) return std::unexpected(malformed());
  auto answer = request("POST", fmt::format("/v1/questions/{}/answers", qid), sealed_body(answer_body),
                        std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  AnswerReceipt receipt{r.u64("id"), r.u64("at")};
  if (!r.ok()) return unreadable<AnswerReceipt>();
  return receipt;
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
  Lenient r(*answer);
  FeedList out;
  out.change = r.u64("change");
  out.more = r.boolean_or_false("more");
  out.present = r.list<std::uint64_t>("present", false, read_number);
  out.feeds = r.list<FeedRecord>("feeds", true, read_feed);
  if (!r.ok()) return unreadable<FeedList>();
  return out;
}

Result<FeedReceipt> QuestionsClient::put_feed(std::uint64_t seq, const Sealed& feed) const {
  const Json body{{"ciphertext", feed.ciphertext}, {"key_id", feed.key_id}, {"nonce", feed.nonce}, {"seq", seq},
                  {"v", 1}};
  auto answer = request("PUT", "/v1/feed", body, std::chrono::seconds(0), nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  FeedReceipt receipt{r.u64("device_id"), r.u64("seq"), r.u64("change"), r.u64("updated_at")};
  if (!r.ok()) return unreadable<FeedReceipt>();
  return receipt;
}

Result<FeedActionList> QuestionsClient::feed_actions_with(std::uint64_t after, std::chrono::nanoseconds wait,
                                                          const std::atomic<bool>* stop) const {
  const auto capped = capped_wait(wait);
  auto answer = request("GET", fmt::format("/v1/feed/actions?after={}&wait={}", after, capped.count()), std::nullopt,
                        capped, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Lenient r(*answer);
  FeedActionList out;
  out.seq = r.u64("seq");
  out.actions = r.list<FeedActionRecord>("actions", true, read_action);
  if (!r.ok()) return unreadable<FeedActionList>();
  return out;
}

Result<void> QuestionsClient::settle_feed_action(std::string_view action_id, std::string_view outcome,
                                                 const Sealed& settle_body) const {
  if (!well_formed_id(action_id)) return std::unexpected(malformed());
  Json body = sealed_body(settle_body);
  body["outcome"] = outcome;
  return call("POST", fmt::format("/v1/feed/actions/{}/settle", action_id), body);
}

}  // namespace tovrel::questions::client

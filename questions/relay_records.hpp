// The records of the relay's questions and feed routes, one each for the client here and
// the relay's routes: the bodies this computer sends (strict, since the relay refuses a key it
// does not know) and the answers the relay writes. Only the relay writes the answers and
// only clients read them, so each answer record carries both rules: the relay's writing
// (`Emit::`, keys in byte order) and the client's reading (keys it does not list are
// skipped, so a newer relay can add some; `Need::defaulted` where an older relay leaves a
// key out; values taken as they stand, the relay's own checked types being plain here).
// The relay includes this header from its records; it sits here because the client's
// library is below the relay's. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::records {

using envelope::Sealed;
using json::fields::Emit;
using json::fields::field;
using json::fields::Need;

// POST "/v1/questions".
struct QuestionPost {
  std::uint64_t v = 0;
  std::string qid;
  std::string to;  // "member" or "approvers"
  std::uint64_t expires_at = 0;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "QuestionPost";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = QuestionPost;
    return std::tuple{
        field("v", &M::v),
        field("qid", &M::qid),
        field("to", &M::to),
        field("expires_at", &M::expires_at),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
    };
  }
};

// The answer of POST "/v1/questions".
struct QuestionPosted {
  std::string qid;
  std::uint64_t seq = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "QuestionPosted";
  static constexpr auto fields() {
    using M = QuestionPosted;
    return std::tuple{field("qid", &M::qid), field("seq", &M::seq), field("created_at", &M::created_at),
                      field("expires_at", &M::expires_at)};
  }
};

// One sealed answer, or a question's sealed settle body.
struct EnvelopePost {
  std::uint64_t v = 0;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "EnvelopePost";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = EnvelopePost;
    return std::tuple{
        field("v", &M::v),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
    };
  }
};

// The answer of POST "/v1/questions/<qid>/answers".
struct AnswerPosted {
  std::uint64_t id = 0;
  std::uint64_t at = 0;

  static constexpr std::string_view kName = "AnswerPosted";
  static constexpr auto fields() { return std::tuple{field("id", &AnswerPosted::id), field("at", &AnswerPosted::at)}; }
};

struct QuestionView {
  std::string qid;
  std::uint64_t seq = 0;
  std::string to;
  std::uint64_t from_device_id = 0;
  std::string from_device_name;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string state;  // "open", "settled" or "expired"
  std::optional<std::uint64_t> settled_at;
  std::optional<Sealed> settle;

  Sealed card() const { return Sealed{key_id, nonce, ciphertext}; }

  static constexpr std::string_view kName = "QuestionView";
  static constexpr auto fields() {
    using M = QuestionView;
    return std::tuple{
        field("qid", &M::qid),
        field("seq", &M::seq),
        field("to", &M::to),
        field("from_device_id", &M::from_device_id),
        field("from_device_name", &M::from_device_name, Need::defaulted),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
        field("state", &M::state),
        field("settled_at", &M::settled_at, Need::optional, Emit::skip_none),
        field("settle", &M::settle, Need::optional, Emit::skip_none),
    };
  }
};

// GET "/v1/questions".
struct QuestionList {
  std::uint64_t seq = 0;
  std::vector<QuestionView> questions;

  static constexpr std::string_view kName = "QuestionList";
  static constexpr auto fields() {
    return std::tuple{field("seq", &QuestionList::seq), field("questions", &QuestionList::questions)};
  }
};

struct AnswerView {
  std::uint64_t id = 0;
  std::uint64_t device_id = 0;
  std::uint64_t member_id = 0;
  std::string role;  // "owner", "manager" or "member"
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t at = 0;

  Sealed sealed() const { return Sealed{key_id, nonce, ciphertext}; }

  static constexpr std::string_view kName = "AnswerView";
  static constexpr auto fields() {
    using M = AnswerView;
    return std::tuple{
        field("id", &M::id),
        field("device_id", &M::device_id),
        field("member_id", &M::member_id),
        field("role", &M::role),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
        field("at", &M::at),
    };
  }
};

// GET "/v1/questions/<qid>/answers".
struct AnswerList {
  std::string state;
  std::uint64_t expires_at = 0;
  std::vector<AnswerView> answers;

  static constexpr std::string_view kName = "AnswerList";
  static constexpr auto fields() {
    using M = AnswerList;
    return std::tuple{field("state", &M::state), field("expires_at", &M::expires_at), field("answers", &M::answers)};
  }
};

// PUT "/v1/feed": store or replace the calling device's entry.
struct FeedPut {
  std::uint64_t v = 0;
  std::uint64_t seq = 0;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "FeedPut";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = FeedPut;
    return std::tuple{
        field("v", &M::v),
        field("seq", &M::seq),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
    };
  }
};

// The answer of PUT "/v1/feed".
struct FeedStored {
  std::uint64_t device_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t change = 0;
  std::uint64_t updated_at = 0;

  static constexpr std::string_view kName = "FeedStored";
  static constexpr auto fields() {
    using M = FeedStored;
    return std::tuple{field("device_id", &M::device_id), field("seq", &M::seq), field("change", &M::change),
                      field("updated_at", &M::updated_at)};
  }
};

struct FeedView {
  std::uint64_t device_id = 0;
  std::string device_name;
  std::uint64_t seq = 0;
  std::uint64_t change = 0;  // the team's feed change counter at the entry's last change
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t updated_at = 0;

  Sealed sealed() const { return Sealed{key_id, nonce, ciphertext}; }

  static constexpr std::string_view kName = "FeedView";
  static constexpr auto fields() {
    using M = FeedView;
    return std::tuple{
        field("device_id", &M::device_id),
        field("device_name", &M::device_name, Need::defaulted),
        field("seq", &M::seq),
        field("change", &M::change),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
        field("updated_at", &M::updated_at),
    };
  }
};

// GET "/v1/feed".
struct FeedList {
  std::uint64_t change = 0;
  bool more = false;
  std::vector<std::uint64_t> present;  // device ids
  std::vector<FeedView> feeds;

  static constexpr std::string_view kName = "FeedList";
  static constexpr auto fields() {
    using M = FeedList;
    return std::tuple{field("change", &M::change), field("more", &M::more, Need::defaulted),
                      field("present", &M::present, Need::defaulted), field("feeds", &M::feeds)};
  }
};

// POST "/v1/feed/actions/<id>/settle".
struct ActionSettle {
  std::uint64_t v = 0;
  std::string outcome;  // "applied", "refused" or "stale"
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "ActionSettle";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = ActionSettle;
    return std::tuple{
        field("v", &M::v),
        field("outcome", &M::outcome),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
    };
  }
};

struct ActionView {
  std::string action_id;
  std::uint64_t seq = 0;
  std::uint64_t from_device_id = 0;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  Sealed sealed() const { return Sealed{key_id, nonce, ciphertext}; }

  static constexpr std::string_view kName = "ActionView";
  static constexpr auto fields() {
    using M = ActionView;
    return std::tuple{
        field("action_id", &M::action_id),
        field("seq", &M::seq),
        field("from_device_id", &M::from_device_id),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
    };
  }
};

// GET "/v1/feed/actions".
struct ActionList {
  std::uint64_t seq = 0;
  std::vector<ActionView> actions;

  static constexpr std::string_view kName = "ActionList";
  static constexpr auto fields() {
    return std::tuple{field("seq", &ActionList::seq), field("actions", &ActionList::actions)};
  }
};

}  // namespace tovrel::questions::records

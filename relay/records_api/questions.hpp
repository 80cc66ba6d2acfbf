// Sealed owner questions through a team's relay, their sealed answers and settle bodies,
// and a device's push registration. The sealed parts are opaque text to the relay; the
// routes judge the versions, words and forms after a body has read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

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

// A stored sealed body as the relay hands it back.
struct SealedView {
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "SealedView";
  static constexpr auto fields() {
    using M = SealedView;
    return std::tuple{field("key_id", &M::key_id), field("nonce", &M::nonce), field("ciphertext", &M::ciphertext)};
  }
};

struct QuestionView {
  std::string qid;
  std::uint64_t seq = 0;
  std::string to;
  ids::DeviceId from_device_id;
  std::string from_device_name;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string state;  // "open", "settled" or "expired"
  std::optional<std::uint64_t> settled_at;
  std::optional<SealedView> settle;

  static constexpr std::string_view kName = "QuestionView";
  static constexpr auto fields() {
    using M = QuestionView;
    return std::tuple{
        field("qid", &M::qid),
        field("seq", &M::seq),
        field("to", &M::to),
        field("from_device_id", &M::from_device_id),
        field("from_device_name", &M::from_device_name),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
        field("state", &M::state),
        field("settled_at", &M::settled_at, Need::required, Emit::skip_none),
        field("settle", &M::settle, Need::required, Emit::skip_none),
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
  ids::DeviceId device_id;
  ids::MemberId member_id;
  Role role = Role::member;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t at = 0;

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

// PUT "/v1/push/token".
struct PushTokenPut {
  std::string token;
  std::string environment;  // "development" or "production"
  std::string bundle_id;

  static constexpr std::string_view kName = "PushTokenPut";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = PushTokenPut;
    return std::tuple{field("token", &M::token), field("environment", &M::environment), field("bundle_id", &M::bundle_id)};
  }
};

}  // namespace tovrel_relay::api

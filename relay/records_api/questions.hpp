// Sealed owner questions through a team's relay, their sealed answers and settle bodies,
// and a device's push registration. The sealed parts are opaque text to the relay; the
// routes judge the versions, words and forms after a body has read. The records that the
// questions client reads and writes stand in its library (questions/relay_records.hpp),
// which is below this one, and are used here by name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "questions/relay_records.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The records that the questions client shares: one definition for both sides.
using tovrel::questions::records::AnswerList;
using tovrel::questions::records::AnswerPosted;
using tovrel::questions::records::AnswerView;
using tovrel::questions::records::EnvelopePost;
using tovrel::questions::records::QuestionList;
using tovrel::questions::records::QuestionPost;
using tovrel::questions::records::QuestionPosted;
using tovrel::questions::records::QuestionView;
using tovrel::questions::records::Sealed;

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

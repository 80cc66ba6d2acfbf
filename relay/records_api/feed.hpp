// A member's end-to-end sealed feed: each device's entry, and the actions one device sends
// another with their settled outcome. The sealed parts are opaque text to the relay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/questions.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The records that the questions client shares: one definition for both sides.
using tovrel::questions::records::ActionList;
using tovrel::questions::records::ActionSettle;
using tovrel::questions::records::ActionView;
using tovrel::questions::records::FeedList;
using tovrel::questions::records::FeedPut;
using tovrel::questions::records::FeedStored;
using tovrel::questions::records::FeedView;

// POST "/v1/feed/actions".
struct ActionPost {
  std::uint64_t v = 0;
  std::string action_id;
  ids::DeviceId to_device;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  static constexpr std::string_view kName = "ActionPost";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = ActionPost;
    return std::tuple{
        field("v", &M::v),
        field("action_id", &M::action_id),
        field("to_device", &M::to_device),
        field("key_id", &M::key_id),
        field("nonce", &M::nonce),
        field("ciphertext", &M::ciphertext),
    };
  }
};

// GET "/v1/feed/actions/<id>".
struct ActionStatus {
  std::string action_id;
  ids::DeviceId to_device;
  std::string state;  // "open", "settled" or "expired"
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> outcome;
  std::optional<std::uint64_t> settled_at;
  std::optional<Sealed> settle;

  static constexpr std::string_view kName = "ActionStatus";
  static constexpr auto fields() {
    using M = ActionStatus;
    return std::tuple{
        field("action_id", &M::action_id),
        field("to_device", &M::to_device),
        field("state", &M::state),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
        field("outcome", &M::outcome, Need::required, Emit::skip_none),
        field("settled_at", &M::settled_at, Need::required, Emit::skip_none),
        field("settle", &M::settle, Need::required, Emit::skip_none),
    };
  }
};

}  // namespace tovrel_relay::api

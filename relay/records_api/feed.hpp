// A member's end-to-end sealed feed: each device's entry, and the actions one device sends
// another with their settled outcome. The sealed parts are opaque text to the relay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/questions.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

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

struct FeedView {
  ids::DeviceId device_id;
  std::string device_name;
  std::uint64_t seq = 0;
  std::uint64_t change = 0;  // the team's feed change counter at the entry's last change
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t updated_at = 0;

  static constexpr std::string_view kName = "FeedView";
  static constexpr auto fields() {
    using M = FeedView;
    return std::tuple{
        field("device_id", &M::device_id),
        field("device_name", &M::device_name),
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
  std::vector<ids::DeviceId> present;
  std::vector<FeedView> feeds;

  static constexpr std::string_view kName = "FeedList";
  static constexpr auto fields() {
    using M = FeedList;
    return std::tuple{field("change", &M::change), field("more", &M::more), field("present", &M::present),
                      field("feeds", &M::feeds)};
  }
};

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
  ids::DeviceId from_device_id;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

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

// GET "/v1/feed/actions/<id>".
struct ActionStatus {
  std::string action_id;
  ids::DeviceId to_device;
  std::string state;  // "open", "settled" or "expired"
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> outcome;
  std::optional<std::uint64_t> settled_at;
  std::optional<SealedView> settle;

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

// Linking a new device to a member through a one-time link code: the code, the new
// device's request and its withdrawal, and the requests that wait for confirmation.
// Confirming uses `ConfirmRequest` (joins.hpp) and answers a `DeviceView`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The answer of POST "/v1/devices/links", as the team client reads it.
struct LinkCreated {
  SecretText secret;  // the link code
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "LinkCreated";
  static constexpr auto fields() {
    return std::tuple{field("secret", &LinkCreated::secret), field("expires_at", &LinkCreated::expires_at)};
  }
};

struct LinkCreatedRef {
  std::string_view secret;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "LinkCreated";
  static constexpr auto fields() {
    return std::tuple{field("secret", &LinkCreatedRef::secret), field("expires_at", &LinkCreatedRef::expires_at)};
  }
};

// POST "/v1/devices/link", as the relay reads it.
struct LinkRequest {
  SecretText code;
  std::string device_name;
  std::string public_key;

  static constexpr std::string_view kName = "LinkRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("code", &LinkRequest::code), field("device_name", &LinkRequest::device_name),
                      field("public_key", &LinkRequest::public_key)};
  }
};

// The new device's writer of `LinkRequest`, from the code it holds.
struct LinkRequestRef {
  std::string_view code;
  std::string_view device_name;
  std::string_view public_key;

  static constexpr std::string_view kName = "LinkRequest";
  static constexpr auto fields() {
    return std::tuple{field("code", &LinkRequestRef::code), field("device_name", &LinkRequestRef::device_name),
                      field("public_key", &LinkRequestRef::public_key)};
  }
};

// POST "/v1/devices/link/cancel".
struct LinkCancel {
  SecretText code;
  std::string public_key;

  static constexpr std::string_view kName = "LinkCancel";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("code", &LinkCancel::code), field("public_key", &LinkCancel::public_key)};
  }
};

// A row of GET "/v1/devices/links", as the relay writes it and the team client and relay
// sync's client read it: an older relay may leave out the times, a row without a usable key
// is passed over by the reader that needs one.
struct LinkView {
  std::uint64_t id = 0;
  std::string device_name;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string public_key;

  static constexpr std::string_view kName = "LinkView";
  static constexpr auto fields() {
    using M = LinkView;
    return std::tuple{field("id", &M::id), field("device_name", &M::device_name),
                      field("created_at", &M::created_at, Need::defaulted),
                      field("expires_at", &M::expires_at, Need::defaulted),
                      field("public_key", &M::public_key, Need::defaulted)};
  }
};
using LinkList = std::vector<LinkView>;

}  // namespace tovrel_relay::api

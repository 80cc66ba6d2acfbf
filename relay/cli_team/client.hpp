// The team client: one JSON request at a time to a relay's team API, with the member's
// access token and the optional edge secret. A client that signed in with a device key
// renews its token once when the relay answers 401 and sends the request again. The typed
// calls decide each answer by its envelope (relay/cli_team/reply.hpp). An HTTPS relay on another
// computer is reached through the proxy that the environment names (common/http_proxy.hpp).
// Thread-safety: a `Client` may be shared by threads; its token sits behind a mutex that is
// held only while headers are built or a renewed token is stored, never during I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/http.hpp"
#include "common/pin.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::client {

using std::chrono::seconds;

// The limit of the command line's own requests and of a renewal's sign-in.
inline constexpr seconds kCallLimit{60};
// Answers are read whole into memory up to this size.
inline constexpr std::size_t kMaxAnswerBytes = 10'485'760;

enum class Method { Get, Post, Put, Delete };

// The answer to a request that reached the relay; any status is a reply.
struct RawReply {
  std::uint16_t status = 0;
  tovrel::SecretText body;
  std::optional<std::uint64_t> retry_after;
};

// An error answer of the relay, from its envelope.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after;

  // "rule_…", "item_archived" and "not_granted": the run was denied.
  bool is_run_denial() const;
};

// A request that failed before a reply could be given.
struct RawError {
  std::optional<ApiError> api;  // a repeated sign-in failed with an API error
  std::string message;
  std::optional<std::uint16_t> status;  // the relay answered but its body could not be read
  bool maybe_sent = false;
  bool usage = false;  // a repeated sign-in failed with a usage error
};

// The error of a typed call.
struct CallError {
  struct Usage {
    std::string message;
  };
  struct Transport {  // the request may have reached the relay
    std::string message;
  };
  struct Unsent {  // the request certainly did not reach the relay
    std::string message;
  };
  std::variant<Usage, ApiError, Transport, Unsent> value;

  static CallError from_raw(RawError error);
  const ApiError* api() const { return std::get_if<ApiError>(&value); }
  CliError into_cli() &&;
};

template <class T>
using CallResult = std::expected<T, CallError>;
using RawResult = std::expected<RawReply, RawError>;

// The short sentence fragment that names a transport failure, ending with ".".
std::string transport_words(tovrel::http::HttpFailure failure, bool loopback);

class Client {
 public:
  // Holds copies of the values and no device. `pin`: the node certificate a self-hosted
  // relay presents; without it, https origins are verified against the public roots.
  Client(std::string origin, std::optional<tovrel::SecretText> token, std::optional<tovrel::SecretText> edge,
         std::optional<tovrel::net::pin::Pin> pin = std::nullopt);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client of the current member: a saved member token, or a sign-in with this
  // machine's device key when the settings name a device (and TOVREL_TEAM_TOKEN is unset).
  static std::expected<Client, CliError> member(const settings::Settings& settings);
  // Signs in with the device key (taken over) and keeps it for later renewals.
  static std::expected<Client, CliError> with_device(std::string origin, std::optional<tovrel::SecretText> edge,
                                                     std::optional<tovrel::net::pin::Pin> pin, ids::TeamId team,
                                                     device::DeviceKey key);

  // One request, with at most one renewal of the access token after a 401. A body longer
  // than `max_body` is not sent, and the error says so. `stop` may end it from another thread.
  RawResult raw(Method method, std::string_view path, std::optional<std::string_view> body,
                std::optional<std::string_view> accept, seconds timeout,
                std::size_t max_body = tovrel::http::kMaxRequestBody, tovrel::http::CallStop* stop = nullptr) const;
  // Exactly one request.
  RawResult raw_once(Method method, std::string_view path, std::optional<std::string_view> body,
                     std::optional<std::string_view> accept, seconds timeout,
                     std::size_t max_body = tovrel::http::kMaxRequestBody,
                     tovrel::http::CallStop* stop = nullptr) const;

  // One relay call decided by its envelope (defined in relay/cli_team/reply.hpp).
  template <class T>
  CallResult<T> call(Method method, std::string_view path, std::optional<std::string_view> body,
                     seconds limit) const;
  // `call` with 60 seconds, a failure turned into the command's error.
  template <class T>
  std::expected<T, CliError> ok(Method method, std::string_view path,
                                std::optional<std::string_view> body = std::nullopt) const;

  const std::string& origin() const { return origin_; }
  const std::optional<tovrel::net::pin::Pin>& pin() const { return pin_; }
  // A client of the same relay, edge secret and pin, without token or device; it shares
  // this client's kept connection.
  Client without_token() const;
  // How many connections this client (and those made by `without_token`) opened.
  std::uint64_t connections() const { return kept_->opened(); }

  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;

 private:
  struct Device {
    ids::TeamId team;
    device::DeviceKey key;
  };
  std::expected<void, RawError> renew() const;
  bool store_token(tovrel::SecretText token) const;

  std::string origin_;
  std::optional<tovrel::SecretText> edge_;
  std::optional<tovrel::net::pin::Pin> pin_;
  std::optional<Device> device_;
  // One connection for the requests of one command; a renewal's sign-in shares it.
  std::shared_ptr<tovrel::http::KeptConnection> kept_ = std::make_shared<tovrel::http::KeptConnection>();
  mutable std::mutex token_lock_;
  mutable std::optional<tovrel::SecretText> token_;
};

}  // namespace tovrel_relay::cli::client

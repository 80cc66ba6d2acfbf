/*
 * Sends calls to the relay and turns each outcome into a reply or an error for the command line. A
 * call enters through raw, which hands it to raw_once; if a client with a device key gets a 401,
 * raw signs in again and repeats the call once. Failures start as RawError, become a CallError in
 * from_raw and end as a CliError in into_cli. The token can change during const calls, so it is
 * read and replaced under token_lock_.
 */
#include "relay/cli_team/client.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/http_proxy.hpp"
#include "common/text.hpp"
#include "net/serving.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/signin.hpp"

namespace tovrel_relay::cli::client {
namespace {

namespace http = tovrel::http;
using tovrel::SecretBytes;
using tovrel::SecretText;

constexpr std::string_view kBadRequest = "The request is not valid (check the tokens and the URL).";
constexpr std::string_view kNotReached = "Cannot reach the relay: ";
constexpr std::string_view kNotRead = "Cannot read the relay answer: ";
constexpr std::string_view kDefaultAccept = "application/json";

http::HttpMethod http_method(Method method) {
  switch (method) {
    case Method::Get: return http::HttpMethod::Get;
    case Method::Post: return http::HttpMethod::Post;
    case Method::Put: return http::HttpMethod::Put;
    case Method::Delete: return http::HttpMethod::Delete;
  }
  // Only a value outside the enum gets here.
  return http::HttpMethod::Get;
}

// Takes printable ASCII and the blank, so no CR or LF can start a new header. Bytes from 0x80 up
// are refused whether char is signed (below 0x20) or unsigned (above 0x7e). An empty value passes.
bool header_value_ok(std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Both flags are false: not maybe sent and not a usage error, so from_raw makes it an `Unsent`.
RawError unsent(std::string message) { return RawError{std::nullopt, std::move(message), std::nullopt, false, false}; }

// A failure that certainly came before the request left: no connection, no handshake.
bool certainly_unsent(http::HttpFailure failure) {
  // Any other failure, a time-out included, counts as maybe sent, because the relay may have acted
  // on the request.
  return failure == http::HttpFailure::Connect || failure == http::HttpFailure::Tls ||
         failure == http::HttpFailure::Certificate;
}

// Seconds of a plain decimal "Retry-After", optionally with "+"; none for a date or more.
std::optional<std::uint64_t> retry_after_of(const http::HttpResponse& response) {
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  for (char c : text) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  }
  // from_chars takes no plus sign itself. "+5" gives 5, while "++5" still fails below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A number must fill the whole value: "5 s", a date, a negative number and one too large for 64
  // bits all give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::optional<SecretText> copy(const std::optional<SecretText>& text) {
  if (!text) return std::nullopt;
  return text->clone();
}

}  // namespace

bool ApiError::is_run_denial() const {
  // Any code that starts with "rule_" counts; the other two must match whole.
  return code.starts_with("rule_") || code == "item_archived" || code == "not_granted";
}

// The order decides when several fields are set: the relay's own error first, then usage, then
// whether the request may have left. A failed renew can carry both a relay error and a message,
// and its code must not be lost.
CallError CallError::from_raw(RawError error) {
  if (error.api) return CallError{std::move(*error.api)};
  if (error.usage) return CallError{Usage{std::move(error.message)}};
  if (error.maybe_sent) return CallError{Transport{std::move(error.message)}};
  return CallError{Unsent{std::move(error.message)}};
}

// Callable only on an expiring object, as it moves the texts out.
CliError CallError::into_cli() && {
  if (auto* usage = std::get_if<Usage>(&value)) return CliError::usage(std::move(usage->message));
  if (auto* api = std::get_if<ApiError>(&value)) {
    std::string message = api->code == "not_key_holder"
                              ? "This device is not the key holder. Copy keys.json and move the key-holder flag "
                                "before you start host."
                              : "relay: " + api->code + ": " + api->message;
    // A refusal that says how long it lasts is told as one, not as a failure of the relay;
    // the node's front refuses connections before any request reaches the relay.
    if (api->status == 503 && api->retry_after) {
      // The refusal text is built anew from the same number of seconds and must match exactly, so
      // another "busy" answer is not taken for the front's.
      const bool front = api->code == "busy" && api->message == tovrel::net::tls_front::refusal_message(*api->retry_after);
      message = front ? "Cannot reach the relay: the node refused the connection for now; try again in " +
                            std::to_string(*api->retry_after) + " s."
                      : "The relay refused this request for now; try again in " + std::to_string(*api->retry_after) +
                            " s.";
    }
    // 429 and the 5xx answers may pass with time; other statuses would meet the same refusal
    // again.
    const bool retryable = api->status == 429 || api->status >= 500;
    // `code` is moved only here, after the message and the front check have read it.
    return CliError{std::move(api->code), std::move(message), api->status, retryable, api->retry_after, kExitRelay};
  }
  std::string message = std::holds_alternative<Transport>(value) ? std::move(std::get<Transport>(value).message)
                                                                  : std::move(std::get<Unsent>(value).message);
  // Maybe-sent and unsent failures read alike from here on; a caller that needs the difference
  // must look at the CallError first.
  return CliError{"transport_error", std::move(message), std::nullopt, true, std::nullopt, kExitRelay};
}

std::string transport_words(http::HttpFailure failure, bool loopback) {
  switch (failure) {
    // On this computer a failed connect is a refused one; elsewhere the name may not resolve.
    case http::HttpFailure::Connect: return loopback ? "connection refused." : "cannot connect.";
    case http::HttpFailure::Timeout: return "the call timed out.";
    case http::HttpFailure::Tls: return "the TLS handshake failed.";
    // Without a pin the roots refused it: a node's certificate is trusted by its pin alone.
    case http::HttpFailure::Certificate: return "the node's certificate does not match TOVREL_RELAY_PIN.";
    case http::HttpFailure::Protocol: return "the answer is not valid HTTP.";
    case http::HttpFailure::TooLarge: return "the answer is too large.";
  }
  // For a value outside the enum; every listed failure has returned above.
  return "error.";
}

Client::Client(std::string origin, std::optional<SecretText> token, std::optional<SecretText> edge,
               std::optional<tovrel::net::pin::Pin> pin)
    : origin_(std::move(origin)), edge_(std::move(edge)), pin_(pin), token_(std::move(token)) {}

// Written out because the lock cannot be moved: the new client gets its own. The other's lock is
// not taken, so no other thread may be using that client during the move.
Client::Client(Client&& other) noexcept
    : origin_(std::move(other.origin_)),
      edge_(std::move(other.edge_)),
      pin_(other.pin_),
      device_(std::move(other.device_)),
      kept_(std::move(other.kept_)),
      token_(std::move(other.token_)) {}

// For signing in: it keeps the origin, edge secret, pin and `kept_`, but neither token nor device.
// With no device, a 401 to the sign-in comes back as it is instead of starting another renewal.
Client Client::without_token() const {
  Client fresh(origin_, std::nullopt, copy(edge_), pin_);
  fresh.kept_ = kept_;
  return fresh;
}

// A device key is used when the settings name a device and TOVREL_TEAM_TOKEN is unset or blank;
// otherwise the token in the settings is. So setting the variable overrides the device.
std::expected<Client, CliError> Client::member(const settings::Settings& settings) {
  if (!settings.relay_url) {
    return std::unexpected(CliError::usage(as_typed("No relay URL. Set TOVREL_RELAY_URL, or run `tovrel-team init --relay URL`.")));
  }
  const char* env_token = std::getenv("TOVREL_TEAM_TOKEN");
  const bool token_set = env_token != nullptr && !blank(env_token);
  if (!token_set && settings.device_id) {
    if (!settings.team) return std::unexpected(CliError::usage("There is no team id for this device."));
    auto store = devicekey::store();
    if (!store) return std::unexpected(std::move(store.error()));
    auto key = (*store)->load(*settings.relay_url, *settings.team);
    if (!key) return std::unexpected(std::move(key.error()));
    // load has three ends: an error, no key at all, and a key.
    if (!*key) {
      return std::unexpected(
          CliError::usage("There is no device key for this team. Use another device to make a link."));
    }
    return with_device(*settings.relay_url, copy(settings.edge_secret), settings.pin, *settings.team,
                       std::move(**key));
  }
  if (!settings.token) {
    return std::unexpected(CliError::usage(
        as_typed("No member token. Set TOVREL_TEAM_TOKEN, or run `tovrel-team init` or `tovrel-team join`.")));
  }
  return Client(*settings.relay_url, settings.token->clone(), copy(settings.edge_secret), settings.pin);
}

// Signs in at once, so a returned client already holds a token.
std::expected<Client, CliError> Client::with_device(std::string origin, std::optional<SecretText> edge,
                                                    std::optional<tovrel::net::pin::Pin> pin, ids::TeamId team,
                                                    device::DeviceKey key) {
  Client client(std::move(origin), std::nullopt, std::move(edge), pin);
  auto granted = signin::sign_in_timeout(client, team, key, kCallLimit);
  if (!granted) {
    CliError error = std::move(granted.error()).into_cli();
    // The relay's words are about tokens; a member signs in with this device's key.
    if (error.code == "unauthenticated") {
      error.message =
          "This device is not in the team any more: it was removed, or its member was. Ask an owner of the team for a "
          "new invite.";
    }
    return std::unexpected(std::move(error));
  }
  client.store_token(std::move(granted->token));
  // Set last: the sign-in above still needs the team and key that are moved here, and until now a
  // 401 must not lead to renew.
  client.device_.emplace(Device{std::move(team), std::move(key)});
  return client;
}

// Const because renew replaces the token within const calls. The lock pairs with the clone in
// raw_once, so a call sees the old token or the new one whole.
bool Client::store_token(SecretText token) const {
  std::lock_guard lock(token_lock_);
  token_ = std::move(token);  // the old token is wiped as it goes
  return true;
}

// One try, without renewal. Everything up to kept_->send fails as unsent; after that the error
// tells whether the request may have left. An answer of any HTTP status is a reply here, not an
// error.
RawResult Client::raw_once(Method method, std::string_view path, std::optional<std::string_view> body,
                           std::optional<std::string_view> accept, seconds timeout, std::size_t max_body,
                           tovrel::http::CallStop* stop) const {
  if (body && body->size() > max_body) {
    return std::unexpected(unsent(fmt::format("The request is larger than {} bytes and was not sent.", max_body)));
  }
  auto dest = http::parse_destination(origin_);
  if (!dest) return std::unexpected(unsent(std::string(kBadRequest)));
  auto proxy = http::ProxySettings::from_environment().for_destination(*dest);
  if (!proxy) return std::unexpected(unsent(std::string(kNotReached) + proxy.error()));
  http::HttpRequest request;
  request.method = http_method(method);
  request.path = std::string(path);
  request.headers.emplace_back("Accept", std::string(accept.value_or(kDefaultAccept)));
  {
    // The call works on its own copy, so the lock is free during the network wait and another
    // thread may renew meanwhile.
    std::lock_guard lock(token_lock_);
    if (token_) request.bearer = token_->clone();
  }
  // Must stay the last header added: both wipes below find the secret through back().
  if (edge_) request.headers.emplace_back("X-Tovrel-Edge", std::string(edge_->view()));
  // The path goes into the request line, so it is held to the same characters as a header value
  // and must start with a slash.
  bool headers_ok = !request.path.empty() && request.path.front() == '/' && header_value_ok(request.path);
  for (const auto& header : request.headers) headers_ok = headers_ok && header_value_ok(header.second);
  if (request.bearer) headers_ok = headers_ok && !request.bearer->empty() && header_value_ok(request.bearer->view());
  if (!headers_ok) {
    if (edge_) tovrel::wipe(request.headers.back().second.data(), request.headers.back().second.size());
    return std::unexpected(unsent(std::string(kBadRequest)));
  }
  if (body) request.body.emplace(http::BodyKind::Json, SecretBytes(*body));
  request.max_body = max_body;
  request.max_answer = kMaxAnswerBytes;

  std::optional<http::TlsClient> tls;
  if (dest->https()) {
    // With a pin, the pin decides which certificate is accepted; without one, the default client
    // does.
    auto built = pin_ ? http::TlsClient::pinned(*pin_) : http::TlsClient::build();
    if (!built) return std::unexpected(unsent(std::string(kNotReached) + "the TLS settings cannot be made."));
    tls.emplace(std::move(*built));
  }
  const bool loopback = dest->loopback() != nullptr;
  // A fixed point in time, so all steps of the send share one `timeout`.
  const auto deadline = http::Clock::now() + timeout;
  auto answer = kept_->send(*dest, request, deadline, tls ? &*tls : nullptr, *proxy ? &**proxy : nullptr, stop);
  // Wiped before the answer is looked at, so that success and failure both pass here.
  if (edge_) tovrel::wipe(request.headers.back().second.data(), request.headers.back().second.size());
  if (!answer) {
    // An answer had begun, so the request did leave: maybe_sent is true.
    if (answer.error() == http::HttpFailure::TooLarge) {
      return std::unexpected(RawError{std::nullopt, std::string(kNotRead) + transport_words(answer.error(), loopback),
                                      std::nullopt, true, false});
    }
    return std::unexpected(RawError{std::nullopt, std::string(kNotReached) + transport_words(answer.error(), loopback),
                                    std::nullopt, !certainly_unsent(answer.error()), false});
  }
  // The body becomes text below, so it must be valid UTF-8. The error keeps the status, since the
  // relay did answer.
  if (answer->body.size() > kMaxAnswerBytes || !tovrel::text::is_valid_utf8(answer->body.view())) {
    return std::unexpected(RawError{std::nullopt, std::string(kNotRead) + "the answer is not UTF-8 text.",
                                    answer->status, true, false});
  }
  return RawReply{answer->status, SecretText(std::move(answer->body)), retry_after_of(*answer)};
}

// Needs `device_` to be set; raw checks that before calling.
std::expected<void, RawError> Client::renew() const {
  auto fresh = without_token();
  auto granted = signin::sign_in_timeout(fresh, device_->team, device_->key, kCallLimit);
  if (!granted) {
    std::optional<ApiError> api;
    // Copied before into_cli moves the error's texts away.
    if (const auto* error = granted.error().api()) api = *error;
    CliError cli = std::move(granted.error()).into_cli();
    // maybe_sent is false because the caller's request is not repeated after a failed sign-in. The
    // last flag keeps a usage error one through from_raw.
    return std::unexpected(RawError{std::move(api), std::move(cli.message), std::nullopt, false,
                                    cli.exit_code == kExitUsage});
  }
  store_token(std::move(granted->token));
  return {};
}

// A second 401 goes back to the caller, so there is no loop. Each try gets the full `timeout` and
// the sign-in its own kCallLimit, so a renewed call can take longer than `timeout`. A call that
// was stopped is not renewed.
RawResult Client::raw(Method method, std::string_view path, std::optional<std::string_view> body,
                      std::optional<std::string_view> accept, seconds timeout, std::size_t max_body,
                      tovrel::http::CallStop* stop) const {
  auto first = raw_once(method, path, body, accept, timeout, max_body, stop);
  if (!first || first->status != 401 || !device_ || (stop != nullptr && stop->stopped())) return first;
  first = std::unexpected(RawError{});  // the 401 answer is wiped here
  if (auto renewed = renew(); !renewed) return std::unexpected(std::move(renewed.error()));
  return raw_once(method, path, body, accept, timeout, max_body, stop);
}

namespace detail {

// For an answer whose body is not the relay's JSON envelope. 503 gets its own words, as it points
// to an outage rather than to a wrong URL.
CallError no_envelope(std::uint16_t status) {
  if (status == 503) {
    return CallError{
        CallError::Transport{"The relay or its edge is not available (HTTP 503 without an envelope). Try again later."}};
  }
  return CallError{CallError::Transport{"The relay answered with HTTP " + std::to_string(status) +
                                        " and a body that is not an envelope. Is this the relay URL?"}};
}

// Looks only at the first character after JSON's four kinds of white space and parses nothing: "
// {" passes, while "[1]" and an empty body do not.
bool opens_object(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && body[first] == '{';
}

}  // namespace detail

}  // namespace tovrel_relay::cli::client

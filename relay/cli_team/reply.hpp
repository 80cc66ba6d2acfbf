// The relay's reply envelope as the team client reads it, and the typed calls on `Client`.
// An answer is one JSON object {"ok", "result", "error"}; it is decided by that envelope,
// never by the HTTP status alone, and its text is wiped as soon as it is decoded.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json_fields.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/records_api/envelope.hpp"

namespace tovrel_relay::cli::client {

namespace detail {

template <class T>
using Envelope = api::Envelope<T, api::BasicEnvelopeError<api::ErrorReading::exact>>;

// The answer of a body that is no envelope (the reader's own words are dropped).
CallError no_envelope(std::uint16_t status);
// An envelope is an object; the field reader would also take the array form.
bool opens_object(std::string_view body);

}  // namespace detail

// Decides one answer: the result, the relay's error, or no envelope.
template <class T>
CallResult<T> parse_reply(std::uint16_t status, std::string_view body) {
  if (!detail::opens_object(body)) return std::unexpected(detail::no_envelope(status));
  auto read = tovrel::json::fields::read_text<detail::Envelope<T>>(body);
  if (!read) return std::unexpected(detail::no_envelope(status));
  if (read->ok && read->result) return std::move(*read->result);
  if (!read->ok && read->error) {
    return std::unexpected(CallError{ApiError{status, std::move(read->error->code), std::move(read->error->message),
                                              std::nullopt}});
  }
  return std::unexpected(detail::no_envelope(status));
}

template <class T>
CallResult<T> Client::call(Method method, std::string_view path, std::optional<std::string_view> body,
                           seconds limit) const {
  auto reply = raw(method, path, body, std::nullopt, limit);
  if (!reply) return std::unexpected(CallError::from_raw(std::move(reply.error())));
  // The body is a SecretText: it is wiped when `reply` goes.
  auto outcome = parse_reply<T>(reply->status, reply->body.view());
  if (!outcome) {
    if (auto* api = std::get_if<ApiError>(&outcome.error().value)) api->retry_after = reply->retry_after;
  }
  return outcome;
}

template <class T>
std::expected<T, CliError> Client::ok(Method method, std::string_view path,
                                      std::optional<std::string_view> body) const {
  auto outcome = call<T>(method, path, body, kCallLimit);
  if (!outcome) return std::unexpected(std::move(outcome.error()).into_cli());
  return std::move(*outcome);
}

}  // namespace tovrel_relay::cli::client

// The request builder of the relay client: a method, a path, an optional bearer token and a
// body record become a `Request` whose body is the record's compact JSON, in a wiped buffer.
// Pure; thread-safe.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "common/json_fields.hpp"
#include "sync/relay_http/transport.hpp"

namespace tovrel::sync::relay {

using relay_http::HttpError;
using relay_http::HttpResult;
using relay_http::Method;
using relay_http::Request;

inline constexpr std::size_t kJsonBodyCapacity = 4'096;

namespace detail {
// JSON text has no form for a number that is not finite; the writer would put null there.
bool writable(const json::Json& value);
}  // namespace detail

// Headers, a wait, a deadline and a cancel are the caller's to set on the result. A body
// the JSON writer cannot write faithfully (a tree holding a number that is not finite)
// fails with Invalid rather than travel as something else.
template <class Body>
HttpResult<Request> json_request(Method method, std::string_view path, const SecretText* token, const Body& body) {
  if constexpr (std::is_same_v<Body, json::Json>) {
    if (!detail::writable(body)) return std::unexpected(HttpError::Invalid);
  }
  auto bytes = SecretBytes::with_capacity(kJsonBodyCapacity);
  json::fields::TextOut<SecretBytes, false, false> out(bytes);
  json::fields::Codec<Body>::text(out, body);
  Request request;
  request.method = method;
  request.path = std::string(path);
  request.body = relay_http::JsonBody{std::move(bytes)};
  request.token = token;
  return request;
}

}  // namespace tovrel::sync::relay

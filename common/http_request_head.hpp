// What both HTTP/1.1 clients share in writing a request head: the checks that keep a
// caller's text from breaking the head or smuggling a line into it, and the head joined from
// its pieces into one wiped buffer of exactly their length, so that no grown buffer leaves a
// copy of a bearer token behind.
//
// Thread-safety: the checks are pure; a `RequestHead` belongs to one thread and borrows its
// pieces, which must outlive it.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::http {

// A character of an HTTP token: a header name or a method.
constexpr bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every byte from `lowest` to 0x7E: 0x21 where no space may stand, 0x20 where one may.
constexpr bool printable(std::string_view text, char lowest) {
  return std::all_of(text.begin(), text.end(), [lowest](char c) { return c >= lowest && c <= 0x7e; });
}

// A request target: "/" and visible ASCII (no space, control or non-ASCII byte).
constexpr bool valid_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && printable(path, 0x21);
}

// A bearer token: visible ASCII, not empty.
constexpr bool valid_token(std::string_view token) { return !token.empty() && printable(token, 0x21); }

class RequestHead {
 public:
  RequestHead(std::string_view method, std::string_view path);

  // One header line. The value may come in two pieces, so that "Bearer " and a token are
  // never joined outside the head.
  void header(std::string_view name, std::string_view value, std::string_view more = {});
  // The head with its blank line, then `body`.
  SecretBytes finish(std::string_view body = {}) const;

 private:
  std::vector<std::string_view> pieces_;
};

}  // namespace tovrel::http

// The vocabulary of the relay's HTTP/1.1 server: header names and headers with the checks
// every header passes (so no value from outside can carry CR or LF into an answer), request
// methods, status codes with their reason phrases, the upgrade test and the reader of
// comma-separated parameter lists with q values. Thread-safe (values and pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel_relay::plainhttp {

// A header name with the case it was given in; names compare ignoring ASCII case.
class HeaderField {
 public:
  // A name for a header line's part before the colon: ASCII and without white space.
  // Token characters are checked by `Header::from_bytes`.
  static std::optional<HeaderField> from_str(std::string_view text);

  const std::string& as_str() const { return text_; }
  // Equal to `text` ignoring ASCII case; other bytes compare exactly.
  bool equiv(std::string_view text) const;

 private:
  explicit HeaderField(std::string text) : text_(std::move(text)) {}
  friend class Header;
  std::string text_;
};

class Header {
 public:
  // A header whose name is a non-empty token and whose value holds only TAB and 0x20-0x7E.
  static std::optional<Header> from_bytes(std::string_view name, std::string_view value);
  // The variant that takes a value of exactly four bytes; the same checks.
  static std::optional<Header> from_bytes(std::string_view name, std::span<const std::uint8_t, 4> value);
  // A header from one request header line: split at the first ":", the value trimmed of
  // spaces and tabs.
  static std::optional<Header> from_str(std::string_view line);

  const HeaderField& field() const { return field_; }
  const std::string& name() const { return field_.as_str(); }
  const std::string& value() const { return value_; }

 private:
  Header(HeaderField field, std::string value) : field_(std::move(field)), value_(std::move(value)) {}
  HeaderField field_;
  std::string value_;
};

using Headers = std::vector<Header>;

// The headers of (name, value) pairs that pass `Header::from_bytes`, in order; the others
// are left out without notice (headers built from outside text).
Headers headers_from_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The value of the first header named `name`, if there is one.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);
// Whether a comma-separated value holds `token` (pieces trimmed of spaces and tabs, ASCII case-insensitive).
bool has_token(std::string_view value, std::string_view token);

class Method {
 public:
  enum class Kind : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, NonStandard };

  // The nine standard methods match exactly and in upper case only; any other ASCII text is
  // a non-standard method; a byte from 0x80 up fails.
  static std::optional<Method> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  std::string_view as_str() const;
  friend bool operator==(const Method&, const Method&) = default;

 private:
  explicit Method(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the non-standard method's text
};

class StatusCode {
 public:
  constexpr StatusCode(std::uint16_t code) : code_(code) {}  // NOLINT: a status is a number
  constexpr std::uint16_t value() const { return code_; }
  // The phrase of the status line; "Unknown" for codes without one.
  std::string_view default_reason_phrase() const;
  friend constexpr bool operator==(StatusCode, StatusCode) = default;

 private:
  std::uint16_t code_;
};

struct HttpVersion {
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
  friend constexpr bool operator==(HttpVersion, HttpVersion) = default;
};

// A number of ASCII digits only (no sign, no space), at most 2^64 - 1.
std::optional<std::uint64_t> parse_digits(std::string_view text);

// Whether request headers ask for a connection upgrade: any "Upgrade" header, or a
// "Connection" header holding the token "upgrade".
bool asks_upgrade(const Headers& headers);

// (token, q) pairs of a parameter list such as a TE value, one per comma-separated piece.
struct QualityToken {
  std::string token;
  float q = 1.0F;
};
std::vector<QualityToken> parse_header_value(std::string_view text);

}  // namespace tovrel_relay::plainhttp

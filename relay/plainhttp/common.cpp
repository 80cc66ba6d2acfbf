/*
 * Parses and checks the small pieces of text an HTTP/1.1 head is made of. A header line is split
 * and trimmed first, then passes the same byte checks as a header built from a name and a value,
 * so both routes end in one place. Failure is reported as an empty optional, and the list builder
 * drops a pair that fails. Lists separated by commas are walked as views over the input, without
 * copying until a token is stored.
 */
#include "relay/plainhttp/common.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/ascii.hpp"

namespace tovrel_relay::plainhttp {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a zero byte would pass as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// CR, LF, NUL, DEL and bytes from 0x80 up all fall outside, which keeps a value from ending its
// header line early.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A 32-bit floating-point number as a whole text: an optional sign, digits with an optional
// fraction and exponent, "inf" or "nan".
std::optional<float> read_float(std::string_view text) {
  // std::from_chars takes a minus sign but no plus sign, so one leading plus is removed here;
  // "++1" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The number has to fill the whole text, so "0.5x" gives nothing.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  // Converting a double beyond float's range is undefined behaviour, so such values become
  // infinity first: "1e39" gives inf. NaN fails both comparisons and reaches the cast unchanged.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

std::optional<HeaderField> HeaderField::from_str(std::string_view text) {
  // An empty text passes this test; a line such as ": value" is refused later, when the header is
  // built.
  if (!is_ascii(text) || std::ranges::any_of(text, [](char c) { return tovrel::ascii::is_space(c); })) {
    return std::nullopt;
  }
  return HeaderField(std::string(text));
}

bool HeaderField::equiv(std::string_view text) const { return tovrel::ascii::iequals(text_, text); }

std::optional<Header> Header::from_bytes(std::string_view name, std::string_view value) {
  // all_of is true for an empty range, so the empty name needs its own test. An empty value is
  // allowed.
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (!std::ranges::all_of(value, [](char c) { return is_value_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return Header(HeaderField(std::string(name)), std::string(value));
}

std::optional<Header> Header::from_bytes(std::string_view name, std::span<const std::uint8_t, 4> value) {
  return from_bytes(name, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

std::optional<Header> Header::from_str(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto field = HeaderField::from_str(line.substr(0, colon));
  if (!field) return std::nullopt;
  auto value = trim_blanks(line.substr(colon + 1));
  if (!is_ascii(value)) return std::nullopt;
  return from_bytes(field->as_str(), value);
}

Headers headers_from_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  Headers out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    if (auto header = Header::from_bytes(name, value)) out.push_back(std::move(*header));
  }
  return out;
}

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    // The view points into the header list and lasts only while that header stays in place
    // unchanged. With duplicates the first one wins.
    if (header.field().equiv(name)) return std::string_view(header.value());
  }
  return std::nullopt;
}

bool has_token(std::string_view value, std::string_view token) {
  for (;;) {
    auto comma = value.find(',');
    // With no comma left, substr(0, npos) takes the whole rest. "keep-alive , upgrade" is compared
    // as "keep-alive" and then "upgrade"; "upgraded" does not match, since whole pieces are
    // compared.
    if (tovrel::ascii::iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

namespace {
// The order has to follow Method::Kind, because the index is cast to a Kind and back. NonStandard
// comes after the last entry and has no name here.
constexpr std::array<std::string_view, 9> kStandardMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};
}  // namespace

std::optional<Method> Method::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kStandardMethods.size(); ++i) {
    if (text == kStandardMethods[i]) return Method(static_cast<Kind>(i));
  }
  // Only a byte from 0x80 up fails, so "get" and even an empty text become NonStandard and keep
  // their text.
  if (!is_ascii(text)) return std::nullopt;
  return Method(Kind::NonStandard, std::string(text));
}

std::string_view Method::as_str() const {
  // This view lives only as long as the Method, while the standard names are static.
  if (kind_ == Kind::NonStandard) return text_;
  return kStandardMethods[static_cast<std::size_t>(kind_)];
}

std::string_view StatusCode::default_reason_phrase() const {
  switch (code_) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // and gives 2^64 - 1; a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool asks_upgrade(const Headers& headers) {
  // Looks at every header rather than the first of a name, so a second Connection header can ask
  // too. An Upgrade header counts even with an empty value.
  return std::ranges::any_of(headers, [](const Header& h) {
    return h.field().equiv("Upgrade") || (h.field().equiv("Connection") && has_token(h.value(), "upgrade"));
  });
}

std::vector<QualityToken> parse_header_value(std::string_view text) {
  std::vector<QualityToken> out;
  for (;;) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    auto semi = piece.find(';');
    // Empty pieces are kept, so "a,,b" gives three pairs and an empty text gives one. The q stays
    // 1 unless a parameter below sets it.
    QualityToken pair{std::string(tovrel::ascii::trim(piece.substr(0, semi))), 1.0F};
    while (semi != std::string_view::npos) {
      piece.remove_prefix(semi + 1);
      // Finds the next semicolon before the parameter is examined, so that the continue below
      // moves on, or ends the loop after the last parameter.
      semi = piece.find(';');
      auto param = piece.substr(0, semi);
      while (!param.empty() && tovrel::ascii::is_space(param.front())) param.remove_prefix(1);
      if (!param.starts_with("q=")) continue;
      // A q that is no number is passed over and the search goes on: "q=abc;q=0.5" gives 0.5. The
      // first number ends it. Its range is not checked, so -1, inf and nan reach the caller.
      if (auto q = read_float(tovrel::ascii::trim(param.substr(2)))) {
        pair.q = *q;
        break;
      }
    }
    out.push_back(std::move(pair));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace tovrel_relay::plainhttp

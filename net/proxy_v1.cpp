/*
 * Checks one complete header line and reduces it to a source address, a no-address answer or a
 * refusal. The line must pass the ending and UTF-8 checks first, is then cut at spaces, and only
 * after that are its fields judged. The destination and both ports are checked but not returned.
 */
#include "net/proxy_v1.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tovrel::net::tls_front {
namespace {

bool parse_port(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // 65536 overflows the 16-bit port and sets ec; 0 and leading zeros pass.
  return ec == std::errc{} && end == text.data() + text.size();
}

bool well_formed(std::string_view text) {
  for (std::size_t at = 0, maximal = 0; at < text.size();) {
    std::size_t n = utf8::sequence_at(text, at, maximal);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace

ProxyHeader parse_proxy_v1(std::span<const std::uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() < 2 || !text.ends_with("\r\n") || !well_formed(text)) return ProxyInvalid{};
  text.remove_suffix(2);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    // Two spaces in a row yield an empty field, so a doubled space in a six-field header makes
    // seven and is refused below.
    auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields.size() < 2 || fields[0] != "PROXY") return ProxyInvalid{};
  // Tested before the field count, because whatever follows UNKNOWN is ignored.
  if (fields[1] == "UNKNOWN") return ProxyNoAddress{};
  if (fields.size() != 6) return ProxyInvalid{};
  auto source = IpAddr::parse(fields[2]);
  auto destination = IpAddr::parse(fields[3]);
  if (!source || !destination || !parse_port(fields[4]) || !parse_port(fields[5])) return ProxyInvalid{};
  if (fields[1] == "TCP4") {
    if (!source->is_v4() || !destination->is_v4()) return ProxyInvalid{};
    return *source;
  }
  if (fields[1] == "TCP6") {
    if (!source->is_v6() || !destination->is_v6()) return ProxyInvalid{};
    return source->canonical();
  }
  return ProxyInvalid{};
}

}  // namespace tovrel::net::tls_front

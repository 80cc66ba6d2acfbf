#include "common/http_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/percent.hpp"

namespace tovrel::http {
namespace {

using ascii::to_lower;
using ascii::trim;

// An address literal: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> address_of(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string copy(text);
  Address address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
  } else if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
  } else {
    return std::nullopt;
  }
  return address;
}

bool in_range(const Address& host, const Address& base, unsigned prefix) {
  if (host.size != base.size || prefix > host.size * 8) return false;
  for (std::size_t i = 0; i < host.size && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<std::uint8_t>(0xff00u >> bits);
    if ((host.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<Address>& host_address) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto base = address_of(entry.substr(0, slash));
    auto bits_text = entry.substr(slash + 1);
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    if (!base || !host_address || ec != std::errc() || end != bits_text.data() + bits_text.size()) return false;
    return in_range(*host_address, *base, bits);
  }
  if (auto address = address_of(entry)) {
    return host_address && in_range(*host_address, *address, static_cast<unsigned>(address->size * 8));
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

// This computer: a proxy would reach its own loopback, not ours.
bool on_this_computer(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto address = address_of(host);
  if (!address) return false;
  if (address->size == 4) return address->bytes[0] == 127;
  static const auto v6_loopback = address_of("::1");
  return in_range(*address, *v6_loopback, 128);
}

std::optional<std::string> variable(const ProxySettings::Lookup& lookup, const char* name) {
  const char* value = lookup ? lookup(name) : std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Expected<ProxyServer, std::string> parse_proxy(std::string_view name, std::string_view text) {
  const auto bad = [name] { return std::unexpected(fmt::format("the proxy in {} is not a valid URL.", name)); };
  text = trim(text);
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    if (to_lower(text.substr(0, scheme_end)) != "http") {
      return std::unexpected(fmt::format("the proxy in {} is not an http:// proxy.", name));
    }
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find('/'));
  ProxyServer proxy;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    auto user = text.substr(0, at);
    auto colon = user.find(':');
    auto name_part = text::percent_decode(user.substr(0, colon));
    auto password = text::percent_decode(colon == std::string_view::npos ? "" : user.substr(colon + 1));
    if (!name_part || !password) return bad();
    SecretText pair(name_part->view());
    pair.append(":");
    pair.append(password->view());
    std::string encoded = codec::base64_encode(codec::as_bytes(pair.view()));
    proxy.authorization.emplace("Basic ");
    proxy.authorization->append(encoded);
    wipe(encoded.data(), encoded.size());
    text.remove_prefix(at + 1);
  }
  std::string_view host = text;
  if (auto close = text.find(']'); text.starts_with('[') && close != std::string_view::npos) {
    host = text.substr(1, close - 1);
    text.remove_prefix(close + 1);
    if (!text.empty() && !text.starts_with(':')) return bad();
    text = text.empty() ? text : text.substr(1);
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  } else {
    text = {};
  }
  if (!text.empty()) {
    auto port = ascii::parse_port(text);
    if (!port) return bad();
    proxy.port = *port;
  }
  const bool chars_ok = !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789.-:") == std::string_view::npos;
  if (!chars_ok) return bad();
  proxy.host = to_lower(host);
  return proxy;
}

bool no_proxy_matches(const std::vector<std::string>& entries, std::string_view host) {
  const auto host_address = address_of(host);
  for (const auto& entry : entries) {
    if (entry_matches(entry, host, host_address)) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::from_environment(const Lookup& lookup) {
  ProxySettings settings;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    auto value = variable(lookup, name);
    if (value && !trim(*value).empty()) {
      settings.https_name_ = name;
      settings.https_value_ = std::move(value);
      break;
    }
  }
  auto no_proxy = variable(lookup, "NO_PROXY");
  if (!no_proxy) no_proxy = variable(lookup, "no_proxy");
  const std::string list = no_proxy.value_or("");
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    if (!entry.empty()) settings.no_proxy_.push_back(to_lower(entry));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return settings;
}

Expected<std::optional<ProxyServer>, std::string> ProxySettings::for_destination(const DestinationUrl& dest) const {
  const auto* https = dest.https();
  if (https == nullptr || !https_value_ || on_this_computer(https->host) || no_proxy_matches(no_proxy_, https->host)) {
    return std::optional<ProxyServer>();
  }
  auto proxy = parse_proxy(*https_name_, *https_value_);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  return std::optional<ProxyServer>(std::move(*proxy));
}

}  // namespace tovrel::http

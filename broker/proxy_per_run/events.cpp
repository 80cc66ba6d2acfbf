/*
 * Decides which hosts a secret's rule covers and turns proxied requests into records fit to
 * report. A request's path is masked and shortened when its event is made; the event starts as
 * passed, may later get another outcome with a reason, and can be stripped of its details before
 * it is written as JSON.
 */
#include "broker/proxy_per_run/events.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace tovrel::broker::proxy {
namespace {

constexpr std::size_t kMaxHostName = 253;
const char* const kBadRule = "A host is a lowercase name such as api.example.com, with an optional port.";

bool valid_rule_host(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostName) return false;
  for (char c : h) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  auto edge = [](char c) { return c == '-' || c == '.'; };
  // The empty check above makes front and back valid here. Refusing edge dots and ".." rules out
  // empty labels.
  return !edge(h.front()) && !edge(h.back()) && h.find("..") == std::string_view::npos;
}

void wipe_string(std::string& s) {
  // Overwrite first: clearing only resets the length and would leave the old bytes in the buffer.
  wipe(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

void wipe_optional(std::optional<std::string>& s) {
  if (s) wipe_string(*s);
  s.reset();
}

}  // namespace

Expected<HostRule, std::string> HostRule::parse(std::string_view text) {
  auto t = ascii::trim(text);
  std::string_view host = t;
  std::uint16_t port = kDefaultHttpsPort;
  // Splitting at the last colon leaves any earlier one in the host, where the character check
  // refuses it.
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    auto p = ascii::parse_port(t.substr(colon + 1));
    if (!p) return std::unexpected(std::string(kBadRule));
    port = *p;
    host = t.substr(0, colon);
  }
  if (!valid_rule_host(host)) return std::unexpected(std::string(kBadRule));
  return HostRule{std::string(host), port};
}

bool HostRule::covers(std::string_view other_host, std::uint16_t other_port) const {
  if (other_port != port) return false;
  if (other_host == host) return true;
  // The dot keeps lookalikes out: for example.com, api.example.com has a dot at index 15 - 11 - 1
  // = 3 and matches, while badexample.com has "d" at index 2 and doesn't. The size test keeps that
  // index from going below zero.
  return other_host.size() > host.size() && other_host.ends_with(host) &&
         other_host[other_host.size() - host.size() - 1] == '.';
}

std::string HostRule::to_string() const {
  if (port == kDefaultHttpsPort) return host;
  return fmt::format("{}:{}", host, port);
}

std::string_view to_json_word(ProxyOutcome outcome) {
  switch (outcome) {
    case ProxyOutcome::Swapped: return "swapped";
    case ProxyOutcome::Passed: return "passed";
    case ProxyOutcome::Tunneled: return "tunneled";
    case ProxyOutcome::Refused: return "refused";
    case ProxyOutcome::Failed: return "failed";
  }
  return "failed";
}

std::string secret_mask(std::string_view name) { return fmt::format("[tovrel:{}]", name); }

ProxyEvent ProxyEvent::make(std::string host, std::uint16_t port, ProxyOutcome outcome) {
  ProxyEvent e;
  e.host = std::move(host);
  e.port = port;
  e.outcome = outcome;
  return e;
}

ProxyEvent ProxyEvent::for_request(std::string host, std::uint16_t port, std::string_view method,
                                   std::string_view target, std::span<const ProxySecret> secrets) {
  ProxyEvent e = make(std::move(host), port, ProxyOutcome::Passed);
  e.method = std::string(method);
  std::string path(target.substr(0, target.find('?')));
  for (const auto& s : secrets) {
    // An empty placeholder is found at every position, so the loop below would insert masks
    // without end.
    if (s.placeholder.empty()) continue;
    auto mask = secret_mask(s.name);
    // The search resumes after the inserted mask, so a placeholder that also occurs in the
    // secret's name isn't replaced again. Masking comes before the cut, which could otherwise
    // leave part of a placeholder unrecognised.
    for (auto at = path.find(s.placeholder); at != std::string::npos; at = path.find(s.placeholder, at + mask.size())) {
      path.replace(at, s.placeholder.size(), mask);
    }
  }
  // Keep the first 120 characters: count the bytes that start a UTF-8 sequence.
  std::size_t chars = 0;
  // The cut falls where character 121 begins, so no multi-byte character is split; 130 ASCII
  // characters become 120.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if ((static_cast<unsigned char>(path[i]) & 0xC0) != 0x80 && ++chars > kEventPathCharacters) {
      path.resize(i);
      break;
    }
  }
  e.path = std::move(path);
  return e;
}

ProxyEvent& ProxyEvent::with_reason(ProxyOutcome new_outcome, std::string text) {
  outcome = new_outcome;
  // Wiped before the assignment, which may release the old buffer with its text intact.
  wipe_optional(reason);
  reason = std::move(text);
  return *this;
}

void ProxyEvent::erase_details() {
  wipe_string(host);
  wipe_optional(method);
  wipe_optional(path);
  wipe_optional(reason);
  for (auto& s : secrets) wipe_string(s);
  secrets.clear();
}

json::OrderedJson ProxyEvent::to_json() const {
  json::OrderedJson j;
  j["host"] = host;
  j["port"] = port;
  if (method) j["method"] = *method;
  if (path) j["path"] = *path;
  if (status) j["status"] = *status;
  j["outcome"] = std::string(to_json_word(outcome));
  if (!secrets.empty()) j["secrets"] = secrets;
  if (reason) j["reason"] = *reason;
  return j;
}

}  // namespace tovrel::broker::proxy

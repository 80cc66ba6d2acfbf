// The small records the run proxy shares with the run that owns it: `HostRule` (a host
// and port to which a secret's real value may go), `ProxySecret` (one secret the run
// delivers as a placeholder), and `ProxyEvent` with `ProxyOutcome` (what the proxy did
// with one request or connection, reported back with the run's answer).
// Plain values; events cross threads only by being copied under the proxy's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::proxy {

inline constexpr std::uint16_t kDefaultHttpsPort = 443;

struct HostRule {
  std::string host;  // lower case
  std::uint16_t port = kDefaultHttpsPort;

  // A lower-case host name with an optional ":port", or the sentence why not.
  static Expected<HostRule, std::string> parse(std::string_view text);
  // The same port, and the same host or a subdomain of it; `host` must be lower case.
  bool covers(std::string_view other_host, std::uint16_t other_port) const;
  // The host alone for port 443, else "host:port".
  std::string to_string() const;

  friend bool operator==(const HostRule&, const HostRule&) = default;
};

struct ProxySecret {
  std::string name;         // the environment variable name; what messages and events show
  std::string placeholder;  // what the child holds instead of the value
  SecretBytes value;
  std::vector<HostRule> hosts;

  ProxySecret clone() const { return {name, placeholder, value.clone(), hosts}; }
};

enum class ProxyOutcome : std::uint8_t { Swapped = 0, Passed = 1, Tunneled = 2, Refused = 3, Failed = 4 };
std::string_view to_json_word(ProxyOutcome outcome);

inline constexpr std::size_t kEventPathCharacters = 120;

// How many requests ended in each outcome: every request, also those past the cap on
// stored events, so that a summary never undercounts a busy run.
class OutcomeCounts {
 public:
  void add(ProxyOutcome outcome) { ++counts_[static_cast<std::size_t>(outcome)]; }
  std::size_t of(ProxyOutcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }
  std::size_t total() const {
    std::size_t sum = 0;
    for (auto n : counts_) sum += n;
    return sum;
  }

 private:
  std::array<std::size_t, 5> counts_{};
};

struct ProxyEvent {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::uint16_t> status;
  ProxyOutcome outcome = ProxyOutcome::Passed;
  std::vector<std::string> secrets;
  std::optional<std::string> reason;

  static ProxyEvent make(std::string host, std::uint16_t port, ProxyOutcome outcome);
  // For one proxied request: its method, and its target without the query, with each
  // secret's placeholder masked and cut to 120 characters. Outcome "passed".
  static ProxyEvent for_request(std::string host, std::uint16_t port, std::string_view method,
                                std::string_view target, std::span<const ProxySecret> secrets);
  ProxyEvent& with_reason(ProxyOutcome new_outcome, std::string text);
  // Wipes and removes what could identify the request; port, status and outcome stay.
  void erase_details();

  json::OrderedJson to_json() const;
};

// "[tovrel:NAME]", the mask that stands for a secret in outputs and event paths.
std::string secret_mask(std::string_view name);

}  // namespace tovrel::broker::proxy

// The question card of a scoped one-time access request and the receipt that records how
// it ended, as the vault stores them (compact JSON, keys in a fixed order) and checks
// them. The card's text is what the body digest covers, so it is written once and stored
// unchanged. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records_usage/stored_action_kind.hpp"

namespace tovrel::vault::access_request {

enum class HostSource { MacConnectionLabel, AgentClaimed, Unknown };
enum class Environment { Development, Staging, Production, Unconfirmed };
enum class Delivery { RealValue, Placeholder };
enum class ScopeSource { AgentRequestedMacChecked, LegacyIncomplete };
enum class Choice { Deny, AllowOnce };
enum class Outcome { AllowedOnce, Denied, GrantedOnMac, Expired, Invalidated };
enum class ReceiptChoice { Deny, AllowOnce, GrantOnMac };
enum class DeviceKind { Mac, Iphone, Watch };

std::string_view choice_text(Choice choice);
std::string_view outcome_text(Outcome outcome);

struct Asker {
  std::string device;
  std::uint64_t relay_device_id = 0;
  std::string name;
};

struct Agent {
  std::string id;
  std::string name;
  std::optional<std::string> host;
  HostSource host_source = HostSource::Unknown;
};

struct Item {
  std::string local_id;
  std::string uuid;
  std::string revision;
  std::string name;
  Environment environment = Environment::Unconfirmed;
  Delivery delivery = Delivery::RealValue;
  std::string binding_name;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Project {
  std::string key;
  std::string label;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Card {
  std::string vault_id;
  std::string team_id;
  std::string qid;
  std::string key_id;
  std::string to = "member";
  std::string request_id;
  Asker asker;
  std::string vault_name;
  Agent agent;
  Item item;
  std::optional<Project> project;
  std::string cwd;
  std::optional<ActionKind> action;
  std::vector<std::string> hosts;
  ScopeSource scope_source = ScopeSource::AgentRequestedMacChecked;
  std::string reason;
  std::string policy_digest;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::vector<Choice> valid_answers;
  std::optional<std::string> local_review_reason;

  // True when every field obeys its format and the offered answers fit the scope.
  bool validate() const;
};

struct Receipt {
  std::string vault_id;
  std::string team_id;
  std::string qid;
  std::string request_id;
  std::string asker;
  std::string digest;
  Outcome outcome = Outcome::Expired;
  std::optional<std::string> answered_by;
  std::optional<std::string> device_name;
  std::optional<DeviceKind> device_kind;
  std::optional<ReceiptChoice> kind;
  std::uint64_t at = 0;
  std::uint64_t expires_at = 0;
};

// Compact JSON, keys in declaration order, absent values as null.
std::string write_card(const Card& card);
std::string write_receipt(const Receipt& receipt);
// Strict reading: every key present (null for absent), no unknown or repeated key, exact
// JSON types. Reading does not validate; callers call Card::validate after it.
std::optional<Card> read_card(std::string_view text);
std::optional<Receipt> read_receipt(std::string_view text);

// SHA-256 over the domain text of `label` ("card" or "settle"), the body length as u32
// big-endian and the body. None for another label or a body of 2^32 bytes or more.
std::optional<std::array<std::uint8_t, 32>> body_digest(std::string_view label, std::string_view body);

// The canonical destination host ("name" or "name:port", IDNA ASCII, lower case), or none.
std::optional<std::string> normal_host(std::string_view text);
// At most 16 hosts, each canonical, in strictly ascending byte order.
bool hosts_valid(const std::vector<std::string>& hosts);
// Hidden and direction-changing characters written visibly as \u{...}; "\" doubled.
std::string display_text(std::string_view text);
// A lower-case hyphenated UUID.
bool uuid(std::string_view text);
// The decoded bytes of an unpadded base64url text that re-encodes to itself.
std::optional<std::vector<std::uint8_t>> canonical_b64(std::string_view text);
// 22 base64url characters that decode to 16 bytes.
bool valid_qid(std::string_view text);
// 16 lower-case hexadecimal digits.
bool valid_key_id(std::string_view text);
// Canonical decimal: 1 to 20 digits, no leading zero, fits u64.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace tovrel::vault::access_request

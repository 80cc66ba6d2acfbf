// Environment bindings (which variable, which field, value or placeholder for named
// hosts), the rules for variable names and placeholder hosts, the binding a process gets
// for an item, and API destinations. The functions that take a connection run inside
// the caller's hold of the vault (and transaction, where there is one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents {

inline constexpr std::size_t kMaxEnvNameBytes = 64;
inline constexpr std::size_t kMaxPlaceholderHosts = 16;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxProfileBytes = 64;
inline constexpr std::size_t kMaxBaseUrlBytes = 256;

// How a value reaches the process: itself, or a placeholder that the run proxy swaps
// for the value only in requests to the listed hosts (canonical forms, 1 to 16, distinct).
struct EnvDelivery {
  struct Value {
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Placeholder {
    std::vector<std::string> hosts;
    friend bool operator==(const Placeholder&, const Placeholder&) = default;
  };

  std::variant<Value, Placeholder> kind;

  static EnvDelivery value() { return {Value{}}; }
  static EnvDelivery placeholder(std::vector<std::string> hosts) { return {Placeholder{std::move(hosts)}}; }
  bool is_value() const { return std::holds_alternative<Value>(kind); }
  // The hosts of a placeholder delivery, or null for a value delivery.
  const std::vector<std::string>* hosts() const;
  // None for a value; "placeholder for a, b" for a placeholder.
  std::optional<std::string> history_text() const;

  friend bool operator==(const EnvDelivery&, const EnvDelivery&) = default;
};

struct EnvBinding {
  std::int64_t item_id = 0;
  std::string env_name;
  std::string field;
  EnvDelivery delivery = EnvDelivery::value();

  friend bool operator==(const EnvBinding&, const EnvBinding&) = default;
};

struct Destination {
  std::int64_t item_id = 0;
  std::string profile;
  std::string base_url;

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct PlaceholderHost {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const PlaceholderHost&, const PlaceholderHost&) = default;
};

// "TOVREL_ITEM_<id>".
std::string default_env_name(std::int64_t item_id);

// The name itself when it is acceptable for a variable (upper-case letters, digits and
// "_", not starting with a digit, 1 to 64 bytes, not reserved); else InvalidInput.
// It does not trim.
Result<std::string> checked_env_name(std::string_view name);
// Whether checked_env_name accepts the name, without making a copy of it.
bool env_name_accepted(std::string_view name);

// The stored name, or the default name when the stored one is empty.
std::string process_env_name(std::int64_t item_id, std::string_view stored_name);

// One host text: "host" (port 443) or "host:port"; lower-case names only, no wildcards.
std::optional<PlaceholderHost> parse_placeholder_host(std::string_view text);

// The stored form of a host list: canonical forms in first-seen order, joined by "\n".
Result<std::string> checked_placeholder_hosts(const std::vector<std::string>& hosts);

// Whether the item's field may be handed to a process (never passkey data, one-time-code
// fields or TOTP seeds).
Result<bool> automatic_field_allowed(sql::Connection& conn, std::int64_t item_id, std::string_view field);

// A secret field of an item whose value is not empty, as the binding rules see it: its
// name and whether the value is a TOTP URI (the value itself is not kept).
struct SecretFieldFact {
  std::string name;
  bool totp_uri = false;
};

// The non-empty secret fields of an item by position (then row order).
Result<std::vector<SecretFieldFact>> secret_field_facts(sql::Connection& conn, std::int64_t item_id);

// The field a process gets for an unarchived item of `kind` (its stored text), given the
// field of its stored binding (none without one) and its non-empty secret fields by
// position: the stored field or the kind's usual one, when it may be handed out and has a
// value; none otherwise. UnsupportedSchema for an unknown kind without a stored binding.
Result<std::optional<std::string>> binding_field(std::string_view kind, const std::optional<std::string>& stored_field,
                                                 std::span<const SecretFieldFact> secrets);

// The binding that a process gets for the item: the stored one, or the kind's usual
// field under the default name; none for a missing or archived item or an unusable field.
Result<std::optional<EnvBinding>> process_binding_in(sql::Connection& conn, std::int64_t item_id);

// Whether another item's stored binding uses the (non-empty) name.
Result<bool> env_name_taken(sql::Connection& conn, std::string_view name, std::int64_t item_id);

// The item's stored binding row as a binding (not resolved), or none.
Result<std::optional<EnvBinding>> stored_binding_in(sql::Connection& conn, std::int64_t item_id);

}  // namespace tovrel::vault::agents

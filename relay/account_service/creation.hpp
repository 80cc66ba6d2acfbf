// Account creation: a new device proves its P-256 key by signing the account statement,
// names the account's recovery key and signs the root of the device list; the relay writes
// the account, its id reservation, the device, the key record, the list's root and an audit
// row in one transaction. An identical repeat answers the first result again.
//
// Each client network makes at most a tenth of the daily allowance (1 to 5) per UTC day, so
// that one client cannot spend the relay-wide allowance per rolling day for everyone; the
// most accounts the relay holds bound the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {

inline constexpr std::uint64_t kDaySeconds = 86400;

// POST "/v1/account" from its body bytes; `prefix` is the client's network, none when the
// front knows none.
RelayResult<tovrel::json::Json> create(Accounts& accounts, std::string_view body, std::optional<std::string_view> prefix,
                                       std::uint64_t now);

// What an earlier create of the same key says of this one.
struct KeyUsed {};
using EarlierCreate = std::variant<std::monostate, api::AccountCreated, KeyUsed>;
RelayResult<EarlierCreate> earlier_create(Connection& conn, const Bytes& key, const KeyHash& body_hash);
// busy while the relay's daily or total account limit is reached, or either is zero; on any
// connection of the directory.
RelayStatus check_account_room(Connection& conn, const AccountLimits& limits, std::uint64_t now);
// The same inside the writer's transaction, where the total comes from a count the connection
// keeps as accounts are added and deleted, instead of a count of every row.
RelayStatus check_account_room_in_tx(Connection& conn, const AccountLimits& limits, std::uint64_t now);
// Whether the id was ever given out, also to an account since deleted.
RelayResult<bool> account_id_used(Connection& conn, std::string_view account_id);

}  // namespace tovrel_relay::server::account

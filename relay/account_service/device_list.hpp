// The signed, hash-chained device list of an account: one append-only list of entries,
// each signed by a current device of the account and naming the hash of the entry before
// it, so that the hash of the last entry commits to the whole list. The relay checks each
// entry before it stores it; devices and peers verify the list themselves.
//
// Every function works on a directory connection the caller holds, inside the caller's
// write transaction where it writes; none keeps state. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/list_entries.hpp"

namespace tovrel_relay::server::account {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;
using Bytes = std::vector<std::uint8_t>;

// No entry of any list goes past this version; growing entries stop earlier, so that
// removing a device or ending a share still works in a nearly full list.
inline constexpr std::uint64_t kMaxListVersion = 1024;
inline constexpr std::uint64_t kMaxGrowingVersion = 822;
inline constexpr std::uint64_t kMaxStoreEntries = 256;
// Signatures travel as base64url of at most this many characters.
inline constexpr std::size_t kMaxSignatureText = 100;

// A device entry (root, add, remove) as a caller hands it over.
struct DeviceEntry {
  api::ListOp op = api::ListOp::root;
  Bytes key;
  Bytes by_key;
  Bytes signature;
  std::optional<std::string> link_hash;
  std::optional<std::string> name;
};

// The signed-in device an entry is appended for.
struct Signer {
  std::string account_id;
  Bytes public_key;
};

// The statement of a device entry; `previous_hash` is none for the root.
Bytes list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                   const std::optional<std::string>& previous_hash, const DeviceEntry& entry);
// base64url of the SHA-256 of a statement (43 characters).
std::string entry_hash(const Bytes& statement);

// A signature sent as text: at most 100 characters of base64url, at most 72 bytes.
RelayResult<Bytes> signature_of(std::string_view text);
// The same rule for a signed entry sent as `statement`.
RelayResult<Bytes> statement_of(std::string_view text);

// The account's entries of "account_list" or "account_list_reset", by version.
RelayResult<api::ListEntries> entries_of(Connection& conn, std::string_view table, std::string_view account_id);
// The op of the account's newest entry that names `key`, or none.
RelayResult<std::optional<api::ListOp>> key_last_op(Connection& conn, std::string_view account_id, const Bytes& key);
// The hash the next entry must name as previous, once its version, op and signer pass.
RelayResult<std::string> next_entry(Connection& conn, std::string_view account_id, std::uint64_t version,
                                    api::ListOp op, const Bytes& signer_key);
// The checked root entry of a new list, signed by its own key.
RelayResult<DeviceEntry> root_change(std::string_view origin, std::string_view account_id, std::string_view name,
                                     const Bytes& key, const Bytes& signature);
// Starts or restarts the list: an old list becomes the reset list, its share records go.
RelayStatus start_list(Connection& conn, std::string_view origin, std::string_view account_id,
                       const DeviceEntry& root, std::uint64_t now);
// Appends an add or remove entry that the calling device signed.
RelayStatus append_signed(Connection& conn, std::string_view origin, const Signer& caller, std::uint64_t version,
                          const DeviceEntry& entry, std::uint64_t now);
RelayStatus write_list_entry(Connection& conn, std::string_view origin, std::string_view account_id,
                             std::uint64_t version, const std::optional<std::string>& previous_hash,
                             const DeviceEntry& entry, std::uint64_t now);
// account_limit once the list holds 256 store entries.
RelayStatus store_entries_room(Connection& conn, std::string_view account_id);

}  // namespace tovrel_relay::server::account

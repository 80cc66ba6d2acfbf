// Joining a new device to an account through a link: a signed-in device (the maker)
// registers the hash of a link code, the new device sends a join signed with its own new
// key, and the maker confirms it with a signed "add" entry of the device list, or refuses
// it. The new device may withdraw its waiting join. The relay sees only the link hash.
// Every write is one directory transaction; thread-safe as the store is.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/account_service/accounts.hpp"
#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {

inline constexpr std::uint64_t kLinkSeconds = 600;
inline constexpr std::uint64_t kOpenLinksPerDevice = 3;
inline constexpr std::uint64_t kMaxAccountDevices = 10;

// 43 characters of unpadded base64url that stand for 32 bytes.
bool valid_link_hash(std::string_view text);
// The 65-byte key of a key text, or invalid_request "The public key is not a P-256 key.".
RelayResult<Bytes> public_key_of(std::string_view text);

RelayResult<api::AccountLinkCreated> link(Accounts& accounts, const AccountCaller& caller, std::string_view link_hash,
                                          std::uint64_t now);
// POST "/v1/account/devices/join" from its body bytes; a repeat of the same body answers
// the same join.
RelayResult<api::AccountJoined> join(Accounts& accounts, std::string_view body, std::uint64_t now);
RelayResult<api::AccountJoinId> join_cancel(Accounts& accounts, std::string_view body, std::uint64_t now);
// The waiting joins through the caller device's own links.
RelayResult<api::AccountPendingJoins> pending(Accounts& accounts, const AccountCaller& caller, std::uint64_t now);
RelayResult<api::AccountDevice> confirm(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                        const Bytes& public_key, const Bytes& statement, std::uint64_t version,
                                        std::uint64_t now);
RelayResult<api::AccountJoinId> refuse(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                       std::uint64_t now);

// A device as the account service shows it, live or revoked; last seen only to the hour.
RelayResult<api::AccountDevice> device_view(Connection& conn, std::string_view device_id);

}  // namespace tovrel_relay::server::account

// Joining a team by invite code: a new device asks to join with the code, its name and its
// P-256 key; the relay keeps a pending join with the safety words of both sides, and an
// owner or manager who heard the words confirms the join (which makes the member, its
// device and its grants) or refuses it. Joins that nobody decides expire. Also the shared
// steps of device links: code and key checks, the device guards, adding and auditing a
// device, the caller's own device and the approver check.
//
// Thread-safety: runs on the request's or the maintenance thread; each change is one
// store transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/device/keys.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::joins {

using error::RelayError;
using error::RelayResult;
using error::RelayStatus;
using tovrel::json::Json;
using tovrel::sql::Connection;

// A join waits this long for its confirmation.
inline constexpr std::uint64_t kJoinSeconds = 259200;
// A member's live devices at most.
inline constexpr std::uint64_t kMaxLiveDevices = 10;
// Decided device links are kept this long, and at most this many of them.
inline constexpr std::uint64_t kDecidedLinkSeconds = 604800;
inline constexpr std::uint64_t kKeptDecidedLinks = 100;

// The invite as joins read it, with its maker.
struct Invite {
  std::uint64_t id = 0;
  std::string role;
  std::string name;
  std::string grants;
  bool shared = false;
  std::uint64_t created_by = 0;
  std::string maker_name;
  std::string maker_role;
  bool maker_revoked = false;
  std::uint64_t expires_at = 0;
  bool used = false;
  bool revoked = false;
};

RelayError invite_invalid();
RelayError conflict(std::string_view text);

// The code is a token of `kind` naming this team; the refusal otherwise.
RelayStatus check_code(const Core& core, std::string_view code, secret::TokenKind kind, const RelayError& refusal);
RelayResult<device::Bytes> checked_key(std::string_view text);
RelayStatus key_free(Connection& conn, device::ByteView key);
RelayStatus check_device_count(Connection& conn, std::uint64_t member);
// A new device of the member that holds no keys; its id.
RelayResult<std::uint64_t> add_device(Connection& conn, std::uint64_t member, std::string_view name,
                                      device::ByteView key, std::uint64_t now);
// The new device's view, audited as "device_added" (and "owner_device_added" with the flag).
RelayResult<api::DeviceView> audit_device(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                          std::uint64_t device, bool owner_device, std::uint64_t now);
struct OwnDevice {
  std::uint64_t device = 0;
  std::string member_kind;
};
// The caller's live device and its live member's kind.
RelayResult<OwnDevice> own_device(Connection& conn, const auth::MemberAuth& caller);
// Re-checks the caller as an owner or manager; true for a manager.
RelayResult<bool> approver(Connection& conn, const auth::MemberAuth& caller, std::uint64_t now);
bool maker_valid(const Invite& invite);
RelayResult<Json> pending(const Core& core, Connection& conn, std::uint64_t join, const std::string& safety,
                          std::uint64_t expires_at, const std::string& maker);
RelayResult<std::vector<std::uint64_t>> grant_ids(const std::string& grants);

// POST "/v1/join" (an edge route, no principal).
RelayResult<Json> join(Core& core, const api::JoinRequest& body, std::uint64_t now);
// GET "/v1/joins": the pending joins, oldest first.
RelayResult<Json> list(Core& core, std::uint64_t now);
// POST "/v1/joins/{n}/confirm".
RelayResult<Json> confirm(Core& core, const auth::MemberAuth& caller, std::uint64_t join,
                          const api::ConfirmRequest& body, std::uint64_t now);
// POST "/v1/joins/{n}/refuse".
RelayResult<Json> refuse(Core& core, const auth::MemberAuth& caller, std::uint64_t join, std::uint64_t now);
// The maintenance pass: joins and device links past their time expire, and old decided
// links go.
RelayStatus expire(Core& core, std::uint64_t now);

}  // namespace tovrel_relay::server::joins

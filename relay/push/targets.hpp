// The stored side of push targets in a team store: the devices' gateway handles
// (`push_handle`) and push tokens (`push_token`) that a question's routing set turns into
// targets, the re-check of a job's targets just before it is sent, the marks of handles the
// gateway reported dead, and a device's handle registration.
//
// Thread-safety: every function runs on a connection the caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/audit/audit.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/record.hpp"
#include "relay/sync_routes/sync_store.hpp"

namespace tovrel_relay::server::push {

using error::RelayResult;
using error::RelayStatus;
using tovrel::json::Json;
using tovrel::sql::Connection;

inline constexpr std::size_t kMinHandleBytes = 16;
inline constexpr std::size_t kMaxHandleBytes = 1024;
// The longest handle text that may decode to 1,024 bytes.
inline constexpr std::size_t kMaxHandleText = kMaxHandleBytes * 4 / 3 + 4 - 1;
inline constexpr std::size_t kSecretBytes = 32;

struct PushTarget {
  std::string token;
  std::string environment;
  std::uint64_t device_id = 0;
};

// The secret proves the relay's pushes to the gateway; it is wiped when released.
struct HandleTarget {
  std::string gateway;
  std::string handle;  // base64url of the stored handle
  tovrel::SecretBytes secret;
  std::uint64_t device_id = 0;

  HandleTarget copy() const { return HandleTarget{gateway, handle, secret.clone(), device_id}; }
};

using Targets = std::variant<std::vector<PushTarget>, std::vector<HandleTarget>>;

// The body of PUT "/v1/push/handle"; the secret text is wiped when released.
struct PushHandlePut {
  std::uint64_t v = 0;
  std::string gateway;
  std::string handle;
  tovrel::SecretText secret;

  static constexpr std::string_view kName = "PushHandlePut";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = PushHandlePut;
    using api::field;
    return std::tuple{field("v", &M::v), field("gateway", &M::gateway), field("handle", &M::handle),
                      field("secret", &M::secret)};
  }
};

// The usable tokens and handles of the devices, in their order; devices without one are skipped.
RelayResult<std::vector<PushTarget>> token_targets(Connection& conn, const std::vector<std::uint64_t>& devices);
RelayResult<std::vector<HandleTarget>> handle_targets(Connection& conn, const std::vector<std::uint64_t>& devices);

// The handles of a job that may still be pushed for its question: open, unanswered, and the
// device still routed with the same usable handle.
RelayResult<std::vector<HandleTarget>> current_handles(Connection& conn, std::string_view qid,
                                                       const std::vector<HandleTarget>& targets, std::uint64_t now);
// The tokens of a job that may still be pushed for its question, by the same rule, with the
// device's usable token and environment unchanged.
RelayResult<std::vector<PushTarget>> current_targets(Connection& conn, std::string_view qid,
                                                     const std::vector<PushTarget>& targets, std::uint64_t now);
// Marks the device's token dead while it is still that token.
RelayStatus mark_failed(Connection& conn, std::uint64_t device, std::string_view token, std::uint64_t now);
// The handle bytes of a handle text; empty (matching no row) when it is too long or does not decode.
std::vector<std::uint8_t> handle_bytes(std::string_view text);
// Marks the device's handle dead while it is still that handle.
RelayStatus mark_handle_failed(Connection& conn, std::uint64_t device, std::span<const std::uint8_t> handle,
                               std::uint64_t now);

// PUT and DELETE "/v1/push/handle" in a transaction of the caller.
RelayResult<Json> handle_put(Connection& conn, const audit::Audit& audit, const sync::Caller& caller, std::uint64_t now,
                             std::string_view gateway, std::span<const std::uint8_t> handle,
                             std::span<const std::uint8_t> secret);
RelayResult<Json> handle_delete(Connection& conn, const audit::Audit& audit, const sync::Caller& caller,
                                std::uint64_t now);

}  // namespace tovrel_relay::server::push

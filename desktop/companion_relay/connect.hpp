// A new relay team for this computer without a team code, on a relay that offers Connect: the
// Mac proves possession of a fresh device key (the connection key) by a signature and the
// relay answers with the team and the Mac's device number. The key is stored in the vault
// as the pending connection before the first request, so that every retry, even after a
// restart, presents the same key; a relay that already used the key is asked for a signed
// challenge to recover the connection instead of making a second one.
//
// `prepare_connect_for` runs with the open vault held by its caller; `create_connect_for`
// runs on a background task, touches no vault state and blocks on each request for at
// most 30 s. Plain values; thread-safe.
// Caller: turning relay sync or questions on in the desktop controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/sync_error.hpp"
#include "vault/device_records/connect_pending.hpp"
#include "vault/device_records/trusted_device_membership.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::relay::connect {

using sync::SyncError;
using vault::connect::PendingConnect;
using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::RelayMembership;

// Every request and its recovery share one deadline this far from the start of the exchange.
inline constexpr std::chrono::seconds kDeadline{30};
// A recovery challenge may lie at most this far ahead.
inline constexpr std::uint64_t kMaxChallengeAhead = 120;
// A relay's wait is raised to 1 s and lowered to one day.
inline constexpr std::uint64_t kMaxWaitSeconds = 86'400;

enum class ConnectErrorKind : std::uint8_t {
  Sync,
  Unreachable,
  KeyUsed,
  DailyLimit,
  NoRoom,
  NetworkLimit,
  Wait,
  Unsupported,
  Incomplete,
  OtherAddress,
  ConnectedElsewhere,
};

class ConnectError {
 public:
  constexpr ConnectError(ConnectErrorKind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  constexpr ConnectError(SyncError error) : kind_(ConnectErrorKind::Sync), sync_(error) {}  // NOLINT
  static constexpr ConnectError wait(std::uint64_t seconds) {
    ConnectError e(ConnectErrorKind::Wait);
    e.seconds_ = seconds;
    return e;
  }

  ConnectErrorKind kind() const { return kind_; }
  // Meaningful for Sync and Wait only.
  SyncError sync() const { return sync_; }
  std::uint64_t seconds() const { return seconds_; }
  // The sentence shown to the owner.
  std::string to_string() const;

  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  ConnectErrorKind kind_;
  SyncError sync_ = sync::SyncErrorKind::State;
  std::uint64_t seconds_ = 0;
};

template <class T>
using ConnectResult = Expected<T, ConnectError>;

// The outcome of one failed request.
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct Wait {
  std::uint64_t seconds = 0;
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct Refused {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using Failure = std::variant<Offline, Wait, Refused>;

// The name cleaned, without controls, at most 64 bytes; `fallback` when nothing is left.
std::string label(std::string_view name, std::string_view fallback);

// The vault's pending connection for this relay, made and stored when there is none.
ConnectResult<PendingConnect> prepare_connect_for(vault::Vault& vault, std::string_view relay_url,
                                                  std::string_view team_name, std::string_view device_name,
                                                  MembershipPurpose purpose);
// The membership the relay gives for the pending connection (not stored).
ConnectResult<RelayMembership> create_connect_for(const PendingConnect& pending, MembershipPurpose purpose);

// One POST to the relay: the "result" of its envelope, or how it failed.
Expected<json::Json, Failure> post(const sync::relay_http::RelayUrl& relay, std::string_view route, SecretBytes body);
// How a relay answer becomes the owner's message.
ConnectError failure(const Failure& outcome);

}  // namespace tovrel::relay::connect

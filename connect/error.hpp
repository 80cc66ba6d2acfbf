// The account error of Tovrel Connect, the hosted account service: one closed set of kinds,
// some with data, each shown to the owner as one sentence (two quote the service's own). The
// gate that an owner proof passes before an account step changes anything. Plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/boot_clock.hpp"
#include "common/error.hpp"

namespace tovrel::connect {

enum class ConnectErrorKind : std::uint8_t {
  Unreachable,
  ConnectionBroke,
  SignInRefused,
  DeviceRemoved,
  JoinPending,
  JoinRefused,
  AccountRequired,
  AccountLimit,
  NotInGroup,
  Forbidden,
  NotKnown,
  Conflict,
  AccountIdTaken,
  RecoveryCodeNotShown,
  RecoveryRotationRefused,
  RecoveryRotationUnknown,
  RecoveryPending,
  RateLimited,      // data: seconds
  RefusedWithCode,  // data: the HTTP status and the service's code
  OtherOrigin,      // data: the address this computer signed for and the service's words
  DeviceStillLive,  // data: the service's words (which device holds the account, and since when)
  WrongOrigin,
  BadAnswer,
  KeyMismatch,
  NoKey,
  SignedOut,
  KeyGone,
  KeychainUnavailable,
  TouchIdCancelled,
  OwnerProofRejected,  // data: the fault
  SafetyWordsMismatch,
  CodeDeviceMismatch,
  DeviceUnverified,
  CodeAccountMismatch,
  AlreadyMember,
  OldAccountFile,
  StateUnreadable,
  NoAccount,
  InvalidValue,
  LocalFailure,
};

// Why an owner proof does not cover a step.
enum class OwnerProofFault : std::uint8_t { WrongAction, VaultLocked, TooOld };

class ConnectError {
 public:
  ConnectError(ConnectErrorKind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static ConnectError rate_limited(std::uint64_t seconds);
  static ConnectError refused_with_code(std::uint16_t status, std::string code);
  static ConnectError owner_proof_rejected(OwnerProofFault fault);
  // A refusal whose sentence is the service's own words (bounded, hidden characters escaped);
  // `origin` is the address this computer reached the service by.
  static ConnectError said(ConnectErrorKind kind, std::string_view words, std::string origin = {});

  ConnectErrorKind kind() const { return kind_; }
  std::uint64_t seconds() const { return seconds_; }
  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  OwnerProofFault fault() const { return fault_; }
  const std::string& words() const { return words_; }

  // The sentence shown to the owner.
  std::string text() const;

  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  ConnectErrorKind kind_;
  std::uint64_t seconds_ = 0;
  std::uint16_t status_ = 0;
  std::string code_;
  OwnerProofFault fault_ = OwnerProofFault::WrongAction;
  std::string words_;
  std::string origin_;
};

// The sentence, for diagnostics and test output.
inline std::ostream& operator<<(std::ostream& out, const ConnectError& error) { return out << error.text(); }

template <class T>
using ConnectResult = Expected<T, ConnectError>;

// Passes when `proof` is for `action`, was made in the vault session `session` and is still
// fresh (at most 60 seconds old, its reuse window unchanged); checked in that order, before
// the step sends or signs anything.
ConnectResult<void> owner_gate(const broker::approvals::owner_auth::OwnerProof& proof,
                               const broker::approvals::owner_auth::OwnerAction& action,
                               const broker::approvals::owner_auth::Epoch& session);
// The same gate at the instant `now` of the clock that keeps counting during sleep: a proof
// exactly 60 seconds old still passes.
ConnectResult<void> owner_gate_at(const broker::approvals::owner_auth::OwnerProof& proof,
                                  const broker::approvals::owner_auth::OwnerAction& action,
                                  const broker::approvals::owner_auth::Epoch& session, BootClock::time_point now);

}  // namespace tovrel::connect

namespace tovrel::connect::account {

// The error of that kind, and whether an error is of that kind, as the account's steps use them.
inline ConnectError fail(ConnectErrorKind kind) { return ConnectError(kind); }
inline bool is(const ConnectError& e, ConnectErrorKind kind) { return e.kind() == kind; }

}  // namespace tovrel::connect::account

// The owner gate: the one place that establishes that the owner consents to one
// OwnerAction. A caller hands it the action and the means of confirming (the presence
// check on this machine, the vault passphrase, or a statement signed on another of the
// owner's devices); on success it returns an OwnerProof bound to the open vault's epoch,
// which the operation later checks against its own action.
//
// The gate never holds the vault slot while the owner is being asked: it reads the session
// before, asks with no lock held, and reads the session again afterwards, so a vault that
// was locked, reopened or replaced meanwhile turns success into SessionChanged.
// Lock order: vault slot first, reuse window second; no window operation takes the slot.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "broker/approval_queue/owner_window.hpp"
#include "broker/approval_queue/proof.hpp"
#include "common/boot_clock.hpp"
#include "common/secret.hpp"
#include "platform/presence.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "questions/choice.hpp"
#include "questions/feed_action.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::approvals::owner_auth {

using owner_window::Epoch;
using owner_window::OwnerWindow;
using owner_window::WindowProof;
using platform::AuthCancel;
using vault::SharedVaultSlot;

// How a proof was obtained. Codes below 3 are checks made on this machine.
enum class CheckMethod : std::uint8_t { TouchId = 0, Passphrase = 2, PhoneApproval = 3, OtherDevice = 4 };

inline constexpr std::uint8_t code(CheckMethod m) { return static_cast<std::uint8_t>(m); }

struct OwnerCheck {
  struct TouchId {};
  struct Passphrase {
    SecretText text;  // wiped when dropped
  };
  // The paired iPhone approves a waiting run over the companion link.
  struct PhoneApproval {
    std::string device_id;  // the iPhone's companion device id
    std::vector<std::uint8_t> signature;
    std::uint64_t signed_at = 0;  // Unix seconds
  };
  // Another device answered an owner question about `waiting_run` with `choice`.
  struct AnswerWithChoice {
    std::string device_id;  // the answering device's trusted-device uuid
    std::string team_id;    // the questions team the answer came through
    std::string question_id;
    std::vector<std::uint8_t> signature;
    questions::envelope::Choice choice;
    PendingRun waiting_run;
    std::uint64_t answered_at = 0;
  };
  // Another device answered for one action; the choice follows from the action.
  struct AnswerForAction {
    std::string device_id;
    std::string team_id;
    std::string question_id;
    std::vector<std::uint8_t> signature;
    std::uint64_t answered_at = 0;
    std::optional<PendingRun> waiting_run;
  };
  // A removal of an agent's exception sent by an iPhone through the feed.
  struct FeedRemoval {
    std::vector<std::uint8_t> signature;
    questions::feed::RemovalAction removal;
  };
  std::variant<TouchId, Passphrase, PhoneApproval, AnswerWithChoice, AnswerForAction, FeedRemoval> value;

  static OwnerCheck touch_id() { return {TouchId{}}; }
  static OwnerCheck passphrase(std::string_view text) { return {Passphrase{SecretText(text)}}; }
  CheckMethod method() const;
  // Signed on another device rather than confirmed at this machine.
  bool remote() const;
};

struct OwnerAuthError {
  enum class Kind : std::uint8_t {
    Locked = 0,
    WrongPassphrase = 1,
    EmptyPassphrase = 2,
    TouchIdUnavailable = 3,
    TouchIdCancelled = 4,
    PassphraseRequested = 5,
    TouchIdRejected = 6,
    SessionChanged = 7,
    PhoneStale = 8,
    PhoneUnknown = 9,
    PhoneRunOnly = 10,
    DeviceStale = 11,
    DeviceUnknown = 12,
    DeviceQuestionOnly = 13,
    Cancelled = 14,
    Failed = 15,
  };
  Kind kind = Kind::Failed;
  std::string text;  // for TouchIdUnavailable and Failed

  std::string message() const;
  friend bool operator==(const OwnerAuthError&, const OwnerAuthError&) = default;
};

inline std::unexpected<OwnerAuthError> refuse(OwnerAuthError::Kind kind, std::string text = {}) {
  return std::unexpected(OwnerAuthError{kind, std::move(text)});
}

// The open vault as one unlocked period: its canonical path and its epoch.
struct VaultSession {
  std::filesystem::path path;
  Epoch epoch{};
  bool same(const VaultSession& other) const;
};

enum class ProofRefusal { OtherAction, OtherSession, Stale };

struct WindowPair {
  OwnerWindow window;
  std::uint64_t generation = 0;
};

class OwnerDeliveryFence;

struct OwnerProof {
  OwnerAction action;
  BootClock::time_point issued_at{};
  std::optional<WindowProof> window_proof;
  Epoch session{};  // the vault epoch, or the hosted account's identity on the account path
  std::optional<WindowPair> window;
  CheckMethod method = CheckMethod::TouchId;

  static OwnerProof issue(OwnerAction action, CheckMethod method, const Epoch& session);
  std::expected<void, ProofRefusal> check(const OwnerAction& action, const Epoch& epoch) const;
  OwnerDeliveryFence delivery_fence(SharedVaultSlot slot) const;
  // Still within its freshness, its window proof and its window generation.
  bool fresh() const;
};

// Tells at delivery time whether the consent behind a proof still stands. Carries no action.
class OwnerDeliveryFence {
 public:
  OwnerDeliveryFence(const OwnerProof& proof, SharedVaultSlot slot);
  bool valid() const;

 private:
  Epoch session_{};
  std::optional<WindowPair> window_;
  BootClock::time_point issued_at_{};
  std::optional<WindowProof> window_proof_;
  SharedVaultSlot slot_;
};

// Who asks to reuse the window.
enum class ReuseSource : std::uint8_t {
  Local = 0,
  BrowserTrust = 1,
  Browser = 2,
  Platform = 3,
  DecisionList = 4,
  Development = 5,
};

// The 32-byte identity of the hosted account open in the app, or nothing.
using AccountSource = std::shared_ptr<const std::function<std::optional<Epoch>()>>;

class OwnerGate {
 public:
  // A gate with a window of its own and no account source.
  OwnerGate(SharedVaultSlot slot, std::shared_ptr<platform::PresenceCheck> helper);
  OwnerGate(SharedVaultSlot slot, std::shared_ptr<platform::PresenceCheck> helper, OwnerWindow window,
            AccountSource account);

  std::expected<VaultSession, OwnerAuthError> session() const;
  std::expected<OwnerProof, OwnerAuthError> authorize(const OwnerAction& action, OwnerCheck check) const;
  std::expected<OwnerProof, OwnerAuthError> authorize_with(const OwnerAction& action, OwnerCheck check,
                                                           const std::shared_ptr<AuthCancel>& cancel) const;
  std::optional<OwnerProof> reuse_local(const OwnerAction& action, ReuseSource source) const;
  // Records a passed owner check in the vault's interaction record, if that vault session
  // still holds; failures of the record are ignored.
  void count_check(const OwnerAction& action, const std::filesystem::path& path, const Epoch& epoch) const;

  const OwnerWindow& window() const { return window_; }
  const SharedVaultSlot& slot() const { return slot_; }

 private:
  std::expected<OwnerProof, OwnerAuthError> authorize_fresh(const OwnerAction& action, OwnerCheck check,
                                                            const std::shared_ptr<AuthCancel>& cancel) const;
  std::expected<OwnerProof, OwnerAuthError> authorize_account(const OwnerAction& action, const OwnerCheck& check,
                                                              const std::shared_ptr<AuthCancel>& cancel) const;
  std::expected<void, OwnerAuthError> presence(const OwnerAction& action,
                                               const std::shared_ptr<AuthCancel>& cancel) const;

  SharedVaultSlot slot_;
  std::shared_ptr<platform::PresenceCheck> helper_;
  OwnerWindow window_;
  AccountSource account_;
};

// The record the approval queue's answer operations read, with the digest of the request
// the owner saw and the channel of the answer. `session_current` locks the vault slot:
// never call it while holding the slot.
ApprovalProof approval_proof(const OwnerProof& proof, SharedVaultSlot slot,
                             const std::array<std::uint8_t, 32>& request_digest, std::uint8_t channel);

}  // namespace tovrel::broker::approvals::owner_auth

/*
 * Turns an owner's confirmation into a proof tied to one action and one vault epoch, and later
 * tells whether that proof still holds. A fresh check reads the session, asks the owner or
 * verifies a signed answer, reads the session again and then issues the proof. The result also
 * seeds the shared window, from which later requests can draw a ticket and skip the question if
 * their source permits the action. When no vault is open, a few account actions are confirmed
 * against the hosted account's identity instead. Proofs can also be converted for the approval
 * queue or reduced to a fence that is tested at delivery.
 */
#include "broker/approval_queue/owner_gate.hpp"

#include <fmt/format.h>

#include "broker/approval_queue/remote_checks.hpp"
#include "common/trace.hpp"
#include "common/variant_groups.hpp"
#include "vault/access/access_once.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/storage/keying.hpp"

namespace tovrel::broker::approvals::owner_auth {

namespace {

constexpr std::string_view kTarget = "tovrel::broker::approvals::owner_auth";

using Kind = OwnerAuthError::Kind;

// A null token means that the caller offers no way to cancel, so it counts as not cancelled.
bool cancelled(const std::shared_ptr<AuthCancel>& cancel) { return cancel && cancel->is_cancelled(); }

// Approvals of waiting runs are counted by the queue's own records, not as owner checks.
bool counted(const OwnerAction& action) {
  using namespace act;
  // What is not listed here is counted. ClassifyAndApprove and MarkDevelopment, for example, are
  // recorded as owner checks although they also map to a queue action in approval_proof.
  return !(action.is<ApproveRun>() || action.is<RememberRun>() || action.is<ApproveWithEvaluation>() ||
           action.is<ApproveFirstUse>() || action.is<ApproveForAllAgents>() || action.is<AllowProduction>() ||
           action.is<ActionOnDevice>());
}

// Picks the actions that authorize_with may confirm while no vault is open. A DepartedDeviceCopy
// qualifies with replace false; with replace true it takes the ordinary path and is refused as
// Locked until a vault is unlocked.
bool account_action(const OwnerAction& action) {
  if (action.is<act::TakeCopyWithoutHistory>()) return true;
  const auto* departed = action.get<act::DepartedDeviceCopy>();
  return departed != nullptr && !departed->replace;
}

// Actions that always need a fresh check: they change where secrets or the vault go.
bool fresh_only(const OwnerAction& action) {
  using namespace act;
  const std::size_t i = action.index();
  // The account actions are recognized by their position in the variant, from AddAccountDevice
  // through TakeCopyWithoutHistory, both included. Reordering the alternatives changes which
  // actions need a fresh check, and an account action added outside this range is not covered.
  const std::size_t first_account = OwnerAction(AddAccountDevice{}).index();
  const std::size_t last_account = OwnerAction(TakeCopyWithoutHistory{}).index();
  if (i >= first_account && i <= last_account) return true;
  // The direction of the switch decides: with use true the window may be reused, with use false
  // the owner has to be asked again.
  if (const auto* s = action.get<SwitchTemporaryCredentials>()) return !s->use;
  return action.is<ChangeModelHost>() || action.is<ChangeTrainingHost>() || action.is<ChangeTemporaryCredentials>() ||
         action.is<AddRemoteAgent>();
}

// True for a passkey action whose browser binding is present exactly when `binding` says so. The
// browser source passes true and the platform source false, so a given passkey request is open to
// one of them and not the other.
bool passkey_with_binding(const OwnerAction& action, bool binding) {
  if (const auto* a = action.get<act::PasskeySignIn>()) return a->browser_binding.has_value() == binding;
  if (const auto* a = action.get<act::CreatePasskey>()) return a->browser_binding.has_value() == binding;
  return false;
}

// Decides which actions a source may confirm from the window without asking. Local is defined by
// exclusion, so a new action becomes reusable there unless fresh_only names it; the other sources
// are allow-lists, so a new action stays refused until it is added.
bool source_allows(ReuseSource source, const OwnerAction& action) {
  using namespace act;
  switch (source) {
    case ReuseSource::Local: return !fresh_only(action);
    case ReuseSource::BrowserTrust: return action.is<TrustBrowserInstance>();
    case ReuseSource::Browser:
      return action.is<FillLogin>() || action.is<UpdatePassword>() || action.is<SaveLogin>() ||
             action.is<CreateLogin>() || action.is<FillCode>() || passkey_with_binding(action, true);
    case ReuseSource::Platform:
      return action.is<SystemFillLogin>() || action.is<SystemFillCode>() || passkey_with_binding(action, false);
    case ReuseSource::DecisionList: return action.is<ApproveRun>();
    case ReuseSource::Development: return action.is<MarkDevelopment>();
  }
  // Reached by a value that is none of the enumerators, which is refused.
  return false;
}

// Holds the time and window conditions shared by proofs and delivery fences. An absent window
// proof or window pair adds no condition, so a proof from a remote check is limited here by its
// age alone.
bool proof_fresh(BootClock::time_point issued_at, const std::optional<WindowProof>& window_proof,
                 const std::optional<WindowPair>& window) {
  // An age of exactly kProofFreshness still passes; the proof expires once it is older than that.
  if (BootClock::now() - issued_at > kProofFreshness) return false;
  if (window_proof && !window_proof->valid()) return false;
  // A changed generation ends every proof that recorded the earlier one. A proof made at
  // generation 7 stops being fresh as soon as the window reports 8, however recent it is.
  if (window && window->window.generation() != window->generation) return false;
  return true;
}

}  // namespace

// The three remaining alternatives, AnswerWithChoice, AnswerForAction and FeedRemoval, share
// OtherDevice, so a feed removal sent by an iPhone is not reported as PhoneApproval.
CheckMethod OwnerCheck::method() const {
  if (std::holds_alternative<TouchId>(value)) return CheckMethod::TouchId;
  if (std::holds_alternative<Passphrase>(value)) return CheckMethod::Passphrase;
  if (std::holds_alternative<PhoneApproval>(value)) return CheckMethod::PhoneApproval;
  return CheckMethod::OtherDevice;
}

// Defined by exclusion: an alternative added to the variant counts as remote and is sent to
// verify_remote_check until it is named here.
bool OwnerCheck::remote() const {
  return !std::holds_alternative<TouchId>(value) && !std::holds_alternative<Passphrase>(value);
}

std::string OwnerAuthError::message() const {
  switch (kind) {
    case Kind::Locked: return "The vault is locked. Unlock it first.";
    case Kind::WrongPassphrase: return "The passphrase is incorrect. Tovrel did nothing.";
    case Kind::EmptyPassphrase: return "Type the passphrase.";
    case Kind::TouchIdUnavailable:
      // The detail stands in mid-message and must bring its own full stop: "this computer has no
      // Touch ID." gives "Touch ID is not available: this computer has no Touch ID. Type the
      // passphrase to confirm."
      return fmt::format("Touch ID is not available: {} Type the passphrase to confirm.", text);
    case Kind::TouchIdCancelled: return "Touch ID was cancelled. Try again, or type the passphrase.";
    case Kind::PassphraseRequested: return "Type the passphrase to confirm.";
    case Kind::TouchIdRejected: return "Touch ID did not confirm you. Try again, or type the passphrase.";
    case Kind::SessionChanged: return "The vault was locked or changed during the check. Tovrel did nothing.";
    case Kind::PhoneStale: return "The iPhone confirmation is too old. Confirm again. Nothing was approved.";
    case Kind::PhoneUnknown:
      return "The iPhone confirmation does not match a paired iPhone. Nothing was approved.";
    case Kind::PhoneRunOnly: return "An iPhone can confirm the approval of a run only. Tovrel did nothing.";
    case Kind::DeviceStale: return "The answer from another device is too old. Nothing was approved.";
    case Kind::DeviceUnknown: return "The answer does not match a device of this vault. Nothing was approved.";
    case Kind::DeviceQuestionOnly: return "Another device can answer a waiting question only. Tovrel did nothing.";
    case Kind::Cancelled: return "The check was cancelled. Tovrel did nothing.";
    case Kind::Failed: return fmt::format("The owner check failed: {}", text);
  }
  return fmt::format("The owner check failed: {}", text);
}

bool VaultSession::same(const VaultSession& other) const { return path == other.path && epoch == other.epoch; }

// ---- proofs ----

OwnerProof OwnerProof::issue(OwnerAction action, CheckMethod method, const Epoch& session) {
  // Leaves window_proof and window empty. The caller attaches the one that fits: authorize_with
  // adds the generation pair after a local check, reuse_local adds the ticket.
  OwnerProof proof;
  proof.action = std::move(action);
  proof.issued_at = BootClock::now();
  proof.session = session;
  proof.method = method;
  return proof;
}

std::expected<void, ProofRefusal> OwnerProof::check(const OwnerAction& given, const Epoch& epoch) const {
  // The order decides which refusal is reported. An expired proof presented for a different action
  // yields OtherAction, and Stale means that both the action and the session matched.
  if (!(action == given)) return std::unexpected(ProofRefusal::OtherAction);
  if (session != epoch) return std::unexpected(ProofRefusal::OtherSession);
  if (!fresh()) return std::unexpected(ProofRefusal::Stale);
  return {};
}

bool OwnerProof::fresh() const { return proof_fresh(issued_at, window_proof, window); }

OwnerDeliveryFence OwnerProof::delivery_fence(SharedVaultSlot slot) const {
  return OwnerDeliveryFence(*this, std::move(slot));
}

// Copies what validity depends on, so the fence can outlive the proof it was made from.
OwnerDeliveryFence::OwnerDeliveryFence(const OwnerProof& proof, SharedVaultSlot slot)
    : session_(proof.session),
      window_(proof.window),
      issued_at_(proof.issued_at),
      window_proof_(proof.window_proof),
      slot_(std::move(slot)) {}

// Stands for the session and freshness parts of a proof's check, without the action. The window is
// read while the slot is still locked, so the vault found open cannot be swapped through the slot
// in between; this follows the order slot first, window second.
bool OwnerDeliveryFence::valid() const {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mutex);
  const vault::Vault* open = slot_->usable();
  if (open == nullptr || open->epoch() != session_) return false;
  return proof_fresh(issued_at_, window_proof_, window_);
}

// Translates the proof into the queue's own record. Age and digest travel as values, while window
// and session travel as callbacks, so they are evaluated when the queue asks and not frozen at
// conversion.
ApprovalProof approval_proof(const OwnerProof& proof, SharedVaultSlot slot,
                             const std::array<std::uint8_t, 32>& request_digest, std::uint8_t channel) {
  ApprovalProof out;
  variant_groups::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::ApproveRun>) {
          out.action = actions::ApproveRun{a.run};
        } else if constexpr (std::is_same_v<T, act::RememberRun>) {
          out.action = actions::RememberRun{a.run};
        } else if constexpr (std::is_same_v<T, act::ApproveFirstUse>) {
          out.action = actions::ApproveFirstUse{a.run, a.offer, a.declarations};
        } else if constexpr (std::is_same_v<T, act::ApproveForAllAgents>) {
          out.action = actions::ApproveForAllAgents{a.run, a.project, a.kind};
        } else if constexpr (std::is_same_v<T, act::AllowProduction>) {
          out.action = actions::AllowProduction{a.run, a.project, a.kind};
        } else if constexpr (std::is_same_v<T, act::ApproveWithEvaluation>) {
          out.action = actions::ApproveWithEvaluation{a.run, a.offer, a.confirmations};
        } else if constexpr (std::is_same_v<T, act::ClassifyAndApprove>) {
          out.action = actions::ClassifyAndApprove{a.run, static_cast<std::uint8_t>(a.environment)};
        } else if constexpr (std::is_same_v<T, act::MarkDevelopment>) {
          out.action = actions::MarkDevelopment{a.run_id, a.item};
        } else {
          // Actions without a counterpart in the queue become Other, and their details are
          // dropped.
          out.action = actions::Other{};
        }
      },
      proof.action.value);
  out.issued_at = proof.issued_at;
  if (proof.window_proof) {
    out.window_proof_valid = [w = *proof.window_proof] { return w.valid(); };
  }
  if (proof.window) {
    out.window_generation_current = [w = *proof.window] { return w.window.generation() == w.generation; };
  }
  // Captures the slot and the epoch by value, so the callback does not depend on the proof's
  // lifetime. A missing slot, a locked vault or a different epoch all answer false.
  out.session_current = [slot = std::move(slot), epoch = proof.session] {
    if (!slot) return false;
    std::lock_guard lock(slot->mutex);
    const vault::Vault* open = slot->usable();
    return open != nullptr && open->epoch() == epoch;
  };
  out.request_digest = request_digest;
  out.channel = channel;
  return out;
}

// ---- the gate ----

OwnerGate::OwnerGate(SharedVaultSlot slot, std::shared_ptr<platform::PresenceCheck> helper)
    : OwnerGate(std::move(slot), std::move(helper), OwnerWindow(), nullptr) {}

OwnerGate::OwnerGate(SharedVaultSlot slot, std::shared_ptr<platform::PresenceCheck> helper, OwnerWindow window,
                     AccountSource account)
    : slot_(std::move(slot)), helper_(std::move(helper)), window_(std::move(window)), account_(std::move(account)) {}

// Copies path and epoch under the lock and releases it on return. The result is a snapshot, which
// is why callers that wait for the owner read it again and compare.
std::expected<VaultSession, OwnerAuthError> OwnerGate::session() const {
  if (!slot_) return refuse(Kind::Locked);
  std::lock_guard lock(slot_->mutex);
  const vault::Vault* open = slot_->usable();
  if (open == nullptr) return refuse(Kind::Locked);
  return VaultSession{open->path(), open->epoch()};
}

std::expected<OwnerProof, OwnerAuthError> OwnerGate::authorize(const OwnerAction& action, OwnerCheck check) const {
  return authorize_with(action, std::move(check), nullptr);
}

std::expected<OwnerProof, OwnerAuthError> OwnerGate::authorize_with(const OwnerAction& action, OwnerCheck check,
                                                                    const std::shared_ptr<AuthCancel>& cancel) const {
  // An open vault takes precedence: the same account action then goes through the ordinary check
  // and is bound to the vault's epoch.
  if (!session() && account_action(action)) return authorize_account(action, check, cancel);

  // Read before the owner is asked, so that a change during the prompt shows. If it was 7 here and
  // is 8 after Touch ID, the confirmation is discarded as SessionChanged.
  const std::uint64_t generation = window_.generation();
  auto proof = authorize_fresh(action, std::move(check), cancel);
  if (!proof) return proof;
  // Local proofs are tied to the generation and lapse when it moves on. Remote ones get no pair,
  // so a later change of generation does not end them.
  if (proof->method == CheckMethod::TouchId || proof->method == CheckMethod::Passphrase) {
    if (window_.generation() != generation) return refuse(Kind::SessionChanged);
    proof->window = WindowPair{window_, generation};
  }
  // Passes the generation from before the prompt, not the current one, so the window can tell
  // which period the check belongs to. Account proofs return earlier and do not reach this call.
  window_.seed(proof->session, code(proof->method), generation);
  return proof;
}

// Asks through the helper and turns its failures into the gate's errors. Callers must not hold the
// vault slot, since this waits for a person.
std::expected<void, OwnerAuthError> OwnerGate::presence(const OwnerAction& action,
                                                        const std::shared_ptr<AuthCancel>& cancel) const {
  if (!helper_) return refuse(Kind::TouchIdUnavailable, "this build has no Touch ID helper.");
  auto answer = helper_->confirm(reason(action), touch_id_title(action), cancel);
  if (answer) return {};
  const auto& e = answer.error();
  using P = platform::PresenceError::Kind;
  switch (e.kind) {
    case P::Missing:
      return refuse(Kind::TouchIdUnavailable,
                    "this computer has no Touch ID.");
    case P::TimedOut: return refuse(Kind::TouchIdCancelled);
    case P::Cancelled: return refuse(Kind::Cancelled);
    case P::Other: return refuse(Kind::Failed, e.message);
    case P::Answered: break;
  }
  // Reached when the helper did answer, but with a refusal code. "cancelled" here becomes
  // TouchIdCancelled, whose text invites another try, unlike the Cancelled kind above, which ends
  // the check.
  if (e.code == "cancelled") return refuse(Kind::TouchIdCancelled);
  if (e.code == "fallback") return refuse(Kind::PassphraseRequested);
  if (e.code == "not_available") {
    return refuse(Kind::TouchIdUnavailable,
                  "the Touch ID keyboard is not connected or not paired, or this computer has no Touch ID sensor.");
  }
  if (e.code == "not_enrolled") return refuse(Kind::TouchIdUnavailable, "no fingerprint is enrolled in System Settings.");
  if (e.code == "locked_out") {
    return refuse(Kind::TouchIdUnavailable,
                  "Touch ID is locked after failed attempts. Unlock the computer with its password to reset it.");
  }
  if (e.code == "failed") return refuse(Kind::TouchIdRejected);
  // A code not known here fails the check and is quoted in the message.
  return refuse(Kind::Failed, fmt::format("the Touch ID helper answered {}.", e.code));
}

// Takes the check by value because the typed passphrase is cleared in place.
std::expected<OwnerProof, OwnerAuthError> OwnerGate::authorize_fresh(const OwnerAction& action, OwnerCheck check,
                                                                     const std::shared_ptr<AuthCancel>& cancel) const {
  if (cancelled(cancel)) return refuse(Kind::Cancelled);
  const auto before = session();
  if (!before) return std::unexpected(before.error());

  const CheckMethod method = check.method();
  if (auto* typed = std::get_if<OwnerCheck::Passphrase>(&check.value)) {
    if (typed->text.empty()) return refuse(Kind::EmptyPassphrase);
    // Opens the file with no lock held; the passphrase buffer is wiped right after.
    const auto tested = vault::validate_encrypted_source(before->path, typed->text.view());
    // Cleared before the result is examined, so success and each failure leave no text in the
    // buffer.
    typed->text.clear();
    if (!tested) {
      const auto k = tested.error().kind();
      if (k == vault::VaultErrorKind::InvalidInput || k == vault::VaultErrorKind::WrongKeyOrCorrupt) {
        return refuse(Kind::WrongPassphrase);
      }
      return refuse(Kind::Failed, std::string(tested.error().text()));
    }
  } else if (check.remote()) {
    // The epoch read before the check is handed over, so the signed answer is verified for that
    // session and not for one opened since.
    auto verified = verify_remote_check(slot_, before->epoch, action, check, vault::access_once::now());
    if (!verified) return std::unexpected(verified.error());
  } else {
    if (auto asked = presence(action, cancel); !asked) return std::unexpected(asked.error());
  }

  // A cancellation that arrived during the prompt wins over a positive answer, and nothing is
  // counted or issued.
  if (cancelled(cancel)) return refuse(Kind::Cancelled);
  // Both path and epoch must match. Locking and reopening the same file keeps the path, so the
  // epoch is what reveals it.
  const auto after = session();
  if (!after || !after->same(*before)) return refuse(Kind::SessionChanged);
  // A removal from the feed is the phone's own interaction, not an owner check here.
  if (!std::holds_alternative<OwnerCheck::FeedRemoval>(check.value)) count_check(action, before->path, before->epoch);
  return OwnerProof::issue(action, method, before->epoch);
}

// Confirms an account action with no vault open. It mirrors the ordinary check, with the account's
// identity in place of the epoch: read it, ask, then read it again. Touch ID is the one method
// accepted, and the check is not counted because there is no open vault to record it.
std::expected<OwnerProof, OwnerAuthError> OwnerGate::authorize_account(const OwnerAction& action,
                                                                       const OwnerCheck& check,
                                                                       const std::shared_ptr<AuthCancel>& cancel) const {
  const auto identity = account_ && *account_ ? (*account_)() : std::nullopt;
  if (!identity) return refuse(Kind::Locked);
  if (cancelled(cancel)) return refuse(Kind::Cancelled);
  if (std::holds_alternative<OwnerCheck::Passphrase>(check.value)) {
    return refuse(Kind::Failed,
                  "No vault is unlocked on this computer, so its passphrase cannot confirm this. Unlock a vault, "
                  "or ask on another device of the account instead.");
  }
  if (check.remote()) return refuse(Kind::DeviceQuestionOnly);
  if (auto asked = presence(action, cancel); !asked) return std::unexpected(asked.error());
  if (cancelled(cancel)) return refuse(Kind::Cancelled);
  // A vault unlocked during the prompt changes the basis of the check, so the confirmation is
  // dropped and the caller has to start over.
  if (session()) return refuse(Kind::SessionChanged);
  const auto again = (*account_)();
  if (!again || *again != *identity) return refuse(Kind::SessionChanged);
  // The identity fills the session field, so OwnerProof::check must later be given this identity
  // as its epoch.
  return OwnerProof::issue(action, CheckMethod::TouchId, *identity);
}

// Issues a proof without asking, or returns nothing, in which case the caller needs a full check.
// An empty result covers a refused source, a locked vault and a window with no ticket for this
// epoch.
std::optional<OwnerProof> OwnerGate::reuse_local(const OwnerAction& action, ReuseSource source) const {
  if (!source_allows(source, action)) {
    const auto age = window_.heartbeat_age_ms();
    trace::info(kTarget, "owner window reuse refused",
                {{"reason", std::string("source_action")},
                 {"heartbeat_age_ms", age ? trace::Value(*age) : trace::Value(trace::Debug{"None"})}});
    return std::nullopt;
  }
  // source_allows applies this rule to Local alone. Repeating it for each source keeps a
  // fresh-only action out even if it is added to another source's list.
  if (fresh_only(action)) {
    trace::info(kTarget, "owner window reuse refused", {{"reason", std::string("fresh_only")}});
    return std::nullopt;
  }
  const auto current = session();
  if (!current) return std::nullopt;
  auto ticket = window_.ticket(current->epoch);
  if (!ticket) return std::nullopt;
  // The ticket's method uses the same codes that were passed to seed, so the cast restores the
  // original method. issued_at starts anew, but the attached window proof must also remain valid,
  // so reuse does not outlast it.
  auto proof = OwnerProof::issue(action, static_cast<CheckMethod>(ticket->method), current->epoch);
  proof.window_proof = std::move(*ticket);
  return proof;
}

// Takes the slot lock itself, so it runs after the prompt and with the slot released.
void OwnerGate::count_check(const OwnerAction& action, const std::filesystem::path& path, const Epoch& epoch) const {
  if (!counted(action) || !slot_) return;
  std::lock_guard lock(slot_->mutex);
  vault::Vault* open = slot_->usable();
  // The slot was unlocked since the session was last compared, so path and epoch are tested again
  // under this lock. Otherwise the check could be recorded in a vault opened in the meantime.
  if (open == nullptr || open->path() != path || open->epoch() != epoch) return;
  // Only a statistic: the owner check itself has passed whether or not it is counted.
  (void)open->record_interaction(vault::usage::InteractionKind::OwnerCheck, reason(action), {});
}

}  // namespace tovrel::broker::approvals::owner_auth

/*
 * Makes the account errors that carry data, turns an error into the sentence the owner reads, and
 * decides whether an owner proof still covers a step. text() picks the sentence by kind: kinds
 * with data are formatted there, the others get a constant sentence from fixed_text(). A rejected
 * proof takes the same path, because the gate reports it as an error: owner_gate() reads the
 * clock, owner_gate_at() names the fault, and text() asks fault_text() for the words.
 */
#include "connect/error.hpp"

#include <fmt/format.h>

#include "common/hidden_chars.hpp"
#include "common/text.hpp"

namespace tovrel::connect {

// Sets the kind and its one datum; the other fields keep their defaults. The defaulted operator==
// compares those too, so a stray value in an unrelated field would make two like errors differ.
ConnectError ConnectError::rate_limited(std::uint64_t seconds) {
  ConnectError e(ConnectErrorKind::RateLimited);
  e.seconds_ = seconds;
  return e;
}

// The sentence shows the status before the code: 409 with "stale_head" reads "(409 stale_head)".
ConnectError ConnectError::refused_with_code(std::uint16_t status, std::string code) {
  ConnectError e(ConnectErrorKind::RefusedWithCode);
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

// The caller picks the kind, but text() quotes the words for OtherOrigin and DeviceStillLive
// alone, and the origin for OtherOrigin alone. With another kind both are stored and compared, and
// the sentence leaves them out.
ConnectError ConnectError::said(ConnectErrorKind kind, std::string_view words, std::string origin) {
  // The service's sentence is shown as data: a long or crafted one cannot fill the sheet.
  constexpr std::size_t kWordsShown = 600;
  ConnectError e(kind);
  // Invalid bytes are repaired first, so the cut and the escaping work on valid text. Escaping
  // comes last, so the cut cannot split an escape; the limit therefore bounds the text before
  // escaping, not the stored length.
  e.words_ = text::escape_hidden(text::cut_to(text::to_valid_utf8(words), kWordsShown));
  e.origin_ = std::move(origin);
  return e;
}

// fault() has a meaning for this kind alone. Other errors hold the default WrongAction there, so
// check kind() before reading it.
ConnectError ConnectError::owner_proof_rejected(OwnerProofFault fault) {
  ConnectError e(ConnectErrorKind::OwnerProofRejected);
  e.fault_ = fault;
  return e;
}

namespace {

// The closing words of these sentences hold as long as callers pass the gate before their step
// acts.
std::string_view fault_text(OwnerProofFault fault) {
  switch (fault) {
    case OwnerProofFault::WrongAction: return "The owner check was for another action. Tovrel did nothing.";
    case OwnerProofFault::VaultLocked: return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    case OwnerProofFault::TooOld: return "The owner check is too old. Confirm again. Tovrel did nothing.";
  }
  // Reached for a value outside the enumerators, which a cast can produce; the function must still
  // return a sentence.
  return "The owner check was for another action. Tovrel did nothing.";
}

// The views point at string literals, so they stay valid after the call.
std::string_view fixed_text(ConnectErrorKind kind) {
  using K = ConnectErrorKind;
  // With no default label, a compiler that checks enum switches can point out a new kind without a
  // case.
  switch (kind) {
    case K::Unreachable: return "Tovrel Connect could not be reached. Check the internet connection and try again.";
    // Kept apart from Unreachable: here the request may have arrived, so the owner is told to
    // check before repeating it.
    case K::ConnectionBroke:
      return "The connection to Tovrel Connect broke. The step may have happened; check before you try again.";
    case K::SignInRefused: return "Tovrel Connect did not accept this computer's sign-in.";
    case K::DeviceRemoved:
      return "Tovrel Connect says this device was removed from its account. To use the account here again, forget "
             "it on this device, then add the device from another device of the account.";
    case K::JoinPending: return "The other device has not confirmed yet.";
    case K::JoinRefused: return "The other device refused, or the link expired. Make a new link on the other device.";
    case K::AccountRequired: return "This needs a device of an Tovrel Connect account.";
    case K::AccountLimit: return "This account has reached a limit of Tovrel Connect.";
    case K::NotInGroup: return "That device belongs to an account outside your family or team.";
    case K::Forbidden: return "Tovrel Connect refused this step.";
    case K::NotKnown: return "Tovrel Connect does not know it, or this relay has no Connect accounts.";
    case K::Conflict: return "Tovrel Connect has a different state for this. Reload and try again.";
    case K::AccountIdTaken: return "Tovrel Connect holds that account id already. Tovrel makes a new one; try again.";
    case K::RecoveryCodeNotShown:
      return "Your Connect account is made, but Tovrel was closed before it could show its recovery code, so it was "
             "not shown. Make a new one in Settings \u203a Connect \u203a New Recovery Code\u2026, and add a second "
             "device, so that you can reach the account if this computer is lost.";
    case K::RecoveryRotationRefused:
      return "Tovrel Connect did not take the new recovery code. Your current recovery code still works; nothing "
             "changed.";
    case K::RecoveryRotationUnknown:
      return "Tovrel Connect did not answer, so Tovrel cannot tell yet whether it took the new recovery code. Tovrel "
             "checks again when it next reads the account. Keep your current code until then.";
    case K::RecoveryPending:
      return "Tovrel Connect could not be reached, so the account is not recovered yet. Try again later. If Connect "
             "got the request, Tovrel finishes the recovery the next time it reaches Connect.";
    case K::WrongOrigin: return "Tovrel Connect answered for another address. Tovrel did not sign in.";
    case K::BadAnswer: return "Tovrel Connect gave an answer that Tovrel does not accept.";
    case K::KeyMismatch: return "The account key of this computer does not sign this.";
    case K::NoKey: return "This computer has no Tovrel Connect key.";
    case K::SignedOut: return "Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.";
    case K::KeyGone:
      return "This computer's Tovrel Connect key is gone (the Secret Service no longer holds it). Add this computer again from "
             "another device, or recover the account.";
    case K::KeychainUnavailable:
      return "The Secret Service is not available in this session, and Tovrel Connect keeps the account key there.";
    case K::TouchIdCancelled: return "The Secret Service prompt was cancelled. Nothing changed.";
    case K::SafetyWordsMismatch: return "The safety words do not match. Nothing was confirmed.";
    case K::CodeDeviceMismatch:
      return "This code does not match the device that Tovrel Connect named for it. Nothing was joined. Make a new "
             "code on the other device.";
    case K::DeviceUnverified: return "Tovrel could not verify that device as a device of your account. Nothing was changed.";
    case K::CodeAccountMismatch:
      return "The code does not match the account that answered. Nothing was signed. Ask for a new code.";
    case K::AlreadyMember: return "This computer already has an Tovrel Connect account.";
    case K::OldAccountFile:
      return "This computer must join its Tovrel Connect account again: its account file is from an earlier version of "
             "Tovrel. Forget the account on this computer, then join it again from another device of the account.";
    case K::StateUnreadable:
      return "Tovrel cannot read the Tovrel Connect account file on this computer now. Nothing was changed. Try again; if "
             "this stays, check the permissions of the Tovrel data folder.";
    case K::NoAccount: return "This computer has no Tovrel Connect account.";
    case K::InvalidValue: return "That value is not valid.";
    // LocalFailure has the sentence after the switch as its own. The five kinds listed below it
    // carry data and are worded in text(), which does not come here for them.
    case K::LocalFailure:
    case K::OtherOrigin:
    case K::DeviceStillLive:
    case K::RateLimited:
    case K::RefusedWithCode:
    case K::OwnerProofRejected: break;
  }
  return "Tovrel could not complete this step on this computer.";
}

}  // namespace

// The default branch takes the kinds without data. A new kind with data needs its own case here,
// or its data stays out of the sentence.
std::string ConnectError::text() const {
  switch (kind_) {
    case ConnectErrorKind::RateLimited: return fmt::format("Tovrel Connect asks to wait {} seconds.", seconds_);
    case ConnectErrorKind::RefusedWithCode: return fmt::format("Tovrel Connect refused this step ({} {}).", status_, code_);
    case ConnectErrorKind::OwnerProofRejected: return std::string(fault_text(fault_));
    case ConnectErrorKind::OtherOrigin:
      return fmt::format("Tovrel Connect did not take this computer's signature: this computer signed for {}, the "
                         "address it reaches the service by (TOVREL_CONNECT_URL), and the service expects another. "
                         "The service says: {}",
                         origin_, words_);
    case ConnectErrorKind::DeviceStillLive: return fmt::format("Tovrel Connect did not recover the account. {}", words_);
    default: return std::string(fixed_text(kind_));
  }
}

// Reads the clock once and leaves the decision to owner_gate_at(), where a caller can fix the
// instant.
ConnectResult<void> owner_gate(const broker::approvals::owner_auth::OwnerProof& proof,
                               const broker::approvals::owner_auth::OwnerAction& action,
                               const broker::approvals::owner_auth::Epoch& session) {
  return owner_gate_at(proof, action, session, BootClock::now());
}

// The first failed test decides the fault: action, then session, then age. A proof for another
// action that is also 61 seconds old is reported as WrongAction.
ConnectResult<void> owner_gate_at(const broker::approvals::owner_auth::OwnerProof& proof,
                                  const broker::approvals::owner_auth::OwnerAction& action,
                                  const broker::approvals::owner_auth::Epoch& session, BootClock::time_point now) {
  using broker::approvals::owner_auth::ProofRefusal;
  auto checked = proof.check(action, session);
  // error() may be read only when there is no value, so !checked has to stand first in the
  // condition.
  if (!checked && checked.error() == ProofRefusal::OtherAction)
    return std::unexpected(ConnectError::owner_proof_rejected(OwnerProofFault::WrongAction));
  if (!checked && checked.error() == ProofRefusal::OtherSession)
    return std::unexpected(ConnectError::owner_proof_rejected(OwnerProofFault::VaultLocked));
  // The age is measured here, at the caller's instant; the reuse window's own checks are
  // the proof's.
  const bool window_gone = (proof.window_proof && !proof.window_proof->valid()) ||
                           (proof.window && proof.window->window.generation() != proof.window->generation);
  // A changed window ends the proof whatever its age: a proof 5 seconds old whose window went from
  // generation 4 to 5 is TooOld. A proof with neither window field is judged by age alone.
  if (now - proof.issued_at > broker::approvals::kProofFreshness || window_gone)
    return std::unexpected(ConnectError::owner_proof_rejected(OwnerProofFault::TooOld));
  return {};
}

}  // namespace tovrel::connect

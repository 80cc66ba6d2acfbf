/*
 * Decides whether a signature made on another of the owner's devices covers exactly the action
 * that is about to be allowed. verify_remote_check picks a path by the type of the check; the path
 * ties the check to the action, reads the device's keys from the vault, tests the signing time and
 * verifies an ECDSA signature over a text rebuilt here. The vault is read in short holds of the
 * slot's mutex, and signatures are verified after the hold ends. Success is an empty value, and a
 * refusal carries a Kind.
 */
#include "broker/approval_queue/remote_checks.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "companion/crypto.hpp"
#include "questions/approval_records/digest.hpp"
#include "companion/membership.hpp"
#include "companion/wire.hpp"
#include "questions/answer.hpp"
#include "questions/feed_names.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::broker::approvals::owner_auth {

namespace {

using Kind = OwnerAuthError::Kind;
using questions::envelope::Choice;
using vault::trusted_device::TrustedDeviceKind;
namespace choice = questions::envelope::choice;

// Stops at the largest value instead of wrapping. With a = max - 10 and b = 20, a is greater than
// max - 20, so the result is max; a wrapped sum would turn a very late time into a very early one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Runs `read` on the open vault under the slot's mutex, only while the vault session the
// gate started with still holds; a vault error fails the check with its text.
template <class Read>
auto read_in_session(const SharedVaultSlot& slot, const Epoch& session, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read, vault::Vault&>::value_type, OwnerAuthError> {
  // Without a slot there is no session to compare with, so this counts as a changed session and
  // not as a vault error.
  if (!slot) return refuse(Kind::SessionChanged);
  // Held until the return, so `read` works on a vault that other users of this mutex cannot change
  // meanwhile. Its result must own its data, since the caller uses it after the lock is released.
  std::lock_guard lock(slot->mutex);
  vault::Vault* open = slot->usable();
  // An open vault is not enough: if its epoch differs from the one the gate began with, the check
  // belongs to another session and is refused.
  if (open == nullptr || open->epoch() != session) return refuse(Kind::SessionChanged);
  auto value = read(*open);
  if (!value) return refuse(Kind::Failed, std::string(value.error().text()));
  return std::move(*value);
}

// Keeps three cases apart: a session or vault error is passed on, a device that is not found
// becomes DeviceUnknown, and a found one is returned by value for use outside the lock.
std::expected<vault::TrustedDevice, OwnerAuthError> live_device(const SharedVaultSlot& slot, const Epoch& session,
                                                                std::string_view uuid) {
  auto device =
      read_in_session(slot, session, [&](vault::Vault& v) { return vault::trusted_device::live_device(v, uuid); });
  // The outer value is the result of the read, the inner one the optional device, hence the two
  // steps and the double dereference.
  if (!device) return std::unexpected(device.error());
  if (!*device) return refuse(Kind::DeviceUnknown);
  return std::move(**device);
}

// Answers that allow something are made after Face ID with the iPhone's answer key.
bool needs_answer_key(const Choice& c) {
  // A correction needs the answer key only when its flag is 0; with another flag the plain key
  // signs it.
  if (c.is<choice::CorrectEnvironment>()) return c.flag() == 0;
  // A choice missing from this list is verified with the plain signing key, so a new choice that
  // allows something has to be added here.
  return c.is<choice::Approve>() || c.is<choice::ApproveAsDevelopment>() || c.is<choice::ApproveAsProduction>() ||
         c.is<choice::ApproveOnce>() || c.is<choice::ApproveInProject>() || c.is<choice::AllowProduction>();
}

// Uses the companion keys stored under the phone's id, not a trusted device record, and covers
// only the two actions that approve a run, once or remembered.
std::expected<void, OwnerAuthError> phone_approval(const SharedVaultSlot& slot, const Epoch& session,
                                                   const OwnerAction& action, const OwnerCheck::PhoneApproval& check,
                                                   std::uint64_t now) {
  // Points into the action, which the caller keeps alive for the whole call.
  const PendingRun* run = nullptr;
  bool remember = false;
  if (const auto* once = action.get<act::ApproveRun>()) {
    run = &once->run;
  } else if (const auto* remembered = action.get<act::RememberRun>()) {
    run = &remembered->run;
    // Becomes part of the signed text, so a signature for a single approval does not pass for a
    // remembered one.
    remember = true;
  } else {
    return refuse(Kind::PhoneRunOnly);
  }
  // The id comes with the check, so its form is tested before it is used for a lookup in the
  // vault.
  if (!companion::wire::valid_device_id(check.device_id)) return refuse(Kind::PhoneUnknown);
  auto keys = read_in_session(slot, session, [&](vault::Vault& v) { return v.companion_device_keys(check.device_id); });
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return refuse(Kind::PhoneUnknown);
  if (!fresh_signing_time(check.signed_at, now)) return refuse(Kind::PhoneStale);
  // The text is built from the run in the action, including its digest. A signature given for a
  // run with other contents therefore does not verify.
  const auto text = companion::crypto::approve_string(check.device_id, remember, run->id,
                                                      companion::digest::run_digest_hex(*run), check.signed_at);
  // A text that cannot be built and a wrong signature give the same refusal as an unknown phone,
  // so the caller cannot tell them apart by the kind.
  if (!text || !companion::crypto::verify_ecdsa((*keys)->approval_key, *text, check.signature)) {
    return refuse(Kind::PhoneUnknown);
  }
  return {};
}

// For answers that approve the question itself. The choice comes with the check, so it is first
// shown to lead to this very action and only then verified as signed.
std::expected<void, OwnerAuthError> answer_with_choice(const SharedVaultSlot& slot, const Epoch& session,
                                                       const OwnerAction& action,
                                                       const OwnerCheck::AnswerWithChoice& check, std::uint64_t now) {
  const Choice& c = check.choice;
  const bool approving =
      c.is<choice::Approve>() || c.is<choice::ApproveAsDevelopment>() || c.is<choice::ApproveAsProduction>();
  // The other allowing choices, such as ApproveOnce, go through answer_for_action. The choice must
  // also be one that this run's question permits.
  if (!approving || !c.valid_for(check.waiting_run.question)) return refuse(Kind::DeviceQuestionOnly);
  const auto local = questions::answer::local_action(check.waiting_run, c);
  // The choice is turned into the action it would cause locally and compared as a whole; an answer
  // that would cause anything else is refused.
  if (!local || !(*local == action)) return refuse(Kind::DeviceQuestionOnly);
  auto device = live_device(slot, session, check.device_id);
  if (!device) return std::unexpected(device.error());
  return verify_remote_answer(*device, check.team_id, check.question_id, c,
                              companion::digest::question_digest_v2_hex(check.waiting_run), check.answered_at,
                              check.signature, now);
}

// The choice an answer for `action` must carry, and the run whose question it answers.
std::optional<std::pair<Choice, const PendingRun*>> expected_answer(const OwnerAction& action,
                                                                    const OwnerCheck::AnswerForAction& check) {
  // The choice is derived from the action and not taken from the check, so an answer signed for
  // another choice fails at the signature. The run pointer refers into the action or the check,
  // and both must outlive the result.
  if (const auto* once = action.get<act::ApproveRun>()) return std::pair(Choice(choice::ApproveOnce{}), &once->run);
  if (const auto* all = action.get<act::ApproveForAllAgents>()) {
    return std::pair(Choice(choice::ApproveInProject{all->kind, all->project.key}), &all->run);
  }
  if (const auto* production = action.get<act::AllowProduction>()) {
    return std::pair(Choice(choice::AllowProduction{production->kind, production->project.key}), &production->run);
  }
  if (const auto* settings = action.get<act::ChangeItemAgentSettings>()) {
    // This action carries no run of its own, so the check has to bring the one whose question was
    // answered.
    if (!check.waiting_run) return std::nullopt;
    // Only a correction towards development changes the item's agent settings.
    Choice correction = choice::CorrectEnvironment{questions::envelope::RemoteEnvironment::Development, settings->item};
    // The question must permit a correction for this item; otherwise the answer cannot belong to
    // it.
    if (!correction.valid_for(check.waiting_run->question)) return std::nullopt;
    return std::pair(std::move(correction), &*check.waiting_run);
  }
  // No remote answer stands for the remaining actions; answer_for_action turns this into
  // DeviceQuestionOnly.
  return std::nullopt;
}

// The counterpart of answer_with_choice for actions that fix their own choice. The action is
// matched before the vault is touched, so an unsuitable one is refused without a lookup.
std::expected<void, OwnerAuthError> answer_for_action(const SharedVaultSlot& slot, const Epoch& session,
                                                      const OwnerAction& action,
                                                      const OwnerCheck::AnswerForAction& check, std::uint64_t now) {
  const auto expected = expected_answer(action, check);
  if (!expected) return refuse(Kind::DeviceQuestionOnly);
  auto device = live_device(slot, session, check.device_id);
  if (!device) return std::unexpected(device.error());
  // The digest is taken from the expected run, so an answer to a question with other contents does
  // not verify.
  return verify_remote_answer(*device, check.team_id, check.question_id, expected->first,
                              companion::digest::question_digest_v2_hex(*expected->second), check.answered_at,
                              check.signature, now);
}

// What a feed removal is compared with, read in one hold of the vault.
struct RemovalContext {
  std::optional<std::string> team_id;  // of the questions membership
  // Stays empty without a membership, or when the membership has no device for this Mac.
  std::optional<vault::TrustedDevice> this_mac;
  // Read only when this Mac is known, since the lookup needs its uuid.
  std::optional<std::vector<std::string>> names;
  // The device that the removal names as its signer; empty if no live device has that uuid.
  std::optional<vault::TrustedDevice> device;
  // Empty if the vault has no such item or the item number does not fit the vault's signed ids.
  std::optional<std::string> item_uuid;
};

// Only a vault error makes this fail. Whatever is not found stays empty, and removal_matches_vault
// turns that into a refusal.
vault::Result<RemovalContext> removal_context(vault::Vault& v, const questions::feed::RemovalAction& removal,
                                              std::uint64_t item) {
  RemovalContext seen;
  auto membership = relay::membership::questions_membership(v);
  if (!membership) return std::unexpected(membership.error());
  if (*membership) {
    seen.team_id = (*membership)->team_id;
    auto mac = relay::membership::this_device(v, **membership);
    if (!mac) return std::unexpected(mac.error());
    seen.this_mac = std::move(*mac);
    if (seen.this_mac) {
      auto names = questions::feed::names_in_vault(v, removal.agent, item, seen.this_mac->uuid);
      if (!names) return std::unexpected(names.error());
      seen.names = std::move(*names);
    }
  }
  auto device = vault::trusted_device::live_device(v, removal.by);
  if (!device) return std::unexpected(device.error());
  seen.device = std::move(*device);
  // The cast below would turn a larger number into a negative id. Returning early leaves item_uuid
  // empty, so the removal is refused without a lookup.
  if (item > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return seen;
  auto uuid = v.item_uuid(static_cast<std::int64_t>(item));
  if (!uuid) return std::unexpected(uuid.error());
  seen.item_uuid = std::move(*uuid);
  return seen;
}

// The signed removal must name this item, this team and this Mac as the vault knows them now. An
// empty optional fails the match, so missing data does not count as agreement.
bool removal_matches_vault(const RemovalContext& seen, const questions::feed::RemovalAction& removal) {
  if (!seen.device || !seen.item_uuid || *seen.item_uuid != removal.item) return false;
  if (!seen.team_id || *seen.team_id != removal.team) return false;
  if (!seen.this_mac || seen.this_mac->uuid != removal.to) return false;
  if (!removal.names || !seen.names) return false;
  // The signed names must equal one entry of the current list, at any position, so names that no
  // longer occur in the vault are refused.
  return std::ranges::find(*seen.names, *removal.names) != seen.names->end();
}

std::expected<void, OwnerAuthError> feed_removal(const SharedVaultSlot& slot, const Epoch& session,
                                                 const OwnerAction& action, const OwnerCheck::FeedRemoval& check,
                                                 std::uint64_t now) {
  const auto* remove = action.get<act::RemoveException>();
  // An "only" exception limits the agent; removing it widens what the agent sees.
  if (remove == nullptr || remove->kind == static_cast<std::uint8_t>(questions::feed::ExceptionKind::Only)) {
    // Another kind of action and an "only" exception end here alike, before the vault is read.
    return refuse(Kind::DeviceQuestionOnly);
  }
  const auto& removal = check.removal;
  // Agent and kind can be compared directly. The item cannot: the action holds its number and the
  // removal its uuid, so that match waits for the vault.
  if (removal.agent != remove->agent || static_cast<std::uint8_t>(removal.kind) != remove->kind) {
    return refuse(Kind::DeviceUnknown);
  }
  // One hold for all the values, so that they describe the same state of the vault; separate reads
  // could mix two states.
  auto seen =
      read_in_session(slot, session, [&](vault::Vault& v) { return removal_context(v, removal, remove->item); });
  if (!seen) return std::unexpected(seen.error());
  if (!removal_matches_vault(*seen, removal)) return refuse(Kind::DeviceUnknown);
  // The device can be dereferenced here because removal_matches_vault has already refused an empty
  // one.
  return verify_remote_action(*seen->device, removal, check.signature, now);
}

}  // namespace

// The time may lie before or after `now` by the same limit, ends included. If the limit were 60, a
// `now` of 1000 would accept 940 to 1060. Two additions are compared because an unsigned
// difference would wrap when the device's clock is ahead.
bool fresh_signing_time(std::uint64_t signed_at, std::uint64_t now) {
  return signed_at <= saturating_add(now, kRemoteFreshnessSeconds) &&
         now <= saturating_add(signed_at, kRemoteFreshnessSeconds);
}

std::expected<void, OwnerAuthError> verify_remote_answer(const vault::TrustedDevice& device,
                                                         std::string_view team_id, std::string_view question_id,
                                                         const Choice& choice, std::string_view question_digest,
                                                         std::uint64_t answered_at,
                                                         std::span<const std::uint8_t> signature, std::uint64_t now) {
  // A watch is refused for every choice, before its signature is looked at.
  if (device.kind == TrustedDeviceKind::Watch) return refuse(Kind::DeviceUnknown);
  if (!fresh_signing_time(answered_at, now)) return refuse(Kind::DeviceStale);
  // The text ties the signature to the device, team, question, choice, question digest and time; a
  // change in one of them makes it fail.
  const auto text =
      questions::envelope::answer_string(device.uuid, team_id, question_id, choice, question_digest, answered_at);
  if (!text) return refuse(Kind::DeviceUnknown);
  // Points to a key inside `device`, so nothing is copied and the device must stay alive until the
  // verification.
  const std::vector<std::uint8_t>* key = &device.sign_key;
  // The stricter key applies to iPhones only; other accepted kinds sign allowing answers with
  // their plain key too.
  if (device.kind == TrustedDeviceKind::Iphone && needs_answer_key(choice)) {
    // An iPhone without an answer key is refused rather than checked with its plain key, which
    // would skip the Face ID step.
    if (!device.answer_key) return refuse(Kind::DeviceUnknown);
    key = &*device.answer_key;
  }
  if (!companion::crypto::verify_ecdsa(*key, *text, signature)) return refuse(Kind::DeviceUnknown);
  return {};
}

std::expected<void, OwnerAuthError> verify_remote_action(const vault::TrustedDevice& device,
                                                         const questions::feed::RemovalAction& removal,
                                                         std::span<const std::uint8_t> signature, std::uint64_t now) {
  if (!fresh_signing_time(removal.signed_at, now)) return refuse(Kind::DeviceStale);
  // The device must be the one named in the removal. feed_removal looks it up by that same uuid,
  // but another caller could pass any device.
  if (device.kind != TrustedDeviceKind::Iphone || device.uuid != removal.by) return refuse(Kind::DeviceUnknown);
  // Lifting an "only" limit is signed with the plain key; every other removal after Face ID.
  const std::vector<std::uint8_t>* key = &device.sign_key;
  // feed_removal refuses "only" removals beforehand, so a call that comes from there always takes
  // this branch.
  if (removal.kind != questions::feed::ExceptionKind::Only) {
    if (!device.answer_key) return refuse(Kind::DeviceUnknown);
    key = &*device.answer_key;
  }
  const auto text = removal.string();
  if (!text || !companion::crypto::verify_ecdsa(*key, *text, signature)) return refuse(Kind::DeviceUnknown);
  return {};
}

std::expected<void, OwnerAuthError> verify_remote_check(const SharedVaultSlot& slot, const Epoch& session,
                                                        const OwnerAction& action, const OwnerCheck& check,
                                                        std::uint64_t now) {
  // The branch is chosen at compile time by the type of the alternative, so each helper receives
  // its own check type without a cast.
  return std::visit(
      [&](const auto& alternative) -> std::expected<void, OwnerAuthError> {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, OwnerCheck::PhoneApproval>) {
          return phone_approval(slot, session, action, alternative, now);
        } else if constexpr (std::is_same_v<T, OwnerCheck::AnswerWithChoice>) {
          return answer_with_choice(slot, session, action, alternative, now);
        } else if constexpr (std::is_same_v<T, OwnerCheck::AnswerForAction>) {
          return answer_for_action(slot, session, action, alternative, now);
        } else if constexpr (std::is_same_v<T, OwnerCheck::FeedRemoval>) {
          return feed_removal(slot, session, action, alternative, now);
        } else {
          // Reached by the alternatives that have no branch above. A newly added type would
          // compile and be refused here until it gets its own branch.
          return refuse(Kind::Failed, "this check is not made on another device.");
        }
      },
      check.value);
}

}  // namespace tovrel::broker::approvals::owner_auth

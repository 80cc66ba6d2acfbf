/*
 * Tells the owner's other devices how a question ended, as one sealed body sent through the relay.
 * For an end on this computer, the queue's outcome is first mapped to a settle outcome and given
 * an answering device where there is one; the body is then sealed under the question's own key. A
 * failure at any step is dropped without a retry.
 */
#include <array>

#include "questions/answer.hpp"
#include "desktop/questions_worker/shared.hpp"

namespace tovrel::questions::worker {

std::string_view settle_word(std::uint8_t outcome) {
  static constexpr std::array<std::string_view, 5> kWords{"approved", "denied", "timed_out", "invalidated",
                                                          "replaced"};
  // An outcome past the table, such as 5, reads as the invalidated word instead of reading out of
  // range.
  return outcome < kWords.size() ? kWords[outcome] : kWords[kSettleInvalidated];
}

std::uint8_t settle_of_end(std::uint8_t queue_outcome) {
  using broker::approvals::Outcome;
  switch (static_cast<Outcome>(queue_outcome)) {
    case Outcome::Approved:
    case Outcome::ApprovedRemembered:
    case Outcome::ApprovedFolderGrant:
      return kSettleApproved;
    case Outcome::Denied:
      return kSettleDenied;
    case Outcome::TimedOut:
      return kSettleTimedOut;
    // Any end not listed above settles as invalidated, so a new queue outcome is not announced as
    // an approval until it is added here.
    default:
      return kSettleInvalidated;
  }
}

void Shared::settle_with(const Active& binding, const Asked& entry, std::uint8_t outcome,
                         const std::optional<std::pair<TrustedDevice, std::string>>& device,
                         std::optional<std::string_view> kind, std::optional<std::string_view> replaced_by) {
  envelope::SettleBody body;
  body.qid = entry.qid;
  body.outcome = std::string(settle_word(outcome));
  if (device) {
    body.answered_by = device->first.uuid;
    body.device_name = device->first.name;
    body.device_kind = device->second;
  }
  if (kind) body.kind = std::string(*kind);
  if (replaced_by) body.replaced_by = std::string(*replaced_by);
  body.at = unix_now();
  // The plaintext is a wiped buffer: it goes when this scope ends.
  const std::optional<SecretBytes> plaintext = body.to_plaintext();
  if (!plaintext) return;
  const std::string label = envelope::settle_aad(binding.team_id, entry.qid, entry.key.key_id());
  const auto sealed = envelope::Sealed::make(entry.key.bytes(), label, plaintext->bytes());
  if (!sealed) return;
  if (!binding.member) return;
  (void)binding.client().settle(entry.qid, *sealed);  // the other devices see the question expire instead
}

void Shared::settle_local_end(const Active& binding, const Asked& entry) {
  const std::uint8_t outcome = settle_of_end(entry.outcome);
  std::optional<std::pair<TrustedDevice, std::string>> device;
  // A question that timed out or was invalidated has no answering device. For an answer given on
  // the phone the uuid and name are still this computer's; only the kind says "iphone".
  if (outcome == kSettleApproved || outcome == kSettleDenied) {
    device.emplace(binding.device, entry.answered_on == kAnsweredOnIphone ? "iphone" : "mac");
  }
  settle_with(binding, entry, outcome, device, std::nullopt, std::nullopt);
}

}  // namespace tovrel::questions::worker

/*
 * Turns an owner's decision into one recorded answer, by two paths that both end in the vault's
 * commit_access_answer. local_answer checks an owner proof when allowing and commits at once. A
 * remote answer takes two steps: verify checks the device, its relay seat and its signature and
 * keeps a snapshot, and commit compares that snapshot with the vault's present state before
 * recording. Both paths build their receipt with the same function.
 */
#include "broker/access_once/answers.hpp"

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace tovrel::broker::access_once {

namespace owner_auth = approvals::owner_auth;
namespace qa = questions::access_request;
using vault::fail;
using vault::VaultError;
using vault::VaultErrorKind;
using vault::trusted_device::TrustedDeviceKind;
using vault::access_request::Choice;
using vault::access_request::DeviceKind;
using vault::access_request::Outcome;
using vault::access_request::Receipt;
using vault::access_request::ReceiptChoice;

namespace {

// The answer check speaks of answers; the callers of verify and commit speak vault errors.
std::unexpected<VaultError> refused(qa::AccessRequestError error) {
  // A stale answer keeps its own kind, Expired; other failures of the answer check are merged into
  // InvalidInput.
  return fail(error == qa::AccessRequestError::Stale ? VaultErrorKind::Expired : VaultErrorKind::InvalidInput);
}

DeviceKind receipt_kind(TrustedDeviceKind kind) {
  switch (kind) {
    case TrustedDeviceKind::Mac: return DeviceKind::Mac;
    case TrustedDeviceKind::Iphone: return DeviceKind::Iphone;
    case TrustedDeviceKind::Watch: return DeviceKind::Watch;
  }
  return DeviceKind::Mac;
}

// The card is written out again from the record, while the digest is the one stored with it.
qa::VerifiedCard verified_card(const vault::access_once::AccessRecord& record) {
  return {record.card, vault::access_request::write_card(record.card), record.digest};
}

// Passes on the vault's own error, and turns an empty result into NotFound so callers can use the
// record directly.
vault::Result<vault::access_once::AccessRecord> scoped_request(vault::Vault& vault, std::uint64_t request_id) {
  auto found = vault.query_scoped_access(request_id);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return fail(VaultErrorKind::NotFound);
  return std::move(found->front());
}

// An allowing answer is made after Face ID with the device's separate answer key.
const std::vector<std::uint8_t>* answer_key_of(const vault::TrustedDevice& device) {
  // An answer key equal to the signing key counts as none, so such a device can deny but not
  // allow. The returned pointer refers into the device and is valid as long as that object is
  // unchanged.
  if (!device.answer_key || *device.answer_key == device.sign_key) return nullptr;
  return &*device.answer_key;
}

}  // namespace

std::string short_text(std::string_view text, std::size_t limit) {
  // Escaping comes first because it lengthens text: U+202E takes 3 bytes but its escape takes 8.
  // Cutting first could leave a result above the limit.
  const std::string shown = vault::access_request::display_text(text);
  return std::string(text::cut_to(shown, limit));
}

Receipt receipt(const vault::access_once::AccessRecord& request, bool allow, std::string_view device_uuid,
                std::string_view device_name, DeviceKind kind) {
  Receipt r = vault::access_once::terminal_receipt(request, allow ? Outcome::AllowedOnce : Outcome::Denied);
  r.answered_by = std::string(device_uuid);
  r.device_name = short_text(device_name, 64);
  r.device_kind = kind;
  r.kind = allow ? ReceiptChoice::AllowOnce : ReceiptChoice::Deny;
  return r;
}

std::optional<std::string> local_answer(vault::Vault& vault, std::uint64_t request_id, bool allow,
                                        const std::optional<owner_auth::OwnerProof>& proof) {
  auto found = vault.query_scoped_access(request_id);
  if (!found || found->empty()) return "The request is unavailable.";
  const auto& request = found->front();

  // A denial skips this block, so a proof passed along with it is ignored.
  if (allow) {
    if (!proof) return "A fresh owner check is required.";
    const owner_auth::OwnerAction mine = owner_auth::act::AllowScopedAttempt{request.digest, request_id};
    // The action holds both the card digest and the request id, so a proof for another request, or
    // for a card with other contents, does not match.
    if (!(proof->action == mine)) return "The owner check was for another action. Tovrel did nothing.";
    if (proof->session != vault.epoch()) {
      return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    }
    if (!proof->fresh()) return "The owner check is too old. Confirm again. Tovrel did nothing.";
  }

  // An answer given here is recorded under the device that the card names as its asker.
  const Receipt r = receipt(request, allow, request.card.asker.device, request.card.asker.name, DeviceKind::Mac);
  // The vault has the last word on whether the request can still take this answer. No key evidence
  // is passed, since no device key signed it.
  if (!vault.commit_access_answer(request_id, allow ? Choice::AllowOnce : Choice::Deny, r, std::nullopt)) {
    return "The request was answered, expired or changed.";
  }
  return std::nullopt;
}


vault::Result<RemoteAccessAnswer> RemoteAccessAnswer::verify(vault::Vault& vault, std::uint64_t request_id,
                                                             const qa::Answer& answer, std::uint64_t relay_device_id) {
  auto request = scoped_request(vault, request_id);
  if (!request) return std::unexpected(request.error());
  // Rejects a stored request that is no longer live, such as one made before the vault was locked
  // and unlocked again.
  if (!vault.access_record_live(*request)) return fail(VaultErrorKind::InvalidInput);

  if (!vault.connection()) return fail(VaultErrorKind::NotFound);
  auto device = vault::trusted_device::live_device(vault, answer.by);
  if (!device || !*device) return fail(VaultErrorKind::NotFound);
  if ((*device)->kind == TrustedDeviceKind::Mac) return fail(VaultErrorKind::NotFound);
  // The relay names the device that sent the answer; it must be this device's seat in the
  // card's team, or another device of the team could pass on a captured answer.
  const auto seat = (*device)->relay_devices.find(request->card.team_id);
  if (seat == (*device)->relay_devices.end() || seat->second != relay_device_id) {
    return fail(VaultErrorKind::NotFound);
  }

  // The answer's kind picks the key: a denial is checked with the signing key, an allowance with
  // the separate answer key. An allowance signed with the signing key therefore fails the
  // signature check.
  const std::vector<std::uint8_t>* key = &(*device)->sign_key;
  if (answer.kind == Choice::AllowOnce) {
    key = answer_key_of(**device);
    if (key == nullptr) return fail(VaultErrorKind::NotFound);
  }
  if (auto checked = answer.verify(verified_card(*request), *key, vault::access_once::now()); !checked) {
    return refused(checked.error());
  }
  // The device is moved out last because key points into it. The digest, device and epoch stored
  // here are what commit compares later.
  return RemoteAccessAnswer{request->digest, answer, std::move(**device), request_id, vault.epoch()};
}

vault::Status RemoteAccessAnswer::commit(vault::Vault& vault) const {
  // The epoch differs if the vault was locked since verify, even if it has been unlocked again.
  if (vault.epoch() != epoch || !vault.connection()) return fail(VaultErrorKind::NotFound);
  auto now_device = vault::trusted_device::live_device(vault, device.uuid);
  // The device is compared as a whole with the snapshot, so a change to it since verify, such as a
  // new key, voids the answer.
  if (!now_device || !*now_device || !(**now_device == device)) return fail(VaultErrorKind::NotFound);
  auto request = scoped_request(vault, request_id);
  if (!request || request->digest != digest) return fail(VaultErrorKind::NotFound);
  // No key is passed here: the signature was checked in verify, and the lines above have just
  // confirmed the same device and digest. The time is checked again because the answer may have
  // expired in between.
  if (auto checked = answer.check(verified_card(*request), vault::access_once::now()); !checked) {
    return refused(checked.error());
  }
  if (device.kind == TrustedDeviceKind::Mac) return fail(VaultErrorKind::NotFound);

  const bool allow = answer.kind == Choice::AllowOnce;
  const Receipt r = receipt(*request, allow, device.uuid, device.name, receipt_kind(device.kind));
  if (allow && !device.answer_key) return fail(VaultErrorKind::NotFound);
  // Must follow the same choice as verify, so that the recorded fingerprint belongs to the key
  // that checked the signature.
  const auto& key = allow ? *device.answer_key : device.sign_key;
  auto mapping = vault::trusted_device::relay_devices_json(device.relay_devices);
  if (!mapping) return fail(VaultErrorKind::InvalidInput);
  const auto fingerprint = codec::hex_encode(crypto::sha256(key));
  // A second commit of the same answer ends here at the latest, because the vault refuses a
  // request that was already answered.
  if (!vault.commit_access_answer(request_id, answer.kind, r, std::pair(fingerprint, std::move(*mapping)))) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace tovrel::broker::access_once

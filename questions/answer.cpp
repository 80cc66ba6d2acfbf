/*
 * Carries an owner's answer between computers in both directions. On the answering side
 * open_question turns a sealed record into an OpenedQuestion, and answer_from_mac takes it through
 * prepare_answer, the owner check, signing, seal_answer and send_answer. On the asking side
 * read_answer opens what came back, and local_action maps the choice to the action for the waiting
 * run. Both sides build the same labels from team, question, key and device ids, so a sealed text
 * opens just in the place it was made for. Failures come back as values.
 */
#include "questions/answer.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/bounded_json.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::answer {

namespace act = broker::approvals::owner_auth::act;
namespace c = envelope::choice;
using vault::agents::Environment;

namespace {

// The plaintext of a card that opened: either no card of this version, or no card at all.
OpenFailure unread_card(const SecretBytes& plain) {
  // The same size limit applies to this second reading, so an oversized text counts as unreadable.
  auto any = parse_bounded(plain.bytes(), envelope::kMaxCard);
  if (!any) return OpenFailure::Unreadable;
  const bool object = any->is_object();
  // The parsed tree holds its own copies of decrypted text outside the SecretBytes, and these
  // would otherwise stay in freed memory.
  json::wipe_strings(*any);
  // An object may be a card in a form this code does not know, hence Unsupported; an array, a
  // number or broken JSON cannot be a card.
  return object ? OpenFailure::Unsupported : OpenFailure::Unreadable;
}

// A device without an id in the team is taken; one with another id there is not.
bool relay_id_matches(const TrustedDevice& device, std::string_view team_id, std::uint64_t from_device_id) {
  const auto it = device.relay_devices.find(std::string(team_id));
  return it == device.relay_devices.end() || it->second == from_device_id;
}

bool proof_holds(const AnswerProof& proof, const OwnerAction& action, const std::array<std::uint8_t, 32>& epoch) {
  // The whole action is compared, so a confirmation given for one question or choice does not
  // carry over to another. A proof from a different vault epoch fails as well.
  if (!(proof.action == action) || proof.epoch != epoch) return false;
  if (BootClock::now() - proof.issued_at > kProofFreshness) return false;
  // An absent hook counts as holding. The test for presence comes first because calling an empty
  // std::function throws.
  if (proof.window_proof_valid && !proof.window_proof_valid()) return false;
  if (proof.window_generation_current && !proof.window_generation_current()) return false;
  return true;
}

}  // namespace

// The visitor has one overload for each alternative of the error, so adding an alternative without
// a sentence for it does not compile.
std::string AnswerError::message() const {
  struct Text {
    std::string operator()(const NotOffered&) const { return "This question does not offer this answer."; }
    std::string operator()(const CannotSend&) const { return "Tovrel cannot send this answer from another device."; }
    std::string operator()(const OwnerCheckNeeded&) const { return "Confirm with the passphrase to send this answer."; }
    std::string operator()(const SigningFailed&) const { return "Tovrel could not sign the answer."; }
    std::string operator()(const AlreadyAnswered&) const { return "Already answered."; }
    std::string operator()(const Expired&) const { return "Expired."; }
    std::string operator()(const NotRouted&) const { return "This device cannot answer this question."; }
    std::string operator()(const TooManyAnswers&) const { return "The relay refused the answer: too many answers."; }
    std::string operator()(const NoLongerWaiting&) const { return "This question no longer waits on this computer."; }
    std::string operator()(const RelayFailed& r) const {
      // Unreachable and Closed are picked out first, since they carry no verdict from the relay on
      // the answer.
      if (std::holds_alternative<QuestionsError::Unreachable>(r.error.value)) {
        return "The relay did not answer. Try again.";
      }
      if (std::holds_alternative<QuestionsError::Closed>(r.error.value)) {
        return "The vault locked. The answer was not sent.";
      }
      // A relay that is busy or failing for now refused nothing about the answer itself.
      if (const auto* refused = r.error.relay(); refused && (refused->status == 429 || refused->status >= 500)) {
        return "The relay is busy and did not take the answer. Try again in a moment.";
      }
      return "The relay did not take the answer: " + r.error.debug() + ".";
    }
  };
  return std::visit(Text{}, value);
}

Result<std::vector<std::uint8_t>> DeviceKeySigner::sign(std::span<const std::uint8_t> message) const {
  return key_.sign_der(message);
}

// The pointer leads into the caller's span, so it must not outlive those keys. Null means that no
// key has this id.
const QuestionKey* key_named(std::span<const QuestionKey> keys, std::string_view key_id) {
  const auto it = std::find_if(keys.begin(), keys.end(), [&](const QuestionKey& k) { return k.key_id() == key_id; });
  return it == keys.end() ? nullptr : &*it;
}

// The order of the checks decides which failure is reported. Nothing from the card is used before
// it has opened under the label, and the card's claims are then compared with the record and the
// trusted devices one after another.
std::expected<OpenedQuestion, OpenFailure> open_question(const QuestionRecord& record, std::string_view team_id,
                                                         std::span<const QuestionKey> keys,
                                                         std::span<const TrustedDevice> devices, std::uint64_t now) {
  const QuestionKey* key = key_named(keys, record.key_id);
  if (key == nullptr) return std::unexpected(OpenFailure::NoKey);
  // The label is built from the values in the relay's record. If the question id, key id,
  // recipients or expiry differ from those the card was sealed with, opening fails and the
  // question is Unreadable.
  const std::string label = envelope::card_aad(team_id, record.qid, record.key_id, record.to, record.expires_at);
  const auto plain = record.card().open(key->bytes(), label);  // wiped when it goes
  if (!plain) return std::unexpected(OpenFailure::Unreadable);

  auto card = envelope::Card::parse(plain->bytes());
  // Parsing failed although the text opened, so unread_card decides between a card of an unknown
  // form and no card.
  if (!card) return std::unexpected(unread_card(*plain));
  // Version 1 is taken as it is, version 2 needs its owner prompt, and a version 3 card is
  // Unsupported even if it parsed.
  if ((card->v != 1 && card->v != 2) || (card->v == 2 && !card->owner_prompt)) {
    return std::unexpected(OpenFailure::Unsupported);
  }
  // The id inside the sealed card has to agree with the one in the record, because the answer is
  // later posted and labelled under the record's id.
  if (card->qid != record.qid) return std::unexpected(OpenFailure::Unreadable);
  auto run = card->to_run();
  // The digest is computed again from the rebuilt run. This ties what the owner is shown and
  // answers to the digest that enters the signed text; a card whose digest describes another run
  // is refused.
  if (!run || companion::digest::question_digest_v2_hex(*run) != card->digest) {
    return std::unexpected(OpenFailure::Unreadable);
  }
  // The card names the asker by uuid and the record gives the relay's id for the sender. Both must
  // point to the same trusted device, so a card sent through a different known relay device is
  // refused.
  const auto asker = std::find_if(devices.begin(), devices.end(),
                                  [&](const TrustedDevice& d) { return d.uuid == card->asker.device; });
  if (asker == devices.end() || !relay_id_matches(*asker, team_id, record.from_device_id)) {
    return std::unexpected(OpenFailure::Unreadable);
  }
  // Expiry comes last, so Expired is said of a question that was otherwise readable and from a
  // known asker.
  if (now >= record.expires_at) return std::unexpected(OpenFailure::Expired);
  // The record, team id and asker are copied, so the result does not depend on the caller's lists
  // staying alive.
  return OpenedQuestion{record, std::string(team_id), std::move(*card), std::move(*run), *asker};
}

Answered<PreparedAnswer> prepare_answer(const OpenedQuestion& question, std::string_view by, const Choice& choice,
                                        std::uint64_t time) {
  // A choice the question does not offer stops here, before any text exists that could be signed.
  if (!choice.valid_for(question.run.question)) return std::unexpected(AnswerError{AnswerError::NotOffered{}});
  // No text comes back for a choice that cannot be expressed in a remote answer, which is reported
  // as CannotSend.
  auto text = envelope::answer_string(by, question.team_id, question.record.qid, choice, question.card.digest, time);
  if (!text) return std::unexpected(AnswerError{AnswerError::CannotSend{}});
  // The time and digest are kept beside the text because seal_answer sends them as separate
  // fields. They must be the values that were signed, or the receiver would rebuild a different
  // text.
  return PreparedAnswer{question.record.qid, std::string(by), question.card.digest, std::move(*text), choice, time};
}

std::optional<envelope::Sealed> seal_answer(const PreparedAnswer& prepared, std::span<const std::uint8_t> signature,
                                            const QuestionKey& key, std::string_view team_id,
                                            std::uint64_t device_id) {
  // The body carries the fields and the signature, not the signed text itself.
  const auto body =
      envelope::AnswerBody::make(prepared.qid, prepared.by, prepared.choice, prepared.digest, prepared.time, signature);
  const auto plain = body.to_plaintext();  // wiped when it goes
  if (!plain) return std::nullopt;
  // read_answer rebuilds this label with the device id in the relay's record, so an answer sealed
  // under another id would not open there.
  const std::string label = envelope::answer_aad(team_id, prepared.qid, key.key_id(), device_id);
  return envelope::Sealed::make(key.bytes(), label, plain->bytes());
}

Answered<AnswerReceipt> send_answer(const QuestionsClient& client, const OpenedQuestion& question,
                                    const PreparedAnswer& prepared, std::span<const std::uint8_t> signature,
                                    std::span<const QuestionKey> keys) {
  // The answer is sealed with the key the card was opened with, looked up again by the record's
  // key id.
  const QuestionKey* key = key_named(keys, question.record.key_id);
  const auto device = client.device_id();
  // Without the key or a relay device id no label can be made, so the call ends before anything is
  // sent.
  if (key == nullptr || !device) return std::unexpected(AnswerError{AnswerError::CannotSend{}});
  const auto sealed = seal_answer(prepared, signature, *key, question.team_id, *device);
  if (!sealed) return std::unexpected(AnswerError{AnswerError::CannotSend{}});

  auto receipt = client.post_answer(prepared.qid, *sealed);
  if (receipt) return std::move(*receipt);
  // Four refusal codes have a meaning of their own for the owner. Any other refusal, and a failure
  // with no relay reply, keeps the client's error so that message() can tell them apart.
  if (const auto* refused = receipt.error().relay()) {
    if (refused->code == "not_routed") return std::unexpected(AnswerError{AnswerError::NotRouted{}});
    if (refused->code == "question_settled") return std::unexpected(AnswerError{AnswerError::AlreadyAnswered{}});
    if (refused->code == "question_expired") return std::unexpected(AnswerError{AnswerError::Expired{}});
    if (refused->code == "too_many_answers") return std::unexpected(AnswerError{AnswerError::TooManyAnswers{}});
  }
  return std::unexpected(AnswerError{AnswerError::RelayFailed{std::move(receipt.error())}});
}

// Each failed check gives the same empty result, so the caller learns that the answer is unusable
// but not why.
std::optional<ReceivedAnswer> read_answer(const client::AnswerRecord& record, std::string_view team_id,
                                          std::string_view qid, std::string_view digest, const PendingRun& run,
                                          std::span<const QuestionKey> keys, std::span<const TrustedDevice> devices) {
  const QuestionKey* key = key_named(keys, record.key_id);
  if (key == nullptr) return std::nullopt;
  // The device id comes from the relay's record. If the relay names another device than the one
  // that sealed the answer, the label differs and opening fails.
  const std::string label = envelope::answer_aad(team_id, qid, record.key_id, record.device_id);
  const auto plain = record.sealed().open(key->bytes(), label);  // wiped when it goes
  if (!plain) return std::nullopt;
  auto body = envelope::AnswerBody::parse(plain->bytes());
  // An answer that opens may still belong to another question or to a different version of this
  // one; the id and the digest must both agree.
  if (!body || body->qid != qid || body->digest != digest) return std::nullopt;
  auto choice = Choice::from_body(*body);
  // The choice is tested against the run held here, so the sender's own check in prepare_answer is
  // not relied on.
  if (!choice || !choice->valid_for(run.question)) return std::nullopt;
  // Decoding is strict and an empty signature is refused, so the result carries signature bytes
  // that can be checked later.
  auto signature = codec::base64url_decode_strict(body->signature);
  if (!signature || signature->empty()) return std::nullopt;
  // The uuid comes from the sealed body and the relay id from the record, and a single device has
  // to fit both.
  const auto device = std::find_if(devices.begin(), devices.end(), [&](const TrustedDevice& d) {
    return d.uuid == body->by && relay_id_matches(d, team_id, record.device_id);
  });
  if (device == devices.end()) return std::nullopt;
  return ReceivedAnswer{std::move(*body), std::move(*choice), *device, std::move(*signature)};
}

// Must stay in step with local_action: a choice that returns true here but has no action there
// ends as NotOffered in answer_from_mac. Denials and a correction to production need no check.
bool needs_owner_check(const Choice& choice) {
  if (const auto* correct = choice.get<c::CorrectEnvironment>()) {
    return correct->environment == envelope::RemoteEnvironment::Development;
  }
  return choice.is<c::Approve>() || choice.is<c::ApproveAsDevelopment>() || choice.is<c::ApproveAsProduction>() ||
         choice.is<c::ApproveOnce>() || choice.is<c::ApproveInProject>() || choice.is<c::AllowProduction>();
}

Answered<AnswerReceipt> answer_from_mac(const QuestionsClient& client, const AnswerSigner& signer,
                                        const OpenedQuestion& question, std::string_view by, const Choice& choice,
                                        std::uint64_t time, std::span<const QuestionKey> keys,
                                        std::optional<AnswerProof> proof, const std::array<std::uint8_t, 32>& epoch) {
  // The proof was handed over by value: this call uses it up whatever happens.
  auto prepared = prepare_answer(question, by, choice, time);
  // A choice that cannot be sent is reported before the proof is looked at, so the owner is not
  // asked to confirm it.
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (needs_owner_check(choice)) {
    const auto action = remote_owner_action(question, choice);
    // A project-wide choice on a run without a project has no action to confirm.
    if (!action) return std::unexpected(AnswerError{AnswerError::NotOffered{}});
    // A missing proof and one that no longer holds give the same error, which asks for a new
    // confirmation.
    if (!proof || !proof_holds(*proof, *action, epoch)) {
      return std::unexpected(AnswerError{AnswerError::OwnerCheckNeeded{}});
    }
  }
  // Signing waits until the owner check has passed, so an unconfirmed approval never exists in
  // signed form.
  const auto signature = signer.sign(codec::as_bytes(prepared->text));
  if (!signature) return std::unexpected(AnswerError{AnswerError::SigningFailed{}});
  return send_answer(client, question, *prepared, *signature, keys);
}

std::optional<OwnerAction> local_action(const PendingRun& run, const Choice& choice) {
  // Both choices give the same action, so the difference between them is not visible in the
  // OwnerAction.
  if (choice.is<c::Approve>() || choice.is<c::ApproveOnce>()) return OwnerAction(act::ApproveRun{run});
  if (choice.is<c::ApproveAsDevelopment>()) return OwnerAction(act::ClassifyAndApprove{run, Environment::Development});
  if (choice.is<c::ApproveAsProduction>()) return OwnerAction(act::ClassifyAndApprove{run, Environment::Production});
  if (const auto* in_project = choice.get<c::ApproveInProject>()) {
    // The project is dereferenced just below, which is undefined for an empty optional, so a run
    // without one has to leave here.
    if (!run.question.project) return std::nullopt;
    return OwnerAction(act::ApproveForAllAgents{run, *run.question.project, in_project->action});
  }
  if (const auto* production = choice.get<c::AllowProduction>()) {
    if (!run.question.project) return std::nullopt;
    return OwnerAction(act::AllowProduction{run, *run.question.project, production->action});
  }
  // A correction to development yields a settings change for the item and carries no run, so by
  // itself it does not approve the waiting run.
  if (const auto* correct = choice.get<c::CorrectEnvironment>()) {
    if (correct->environment != envelope::RemoteEnvironment::Development) return std::nullopt;
    return OwnerAction(act::ChangeItemAgentSettings{correct->item_id});
  }
  return std::nullopt;
}

// The question id and the asker's name become part of the action that proof_holds compares. A
// proof given for a local run, or for the same choice on another question, is therefore not equal
// to it.
std::optional<OwnerAction> remote_owner_action(const OpenedQuestion& question, const Choice& choice) {
  auto local = local_action(question.run, choice);
  if (!local) return std::nullopt;
  return OwnerAction(broker::approvals::owner_auth::on_device(question.record.qid, question.card.asker.name,
                                                               std::move(*local)));
}

}  // namespace tovrel::questions::answer

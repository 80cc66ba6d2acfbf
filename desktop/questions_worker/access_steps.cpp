/*
 * Carries an access request card through sealing for the relay and carries a device's reply back
 * to an answer. Outgoing bodies pass through the same layers: written as text, signed together
 * with their part word, wrapped as JSON, then sealed under a label built from the card's ids. A
 * failure in one layer yields none, so a caller never gets a half-built envelope. Stored envelopes
 * and incoming answers take the opposite path, with their shape or size tested before their
 * content is used.
 */
#include "desktop/questions_worker/access_steps.hpp"

#include <algorithm>
#include <array>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "questions/envelope.hpp"
#include "desktop/questions_worker/backoff.hpp"

namespace tovrel::questions::access_worker {
namespace {

// A refusal that a retry will not change is tried again this much later.
constexpr std::chrono::seconds kRefusedPause{300};

}  // namespace

bool names_publisher(const access_request::Card& card, const Publisher& publisher) {
  return card.vault_id == publisher.vault_id && card.team_id == publisher.team_id &&
         card.asker.device == publisher.device_uuid && card.asker.relay_device_id == publisher.relay_device_id;
}

std::optional<Sealed> seal_signed(std::string_view part, std::string_view body, const answer::AnswerSigner& signer,
                                  const QuestionKey& key, std::string_view label) {
  const auto bytes = codec::as_bytes(body);
  const auto message = access_request::body_signature_message(part, bytes);
  if (!message) return std::nullopt;
  const auto signature = signer.sign(*message);
  if (!signature) return std::nullopt;
  const auto wrapped = access_request::SignedBody::make(part, bytes, *signature);
  if (!wrapped) return std::nullopt;
  const SecretBytes plain(wrapped->to_json());
  return Sealed::make(key.bytes(), label, plain.bytes());
}

std::optional<Sealed> seal_card(const access_request::Card& card, const answer::AnswerSigner& signer,
                                const QuestionKey& key) {
  // The expiry is part of the label, so a card sealed with one expires_at does not open under
  // another; the value posted beside it must stay the same.
  const std::string label = envelope::card_aad(card.team_id, card.qid, card.key_id, kMember, card.expires_at);
  return seal_signed("card", access_request::write_card(card), signer, key, label);
}

std::optional<std::string> fitted_receipt(access_request::Receipt receipt) {
  std::string text = access_request::write_receipt(receipt);
  // The whole receipt is written again after each cut because a character's length in JSON can
  // differ from its length in the name: a control byte takes six.
  while (text.size() > kMaxReceipt) {
    if (!receipt.device_name || receipt.device_name->empty()) return std::nullopt;
    // One whole character goes: a cut through a multi-byte one would leave text the reader refuses.
    auto& name = *receipt.device_name;
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    // The loop above has dropped the trailing 10xxxxxx bytes, so this removes the lead byte. For
    // C3 A9, A9 goes first and C3 here; a plain ASCII letter goes here alone.
    if (!name.empty()) name.pop_back();
    text = access_request::write_receipt(receipt);
  }
  return text;
}

std::optional<Sealed> seal_receipt(const access_request::Card& card, const access_request::Receipt& receipt,
                                   const answer::AnswerSigner& signer, const QuestionKey& key) {
  const auto text = fitted_receipt(receipt);
  if (!text) return std::nullopt;
  return seal_signed("settle", *text, signer, key, envelope::settle_aad(card.team_id, card.qid, card.key_id));
}

std::vector<std::uint8_t> envelope_bytes(const Sealed& sealed) {
  const std::string text = json::Json::array({sealed.key_id, sealed.nonce, sealed.ciphertext}).dump();
  return {text.begin(), text.end()};
}

std::optional<Sealed> read_envelope(std::span<const std::uint8_t> bytes) {
  const auto doc =
      json::parse_or_discarded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc.is_array() || doc.size() != 3) return std::nullopt;
  for (const auto& part : doc) {
    if (!part.is_string()) return std::nullopt;
  }
  return Sealed{doc[0].get<std::string>(), doc[1].get<std::string>(), doc[2].get<std::string>()};
}

std::optional<access_request::Answer> open_answer(const access_request::Card& card, const QuestionKey& key,
                                                  const client::AnswerRecord& record) {
  if (record.key_id != card.key_id) return std::nullopt;
  const auto decoded = codec::base64url_decode(record.ciphertext);
  // Decoded here only to measure it; the opening below works from the record itself.
  if (!decoded || decoded->size() > kMaxSealedAnswer) return std::nullopt;
  const auto plain =
      record.sealed().open(key.bytes(), envelope::answer_aad(card.team_id, card.qid, card.key_id, record.device_id));
  if (!plain) return std::nullopt;
  auto answer = access_request::Answer::parse(plain->bytes());
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::chrono::seconds publication_pause(const client::QuestionsError& error, std::uint64_t posts) {
  // The count includes the try that just failed, so the first failure (posts 1) uses backoff step
  // 0. The zero case keeps the unsigned subtraction from wrapping.
  if (!worker::transient(error)) return kRefusedPause;
  return worker::relay_backoff(posts == 0 ? 0 : posts - 1);
}

std::string publication_failed(const client::QuestionsError& error) {
  return std::string(kPublicationFailed) + error.debug();
}

}  // namespace tovrel::questions::access_worker

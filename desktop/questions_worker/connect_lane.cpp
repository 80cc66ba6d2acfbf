/*
 * Holds the rules for connect requests without doing any network calls. A request enters the lane
 * through post, stays there until it is ended or expires, and is turned by make_attempt into a
 * sealed card with its own question id. judge_answer later opens and checks each reply against
 * that card's id, key and digest. The lane takes no lock itself, so its callers guard it.
 */
#include "desktop/questions_worker/connect_lane.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "companion/crypto.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::connect {
namespace {

using vault::trusted_device::TrustedDeviceKind;

// Subtracts the smaller from the larger because unsigned values would wrap: 5 and 8 give 3 in
// either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

envelope::CardConnect PendingConnectCard::wire() const {
  return envelope::CardConnect{id, client_name, mac_name, code, expires_at, redirect_host};
}

// Refuses a malformed card or one with too little life left. A second post with the same id leaves
// the first card and its end untouched, yet still reports Queued.
Posted ConnectLane::post(PendingConnectCard card, std::uint64_t unix_now) {
  if (!card.wire().valid()) return Posted::Invalid;
  if (card.expires_at <= unix_now + kLeastLife) return Posted::TooLate;
  // The id is copied out first, because the card is moved away in the same call that needs the
  // key.
  std::string id = card.id;
  wanted.try_emplace(std::move(id), Wanted{std::move(card), std::nullopt});
  return Posted::Queued;
}

void ConnectLane::end(std::string_view id, ConnectEnd how) {
  const auto it = wanted.find(std::string(id));
  // The first end stays. The entry is only marked here, so that its card can still be settled
  // before it is removed.
  if (it != wanted.end() && !it->second.end) it->second.end = how;
}

void ConnectLane::drop_finished(std::uint64_t unix_now) {
  std::erase_if(wanted, [&](const auto& entry) {
    return entry.second.end.has_value() || entry.second.card.expires_at <= unix_now;
  });
}

// Builds the card under a fresh question id and seals it. The label includes the recipient and the
// expiry, so posting with other values would make the card unreadable. Any failing step returns
// nothing.
std::optional<Attempt> make_attempt(std::string_view team_id, const TrustedDevice& asker, const QuestionKey& key,
                                    const envelope::CardConnect& request, std::uint64_t unix_now,
                                    BootClock::time_point now) {
  auto qid = envelope::new_qid();
  if (!qid) return std::nullopt;
  const auto card = envelope::ConnectCard::make(*qid, asker.uuid, asker.name, unix_now, request);
  const auto plain = card.to_plaintext();
  if (!plain) return std::nullopt;
  const std::string key_id = key.key_id();
  auto sealed = envelope::Sealed::make(
      key.bytes(), envelope::card_aad(team_id, *qid, key_id, kMember, request.expires_at), plain->bytes());
  if (!sealed) return std::nullopt;
  Attempt a;
  a.qid = std::move(*qid);
  a.card = std::move(*sealed);
  a.digest = card.digest;
  // A clone, so the attempt can still open answers and settle after the caller's key is gone.
  a.key = key.clone();
  // Both times start at now, so the card is due for posting at once and for reading as soon as it
  // is posted.
  a.next_post = now;
  a.next_read = now;
  a.expires_at = request.expires_at;
  return a;
}

// Checks run from the envelope inwards: decryption, form, device, digest, time and signature. The
// first failure gives the reason.
std::variant<Judged, Refused> judge_answer(std::string_view team_id, std::string_view qid, const QuestionKey& key,
                                           std::string_view card_digest, const client::AnswerRecord& answer,
                                           std::span<const TrustedDevice> devices, std::uint64_t unix_now) {
  // Until a known device matches, a refusal can only name the relay's device id.
  std::string answerer = fmt::format("device {}", answer.device_id);
  const std::string key_id = key.key_id();
  const auto plain =
      answer.sealed().open(key.bytes(), envelope::answer_aad(team_id, qid, key_id, answer.device_id));
  if (!plain) return Refused{std::move(answerer), kUnreadable};
  const auto body = plain->size() <= kMaxAnswer ? envelope::AnswerBody::parse(plain->bytes()) : std::nullopt;
  if (!body) return Refused{std::move(answerer), kBadForm};
  const bool allow = body->kind == envelope::kAllowConnect;
  // A connect answer has no use for these fields, so one that carries any of them is refused as
  // malformed.
  const bool extra = body->comment || body->action || body->project_key || body->item_id || body->environment;
  const auto signature = codec::base64url_decode_strict(body->signature);
  if ((!allow && body->kind != "deny") || extra || !signature || body->qid != qid) {
    return Refused{std::move(answerer), kBadForm};
  }

  const TrustedDevice* device = nullptr;
  for (const auto& d : devices) {
    if (d.uuid != body->by || d.kind != TrustedDeviceKind::Iphone) continue;
    const auto id = d.relay_devices.find(std::string(team_id));
    // A device with a recorded relay id for this team must have sent the answer under that id.
    // Without a record, the uuid and kind suffice here and the signature decides.
    if (id == d.relay_devices.end() || id->second == answer.device_id) device = &d;
  }
  if (device == nullptr) return Refused{std::move(answerer), kNotAnIphone};
  answerer = device->name;
  if (body->digest != card_digest) return Refused{std::move(answerer), kChanged};
  // The window reaches both ways, so a time too far ahead is refused as well.
  if (distance(body->time, unix_now) > kAnswerWindow) return Refused{std::move(answerer), kTooOld};

  const auto choice = allow ? envelope::ConnectChoice::AllowConnect : envelope::ConnectChoice::Deny;
  const auto text = envelope::connect_answer_string(body->by, team_id, qid, choice, body->digest, body->time);
  // Allowing needs the answer key, while denying uses the signing key. A phone without an answer
  // key can therefore deny, but its allow fails as a bad signature.
  const std::vector<std::uint8_t>* public_key = allow ? (device->answer_key ? &*device->answer_key : nullptr)
                                                      : &device->sign_key;
  if (!text || public_key == nullptr || !companion::crypto::verify_ecdsa(*public_key, *text, *signature)) {
    return Refused{std::move(answerer), kBadSignature};
  }
  return Judged{*device, !allow, body->time};
}

envelope::SettleBody settle_body(std::string_view qid, std::string_view outcome, const std::optional<Answerer>& by,
                                 std::uint64_t unix_now) {
  envelope::SettleBody body;
  body.qid = std::string(qid);
  body.outcome = std::string(outcome);
  if (by) {
    body.answered_by = by->uuid;
    body.device_name = by->name;
    body.device_kind = by->device_kind;
    body.kind = by->kind;
  }
  body.at = unix_now;
  return body;
}

std::string_view outcome_of(ConnectEnd how, bool callback_failed) {
  switch (how) {
    case kAllowedHere: return "approved";
    case kDeniedHere: return "denied";
    // After a failed callback the phone did answer, so calling the end a time-out would be untrue.
    case kExpired: return callback_failed ? "invalidated" : "timed_out";
    default: return "invalidated";
  }
}

bool is_connect_record(const client::QuestionRecord& record, std::string_view team_id,
                       std::span<const QuestionKey> keys) {
  for (const auto& key : keys) {
    // Only keys with the record's key id are tried. If one fails to open the card, the search goes
    // on, and a record that no key opens counts as not a connect card.
    if (key.key_id() != record.key_id) continue;
    const auto plain = record.card().open(
        key.bytes(), envelope::card_aad(team_id, record.qid, record.key_id, record.to, record.expires_at));
    if (plain && envelope::is_connect_card(plain->bytes())) return true;
  }
  return false;
}

}  // namespace tovrel::questions::connect

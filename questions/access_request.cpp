/*
 * Wraps signed bodies for publishing and checks the signed answers that come back. On the way out,
 * SignedBody::make() encodes body, digest and signature, then check_bounds() decodes them again
 * and recomputes the digest. On the way in, Answer::parse() checks only the shape of the record;
 * verify() ties it to the stored card and the time through check(), rebuilds the signed bytes with
 * message() and tests the signature. A parsed answer must not be acted on until verify() has
 * succeeded with the answering device's key.
 */
#include "questions/access_request.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "questions/bounded_json.hpp"

namespace tovrel::questions::access_request {

namespace {

using json::OrderedJson;

// Whole numbers below 2^53 are exact in a double, so a time under this limit keeps its value in
// programs that hold JSON numbers as doubles.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;
// A DER signature for P-256 has a 2-byte header and two integers of at most 2 + 33 bytes each: 2 +
// 35 + 35 = 72.
constexpr std::size_t kMaxSignature = 72;
// The explicit length keeps the zero byte, which a view made from the literal alone would leave
// out: 31 characters and the zero make 32. Whoever changes a label, here or in limits_of(), must
// change its length too.
constexpr std::string_view kAnswerLabel{"tovrel-access-request-answer-v1\0", 32};

struct PartLimits {
  std::string_view sign_label;  // with its zero byte
  std::size_t body;
  std::size_t json;
};

std::optional<PartLimits> limits_of(std::string_view part) {
  if (part == "card") return PartLimits{{"tovrel-access-request-card-sign-v1\0", 35}, 20000, 32768};
  if (part == "settle") return PartLimits{{"tovrel-access-request-settle-sign-v1\0", 37}, 512, 1024};
  return std::nullopt;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Highest byte first: 258 in 4 bytes gives 00 00 01 02.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length in front keeps neighbouring fields apart: without it, "ab" then "c" and "a" then "bc"
// would give the same signed bytes.
Result<void> append_field(std::vector<std::uint8_t>& out, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(AccessRequestError::TooLarge);
  append_be(out, text.size(), 4);
  append(out, text);
  return {};
}

std::optional<Choice> parse_choice(std::string_view text) {
  if (text == vault::access_request::choice_text(Choice::Deny)) return Choice::Deny;
  if (text == vault::access_request::choice_text(Choice::AllowOnce)) return Choice::AllowOnce;
  return std::nullopt;
}

bool within_answer_window(std::uint64_t time, std::uint64_t now) {
  // Both ends are guarded against wrap-around: at now = 30 the earliest time is 0, and near the
  // 64-bit maximum the upper limit is dropped. At now = 1000, times from 945 to 1005 pass.
  const std::uint64_t earliest = now < kAnswerPastWindow ? 0 : now - kAnswerPastWindow;
  const bool no_upper = now > std::numeric_limits<std::uint64_t>::max() - kAnswerFutureWindow;
  return time >= earliest && (no_upper || time <= now + kAnswerFutureWindow);
}

}  // namespace

std::string_view error_name(AccessRequestError error) {
  switch (error) {
    case AccessRequestError::Malformed: return "malformed";
    case AccessRequestError::TooLarge: return "too large";
    case AccessRequestError::NotMatching: return "not matching";
    case AccessRequestError::NotAuthentic: return "not authentic";
    case AccessRequestError::Stale: return "stale";
  }
  return "malformed";
}

// ---- signed bodies ----

Result<Digest> body_digest(std::string_view part, std::span<const std::uint8_t> body) {
  // Testing the part first keeps the error kinds apart: an unknown part is Malformed, while a
  // refusal by the vault's function is reported as TooLarge.
  if (!limits_of(part)) return std::unexpected(AccessRequestError::Malformed);
  const auto digest = vault::access_request::body_digest(part, as_text(body));
  if (!digest) return std::unexpected(AccessRequestError::TooLarge);
  return *digest;
}

Result<std::vector<std::uint8_t>> body_signature_message(std::string_view part, std::span<const std::uint8_t> body) {
  const auto limits = limits_of(part);
  if (!limits) return std::unexpected(AccessRequestError::Malformed);
  const auto digest = body_digest(part, body);
  if (!digest) return std::unexpected(digest.error());
  std::vector<std::uint8_t> message;
  append(message, limits->sign_label);
  message.insert(message.end(), digest->begin(), digest->end());
  return message;
}

Result<SignedBody> SignedBody::make(std::string_view part, std::span<const std::uint8_t> body,
                                    std::span<const std::uint8_t> signature) {
  const auto digest = body_digest(part, body);
  if (!digest) return std::unexpected(digest.error());
  SignedBody out;
  out.part = std::string(part);
  out.body = codec::base64url_encode(body);
  out.digest = codec::hex_encode(*digest);
  out.signature = codec::base64url_encode(signature);
  if (auto ok = out.check_bounds(); !ok) return std::unexpected(ok.error());
  return out;
}

Result<void> SignedBody::check_bounds() const {
  if (protocol != kProtocol || v != 1) return std::unexpected(AccessRequestError::Malformed);
  const auto limits = limits_of(part);
  if (!limits) return std::unexpected(AccessRequestError::Malformed);
  const auto decoded_body = canonical_b64(body);
  const auto decoded_signature = canonical_b64(signature);
  if (!decoded_body || !decoded_signature) return std::unexpected(AccessRequestError::Malformed);
  if (decoded_body->size() > limits->body || decoded_signature->empty() ||
      decoded_signature->size() > kMaxSignature) {
    return std::unexpected(AccessRequestError::TooLarge);
  }
  // `digest` is still unchecked text here, so this limit also stops an overlong one. A card body
  // of the full 20000 bytes becomes 26667 base64url characters, which leaves room for the other
  // fields below 32768.
  if (to_json().size() > limits->json) return std::unexpected(AccessRequestError::TooLarge);
  const auto digest_now = body_digest(part, *decoded_body);
  if (!digest_now) return std::unexpected(digest_now.error());
  if (codec::hex_encode(*digest_now) != digest) return std::unexpected(AccessRequestError::NotAuthentic);
  return {};
}

std::string SignedBody::to_json() const {
  OrderedJson record = OrderedJson::object();
  record["protocol"] = protocol;
  record["v"] = v;
  record["part"] = part;
  record["body"] = body;
  record["digest"] = digest;
  record["signature"] = signature;
  return json::dump_line(record);
}

// ---- answers ----

Result<Answer> Answer::parse(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 12> kKeys{"protocol", "v",      "part",       "qid",
                                                          "request_id", "asker", "by",         "kind",
                                                          "digest",   "expires_at", "time", "signature"};
  if (bytes.size() > kMaxAnswer) return std::unexpected(AccessRequestError::TooLarge);
  const auto parsed = parse_bounded(bytes, kMaxAnswer);
  if (!parsed) return std::unexpected(AccessRequestError::Malformed);
  // Every key is required; the getters below fail on a missing one.
  json::RecordReader r(*parsed, "answer", kKeys);
  Answer answer;
  answer.protocol = r.text("protocol");
  answer.v = r.u32("v");
  answer.part = r.text("part");
  answer.qid = r.text("qid");
  answer.request_id = r.text("request_id");
  answer.asker = r.text("asker");
  answer.by = r.text("by");
  const auto kind = parse_choice(r.text("kind"));
  answer.digest = r.text("digest");
  answer.expires_at = r.u64("expires_at");
  answer.time = r.u64("time");
  answer.signature = r.text("signature");
  // The getters note a failure in the reader instead of returning it, so no field of `answer` can
  // be relied on before this test.
  if (!r.ok() || !kind) return std::unexpected(AccessRequestError::Malformed);
  answer.kind = *kind;
  return answer;
}

Result<void> Answer::check(const VerifiedCard& verified, std::uint64_t now) const {
  const Card& card = verified.card;
  // `by` is tested for its form only. It is also part of the signed message, so verify() fails if
  // it was changed after signing.
  const bool matches = protocol == kProtocol && v == 1 && part == "answer" && qid == card.qid &&
                       request_id == card.request_id && asker == card.asker.device && digest == verified.digest &&
                       expires_at == card.expires_at && uuid(by) &&
                       std::find(card.valid_answers.begin(), card.valid_answers.end(), kind) !=
                           card.valid_answers.end();
  if (!matches) return std::unexpected(AccessRequestError::NotMatching);
  // The match was settled first, so Stale means an answer to this very card at the wrong time.
  // Both the device's `time` and the local `now` must lie before the expiry.
  const bool timely = time < kExactIntegerLimit && time >= card.created_at && time < card.expires_at &&
                      now < card.expires_at && within_answer_window(time, now);
  if (!timely) return std::unexpected(AccessRequestError::Stale);
  return {};
}

Result<std::vector<std::uint8_t>> Answer::message(const VerifiedCard& verified) const {
  if (!lower_hex_digest(digest)) return std::unexpected(AccessRequestError::Malformed);
  std::vector<std::uint8_t> out;
  append(out, kAnswerLabel);
  // The vault and team IDs come from the stored card, since the answer does not carry them; an
  // answer signed for another vault or team therefore fails verification. The order and encoding
  // of the fields must stay exactly as the device signs them.
  for (std::string_view field : {std::string_view(verified.card.vault_id), std::string_view(verified.card.team_id),
                                 std::string_view(qid), std::string_view(request_id), std::string_view(asker),
                                 std::string_view(by), vault::access_request::choice_text(kind)}) {
    if (auto ok = append_field(out, field); !ok) return std::unexpected(ok.error());
  }
  // lower_hex_digest() has established 64 hex digits, so the decoded value can be used without a
  // test. The 32 raw bytes need no length in front because their size is fixed.
  const auto digest_bytes = codec::hex_decode(digest);
  out.insert(out.end(), digest_bytes->begin(), digest_bytes->end());
  append_be(out, expires_at, 8);
  append_be(out, time, 8);
  return out;
}

Result<void> Answer::verify(const VerifiedCard& card, std::span<const std::uint8_t> public_key,
                            std::uint64_t now) const {
  if (auto ok = check(card, now); !ok) return ok;
  const auto signature_bytes = canonical_b64(signature);
  if (!signature_bytes) return std::unexpected(AccessRequestError::Malformed);
  if (signature_bytes->size() > kMaxSignature) return std::unexpected(AccessRequestError::NotAuthentic);
  const auto signed_message = message(card);
  if (!signed_message) return std::unexpected(signed_message.error());
  // 65 bytes that begin with 4 are the uncompressed form of a P-256 point: the marker, then 32
  // bytes each for x and y. A compressed key is refused.
  if (public_key.size() != 65 || public_key[0] != 4) return std::unexpected(AccessRequestError::NotAuthentic);
  if (!crypto::p256_verify_der(public_key, *signed_message, *signature_bytes)) {
    return std::unexpected(AccessRequestError::NotAuthentic);
  }
  return {};
}

}  // namespace tovrel::questions::access_request

// What travels around a scoped access request answered on another device: the signed body
// in which this computer publishes a card or its receipt, and the device's signed answer with
// the checks that tie it to the stored card. The card and receipt records themselves are
// the vault's (vault/access/access_request_card.hpp) and are reused here under this module's names.
//
// Every operation is a pure function of its arguments; thread-safe. Failures are one
// AccessRequestError kind, never a message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vault/access/access_request_card.hpp"

namespace tovrel::questions::access_request {

using vault::access_request::Agent;
using vault::access_request::Asker;
using vault::access_request::canonical_b64;
using vault::access_request::Card;
using vault::access_request::Choice;
using vault::access_request::Delivery;
using vault::access_request::DeviceKind;
using vault::access_request::display_text;
using vault::access_request::Environment;
using vault::access_request::hosts_valid;
using vault::access_request::HostSource;
using vault::access_request::Item;
using vault::access_request::normal_host;
using vault::access_request::Outcome;
using vault::access_request::Project;
using vault::access_request::read_card;
using vault::access_request::read_receipt;
using vault::access_request::Receipt;
using vault::access_request::ReceiptChoice;
using vault::access_request::ScopeSource;
using vault::access_request::uuid;
using vault::access_request::write_card;
using vault::access_request::write_receipt;

enum class AccessRequestError : std::uint8_t {
  Malformed,     // not the record, not canonical base64url, an unknown part or digest form
  TooLarge,      // a size limit is exceeded
  NotMatching,   // not an answer of this protocol, or not for this card
  NotAuthentic,  // a signature or digest does not verify
  Stale,         // the answer's time lies outside its window
};
std::string_view error_name(AccessRequestError error);

template <class T>
using Result = Expected<T, AccessRequestError>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kProtocol = "tovrel-access-request";
// An answer longer than this is not read.
inline constexpr std::size_t kMaxAnswer = 8192;
// An answer made more than this many seconds before now, or this many after, is stale.
inline constexpr std::uint64_t kAnswerPastWindow = 55;
inline constexpr std::uint64_t kAnswerFutureWindow = 5;

// A card read back from the vault and validated, with the stored text it was read from and
// the stored body digest (64 lower-case hex digits).
struct VerifiedCard {
  Card card;
  std::string text;
  std::string digest;
};

// SHA-256 over the part's label ("card" or "settle"), a zero byte, the body length (u32
// big-endian) and the body.
Result<Digest> body_digest(std::string_view part, std::span<const std::uint8_t> body);
// The part's sign label, a zero byte and the body digest: the message the Mac signs.
Result<std::vector<std::uint8_t>> body_signature_message(std::string_view part, std::span<const std::uint8_t> body);

struct SignedBody {
  std::string protocol{kProtocol};
  std::uint32_t v = 1;
  std::string part;       // "card" or "settle"
  std::string body;       // unpadded base64url
  std::string digest;     // body digest, lower-case hex
  std::string signature;  // unpadded base64url

  // Wraps the body and signature and checks the result's bounds.
  static Result<SignedBody> make(std::string_view part, std::span<const std::uint8_t> body,
                                 std::span<const std::uint8_t> signature);
  // Protocol and part, canonical encodings, the part's size limits, and the digest; the
  // signature itself is not verified here.
  Result<void> check_bounds() const;
  // Compact JSON, keys in field order.
  std::string to_json() const;
};

struct Answer {
  std::string protocol;
  std::uint32_t v = 0;
  std::string part;
  std::string qid;
  std::string request_id;
  std::string asker;  // the asking Mac's device id
  std::string by;     // the answering trusted device's uuid
  Choice kind = Choice::Deny;
  std::string digest;
  std::uint64_t expires_at = 0;
  std::uint64_t time = 0;
  std::string signature;  // canonical unpadded base64url

  // Strict reading of the opened answer, at most 8,192 bytes.
  static Result<Answer> parse(std::span<const std::uint8_t> bytes);
  // Same card, question, request, digest and expiry; a choice the card offers; answered
  // after the card was made, before it expires, within 55 s before and 5 s after now.
  Result<void> check(const VerifiedCard& card, std::uint64_t now) const;
  // The bytes the device signed.
  Result<std::vector<std::uint8_t>> message(const VerifiedCard& card) const;
  // check(), then the DER ECDSA P-256 signature over message() with the 65-byte key.
  Result<void> verify(const VerifiedCard& card, std::span<const std::uint8_t> public_key, std::uint64_t now) const;
};

}  // namespace tovrel::questions::access_request

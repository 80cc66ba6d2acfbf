// The steps of publishing a scoped access request to the owner's other devices: which
// stored requests this binding publishes, the signed and sealed card and receipt, the
// envelope the vault keeps so that a card goes out with the same bytes after a restart,
// opening a device's answer, and the texts and pauses of a failed publication.
//
// Functions over explicit inputs; the ones that take a vault run under the caller's hold
// of the vault slot. No state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot_clock.hpp"
#include "questions/access_request.hpp"
#include "questions/answer.hpp"
#include "questions/client.hpp"
#include "vault/access/access_once.hpp"
#include "vault/device_records/question_keys.hpp"

namespace tovrel::questions::access_worker {

using client::Sealed;
using vault::questions::QuestionKey;

// The role word of the relay member that the steps sign in as.
inline constexpr std::string_view kMember = "member";

// A receipt is cut to this many bytes of JSON before it is signed.
inline constexpr std::size_t kMaxReceipt = 512;
// A card is published only with this many seconds left.
inline constexpr std::uint64_t kLeastLife = 11;
// A sealed answer whose ciphertext decodes to more than this is not opened.
inline constexpr std::size_t kMaxSealedAnswer = 8208;

inline constexpr std::string_view kPublicationFailed = "Review this access request on this computer. Remote publication failed: ";
inline constexpr std::string_view kNotSent =
    "Review this access request on this computer. It could not be sent to your other devices.";
inline constexpr std::string_view kSlotTaken =
    "Review on this computer. Relay capacity is reserved for execution questions and iPhone connection.";
inline constexpr std::string_view kSlotKept =
    "Review on this computer. A prior relay publication still reserves the access slot until settlement or expiry.";
inline constexpr std::string_view kAnswerRefused =
    "An access answer was refused: stale, changed, unauthenticated or already answered.";

// One published card.
struct Attempt {
  Sealed card;
  std::optional<Sealed> settle;
  BootClock::time_point next_try{};
  std::uint64_t answers_after = 0;
  std::uint64_t posts = 0;
  std::uint64_t expires_at = 0;
  bool posted = false;
  bool settled = false;
  bool holds_slot = false;
};

// Who publishes now: the vault's sync id, the questions team, this computer's uuid and relay id.
struct Publisher {
  std::string vault_id;
  std::string team_id;
  std::string device_uuid;
  std::uint64_t relay_device_id = 0;
};

// Whether the card was made for this publisher.
bool names_publisher(const access_request::Card& card, const Publisher& publisher);

// The body signed as `part` ("card" or "settle"), wrapped and sealed under `label`.
std::optional<Sealed> seal_signed(std::string_view part, std::string_view body, const answer::AnswerSigner& signer,
                                  const QuestionKey& key, std::string_view label);
// The card, as the vault stores it, for the team's members.
std::optional<Sealed> seal_card(const access_request::Card& card, const answer::AnswerSigner& signer,
                                const QuestionKey& key);
// The receipt JSON, its device name shortened until it fits 512 bytes; none when it
// cannot be made to fit.
std::optional<std::string> fitted_receipt(access_request::Receipt receipt);
// The receipt as the settle body of the card's question.
std::optional<Sealed> seal_receipt(const access_request::Card& card, const access_request::Receipt& receipt,
                                   const answer::AnswerSigner& signer, const QuestionKey& key);

// The stored envelope: a JSON array of key id, nonce and ciphertext.
std::vector<std::uint8_t> envelope_bytes(const Sealed& sealed);
std::optional<Sealed> read_envelope(std::span<const std::uint8_t> bytes);

// The device's answer to the card, opened and read; none when it is not for this card's
// key, too long, does not open or does not parse.
std::optional<access_request::Answer> open_answer(const access_request::Card& card, const QuestionKey& key,
                                                  const client::AnswerRecord& record);

// The pause before the next publication try after a failure at try number `posts`.
std::chrono::seconds publication_pause(const client::QuestionsError& error, std::uint64_t posts);
// The text that tells the owner to review the request here, naming the failure.
std::string publication_failed(const client::QuestionsError& error);

}  // namespace tovrel::questions::access_worker

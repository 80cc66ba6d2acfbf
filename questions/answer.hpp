// This computer's share of owner questions asked on several devices: opening a question that
// another computer asked (find the key, open the sealed card, check it against the relay's record,
// rebuild the waiting run and find the asker among the vault's trusted devices), answering
// it from this computer after a fresh owner check, and turning a verified answer from another
// device into the owner action that applies it to the waiting run.
//
// The owner-question workers and the desktop controller, which are not built yet, reach these.
// No state is kept between calls; any thread may call. answer_from_mac blocks on the relay
// call and runs off the window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot_clock.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "questions/approval_records/records.hpp"
#include "questions/card.hpp"
#include "questions/choice.hpp"
#include "questions/client.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::answer {

using broker::approvals::PendingRun;
using broker::approvals::owner_auth::OwnerAction;
using client::AnswerReceipt;
using client::QuestionRecord;
using client::QuestionsClient;
using client::QuestionsError;
using envelope::Choice;
using vault::TrustedDevice;
using vault::questions::QuestionKey;

// A proof older than this no longer stands for an answer, this exact age included.
inline constexpr auto kProofFreshness = std::chrono::seconds(60);

// A question of another computer that this computer opened.
struct OpenedQuestion {
  QuestionRecord record;
  std::string team_id;  // the questions team it came through; it enters every label
  envelope::Card card;
  PendingRun run;
  TrustedDevice asker;
};

enum class OpenFailure : std::uint8_t { NoKey, Unsupported, Unreadable, Expired };

struct PreparedAnswer {
  std::string qid;
  std::string by;  // this computer's trusted-device uuid
  std::string digest;
  std::string text;  // the signed answer text
  Choice choice;
  std::uint64_t time = 0;
};

struct AnswerError {
  struct NotOffered {};
  struct CannotSend {};
  struct OwnerCheckNeeded {};
  struct SigningFailed {};
  struct AlreadyAnswered {};
  struct Expired {};
  struct NotRouted {};
  struct TooManyAnswers {};
  struct NoLongerWaiting {};
  struct RelayFailed {
    QuestionsError error;
  };
  std::variant<NotOffered, CannotSend, OwnerCheckNeeded, SigningFailed, AlreadyAnswered, Expired, NotRouted,
               TooManyAnswers, NoLongerWaiting, RelayFailed>
      value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // The sentence the owner sees.
  std::string message() const;
};

template <class T>
using Answered = std::expected<T, AnswerError>;

// What answering reads of an owner proof: the confirmed action, when the check was made,
// the vault epoch it was made under, and the hooks that tell whether its reuse-window proof
// and its owner window's generation still hold (absent when the proof has none).
struct AnswerProof {
  OwnerAction action;
  BootClock::time_point issued_at{};
  std::array<std::uint8_t, 32> epoch{};
  std::function<bool()> window_proof_valid;
  std::function<bool()> window_generation_current;
};

// Signs answer texts with the key of the questions-team member. Both a device key and an
// account key may stand behind it; whichever does, it must sign the answer label
// "tovrel-question-answer-v1", or such a member could never answer.
class AnswerSigner {
 public:
  virtual ~AnswerSigner() = default;
  virtual Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const = 0;
};

// The member's own P-256 device key: ECDSA with SHA-256, DER-encoded.
class DeviceKeySigner final : public AnswerSigner {
 public:
  explicit DeviceKeySigner(crypto::P256Key key) : key_(std::move(key)) {}
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override;

 private:
  crypto::P256Key key_;
};

// The first key whose key id is `key_id`.
const QuestionKey* key_named(std::span<const QuestionKey> keys, std::string_view key_id);

// Opens the record's card with the key of its key id under the card label of `team_id`,
// reads it, checks it against the record, rebuilds its run, checks the run's digest and
// finds its asker among `devices`; Expired once now reaches the record's expiry.
std::expected<OpenedQuestion, OpenFailure> open_question(const QuestionRecord& record, std::string_view team_id,
                                                         std::span<const QuestionKey> keys,
                                                         std::span<const TrustedDevice> devices, std::uint64_t now);

// The choice checked against the run's question and its answer text.
Answered<PreparedAnswer> prepare_answer(const OpenedQuestion& question, std::string_view by, const Choice& choice,
                                        std::uint64_t time);

// The answer body, sealed under the answer label of this computer's relay device id; none when
// the body is too long or no nonce could be drawn.
std::optional<envelope::Sealed> seal_answer(const PreparedAnswer& prepared, std::span<const std::uint8_t> signature,
                                            const QuestionKey& key, std::string_view team_id,
                                            std::uint64_t device_id);

// Seals the signed answer and posts it; the relay's refusals for a settled, expired,
// unrouted or over-answered question become their own errors.
Answered<AnswerReceipt> send_answer(const QuestionsClient& client, const OpenedQuestion& question,
                                    const PreparedAnswer& prepared, std::span<const std::uint8_t> signature,
                                    std::span<const QuestionKey> keys);

// Prepares the answer, requires a fresh owner check for the answers that allow something,
// signs the answer text and sends it. The proof is used up either way.
Answered<AnswerReceipt> answer_from_mac(const QuestionsClient& client, const AnswerSigner& signer,
                                        const OpenedQuestion& question, std::string_view by, const Choice& choice,
                                        std::uint64_t time, std::span<const QuestionKey> keys,
                                        std::optional<AnswerProof> proof, const std::array<std::uint8_t, 32>& epoch);

// An answer from another device, opened and read on the asking Mac.
struct ReceivedAnswer {
  envelope::AnswerBody body;
  Choice choice;
  TrustedDevice device;  // the answering device, as this vault knows it
  std::vector<std::uint8_t> signature;
};

// Opens an answer to question `qid` under the answer label of the record's device, reads its
// body and checks that it answers this question and digest with a choice the run's question
// offers, from a trusted device of this vault whose relay id in the team (if it has one) is
// the record's. The signature over answer_string is the owner checks' to verify.
std::optional<ReceivedAnswer> read_answer(const client::AnswerRecord& record, std::string_view team_id,
                                          std::string_view qid, std::string_view digest, const PendingRun& run,
                                          std::span<const QuestionKey> keys, std::span<const TrustedDevice> devices);

// The action the choice asks for on this run: a copy of the run for the approvals, its
// project for the project-wide ones, the item for a correction to development. None for a
// denial, for the agent-wide answers, for a correction to production, and for a project
// answer when the run has no project. Whether the question offered the choice is
// Choice::valid_for's concern, not this one's.
std::optional<OwnerAction> local_action(const PendingRun& run, const Choice& choice);

// The action the owner confirms on this computer to answer another computer's question: the local
// action boxed with the question id and the asking Mac's name.
std::optional<OwnerAction> remote_owner_action(const OpenedQuestion& question, const Choice& choice);

// Whether the choice allows something and so needs a fresh owner check.
bool needs_owner_check(const Choice& choice);

}  // namespace tovrel::questions::answer

// The owner's answer to a waiting run asked on another device: the closed set of choices,
// the sealed answer and settle records that carry them, and the text that the answering
// device signs. The asking Mac reads a body, turns it into a choice, checks that the run's
// question offered it and rebuilds the signed text to verify the signature.
//
// Everything here is pure: no I/O, no clock, no shared state; safe from any thread. Every
// reader and converter gives a value or nothing, never a reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "questions/approval_records/records.hpp"
#include "vault/records_usage/stored_action_kind.hpp"

namespace tovrel::questions::envelope {

using broker::approvals::QuestionInfo;
using vault::ActionKind;

// Bodies above these sizes are neither written nor read.
inline constexpr std::size_t kMaxAnswerBody = 8192;
inline constexpr std::size_t kMaxSettleBody = 1024;

// The environment an answer gives an item whose environment was not yet confirmed.
enum class RemoteEnvironment : std::uint8_t { Development = 0, Production = 1 };
std::string_view environment_text(RemoteEnvironment environment);

// The alternatives in their wire order.
namespace choice {
struct Approve {
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct ApproveAsDevelopment {
  friend bool operator==(const ApproveAsDevelopment&, const ApproveAsDevelopment&) = default;
};
struct ApproveAsProduction {
  friend bool operator==(const ApproveAsProduction&, const ApproveAsProduction&) = default;
};
struct DenyWithComment {
  std::string comment;
  friend bool operator==(const DenyWithComment&, const DenyWithComment&) = default;
};
struct ApproveOnce {
  friend bool operator==(const ApproveOnce&, const ApproveOnce&) = default;
};
struct ApproveInProject {
  ActionKind action = ActionKind::Read;
  std::string project_key;
  friend bool operator==(const ApproveInProject&, const ApproveInProject&) = default;
};
struct AllowProduction {
  ActionKind action = ActionKind::Read;
  std::string project_key;
  friend bool operator==(const AllowProduction&, const AllowProduction&) = default;
};
struct CorrectEnvironment {
  RemoteEnvironment environment = RemoteEnvironment::Development;
  std::uint64_t item_id = 0;
  friend bool operator==(const CorrectEnvironment&, const CorrectEnvironment&) = default;
};
struct Deny {
  friend bool operator==(const Deny&, const Deny&) = default;
};
struct NeverForAgent {
  friend bool operator==(const NeverForAgent&, const NeverForAgent&) = default;
};
struct AlwaysAskForAgent {
  friend bool operator==(const AlwaysAskForAgent&, const AlwaysAskForAgent&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
}  // namespace choice

using ChoiceVariant =
    std::variant<choice::Approve, choice::ApproveAsDevelopment, choice::ApproveAsProduction, choice::DenyWithComment,
                 choice::ApproveOnce, choice::ApproveInProject, choice::AllowProduction, choice::CorrectEnvironment,
                 choice::Deny, choice::NeverForAgent, choice::AlwaysAskForAgent, choice::Disconnect>;

struct AnswerBody;

struct Choice {
  ChoiceVariant value;

  Choice() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Choice> && std::is_constructible_v<ChoiceVariant, T &&>)
  Choice(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }

  // The wire name: "approve", "deny_with_comment", "correct_environment", ...
  std::string_view kind() const;
  // 1 for a correction to production, 0 for every other choice.
  std::uint8_t flag() const;
  // The one-line form that enters the signed answer text; none for a comment that is not
  // already in refusal form, or for a line holding a control character.
  std::optional<std::string> line() const;
  // The choice a received body names; none when a field does not belong to its kind.
  static std::optional<Choice> from_body(const AnswerBody& body);
  // Whether the run's question offered this choice.
  bool valid_for(const QuestionInfo& question) const;

  friend bool operator==(const Choice&, const Choice&) = default;
};

// The plain answers (without payload) a question allows, as wire names: "deny",
// "deny_with_comment", then the two classifying approvals when an item is unconfirmed,
// then "approve" unless exactly one item is unconfirmed.
std::vector<std::string_view> allowed_answer_kinds(const QuestionInfo& question);

// The text the answering device signs: seven lines ("tovrel-question-answer-v1", device,
// team, qid, choice line, digest, time). None when the choice has no line or a field is
// empty or holds a control character.
std::optional<std::string> answer_string(std::string_view device, std::string_view team_id, std::string_view qid,
                                         const Choice& choice, std::string_view digest, std::uint64_t time);

// The sealed record of one answer.
struct AnswerBody {
  std::uint32_t v = 1;
  std::string qid;
  std::string by;  // the answering device's trusted-device uuid
  std::string kind;
  std::optional<std::string> comment;
  std::optional<std::string> action;
  std::optional<std::string> project_key;
  std::optional<std::string> item_id;
  std::optional<std::string> environment;
  std::string digest;
  std::uint64_t time = 0;
  std::string signature;  // unpadded base64url

  static AnswerBody make(std::string qid, std::string by, const Choice& choice, std::string digest,
                         std::uint64_t time, std::span<const std::uint8_t> signature);
  // Compact JSON in field order, absent fields left out; none above 8,192 bytes.
  std::optional<SecretBytes> to_plaintext() const;
  // Strict: exactly these keys, none repeated, "v" 1, at most 8,192 bytes.
  static std::optional<AnswerBody> parse(std::span<const std::uint8_t> bytes);
  friend bool operator==(const AnswerBody&, const AnswerBody&) = default;
};

// The record that closes a question.
struct SettleBody {
  std::uint32_t v = 1;
  std::string qid;
  std::string outcome;  // "approved", "denied", "timed_out", "invalidated", "replaced"
  std::optional<std::string> answered_by;
  std::optional<std::string> device_name;
  std::optional<std::string> device_kind;
  std::optional<std::string> kind;
  std::uint64_t at = 0;
  std::optional<std::string> replaced_by;

  // Compact JSON; the four optional answer fields as null, "replaced_by" only when set;
  // none above 1,024 bytes.
  std::optional<SecretBytes> to_plaintext() const;
};

}  // namespace tovrel::questions::envelope

// The question card: the plaintext of an owner question that leaves this computer. It describes
// a run that waits in the approval queue with everything the owner's other device needs to
// show and answer it. The asking side turns a waiting run into a card, writes it and seals
// it under the card label; a reader opens it, reads it back strictly and rebuilds the
// waiting run so that the same approval code can show and settle it.
//
// Pure; thread-safe. Readers give a value or nothing, never a reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "questions/approval_records/records.hpp"
#include "questions/choice.hpp"

namespace tovrel::questions::envelope {

using broker::approvals::PendingRun;

// Bounds shared by writing and reading.
inline constexpr std::size_t kMaxCard = 32768;
inline constexpr std::size_t kMaxCommandWords = 256;
inline constexpr std::size_t kMaxEnvNames = 64;
inline constexpr std::size_t kMaxCardItems = 64;  // item ids and items alike
inline constexpr std::size_t kMaxValidAnswers = 16;

struct CardAsker {
  std::string device;  // the asking Mac's trusted-device id
  std::string name;
  friend bool operator==(const CardAsker&, const CardAsker&) = default;
};

struct CardRemember {
  std::string pattern;
  std::uint32_t approvals = 0;
  std::uint32_t needed = 0;
  friend bool operator==(const CardRemember&, const CardRemember&) = default;
};

struct CardRun {
  std::string id;  // canonical decimal
  std::string agent;
  std::vector<std::string> command;
  std::string cwd;
  std::vector<std::string> env_names;
  std::string purpose;
  std::string risk;
  std::string user_request;
  std::string request_source;
  std::string agent_request;
  std::optional<CardRemember> remember;  // written as null when absent
  friend bool operator==(const CardRun&, const CardRun&) = default;
};

struct CardItem {
  std::string item_id;  // canonical decimal
  std::string name;
  bool production = false;
  bool unconfirmed = false;
  bool always_ask = false;
  friend bool operator==(const CardItem&, const CardItem&) = default;
};

struct CardProject {
  std::string key;
  std::string label;
  friend bool operator==(const CardProject&, const CardProject&) = default;
};

struct CardQuestion {
  std::string id;  // canonical decimal
  std::vector<std::string> item_ids;
  std::vector<CardItem> items;
  std::optional<CardProject> project;  // written as null when absent
  std::string action;                  // "read", "change", "deploy", "delete"
  bool production = false;
  std::string why;
  std::vector<std::string> valid_answers;  // answer-kind texts
  friend bool operator==(const CardQuestion&, const CardQuestion&) = default;
};

struct OwnerPrompt {
  std::string agent_stated_task;
  std::string purpose;
  std::string task_provenance;
  std::string reason_headline;
  bool environment_known = false;
  std::vector<std::string> allowed_answer_kinds;
  friend bool operator==(const OwnerPrompt&, const OwnerPrompt&) = default;
};

struct Card {
  std::uint32_t v = 1;  // readers take 1 and 2
  std::string qid;
  CardAsker asker;
  std::uint64_t created_at = 0;
  CardRun run;
  CardQuestion question;
  std::string digest;  // the run's question digest, 64 lower-case hex digits
  std::optional<OwnerPrompt> owner_prompt;  // left out when absent

  // A version-1 card of the run; never fails. Limits are tested when it is written.
  static Card from_run(std::string qid, std::string asker_device, std::string asker_name, std::uint64_t created_at,
                       const PendingRun& run);
  // Compact JSON in a wiped buffer; none over a list limit or over 32,768 bytes.
  std::optional<SecretBytes> to_plaintext() const;
  // Strict: exactly the listed keys, none repeated, exact types, lists within their limits.
  static std::optional<Card> parse(std::span<const std::uint8_t> bytes);
  // The waiting run the card describes, its project's folder taken from "cwd"; none when a
  // number is not canonical, the items do not match their ids, an answer kind is unknown or
  // repeated, or the action is unknown. The version, qid, asker, time, digest and prompt
  // are the reader's to check.
  std::optional<PendingRun> to_run() const;

  friend bool operator==(const Card&, const Card&) = default;
};

}  // namespace tovrel::questions::envelope

// These records, with the owner actions and texts beside them, live in questions/ below the
// broker, so that the broker, the owner questions and the companion share them one way.
// The records of owner questions: the waiting run as the owner sees it, its question, the
// offers that let an answer reach beyond one run, and the owner's choices. Plain values,
// copied whole. Their equality decides whether a later call joins a waiting question and
// whether an owner's answer still matches the request, so it is stated per record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "questions/approval_records/project.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/records_usage/stored_action_kind.hpp"

namespace tovrel::broker::approvals {

using project::Project;

using vault::ActionKind;
using vault::agents::Declaration;

struct RememberOffer {
  std::string pattern;
  std::uint32_t approvals = 0;  // approvals the pattern has
  std::uint32_t needed = 0;     // approvals it needs
  friend bool operator==(const RememberOffer&, const RememberOffer&) = default;
};

struct QuestionItem {
  std::uint64_t id = 0;
  std::string name;
  bool production = false;
  bool unconfirmed = false;  // the owner has not confirmed the item's environment
  bool always_ask = false;
  friend bool operator==(const QuestionItem&, const QuestionItem&) = default;
};

// An answer that a question allows. Two of them carry the action kind they are for.
struct AnswerKind {
  enum class Tag : std::uint8_t {
    Once = 0,
    InProject = 1,
    Production = 2,
    NeverForAgent = 3,
    AlwaysAskForAgent = 4,
    Disconnect = 5,
    CorrectEnvironment = 6,
  };
  Tag tag = Tag::Once;
  ActionKind action = ActionKind::Read;  // meaningful for InProject and Production only

  static AnswerKind in_project(ActionKind kind) { return {Tag::InProject, kind}; }
  static AnswerKind production(ActionKind kind) { return {Tag::Production, kind}; }

  // The written form on question cards: "once", "in_project:read", "never_for_agent", ...
  std::string text() const;
  static std::optional<AnswerKind> parse(std::string_view text);

  friend bool operator==(const AnswerKind& a, const AnswerKind& b) {
    const bool carries = a.tag == Tag::InProject || a.tag == Tag::Production;
    return a.tag == b.tag && (!carries || a.action == b.action);
  }
};

struct QuestionInfo {
  std::uint64_t id = 0;  // set by the queue
  std::vector<std::uint64_t> item_ids;
  std::optional<Project> project;
  std::vector<QuestionItem> items;
  ActionKind action = ActionKind::Read;
  bool production = false;
  std::string why;
  std::vector<AnswerKind> valid_answers;
  std::uint8_t headline = 0;  // the headline reason code of the decision that asks the owner, 0 to 23
  friend bool operator==(const QuestionInfo&, const QuestionInfo&) = default;
};

// One waiting run.
struct PendingRun {
  std::uint64_t id = 0;  // question id, set by the queue
  std::string agent;     // the agent's name
  std::vector<std::string> command;
  std::string cwd;
  std::vector<std::string> env_names;
  std::string purpose;
  std::string risk;
  std::string user_request;
  std::string request_source;
  std::string agent_request;
  std::optional<RememberOffer> remember;
  QuestionInfo question;
  // A secret value the vault holds was found in the command or its texts, which show it
  // masked.
  bool carries_secret = false;
  friend bool operator==(const PendingRun&, const PendingRun&) = default;
};

// The run with the fields that do not decide joining cleared: its ids, risk, remember
// offer, the question's explanation and headline. Runs that differ only there are the same.
PendingRun baseline_copy(const PendingRun& run);

struct FirstUseItem {
  std::uint64_t item_id = 0;
  std::string name;
  std::optional<Declaration> existing;  // none for a credential without a declaration
  friend bool operator==(const FirstUseItem&, const FirstUseItem&) = default;
};

// An offer to grant credentials in a folder for all agents.
struct FirstUseOffer {
  std::string folder;
  std::vector<FirstUseItem> items;
  std::uint8_t setting = 0;  // carried and compared, not interpreted here
  friend bool operator==(const FirstUseOffer&, const FirstUseOffer&) = default;
};

// Carried unchanged with a first-use declaration.
struct FirstUseExtra {
  std::vector<std::uint8_t> codes;
  std::optional<std::string> text;
  std::array<std::uint8_t, 4> settings{};
  friend bool operator==(const FirstUseExtra&, const FirstUseExtra&) = default;
};

// The owner's declaration for one new credential.
struct FirstUseDeclaration {
  Declaration declaration;
  std::optional<std::string> provider;
  std::optional<FirstUseExtra> extra;
  std::uint64_t item_id = 0;
  friend bool operator==(const FirstUseDeclaration&, const FirstUseDeclaration&) = default;
};

// The owner's confirmation of one item's classification with a model-evaluation approval.
struct EvaluationConfirmation {
  std::uint64_t item_id = 0;
  std::int64_t revision = 0;
  std::uint8_t environment = 0;
  std::uint8_t risk = 0;
  std::vector<std::string> hosts;
  friend bool operator==(const EvaluationConfirmation&, const EvaluationConfirmation&) = default;
};

struct EvaluationItem {
  std::string name;
  EvaluationConfirmation confirmation;  // as the run's decision proposes it
  friend bool operator==(const EvaluationItem&, const EvaluationItem&) = default;
};

// An offer to let the bouncer model decide future runs of this kind.
struct EvaluationOffer {
  std::uint64_t agent = 0;
  Project project;
  ActionKind action = ActionKind::Read;
  std::vector<EvaluationItem> items;
  std::optional<std::string> command_binding;
  friend bool operator==(const EvaluationOffer&, const EvaluationOffer&) = default;
};

// ---- choices made by an answer ----

struct GrantChoice {
  std::string folder;
  std::vector<FirstUseDeclaration> declarations;
  friend bool operator==(const GrantChoice&, const GrantChoice&) = default;
};

struct ProjectChoice {
  Project project;
  bool production = false;
  ActionKind action = ActionKind::Read;
  friend bool operator==(const ProjectChoice&, const ProjectChoice&) = default;
};

struct EvaluationChoice {
  EvaluationOffer offer;
  std::vector<EvaluationConfirmation> confirmations;
  friend bool operator==(const EvaluationChoice&, const EvaluationChoice&) = default;
};

}  // namespace tovrel::broker::approvals

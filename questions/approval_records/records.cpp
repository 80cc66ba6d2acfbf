/*
 * Converts an allowed answer to its written form and back, and reduces a waiting run to the fields
 * that decide sameness. Writing and reading share the two prefixes but spell the plain words
 * separately, so a changed word must change in both.
 */
#include "questions/approval_records/records.hpp"

namespace tovrel::broker::approvals {
namespace {

constexpr std::string_view kInProject = "in_project:";
constexpr std::string_view kProduction = "production:";

}  // namespace

std::string AnswerKind::text() const {
  switch (tag) {
    case Tag::Once: return "once";
    case Tag::InProject: return std::string(kInProject) + std::string(vault::action_kind_text(action));
    case Tag::Production: return std::string(kProduction) + std::string(vault::action_kind_text(action));
    case Tag::NeverForAgent: return "never_for_agent";
    case Tag::AlwaysAskForAgent: return "always_ask_for_agent";
    case Tag::Disconnect: return "disconnect";
    case Tag::CorrectEnvironment: return "correct_environment";
  }
  // Reached only if the tag holds a value outside the enumerators.
  return "once";
}

std::optional<AnswerKind> AnswerKind::parse(std::string_view text) {
  for (auto [prefix, tag] : {std::pair{kInProject, Tag::InProject}, std::pair{kProduction, Tag::Production}}) {
    // A matching prefix settles the result: an unknown kind after it gives none. A bare
    // "in_project" lacks the colon, matches nothing and gives none too.
    if (text.starts_with(prefix)) {
      const auto kind = vault::parse_action_kind(text.substr(prefix.size()));
      if (!kind) return std::nullopt;
      return AnswerKind{tag, *kind};
    }
  }
  if (text == "once") return AnswerKind{Tag::Once};
  if (text == "never_for_agent") return AnswerKind{Tag::NeverForAgent};
  if (text == "always_ask_for_agent") return AnswerKind{Tag::AlwaysAskForAgent};
  if (text == "disconnect") return AnswerKind{Tag::Disconnect};
  if (text == "correct_environment") return AnswerKind{Tag::CorrectEnvironment};
  return std::nullopt;
}

PendingRun baseline_copy(const PendingRun& run) {
  // The caller's run stays untouched. Whatever is not reset below still counts, carries_secret
  // included.
  PendingRun copy = run;
  copy.id = 0;
  copy.question.id = 0;
  copy.risk.clear();
  copy.remember.reset();
  copy.question.why.clear();
  copy.question.headline = 0;
  return copy;
}

}  // namespace tovrel::broker::approvals

// The suggestion detail: the question, the facts that led to it, the note and the answers.
#include <imgui.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "owner/store_session/declarations.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

using vault::agents::Environment;
using vault::agent_items::Correction;
using vault::agent_items::CorrectionKind;

// The index is the numeric value of Environment: class_of casts it one way and the labels and
// notes index with it the other way. Both arrays must keep the order of that enum.
constexpr std::array<std::string_view, 4> kClassWords = {"local", "development", "staging", "production"};
constexpr std::array<std::string_view, 4> kClassLabels = {"Local", "Development", "Staging", "Production"};

// Matches the lower-case stored word exactly; "Production" or an unknown word gives nothing, and
// callers must handle that.
std::optional<Environment> class_of(std::string_view word) {
  for (std::size_t i = 0; i < kClassWords.size(); ++i) {
    if (kClassWords[i] == word) return static_cast<Environment>(i);
  }
  return std::nullopt;
}

// The rank is the place in this list, so "uses" is 0. Keys not in it all get 8 and sort after the
// known ones.
int fact_rank(std::string_view key) {
  static constexpr std::array<std::string_view, 8> order = {"uses", "project_label", "project_key", "hosts",
                                                            "provider", "agents", "signal", "raised_from"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == key) return static_cast<int>(i);
  }
  return 8;
}

// Strings are returned without their JSON quotes; numbers, null and nested values come out as JSON
// text, so 3 gives "3".
std::string item_text(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "Yes" : "No";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The noun that ends the title's question, as in "Is Billing a production database?". Kinds
// without a case of their own read as "credential".
std::string_view kind_noun(vault::CredentialKind kind) {
  switch (kind) {
    case vault::CredentialKind::ApiKey:
    case vault::CredentialKind::SshKey: return "key";
    case vault::CredentialKind::Database: return "database";
    default: return "credential";
  }
}

}  // namespace

// Known keys have fixed labels. Any other key is made readable, so a new fact still gets a row:
// "last_seen" becomes "Last seen".
std::string fact_label(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> labels = {{
      {"uses", "Uses"}, {"project_label", "Project"}, {"project_key", "Folder"}, {"hosts", "Sends to"},
      {"provider", "Provider"}, {"agents", "Agents"}, {"signal", "Seen"}, {"raised_from", "Before"},
  }};
  for (const auto& [k, l] : labels) {
    if (k == key) return std::string(l);
  }
  std::string words(key);
  std::replace(words.begin(), words.end(), '_', ' ');
  if (words.empty()) return words;
  // Finds the end of the first UTF-8 character by passing over continuation bytes, which start
  // with the bits 10. Upper-casing then gets a whole character and not the first byte of a longer
  // one.
  std::size_t first = 1;
  while (first < words.size() && (static_cast<unsigned char>(words[first]) & 0xC0) == 0x80) ++first;
  return text::to_upper(words.substr(0, first)) + words.substr(first);
}

std::string fact_value(std::string_view key, const nlohmann::json& value) {
  // Hosts read as a limit: two of them give "only a, b". An empty list gives an empty text, since
  // "only" with nothing after it would make no sense.
  if (key == "hosts" && value.is_array()) {
    if (value.empty()) return {};
    std::string joined;
    for (const auto& h : value) joined += (joined.empty() ? "" : ", ") + item_text(h);
    return fmt::format("only {}", joined);
  }
  if (key == "provider" && value.is_string()) {
    const auto id = value.get<std::string>();
    // Falls back to the raw id when the catalog has no such provider.
    if (const auto* p = vault::providers::find(id)) return p->label;
    return id;
  }
  if (key == "project_key" && value.is_string()) return broker::approvals::shown_path(value.get<std::string>(), 80);
  // Covers arrays under any other key. The flag, not an empty `joined`, decides about the comma,
  // so a first item with empty text is still separated from the next.
  if (value.is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& v : value) {
      joined += (first ? "" : ", ") + item_text(v);
      first = false;
    }
    return joined;
  }
  return item_text(value);
}

// Turns the stored facts into labelled rows. Null gives no rows, and a value that is not an object
// is shown whole as one "Facts" row, so nothing below has to deal with odd shapes.
std::vector<FactRow> fact_rows(const nlohmann::json& facts) {
  if (facts.is_null()) return {};
  if (!facts.is_object()) return {{"Facts", facts.dump()}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : facts.items()) {
    // These two keys are left out of the rows shown to the user.
    if (k != "applied" && k != "previous_environment") keys.push_back(k);
  }
  // Known facts come in their fixed order, the rest by name, because those share rank 8: "zone",
  // "hosts", "age" becomes "hosts", "age", "zone".
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    const int ra = fact_rank(a), rb = fact_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<FactRow> rows;
  for (const auto& k : keys) {
    const auto& v = facts.at(k);
    if (!v.is_null()) rows.emplace_back(fact_label(k), fact_value(k, v));
  }
  return rows;
}

// Gives the class a credential had before it was raised, and nothing when the fact is absent, not
// a string or not one of the four class words.
std::optional<Environment> raised_from(const Correction& correction) {
  if (!correction.facts.is_object()) return std::nullopt;
  const auto it = correction.facts.find("raised_from");
  if (it == correction.facts.end() || !it->is_string()) return std::nullopt;
  return class_of(it->get<std::string>());
}

// Says what holds until the user answers. The project case must come first, as `proposed` is then
// a project name and not a class word.
std::string suggestion_note(const Correction& correction) {
  if (correction.kind == CorrectionKind::Project) {
    return fmt::format("With the project {}, a use in another project asks you.", correction.proposed);
  }
  if (correction.proposed == "production") {
    if (auto before = raised_from(correction)) {
      return fmt::format("Tovrel treats it as production until you answer. Ignore makes it {} again.",
                         kClassWords[static_cast<std::size_t>(*before)]);
    }
    return "Production makes the bouncer more careful with it.";
  }
  return "Until you answer, the bouncer treats it as production and asks more often.";
}

// Builds the answer buttons, the proposed one first. A proposal of production is paired with the
// class before it, or development if that is unknown; any other class is paired with production.
// "staging" gives Staging and Production. An unknown class word gives no answers.
std::vector<std::pair<std::string, SuggestionAnswer>> suggestion_answers(const Correction& correction) {
  const auto label = [](Environment e) {
    // An answer from 0 to 3 is the class itself; answer_meaning casts it back, so those values
    // must stay in step with Environment.
    return std::pair(std::string(kClassLabels[static_cast<std::size_t>(e)]), static_cast<SuggestionAnswer>(e));
  };
  if (correction.kind == CorrectionKind::Project) {
    return {{fmt::format("Only in {}", short_text(correction.proposed)), kOnlyInProject}};
  }
  const auto proposed = class_of(correction.proposed);
  if (!proposed) return {};
  if (*proposed == Environment::Production) {
    return {label(Environment::Production), label(raised_from(correction).value_or(Environment::Development))};
  }
  return {label(*proposed), label(Environment::Production)};
}

// Splits an answer into whether the suggestion is rejected and which class the user named instead.
// For a proposal of "staging", Staging accepts it with no class, while Production rejects it and
// names production.
std::pair<bool, std::optional<Environment>> answer_meaning(const Correction& correction, SuggestionAnswer answer) {
  if (answer == kIgnore) return {true, std::nullopt};
  if (answer == kOnlyInProject) return {false, std::nullopt};
  // The special answers are dealt with above, so any value left beyond 3 is no class. It counts as
  // a plain rejection and never reaches the cast below.
  if (answer > 3) return {true, std::nullopt};
  const auto named = static_cast<Environment>(answer);
  if (correction.kind == CorrectionKind::Environment && class_of(correction.proposed) == named) {
    return {false, std::nullopt};
  }
  return {true, named};
}

// Draws the facts and the note in a scrolling child with the answer bar below it. A pressed answer
// either goes on to the owner check or is applied at once.
void suggestion_detail(AppHost& app, const owner::owner_store::Suggestion& suggestion) {
  const Correction& c = suggestion.correction;
  const auto& item = suggestion.item;
  const std::vector<std::pair<std::string, SuggestionAnswer>> answers = suggestion_answers(c);
  std::vector<std::string> needing;
  // Collects the labels of those answers that need an owner check, so the bar can say so before a
  // press. The same question is asked again for the pressed answer.
  for (const auto& [label, a] : answers) {
    const auto [reject, named] = answer_meaning(c, a);
    if (app.session().answer_needs_check(c.id, reject, named)) needing.push_back(label);
  }
  // Ignore is not among the listed answers, so it is asked about separately, as a rejection
  // without a class.
  if (app.session().answer_needs_check(c.id, true, std::nullopt)) needing.push_back("Ignore");
  std::optional<SuggestionAnswer> chosen;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float bar_h = 64;
  const float avail_h = ImGui::GetContentRegionAvail().y;
  // The height leaves 64 for the bar but is at least 80; the correction's id keeps the scroll
  // position of each suggestion apart.
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("suggestion", static_cast<std::uint64_t>(c.id))),
                    ImVec2(0, std::max(80.0f, avail_h - bar_h)), false);
  kit::space(6);
  body_banners();
  const std::string title = c.kind == CorrectionKind::Project
                                ? fmt::format("Limit {} to {}?", item.name, c.proposed)
                                : fmt::format("Is {} a {} {}?", item.name, c.proposed, kind_noun(item.kind));
  detail_header(item_tile(app, item.id, item.name), title, [] {
    kit::label(kit::text("Tovrel noticed this from how agents use it.", kit::Type::Body).color(kGrey));
  });
  const auto rows = fact_rows(c.facts);
  if (!rows.empty()) {
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      for (const auto& [l, v] : rows) s.labeled(l, kit::text(v, kit::Type::Body).color(kGrey));
    });
    // The negative space draws the note closer to the section above it.
    kit::space(-18);
  }
  kit::space(6);
  kit::paragraph(suggestion_note(c), kit::Type::Callout, kGrey);
  ImGui::EndChild();
  (void)start;
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("suggestion-bar", static_cast<std::uint64_t>(c.id))), ImVec2(0, 0),
                    false);
  suggestion_bar(answers, check_caption(needing), chosen);
  ImGui::EndChild();
  if (!chosen) return;
  const auto [reject, named] = answer_meaning(c, *chosen);
  // The class the credential ends up with: for Ignore the one that follows from a rejection, else
  // the class the user named, else the one that follows from accepting.
  const std::optional<Environment> result =
      *chosen == kIgnore ? owner::owner_store::suggestion_environment(c, true)
      : named            ? named
                         : owner::owner_store::suggestion_environment(c, false);
  // Nothing is applied here when a check is needed: the answer goes along in the request, together
  // with the resulting class. Without a resulting class the answer takes the direct path below.
  if (app.session().answer_needs_check(c.id, reject, named) && result) {
    app.prepare_owner(owner_check::req::AnswerSuggestion{c.id, static_cast<std::uint64_t>(item.id), item.name, reject,
                                                         named, result},
                      true);
    return;
  }
  auto done = app.session().answer_correction(c.id, item.id, reject, named, std::nullopt);
  // The result has three outcomes: an error, a class that the credential now has, or success
  // without a class. The last one is told apart by `reject`: an ignored suggestion, or a project
  // limit that was accepted.
  if (!done) {
    app.set_err(done.error().message);
  } else if (*done) {
    app.set_ok(fmt::format("{} is {}.", item.name, kClassWords[static_cast<std::size_t>(**done)]));
  } else if (reject) {
    app.set_ok("Ignored. Tovrel does not suggest this again.");
  } else {
    app.set_ok(fmt::format("{} is limited to {}. A use in another project asks you.", item.name, c.proposed));
  }
}

}  // namespace tovrel::desktop::ui::decisions

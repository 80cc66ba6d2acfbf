// The detail bodies of the Decisions place: the run question and its disconnect sheet, the
// suggestion with its facts, the credential request with its paste field, the scoped
// access request, and the cards of cloud runs and connection requests; with the pure
// helpers behind their texts.
//
// Thread-safety: GUI thread only; the helpers are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/questions_worker/view.hpp"
#include "desktop/ui/decisions/answers.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "owner/flows/owner_request.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/detect/detected.hpp"

namespace tovrel::desktop::ui::decisions {

// ---- run question ----
void draw_question(AppHost& app, const Waiting& run, const RemoteWaiting* remote);
void credential_row(const broker::approvals::QuestionItem& item, const std::optional<decisions_bouncer::Mark>& tile);
void disconnect_sheet(AppHost& app);
// Recently answered remote questions: answers from another device in the last ten minutes
// before `now` (Unix seconds), newest first, as "{question}: Answered on {device}".
[[nodiscard]] std::vector<std::string> answered_lines(const questions::worker::QuestionsView& view, std::uint64_t now);

// ---- suggestion ----
using FactRow = std::pair<std::string, std::string>;
[[nodiscard]] std::vector<FactRow> fact_rows(const nlohmann::json& facts);
[[nodiscard]] std::string fact_label(std::string_view key);
[[nodiscard]] std::string fact_value(std::string_view key, const nlohmann::json& value);
[[nodiscard]] std::optional<vault::agents::Environment> raised_from(const vault::agent_items::Correction& correction);
[[nodiscard]] std::string suggestion_note(const vault::agent_items::Correction& correction);
// The answers the bar offers besides Ignore, with their labels.
[[nodiscard]] std::vector<std::pair<std::string, SuggestionAnswer>> suggestion_answers(
    const vault::agent_items::Correction& correction);
// (reject, named class) of an answer.
[[nodiscard]] std::pair<bool, std::optional<vault::agents::Environment>> answer_meaning(
    const vault::agent_items::Correction& correction, SuggestionAnswer answer);
void suggestion_detail(AppHost& app, const owner::owner_store::Suggestion& suggestion);

// ---- credential request ----
// The folders of the open vault in tree order: (uuid, path label).
struct Folders {
  std::vector<std::pair<std::string, std::string>> choices;
  [[nodiscard]] bool has(const std::string& uuid) const;
  [[nodiscard]] std::string path_label(const std::optional<std::string>& uuid) const;
  // " in {}" with the folder's label, or "" when it does not exist.
  [[nodiscard]] std::string in_folder(const std::optional<std::string>& uuid) const;
  static Folders read(AppHost& app);
};
[[nodiscard]] std::vector<std::string> where_domains(std::string_view text);
// The hosts of the "Get it at" row: URL hosts, else the domains of the running text.
[[nodiscard]] std::vector<std::string> where_hosts(std::string_view text);
// The single link form of the row: (host, rest of the link), when it applies.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> single_link(std::string_view where,
                                                                            const std::vector<std::string>& hosts);
void paste_field(SecretBytes& paste);
void detected_row(const vault::detect::Detected& detected, std::string_view title);
void get_it_at(std::string_view where);
void saves_to(std::int64_t request, const Folders& folders, std::optional<std::string>& choice);
void request_detail(AppHost& app, const vault::agent_items::CredentialRequest& request);

// ---- scoped access request ----
// An unsigned decimal id with an optional leading "+"; none when it is not one or too large.
[[nodiscard]] std::optional<std::uint64_t> parse_id(std::string_view text);
[[nodiscard]] std::optional<std::string> receipt_answered_line(const vault::access_request::Receipt& receipt);
// The owner request of "Grant access on this computer…"; an error sentence when the card's agent
// or item id is not a usable number (never a grant for id 0).
[[nodiscard]] std::expected<owner_check::req::GrantOnThisMac, std::string> grant_request(
    const vault::access_once::AccessRecord& record);
void access_detail(AppHost& app, const vault::access_once::AccessRecord& record);

// ---- cards ----
struct CloudCard {
  std::string agent, credential, device, time_left, sends_to, request;
  ShownCommand command;
  std::uint64_t run = 0;
  bool carries_secret = false;
  std::optional<std::pair<std::string, std::uint8_t>> credential_word;  // text, kit tone (0 neutral, 1 accent)
};
struct ConnectCard {
  std::string name, device, time_left, code, returns_to;
  bool local = false;
};
void cloud_card(const CloudCard& card);
void connect_card(const ConnectCard& card);
// slot: 0 deny, 1 allow.
void card_bar(std::string_view allow_label, bool needs_check, std::optional<std::uint8_t>& slot);

// ---- columns and the floating prompt ----
void list_column(AppHost& app, const std::vector<PendingRun>& runs);
// `banners` draws the window's banner stack; every body of the column starts with it.
void detail_column(AppHost& app, const std::vector<PendingRun>& runs, const std::function<void()>& banners = {});
// The banner stack that the column was given, at the top of the body being drawn.
void body_banners();
void floating_prompt(AppHost& app, const std::vector<PendingRun>& runs);
// The run the floating prompt shows: the soonest to expire, then the smallest id, of those
// with time left; with the number of such runs.
[[nodiscard]] std::optional<std::pair<Waiting, std::size_t>> floating_choice(const std::vector<Waiting>& waiting);
// Where the floating window goes on a monitor of that width (none: unknown).
[[nodiscard]] std::pair<float, float> floating_position(std::optional<float> monitor_width);

}  // namespace tovrel::desktop::ui::decisions

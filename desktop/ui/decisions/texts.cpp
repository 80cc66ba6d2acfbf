/*
 * Turns waiting runs, commands and credentials into the words, marks and headers that the decision
 * pages show. Most functions here only format what is in the PendingRun they are given, with a
 * fallback for each missing part so that a page has no empty sentence. item_tile also asks the
 * session for the provider, the kind and the name, and its mark is then drawn by paint_mark,
 * usually through detail_header. The drawing functions run inside an ImGui frame, and
 * command_block keeps its open state in the current window's storage.
 */
#include "desktop/ui/decisions/texts.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "broker/run/reason.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "common/hidden_chars.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/named_provider.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

// The run carries its headline as a plain number, so the enum value is converted once here for the
// comparison in cloud_run.
constexpr auto kCloudReason = static_cast<std::uint8_t>(broker::route_diagnostics::ReasonKind::CloudAgent);

// The tile for a credential without a known brand. Custom and any kind without a case get the
// asterisk.
kit::Tile kind_tile(vault::CredentialKind kind) {
  kit::Tile t;
  switch (kind) {
    case vault::CredentialKind::ApiKey: t.icon = kit::Icon::Key, t.fill = kit::rgb(0xFF9500); break;
    case vault::CredentialKind::Login: t.icon = kit::Icon::Person, t.fill = kit::rgb(0x007AFF); break;
    case vault::CredentialKind::SshKey: t.icon = kit::Icon::Terminal, t.fill = kit::rgb(0x4B4F58); break;
    case vault::CredentialKind::Database: t.icon = kit::Icon::Database, t.fill = kit::rgb(0x336791); break;
    default: t.icon = kit::Icon::Asterisk, t.fill = kit::rgb(0x8E8E93); break;
  }
  return t;
}

}  // namespace

// The project's label comes first; without a project the working folder is put in brackets, so the
// user can still tell where the run started.
std::string project_text(const PendingRun& run) {
  if (run.question.project) return run.question.project->label;
  if (!run.cwd.empty()) return fmt::format("No project ({})", broker::approvals::shown_path(run.cwd, 80));
  return "No project";
}

std::string remote_subtitle(const RemoteWaiting& remote) {
  return fmt::format("{} · {} · from {}", remote.run.agent, project_text(remote.run),
                     broker::approvals::shown_path(remote.device, 40));
}

std::string shown_text(std::string_view raw) { return text::escape_hidden(raw); }

// Draws the shortened command and, only if characters were cut, a link that opens the whole text
// below it.
void command_block(std::uint64_t id, const ShownCommand& command, ImU32 colour) {
  kit::label_wrapped(kit::text(command.text, kit::Type::Plain).color(colour));
  if (command.cut_characters == 0) return;
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID open_id = static_cast<ImGuiID>(kit::id_of("whole-command", id));
  // Read before the button is drawn, so a click changes the stored value and the view follows in
  // the next frame.
  const bool open = store->GetBool(open_id, false);
  const std::string label = open ? "Hide Whole Command" : "Show Whole Command";
  // Keeps the buttons of several command blocks apart, since they carry the same label. The PopID
  // has to come before the early return below.
  ImGui::PushID(static_cast<int>(open_id));
  if (kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Link, 0, kit::ButtonSize::Small).clicked) {
    store->SetBool(open_id, !open);
  }
  ImGui::PopID();
  if (!open) return;
  // A fixed height makes a long command scroll in its own box and not push the rest of the page
  // away.
  constexpr float kWholeHeight = 220;
  ImGui::BeginChild(open_id, ImVec2(0, kWholeHeight), true);
  kit::label_wrapped(kit::text(command.whole, kit::Type::Plain).color(colour));
  ImGui::EndChild();
}

// Hosts without a normal form are dropped. Normalising comes before the duplicates are removed, so
// two spellings of one host count once.
std::vector<std::string> command_hosts(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (const auto& h : broker::shell_risk::command_hosts(words)) {
    if (auto n = vault::answers::normal_host(h)) out.push_back(std::move(*n));
  }
  // std::unique removes only neighbours that are equal, so the list has to be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Names the credentials for a sentence. The names of environment variables stand in only if the
// run has no items. One name stands alone, two are joined by "and", and four give the first "and 3
// more".
std::string item_names(const PendingRun& run) {
  // These views point into `run`, which outlives them; the result is a string of its own.
  std::vector<std::string_view> names;
  for (const auto& i : run.question.items) names.push_back(i.name);
  if (names.empty()) {
    for (const auto& e : run.env_names) names.push_back(e);
  }
  if (names.empty()) return "a credential";
  if (names.size() == 1) return std::string(names[0]);
  if (names.size() == 2) return fmt::format("{} and {}", names[0], names[1]);
  return fmt::format("{} and {} more", names[0], names.size() - 1);
}

// Code 0 stands for a reason given as free text, or the general sentence if that text is empty.
// Known codes get their headline, and a code beyond the known range gets the general sentence; the
// range is checked before the cast.
std::string reason_sentence(const PendingRun& run) {
  const std::uint8_t code = run.question.headline;
  using broker::route_diagnostics::ReasonKind;
  const std::string_view other = broker::run::headline(ReasonKind::Other);
  if (code == 0) return run.question.why.empty() ? std::string(other) : run.question.why;
  if (code < broker::route_diagnostics::kReasonKinds) return std::string(broker::run::headline(static_cast<ReasonKind>(code)));
  return std::string(other);
}

// Seconds are padded to two digits and minutes are not turned into hours: 65 gives "1:05" and 3600
// gives "60:00".
std::string clock_text(std::uint64_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::string time_left_text(std::chrono::nanoseconds left) {
  // A deadline that has passed counts as zero, which also keeps the cast to unsigned below from
  // wrapping around.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  // Rounds up to whole seconds, so "0:00" appears only when no full millisecond is left: 1 ms
  // gives "0:01" and 59001 ms gives "1:00".
  return clock_text(static_cast<std::uint64_t>((ms + 999) / 1000));
}

std::string_view action_word(vault::ActionKind action) {
  switch (action) {
    case vault::ActionKind::Read: return "Read";
    case vault::ActionKind::Change: return "Change";
    case vault::ActionKind::Deploy: return "Deploy";
    default: return "Delete";
  }
}

bool cloud_run(const PendingRun& run) { return run.question.headline == kCloudReason; }

// One production item is enough, even if the question itself is not marked as production.
bool production_run(const PendingRun& run) {
  return run.question.production ||
         std::any_of(run.question.items.begin(), run.question.items.end(), [](const auto& i) { return i.production; });
}

// Picks the mark of a credential: a brand if one is found by its names, else the tile of its kind.
// When the details cannot be read, the kind counts as custom.
decisions_bouncer::Mark item_tile(AppHost& app, std::int64_t item, std::string_view title) {
  std::optional<std::string> provider_name;
  auto declared = app.session().with_vault([&](vault::Vault& v) { return v.declaration_provider(item); });
  // Three checks in turn: the vault could be used, the lookup worked, and a provider is declared.
  if (declared && *declared && **declared) {
    if (const auto* p = vault::providers::find(***declared)) provider_name = p->label;
  }
  auto details = app.session().details(item);
  const vault::CredentialKind kind = details ? details->kind : vault::CredentialKind::Custom;
  // The declared provider is the strongest hint, then the stored name, then the given title.
  const std::string first = provider_name ? *provider_name : (details ? details->name : std::string(title));
  if (auto brand = named_provider(first, title)) return decisions_bouncer::Mark{brand->second};
  return decisions_bouncer::Mark{kind_tile(kind)};
}

void paint_mark(const ImRect& rect, const decisions_bouncer::Mark& mark) {
  // Skips marks that are scrolled out of view.
  if (!ImGui::IsRectVisible(rect.Min, rect.Max)) return;
  // A mark holds either a name for an avatar or a tile. std::get throws on any other type, so a
  // new kind of mark needs its own branch here.
  if (const auto* name = std::get_if<std::string>(&mark.look)) kit::paint_avatar(rect, *name);
  else kit::paint_tile(rect, std::get<kit::Tile>(mark.look));
}

// Places a 56 wide mark at the left and the title with its subtitle 70 from the edge, then sets
// the cursor below the taller of the two.
void detail_header(const decisions_bouncer::Mark& mark, std::string_view title, const std::function<void()>& subtitle) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = kit::available_width();
  paint_mark(ImRect(at, ImVec2(at.x + 56, at.y + 56)), mark);
  const kit::Styled styled = kit::text(title, kit::Type::Title).sized(20).color(kit::colour::text);
  const float text_w = std::max(40.0f, width - 70);
  // The title is measured first: one that fits on a single line starts 6 lower, so it does not sit
  // at the very top of the mark.
  const bool one_line = kit::galley(styled).width() <= text_w;
  ImGui::SetCursorScreenPos(ImVec2(at.x + 70, at.y + (one_line ? 6 : 0)));
  ImGui::BeginGroup();
  kit::with_width(text_w, [&] {
    kit::label_wrapped(styled);
    kit::space(2);
    subtitle();
  });
  ImGui::EndGroup();
  // Painting the mark takes no room in the layout, so its height is counted here. If the text ends
  // 40 below the top, the next content still starts after 56.
  const float bottom = std::max(ImGui::GetItemRectMax().y, at.y + 56);
  ImGui::SetCursorScreenPos(ImVec2(at.x, bottom));
  kit::space(22);
}

void run_subtitle(const PendingRun& run, std::chrono::nanoseconds left) {
  // The line is made of three labels because the time has its own colour and weight; without
  // spacing they read as one sentence. The pop at the end must match this push.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  kit::label(kit::text(fmt::format("{} · ", project_text(run)), kit::Type::Body).color(kit::colour::secondary));
  ImGui::SameLine(0, 0);
  kit::label(kit::text(time_left_text(left), kit::Type::Body).weighted(500).color(kit::rgb(0xC86A00)));
  ImGui::SameLine(0, 0);
  kit::label(kit::text(" left to answer", kit::Type::Body).color(kit::colour::secondary));
  ImGui::PopStyleVar();
}

}  // namespace tovrel::desktop::ui::decisions

// The Decisions place's two columns: the list of what waits (five groups above the
// history) and the detail of the selected item, with the answer carried out after drawing.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "broker/access_once/requests.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/bouncer_pages/scope_bar.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/decisions/activity.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/history.hpp"
#include "desktop/ui/decisions/list_layout.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "desktop/ui/named_provider.hpp"
#include "desktop/ui/owner_check_view/owner_check_view.hpp"
#include "native/notify_center.hpp"
#include "questions/answer.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/learning_store/bouncer_log.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

using decisions_bouncer::Mark;
using vault::agent_items::CorrectionKind;

// The least height of a bottom bar. The framed helper lets a bar grow beyond it when its buttons
// wrap.
constexpr float kBarHeight = 64;

// The shared bouncer snapshot's events (this computer's decision log and other computers' feeds).
const std::vector<bouncer::LogEvent>& events_of(AppHost& app) { return app.ui_state().bouncer.cache.data.events; }

// Returns a copy. Code that runs after the scope bar has edited the stored scope must call this
// again.
bouncer::ActivityScope scope_of(AppHost& app) { return app.ui_state().bouncer.scope; }

// The values are unsigned, so a plain subtraction would wrap after expiry. With expires 100 and
// now 130 the text is made from 0 seconds.
std::string time_of(std::uint64_t expires, std::uint64_t now) { return clock_text(expires > now ? expires - now : 0); }

// Builds the groups in the order in which they appear. The Waiting group joins three sources:
// connection requests, then this computer's runs, then other computers' questions, each in the
// order it already has.
std::vector<std::pair<std::string, std::vector<ListRow>>> list_rows(const Open& o, const std::string& mac,
                                                                     std::uint64_t now) {
  std::vector<std::pair<std::string, std::vector<ListRow>>> groups;
  // Empty groups are dropped here, so no header stands without rows and an empty result means that
  // nothing waits in any group.
  auto add = [&](std::string label, std::vector<ListRow> rows) {
    if (!rows.empty()) groups.emplace_back(std::move(label), std::move(rows));
  };
  std::vector<ListRow> waiting;
  for (const auto& c : o.connects) {
    // The row key comes from connect_id, and the detail column applies the same function to find
    // the request again. The two must stay in step.
    waiting.push_back(ListRow{Key{Key::Kind::Connect, connect_id(c.id)}, fmt::format("{} wants to connect", c.name), mac,
                              time_of(c.expires, now), Mark::avatar(c.name), true, false});
  }
  for (const auto& w : o.waiting) {
    const bool cloud = cloud_run(w.run);
    // A cloud run shows this computer's name where other runs show their project.
    waiting.push_back(ListRow{Key::run(w.run.id), item_names(w.run),
                              fmt::format("{} · {}", w.run.agent, cloud ? mac : project_text(w.run)),
                              time_left_text(w.time_left), Mark::avatar(w.run.agent), cloud, production_run(w.run)});
  }
  for (const auto& r : o.remote) {
    // Remote questions have their own key kind, so one with the same number as a run here is still
    // a different row.
    waiting.push_back(ListRow{Key{Key::Kind::Remote, r.id}, item_names(r.run), remote_subtitle(r), clock_text(r.time_left),
                              Mark::avatar(r.run.agent), false, production_run(r.run)});
  }
  add("Waiting", std::move(waiting));
  std::vector<ListRow> records;
  for (const auto& r : o.records) {
    // Only an open record shows a countdown. In other states the time stays out, even if the card
    // has not expired.
    records.push_back(ListRow{Key{Key::Kind::Access, r.id}, r.card.item.name,
                              fmt::format("{} (id {}) · {}", r.card.agent.name, r.card.agent.id, r.state),
                              r.state == "open" ? std::optional<std::string>(time_of(r.card.expires_at, now)) : std::nullopt,
                              Mark::avatar(r.card.agent.name), false,
                              r.card.item.environment == vault::access_request::Environment::Production});
  }
  add("Access requests", std::move(records));
  std::vector<ListRow> legacy;
  for (const auto& r : o.requests) {
    // The signed id is cast to the key's unsigned type. The lookup in the detail column makes the
    // same cast, so the two still compare equal.
    legacy.push_back(ListRow{Key{Key::Kind::Request, static_cast<std::uint64_t>(r.id)}, r.item_title,
                             fmt::format("{} · review on this computer", r.agent_name), std::nullopt, Mark::avatar(r.agent_name)});
  }
  add("Legacy access notes", std::move(legacy));
  std::vector<ListRow> requests;
  for (const auto& r : o.credential_requests) {
    requests.push_back(ListRow{Key{Key::Kind::Credential, static_cast<std::uint64_t>(r.id)}, r.name,
                               fmt::format("{} · {}", r.agent_name, r.project_label.empty() ? "No project" : r.project_label),
                               std::nullopt, Mark::avatar(r.agent_name)});
  }
  add("Requests", std::move(requests));
  std::vector<ListRow> suggestions;
  for (const auto& s : o.suggestions) {
    // A service or name that belongs to a known provider gives its tile; otherwise the default
    // tile is used.
    const auto brand = named_provider(s.item.service, s.item.name);
    kit::Tile tile = brand ? brand->second : kit::Tile{};
    suggestions.push_back(ListRow{Key{Key::Kind::Suggestion, static_cast<std::uint64_t>(s.correction.id)}, s.item.name,
                                  s.correction.kind == CorrectionKind::Project
                                      ? fmt::format("Only in {}?", s.correction.proposed)
                                      : std::string("Development or production?"),
                                  std::nullopt, Mark{tile}});
  }
  add("Suggestions", std::move(suggestions));
  return groups;
}

// The banner stack of the detail column drawn in this frame (none outside it).
const std::function<void()>* g_banners = nullptr;

// A body that scrolls, above a bottom bar of the given id (none: no bar).
template <class Body, class Bar>
void framed(kit::WidgetId body_id, std::optional<kit::WidgetId> bar_id, Body&& body, Bar&& bar) {
  // The height is split between body and bar, with at least 80 points for the body. A height of
  // 600 with a 64 point bar gives 536; a height of 120 gives 80 rather than 56.
  const float h = ImGui::GetContentRegionAvail().y;
  // The bar is as high as its content was in the last frame: a narrow column wraps its
  // buttons onto a second line, which a fixed height would cut off.
  const float bar_height = bar_id ? std::max(kBarHeight, kit::memory_get<float>(*bar_id).value_or(kBarHeight)) : 0;
  ImGui::BeginChild(static_cast<ImGuiID>(body_id), ImVec2(0, bar_id ? std::max(80.0f, h - bar_height) : 0), false);
  kit::space(6);
  kit::column_with_bottom_space(
      [&] {
        body_banners();
        body();
      },
      640, 36);
  // Both calls belong before EndChild, while the scrolling body is still the current window.
  kit::follow_focus();
  kit::keyboard_scroll();
  ImGui::EndChild();
  if (!bar_id) return;
  ImGui::BeginChild(static_cast<ImGuiID>(*bar_id), ImVec2(0, 0), false);
  kit::space(10);
  bar();
  // The bar's real height is read from the cursor after its content, with 10 points below to match
  // the 10 above. Rounding up gives whole numbers, so the comparison with the stored height can
  // settle.
  const float used = std::ceil(ImGui::GetCursorPosY() + 10);
  ImGui::EndChild();
  // Stores the height only when a bar above the minimum is involved. Content of 96 in a bar of 64
  // stores 96 and asks for another frame. Content of 52 in a bar of 64 differs too, but changes
  // nothing, or it would repaint without end. When 96 shrinks back to 52, 64 is stored.
  if (used != bar_height && (used > kBarHeight || bar_height > kBarHeight)) {
    kit::memory_set(*bar_id, std::max(used, kBarHeight));
    kit::request_repaint();
  }
}

// The tighter spacing is pushed and popped around the controls, so it does not reach what is drawn
// after the toolbar.
void toolbar(const std::function<void()>& controls) {
  columns::detail_toolbar([&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    controls();
    ImGui::PopStyleVar();
  });
}

// Collects label and text pairs that explain a past decision, or none when there is no record to
// read. The rows with note, flags and scores appear only when they have content; the other two are
// present in each result.
std::optional<std::vector<std::pair<std::string, std::string>>> why_lines(AppHost& app, const bouncer::LogEvent& e) {
  // The origin's number is used as a row number of the decision log, so events with another origin
  // must stop here.
  if (e.origin.kind != bouncer::EventOrigin::Kind::LogRow) return std::nullopt;
  auto record = app.session().decision_record(e.origin.number);
  // Two things can go wrong: reading may fail, or it may succeed without finding the row. Both
  // give no explanation rather than an error line.
  if (!record || !*record) return std::nullopt;
  const vault::learning::DecisionEntry& d = (*record)->entry;
  std::vector<std::pair<std::string, std::string>> out;
  // The empty label marks the note as text without a heading of its own.
  if (const auto note = text::trim_white_space(d.note); !note.empty()) out.emplace_back("", std::string(note));
  out.emplace_back("Asked you", d.asked ? "Yes" : "No");
  const auto task = text::trim_white_space(d.user_request);
  if (task.empty()) {
    out.emplace_back("Task", "The agent sent no task.");
  } else {
    const std::string shown = broker::approvals::shown_path(task, 400);
    // The wording tells the owner where the task came from. Only the Host source is credited to
    // the prompt hook; any other is shown as the agent's own statement.
    out.emplace_back("Task", d.user_request_source == vault::learning::UserRequestSource::Host
                                 ? fmt::format("From the prompt hook: “{}”", shown)
                                 : fmt::format("Sent by the agent: “{}”", shown));
  }
  if (!d.rule_flags.empty()) {
    std::string flags;
    // The separator is added before each entry but the first: flags a and b become "a, b".
    for (const auto& f : d.rule_flags) flags += (flags.empty() ? "" : ", ") + f;
    out.emplace_back("Rule flags", flags);
  }
  std::string brain;
  for (const auto& [signal, score] : d.model_facts) {
    brain += (brain.empty() ? "" : " · ") + decisions_activity::brain_line(signal, score);
  }
  if (!brain.empty()) out.emplace_back("Bouncer brain", brain);
  return out;
}

// Draws a run of this computer, as a card for a cloud agent and as the full question otherwise.
// The controls only fill the slot, and the answer is carried out once at the end.
void run_detail(AppHost& app, const Waiting& w) {
  State& state = app.ui_state().decisions;
  // Cleared before each drawing, so an offer found in the state afterwards was put there by this
  // frame.
  state.offer.reset();
  std::optional<Answer> slot;
  if (cloud_run(w.run)) {
    CloudCard card;
    card.agent = w.run.agent;
    // The first item alone gives the card's credential and its environment word. A question
    // without items falls back to the run's item names.
    if (!w.run.question.items.empty()) {
      const auto& first = w.run.question.items.front();
      card.credential = first.name;
      // Production is tested first and wins. An unconfirmed item that is not production gets no
      // word, so the card does not present a guess as Development.
      if (first.production) card.credential_word = std::pair(std::string("Production"), std::uint8_t{1});
      else if (!first.unconfirmed) card.credential_word = std::pair(std::string("Development"), std::uint8_t{0});
    } else {
      card.credential = item_names(w.run);
    }
    card.device = app.this_mac_name();
    card.time_left = time_left_text(w.time_left);
    // The user's own request is preferred; the agent's text stands in only when that is empty.
    card.request = shown_text(!w.run.user_request.empty() ? w.run.user_request : w.run.agent_request);
    std::string hosts;
    for (const auto& h : command_hosts(w.run.command)) hosts += (hosts.empty() ? "" : ", ") + h;
    card.sends_to = hosts;
    card.command = shown_command(w.run.command);
    card.run = w.run.id;
    card.carries_secret = w.run.carries_secret;
    std::optional<std::uint8_t> choice;
    toolbar([] {});
    framed(
        kit::id_of("decision", w.run.id), kit::id_of("card-bar", w.run.id), [&] { cloud_card(card); },
        [&] { card_bar("Allow Once", true, choice); });
    // The card bar knows only slots 0 and 1, which are translated here into the same answers the
    // full question gives.
    if (choice == 0) slot = answer::Dismiss{};
    if (choice == 1) slot = answer::Once{};
  } else {
    // The menu and the action bar share one slot, so the code below need not know which of them
    // was used.
    toolbar([&] { more_menu(w.run, slot); });
    framed(
        kit::id_of("decision", w.run.id), kit::id_of("decision-bar", w.run.id), [&] { draw_question(app, w, nullptr); },
        [&] { action_bar(w.run, slot); });
  }
  // Runs after both child windows are closed, so the queue and the page state do not change
  // halfway through drawing.
  if (slot) apply(app, w.run, std::move(*slot));
}

// The choice of the asking Mac's question that an answer of the bar or the menu stands for;
// none with the sentence of why the question cannot take it.
std::variant<questions::envelope::Choice, std::string_view> remote_choice(const PendingRun& run, const Answer& a) {
  namespace choice = questions::envelope::choice;
  using Out = std::variant<questions::envelope::Choice, std::string_view>;
  constexpr std::string_view kNoProject = "This question has no project. Use Allow Once.";
  return std::visit(
      [&](const auto& given) -> Out {
        using A = std::decay_t<decltype(given)>;
        // The comment goes through refusal_comment before it is put into the choice that leaves
        // this computer.
        if constexpr (std::is_same_v<A, answer::DismissWithComment>) {
          return choice::DenyWithComment{broker::approvals::refusal_comment(given.comment)};
        } else if constexpr (std::is_same_v<A, answer::InProject>) {
          // The remote choice names the project by its key, so the optional must be filled before
          // it is read.
          if (!run.question.project) return kNoProject;
          return choice::ApproveInProject{given.action, run.question.project->key};
        } else if constexpr (std::is_same_v<A, answer::Production>) {
          if (!run.question.project) return kNoProject;
          return choice::AllowProduction{given.action, run.question.project->key};
        } else if constexpr (std::is_same_v<A, answer::AsDevelopment>) {
          return choice::ApproveAsDevelopment{};
        } else if constexpr (std::is_same_v<A, answer::AsProduction>) {
          return choice::ApproveAsProduction{};
        } else if constexpr (std::is_same_v<A, answer::Evaluation>) {
          return kNoProject;
        } else {
          return given;  // deny, allow once, never, always ask: the choice itself
        }
      },
      a);
}

// Another Mac's question: the same body and answers as a run of this computer, but an answer goes
// back to the asking Mac through the relay, and one that allows something only after the
// owner check on this computer.
void remote_detail(AppHost& app, const RemoteWaiting& r) {
  // The same clearing as for a run of this computer: the offer must not carry over from a question
  // drawn earlier.
  State& state = app.ui_state().decisions;
  state.offer.reset();
  std::optional<Answer> slot;
  // Wraps the remote run as a Waiting, so draw_question can serve both cases; the extra pointer
  // tells it that the question is remote.
  const Waiting w{r.run, std::chrono::seconds(r.time_left)};
  toolbar([&] { more_menu(r.run, slot); });
  framed(
      kit::id_of("decision-remote", r.id), kit::id_of("decision-remote-bar", r.id),
      [&] { draw_question(app, w, &r); }, [&] { action_bar(r.run, slot); });
  if (!slot) return;
  // Disconnect is taken out before the mapping because it needs the sheet first. The Remote kind
  // in the key keeps it apart from a run here with the same number.
  if (std::holds_alternative<answer::Disconnect>(*slot)) {
    state.disconnect = std::pair(Key{Key::Kind::Remote, r.id}, r.run.agent);
    return;
  }
  auto mapped = remote_choice(r.run, *slot);
  // Holds a sentence instead of a choice when the question cannot take the answer. The view points
  // at a string literal, so it remains valid.
  if (const auto* why = std::get_if<std::string_view>(&mapped)) return app.set_err(*why);
  auto& chosen = std::get<questions::envelope::Choice>(mapped);
  // Checked at the moment of the click, since the question may have run out while it was on
  // screen. A question that expires at 500 is already refused when the time is 500.
  if (!chosen.valid_for(r.run.question) || r.expires_at <= app.unix_now()) {
    return app.set_err("This question no longer offers this answer.");
  }
  // Choices that need no owner check are sent at once, without an owner action.
  if (!questions::answer::needs_owner_check(chosen)) return app.answer_remote_question(r.id, std::move(chosen), std::nullopt);
  // The action is derived from the question and the choice, and must be made before the choice is
  // moved into the owner request below.
  auto action = questions::answer::remote_owner_action(r.question, chosen);
  if (!action) return app.set_err("This question does not offer this answer.");
  app.prepare_owner(owner_check::req::AnswerRemoteQuestion{r.id, r.question.card.asker.name, std::move(chosen),
                                                           std::move(*action)},
                    true);
}

// A connect request of an MCP client at the node: deny at once, allow after the owner check.
void connect_detail(AppHost& app, const ConnectLine& line) {
  const std::uint64_t now = app.unix_now();
  ConnectCard card;
  card.name = line.name;
  card.device = app.this_mac_name();
  card.time_left = time_of(line.expires, now);
  card.code = line.client;
  card.returns_to = line.returns_to;
  // Decides whether the card shows the return address as a warning or as plain text.
  card.local = line.local_redirect;
  std::optional<std::uint8_t> choice;
  toolbar([] {});
  const std::uint64_t id = connect_id(line.id);
  framed(kit::id_of("connect", id), kit::id_of("card-bar", id), [&] { connect_card(card); },
         [&] { card_bar("Allow", true, choice); });
  app.repaint_after(std::chrono::seconds(1));  // the countdown moves
  // Acting comes after drawing. A denial needs only the id, while allowing first looks the request
  // up again.
  if (choice == 0) return app.deny_connect(line.id);
  if (choice != 1) return;
  // The owner allows what the node still holds: the same request with the same client.
  for (const auto& waiting : app.remote_connects()) {
    // Id and code must both match. What is passed on is the request just read from the app, not
    // the line that was drawn, so a replaced request with another code is not allowed by an old
    // click.
    if (waiting.id == line.id && waiting.match_code == line.client) return app.ask_allow_connect(waiting);
  }
  app.set_err("This connect request does not wait any more. Nothing was connected.");
}

// Shows an old note that cannot be allowed here. Its one action sends a new card for it and, when
// an id comes back, moves the selection to the resulting access request.
void legacy_detail(AppHost& app, const vault::access::AccessRequest& note) {
  toolbar([] { kit::label(kit::text("Legacy access note", kit::Type::Emphasis)); });
  bool send = false;
  framed(kit::id_of("legacy-access", static_cast<std::uint64_t>(note.id)), std::nullopt, [&] {
    kit::label_wrapped(kit::text(fmt::format("{} asks for {}", note.agent_name, note.item_title), kit::Type::Heading));
    // A negative time would turn into a huge unsigned number, so it is raised to 0 before the
    // cast.
    kit::label(kit::text(fmt::format("Original note: {}", vault::agents::format_utc(static_cast<std::uint64_t>(
                                                              std::max<std::int64_t>(note.created_at, 0)))),
                         kit::Type::Body));
    kit::label(kit::text("The agent says", kit::Type::Body).weighted(600));
    kit::label_wrapped(kit::text(vault::access_request::display_text(note.reason), kit::Type::Body));
    kit::label_wrapped(kit::text("This old note has no complete scope. It cannot allow access from an iPhone.", kit::Type::Body));
    kit::space(8);
    send = kit::button_named(std::nullopt, "Send a new Deny-only card to iPhone", std::nullopt, kit::ButtonRole::Secondary,
                             0, kit::ButtonSize::Regular)
               .clicked;
  }, [] {});
  // The click is remembered in a flag and handled here, after the body's child window has been
  // closed.
  if (!send) return;
  std::optional<agent::wire::WireResponse> response;
  // With a locked vault the response stays empty and ends in the same error line as a failed
  // dispatch.
  if (!app.session().is_locked()) {
    response = app.session().with_vault([&](vault::Vault& v) { return broker::access_once::dispatch_legacy(v, note.id); });
  }
  if (!response || !response->ok) {
    app.set_err("The note could not be dispatched. Review on this computer.");
    return;
  }
  // The reply is checked step by step before use: an object, with a request_id, that is an integer
  // above 0. The last test also keeps a negative number out of the unsigned key. If one fails, the
  // selection stays as it was.
  if (response->result && response->result->is_object()) {
    const auto it = response->result->find("request_id");
    if (it != response->result->end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      app.ui_state().decisions.selected = Key{Key::Kind::Access, static_cast<std::uint64_t>(it->get<std::int64_t>())};
    }
  }
}

// What the questions worker tells the owner about the relay, while it runs.
const std::optional<std::string>& worker_notice(AppHost& app) {
  // The function returns a reference, so the empty value has to outlive the call. A local one
  // would leave the caller with a dangling reference.
  static const std::optional<std::string> none;
  const auto* worker = app.questions_worker_view();
  return worker ? worker->relay_problem : none;
}

// The page for when no item is open: remote answers given lately, then either the week's summary
// or a hint to choose a request.
void overview(AppHost& app, const decisions_activity::VaultActivity& activity) {
  const State& state = app.ui_state().decisions;
  toolbar([] {});
  framed(kit::id_of("decision"), std::nullopt, [&] {
    if (const auto* worker = app.questions_worker_view()) {
      for (const auto& line : answered_lines(*worker, app.unix_now())) {
        kit::described_paragraph(line, kit::Type::Caption, kit::rgb(0x0066D6));
      }
    }
    // A relay problem reported by the worker makes the page not quiet, so the summary is told
    // about it.
    const bool quiet = !worker_notice(app);
    // A pinned page whose request is gone shows the hint instead of the weekly summary, so the
    // owner is not moved silently to unrelated content.
    if (!state.pinned) {
      decisions_activity::week_summary(activity, scope_of(app).device, quiet, false);
    } else {
      const float free = ImGui::GetContentRegionAvail().y;
      // Centres the hint roughly in the free height. With 500 points free the space above is 161;
      // below 178 points it is 0 rather than negative.
      kit::space(std::max(0.0f, free / 2 - 89));
      kit::empty_state(kit::Icon::CheckCircle, "Select a Request",
                       "Review a current request from the list. Logs keeps completed outcomes.", std::nullopt);
    }
  }, [] {});
}

// Returns the first match or null. The pointer leads into the given list, so it is valid only
// while that list lives unchanged; the detail column keeps its list until it returns.
template <class T, class Id>
const T* find_by(const std::vector<T>& list, std::uint64_t id, Id id_of) {
  for (const auto& x : list) {
    if (id_of(x) == id) return &x;
  }
  return nullptr;
}

constexpr float kHeaderHeight = kGroupHeaderHeight;
// Used twice, for the footer's own height and for the room the list leaves above it. The two uses
// must agree or the footer is cut off.
constexpr float kFooterHeight = 36;
// The notification rows live in the Settings section of this computer's devices.
constexpr settings::SettingsSection kNotificationsSection = settings::SettingsSection::Devices;

// One group of the list as it was laid out this frame, in screen coordinates.
struct HeaderBand {
  float top, bottom;
  // Points at the label inside the groups of the list column, so a band must not outlive those
  // groups.
  const std::string* label;
  std::size_t count;
};

// The header of the group that spans the list's top edge is painted again there, and the
// group's end pushes it up as it scrolls away.
void pin_headers(const std::vector<HeaderBand>& bands, float view_top) {
  // Only the vertical extents go to pinned_header. Its result holds the index of the band and the
  // y position at which to paint, which an ending group moves up.
  std::vector<std::pair<float, float>> spans;
  for (const auto& b : bands) spans.emplace_back(b.top, b.bottom);
  const auto pinned = pinned_header(spans, view_top);
  if (!pinned) return;
  const HeaderBand& b = bands[pinned->first];
  // The window's own left edge and width are used, because the painted copy is not an item in the
  // list's layout.
  const float left = ImGui::GetWindowPos().x, right = left + ImGui::GetWindowWidth();
  kit::paint_group_header(ImRect(left, pinned->second, right, pinned->second + kHeaderHeight), *b.label, b.count);
}

// The footer under the list: a hairline across the column, then the notice inset 16 points
// left and 8 right. True when "Open Settings" was clicked.
bool footer(const std::string& summary) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  // The line is drawn in the outer window before the child begins, so the child's inset does not
  // shorten it.
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + w, at.y), IM_COL32(232, 232, 236, 255), 1);
  bool open = false;
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("decisions-footer")), ImVec2(0, kFooterHeight), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::SetCursorPos(ImVec2(16, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  ImGui::BeginGroup();
  // The clip keeps a long notice 8 points away from the column's right edge. Its left edge is the
  // cursor, which already stands 16 points in.
  ImGui::PushClipRect(ImGui::GetCursorScreenPos(), ImVec2(at.x + w - 8, at.y + kFooterHeight), true);
  open = notifications_footer(summary);
  ImGui::PopClipRect();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  return open;
}

}  // namespace

std::optional<std::string> off_summary(const notify::ChannelState& channel) {
  using Kind = notify::ChannelState::Kind;
  // None means that no footer is drawn. Without this test the footer could flash up while the
  // settings are still being read.
  if (channel.kind == Kind::Checking) return std::nullopt;  // not known yet: nothing to say
  // Settings that allow delivery need no notice; any other state is described by the channel's
  // summary.
  if (channel.kind == Kind::Settings && channel.status.can_deliver()) return std::nullopt;
  return channel.summary();
}

// Draws the list from top to bottom: toolbar, scope bar, notes, waiting groups, history and
// footer. Clicks are collected on the way and applied at the end, so all rows of a frame are drawn
// from the same selection.
void list_column(AppHost& app, const std::vector<PendingRun>& runs) {
  State& state = app.ui_state().decisions;
  // Must run first, because the events, environments and projects read below come from the cache
  // that this call refreshes.
  bouncer_load::refresh(app, runs);
  const Open o = open(app, runs);
  const std::vector<bouncer::LogEvent>& events = events_of(app);
  bouncer::ActivityScope scope = scope_of(app);
  // A past decision that the current scope no longer contains loses its selection. The detail
  // column repeats this test on its own.
  if (state.history_selected && !decisions_bouncer::find(events, scope, *state.history_selected)) {
    state.history_selected.reset();
  }
  // Brings the selection in line with what is still open, before the rows use it to mark the
  // selected one.
  sync_selection(state, o);
  const decisions_activity::VaultActivity activity = decisions_activity::load(app);
  const auto counts = decisions_activity::VaultActivity::week(activity.devices, scope.device);
  columns::list_toolbar("Decisions",
                        counts ? fmt::format("{} by you · {} automatic this week", counts->first, counts->second)
                               : std::string(),
                        [] {});
  const std::uint64_t now = app.unix_now();
  const auto& data = app.ui_state().bouncer.cache.data;
  // The scope bar in a strip inset as the toolbar's title, not against the column's edge.
  kit::FrameLook strip;
  strip.left = 16;
  strip.right = 8;
  strip.bottom = 6;
  bool rescoped = false;
  kit::frame(strip, [&] {
    rescoped = scope_bar::bouncer_bar(app.ui_state().bouncer.scope, data.environments, data.projects, now,
                                      bouncer::local_offset(now));
  });
  // The selected past decision may lie outside the new scope, so it is dropped.
  if (rescoped) state.history_selected.reset();
  // The scope bar edits the stored scope in place. The copy taken earlier is read again here, so
  // the history below follows the new choice.
  scope = scope_of(app);
  owner_check_view::browser_question(app);
  if (state.pinned && !state.selected) columns::list_note("This request is no longer waiting. Review current requests or Logs.");
  const std::optional<std::string>& notice = worker_notice(app);
  if (notice) columns::list_note(*notice);
  const std::string mac = app.this_mac_name();
  // Connection rows show a countdown, which needs a new frame each second even without input.
  if (!o.connects.empty()) app.repaint_after(std::chrono::seconds(1));
  const auto groups = list_rows(o, mac, now);
  const auto view = decisions_bouncer::HistoryView::of(events, scope, state.history_filter, state.history_agent, now,
                                                       bouncer::local_offset(now));
  // The footer tells the owner why questions come without a notification.
  std::optional<std::string> notifications_off;
  // Without a notification centre nothing is known about delivery, so no footer appears.
  if (auto* centre = app.notification_center()) notifications_off = off_summary(centre->view().channel);
  std::optional<Key> clicked;
  std::optional<decisions_bouncer::HistoryAction> action;
  // The footer follows the list after one item spacing: the list leaves room for both, or
  // the footer's foot falls past the window's edge.
  ImGui::BeginChild(static_cast<ImGuiID>(kit::id_of("decisions-list")),
                    ImVec2(0, notifications_off ? -(kFooterHeight + ImGui::GetStyle().ItemSpacing.y) : 0.0f), false);
  // The window position does not move with scrolling, so it marks the visible top edge against
  // which the headers are pinned.
  const float view_top = ImGui::GetWindowPos().y;
  std::vector<HeaderBand> bands;
  // Without item spacing, rows and headers touch, and a group's band covers its rows with no gaps
  // between them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  for (const auto& [label, rows] : groups) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = kit::available_width();
    kit::paint_group_header(ImRect(at, ImVec2(at.x + w, at.y + kHeaderHeight)), label, rows.size());
    ImGui::Dummy(ImVec2(w, kHeaderHeight));
    for (const auto& row : rows) {
      // The kind is placed in the top byte, so rows of different groups with the same number get
      // different ids. Kind 2 with id 5 becomes 0x0200000000000005 before it is hashed.
      ImGui::PushID(static_cast<int>(kit::id_of("decision-row", (static_cast<std::uint64_t>(row.key.kind) << 56) ^ row.key.id)));
      // Up and Down show the request they reach, as a click does.
      const kit::Response r = decisions_bouncer::decision_row(row, state.selected == row.key);
      if (r.clicked || kit::arrow_arrival(r.id)) clicked = row.key;
      ImGui::PopID();
    }
    // The bottom edge is the cursor after the last row, so it can be taken only once the group's
    // rows are drawn.
    bands.push_back({at.y, ImGui::GetCursorScreenPos().y, &label, rows.size()});
  }
  ImGui::PopStyleVar();
  kit::space(6);
  // The third argument is true only when no group has rows and the worker reports no problem. The
  // returned action is applied further down, with the clicks.
  action = decisions_bouncer::draw_history(view, {state.history_selected, state.history_agent, state.history_filter},
                                           groups.empty() && !notice, decisions_activity::VaultActivity::feed_notes(activity, scope.device));
  // Painted after rows and history, so the pinned header lies on top of them, and before EndChild,
  // while the list is still the current window.
  pin_headers(bands, view_top);
  kit::follow_focus();
  kit::keyboard_scroll();
  ImGui::EndChild();
  if (notifications_off && footer(*notifications_off)) {
    // The section is set before the Settings place is opened, so that it opens at the notification
    // rows.
    app.ui_state().settings.section = kNotificationsSection;
    open_place(app, Settings{});
  }
  // A request and a past decision are never left selected together by a click. The offer and the
  // open disconnect sheet belong to the earlier item and are dropped with it.
  if (clicked) {
    state.selected = clicked;
    state.history_selected.reset();
    state.pinned = false;
    state.offer.reset();
    state.disconnect.reset();
  }
  if (action) {
    // A new filter or agent clears only the past decision, which the new view may not contain. A
    // selected request stays open.
    if (const auto* f = std::get_if<decisions_bouncer::history_action::SetFilter>(&*action)) {
      state.history_filter = f->segment;
      state.history_selected.reset();
    } else if (const auto* a = std::get_if<decisions_bouncer::history_action::SetAgent>(&*action)) {
      state.history_agent = a->agent;
      state.history_selected.reset();
    } else if (const auto* s = std::get_if<decisions_bouncer::history_action::Select>(&*action)) {
      // The mirror of a click on a request: the past decision is selected and everything tied to
      // the request is cleared, including the pin that would keep the decision from showing.
      state.history_selected = s->key;
      state.selected.reset();
      state.pinned = false;
      state.offer.reset();
      state.disconnect.reset();
    }
  }
}

void body_banners() {
  // Two tests are needed: the pointer is null outside the detail column, and the function it
  // points at may be empty, as with the default argument.
  if (g_banners != nullptr && *g_banners) (*g_banners)();
}

void detail_column(AppHost& app, const std::vector<PendingRun>& runs, const std::function<void()>& banners) {
  // Keeps the address of a parameter that is valid only during this call. The guard below resets
  // it on each of the many returns, so no dangling pointer remains.
  g_banners = &banners;
  struct Clear {
    ~Clear() { g_banners = nullptr; }
  } clear;
  State& state = app.ui_state().decisions;
  // The open items are read anew here and the selection is synchronised again, so this column does
  // not depend on the list having been drawn first.
  const Open o = open(app, runs);
  const std::vector<bouncer::LogEvent>& events = events_of(app);
  const bouncer::ActivityScope scope = scope_of(app);
  if (state.history_selected && !decisions_bouncer::find(events, scope, *state.history_selected)) {
    state.history_selected.reset();
  }
  sync_selection(state, o);
  // Called before the returns below, so the sheet can appear over any kind of selected item.
  disconnect_sheet(app);
  if (state.selected) {
    const std::uint64_t id = state.selected->id;
    // Each case looks its item up in the current lists and hands over to its page. When the item
    // is gone, the break leads on to the past decision or the overview.
    switch (state.selected->kind) {
      case Key::Kind::Run:
        if (const auto* w = find_by(o.waiting, id, [](const Waiting& x) { return x.run.id; })) return run_detail(app, *w);
        break;
      case Key::Kind::Credential:
        if (const auto* r = find_by(o.credential_requests, id,
                                    [](const auto& x) { return static_cast<std::uint64_t>(x.id); })) {
          toolbar([] {});
          return request_detail(app, *r);
        }
        break;
      case Key::Kind::Suggestion:
        if (const auto* s = find_by(o.suggestions, id,
                                    [](const auto& x) { return static_cast<std::uint64_t>(x.correction.id); })) {
          toolbar([] {});
          return suggestion_detail(app, *s);
        }
        break;
      case Key::Kind::Access:
        if (const auto* r = find_by(o.records, id, [](const auto& x) { return x.id; })) {
          // Access requests are framed here without a bottom bar, while the credential and
          // suggestion cases above hand over to their pages after drawing an empty toolbar.
          toolbar([] { kit::label(kit::text("Access request", kit::Type::Emphasis)); });
          framed(kit::id_of("access-request", id), std::nullopt, [&] { access_detail(app, *r); }, [] {});
          return;
        }
        break;
      case Key::Kind::Request:
        if (const auto* r = find_by(o.requests, id, [](const auto& x) { return static_cast<std::uint64_t>(x.id); })) {
          return legacy_detail(app, *r);
        }
        break;
      case Key::Kind::Connect:
        if (const auto* c = find_by(o.connects, id, [](const ConnectLine& x) { return connect_id(x.id); })) {
          return connect_detail(app, *c);
        }
        break;
      case Key::Kind::Remote:
        if (const auto* r = find_by(o.remote, id, [](const RemoteWaiting& x) { return x.id; })) {
          return remote_detail(app, *r);
        }
        break;
    }
  }
  const decisions_activity::VaultActivity activity = decisions_activity::load(app);
  // A pin takes precedence: while it is set, no past decision is shown and the overview gives its
  // hint instead.
  const bouncer::LogEvent* past = state.history_selected && !state.pinned
                                      ? decisions_bouncer::find(events, scope, *state.history_selected)
                                      : nullptr;
  if (!past) return overview(app, activity);
  bool back = false;
  toolbar([&] {
    // The link names what it leads back to. With 3 open items it reads "3 Waiting", with none
    // "This Week".
    const std::size_t n = o.size();
    back = kit::back_link(n > 0 ? fmt::format("{} Waiting", n) : std::string("This Week"));
  });
  const auto why = why_lines(app, *past);
  framed(kit::id_of("past-decision", past->key()), std::nullopt,
         [&] { decisions_bouncer::history_detail(*past, why, app.unix_now()); }, [] {});
  // The selection is cleared after drawing, so the page is finished in this frame and the next one
  // shows the overview.
  if (back) state.history_selected.reset();
}

}  // namespace tovrel::desktop::ui::decisions

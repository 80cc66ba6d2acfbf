/*
 * Draws the parts of a credential's detail screen that tell the owner how agents may use it, and
 * carries out the changes the owner makes there. Each part reads what it needs through the app
 * session when it is drawn, turns it into short sentences, and skips itself or falls back to
 * defaults when a read fails. Clicks on rows are first kept in local variables and acted on once
 * the group is closed. Changes that tighten access go straight to the vault, while those that
 * loosen it become owner requests through prepare_owner. Which parts are expanded is kept in
 * app.ui_state() under keys that contain the item id, so each credential remembers its own state.
 */
#include "desktop/ui/item_screens/agent_access.hpp"
#include "desktop/ui/kit/access_texts.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unicode/unistr.h>

#include "broker/learned_answers/learning.hpp"
#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "desktop/ui/item_screens/env_state.hpp"
#include "desktop/ui/item_screens/variable_sheet.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/learning_store/bouncer_scopes.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::owner_store::OwnerDetails;
using vault::agents::Environment;
using vault::exceptions::ExceptionKind;
namespace req = owner_check::req;

// Limits the rows drawn while the list is collapsed. The two values below are handed to the vault
// query instead, so fetching and drawing are bounded separately.
constexpr std::size_t kUsesShown = 3;
constexpr std::int64_t kUsesCollapsed = 4;
constexpr std::int64_t kUsesExpanded = 200;

// A vault read through the session; none when no vault is open or the read failed.
template <class F>
auto vault_read(AppHost& app, F&& f) -> std::optional<typename std::invoke_result_t<F, vault::Vault&>::value_type> {
  // There are two layers to unwrap: the outer one is empty when no vault is open, the inner one
  // when the read itself failed. Both become nullopt here, so code that must report which of the
  // two happened calls with_vault directly, as the writes further down do.
  auto r = app.session().with_vault(std::forward<F>(f));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// The fallback is a format pattern with one placeholder for the id: "agent {}" with id 7 gives
// "agent 7". fmt::runtime turns off the compile-time check, so a malformed pattern throws when it
// is used.
std::string agent_name(const std::vector<vault::agents::AgentSummary>& agents, std::uint64_t id, std::string_view fallback) {
  for (const auto& a : agents) {
    if (a.id == id) return a.name;
  }
  return fmt::format(fmt::runtime(fallback), id);
}

// A failed lookup becomes an empty list, which makes agent_name use its numbered fallback instead
// of stopping the screen.
std::vector<vault::agents::AgentSummary> agents_of(AppHost& app) {
  auto agents = app.session().agents();
  return agents ? std::move(*agents) : std::vector<vault::agents::AgentSummary>{};
}

// The tone numbers come from use_outcome: 0 is allowed without a fresh question, 1 is allowed once
// by the owner, 2 is denied or refused, and the rest is no answer in time. tone_icon switches on
// the same numbers, so a new tone has to be added in both.
ImU32 tone_colour(int tone) {
  switch (tone) {
    case 0: return kit::rgb(0x24A148);
    case 1: return kit::rgb(0x0A6CFF);
    case 2: return kit::rgb(0xE0352B);
    default: return kit::rgb(0xC86A00);
  }
}

kit::Icon tone_icon(int tone) {
  switch (tone) {
    case 0: return kit::Icon::Check;
    case 1: return kit::Icon::Person;
    case 2: return kit::Icon::Close;
    default: return kit::Icon::Clock;
  }
}

void badge(int tone) {
  kit::hspace(1);
  const kit::Response r = kit::allocate(ImVec2(16, 16), kit::Sense::Hover);
  // The 16 by 16 space is already taken at this point, so a badge that is scrolled out of view
  // skips the painting but still keeps the text beside it in place.
  if (!r.visible) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(r.rect.GetCenter(), 8, tone_colour(tone));
  const ImVec2 c = r.rect.GetCenter();
  kit::paint_icon(dl, ImRect(c.x - 5, c.y - 5, c.x + 5, c.y + 5), tone_icon(tone), kit::colour::white);
}

std::uint64_t wall_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number,
  // so it is clamped to zero.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// ---- summary ----

AccessFacts AccessFacts::of(AppHost& app, const OwnerDetails& details) {
  // A read that fails leaves its flag false. With no vault open, an unarchived credential and the
  // brain on, declared therefore stays false and base_sentence says that each run waits for the
  // owner, so missing data reads as the stricter case.
  AccessFacts f;
  const auto item = details.id;
  f.archived = details.archived;
  const auto review = app.session().needs_review(item);
  f.needs_review = review && *review;
  f.always_ask = vault_read(app, [&](vault::Vault& v) { return v.always_ask(item); }).value_or(false);
  f.brain_off = app.bouncer_brain_off();
  // production and read_only are filled from the declaration alone, so they mean something only
  // when declared is true. base_sentence tests declared before it looks at them.
  if (auto d = app.session().declaration(item); d && *d) {
    f.declared = true;
    f.production = (*d)->environment == Environment::Production;
    f.read_only = (*d)->scope == vault::agents::Scope::ReadOnly;
  }
  // A detail line counts when it is both hidden and a code; either mark alone does not bring up
  // the sentence about one-time codes.
  f.has_codes = std::any_of(details.details.begin(), details.details.end(),
                            [](const auto& line) { return line.hidden && line.code; });
  // This goes through rules_of so that the summary counts the same rules the owner can see in the
  // list. Exceptions of kind Only are dropped there and so do not set has_exceptions.
  for (const Rule& r : rules_of(app, static_cast<std::uint64_t>(item))) {
    if (std::holds_alternative<ExceptionRule>(r.value)) f.has_exceptions = true;
    else f.has_answers = true;
  }
  return f;
}

// The first match wins, so the order is the rule: states that block agents come first, then the
// reasons every use waits, then the environment. An archived credential with always_ask set
// reports just the archiving. A production credential that is read-only passes all the tests and
// gets the last sentence.
std::string_view base_sentence(const AccessFacts& f) {
  if (f.archived) return "Agents cannot use it while it is archived.";
  if (f.needs_review) return "Agents cannot use it until you confirm its settings.";
  if (f.always_ask) return "Each use by an agent waits for you.";
  if (f.brain_off) return "The bouncer brain is off, so each use waits for you.";
  if (!f.declared) return "Each run waits for you until you set the environment.";
  if (f.production && !f.read_only) return "Each use waits for you, because it is a production credential with write access.";
  return "The bouncer decides each use and asks you when it is not sure.";
}

std::string access_summary(const AccessFacts& f) {
  const std::string base(base_sentence(f));
  // An agent cannot use the credential at all in these two states, so a second sentence about
  // codes or rules would mislead.
  if (f.archived || f.needs_review) return base;
  // True exactly when base_sentence reached its last return, since archiving and review are
  // already handled above. The conditions are repeated here in negated form, so a new case in
  // base_sentence needs its counterpart in this line.
  const bool usual = !f.always_ask && !f.brain_off && f.declared && !(f.production && !f.read_only);
  std::optional<std::string> second;
  if (usual && f.has_codes) {
    // The clause has no full stop because the next statement chooses the ending. For a read-only
    // production credential with codes and one exception, the result is "One-time codes always
    // wait for you, and your rules also apply."
    const std::string clause = f.production ? "One-time codes always wait for you"
                                            : "One-time codes wait for you unless your answer includes them";
    second = clause + (f.has_exceptions || f.has_answers ? ", and your rules also apply." : ".");
  } else if (usual) {
    if (f.has_exceptions || f.has_answers) second = "Your rules also apply.";
  } else if (f.has_exceptions) {
    second = "Your rules also apply.";  // remembered answers alone do not count here
  }
  return second ? base + " " + *second : base;
}

// The summary is drawn whether the disclosure is open or closed, so the owner can see the effect
// of the settings without opening them. The same text is attached to the header's access node,
// because the paragraph below it is a separate element.
void agent_access(AppHost& app, const OwnerDetails& details) {
  const std::string key = fmt::format("credential-agent-settings-{}", details.id);
  bool open = app.ui_state().is_expanded(key);
  const std::string summary = access_summary(AccessFacts::of(app, details));
  const kit::Response r = kit::disclosure(open, "Agent Access");
  if (kit::AccessNode* n = kit::access_node(r.id)) n->description = summary;
  // disclosure has already updated the local open flag, so the settings appear or vanish in the
  // same frame as the click, and the stored state is written just when it changes.
  if (r.changed) app.ui_state().set_expanded(key, open);
  kit::paragraph(summary, kit::Type::Callout, kit::colour::secondary);
  if (!open) return;
  kit::space(6);
  agent_settings_group(app, details);
}

// ---- uses ----

std::string_view action_words(vault::ActionKind kind) {
  switch (kind) {
    case vault::ActionKind::Read: return "reading";
    case vault::ActionKind::Change: return "changes";
    case vault::ActionKind::Deploy: return "deploys";
    // Delete shares the final return with any value outside the enum, so an unknown kind is
    // described with the gravest words and the function has a result on every path.
    case vault::ActionKind::Delete: break;
  }
  return "deleting or irreversible actions";
}

// Turns a stored use into a tone for badge and the words beside it. The decider matters for
// allowed uses and for denials by the owner; refusals and timeouts read the same whoever decided.
UseOutcome use_outcome(const vault::usage::ItemUse& use) {
  using vault::usage::UseDecider;
  using O = vault::usage::UseOutcome;
  // Just the two owner sentences use this suffix. It carries its own comma, so a use with no
  // recorded place or day of answer simply ends earlier: "You allowed once" instead of "You
  // allowed once, on ...".
  const std::string on = use.answered_on.empty() ? std::string() : fmt::format(", on {}", use.answered_on);
  switch (use.outcome) {
    case O::Allowed:
      switch (use.decided_by) {
        case UseDecider::Bouncer: return {0, "Allowed automatically"};
        case UseDecider::Pattern: return {0, "Allowed by a remembered pattern"};
        case UseDecider::Answer: return {0, "Allowed by your answer"};
        case UseDecider::Owner: return {1, fmt::format("You allowed once{}", on)};
        case UseDecider::Rule: break;
      }
      return {0, "Allowed by a rule"};
    case O::Denied:
      if (use.decided_by == UseDecider::Owner) return {2, fmt::format("You denied it{}", on)};
      return {2, "Denied"};
    case O::Refused: return {2, "Refused"};
    // A timeout leaves the switch and reaches the last return, which also catches an outcome
    // outside the enum.
    case O::TimedOut: break;
  }
  return {3, "No answer in time"};
}

void agent_use_group(AppHost& app, std::uint64_t item) {
  const std::string key = fmt::format("credential-uses-{}", item);
  // Read once before the query, so the number of rows fetched, the link's wording and the number
  // of rows drawn agree within one frame. A click on the link takes effect the next time the group
  // is drawn.
  const bool expanded = app.ui_state().is_expanded(key);
  const auto uses = vault_read(app, [&](vault::Vault& v) {
    return v.query_uses(vault::usage::UseFilter::ItemId, static_cast<std::int64_t>(item),
                        expanded ? kUsesExpanded : kUsesCollapsed);
  });
  // A failed read and an empty history both draw nothing at all, not even the heading.
  if (!uses || uses->empty()) return;
  const auto link = expanded ? std::pair<std::string_view, std::string_view>("Show Less", "Show fewer agent uses")
                             : std::pair<std::string_view, std::string_view>("Show All", "Show all agent uses");
  if (detail_rows::group_label("Agent use", link)) app.ui_state().set_expanded(key, !expanded);
  const std::uint64_t now = broker::learning::now();
  // The min keeps the loop inside the vector when there are fewer than three uses. Expanded, every
  // fetched row is drawn.
  const std::size_t shown = expanded ? uses->size() : std::min(uses->size(), kUsesShown);
  detail_rows::group([&](detail_rows::Group& g) {
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& use = (*uses)[i];
      const UseOutcome outcome = use_outcome(use);
      g.row([&] {
        // The two lines stand one above the other in one block inside the card: a long command
        // is cut, and the tooltip shows both lines whole.
        const kit::Styled who =
            kit::text(fmt::format("{} in {}", use.agent_name, use.project_label), kit::Type::Body).color(kit::colour::text);
        const kit::Styled what = kit::text(fmt::format("{} · {}", use.command_summary, outcome.words), kit::Type::Callout)
                                     .color(kit::colour::secondary);
        // The line height has to be known before begin_line, so both texts are measured here,
        // ahead of being cut to the width that is known only after the badge is placed. The height
        // never drops below 24.
        const float lines_h = kit::galley(who).height() + kit::galley(what).height();
        const ImVec2 p = ImGui::GetCursorScreenPos();
        kit::begin_line(std::max(24.0f, lines_h), false, 10, p.x, p.x + kit::available_width());
        badge(outcome.tone);
        // The stored time is signed, so a negative value is raised to zero before the cast that
        // would otherwise make it enormous.
        const std::string when = kit::relative_time(static_cast<std::uint64_t>(std::max<std::int64_t>(use.at, 0)), now);
        const float time_w = kit::galley(kit::text(when, kit::Type::Callout)).width();
        // The text gets what is left after the badge, less the time's width and the gap of 10
        // before it: with 300 left and a time 60 wide, that is 230. The floor of 80 keeps some
        // text visible in a very narrow card.
        const float text_w = std::max(kit::line_available() - time_w - 10, 80.0f);
        const kit::Galley a = kit::galley_cut(who, text_w);
        const kit::Galley b = kit::galley_cut(what, text_w);
        // Both lines share one allocation, so hovering either of them brings up the tooltip with
        // the two full texts.
        const kit::Response block = kit::allocate(ImVec2(text_w, a.height() + b.height()), kit::Sense::Hover);
        if (block.visible) {
          a.paint(ImGui::GetWindowDrawList(), block.rect.Min, kit::colour::text);
          b.paint(ImGui::GetWindowDrawList(), ImVec2(block.rect.Min.x, block.rect.Min.y + a.height()), kit::colour::secondary);
        }
        // The texts are passed as arguments to a fixed "%s" pattern, because a command may contain
        // percent signs that would otherwise be read as format directives.
        if ((a.cut || b.cut) && block.hovered) kit::set_tooltip("%s\n%s", who.str.c_str(), what.str.c_str());
        // The lines are painted by hand and not through kit::label, so their text is reported
        // separately. The uncut strings are used, which keeps the whole command available even
        // when the painted one is shortened.
        kit::detail::report_text(block, who.str);
        kit::detail::report_text(block, what.str);
        kit::label(kit::text(when, kit::Type::Callout).color(kit::colour::hint));
        kit::end_line();
      });
    }
  });
  kit::space(12);
}

// ---- rules ----

std::string Rule::title() const {
  if (const auto* a = std::get_if<vault::answers::OwnerAnswer>(&value)) {
    return fmt::format("Allow {} in {}", action_words(a->action_kind), a->project.label);
  }
  // std::get throws if the value holds anything else, so a third alternative in Rule would need
  // its own branch before this line. Any kind other than Never is worded as "Always ask".
  const auto& e = std::get<ExceptionRule>(value);
  return e.exception.kind == ExceptionKind::Never ? fmt::format("Never for {}", e.agent_name)
                                                  : fmt::format("Always ask for {}", e.agent_name);
}

// Builds the one list that both the summary and the rules group use: answers first, then
// exceptions with Never ahead of the rest. The two reads are independent, so when one fails the
// other's rules are still returned.
std::vector<Rule> rules_of(AppHost& app, std::uint64_t item) {
  const auto agents = agents_of(app);
  const auto id = static_cast<std::int64_t>(item);
  auto answers = vault_read(app, [&](vault::Vault& v) { return v.answers_for_item(id); });
  auto exceptions = vault_read(app, [&](vault::Vault& v) {
    return v.query_exceptions(vault::exceptions::kExceptionsByItem, id);
  });
  std::vector<Rule> out;
  if (answers) {
    for (auto& a : *answers) out.push_back(Rule{std::move(a)});
  }
  if (exceptions) {
    // The stable sort moves Never to the front and keeps the query's order within each half:
    // Always ask, Never, Always ask becomes Never, Always ask, Always ask, with the two Always ask
    // rules still in their old order.
    std::stable_sort(exceptions->begin(), exceptions->end(), [](const auto& a, const auto& b) {
      return a.kind == ExceptionKind::Never && b.kind != ExceptionKind::Never;
    });
    for (const auto& e : *exceptions) {
      // title() has no wording for this kind and would call it "Always ask", so it is left out
      // before a Rule is made.
      if (e.kind == ExceptionKind::Only) continue;
      out.push_back(Rule{ExceptionRule{agent_name(agents, static_cast<std::uint64_t>(e.agent_id), "agent {}"), e}});
    }
  }
  return out;
}

std::string answer_line(const vault::answers::OwnerAnswer& a, std::uint64_t now) {
  std::vector<std::string> parts{"All agents"};
  // includes_values matters only when codes are included: with both set the part reads "includes
  // one-time codes", with codes alone "one-time codes only", and without codes nothing is added.
  if (a.includes_codes) parts.emplace_back(a.includes_values ? "includes one-time codes" : "one-time codes only");
  if (a.production) parts.emplace_back("production");
  parts.push_back(fmt::format("your answer{}, {}", a.answered_on.empty() ? std::string() : fmt::format(" on {}", a.answered_on),
                              kit::relative_time(a.created_at, now)));
  return fmt::format("{}", fmt::join(parts, " · "));
}

void rules_group(AppHost& app, std::uint64_t item) {
  const std::vector<Rule> rules = rules_of(app, item);
  if (rules.empty()) return;
  const std::uint64_t now = wall_now();
  (void)detail_rows::group_label("Rules from your answers", std::nullopt);
  // Drawing the rows just records which one was clicked. The removal runs after the group has
  // closed, so neither the vault call nor its message happens in the middle of the layout.
  std::optional<std::size_t> clicked;
  detail_rows::group([&](detail_rows::Group& g) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string title = rules[i].title();
      g.line([&] {
        ImGui::BeginGroup();
        // 80 points are held back for the Remove button, and the text column keeps at least 80
        // however narrow the card is.
        kit::with_width(std::max(kit::line_available() - 80, 80.0f), [&] {
          kit::label(kit::text(title, kit::Type::Body).color(kit::colour::text));
          if (const auto* a = std::get_if<vault::answers::OwnerAnswer>(&rules[i].value)) {
            kit::label(kit::text(answer_line(*a, now), kit::Type::Callout).color(kit::colour::secondary));
          }
        });
        ImGui::EndGroup();
        if (detail_rows::pill_button("Remove", fmt::format("Remove the rule: {}", title)).clicked) clicked = i;
      });
    }
  });
  kit::space(12);
  if (!clicked) return;
  const Rule& rule = rules[*clicked];
  // An exception restricts an agent, so removing it loosens access and is only prepared here as an
  // owner request. The request names the agent, item, creation time and kind, which together
  // describe the rule being removed. An answer grants access, so removing it tightens and runs at
  // once below.
  if (const auto* e = std::get_if<ExceptionRule>(&rule.value)) {
    app.prepare_owner(req::RemoveException{e->agent_name, static_cast<std::uint64_t>(e->exception.agent_id), item,
                                           static_cast<std::int64_t>(e->exception.created_at),
                                           e->exception.kind == ExceptionKind::Never ? req::kExceptionNever
                                                                                      : req::kExceptionAlwaysAsk},
                      true);
    return;
  }
  // The answer goes by its id, bound as a number by the vault.
  const auto& answer = std::get<vault::answers::OwnerAnswer>(rule.value);
  auto removed = app.session().with_vault(
      [&](vault::Vault& v) { return v.delete_answer(static_cast<std::int64_t>(answer.id)); });
  // The outer result tells whether a vault was open, the inner one whether the deletion worked,
  // and each gets its own message. The other vault writes on this screen follow the same three
  // steps.
  if (!removed) {
    app.set_err("The vault is locked.");
  } else if (!*removed) {
    app.set_err(fmt::format("The rule did not change: {}.", removed->error().text()));
  } else {
    app.set_ok(fmt::format("“{}” is removed. The bouncer asks again.", rule.title()));
  }
}

// ---- settings ----

std::string title_case(std::string_view text) {
  // Raises the first character and leaves the rest alone: "staging" becomes "Staging". The early
  // return is needed because the code below reads the character at index 0.
  if (text.empty()) return {};
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const UChar32 first = u.char32At(0);
  // ICU strings are UTF-16, where a character outside the basic plane takes two units. Taking the
  // measured length keeps such a pair from being split between the head and the remainder.
  const int32_t len = U16_LENGTH(first);
  icu::UnicodeString head(u, 0, len);
  head.toUpper();
  std::string out;
  head.toUTF8String(out);
  // toUTF8String appends to its target, so the remainder lands after the raised head already in
  // out.
  u.remove(0, len).toUTF8String(out);
  return out;
}

// Gathers hosts from three places: the provider's known hosts, the hosts of the process binding,
// and the item's own host field. A source that is missing or cannot be read adds nothing, so an
// empty result means that no host was found.
std::vector<std::string> bouncer_hosts(AppHost& app, std::uint64_t item) {
  const auto id = static_cast<std::int64_t>(item);
  std::vector<std::string> collected;
  if (auto provider = vault_read(app, [&](vault::Vault& v) { return v.declaration_provider(id); }); provider && *provider) {
    if (const auto* p = vault::providers::find(**provider)) collected = p->known_hosts;
  }
  if (auto binding = app.session().process_binding(id); binding && *binding) {
    if (const auto* hosts = (*binding)->delivery.hosts()) {
      for (const auto& h : *hosts) {
        if (auto parsed = vault::agents::parse_placeholder_host(h)) {
          // The default HTTPS port is dropped so that a host written with it matches the same host
          // from the provider list. Other ports stay: api.example with port 8443 becomes
          // "api.example:8443". Entries that do not parse are skipped.
          collected.push_back(parsed->port == 443 ? parsed->host : fmt::format("{}:{}", parsed->host, parsed->port));
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& h : collected) {
    // Hosts that have no normal form are dropped. The item's own field is added after this loop
    // and goes in as the vault returns it.
    if (auto n = vault::answers::normal_host(h)) out.push_back(std::move(*n));
  }
  if (auto field = vault_read(app, [&](vault::Vault& v) { return v.item_host_field(id); }); field && *field) {
    out.push_back(std::move(**field));
  }
  // std::unique removes neighbouring duplicates only, so the sort must come first. It also gives
  // the tooltip a steady order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes one of three routes. A credential with no declaration opens the declaration sheet with the
// choice filled in, production is written at once, and any other environment on a declared or
// guessed credential becomes an owner request. The settings menu and the environment question both
// end here.
void set_environment(AppHost& app, const OwnerDetails& details, Environment env) {
  const auto item = static_cast<std::uint64_t>(details.id);
  const EnvState state = EnvState::of(app.session(), item);
  if (state.state == EnvState::State::Undeclared) {
    // The sheet is prepared before the form is touched, so that the values set below are laid over
    // the prepared ones and not the other way round.
    prepare_sheet(app, item, sheets::Declaration{});
    auto& form = app.ui_state().item_forms.declaration;
    form.environment = env;
    if (env == Environment::Local || env == Environment::Development) {
      // Local and development start with milder defaults, but a suggestion wins. High risk without
      // a suggested risk becomes Medium, a suggested High stays High, and Low or Medium is left as
      // it is. Reversibility is set to Reversible unless one was suggested. Staging and production
      // keep the prepared values.
      const bool suggests_risk = form.suggestion && form.suggestion->risk;
      const bool suggests_rev = form.suggestion && form.suggestion->reversibility;
      if (!suggests_risk && form.risk == vault::agents::RiskLevel::High) form.risk = vault::agents::RiskLevel::Medium;
      if (!suggests_rev) form.reversibility = vault::agents::Reversibility::Reversible;
    }
    open_sheet(app, sheets::Declaration{});
    return;
  }
  if (env == Environment::Production) {
    // Tightening needs no owner check.
    auto set = app.session().with_vault([&](vault::Vault& v) { return v.set_declaration_environment(details.id, env); });
    if (!set) {
      app.set_err("The vault is locked.");
    } else if (!*set) {
      app.set_err(fmt::format("The environment did not change: {}.", set->error().text()));
    } else {
      // The shared declaration form is loaded again, because it may still hold the earlier
      // environment. If that fails, an empty form replaces it so that the old values do not
      // linger.
      auto form = app.session().declaration_form(details.id);
      app.ui_state().item_forms.declaration = form ? std::move(*form) : owner::owner_store::DeclarationForm{};
      app.set_ok(fmt::format("{} is marked as production. Each run with it waits for you.", details.name));
    }
    return;
  }
  // Nothing is written here. The environment is read from the vault on each draw, so the menu goes
  // on showing the stored value until the request has been carried out.
  app.prepare_owner(req::SetEnvironment{details.name, item, env}, true);
}

// Reads all state first, then draws the three rows, then applies what was changed. The drawing
// lambdas touch only local copies, so a frame shows one consistent state even when the owner
// changes something in it.
void agent_settings_group(AppHost& app, const OwnerDetails& details) {
  const auto item = static_cast<std::uint64_t>(details.id);
  const bool always_ask = vault_read(app, [&](vault::Vault& v) { return v.always_ask(details.id); }).value_or(false);
  const EnvState state = EnvState::of(app.session(), item);
  const std::string hosts_key = fmt::format("credential-access-{}", item);
  const bool hosts_expanded = app.ui_state().is_expanded(hosts_key);
  const std::string env_name(vault::agents::as_str(state.environment));
  std::string env_label;
  std::optional<std::string> env_note;
  // Stays empty for an undeclared or guessed environment, so the menu marks no option as current.
  // Choosing the guessed value then still counts as a change, which is how the owner confirms a
  // guess.
  std::optional<Environment> before;
  switch (state.state) {
    case EnvState::State::Undeclared:
      env_label = "Not set";
      env_note = "Each run waits for you until you set it.";
      break;
    case EnvState::State::Guessed:
      env_label = "Not confirmed";
      env_note = fmt::format("Treated as {} until you choose one.", env_name);
      break;
    case EnvState::State::Declared:
      env_label = title_case(env_name);
      before = state.environment;
      break;
    case EnvState::State::DeclaredProduction:
      env_label = "Production";
      before = state.environment;
      break;
  }
  const std::vector<std::string> hosts = bouncer_hosts(app, item);
  const std::string hosts_label = hosts.empty() ? "Not set" : hosts.size() == 1 ? hosts[0] : fmt::format("{} hosts", hosts.size());
  std::vector<std::string> tips;
  if (hosts.empty()) tips.emplace_back("The bouncer knows no host of this credential.");
  // A single host is already written out in the row's label, so the names go into the tooltip only
  // when the label gives a count.
  if (hosts.size() >= 2) tips.push_back(fmt::format("{}", fmt::join(hosts, ", ")));
  if (state.state != EnvState::State::Undeclared) {
    const auto sources = vault_read(app, [&](vault::Vault& v) { return v.declaration_sources(details.id); });
    const bool by_owner = sources && sources->all_owner();
    tips.emplace_back(by_owner ? "Declaration: set by you." : "Declaration: set automatically.");
  }
  // With the switch off, the note comes from base_sentence and can still say that uses wait, for
  // example because the bouncer brain is off or the environment is not set.
  const std::string ask_note = always_ask ? std::string("Each use by an agent waits for you.")
                                          : std::string(base_sentence(AccessFacts::of(app, details)));

  // The toggle edits this copy. Comparing it with always_ask after drawing is what detects a
  // change.
  bool ask = always_ask;
  int picked = -1;
  bool hosts_click = false;
  detail_rows::group([&](detail_rows::Group& g) {
    g.row([&] {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      kit::begin_line(24, false, 10, p.x, p.x + kit::available_width());
      ImGui::BeginGroup();
      kit::with_width(std::max(kit::line_available() - 50, 80.0f), [&] {
        kit::label(kit::text("Always ask me", kit::Type::Body).color(kit::colour::text));
        kit::paragraph(ask_note, kit::Type::Callout, kit::colour::secondary);
      });
      ImGui::EndGroup();
      const kit::Response t = kit::toggle(ask, "Always ask me");
      if (kit::AccessNode* n = kit::access_node(t.id)) n->description = ask_note;
      if (t.hovered) kit::set_tooltip("Each use by an agent waits for you.");
      kit::end_line();
    });
    g.line([&] {
      kit::label(kit::text("Environment", kit::Type::Body).color(kit::colour::text));
      if (env_note) kit::label(kit::text(*env_note, kit::Type::Callout).color(kit::colour::secondary));
      const std::vector<std::pair<int, std::string>> options{{static_cast<int>(Environment::Production), "Production"},
                                                             {static_cast<int>(Environment::Staging), "Staging"},
                                                             {static_cast<int>(Environment::Development), "Development"},
                                                             {static_cast<int>(Environment::Local), "Local"}};
      // The menu writes the choice into current, and -1 stands for no confirmed environment.
      // Picking the option that is already confirmed leaves the two equal, so picked stays -1 and
      // nothing is sent.
      int current = before ? static_cast<int>(*before) : -1;
      detail_rows::pop_menu_styled(fmt::format("Environment, {}", env_label), env_label, options, current);
      if (current != (before ? static_cast<int>(*before) : -1)) picked = current;
    });
    const kit::Response h = g.clickable_row(fmt::format("Hosts and risk, {}", hosts_label), [&] {
      kit::label(kit::text("Hosts and risk", kit::Type::Body).color(kit::colour::text));
      if (hosts.empty()) {
        kit::label(kit::text("A command that names a host waits for you, unless your answer covers it.", kit::Type::Callout)
                       .color(kit::colour::secondary));
      }
      kit::label(kit::text(hosts_label, kit::Type::Callout).color(kit::colour::secondary));
    });
    if (kit::AccessNode* n = kit::access_node(h.id)) n->expanded = hosts_expanded;
    if (h.hovered && !tips.empty()) kit::set_tooltip("%s", fmt::format("{}", fmt::join(tips, "\n")).c_str());
    hosts_click = h.clicked;
  });
  kit::space(12);

  // The section below still follows the state read at the start, so a click opens or closes it on
  // the next frame.
  if (hosts_click) app.ui_state().set_expanded(hosts_key, !hosts_expanded);
  if (hosts_expanded) {
    std::optional<Sheet> chosen;
    kit::section(std::nullopt,
                 "Agents never receive a secret value. They ask Tovrel to run a command or to call an API, and Tovrel decides.",
                 [&](kit::Section& s) {
                   const auto declaration = app.session().declaration(details.id);
                   const bool declared = declaration && *declaration;
                   std::optional<std::string> provider;
                   // The provider's label needs both a provider in the form and a match in the
                   // catalogue. Without either, the line falls back to naming just the project.
                   if (auto form = app.session().declaration_form(details.id); form && form->provider) {
                     if (const auto* p = vault::providers::find(*form->provider)) provider = p->label;
                   }
                   const std::string sub = !declared ? std::string("Every agent run with this credential waits for you.")
                                           : provider ? fmt::format("{} · project {}", *provider, (*declaration)->project)
                                                      : fmt::format("Project {}", (*declaration)->project);
                   const kit::Styled value =
                       declared ? kit::text(fmt::format("{} · {} risk", title_case(vault::agents::as_str((*declaration)->environment)),
                                                        vault::agents::as_str((*declaration)->risk)),
                                            kit::Type::Callout)
                                      .color(kit::colour::secondary)
                                : kit::text("Not set", kit::Type::Callout).weighted(560).color(kit::colour::warning);
                   if (s.nav("Declaration", sub, std::pair(kit::Icon::Shield, kit::rgb(0x3478F6)), value).clicked) {
                     chosen = sheets::Declaration{};
                   }
                   const auto fields = app.session().secret_fields(details.id);
                   if (fields && !fields->empty()) {
                     std::string v;
                     bool mono = false;
                     // An environment binding takes precedence over a process binding. Its
                     // variable name is shown unless it equals the default name for this id, in
                     // which case the row says "Automatic"; a list of hosts in its delivery adds
                     // "placeholder". With no such binding, a process binding also reads
                     // "Automatic", and having neither asks the owner to choose a field.
                     if (auto b = app.session().env_binding(details.id); b && *b) {
                       v = (*b)->env_name == vault::agents::default_env_name(details.id) ? "Automatic" : (*b)->env_name;
                       if ((*b)->delivery.hosts()) v += " · placeholder";
                       mono = true;
                     } else {
                       auto pb = app.session().process_binding(details.id);
                       v = pb && *pb ? "Automatic" : "Choose field";
                     }
                     kit::Styled styled = kit::text(v, mono ? kit::Type::Plain : kit::Type::Callout).color(kit::colour::secondary);
                     styled.mono = mono;
                     if (s.nav("Command settings", std::string_view("Optional variable name, secret field, and delivery settings."),
                               std::pair(kit::Icon::Terminal, kit::rgb(0x5856D6)), styled)
                             .clicked) {
                       chosen = sheets::Variable{};
                     }
                   }
                   if (details.kind == vault::CredentialKind::ApiKey) {
                     auto c = app.session().connector(details.id);
                     const std::string base = c && *c ? (*c)->base_url : std::string("None");
                     if (s.nav("Connector", std::string_view("Agents can call an HTTP API. Tovrel adds the token."),
                               std::pair(kit::Icon::Globe, kit::rgb(0x30B0C7)),
                               kit::text(base, kit::Type::Callout).color(kit::colour::secondary))
                             .clicked) {
                       chosen = sheets::Connector{};
                     }
                   }
                 });
    // The sheet is opened after the section has finished drawing, and prepared first so that it
    // does not open with another item's values.
    if (chosen) {
      prepare_sheet(app, item, *chosen);
      open_sheet(app, *chosen);
    }
  }

  // This holds just in the frame where the switch was flipped. Turning it on tightens access and
  // is written at once. Turning it off only prepares a request, so on the next draw the switch
  // shows the stored "on" again until the owner check has passed.
  if (ask != always_ask) {
    if (ask) {
      auto set = app.session().with_vault([&](vault::Vault& v) { return v.set_always_ask(details.id, true); });
      if (!set) {
        app.set_err("The vault is locked.");
      } else if (!*set) {
        app.set_err(fmt::format("\"Always ask me\" did not change: {}.", set->error().text()));
      } else {
        app.set_ok(fmt::format("Each use of {} by an agent now waits for you.", details.name));
      }
    } else {
      // Loosening waits for the owner check; nothing changes before it passes.
      app.prepare_owner(req::AlwaysAskOff{details.name, item}, true);
    }
  }
  // Every menu option has a value of zero or more, which leaves -1 free to mean that nothing was
  // picked.
  if (picked >= 0) set_environment(app, details, static_cast<Environment>(picked));
}

// ---- environment question and stored scopes ----

void environment_question(AppHost& app, const OwnerDetails& details) {
  constexpr float kAnswersWidth = 200 - 12;  // the text column leaves 200 points, 12 of them between
  // The host in the sentence is the provider's first known host, or else the host stored with the
  // credential. When neither exists, the sentence leaves the destination out instead of showing an
  // empty name.
  std::optional<std::string> host;
  if (auto provider = vault_read(app, [&](vault::Vault& v) { return v.declaration_provider(details.id); });
      provider && *provider) {
    if (const auto* p = vault::providers::find(**provider); p && !p->known_hosts.empty()) host = p->known_hosts.front();
  }
  if (!host && !details.host.empty()) host = details.host;
  const std::string body = host ? fmt::format("It goes to {}. Until you answer, the bouncer treats it as production.", *host)
                                : std::string("Until you answer, the bouncer treats it as production.");
  std::optional<Environment> answer;
  detail_rows::group([&](detail_rows::Group& g) {
    // Not a line: the question and its sentence stand one above the other, and a line would
    // set them side by side, the sentence running under the answers.
    g.row([&] {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const float right = p.x + kit::available_width();
      // The answers at the row's top right, in the 200 points the text column leaves.
      kit::begin_line(28, true, 6, right - kAnswersWidth, right);
      if (detail_rows::pill_button("Production", "Mark as a production key").clicked) answer = Environment::Production;
      if (detail_rows::pill_button("Development", "Mark as a development key").clicked) answer = Environment::Development;
      kit::end_line();
      // The answers were drawn first at the right edge, which moved the cursor. Going back to the
      // row's start puts the icon and the text beside them on the same height.
      ImGui::SetCursorScreenPos(p);
      const kit::Response mark = kit::allocate(ImVec2(28, 28), kit::Sense::Hover);
      if (mark.visible) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(mark.rect.Min, mark.rect.Max, kit::rgb(0xFFF4E5), 7);
        const ImVec2 c = mark.rect.GetCenter();
        kit::paint_icon(dl, ImRect(c.x - 8, c.y - 8, c.x + 8, c.y + 8), kit::Icon::Warning, kit::rgb(0xC86A00));
      }
      constexpr float kTextLeft = 28 + 10;
      ImGui::SetCursorScreenPos(ImVec2(p.x + kTextLeft, p.y));
      ImGui::BeginGroup();
      // The text ends 200 points before the right edge so that it does not run under the answers:
      // in a row 600 wide it gets 600 - 38 - 200 = 362. The floor is 80.
      kit::with_width(std::max(right - p.x - kTextLeft - 200, 80.0f), [&] {
        kit::label(kit::text("Is this a development key?", kit::Type::Body).weighted(560).color(kit::colour::text));
        kit::paragraph(body, kit::Type::Callout, kit::colour::secondary);
      });
      ImGui::EndGroup();
      // The row ends below the taller of the text and the answers.
      const float bottom = std::max(ImGui::GetItemRectMax().y, p.y + 28);
      // Cursor jumps leave the layout with no reliable row height, so one empty item is placed
      // from the top of the row down to its bottom. Text that ends 46 below the top gives an item
      // 46 high, and the 28 of the icon is the least.
      ImGui::SetCursorScreenPos(p);
      ImGui::Dummy(ImVec2(0, bottom - p.y));
    });
  });
  kit::space(12);
  // The answer takes the same routes as the settings menu, so for an undeclared credential it
  // opens the declaration sheet instead of saving straight away.
  if (answer) set_environment(app, details, *answer);
}

void evaluation_scopes_group(AppHost& app, std::uint64_t item) {
  auto scopes = app.session().evaluation_scopes(static_cast<std::int64_t>(item));
  // A failed read looks the same as having no scopes: the whole group, heading included, is left
  // out.
  if (!scopes || scopes->empty()) return;
  const auto agents = agents_of(app);
  (void)detail_rows::group_label("Stored bouncer scopes", std::nullopt);
  // Holds the scope's own id and not its row index, so the removal below does not depend on the
  // order of the list.
  std::optional<std::int64_t> clicked;
  detail_rows::group([&](detail_rows::Group& g) {
    for (const auto& s : *scopes) {
      const std::string heading =
          fmt::format("{} · {} in {}", agent_name(agents, static_cast<std::uint64_t>(s.agent_id), "Agent {}"),
                      action_words(s.action_kind), s.project.label);
      const std::string hosts = s.hosts.empty() ? std::string("No destination host") : fmt::format("{}", fmt::join(s.hosts, ", "));
      g.line([&] {
        ImGui::BeginGroup();
        kit::with_width(std::max(kit::line_available() - 80, 80.0f), [&] {
          kit::paragraph(heading, kit::Type::Body, kit::colour::text);
          kit::paragraph(fmt::format("{} · {}", s.project.key, hosts), kit::Type::Callout, kit::colour::secondary);
          if (s.command_binding) {
            kit::paragraph("Only this exact command, execution context and directly selected script version.",
                           kit::Type::Callout, kit::colour::secondary);
          }
          kit::paragraph("Legacy record; the bouncer now evaluates by default. This scope has no routing effect.",
                         kit::Type::Callout, kit::colour::secondary);
        });
        ImGui::EndGroup();
        if (detail_rows::pill_button("Remove", fmt::format("Remove stored bouncer scope: {}", heading)).clicked) {
          clicked = static_cast<std::int64_t>(s.id);
        }
      });
    }
  });
  kit::space(12);
  if (!clicked) return;
  // There are three results to tell apart: an error with its own message, true when the scope was
  // removed now, and false when it was already gone, for instance after a removal elsewhere while
  // this list was on screen. The last is a note and not an error, because the owner has what was
  // asked for.
  auto removed = app.session().remove_evaluation_scope(*clicked);
  if (!removed) {
    app.set_err(removed.error().message);
  } else if (*removed) {
    app.set_ok("Stored bouncer scope removed. The bouncer still evaluates each use.");
  } else {
    app.set_note("This stored bouncer scope was already removed.");
  }
}

}  // namespace tovrel::desktop::ui::items

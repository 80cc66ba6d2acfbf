/*
 * Draws the rows of buttons that answer a pending question, a suggestion or a request, and turns a
 * click into a value for the caller. The bars run every frame and write their `slot` only on a
 * click, so a caller can tell "nothing chosen yet" from a choice. For a run, the first unconfirmed
 * credential decides which allow buttons appear, and the remember toggle decides what a plain
 * Allow means. The toggle and the typed comment live in kit memory under ids built from the run
 * id, which keeps them between frames and apart from other runs.
 */
#include "desktop/ui/decisions/controls.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {


using broker::approvals::AnswerKind;
using Tag = broker::approvals::AnswerKind::Tag;

// The owner's comment keeps at most this many characters.
constexpr std::size_t kCommentChars = 500;

// Returns a copy of the first valid answer with this tag, so the caller also gets the `action` it
// carries. nullopt means the question does not offer that answer.
std::optional<AnswerKind> offer_of(const PendingRun& run, Tag tag) {
  for (const auto& k : run.question.valid_answers) {
    if (k.tag == tag) return k;
  }
  return std::nullopt;
}

bool offers(const PendingRun& run, Tag tag) { return offer_of(run, tag).has_value(); }

// Starts a new line when the next item of `width` does not fit on this one.
void flow(bool& first, float width, float spacing) {
  if (!first) {
    // Joins the previous line first, because the width left can only be measured from there. If
    // the item does not fit, NewLine undoes the join. The first item skips this, so it is not
    // pulled up beside whatever was drawn before the bar.
    ImGui::SameLine(0, spacing);
    if (kit::available_width() < width) ImGui::NewLine();
  }
  first = false;
}

std::string cut_chars(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The cut therefore
    // falls on the start of a character and never splits one: "aé" (3 bytes) with max 1 stops at
    // byte 1 and leaves "a".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// Must use the same text style as the galley in bar_button, since flow() needs the width before
// the button is drawn. The 28 extra pixels leave 14 on each side of the centred label.
float bar_width(std::string_view label) {
  return kit::galley(kit::text(label, kit::Type::Body).weighted(500)).width() + 28;
}

}  // namespace

void open_place(AppHost& app, const Place& target) {
  // Compare before assigning: the selection and the archived view are reset only on a real change
  // of place, so opening the current place again keeps them.
  if (!(app.place() == target)) {
    app.ui_state().multi_selection.clear();
    app.show_archived() = false;
  }
  app.place() = target;
}

// Picks the first unconfirmed item and counts the rest: with three unconfirmed items, `others` is
// 2. `item` points into `run.question.items`, so the result must not outlive the run or a change
// to that list.
Flagged flagged_credential(const PendingRun& run) {
  Flagged f;
  for (const auto& i : run.question.items) {
    if (!i.unconfirmed) continue;
    if (!f.item) f.item = &i;
    else ++f.others;
  }
  return f;
}

// Without `remember` the answer is Once. With it, Production wins over InProject when both are
// offered, and both need a project; a question without one falls back to Once even if the toggle
// was set.
Answer allow_answer(const PendingRun& run, bool remember) {
  if (!remember) return answer::Once{};
  const bool project = run.question.project.has_value();
  if (auto p = offer_of(run, Tag::Production); p && project) return answer::Production{p->action};
  if (auto p = offer_of(run, Tag::InProject)) {
    if (project) return answer::InProject{p->action};
    return answer::Once{};
  }
  return answer::Once{};
}

kit::Response bar_button(std::string_view label, BarStyle style) {
  const float width = bar_width(label);
  kit::Response r = kit::allocate(ImVec2(width, 28), kit::Sense::Click);
  kit::describe(r, kit::Role::Button, label);
  if (r.gained_focus) kit::scroll_to(r.rect);
  // An invisible button skips only the painting. Its space is already allocated, so the layout
  // stays the same.
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 fill, text;
  std::optional<ImU32> border;
  if (style == BarStyle::Primary) {
    fill = (r.hovered || r.pressed) ? IM_COL32(0, 94, 224, 255) : IM_COL32(10, 108, 255, 255);
    text = IM_COL32(255, 255, 255, 255);
  } else {
    fill = r.pressed ? IM_COL32(222, 222, 227, 255) : r.hovered ? IM_COL32(250, 250, 250, 255) : IM_COL32(255, 255, 255, 255);
    border = IM_COL32(0, 0, 0, 48);
    text = style == BarStyle::Destructive ? IM_COL32(224, 53, 43, 255) : IM_COL32(29, 29, 31, 255);
  }
  if (!r.enabled) {
    fill = kit::with_alpha(fill, 110);
    text = kit::with_alpha(text, 110);
  }
  dl->AddRectFilled(r.rect.Min, r.rect.Max, fill, 7);
  if (border) dl->AddRect(r.rect.Min, r.rect.Max, *border, 7, 0, 1);
  // The focus ring sits 2 pixels outside the button, so its radius is 9 against the button's 7.
  if (r.has_focus) {
    dl->AddRect(ImVec2(r.rect.Min.x - 2, r.rect.Min.y - 2), ImVec2(r.rect.Max.x + 2, r.rect.Max.y + 2),
                IM_COL32(0, 122, 255, 255), 9, 0, 2);
  }
  const kit::Galley g = kit::galley(kit::text(label, kit::Type::Body).weighted(500));
  g.paint(dl, ImVec2(r.rect.GetCenter().x - g.width() / 2, r.rect.GetCenter().y - g.height() / 2), text);
  return r;
}

void bar_caption(const std::optional<std::string>& text) {
  if (!text) return;
  kit::label_wrapped(kit::text(*text, kit::Type::Caption).color(kGrey));
}

void group_label(std::string_view text) {
  kit::space(-8);
  kit::label(kit::text(text, kit::Type::Callout).weighted(600).color(kGrey));
}

void action_bar(const PendingRun& run, std::optional<Answer>& slot) {
  const Flagged flagged = flagged_credential(run);
  const kit::WidgetId remember_id = kit::id_of("remember-project", run.id);
  const kit::WidgetId comment_id = kit::id_of("refusal-comment", run.id);
  bool remember = kit::memory_get<bool>(remember_id).value_or(false);
  std::string comment = kit::memory_get<std::string>(comment_id).value_or(std::string());
  bool first = true;
  auto button = [&](std::string_view label, BarStyle style) {
    flow(first, bar_width(label), 8);
    return bar_button(label, style).clicked;
  };
  if (flagged.item) {
    if (button("Allow as dev", BarStyle::Primary)) slot = answer::AsDevelopment{flagged.item->name, flagged.item->id};
    if (button("Allow as prod", BarStyle::Primary)) slot = answer::AsProduction{flagged.item->name, flagged.item->id};
    // Labelling settles only the first flagged credential, so a one-time allow is added when at
    // least one more is unconfirmed.
    if (flagged.others >= 1 && button("Allow once", BarStyle::Normal)) slot = answer::Once{};
  } else if (button("Allow", BarStyle::Primary)) {
    // `remember` was read from memory at the top, because the toggle is drawn further down; a
    // change to it counts from the next frame.
    slot = allow_answer(run, remember);
  }
  if (button("Dismiss", BarStyle::Destructive)) slot = answer::Dismiss{};
  flow(first, 170, 8);
  kit::with_width(170, [&] { kit::text_input(comment, fmt::format("refusal-comment-{}", run.id), "Comment"); });
  // Cut right after the input, so a long paste is shortened before it is stored and before the
  // button below sends it.
  comment = cut_chars(std::move(comment), kCommentChars);
  kit::memory_set(comment_id, comment);
  if (button("Dismiss with comment", BarStyle::Normal)) slot = answer::DismissWithComment{comment};
  if (flagged.item) {
    if (flagged.others >= 1) {
      const std::string_view rest = flagged.others == 1 ? "The other credential asks" : "The other credentials ask";
      kit::label_wrapped(kit::text(fmt::format("\"Allow as dev\" and \"Allow as prod\" label \"{}\". {} next time.",
                                               flagged.item->name, rest),
                                   kit::Type::Caption)
                             .color(kGrey));
    }
    // The remember toggle belongs to the plain Allow button, which is not shown for a flagged
    // credential.
    return;
  }
  const auto production = offer_of(run, Tag::Production);
  const auto in_project = offer_of(run, Tag::InProject);
  if (run.question.project && (production || in_project)) {
    const std::string name = short_text(run.question.project->label);
    kit::Response r = kit::toggle(remember, "Remember for this project");
    kit::memory_set(remember_id, remember);
    if (r.hovered) {
      // Checks production first, the same order as allow_answer, so the tooltip names the answer
      // that Allow will give. The text goes through "%s" because a project name may contain a
      // percent sign.
      kit::set_tooltip("%s", (production ? fmt::format("Allow production: {} in {}", action_word(production->action), name)
                                          : fmt::format("Allow {} in {}", action_word(in_project->action), name))
                                  .c_str());
    }
  }
}

void more_menu(const PendingRun& run, std::optional<Answer>& slot) {
  const bool never = offers(run, Tag::NeverForAgent), always = offers(run, Tag::AlwaysAskForAgent),
             disconnect = offers(run, Tag::Disconnect);
  if (!never && !always && !disconnect) return;
  // The popup is opened, tested and begun with this same id, which keeps the menus of different
  // runs apart.
  const kit::WidgetId popup = kit::id_of("more-answers", run.id);
  const kit::Response b = kit::toolbar_button(kit::Icon::More, "More answers for this question",
                                              "More answers for this question");
  if (b.clicked) {
    if (ImGui::IsPopupOpen(popup, 0)) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopupEx(popup);
  }
  ImGui::SetNextWindowPos(ImVec2(b.rect.Min.x, b.rect.Max.y));
  ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (!ImGui::BeginPopupEx(popup, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_AlwaysAutoResize)) {
    // EndPopup may be called only after BeginPopupEx returned true.
    return;
  }
  if (never && kit::menu_item(fmt::format("Never for {}", run.agent), false).clicked) slot = answer::NeverForAgent{};
  if (always && kit::menu_item(fmt::format("Always Ask for {}", run.agent), false).clicked) {
    slot = answer::AlwaysAskForAgent{};
  }
  if (disconnect) {
    ImGui::Separator();
    if (kit::menu_item(fmt::format("Disconnect {}…", run.agent), false).clicked) slot = answer::Disconnect{};
  }
  ImGui::EndPopup();
}

// Ignore comes first and is there even when `answers` is empty. Only the first of the given
// answers is drawn as primary.
void suggestion_bar(const std::vector<std::pair<std::string, SuggestionAnswer>>& answers,
                    const std::optional<std::string>& caption, std::optional<SuggestionAnswer>& slot) {
  bool first = true;
  auto button = [&](std::string_view label, BarStyle style) {
    flow(first, bar_width(label), 8);
    return bar_button(label, style).clicked;
  };
  if (button("Ignore", BarStyle::Normal)) slot = kIgnore;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (button(answers[i].first, i == 0 ? BarStyle::Primary : BarStyle::Normal)) slot = answers[i].second;
  }
  bar_caption(caption);
}

std::optional<std::string> check_caption(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  if (labels.size() == 1) return fmt::format("{} needs the passphrase.", labels[0]);
  return fmt::format("{} and {} need the passphrase.", labels[0], labels[1]);
}

// Writes 0 for Save and 1 for Not Now; the caller must read the slot with the same meaning.
void request_bar(bool save_enabled, std::optional<std::uint8_t>& slot) {
  ImGui::BeginDisabled(!save_enabled);
  const kit::Response save = bar_button("Save", BarStyle::Primary);
  ImGui::EndDisabled();
  // Tests the mouse against the rectangle instead of `save.hovered`, so the hint does not depend
  // on how a disabled button reports hovering.
  if (ImGui::IsMouseHoveringRect(save.rect.Min, save.rect.Max)) {
    kit::set_tooltip("%s", save_enabled ? "Save adds a new credential. Tovrel shows no value." : "Paste the key to save it.");
  }
  if (save.clicked && save_enabled) slot = 0;
  ImGui::SameLine(0, 8);
  if (bar_button("Not Now", BarStyle::Normal).clicked) slot = 1;
}

bool notifications_footer(std::string_view summary) {
  // One line, its items centred on it: the icon, the sentence, then the button. In a narrow
  // column the sentence is cut, never the button.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The line ends at the nearer of the column edge and the clip edge, so the button is not placed
  // where it would be clipped.
  const float right = std::min(at.x + kit::available_width(), ImGui::GetWindowDrawList()->GetClipRectMax().x);
  kit::begin_line(24, false, 6, at.x, right);
  const kit::Response icon = kit::allocate(ImVec2(12, 12), kit::Sense::Hover);
  kit::paint_icon(ImGui::GetWindowDrawList(), icon.rect, kit::Icon::Warning, IM_COL32(255, 149, 0, 255));
  // Measured before the sentence is drawn, because the sentence gets only what remains after the
  // button and the 6 pixel gap.
  const float button_w = kit::button_width("Open Settings", kit::ButtonRole::Secondary);
  const kit::Response l = kit::label_cut(kit::text("Desktop notifications are off", kit::Type::Callout),
                                         kit::line_available() - button_w - 6);
  // Copied into a std::string because a string_view need not end in a null byte, which "%s" relies
  // on.
  if (l.hovered) kit::set_tooltip("%s", std::string(summary).c_str());
  const kit::Response b = kit::button_named(std::nullopt, "Open Settings", std::nullopt, kit::ButtonRole::Secondary, 0,
                                            kit::ButtonSize::Small);
  if (b.hovered) kit::set_tooltip("%s", std::string(summary).c_str());
  kit::end_line();
  // Opens nothing itself; the caller has to act on the click.
  return b.clicked;
}

}  // namespace tovrel::desktop::ui::decisions

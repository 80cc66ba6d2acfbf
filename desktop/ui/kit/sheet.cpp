#include "desktop/ui/kit/sheet.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

WidgetId enter_id() { return id_of("tovrel-sheet-enter"); }
WidgetId first_field_id() { return id_of("tovrel-sheet-first-field"); }
WidgetId takes_focus_id() { return id_of("tovrel-sheet-takes-focus"); }
// How tall the card may be while its settled button row (or bottom edge) stays, for the
// body that scrolls instead.
WidgetId room_id() { return id_of("tovrel-sheet-room"); }
// Where this frame drew the button row of the sheet `layer`, on the screen.
WidgetId row_id(LayerId layer) { return id_with(layer, "tovrel-sheet-button-row"); }

constexpr float kCardPadding = 22;

// Where a settled card stays: the top of its button row, or its bottom edge when it has
// none; for the window's size it settled in.
struct SheetPin {
  float y = 0;
  float window_w = 0, window_h = 0;
  bool row = false;
};

bool enter_or_space() {
  return events().pressed_any_mods(Key::Enter) || events().pressed_any_mods(Key::KeypadEnter) ||
         events().pressed_any_mods(Key::Space);
}

// The focused widget was drawn on `layer` in the last frame.
bool focus_on_layer(LayerId layer) {
  const auto last = focused() != 0 ? last_response(focused()) : std::nullopt;
  return last && last->layer == layer;
}

constexpr ImGuiWindowFlags layer_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing;

}  // namespace

LayerId sheet_id(std::string_view name) { return id_with(id_of("tovrel-sheet"), name); }

bool sheet(std::string_view name, float width, const std::function<void()>& content) {
  const LayerId id = sheet_id(name);
  const WidgetId drawn_id = id_with(id, "drawn-frame");
  const std::uint64_t frame = frame_number();
  const bool shown_last = memory_get<std::uint64_t>(drawn_id) == frame - 1;

  // A sheet opening under a pointer press while another layer is on top waits a frame, so
  // the press cannot act on it.
  if (!shown_last && top_modal_now() && pointer_pressed()) {
    request_repaint();
    return false;
  }
  memory_set(drawn_id, frame);

  const bool on_top = top_modal() == id;
  const bool became_top = on_top && memory_get<bool>(id_with(id, "was-top")) != true;
  const bool had_focus = became_top ? false : memory_get<bool>(id_with(id, "had-focus")).value_or(false);
  const bool keyboard = keyboard_mode();
  // A widget of this sheet that took the focus while the sheet opened keeps it: moving it
  // would drop what the owner typed into it meanwhile.
  const bool holds_focus = focus_on_layer(id);

  memory_remove(enter_id());
  if (became_top && !keyboard && !holds_focus) memory_set(first_field_id(), id);
  else memory_remove(first_field_id());

  const bool escape_now = key_pressed(Key::Escape);
  const bool applies = on_top && !holds_focus && (became_top || (focused() == 0 && !escape_now));
  bool takes = false;
  if (applies && keyboard) {
    const bool eos = enter_or_space();
    surrender_focus();
    register_modal(id);  // the focus move below looks at this layer's widgets only
    if (!eos) move_focus_next();
    takes = !eos && !had_focus;
  }
  memory_set(takes_focus_id(), takes);
  const WidgetId focused_before = focused();

  register_modal(id);
  const bool top_now = on_top;
  const bool popup = any_popup_open();

  const ImGuiViewport* view = ImGui::GetMainViewport();
  const std::string tag = fmt::format("{:08x}", id);
  // The backdrop: dims the window and takes every click so nothing behind reacts.
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(("##tovrel-backdrop-" + tag).c_str(), nullptr, layer_flags);
  ImGuiWindow* backdrop = ImGui::GetCurrentWindow();
  ImGui::GetWindowDrawList()->AddRectFilled(view->Pos, ImVec2(view->Pos.x + view->Size.x, view->Pos.y + view->Size.y),
                                            IM_COL32(0, 0, 0, 46));
  ImGui::InvisibleButton("##backdrop", view->Size);
  const auto card_rect = memory_get<ImRect>(id_with(id, "card-rect"));
  if (card_rect) paint_shadow(ImGui::GetWindowDrawList(), *card_rect, 14, ImVec2(0, 13), 40, IM_COL32(0, 0, 0, 60));
  ImGui::End();
  ImGui::PopStyleVar(2);

  // The card opens centred. Once it has settled, its button row stays where it is, so the
  // buttons stay under the pointer while the content above them grows or shrinks (a pasted
  // text being read, a typed line wrapping) and while a line under them (an error after a
  // press) comes or goes: the card grows upwards above the row and downwards below it. Only
  // a card that no longer fits the window moves the row. A card without a button row keeps
  // its bottom edge instead. A change of the window's size centres it again.
  const WidgetId pin_id = id_with(id, "card-pin");
  const WidgetId row_offset_id = id_with(id, "row-offset");
  const auto extent_before = memory_get<ImVec2>(id_with(id, "card-extent"));
  const auto row_offset = memory_get<float>(row_offset_id);
  auto pin = shown_last ? memory_get<SheetPin>(pin_id) : std::nullopt;
  if (pin && (pin->window_w != view->Size.x || pin->window_h != view->Size.y || (pin->row && !row_offset))) pin.reset();
  if (!pin) memory_remove(pin_id);
  constexpr float kMargin = 8;
  const float top_at = view->Pos.y + kMargin;
  const float bottom_at = view->Pos.y + view->Size.y - kMargin;
  if (pin && card_rect && pin->row && extent_before) {
    // The card's height this frame is what its content took in the frame before.
    const float height = extent_before->y + 2 * kCardPadding;
    float top = pin->y - *row_offset;
    if (top + height > bottom_at) top = bottom_at - height;
    top = std::max(top, top_at);
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x / 2, top), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    memory_set(room_id(), pin->y - top_at + std::max(height - *row_offset, 0.0f));
  } else if (pin && card_rect && !pin->row) {
    float bottom = pin->y;
    if (bottom - card_rect->GetHeight() < top_at) bottom = std::min(top_at + card_rect->GetHeight(), bottom_at);
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x / 2, bottom), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    memory_set(room_id(), pin->y - top_at);
  } else {
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x / 2, view->Pos.y + view->Size.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kCardPadding, kCardPadding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::white);
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 16));
  ImGui::Begin(("##tovrel-sheet-" + tag).c_str(), nullptr, layer_flags | ImGuiWindowFlags_AlwaysAutoResize);
  ImGuiWindow* card = ImGui::GetCurrentWindow();
  if (!shown_last) {
    ImGui::BringWindowToDisplayFront(backdrop);
    ImGui::BringWindowToDisplayFront(card);
  }
  push_layer(id);
  memory_remove(row_id(id));
  ImGui::Dummy(ImVec2(width, 0));
  with_width(width, content);
  pop_layer();
  memory_remove(room_id());
  const auto row_y = memory_take<float>(row_id(id));
  // The card fits the content of the frame before and is centred by that size: while its
  // content or its place still change, the window draws again (see sheet_body).
  const ImRect card_now = card->Rect();
  const ImVec2 extent(card->DC.CursorMaxPos.x - card->DC.CursorStartPos.x,
                      card->DC.CursorMaxPos.y - card->DC.CursorStartPos.y);
  const WidgetId extent_id = id_with(id, "card-extent");
  if (!card_rect || card_rect->Min.x != card_now.Min.x || card_rect->Min.y != card_now.Min.y ||
      card_rect->Max.x != card_now.Max.x || card_rect->Max.y != card_now.Max.y || !extent_before ||
      extent_before->x != extent.x || extent_before->y != extent.y) {
    request_repaint();
  } else if (!pin) {
    memory_set(pin_id, SheetPin{row_y.value_or(card_now.Max.y), view->Size.x, view->Size.y, row_y.has_value()});
  }
  if (row_y) memory_set(row_offset_id, *row_y - card_now.Min.y);
  else memory_remove(row_offset_id);
  memory_set(extent_id, extent);
  memory_set(id_with(id, "card-rect"), card_now);
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);

  const WidgetId focused_after = focused();
  memory_set(id_with(id, "was-top"), top_now);
  memory_set(takes_focus_id(), false);
  memory_set(id_with(id, "had-focus"), top_now && (had_focus || focused_after != 0));

  bool escaped = false;
  if (top_now && !popup) {
    escaped = key_pressed(Key::Escape);
    const bool enter = key_pressed(Key::Enter, no_mods) || key_pressed(Key::KeypadEnter, no_mods);
    if (enter && !(focused_before != 0 && focused_after != 0)) memory_set(enter_id(), true);
    // Outside a list an arrow stays with the focused widget of a sheet: a jump to whatever
    // lies nearest would leave the sheet's order for the person who walks it with Tab.
    if (focused_after != 0) lock_arrows(true, true);
  }
  return escaped;
}

void sheet_title(std::string_view title, std::optional<std::string_view> subtitle) {
  label(text(title, Type::Heading).color(colour::text));
  if (subtitle) paragraph(*subtitle, Type::Callout, colour::secondary);
  space(12);
}

void sheet_body(const std::function<void()>& body) {
  float max_h = std::max(ImGui::GetMainViewport()->WorkSize.y - 220, 160.0f);
  ImGuiWindow* outer = ImGui::GetCurrentWindow();
  const WidgetId memo = id_with(outer->GetID("tovrel-sheet-body"), "tovrel-sheet-body-height");
  const WidgetId shown_memo = id_with(outer->GetID("tovrel-sheet-body"), "tovrel-sheet-body-shown");
  const float remembered = memory_get<float>(memo).value_or(0);
  // Once the card's bottom edge has settled, the body scrolls rather than grow the card past
  // the room above that edge, so the buttons below it stay where they are.
  if (const auto room = memory_get<float>(room_id()); room && outer->Size.y > 0) {
    const float around = outer->Size.y - memory_get<float>(shown_memo).value_or(0);
    max_h = std::max(std::min(max_h, *room - around), 60.0f);
  }
  const float h = std::max(std::min(remembered, max_h), 1.0f);
  memory_set(shown_memo, h);
  const float w = available_width();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("tovrel-sheet-body", ImVec2(w, h), false, ImGuiWindowFlags_NoNav);
  const bool scrollbar = ImGui::GetCurrentWindow()->ScrollbarY;
  const float top = ImGui::GetCursorPosY();
  body();
  follow_focus();
  keyboard_scroll();
  const float content_h = std::max(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - top, 0.0f);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  memory_set(memo, content_h);
  // The body takes its height from the last frame, and its scroll bar (which narrows it and
  // so rewraps its text) from the frame before: a body that just opened, grew or shrank
  // settles over a few frames. The window draws only when asked, so it asks until the body
  // stands still: otherwise the owner's next key or click would move a field from under the
  // pointer.
  if (std::abs(content_h - remembered) > 0.5f || scrollbar != (content_h > h + 0.5f)) request_repaint();
}

void sheet_buttons(const std::function<void()>& left, const std::function<void()>& right) {
  space(4);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // A row in the card itself holds the card in place; one inside a scrolling part moves with it.
  if (current_layer() != base_layer && (ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_ChildWindow) == 0)
    memory_set(row_id(current_layer()), p.y);
  const float w = available_width();
  constexpr float row_h = 28;
  begin_line(row_h, false, 8, p.x, p.x + w);
  if (left) left();
  end_line();
  ImGui::SetCursorScreenPos(p);
  begin_line(row_h, true, 8, p.x, p.x + w);
  if (right) right();
  end_line();
}

bool sheet_button(std::string_view label, ButtonRole role, bool enabled, std::string_view access) {
  Response r{};
  dimmed(!enabled, [&] {
    r = button_named(std::nullopt, label, access.empty() ? label : access, role, 0, ButtonSize::Regular);
  });
  return enabled && r.clicked;
}

Response alert_default_button(std::string_view str) {
  const LayerId layer = current_layer();
  const bool press_now = top_modal() == layer && focused() == 0 && !any_popup_open() &&
                         (key_pressed(Key::Enter, no_mods) || key_pressed(Key::Space, no_mods));
  if (press_now) request_focus(peek_auto_id());
  Response r = button_named(std::nullopt, str, std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular);
  if (press_now) {
    consume_key(Key::Enter, no_mods);
    consume_key(Key::Space, no_mods);
  } else if (sheet_takes_focus()) {
    request_focus(r.id);
  }
  return r;
}

bool take_sheet_enter() { return memory_take<bool>(enter_id()).value_or(false); }
bool sheet_takes_focus() { return memory_get<bool>(takes_focus_id()).value_or(false); }

void claim_first_field(const Response& field) {
  if (memory_get<LayerId>(first_field_id()) != field.layer) return;
  request_focus(field.id);
  memory_remove(first_field_id());
}

}  // namespace tovrel::desktop::ui::kit

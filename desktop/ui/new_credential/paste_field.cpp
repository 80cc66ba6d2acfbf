#include "desktop/ui/new_credential/paste_field.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

constexpr float kFieldHeight = 80;
constexpr std::size_t kMaxSchemeBytes = 16;
constexpr ImU32 kFrameStroke = IM_COL32(0, 0, 0, 0x2E);

kit::WidgetId edit_request_id() { return kit::id_of("tovrel-new-credential-edit"); }
kit::WidgetId pasted_at_id() { return kit::id_of("tovrel-new-credential-pasted-at"); }

bool paste_in_input() {
  for (const auto& e : kit::events().all()) {
    if (e.consumed) continue;
    if (e.kind == kit::InputEvent::Kind::Edit && e.edit == kit::EditCommand::Paste) return true;
    if (e.kind == kit::InputEvent::Kind::Key && e.down && e.key == kit::Key::V && e.mods == kit::ctrl_mod) return true;
    if (e.kind == kit::InputEvent::Kind::Key && e.down && e.key == kit::Key::Insert && e.mods == kit::shift_mod) {
      return true;
    }
  }
  return false;
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

const vault::Field* secret_field(const vault::detect::Detected& d) {
  if (d.variable_field) {
    if (const vault::Field* f = d.field(*d.variable_field); f && f->secret) return f;
  }
  for (const auto& f : d.fields) {
    if (f.secret) return &f;
  }
  return nullptr;
}

// A sheet opened from the keyboard (Ctrl+N is a key press) starts on its first button, where
// ImGui drops a paste; while no text field has the focus, a paste goes to the end of the
// pasted text instead, cut at the character limit. True when it took one.
bool take_stray_paste(SecretBytes& text) {
  if (kit::text_field_focused()) return false;
  for (auto& e : kit::events().all()) {
    if (e.consumed || e.kind != kit::InputEvent::Kind::Edit || e.edit != kit::EditCommand::Paste) continue;
    e.consumed = true;
    const std::string_view kept = kit::secret_field_text(text);
    const auto is_start = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t chars = static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), is_start));
    const std::string_view add = e.pasted.view();
    std::size_t at = kept.size(), taken = 0;
    for (; taken < add.size(); ++taken) {
      if (is_start(add[taken]) && chars++ >= kPasteLimit) break;
      if (at + taken + 1 >= text.size()) break;
    }
    while (taken > 0 && taken < add.size() && !is_start(add[taken])) --taken;  // no half character
    if (taken > 0) std::memcpy(text.data() + at, add.data(), taken);
    return taken > 0;
  }
  return false;
}

void paint_frame(const ImRect& rect) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(rect.Min, rect.Max, kit::colour::white, 6);
  dl->AddRect(rect.Min, rect.Max, kFrameStroke, 6, 0, 1);
}

kit::Response edit_mode(SecretBytes& text) {
  const bool pasting = paste_in_input();
  const ImVec2 size(std::max(kit::available_width(), 1.0f), kFieldHeight);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  paint_frame(ImRect(at, ImVec2(at.x + size.x, at.y + size.y)));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  kit::Response r = kit::secret_area(text, kPasteField, "Ctrl+V", size, kPasteLimit, pasting);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Paste a credential";
  if (r.has_focus) kit::focus_ring_outside(r.rect, 6);
  // The next frame shows the summary: the pasted text is never drawn in clear.
  if (pasting && r.changed) {
    kit::surrender_focus();
    kit::memory_set(pasted_at_id(), kit::frame_number());
  }
  kit::claim_first_field(r);
  return r;
}

kit::Response masked_mode(std::span<const vault::detect::Detected> found) {
  const kit::WidgetId id = kit::id_of("tovrel-new-credential-summary");
  kit::Response r = kit::allocate(ImVec2(std::max(kit::available_width(), 1.0f), kFieldHeight), kit::Sense::Click, id);
  kit::describe(r, kit::Role::TextField, "The pasted text, hidden. Edit it");
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  // The field is not drawn in this frame: the next one draws it and gives it the focus.
  if (r.clicked) kit::memory_set(edit_request_id(), true);
  if (!r.visible) return r;
  paint_frame(r.rect);
  std::string shown;
  if (found.empty()) {
    shown = std::string(kMask);
  } else {
    for (const auto& line : masked_paste(found)) {
      if (!shown.empty()) shown += '\n';
      shown += line;
    }
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(r.rect.Min, r.rect.Max, true);
  float y = r.rect.Min.y + 7;
  std::size_t start = 0;
  while (start <= shown.size() && y < r.rect.Max.y) {
    const std::size_t end = std::min(shown.find('\n', start), shown.size());
    const kit::Galley g = kit::galley(kit::text(shown.substr(start, end - start), kit::Type::Plain).sized(12).monospace());
    g.paint(dl, ImVec2(r.rect.Min.x + 9, y), kit::colour::text);
    y += std::max(g.height(), 14.0f);
    start = end + 1;
  }
  dl->PopClipRect();
  if (r.has_focus) kit::focus_ring_outside(r.rect, 6);
  return r;
}

}  // namespace

void reserve_paste(SecretBytes& text) {
  if (text.size() >= kPasteReserve) return;
  SecretBytes grown = SecretBytes::zeroed(kPasteReserve);
  const std::string_view kept = kit::secret_field_text(text);
  if (!kept.empty()) std::memcpy(grown.data(), kept.data(), std::min(kept.size(), kPasteReserve - 1));
  text = std::move(grown);  // the old buffer wipes itself
}

void zeroize_paste(SecretBytes& text) {
  if (text.size() > 0) wipe(text.data(), text.size());
}

kit::Response paste_field(SecretBytes& text, std::span<const vault::detect::Detected> found) {
  reserve_paste(text);
  if (take_stray_paste(text)) {
    kit::request_repaint();  // the rows follow the text next frame
    kit::memory_set(pasted_at_id(), kit::frame_number());
  }
  const kit::WidgetId field = kit::secret_field_id(kPasteField);
  const bool asked = kit::memory_take<bool>(edit_request_id()).value_or(false);
  if (asked) kit::request_focus(field);
  const bool editing = asked || kit::secret_field_text(text).empty() || kit::has_focus(field);
  return editing ? edit_mode(text) : masked_mode(found);
}

bool pasted_just_now() {
  const auto at = kit::memory_get<std::uint64_t>(pasted_at_id());
  return at && kit::frame_number() - *at <= 2;
}

std::vector<std::string> masked_paste(std::span<const vault::detect::Detected> found) {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& d : found) {
    if (d.line && d.variable) out.push_back(fmt::format("{}={}", *d.variable, masked_value(d)));
    else out.push_back(masked_value(d));
  }
  return out;
}

std::string masked_value(const vault::detect::Detected& d) {
  const vault::Field* f = secret_field(d);
  if (!f) return std::string(kMask);
  const std::string_view value = f->value.view();
  if (const auto& catalog = vault::providers::builtin(); catalog) {
    const auto match = catalog->prefix_match(value);
    if (match && match->provider && d.provider && match->provider->id == *d.provider) {
      return fmt::format("{}{}", match->prefix, kMask);
    }
  }
  if (f->name == "url") {
    const std::size_t sep = value.find("://");
    if (sep != std::string_view::npos && sep >= 1 && sep <= kMaxSchemeBytes &&
        std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(sep), scheme_char)) {
      return fmt::format("{}://{}", value.substr(0, sep), kMask);
    }
  }
  return std::string(kMask);
}

}  // namespace tovrel::desktop::ui::new_credential

/*
 * Lays out the credentials detected in pasted text as a framed list and writes the owner's edits
 * straight into the caller's Row entries. rows pairs found[i] with rows[i] by position and hands
 * each pair to one_row, which places the tick box, tile, title field, detail line and environment
 * chip at positions it computes itself. provider_label feeds both the detail line and the tile
 * lookup. Nothing is kept here between frames; the title highlight relies on the kit's record of
 * the previous frame.
 */
#include "desktop/ui/new_credential/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/named_provider.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

using kit::rgb;
using vault::CredentialKind;

constexpr float kTile = 32;
constexpr float kGap = 10;
constexpr float kTick = 14;
constexpr float kMinMiddle = 80;

ImU32 kind_fill(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::ApiKey: return rgb(0xFF9500);
    case CredentialKind::Login: return rgb(0x007AFF);
    case CredentialKind::SshKey: return rgb(0x4B4F58);
    case CredentialKind::Database: return rgb(0x336791);
    case CredentialKind::Custom: return rgb(0x8E8E93);
  }
  return rgb(0x8E8E93);
}

// A custom credential with no provider gets the plain key tile without a lookup. Otherwise the
// provider label and the title as currently edited are tried, so typing a title can change the
// tile. The last fallback uses the kind's number as the Icon's number, so reordering either enum
// changes the icons drawn.
kit::Tile tile_of(const vault::detect::Detected& d, std::string_view title) {
  if (!d.provider && d.kind == CredentialKind::Custom) return kit::Tile{std::nullopt, kit::Icon::Key, rgb(0x8E8E93), false};
  if (auto named = named_provider(provider_label(d), title)) return named->second;
  return kit::Tile{std::nullopt, static_cast<kit::Icon>(static_cast<int>(d.kind)), kind_fill(d.kind), false};
}

void tick_box(bool& chosen, std::string_view suggested) {
  kit::Response r = kit::allocate(ImVec2(kTick, kTick), kit::Sense::Click);
  if (r.clicked) chosen = !chosen;
  kit::AccessNode& n = kit::describe(r, kit::Role::Toggle, fmt::format("Add {}", suggested));
  n.selected = chosen;
  // The accessibility node is filled in before this return, so a box outside the visible area is
  // still described.
  if (!r.visible) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 o = r.rect.Min;
  if (chosen) {
    dl->AddRectFilled(r.rect.Min, r.rect.Max, rgb(0x007AFF), 3);
    const ImVec2 pts[] = {ImVec2(o.x + 3.5f, o.y + 7.2f), ImVec2(o.x + 6.0f, o.y + 9.8f), ImVec2(o.x + 10.5f, o.y + 4.2f)};
    dl->AddPolyline(pts, 3, kit::colour::white, 0, 1.8f);
  } else {
    dl->AddRectFilled(r.rect.Min, r.rect.Max, kit::colour::white, 3);
    dl->AddRect(r.rect.Min, r.rect.Max, rgb(0xD2D2D8), 3, 0, 1);
  }
  if (r.has_focus) kit::focus_ring_outside(r.rect, 3);
}

std::string detail_line(const vault::detect::Detected& d) {
  std::string line = provider_label(d);
  if (d.variable) line += fmt::format(" \u00B7 {}", *d.variable);
  if (!d.hosts.empty()) line += fmt::format(" \u00B7 {}", d.hosts.front());
  return line;
}

void title_field(std::string& title, std::size_t index, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string id = fmt::format("new-credential-title-{}", index);
  const kit::WidgetId wid = kit::text_field_id(id);
  // The highlight has to be drawn before the text it sits behind, and this frame's response does
  // not exist yet, so the previous frame's hover and focus decide.
  const auto last = kit::last_response(wid);
  if (last && (last->hovered || last->has_focus)) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x - 4, at.y - 1), ImVec2(at.x + width + 4, at.y + 19),
                                              rgb(0xF0F0F3), 4);
  }
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 1));
  kit::with_width(width, [&] { kit::text_input(title, id, ""); });
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  if (kit::AccessNode* n = kit::access_node(wid)) n->label = fmt::format("Title of the credential on row {}", index + 1);
}

// The row is 40 high, so the tick starts 13 down, (40 - 14) / 2, and the tile 4 down. With ticks
// the text starts 14 + 10 + 32 + 10 = 66 from the left, without them 42.
void one_row(const vault::detect::Detected& d, Row& row, std::size_t index, bool ticks) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + kit::available_width();
  float x = start.x;
  constexpr float h = 40;
  if (ticks) {
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (h - kTick) / 2));
    tick_box(row.chosen, d.title);
    x += kTick + kGap;
  }
  kit::paint_tile(ImRect(x, start.y + (h - kTile) / 2, x + kTile, start.y + (h + kTile) / 2), tile_of(d, row.title));
  x += kTile + kGap;
  // An environment that is only the default gets no chip, so a chip shows a value that some other
  // source declared.
  const bool chip = d.sources.environment != vault::policy::DeclarationSource::Default;
  const std::string_view chip_text = environment_chip(d.environment);
  // A caption 60 wide reserves 84 and the chip starts at right - 72, leaving a gap of 12 after the
  // text.
  const float reserve = chip ? kit::galley(kit::text(chip_text, kit::Type::Caption)).width() + 24 : 0;
  const float middle = std::max(right - x - reserve, kMinMiddle);
  ImGui::SetCursorScreenPos(ImVec2(x, start.y + 1));
  title_field(row.title, index, middle);
  ImGui::SetCursorScreenPos(ImVec2(x, start.y + 23));
  kit::label_cut(kit::text(detail_line(d), kit::Type::PlainSmall).sized(11.5f).color(kit::colour::secondary), middle);
  if (chip) {
    ImGui::SetCursorScreenPos(ImVec2(right - reserve + 12, start.y + 11));
    kit::cap(chip_text, d.environment == vault::agents::Environment::Production);
  }
  // The widgets above were placed by absolute position, so the cursor is moved to the row's bottom
  // and an empty item makes the enclosing layout count the full height.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + h));
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace

std::string provider_label(const vault::detect::Detected& d) {
  // An id the catalogue does not know falls through to the kind's name.
  if (d.provider) {
    if (const vault::providers::Provider* p = vault::providers::find(*d.provider)) return p->label;
  }
  switch (d.kind) {
    case CredentialKind::ApiKey: return "API key";
    case CredentialKind::Login: return "Login";
    case CredentialKind::SshKey: return "SSH key";
    case CredentialKind::Database: return "Database";
    case CredentialKind::Custom: return "Secret";
  }
  return "Secret";
}

std::string_view environment_chip(vault::agents::Environment environment) {
  switch (environment) {
    case vault::agents::Environment::Local:
    case vault::agents::Environment::Development: return "Development";
    case vault::agents::Environment::Staging: return "Staging";
    case vault::agents::Environment::Production: return "Production";
  }
  // A value outside the enum reads as Production rather than as a milder environment.
  return "Production";
}

void rows(std::span<const vault::detect::Detected> found, std::vector<Row>& rows) {
  // A single credential has no tick box, so its chosen flag is left as the caller set it.
  const bool ticks = found.size() > 1;
  kit::FrameLook look;
  look.fill = kit::colour::white;
  look.stroke = IM_COL32(0, 0, 0, 0x1A);
  look.stroke_width = 1;
  look.radius = 10;
  kit::frame(look, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    // Entries without a partner in the other list are not drawn, which keeps both index accesses
    // in range.
    const std::size_t n = std::min(found.size(), rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      const ImVec2 top = ImGui::GetCursorScreenPos();
      if (i > 0) {
        ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x + 12, top.y), ImVec2(top.x + kit::available_width(), top.y),
                                            rgb(0xE8E8EC), 1);
      }
      kit::FrameLook inner;
      inner.left = inner.right = 12;
      inner.top = inner.bottom = 8;
      ImGui::PushID(static_cast<int>(i));
      kit::frame(inner, [&] { one_row(found[i], rows[i], i, ticks); });
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
  });
}

}  // namespace tovrel::desktop::ui::new_credential

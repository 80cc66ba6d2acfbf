/*
 * Draws the passkey rows of a login and reports a click on the removal row. It changes nothing in
 * the vault itself: the caller has to act on the returned value. Whether the login has a password
 * decides the wording and colour of that row, since removal then costs either one field or the
 * whole login.
 */
#include "desktop/ui/item_screens/passkey_section.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/item_screens/field_rows.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "browser/page_text.hpp"
#include "owner/store_session/passkeys.hpp"
#include "vault/items_store/passkey_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// Longest encoded id that is shown whole.
constexpr std::size_t kShortIdChars = 16;

struct RemoveRow {
  std::string title;
  // A view, so it may only point at text that outlives the row; the literals used below do.
  std::string_view note;
  ImU32 colour;
};

RemoveRow remove_row(bool has_password) {
  if (has_password) {
    return {fmt::format("{}\u2026", "Remove passkey"), "Tovrel keeps the password and the other fields.", kit::colour::text};
  }
  return {fmt::format("{}\u2026", "Delete login"), "This login has no password. Tovrel deletes the whole login.",
          kit::colour::error};
}

}  // namespace

std::string short_credential_id(std::span<const std::uint8_t> credential_id) {
  const std::string text = vault::passkey::b64url_encode(credential_id);
  // Twelve bytes encode to exactly 16 characters and stay whole. Anything longer has at least 17,
  // so the two cuts of 10 and 4 never overlap or run past the end.
  if (text.size() <= kShortIdChars) return text;
  return fmt::format("{}\u2026{}", text.substr(0, 10), text.substr(text.size() - 4));
}

bool passkey_section(const owner::owner_store::browser::PasskeyItem& item) {
  const auto& p = item.passkey;
  const std::string website = owner_check::page_text(p.rp_id);
  const std::string account = owner_check::page_text(p.user_name);
  const std::string display = owner_check::page_text(p.user_display_name);
  const RemoveRow row = remove_row(item.has_password);
  bool clicked = false;
  kit::section("Passkey", "The private key stays in the vault. This page cannot show it, copy it, or set it up again.",
               [&](kit::Section& s) {
                 value_row(s, "Website", website);
                 if (!account.empty()) value_row(s, "Account", account);
                 // Compared after conversion, so two stored names that convert to the same text
                 // appear once.
                 if (!display.empty() && display != account) value_row(s, "Display name", display);
                 value_row(s, "Credential ID", short_credential_id(p.credential_id));
                 s.separator();
                 clicked = s.clickable_row(row.title, [&] {
                              // Tightens the gap between title and note; the matching pop must
                              // stay at the end of this callback or the spacing leaks into later
                              // widgets.
                              ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
                              kit::label(kit::text(row.title, kit::Type::Body).sized(13).color(row.colour));
                              kit::label_wrapped(
                                  kit::text(row.note, kit::Type::Caption).sized(11).color(kit::colour::secondary));
                              ImGui::PopStyleVar();
                            }).clicked;
               });
  kit::space(12);
  return clicked;
}

}  // namespace tovrel::desktop::ui::items

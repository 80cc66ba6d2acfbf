/*
 * Translates the kit's list of drawn widgets and texts into the platform's description of a
 * window. The window's place is copied first, then the last finished frame's list is converted
 * node by node in its drawing order. Whether plain texts are in that list was settled when the
 * frame was drawn, so switching them on shows up only after another frame.
 */
#include "desktop/ui/kit/accessible_window.hpp"

#include "desktop/ui/kit/access_texts.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// There is no default case, so a compiler that warns about unhandled enumerators points out a new
// Role; a value outside the enum ends as Label.
platform::AccessibleRole role_of(const AccessNode& n) {
  using platform::AccessibleRole;
  switch (n.role) {
    case Role::Button: return AccessibleRole::Button;
    case Role::Toggle: return AccessibleRole::ToggleButton;
    case Role::Label: return AccessibleRole::Label;
    case Role::TextField: return is_secret_field(n.id) ? AccessibleRole::PasswordEntry : AccessibleRole::Entry;
    case Role::Link: return AccessibleRole::Link;
    case Role::ComboBox: return AccessibleRole::ComboBox;
    case Role::SelectableItem: return AccessibleRole::ListItem;
    case Role::Disclosure: return AccessibleRole::Disclosure;
    case Role::Menu: return AccessibleRole::Menu;
    case Role::MenuItem: return AccessibleRole::MenuItem;
  }
  return AccessibleRole::Label;
}

}  // namespace

void keep_texts(bool on) { detail::record_texts(on); }

platform::AccessibleWindow accessible_window(std::string_view title, const WindowPlace& place) {
  platform::AccessibleWindow w;
  w.title = std::string(title);
  w.x = place.x;
  w.y = place.y;
  w.width = place.width;
  w.height = place.height;
  w.active = place.active;
  const std::vector<AccessNode> list = detail::access_list_with_texts();
  w.nodes.reserve(list.size());
  for (const AccessNode& n : list) {
    platform::AccessibleNode out;
    out.role = role_of(n);
    out.name = n.label;
    out.description = n.description;
    // The kit never puts a secret field's text in its node; this holds even if one did.
    if (out.role != platform::AccessibleRole::PasswordEntry) out.value = n.value;
    out.enabled = n.enabled;
    out.focused = n.focused;
    // For a toggle, selected means switched on, so it goes out as checked; other roles leave
    // checked alone.
    if (n.role == Role::Toggle) out.checked = n.selected;
    else out.selected = n.selected;
    out.expanded = n.expanded;
    out.modal = n.layer != base_layer;
    out.id = n.id;
    out.x = n.rect.Min.x;
    out.y = n.rect.Min.y;
    out.width = n.rect.GetWidth();
    out.height = n.rect.GetHeight();
    w.nodes.push_back(std::move(out));
  }
  return w;
}

}  // namespace tovrel::desktop::ui::kit

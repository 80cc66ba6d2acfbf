// The kit's layer over Dear ImGui: what the window needs of its GUI toolkit and ImGui 1.86
// does not offer. It holds, per ImGui context:
// - the typed, id-keyed per-window memory (never written to disk);
// - keyboard focus over every focusable kit widget, as a chain rebuilt each frame in
//   drawing order: Tab and Shift+Tab move along it with wrap inside the top modal layer,
//   Space and Return press the focused widget; ImGui's own navigation stays off and never
//   sees Tab;
// - modal layers (sheets), the top one deciding where keyboard focus may go;
// - the accessibility list of each frame, which tests also use to find and press widgets;
// - this frame's input events, of which only the unconsumed ones reach ImGui's io.
//
// The window shell's part:
// - `install_zeroing_allocator` before ImGui::CreateContext, `apply_theme` after it;
// - the platform backend without its own input callbacks (ImGui_ImplGlfw_InitForOpenGL(w,
//   false)); the shell's GLFW callbacks append to one `InputEvents` list instead;
// - each frame: the backend's NewFrame, `feed(events)`, ImGui::NewFrame, `begin_frame`,
//   the window's drawing, `end_frame`, ImGui::Render;
// - `set_clipboard_writer` and `set_window_commands` once; `shutdown` before
//   ImGui::DestroyContext. `take_repaint_request` after a frame says whether to draw again.
// GUI thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/ui/kit/input.hpp"

namespace tovrel::desktop::ui::kit {

using WidgetId = ImGuiID;
// A modal layer is named by its sheet's id; 0 is the window's base layer.
using LayerId = ImGuiID;
inline constexpr LayerId base_layer = 0;

// --- ids ---------------------------------------------------------------------------------
// The id of a plain string (window-wide singletons and text fields).
WidgetId id_of(std::string_view text);
// The id of a pair (string, value): one entry per object.
WidgetId id_of(std::string_view text, std::uint64_t value);
// A parent id extended with a string.
WidgetId id_with(WidgetId parent, std::string_view text);
// The next automatic id in the current ImGui id scope; stable while the scope draws the
// same widgets in the same order.
WidgetId auto_id();
// The id that the next `auto_id` call will return.
WidgetId peek_auto_id();

// --- memory ------------------------------------------------------------------------------
namespace detail {
std::unordered_map<WidgetId, std::any>& memory();
}
template <class T>
std::optional<T> memory_get(WidgetId id) {
  auto& m = detail::memory();
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  if (const T* v = std::any_cast<T>(&it->second)) return *v;
  return std::nullopt;
}
template <class T>
void memory_set(WidgetId id, T value) {
  detail::memory()[id] = std::move(value);
}
template <class T>
std::optional<T> memory_take(WidgetId id) {
  auto& m = detail::memory();
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  std::optional<T> out;
  if (T* v = std::any_cast<T>(&it->second)) out = std::move(*v);
  m.erase(it);
  return out;
}
void memory_remove(WidgetId id);

// --- accessibility -----------------------------------------------------------------------
enum class Role : std::uint8_t { Button, Toggle, Label, TextField, Link, ComboBox, SelectableItem, Disclosure, Menu, MenuItem };

struct AccessNode {
  WidgetId id = 0;
  Role role = Role::Label;
  std::string label;
  std::string description;
  std::string value;  // never the text of a secret field
  bool enabled = true;
  std::optional<bool> selected;  // selected, or on for toggles
  std::optional<bool> expanded;
  bool focused = false;
  ImRect rect;
  LayerId layer = base_layer;
};

// --- interaction -------------------------------------------------------------------------
// Click also takes keyboard focus; Drag senses clicks and drags without taking focus.
enum class Sense : std::uint8_t { Hover, Click, Drag };

struct Response {
  WidgetId id = 0;
  ImRect rect;
  bool visible = false;  // inside the clip area
  bool enabled = true;
  bool hovered = false;
  bool pressed = false;  // the primary button that went down on it is still held
  bool clicked = false;  // pointer click, Space/Return while focused, or the accessible press
  bool by_pointer = false;
  std::optional<ImVec2> pointer;  // where a pointer click happened
  bool has_focus = false;
  bool gained_focus = false;
  bool changed = false;
  LayerId layer = base_layer;
  ImGuiID window = 0;  // the ImGui window it was drawn in
};

// Registers a widget on `rect` under `id`: hover and press from ImGui, keyboard focus and
// the keyboard and accessible clicks from the kit. Works the same whether the rectangle is
// visible or clipped (a clipped widget can only be pressed from the keyboard).
Response interact(const ImRect& rect, WidgetId id, Sense sense);
// Reserves `size` at the layout cursor and registers it.
Response allocate(ImVec2 size, Sense sense, WidgetId id = 0);
// Lines: a row of widgets of one height, items centred vertically, laid out from `left`
// rightwards or from `right` leftwards. Kit widgets inside a line are placed by it; the line
// takes its full rectangle in the enclosing layout when it ends.
void begin_line(float height, bool right_to_left, float spacing, float left, float right);
// The rectangle that the line's items used.
ImRect end_line();
bool in_line();
// The width left in the current line, or from the cursor to the area's right edge.
float line_available();
// Moves the current line's cursor by `w` in its direction.
void line_skip(float w);
// Adds the widget's entry to this frame's accessibility list.
// The entry stays valid until the next `describe` call.
AccessNode& describe(const Response& r, Role role, std::string_view label);
// With the label `a`, `sep`, `b` (just `a` when `b` is empty).
AccessNode& describe_joined(const Response& r, Role role, std::string_view a, std::string_view sep, std::string_view b);
// This frame's entry of `id` when it exists (direct property writes).
AccessNode* access_node(WidgetId id);
// The entry of a menu of the window's menu bar (`expanded` while it is open) or of one of
// its items, listed whether the menu is open or not: ImGui draws the bar, so the kit only
// lists it. An item of a closed menu has an empty `rect`. True when a reader pressed this
// enabled entry, which then acts as clicked.
bool menu_entry(WidgetId id, Role role, std::string_view label, bool enabled, const ImRect& rect,
                std::optional<bool> expanded = std::nullopt);
// Registers a text field (ImGui owns its editing): keyboard focus and the accessibility entry.
void register_text_field(WidgetId id, const ImRect& rect, bool secret);

// --- keyboard focus ----------------------------------------------------------------------
WidgetId focused();
bool has_focus(WidgetId id);
void request_focus(WidgetId id);
void surrender_focus();
// Gives focus to the first focusable widget drawn after this point of the frame.
void move_focus_next();
// Arrow keys: at the end of the frame Up and Down move between the rows of a list (also in
// a sheet and in an open menu, whose rows they reach first), and an arrow otherwise moves
// to the nearest focusable widget in its direction on the top layer.
// The modifiers of the Up or Down that moved the focus to `id` at the end of the last frame;
// none when the focus came another way (a click, Tab) or stayed. A list whose rows open a
// detail selects the row the arrow reached, as a click on it would.
std::optional<Mods> arrow_arrival(WidgetId id);
// A list id for this frame; its rows join it with `join_list`.
WidgetId new_list();
// Makes the widget registered last a row of `list`.
void join_list(WidgetId list);
// The focused text field `field` takes the next frame's Escape itself (a search field that
// empties) instead of losing the focus to it.
void escape_clears(WidgetId field);
// The focused widget keeps these arrows in this frame: they do not move focus.
void lock_arrows(bool horizontal, bool vertical);
// Whether the focused widget is a text field / a secret field.
bool text_field_focused();
bool secret_field_focused();
// The response of a widget drawn in this frame.
std::optional<Response> frame_response(WidgetId id);
// A pointer press gave `id` the focus (a text field that ImGui activated).
void claim_pointer_focus(WidgetId id);
// The last response of a widget (from this or the last frame).
std::optional<Response> last_response(WidgetId id);
// Scrolls the current ImGui window so that `rect` is visible.
void scroll_to(const ImRect& rect);
bool is_text_field(WidgetId id);
bool is_secret_field(WidgetId id);

// --- the menu bar's edit target ----------------------------------------------------------
// A press on the window's menu bar takes ImGui's activation from the text field being
// edited. The field is kept as the target of the bar's Edit commands while a bar menu is
// open, with its edit state (cursor, selection, undo), and gets its focus and that state
// back when the menu closes; a press anywhere else lets it go and wipes the state.
// The text field the menu's Edit commands act on: the focused widget, or the kept field.
WidgetId edit_target();
// A pointer press of this frame landed on the menu bar or on one of its menus.
bool press_on_menu_bar();
// For the kit's fields: `id` lost ImGui's activation to a press on the bar.
void hold_for_menu(WidgetId id);
bool held_for_menu(WidgetId id);
// For the kit's fields: `id` takes its kept edit state back in this frame (true once).
bool take_menu_resume(WidgetId id);
// Lets the kept field go when it is `id` (any field with 0); its edit state is not touched.
void release_menu_target(WidgetId id);

// --- modal layers ------------------------------------------------------------------------
LayerId current_layer();
void push_layer(LayerId layer);
void pop_layer();
// A modal layer drawn in this frame; the last one registered is on top.
void register_modal(LayerId layer);
// The top modal layer of the last finished frame.
std::optional<LayerId> top_modal();
// The top modal layer registered so far in this frame, else that of the last frame.
std::optional<LayerId> top_modal_now();
// The top modal layer registered in this frame so far (none when no sheet was drawn).
std::optional<LayerId> top_modal_this_frame();
// No modal layer lies above `layer`.
bool layer_interactive(LayerId layer);
bool any_popup_open();

// --- frame -------------------------------------------------------------------------------
// Sets up ImGui's io for the kit (no ini file, no navigation, the key map); idempotent.
void init_io();
// Before ImGui::NewFrame: hands the unconsumed events to ImGui's io. The list stays this
// frame's input until `end_frame`.
void feed(InputEvents& events);
// After ImGui::NewFrame.
void begin_frame();
// After all drawing, before ImGui::Render: moves focus (Tab, requests), closes the
// accessibility list and wipes this frame's input and ImGui's character queue.
void end_frame();
// This frame's events (an empty list outside a frame).
InputEvents& events();
// An event for the next frame, ahead of what arrives then, as if the owner had just made
// it; for commands that arrive after this frame's input was read. Asks for that frame.
void defer(InputEvent event);
// A menu of the window's menu bar is open.
bool menu_open();
std::uint64_t frame_number();
// Pointer button presses or releases in this frame.
bool pointer_pressed();
bool pointer_released();
// An unconsumed key press of this frame.
bool key_pressed(Key key, Mods mods = {});
// Removes a key press from this frame's input; ImGui sees it as never pressed.
bool consume_key(Key key, Mods mods);
// The accessibility list of the last finished frame.
const std::vector<AccessNode>& access_list();
// The accessible press action: the widget acts as clicked in the next frame (a text field
// takes the focus).
void press(WidgetId id);
// Where copied or cut text goes (the system clipboard in the window; tests capture it).
void set_clipboard_writer(std::function<void(std::string_view)> writer);
// Where the system clipboard's text is read from (the window's; tests give their own).
void set_clipboard_reader(std::function<std::optional<SecretText>()> reader);
// The system clipboard's text; none when it holds no text or no reader is set.
std::optional<SecretText> clipboard_text();
// Among the items dropped on the window in this frame, the first that is a file path.
std::optional<std::filesystem::path> dropped_file();
// Forgets the toolkit state of the current ImGui context (before ImGui::DestroyContext).
void shutdown();

// The window commands that the kit issues; the window shell installs them.
struct WindowCommands {
  std::function<void()> start_drag;
  std::function<void(bool)> set_maximized;
  std::function<bool()> maximized;
};
void set_window_commands(WindowCommands commands);
const WindowCommands& window_commands();

// A repaint request for the window; the shell reads and clears it.
void request_repaint();
bool take_repaint_request();

// Throws this frame's drawing away: instead of rendering it the shell runs another frame
// at once, so what this frame drew never reaches the screen. Also asks for a repaint.
void request_discard(std::string_view reason);
// After `end_frame`: the reason when this frame is to be thrown away. A frame that follows
// a thrown-away frame is always kept, so drawing that asks every time still shows.
std::optional<std::string> take_discard_request();

}  // namespace tovrel::desktop::ui::kit

#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/kit/access_texts.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/secret.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

struct ChainEntry {
  WidgetId id;
  LayerId layer;
  WidgetId list = 0;  // the list whose Up and Down move between its rows; 0: none
};

// A line belongs to the window it began in: a window opened inside it (a drop-down's list)
// lays out its own widgets, and the line goes on when that window ends.
struct Flow {
  bool rtl;
  float x, top, height, spacing, left, right;
  ImRect used;
  bool any = false;
  const ImGuiWindow* window = nullptr;
};

struct Toolkit {
  std::vector<Flow> flows;
  WindowCommands window;
  std::unordered_map<WidgetId, std::any> memory;
  InputEvents idle_events;
  InputEvents* events = &idle_events;
  std::vector<InputEvent> carry;  // events held back for the next frame, in order
  Mods mods;                      // the modifiers held, from the last key events

  WidgetId focused = 0;
  WidgetId focus_at_begin = 0;
  WidgetId gained = 0;
  // The widget an Up or Down moved the focus to in the last frame, with its modifiers; the
  // one of this frame becomes it at the next frame's start.
  std::optional<std::pair<WidgetId, Mods>> arrowed, arrowed_next;
  std::vector<ChainEntry> chain;
  std::optional<std::size_t> next_from;
  bool click_claimed = false;
  bool pointer_press = false;
  bool pointer_release = false;
  bool arrows_locked_h = false, arrows_locked_v = false;
  std::uint64_t lists_made = 0;  // this frame's lists
  // The field that Escape empties instead of leaving: this frame's, and the last frame's.
  WidgetId escape_clears = 0, escape_cleared_last = 0;
  std::unordered_map<WidgetId, bool> text_fields;  // id -> secret
  // This and the last frame's responses, in drawing order; looked up rarely.
  std::vector<Response> responses, last_responses;

  std::vector<LayerId> layer_stack;
  std::vector<LayerId> modals_now;
  std::optional<LayerId> top_last;

  // The accessibility list being built (its first `node_count` slots) and the last one.
  // Slots are reused from frame to frame so that their strings keep their storage.
  std::vector<AccessNode> nodes, last_nodes;
  std::size_t node_count = 0, last_node_count = 0;
  std::vector<AccessNode> published;
  // The frame's plain texts, each drawn before the node at `before`; slots reused as above.
  struct Text {
    std::size_t before = 0;
    AccessNode node;
  };
  std::vector<Text> texts, last_texts;
  std::size_t text_count = 0, last_text_count = 0;
  std::unordered_set<WidgetId> presses_next, presses_now;

  std::unordered_map<ImGuiID, std::uint32_t> auto_counters;
  ImGuiID counter_seed = 0;
  std::uint32_t* counter = nullptr;
  std::function<void(std::string_view)> clipboard_writer;
  std::function<std::optional<SecretText>()> clipboard_reader;
  SecretBytes paste;  // this frame's pasted text, NUL-terminated
  std::uint64_t frame = 0;
  bool repaint = false;
  bool in_frame = false;
  std::optional<std::string> discard;
  bool discarded_last = false;

  // The text field kept for the menu bar's Edit commands, and the one taking its edit state
  // back in this frame.
  WidgetId menu_target = 0;
  WidgetId menu_resume = 0;
};

std::unordered_map<ImGuiContext*, std::unique_ptr<Toolkit>>& toolkits() {
  static auto* all = new std::unordered_map<ImGuiContext*, std::unique_ptr<Toolkit>>;
  return *all;
}

struct Current {
  ImGuiContext* ctx = nullptr;
  Toolkit* toolkit = nullptr;
};
// The toolkit of the context used last: widgets ask for it many times per frame.
constinit Current current_toolkit{};
Current& current() { return current_toolkit; }

Toolkit& tk_slow(ImGuiContext* ctx) {
  auto& slot = toolkits()[ctx];
  if (!slot) slot = std::make_unique<Toolkit>();
  current_toolkit = {ctx, slot.get()};
  return *slot;
}

inline Toolkit& tk() {
  ImGuiContext* ctx = GImGui;
  if (current_toolkit.ctx == ctx && current_toolkit.toolkit) [[likely]]
    return *current_toolkit.toolkit;
  return tk_slow(ctx);
}

std::uint32_t& counter_for(Toolkit& t, ImGuiID seed) {
  if (t.counter && t.counter_seed == seed) return *t.counter;
  t.counter = &t.auto_counters[seed];
  t.counter_seed = seed;
  return *t.counter;
}

const Response* find_response(const std::vector<Response>& list, WidgetId id) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

const char* clipboard_read(void*) {
  Toolkit& t = tk();
  return t.paste.empty() ? "" : reinterpret_cast<const char*>(t.paste.data());
}

void clipboard_write(void*, const char* text) {
  Toolkit& t = tk();
  if (t.clipboard_writer && text) t.clipboard_writer(text);
}

bool is_named(Key key) { return static_cast<int>(key) < key_slots; }

void set_mods(ImGuiIO& io, const Mods& m) {
  io.KeyShift = m.shift;
  io.KeyCtrl = m.ctrl;
  io.KeyAlt = m.alt;
  io.KeySuper = m.super;
}

// A key combination that ImGui's text edit understands, for an edit command of the menu.
Key edit_key(EditCommand c) {
  switch (c) {
    case EditCommand::Copy: return Key::C;
    case EditCommand::Cut: return Key::X;
    case EditCommand::Paste: return Key::V;
    case EditCommand::SelectAll: return Key::A;
    case EditCommand::Undo: return Key::Z;
    case EditCommand::Redo: return Key::Y;
  }
  return Key::None;
}

bool copies_out(Key key, const Mods& m) { return m.ctrl && (key == Key::C || key == Key::X); }

bool moves_focus(const InputEvent& e) {
  return e.kind == InputEvent::Kind::Key && e.down && !e.consumed && e.key == Key::Tab &&
         (e.mods.none() || e.mods == shift_mod);
}
bool tab_or_modifier(const InputEvent& e) {
  return e.kind == InputEvent::Kind::Key && (e.key == Key::Tab || e.key == Key::None);
}
bool typed(const InputEvent& e) {
  return e.kind == InputEvent::Kind::Key || e.kind == InputEvent::Kind::Text || e.kind == InputEvent::Kind::Edit;
}

// Where this frame's input stops. Focus moves with a Tab at the end of the frame and with a
// click while the frame is drawn, and the field that had the focus takes what this frame's
// input still holds: what is typed after the move waits for the next frame. The frame in
// which a newly focused field starts its edit ignores typed characters (its keys it takes),
// so characters wait through that frame too.
std::size_t focus_cut(const std::vector<InputEvent>& list, bool field_starting) {
  if (field_starting) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].kind == InputEvent::Kind::Text) return i;
    }
    return list.size();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (moves_focus(list[i])) {
      std::size_t j = i + 1;
      while (j < list.size() && tab_or_modifier(list[j])) ++j;
      return j;
    }
    if (list[i].kind == InputEvent::Kind::PointerButton && list[i].down) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (typed(list[j])) return j;
      }
      return list.size();
    }
  }
  return list.size();
}

}  // namespace

// --- ids -----------------------------------------------------------------------------------

WidgetId id_of(std::string_view text) { return ImHashStr(text.data(), text.size(), 0); }

WidgetId id_of(std::string_view text, std::uint64_t value) {
  return ImHashData(&value, sizeof value, id_of(text));
}

WidgetId id_with(WidgetId parent, std::string_view text) { return ImHashStr(text.data(), text.size(), parent); }

namespace {
ImGuiID scope_seed() {
  ImGuiWindow* w = ImGui::GetCurrentWindowRead();
  return w && !w->IDStack.empty() ? w->IDStack.back() : 0;
}
}  // namespace

WidgetId peek_auto_id() {
  const ImGuiID seed = scope_seed();
  std::uint32_t n = counter_for(tk(), seed);
  return ImHashData(&n, sizeof n, seed ^ 0x9e3779b9u);
}

WidgetId auto_id() {
  const ImGuiID seed = scope_seed();
  std::uint32_t n = counter_for(tk(), seed)++;
  return ImHashData(&n, sizeof n, seed ^ 0x9e3779b9u);
}

// --- memory --------------------------------------------------------------------------------

std::unordered_map<WidgetId, std::any>& detail::memory() { return tk().memory; }

void memory_remove(WidgetId id) { tk().memory.erase(id); }

// --- layers --------------------------------------------------------------------------------

LayerId current_layer() {
  const Toolkit& t = tk();
  return t.layer_stack.empty() ? base_layer : t.layer_stack.back();
}

void push_layer(LayerId layer) { tk().layer_stack.push_back(layer); }

void pop_layer() {
  auto& s = tk().layer_stack;
  if (!s.empty()) s.pop_back();
}

void register_modal(LayerId layer) {
  auto& m = tk().modals_now;
  std::erase(m, layer);
  m.push_back(layer);
}

std::optional<LayerId> top_modal() { return tk().top_last; }

std::optional<LayerId> top_modal_now() {
  const Toolkit& t = tk();
  if (!t.modals_now.empty()) return t.modals_now.back();
  return t.top_last;
}

std::optional<LayerId> top_modal_this_frame() {
  const Toolkit& t = tk();
  if (!t.modals_now.empty()) return t.modals_now.back();
  return std::nullopt;
}

bool layer_interactive(LayerId layer) {
  const auto top = top_modal_now();
  return !top || *top == layer;
}

bool any_popup_open() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  return g && g->OpenPopupStack.Size > 0;
}

// --- focus ---------------------------------------------------------------------------------

WidgetId focused() { return tk().focused; }
bool has_focus(WidgetId id) { return id != 0 && tk().focused == id; }
void request_focus(WidgetId id) {
  Toolkit& t = tk();
  if (id != 0 && id == t.menu_target) return;  // it gets the focus back when the bar's menu closes
  t.focused = id;
  t.next_from.reset();  // a later request wins over a pending move to the next widget
}
void surrender_focus() { tk().focused = 0; }

std::optional<Mods> arrow_arrival(WidgetId id) {
  const Toolkit& t = tk();
  if (id == 0 || !t.arrowed || t.arrowed->first != id || t.focused != id) return std::nullopt;
  return t.arrowed->second;
}

WidgetId new_list() {
  Toolkit& t = tk();
  return id_of("tovrel-list", ++t.lists_made);
}

void join_list(WidgetId list) {
  Toolkit& t = tk();
  if (!t.chain.empty() && !t.responses.empty() && t.chain.back().id == t.responses.back().id) t.chain.back().list = list;
}

void escape_clears(WidgetId field) { tk().escape_clears = field; }

void lock_arrows(bool horizontal, bool vertical) {
  Toolkit& t = tk();
  t.arrows_locked_h |= horizontal;
  t.arrows_locked_v |= vertical;
}

void move_focus_next() {
  Toolkit& t = tk();
  t.focused = 0;
  t.next_from = t.chain.size();
}

bool is_text_field(WidgetId id) { return id != 0 && tk().text_fields.contains(id); }

bool is_secret_field(WidgetId id) {
  const Toolkit& t = tk();
  auto it = t.text_fields.find(id);
  return id != 0 && it != t.text_fields.end() && it->second;
}

bool text_field_focused() { return is_text_field(tk().focused); }
bool secret_field_focused() { return is_secret_field(tk().focused); }

// --- the menu bar's edit target ------------------------------------------------------------

namespace {

bool menu_bar_window(const ImGuiWindow* w) {
  for (; w; w = w->ParentWindow) {
    if ((w->Flags & ImGuiWindowFlags_ChildMenu) != 0) return true;
    if (std::string_view(w->Name) == "##MainMenuBar") return true;
  }
  return false;
}

// ImGui's state of the kept field goes once the field is let go without getting it back.
void wipe_kept_state(WidgetId id) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (id != 0 && g.InputTextState.ID == id && g.ActiveId != id) wipe_text_state();
}

// At the start of a frame: a press elsewhere lets the kept field go; once no bar menu is
// open it gets the focus back, and its edit state when it is next drawn.
void settle_menu_target(Toolkit& t) {
  if (t.menu_target == 0) return;
  if (t.pointer_press && !press_on_menu_bar()) {
    wipe_kept_state(std::exchange(t.menu_target, 0));
  } else if (!t.pointer_press && !menu_open()) {
    t.focused = t.menu_target;
    t.next_from.reset();
    t.menu_resume = std::exchange(t.menu_target, 0);
  }
}

}  // namespace

WidgetId edit_target() {
  const Toolkit& t = tk();
  return t.focused != 0 ? t.focused : t.menu_target;
}

bool press_on_menu_bar() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return tk().pointer_press && menu_bar_window(g.HoveredWindow);
}

void hold_for_menu(WidgetId id) {
  Toolkit& t = tk();
  t.menu_target = id;
  if (t.focused == id) t.focused = 0;
}

bool held_for_menu(WidgetId id) { return id != 0 && tk().menu_target == id; }

bool take_menu_resume(WidgetId id) {
  Toolkit& t = tk();
  if (id == 0 || t.menu_resume != id) return false;
  t.menu_resume = 0;
  return true;
}

void release_menu_target(WidgetId id) {
  Toolkit& t = tk();
  if (id == 0 || t.menu_target == id) t.menu_target = 0;
  if (id == 0 || t.menu_resume == id) t.menu_resume = 0;
}

std::optional<Response> frame_response(WidgetId id) {
  const Toolkit& t = tk();
  if (const Response* r = find_response(t.responses, id)) return *r;
  return std::nullopt;
}

void claim_pointer_focus(WidgetId id) {
  Toolkit& t = tk();
  t.focused = id;
  t.click_claimed = true;
}

void set_window_commands(WindowCommands commands) { tk().window = std::move(commands); }
const WindowCommands& window_commands() { return tk().window; }

std::optional<Response> last_response(WidgetId id) {
  const Toolkit& t = tk();
  if (const Response* r = find_response(t.responses, id)) return *r;
  if (const Response* r = find_response(t.last_responses, id)) return *r;
  return std::nullopt;
}

void scroll_to(const ImRect& rect) {
  if (ImGuiWindow* w = ImGui::GetCurrentWindow()) ImGui::ScrollToBringRectIntoView(w, rect);
}

// --- interaction ---------------------------------------------------------------------------

Response interact(const ImRect& rect, WidgetId id, Sense sense) {
  Toolkit& t = tk();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  Response r;
  r.id = id;
  r.rect = rect;
  r.layer = current_layer();
  r.window = g.CurrentWindow ? g.CurrentWindow->ID : 0;
  r.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  // ImGui drops an active widget that no frame marks alive: without this, a press held
  // over more than one frame (a hand's click) loses its widget before the release.
  if (sense != Sense::Hover) ImGui::KeepAliveID(id);
  const bool added = ImGui::ItemAdd(rect, id);
  r.visible = added && ImGui::IsRectVisible(rect.Min, rect.Max);
  if (added) {
    if (sense != Sense::Hover) {
      bool hovered = false, held = false;
      const bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
      r.hovered = hovered;
      r.pressed = held;
      if (clicked) {
        r.clicked = true;
        r.by_pointer = true;
        r.pointer = g.IO.MousePos;
      }
      if (hovered && g.IO.MouseClicked[0] && r.enabled && sense == Sense::Click) {
        t.focused = id;
        t.click_claimed = true;
      }
    } else {
      r.hovered = ImGui::IsItemHovered();
    }
  }
  if (sense == Sense::Click && r.enabled) {
    t.chain.push_back({id, r.layer});
    r.has_focus = t.focused == id;
    r.gained_focus = r.has_focus && t.gained == id;
    const bool keyed = r.has_focus || !t.presses_now.empty();
    if (keyed && layer_interactive(r.layer)) {
      if (r.has_focus && (key_pressed(Key::Space) || key_pressed(Key::Enter) || key_pressed(Key::KeypadEnter))) {
        r.clicked = true;
      }
      if (t.presses_now.erase(id)) r.clicked = true;
    }
  }
  t.responses.push_back(r);
  return r;
}

// The innermost line of the window being drawn, if any.
Flow* open_line(Toolkit& t) {
  if (t.flows.empty() || t.flows.back().window != GImGui->CurrentWindow) return nullptr;
  return &t.flows.back();
}

Response allocate(ImVec2 size, Sense sense, WidgetId id) {
  Toolkit& t = tk();
  if (Flow* line = open_line(t)) {
    Flow& f = *line;
    const float y = f.top + (f.height - size.y) / 2;
    ImRect rect;
    if (f.rtl) {
      rect = ImRect(f.x - size.x, y, f.x, y + size.y);
      f.x -= size.x + f.spacing;
    } else {
      rect = ImRect(f.x, y, f.x + size.x, y + size.y);
      f.x += size.x + f.spacing;
    }
    if (f.any) f.used.Add(rect);
    else f.used = rect;
    f.any = true;
    return interact(rect, id != 0 ? id : auto_id(), sense);
  }
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect rect(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  return interact(rect, id != 0 ? id : auto_id(), sense);
}

void begin_line(float height, bool right_to_left, float spacing, float left, float right) {
  Toolkit& t = tk();
  float top = ImGui::GetCursorScreenPos().y;
  if (const Flow* outer = open_line(t)) top = outer->top + (outer->height - height) / 2;
  Flow f{right_to_left, right_to_left ? right : left, top, height, spacing, left, right, ImRect(), false,
         GImGui->CurrentWindow};
  t.flows.push_back(f);
}

ImRect end_line() {
  Toolkit& t = tk();
  if (t.flows.empty()) return ImRect();
  const Flow f = t.flows.back();
  t.flows.pop_back();
  const ImRect whole(f.left, f.top, f.right, f.top + f.height);
  if (Flow* inside = open_line(t)) {
    // A line inside a line: it takes the space it used in the outer line's direction.
    Flow& outer = *inside;
    const ImRect used = f.any ? f.used : ImRect(f.x, f.top, f.x, f.top);
    if (outer.rtl) outer.x = std::min(outer.x, used.Min.x - outer.spacing);
    else outer.x = std::max(outer.x, used.Max.x + outer.spacing);
    if (outer.any) outer.used.Add(used);
    else outer.used = used;
    outer.any = true;
    return used;
  }
  ImGui::SetCursorScreenPos(ImVec2(f.left, f.top));
  ImGui::ItemSize(ImVec2(f.right - f.left, f.height));
  return f.any ? f.used : ImRect(f.left, f.top, f.left, f.top + f.height);
}

bool in_line() { return open_line(tk()) != nullptr; }

float line_available() {
  Toolkit& t = tk();
  if (const Flow* line = open_line(t)) {
    const Flow& f = *line;
    return std::max(f.rtl ? f.x - f.left : f.right - f.x, 0.0f);
  }
  // ImGui's GetContentRegionAvail().x, without its calls.
  const ImGuiContext& g = *GImGui;
  const ImGuiWindow* w = g.CurrentWindow;
  const float right = (w->DC.CurrentColumns || g.CurrentTable) ? w->WorkRect.Max.x : w->ContentRegionRect.Max.x;
  return right - w->DC.CursorPos.x;
}

void line_skip(float w) {
  Flow* line = open_line(tk());
  if (line == nullptr) return;
  Flow& f = *line;
  f.x += f.rtl ? -w : w;
}

namespace {

// A reused node slot made the node of `r`, its label apart.
void fill_node(AccessNode& n, const Response& r, Role role, bool focused) {
  n.id = r.id;
  n.role = role;
  n.description.clear();
  n.value.clear();
  n.enabled = r.enabled;
  n.selected.reset();
  n.expanded.reset();
  n.focused = focused;
  n.rect = r.rect;
  n.layer = r.layer;
}

}  // namespace

AccessNode& describe(const Response& r, Role role, std::string_view label) {
  return describe_joined(r, role, label, {}, {});
}

AccessNode& describe_joined(const Response& r, Role role, std::string_view a, std::string_view sep, std::string_view b) {
  Toolkit& t = tk();
  // The widget names itself: the text it drew for that is not read twice, nor in its place.
  if (t.text_count > 0 && t.texts[t.text_count - 1].node.id == r.id) --t.text_count;
  if (t.node_count == t.nodes.size()) t.nodes.emplace_back();
  AccessNode& n = t.nodes[t.node_count++];
  fill_node(n, r, role, r.has_focus);
  n.label.assign(a);
  if (!b.empty()) {
    n.label.append(sep);
    n.label.append(b);
  }
  return n;
}

AccessNode* access_node(WidgetId id) {
  Toolkit& t = tk();
  for (std::size_t i = t.node_count; i-- > 0;) {
    if (t.nodes[i].id == id) return &t.nodes[i];
  }
  return nullptr;
}

bool menu_entry(WidgetId id, Role role, std::string_view label, bool enabled, const ImRect& rect,
                std::optional<bool> expanded) {
  Response r;
  r.id = id;
  r.rect = rect;
  r.enabled = enabled;
  r.layer = base_layer;
  describe(r, role, label).expanded = expanded;
  // The bar lies over every sheet, as the system's bar would: a press reaches it as a click
  // does, and what a command may do then is the menu's to decide.
  return tk().presses_now.erase(id) > 0 && enabled;
}

void register_text_field(WidgetId id, const ImRect& rect, bool secret) {
  Toolkit& t = tk();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  t.text_fields[id] = secret;
  if (enabled) t.chain.push_back({id, current_layer()});
  Response r;
  r.id = id;
  r.rect = rect;
  r.layer = current_layer();
  r.window = g.CurrentWindow ? g.CurrentWindow->ID : 0;
  r.enabled = enabled;
  r.visible = ImGui::IsRectVisible(rect.Min, rect.Max);
  r.has_focus = t.focused == id;
  r.gained_focus = r.has_focus && t.gained == id;
  t.responses.push_back(r);
}

// --- frame ---------------------------------------------------------------------------------

void init_io() {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the toolkit's memory goes to disk
  io.LogFilename = nullptr;
  io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
  for (int& k : io.KeyMap) k = -1;
  // Tab stays unmapped: the kit's focus chain owns it.
  io.KeyMap[ImGuiKey_LeftArrow] = static_cast<int>(Key::ArrowLeft);
  io.KeyMap[ImGuiKey_RightArrow] = static_cast<int>(Key::ArrowRight);
  io.KeyMap[ImGuiKey_UpArrow] = static_cast<int>(Key::ArrowUp);
  io.KeyMap[ImGuiKey_DownArrow] = static_cast<int>(Key::ArrowDown);
  io.KeyMap[ImGuiKey_PageUp] = static_cast<int>(Key::PageUp);
  io.KeyMap[ImGuiKey_PageDown] = static_cast<int>(Key::PageDown);
  io.KeyMap[ImGuiKey_Home] = static_cast<int>(Key::Home);
  io.KeyMap[ImGuiKey_End] = static_cast<int>(Key::End);
  io.KeyMap[ImGuiKey_Insert] = static_cast<int>(Key::Insert);
  io.KeyMap[ImGuiKey_Delete] = static_cast<int>(Key::Delete);
  io.KeyMap[ImGuiKey_Backspace] = static_cast<int>(Key::Backspace);
  io.KeyMap[ImGuiKey_Space] = static_cast<int>(Key::Space);
  io.KeyMap[ImGuiKey_Enter] = static_cast<int>(Key::Enter);
  io.KeyMap[ImGuiKey_Escape] = static_cast<int>(Key::Escape);
  io.KeyMap[ImGuiKey_KeyPadEnter] = static_cast<int>(Key::KeypadEnter);
  io.KeyMap[ImGuiKey_A] = static_cast<int>(Key::A);
  io.KeyMap[ImGuiKey_C] = static_cast<int>(Key::C);
  io.KeyMap[ImGuiKey_V] = static_cast<int>(Key::V);
  io.KeyMap[ImGuiKey_X] = static_cast<int>(Key::X);
  io.KeyMap[ImGuiKey_Y] = static_cast<int>(Key::Y);
  io.KeyMap[ImGuiKey_Z] = static_cast<int>(Key::Z);
  io.GetClipboardTextFn = clipboard_read;
  io.SetClipboardTextFn = clipboard_write;
}

void feed(InputEvents& events) {
  Toolkit& t = tk();
  init_io();
  ImGuiIO& io = ImGui::GetIO();
  auto& list = events.all();
  if (!t.carry.empty()) {
    list.insert(list.begin(), std::make_move_iterator(t.carry.begin()), std::make_move_iterator(t.carry.end()));
    t.carry.clear();
  }
  t.events = &events;
  set_mods(io, t.mods);

  // A field given the focus at the end of the last frame starts its edit in this one.
  const bool field_starting = t.focused != 0 && t.focused != t.focus_at_begin && is_text_field(t.focused) &&
                              ImGui::GetCurrentContext()->ActiveId != t.focused;
  std::vector<InputEvent> later;
  if (const std::size_t cut = focus_cut(list, field_starting); cut < list.size()) {
    later.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(cut)),
                 std::make_move_iterator(list.end()));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(cut), list.end());
    t.repaint = true;
  }

  // A press and its release in one frame would cancel out in ImGui's polled state: from the
  // first release of a key or button that went down in this frame on, its events wait for
  // the next frame.
  std::unordered_set<int> down_now, held_back;
  std::optional<Mods> synth;
  for (std::size_t i = 0; i < list.size(); ++i) {
    InputEvent& e = list[i];
    switch (e.kind) {
      case InputEvent::Kind::Key: {
        if (!is_named(e.key)) break;
        const int k = static_cast<int>(e.key);
        if (held_back.contains(k) || (!e.down && down_now.contains(k))) {
          held_back.insert(k);
          t.carry.push_back(InputEvent::key_event(e.key, e.down, e.mods, e.repeat));
          t.carry.back().consumed = e.consumed;
          if (!e.down) t.mods = e.mods;
          break;
        }
        t.mods = e.mods;
        if (!synth) set_mods(io, e.mods);
        if (e.consumed || e.key == Key::Tab) break;
        if (e.down && copies_out(e.key, e.mods) && secret_field_focused()) {
          e.consumed = true;  // a secret never leaves through the clipboard
          break;
        }
        io.KeysDown[k] = e.down;
        if (e.down) down_now.insert(k);
        break;
      }
      case InputEvent::Kind::Text:
        if (!e.consumed && e.character != 0) io.AddInputCharacter(static_cast<unsigned int>(e.character));
        break;
      case InputEvent::Kind::PointerMove:
        io.MousePos = ImVec2(e.x, e.y);
        break;
      case InputEvent::Kind::PointerButton: {
        if (e.button < 0 || e.button >= 5) break;
        const int b = 1000 + e.button;
        if (held_back.contains(b) || (!e.down && down_now.contains(b))) {
          held_back.insert(b);
          t.carry.push_back(InputEvent::pointer_button(e.button, e.down, e.x, e.y));
          break;
        }
        io.MousePos = ImVec2(e.x, e.y);
        io.MouseDown[e.button] = e.down;
        if (e.down) down_now.insert(b);
        break;
      }
      case InputEvent::Kind::Scroll:
        io.MouseWheel += e.wheel_y;
        io.MouseWheelH += e.wheel_x;
        break;
      case InputEvent::Kind::Edit: {
        if (e.consumed) break;
        if ((e.edit == EditCommand::Copy || e.edit == EditCommand::Cut) && secret_field_focused()) {
          e.consumed = true;
          break;
        }
        if (e.edit == EditCommand::Paste) {
          t.paste.clear();
          t.paste = SecretBytes::with_capacity(e.pasted.size() + 1);
          t.paste.append(e.pasted.view());
          t.paste.push_back(0);
        }
        const Key k = edit_key(e.edit);
        io.KeysDown[static_cast<int>(k)] = true;
        down_now.insert(static_cast<int>(k));
        synth = ctrl_mod;
        set_mods(io, ctrl_mod);
        t.carry.push_back(InputEvent::key_event(k, false, t.mods));
        break;
      }
      case InputEvent::Kind::WindowFocus:
      case InputEvent::Kind::Drop:
        break;
    }
  }
  t.carry.insert(t.carry.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  t.pointer_press = events.any_pointer_press();
  t.pointer_release = events.any_pointer_release();
}

void begin_frame() {
  Toolkit& t = tk();
  t.in_frame = true;
  ++t.frame;
  t.chain.clear();
  t.flows.clear();
  t.node_count = 0;
  t.modals_now.clear();
  t.layer_stack.clear();
  t.auto_counters.clear();
  t.counter = nullptr;
  t.next_from.reset();
  t.click_claimed = false;
  t.arrows_locked_h = t.arrows_locked_v = false;
  t.lists_made = 0;
  t.escape_cleared_last = std::exchange(t.escape_clears, 0);
  std::swap(t.last_responses, t.responses);
  t.responses.clear();
  t.presses_now = std::move(t.presses_next);
  t.presses_next.clear();
  settle_menu_target(t);
  t.gained = t.focused != t.focus_at_begin ? t.focused : 0;
  t.focus_at_begin = t.focused;
  t.arrowed = std::exchange(t.arrowed_next, std::nullopt);

  if (t.events->pressed(Key::Escape, no_mods)) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.Size > 0) {
      // Escape closes the open menu or popup, and nothing else sees it.
      ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
      t.events->consume_press(Key::Escape, no_mods);
    } else if (t.focused != 0 && t.focused != t.escape_cleared_last) {
      if (g.ActiveId == t.focused) ImGui::ClearActiveID();
      t.focused = 0;
    }
  }
}

namespace {

bool arrow(Key k) { return k == Key::ArrowUp || k == Key::ArrowDown || k == Key::ArrowLeft || k == Key::ArrowRight; }

// Up or Down on a row of a list: the row before or after it in the same list, or the row
// itself at the list's ends. With a menu open and its rows not focused, the menu's first
// (Down) or last (Up) row.
std::optional<WidgetId> list_step(const Toolkit& t, bool down) {
  const auto at = std::find_if(t.chain.begin(), t.chain.end(), [&](const ChainEntry& e) { return e.id == t.focused; });
  const ImGuiContext& g = *GImGui;
  if (g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().Window) {
    const ImGuiID menu = g.OpenPopupStack.back().Window->ID;
    if (at == t.chain.end() || at->list != menu) {
      std::optional<WidgetId> pick;
      for (const auto& e : t.chain) {
        if (e.list != menu) continue;
        if (!pick || !down) pick = e.id;
      }
      return pick;
    }
  }
  if (at == t.chain.end() || at->list == 0) return std::nullopt;
  if (down) {
    for (auto it = at + 1; it != t.chain.end(); ++it) {
      if (it->list == at->list && it->layer == at->layer) return it->id;
    }
  } else {
    for (auto it = std::make_reverse_iterator(at); it != t.chain.rend(); ++it) {
      if (it->list == at->list && it->layer == at->layer) return it->id;
    }
  }
  return at->id;
}

// The focusable widget of `layer` nearest to the focused one in the arrow's direction: the
// distance along the arrow plus three times the gap across it, so that a widget in line
// wins over a closer one off to the side.
std::optional<WidgetId> nearest(const Toolkit& t, Key key, LayerId layer) {
  const Response* from = find_response(t.responses, t.focused);
  if (from == nullptr) return std::nullopt;
  const ImVec2 c = from->rect.GetCenter();
  const bool vertical = key == Key::ArrowUp || key == Key::ArrowDown;
  const float sign = (key == Key::ArrowDown || key == Key::ArrowRight) ? 1.0f : -1.0f;
  std::optional<WidgetId> best;
  float best_score = 0;
  for (const auto& e : t.chain) {
    if (e.layer != layer || e.id == t.focused) continue;
    const Response* r = find_response(t.responses, e.id);
    if (r == nullptr) continue;
    const ImVec2 rc = r->rect.GetCenter();
    // Ahead: its near edge lies past the focused widget's centre.
    const float along = vertical ? (sign > 0 ? r->rect.Min.y - c.y : c.y - r->rect.Max.y)
                                 : (sign > 0 ? r->rect.Min.x - c.x : c.x - r->rect.Max.x);
    if (along < 0) continue;
    const float lo = vertical ? r->rect.Min.x : r->rect.Min.y, hi = vertical ? r->rect.Max.x : r->rect.Max.y;
    const float flo = vertical ? from->rect.Min.x : from->rect.Min.y, fhi = vertical ? from->rect.Max.x : from->rect.Max.y;
    const float across = std::max({lo - fhi, flo - hi, 0.0f});
    const float score = std::abs(vertical ? rc.y - c.y : rc.x - c.x) + 3 * across;
    if (!best || score < best_score) {
      best = e.id;
      best_score = score;
    }
  }
  return best;
}

// Up and Down move along a list; otherwise an arrow moves to the nearest control, unless
// the focused widget keeps that arrow for itself (a text field's caret, a segmented
// control's choice, a sheet's widgets) or a menu is open.
void arrow_moves(Toolkit& t, LayerId layer) {
  for (auto& e : t.events->all()) {
    if (e.kind != InputEvent::Kind::Key || !e.down || e.consumed || !arrow(e.key)) continue;
    const bool vertical = e.key == Key::ArrowUp || e.key == Key::ArrowDown;
    const bool shift = e.mods == shift_mod;
    if (!(e.mods.none() || (vertical && shift)) || is_text_field(t.focused)) continue;
    std::optional<WidgetId> to;
    if (vertical) to = list_step(t, e.key == Key::ArrowDown);
    const bool locked = vertical ? t.arrows_locked_v : t.arrows_locked_h;
    if (!to && !shift && !locked && !any_popup_open()) to = nearest(t, e.key, layer);
    if (!to) continue;
    e.consumed = true;
    if (vertical && *to != t.focused) t.arrowed_next = std::pair(*to, e.mods);
    t.focused = *to;
    t.repaint = true;
  }
}

}  // namespace

void end_frame() {
  Toolkit& t = tk();
  auto in_chain = [&](WidgetId id) {
    return std::any_of(t.chain.begin(), t.chain.end(), [&](const ChainEntry& e) { return e.id == id; });
  };
  const std::optional<LayerId> top = t.modals_now.empty() ? std::nullopt : std::optional(t.modals_now.back());
  const LayerId tab_layer = top.value_or(base_layer);

  if (t.focused != 0 && !in_chain(t.focused)) t.focused = 0;
  if (t.pointer_press && !t.click_claimed) {
    if (is_text_field(t.focused) && press_on_menu_bar()) t.menu_target = t.focused;
    t.focused = 0;
  }
  if (t.next_from) {
    for (std::size_t i = *t.next_from; i < t.chain.size(); ++i) {
      if (!top || t.chain[i].layer == *top) {
        t.focused = t.chain[i].id;
        break;
      }
    }
    t.next_from.reset();
  }
  for (auto& e : t.events->all()) {
    if (e.kind != InputEvent::Kind::Key || !e.down || e.consumed || e.key != Key::Tab) continue;
    if (!(e.mods.none() || e.mods == shift_mod)) continue;
    e.consumed = true;
    std::vector<WidgetId> ring;
    for (const auto& c : t.chain) {
      if (c.layer == tab_layer) ring.push_back(c.id);
    }
    if (ring.empty()) continue;
    const auto at = std::find(ring.begin(), ring.end(), t.focused);
    const bool back = e.mods.shift;
    if (at == ring.end()) {
      t.focused = back ? ring.back() : ring.front();
    } else {
      const auto i = static_cast<std::size_t>(at - ring.begin());
      t.focused = back ? ring[(i + ring.size() - 1) % ring.size()] : ring[(i + 1) % ring.size()];
    }
  }
  arrow_moves(t, tab_layer);
  // A kept field that was not drawn to take its state back leaves nothing behind.
  wipe_kept_state(std::exchange(t.menu_resume, 0));
  for (std::size_t i = 0; i < t.node_count; ++i) t.nodes[i].focused = t.nodes[i].id == t.focused;
  std::swap(t.last_nodes, t.nodes);
  t.last_node_count = std::exchange(t.node_count, 0);
  std::swap(t.last_texts, t.texts);
  t.last_text_count = std::exchange(t.text_count, 0);
  t.top_last = top;

  // What was typed or pasted in this frame is gone once the frame has used it.
  ImGuiIO& io = ImGui::GetIO();
  if (io.InputQueueCharacters.Data) {
    wipe(io.InputQueueCharacters.Data, static_cast<std::size_t>(io.InputQueueCharacters.Capacity) * sizeof(ImWchar));
  }
  t.events->clear();
  t.events = &t.idle_events;
  t.paste.clear();
  t.in_frame = false;
}

InputEvents& events() { return *tk().events; }

void defer(InputEvent event) {
  tk().carry.push_back(std::move(event));
  request_repaint();
}

bool menu_open() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (const ImGuiPopupData& p : g.OpenPopupStack) {
    if (p.Window && (p.Window->Flags & ImGuiWindowFlags_ChildMenu) != 0) return true;
  }
  return false;
}
std::uint64_t frame_number() { return tk().frame; }
bool pointer_pressed() { return tk().pointer_press; }
bool pointer_released() { return tk().pointer_release; }
bool key_pressed(Key key, Mods mods) { return tk().events->pressed(key, mods); }

bool consume_key(Key key, Mods mods) {
  if (!tk().events->consume_press(key, mods)) return false;
  ImGuiIO& io = ImGui::GetIO();
  if (is_named(key)) {
    const int k = static_cast<int>(key);
    io.KeysDown[k] = false;
    io.KeysDownDuration[k] = -1.0f;
    io.KeysDownDurationPrev[k] = -1.0f;
  }
  return true;
}

const std::vector<AccessNode>& access_list() {
  Toolkit& t = tk();
  t.published.assign(t.last_nodes.begin(), t.last_nodes.begin() + static_cast<std::ptrdiff_t>(t.last_node_count));
  return t.published;
}
namespace detail {
namespace {
bool texts_on = false;
}

void record_texts(bool on) { texts_on = on; }

void report_text(const Response& r, std::string_view text) {
  if (!texts_on || text.empty()) return;
  Toolkit& t = tk();
  if (t.text_count == t.texts.size()) t.texts.emplace_back();
  Toolkit::Text& e = t.texts[t.text_count++];
  e.before = t.node_count;
  fill_node(e.node, r, Role::Label, false);
  e.node.label.assign(text);
}

std::vector<AccessNode> access_list_with_texts() {
  const Toolkit& t = tk();
  std::vector<AccessNode> out;
  out.reserve(t.last_node_count + t.last_text_count);
  std::size_t text = 0;
  for (std::size_t i = 0; i <= t.last_node_count; ++i) {
    for (; text < t.last_text_count && t.last_texts[text].before <= i; ++text) out.push_back(t.last_texts[text].node);
    if (i < t.last_node_count) out.push_back(t.last_nodes[i]);
  }
  return out;
}
}  // namespace detail

void press(WidgetId id) {
  Toolkit& t = tk();
  if (t.text_fields.contains(id)) t.focused = id;
  else t.presses_next.insert(id);
}
void set_clipboard_writer(std::function<void(std::string_view)> writer) { tk().clipboard_writer = std::move(writer); }

void set_clipboard_reader(std::function<std::optional<SecretText>()> reader) { tk().clipboard_reader = std::move(reader); }

std::optional<SecretText> clipboard_text() {
  const Toolkit& t = tk();
  if (!t.clipboard_reader) return std::nullopt;
  auto text = t.clipboard_reader();
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void shutdown() {
  release_fonts();
  current() = Current{};  // a later context may get the same address
  auto& all = toolkits();
  auto it = all.find(ImGui::GetCurrentContext());
  if (it == all.end()) return;
  it->second->events->clear();
  it->second->carry.clear();
  all.erase(it);
}

void request_repaint() { tk().repaint = true; }
bool take_repaint_request() { return std::exchange(tk().repaint, false); }

void request_discard(std::string_view reason) {
  Toolkit& t = tk();
  if (!t.discard) t.discard = std::string(reason);
  t.repaint = true;
}

std::optional<std::string> take_discard_request() {
  Toolkit& t = tk();
  std::optional<std::string> reason = std::exchange(t.discard, std::nullopt);
  if (t.discarded_last) reason.reset();
  t.discarded_last = reason.has_value();
  return reason;
}

std::optional<std::filesystem::path> dropped_file() { return tk().events->dropped_file(); }

}  // namespace tovrel::desktop::ui::kit

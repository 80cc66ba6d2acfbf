// The AT-SPI bridge: the window's list as ATK objects that atk-bridge exports on the
// session's accessibility bus. atk-bridge runs on a GLib main context of its own, iterated
// by `pump` without blocking; a watcher thread polls that context's descriptors while the
// window sleeps and asks for a frame when a reader's request arrives.
#include "platform/accessibility_bridge.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace tovrel::platform {
namespace {

// --- the ATK objects ---------------------------------------------------------------------
// One GObject type for the application, its window and the window's widgets; the entries
// have a second type that adds the text interface.

enum class Kind : std::uint8_t { Application, Window, Widget };

// A window's place on the screen, for extents in screen coordinates.
struct Origin {
  int x = 0, y = 0, width = 0, height = 0;
  bool active = false;
};

struct Item {
  Kind kind = Kind::Widget;
  AccessibleNode node;
  std::vector<AtkObject*> children;  // owned references (application and window)
  int index = 0;                     // in the parent
  bool gone = false;                 // no longer in the window
  Origin origin;                     // of the window, or of the widget's window
  std::size_t window = 0;            // a widget's window, by its place in the list
};

struct Accessible {
  AtkObject parent;
  Item* item;
};
struct AccessibleClass {
  AtkObjectClass parent;
};

AtkObject* root_object = nullptr;
// The readers' presses since the last take; filled while the bridge's context is iterated,
// which happens on the GUI thread only.
std::vector<AccessiblePress> pending_presses;
// A reader that floods presses gets no more kept than this between two frames.
constexpr std::size_t kMaxPendingPresses = 64;
gpointer accessible_parent_class = nullptr;

Item& item_of(gpointer object) { return *reinterpret_cast<Accessible*>(object)->item; }

void accessible_finalize(GObject* object) {
  Item* item = std::exchange(reinterpret_cast<Accessible*>(object)->item, nullptr);
  if (item) {
    for (AtkObject* child : item->children) g_object_unref(child);
    delete item;
  }
  G_OBJECT_CLASS(accessible_parent_class)->finalize(object);
}

gint accessible_n_children(AtkObject* object) { return static_cast<gint>(item_of(object).children.size()); }

AtkObject* accessible_ref_child(AtkObject* object, gint i) {
  const auto& children = item_of(object).children;
  if (i < 0 || static_cast<std::size_t>(i) >= children.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(children[static_cast<std::size_t>(i)]));
}

gint accessible_index_in_parent(AtkObject* object) {
  const Item& item = item_of(object);
  return item.gone ? -1 : item.index;
}

AtkStateSet* accessible_ref_state_set(AtkObject* object) {
  AtkStateSet* set = ATK_OBJECT_CLASS(accessible_parent_class)->ref_state_set(object);
  const Item& item = item_of(object);
  if (item.gone) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  if (item.kind == Kind::Application) return set;
  atk_state_set_add_state(set, ATK_STATE_VISIBLE);
  atk_state_set_add_state(set, ATK_STATE_SHOWING);
  if (item.kind == Kind::Window) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    if (item.origin.active) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
    return set;
  }
  const AccessibleNode& n = item.node;
  if (n.enabled) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  if (n.role != AccessibleRole::Label) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (n.focused) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (n.selected) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    if (*n.selected) atk_state_set_add_state(set, ATK_STATE_SELECTED);
  }
  if (n.checked) {
    atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    if (*n.checked) atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  if (n.expanded) {
    atk_state_set_add_state(set, ATK_STATE_EXPANDABLE);
    if (*n.expanded) atk_state_set_add_state(set, ATK_STATE_EXPANDED);
  }
  if (n.modal) atk_state_set_add_state(set, ATK_STATE_MODAL);
  if (n.role == AccessibleRole::Entry || n.role == AccessibleRole::PasswordEntry) {
    atk_state_set_add_state(set, ATK_STATE_EDITABLE);
    atk_state_set_add_state(set, ATK_STATE_SINGLE_LINE);
  }
  return set;
}

void accessible_class_init(gpointer klass, gpointer) {
  accessible_parent_class = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = accessible_finalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = accessible_n_children;
  atk->ref_child = accessible_ref_child;
  atk->get_index_in_parent = accessible_index_in_parent;
  atk->ref_state_set = accessible_ref_state_set;
}

void component_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  const Item& item = item_of(component);
  int left = 0, top = 0, w = item.origin.width, h = item.origin.height;
  if (item.kind == Kind::Widget) {
    left = static_cast<int>(item.node.x);
    top = static_cast<int>(item.node.y);
    w = static_cast<int>(item.node.width);
    h = static_cast<int>(item.node.height);
  }
  if (coords == ATK_XY_SCREEN) {
    left += item.origin.x;
    top += item.origin.y;
  }
  if (x) *x = left;
  if (y) *y = top;
  if (width) *width = w;
  if (height) *height = h;
}

void component_init(gpointer iface, gpointer) {
  reinterpret_cast<AtkComponentIface*>(iface)->get_extents = component_extents;
}

// The press a reader asks of a button, toggle, link, list item or menu: acted on by the
// window in its next frame as a click.
bool pressable(const Item& item) {
  if (item.kind != Kind::Widget || item.gone || !item.node.enabled) return false;
  switch (item.node.role) {
    case AccessibleRole::Button:
    case AccessibleRole::ToggleButton:
    case AccessibleRole::Link:
    case AccessibleRole::ComboBox:
    case AccessibleRole::ListItem:
    case AccessibleRole::Disclosure:
    case AccessibleRole::MenuItem: return true;
    default: return false;
  }
}
gint action_count(AtkAction* action) { return pressable(item_of(action)) ? 1 : 0; }
const gchar* action_name(AtkAction* action, gint i) { return i == 0 && pressable(item_of(action)) ? "click" : nullptr; }
gboolean action_do(AtkAction* action, gint i) {
  const Item& item = item_of(action);
  if (i != 0 || !pressable(item) || pending_presses.size() >= kMaxPendingPresses) return FALSE;
  pending_presses.push_back({item.window, item.node.id});
  return TRUE;
}

void action_init(gpointer iface, gpointer) {
  auto* a = reinterpret_cast<AtkActionIface*>(iface);
  a->get_n_actions = action_count;
  a->get_name = action_name;
  a->do_action = action_do;
}

// The entry's value as AT-SPI offsets count it: in characters.
const std::string& entry_value(AtkText* text) { return item_of(text).node.value; }

gchar* text_get_text(AtkText* text, gint start, gint end) {
  const std::string& value = entry_value(text);
  const glong count = g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()));
  if (end < 0 || end > count) end = static_cast<gint>(count);
  start = std::clamp<gint>(start, 0, end);
  return g_utf8_substring(value.c_str(), start, end);
}
gint text_character_count(AtkText* text) {
  const std::string& value = entry_value(text);
  return static_cast<gint>(g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size())));
}
gint text_caret_offset(AtkText*) { return -1; }

void text_init(gpointer iface, gpointer) {
  auto* t = reinterpret_cast<AtkTextIface*>(iface);
  t->get_text = text_get_text;
  t->get_character_count = text_character_count;
  t->get_caret_offset = text_caret_offset;
}

GType accessible_type() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(AccessibleClass), nullptr, nullptr, accessible_class_init, nullptr, nullptr,
                            sizeof(Accessible), 0, nullptr, nullptr};
    const GType t = g_type_register_static(ATK_TYPE_OBJECT, "TovrelAccessible", &info, GTypeFlags{});
    const GInterfaceInfo component = {component_init, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_COMPONENT, &component);
    const GInterfaceInfo action = {action_init, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_ACTION, &action);
    return t;
  }();
  return type;
}

GType accessible_text_type() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(AccessibleClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                            sizeof(Accessible), 0, nullptr, nullptr};
    const GType t = g_type_register_static(accessible_type(), "TovrelAccessibleText", &info, GTypeFlags{});
    const GInterfaceInfo text = {text_init, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_TEXT, &text);
    return t;
  }();
  return type;
}

AtkRole atk_role(AccessibleRole role) {
  switch (role) {
    case AccessibleRole::Button: return ATK_ROLE_PUSH_BUTTON;
    case AccessibleRole::ToggleButton: return ATK_ROLE_TOGGLE_BUTTON;
    case AccessibleRole::Label: return ATK_ROLE_LABEL;
    case AccessibleRole::Entry: return ATK_ROLE_ENTRY;
    case AccessibleRole::PasswordEntry: return ATK_ROLE_PASSWORD_TEXT;
    case AccessibleRole::Link: return ATK_ROLE_LINK;
    case AccessibleRole::ComboBox: return ATK_ROLE_COMBO_BOX;
    case AccessibleRole::ListItem: return ATK_ROLE_LIST_ITEM;
    case AccessibleRole::Disclosure: return ATK_ROLE_TOGGLE_BUTTON;
    case AccessibleRole::Menu: return ATK_ROLE_MENU;
    case AccessibleRole::MenuItem: return ATK_ROLE_MENU_ITEM;
  }
  return ATK_ROLE_UNKNOWN;
}

AtkObject* make_object(Kind kind, AtkRole role, std::string_view name) {
  const bool entry = role == ATK_ROLE_ENTRY || role == ATK_ROLE_PASSWORD_TEXT;
  auto* object = static_cast<AtkObject*>(g_object_new(entry ? accessible_text_type() : accessible_type(), nullptr));
  auto* item = new Item;
  item->kind = kind;
  reinterpret_cast<Accessible*>(object)->item = item;
  atk_object_set_role(object, role);
  atk_object_set_name(object, std::string(name).c_str());
  return object;
}

// --- the toolkit's answers to atk-bridge -------------------------------------------------
AtkObject* util_root() { return root_object; }
const gchar* util_toolkit_name() { return "Tovrel"; }
const gchar* util_toolkit_version() { return "1"; }

// --- finding the bus ---------------------------------------------------------------------
// How long the start-up look for the accessibility bus may take on a session bus that
// answers slowly; the window does not wait for it either way.
constexpr int kProbeTimeoutMs = 2000;

// Whether the session has an accessibility bus that atk-bridge would join.
bool session_has_accessibility_bus() {
  const char* off = std::getenv("NO_AT_BRIDGE");
  if (off && std::string_view(off) == "1") return false;
  if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct) return true;
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!session || !*session) return false;
  // A private connection: the shared one would end the program when the bus goes away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return false;
  bool owned = false;
  if (GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner",
                                                     g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"),
                                                     G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, nullptr)) {
    gboolean has = FALSE;
    g_variant_get(answer, "(b)", &has);
    owned = has;
    g_variant_unref(answer);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// atk-bridge keeps one set of globals per process: one bridge at a time.
std::atomic<bool> bridge_taken{false};

class AtSpiBridge final : public AccessibilityBridge {
 public:
  explicit AtSpiBridge(std::function<void()> wake) : wake_(std::move(wake)) {
    if (bridge_taken.exchange(true)) {
      state_.store(State::Off);
      return;
    }
    owner_ = true;
    probe_ = std::thread([this] {
      const bool found = session_has_accessibility_bus();
      state_.store(found ? State::Found : State::Off);
      if (wake_) wake_();
    });
  }
  AtSpiBridge(const AtSpiBridge&) = delete;
  AtSpiBridge& operator=(const AtSpiBridge&) = delete;

  ~AtSpiBridge() override {
    if (probe_.joinable()) probe_.join();
    stop_watcher();
    if (state_.load() == State::Running) {
      atk_bridge_adaptor_cleanup();
      root_object = nullptr;
      g_object_unref(root_);
      g_main_context_unref(context_);
    }
    if (owner_) bridge_taken.store(false);
  }

  bool active() const override { return state_.load() == State::Running; }

  void publish(const std::vector<AccessibleWindow>& windows) override {
    if (!active()) return;
    if (windows == last_) return;
    update_windows(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const AccessibleWindow& window = windows[i];
      const AccessibleWindow* was = i < last_.size() ? &last_[i] : nullptr;
      AtkObject* object = windows_[i];
      item_of(object).origin = {window.x, window.y, window.width, window.height, window.active};
      if (was && window == *was) continue;
      if (!was || window.title != was->title) atk_object_set_name(object, window.title.c_str());
      if (!was || window.active != was->active) atk_object_notify_state_change(object, ATK_STATE_ACTIVE, window.active);
      update_widgets(object, i, window.nodes);
    }
    last_ = windows;
  }

  std::vector<AccessiblePress> take_presses() override { return std::exchange(pending_presses, {}); }

  void pump() override {
    if (state_.load() == State::Found) start();
    if (state_.load() != State::Running) return;
    // A reader asks one thing at a time and asks again at once: while it does, this frame
    // answers it for a short while rather than drawing a frame per request. The budget
    // bounds what a reader that floods the bus can take from the frame.
    constexpr auto kPumpBudget = std::chrono::milliseconds(4);
    const auto end = std::chrono::steady_clock::now() + kPumpBudget;
    bool answered = false;
    while (std::chrono::steady_clock::now() < end) {
      if (iterate()) {
        answered = true;
        continue;
      }
      if (!answered || !dispatch_within(end)) break;
    }
    hand_descriptors_to_watcher();
  }

 private:
  enum class State : std::uint8_t { Probing, Found, Running, Off };

  void start() {
    // atk-bridge attaches its bus connection to the default context; nothing else of the
    // app iterates that one.
    context_ = g_main_context_ref(g_main_context_default());
    root_ = make_object(Kind::Application, ATK_ROLE_APPLICATION, "Tovrel");
    update_windows(1);  // the main window is there from the start
    root_object = root_;
    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = util_root;
    util->get_toolkit_name = util_toolkit_name;
    util->get_toolkit_version = util_toolkit_version;
    g_type_class_unref(util);
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
      root_object = nullptr;
      g_object_unref(root_);
      g_main_context_unref(context_);
      state_.store(State::Off);
      return;
    }
    state_.store(State::Running);
    watcher_ = std::thread([this] { watch(); });
  }

  // Brings the application's windows to `count`: the main window stays first, a window that
  // closed goes with its widgets, one that opened comes after.
  void update_windows(std::size_t count) {
    auto& children = item_of(root_).children;
    while (windows_.size() > count) {
      AtkObject* gone = windows_.back();
      windows_.pop_back();
      children.pop_back();
      item_of(gone).gone = true;
      for (AtkObject* child : item_of(gone).children) item_of(child).gone = true;
      g_signal_emit_by_name(root_, "children-changed::remove", static_cast<guint>(children.size()), gone);
      g_object_unref(gone);
    }
    while (windows_.size() < count) {
      AtkObject* window = make_object(Kind::Window, ATK_ROLE_FRAME, "Tovrel");
      atk_object_set_parent(window, root_);
      item_of(window).index = static_cast<int>(windows_.size());
      windows_.push_back(window);
      children.push_back(window);
      g_signal_emit_by_name(root_, "children-changed::add", static_cast<guint>(children.size() - 1), window);
    }
  }

  // Brings the window's children in line with `nodes`: a child whose role still matches is
  // updated in place, so readers keep their objects across frames.
  void update_widgets(AtkObject* window, std::size_t window_index, const std::vector<AccessibleNode>& nodes) {
    auto& children = item_of(window).children;
    const Origin origin = item_of(window).origin;
    while (children.size() > nodes.size()) {
      AtkObject* gone = children.back();
      children.pop_back();
      item_of(gone).gone = true;
      g_signal_emit_by_name(window, "children-changed::remove", static_cast<guint>(children.size()), gone);
      g_object_unref(gone);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (i < children.size() && atk_object_get_role(children[i]) == atk_role(nodes[i].role)) {
        update_widget(children[i], nodes[i]);
        item_of(children[i]).origin = origin;
        continue;
      }
      AtkObject* child = make_object(Kind::Widget, atk_role(nodes[i].role), nodes[i].name);
      Item& item = item_of(child);
      item.node = nodes[i];
      item.index = static_cast<int>(i);
      item.origin = origin;
      item.window = window_index;
      atk_object_set_description(child, nodes[i].description.c_str());
      atk_object_set_parent(child, window);
      if (i < children.size()) {
        AtkObject* old = std::exchange(children[i], child);
        item_of(old).gone = true;
        g_signal_emit_by_name(window, "children-changed::remove", static_cast<guint>(i), old);
        g_object_unref(old);
      } else {
        children.push_back(child);
      }
      g_signal_emit_by_name(window, "children-changed::add", static_cast<guint>(i), child);
    }
  }

  static void update_widget(AtkObject* object, const AccessibleNode& node) {
    Item& item = item_of(object);
    const AccessibleNode was = std::exchange(item.node, node);
    if (was.name != node.name) atk_object_set_name(object, node.name.c_str());
    if (was.description != node.description) atk_object_set_description(object, node.description.c_str());
    if (was.enabled != node.enabled) {
      atk_object_notify_state_change(object, ATK_STATE_ENABLED, node.enabled);
      atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, node.enabled);
    }
    if (was.focused != node.focused) atk_object_notify_state_change(object, ATK_STATE_FOCUSED, node.focused);
    if (was.selected != node.selected) atk_object_notify_state_change(object, ATK_STATE_SELECTED, node.selected.value_or(false));
    if (was.checked != node.checked) atk_object_notify_state_change(object, ATK_STATE_CHECKED, node.checked.value_or(false));
    if (was.expanded != node.expanded) atk_object_notify_state_change(object, ATK_STATE_EXPANDED, node.expanded.value_or(false));
  }

  // One non-blocking iteration of the bridge's context; whether it dispatched anything.
  bool iterate() { return g_main_context_iteration(context_, FALSE) != FALSE; }

  // Prepares the context (acquired by the caller) and reads the descriptors it waits on and
  // its timeout; gives their count.
  gint prepare_and_query(gint& priority, gint& timeout, std::vector<GPollFD>& fds) {
    g_main_context_prepare(context_, &priority);
    fds.resize(8);
    gint n = g_main_context_query(context_, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    if (n > static_cast<gint>(fds.size())) {
      fds.resize(static_cast<std::size_t>(n));
      n = g_main_context_query(context_, priority, &timeout, fds.data(), n);
    }
    return n;
  }

  // Waits until `end` for the context's descriptors and dispatches what came; whether
  // anything did.
  bool dispatch_within(std::chrono::steady_clock::time_point end) {
    if (!g_main_context_acquire(context_)) return false;
    gint priority = 0;
    gint timeout = -1;
    std::vector<GPollFD> fds;
    const gint n = prepare_and_query(priority, timeout, fds);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    const int wait = static_cast<int>(timeout < 0 ? left : std::min<long long>(left, timeout));
    (void)g_poll(fds.data(), static_cast<guint>(std::max(n, 0)), std::max(wait, 0));
    const bool ready = g_main_context_check(context_, priority, fds.data(), n) != FALSE;
    if (ready) g_main_context_dispatch(context_);
    g_main_context_release(context_);
    return ready;
  }

  // The descriptors and timeout the context waits on, for the watcher to poll until the
  // next frame.
  void hand_descriptors_to_watcher() {
    if (!g_main_context_acquire(context_)) return;
    gint priority = 0;
    gint timeout = -1;
    std::vector<GPollFD> fds;
    const gint n = prepare_and_query(priority, timeout, fds);
    // Nothing was polled: this dispatches only what is ready without waiting (timeouts).
    if (g_main_context_check(context_, priority, fds.data(), n)) g_main_context_dispatch(context_);
    g_main_context_release(context_);
    fds.resize(static_cast<std::size_t>(std::max(n, 0)));
    std::lock_guard lock(mutex_);
    // Under the lock, so that the watcher's drain and this write belong to one set.
    const std::uint64_t one = 1;
    (void)!::write(interrupt_, &one, sizeof one);
    watched_ = std::move(fds);
    watch_timeout_ = timeout;
    fresh_ = true;
    woken_.notify_one();
  }

  // Polls what the context waits on while the window sleeps; asks for one frame when
  // something is ready and then waits for that frame's pump.
  void watch() {
    std::unique_lock lock(mutex_);
    while (true) {
      woken_.wait(lock, [&] { return stopping_ || fresh_; });
      if (stopping_) break;
      fresh_ = false;
      std::uint64_t count = 0;
      (void)!::read(interrupt_, &count, sizeof count);
      std::vector<pollfd> fds;
      fds.push_back({interrupt_, POLLIN, 0});
      for (const GPollFD& f : watched_) fds.push_back({f.fd, static_cast<short>(f.events), 0});
      const int timeout = watch_timeout_;
      lock.unlock();
      (void)::poll(fds.data(), fds.size(), timeout);
      lock.lock();
      if (stopping_) break;
      // Newer descriptors came from a frame that already pumped: poll those instead.
      if (fresh_ || (fds[0].revents & POLLIN)) continue;
      lock.unlock();
      if (wake_) wake_();
      lock.lock();
    }
  }

  void stop_watcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      const std::uint64_t one = 1;
      (void)!::write(interrupt_, &one, sizeof one);
    }
    woken_.notify_one();
    if (watcher_.joinable()) watcher_.join();
    ::close(interrupt_);
  }

  std::function<void()> wake_;
  std::atomic<State> state_{State::Probing};
  bool owner_ = false;
  std::thread probe_;
  GMainContext* context_ = nullptr;
  AtkObject* root_ = nullptr;
  std::vector<AtkObject*> windows_;  // the root's children, in the order published
  std::vector<AccessibleWindow> last_;

  std::mutex mutex_;
  std::condition_variable woken_;
  std::vector<GPollFD> watched_;
  int watch_timeout_ = -1;
  bool fresh_ = false;
  bool stopping_ = false;
  int interrupt_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<AccessibilityBridge> session_accessibility_bridge(std::function<void()> wake) {
  return std::make_unique<AtSpiBridge>(std::move(wake));
}

}  // namespace tovrel::platform

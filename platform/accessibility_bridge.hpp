// The window's accessibility list handed to the system's assistive technologies (screen
// readers, test readers in another process). The window publishes what its last frame drew
// and pumps the bridge once a frame; the bridge answers the readers' requests only there,
// so the GUI thread never waits for a reader and a reader never sees a half-built frame.
// On Linux the list is exported over AT-SPI; where the session has no accessibility bus the
// bridge stays off and costs nothing. A node's value is never a secret's text.
//
// Thread-safety: GUI thread only, except `wake`, which the bridge calls from its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::platform {

enum class AccessibleRole : std::uint8_t {
  Button,
  ToggleButton,
  Label,
  Entry,
  PasswordEntry,  // its value is always empty
  Link,
  ComboBox,
  ListItem,
  Disclosure,
  Menu,      // a menu of the window's menu bar; its items follow it in the list
  MenuItem,
};

struct AccessibleNode {
  AccessibleRole role = AccessibleRole::Label;
  std::string name;
  std::string description;
  std::string value;
  bool enabled = true;
  bool focused = false;
  std::optional<bool> selected;
  std::optional<bool> checked;
  std::optional<bool> expanded;
  bool modal = false;  // on a sheet that takes the window's input
  std::uint64_t id = 0;  // the widget's own id, which a reader's press names
  // In window points, from the window's top left.
  float x = 0, y = 0, width = 0, height = 0;

  friend bool operator==(const AccessibleNode&, const AccessibleNode&) = default;
};

struct AccessibleWindow {
  std::string title;
  int x = 0, y = 0;  // the window's top left on the screen
  int width = 0, height = 0;
  bool active = false;  // has the keyboard
  std::vector<AccessibleNode> nodes;  // in drawing order

  friend bool operator==(const AccessibleWindow&, const AccessibleWindow&) = default;
};

// A reader's press of a widget (the AT-SPI "click" action): the window it is in, by its
// place in the last `publish`, and the widget's id. The window acts on it as on a click.
struct AccessiblePress {
  std::size_t window = 0;
  std::uint64_t id = 0;
  friend bool operator==(const AccessiblePress&, const AccessiblePress&) = default;
};

class AccessibilityBridge {
 public:
  virtual ~AccessibilityBridge() = default;
  // Whether readers can reach the bridge; while false, `publish` need not be called.
  virtual bool active() const = 0;
  // The last frame's windows, the main window first and every other window the app has open
  // after it; costs a comparison when nothing changed.
  virtual void publish(const std::vector<AccessibleWindow>& windows) = 0;
  void publish(const AccessibleWindow& window) { publish(std::vector<AccessibleWindow>{window}); }
  // Answers what readers asked since the last call; never blocks.
  virtual void pump() = 0;
  // The presses readers asked for in the pumps since the last call, oldest first.
  virtual std::vector<AccessiblePress> take_presses() { return {}; }
};

// The session's bridge: AT-SPI when the session has an accessibility bus, otherwise one that
// stays off. The bus is looked for once, off the GUI thread, so the window never waits for
// it. `wake` asks the window for a frame when a reader's request waits for `pump`.
std::unique_ptr<AccessibilityBridge> session_accessibility_bridge(std::function<void()> wake);

}  // namespace tovrel::platform

// The menu bar of the desktop window. It is built once and kept in step with the window
// every frame. A click never acts directly: it becomes a request carrying the window state
// the menu was last refreshed with, and the GUI thread carries it out on its next frame
// only if the window is still in that state.
//
// Thread-safety: `click` may be called from any thread (it shares only the context slot,
// under its mutex, and the bounded request channel); everything else runs on the GUI thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/place.hpp"
#include "desktop/ui/sheet.hpp"
#include "vault/items_store/folders.hpp"

namespace tovrel::desktop::native_menu {

enum class Command : std::uint8_t {
  NewCredential, NewFolder, MoveToFolder, RenameFolder, MoveFolder, DeleteFolder,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
};
inline constexpr std::size_t kCommandCount = 12;

enum class Menu : std::uint8_t { App, File, Edit, Item, Folder, Window };

struct Shortcut {
  char key = 0;  // upper-case letter; 0 for none
  bool shift = false;
};

std::string_view title(Command command);
Menu menu_of(Command command);
Shortcut shortcut(Command command);
std::string_view menu_title(Menu menu);

struct Context {
  std::optional<std::uint64_t> owner_check;
  Place place;
  std::vector<std::uint64_t> selected_ids;
  std::string search;
  std::vector<vault::ItemFolderMove> undo_moves;
  std::optional<std::string> vault_path;
  std::optional<std::string> selected;
  std::optional<ui::Sheet> sheet;
  std::optional<std::uint64_t> focused;
  std::optional<std::array<std::uint8_t, 32>> epoch;
  std::array<std::uint8_t, 2> list_filters{};
  bool text_editing = false;
  bool list_focused = false;
  bool overlay_open = false;
  bool modal_busy = false;
  bool secret_field_focused = false;
  bool folder_exists = false;
  bool selection_exists = false;

  bool allows(Command command) const;
  friend bool operator==(const Context&, const Context&) = default;
};

struct Request {
  Context context;
  Command command;
};

inline constexpr std::size_t kRequestRoom = 32;

struct MenuItem {
  Command command;
  bool enabled = false;
  std::string title;
};

// The input of the frame that decides whether waiting requests still apply.
struct FrameEvents {
  bool focus_lost = false;
  bool pointer_pressed = false;
  bool escape_or_tab = false;
};

class NativeMenu {
 public:
  // Builds the bar: every command item disabled, the context slot empty.
  static NativeMenu install();

  // Enables each item as the context allows, sets the Undo title, stores the context.
  void refresh(Context context);
  // The click handler: offers a request without blocking when the stored context allows
  // the command; `wake` asks the GUI for a frame.
  void click(Command command, const std::function<void()>& wake);
  // Carries out the waiting requests that still apply.
  void process(const FrameEvents& events, const std::function<Context()>& current,
               const std::function<void(Command, bool text_editing)>& run);

  const std::vector<MenuItem>& items() const { return items_; }
  std::size_t waiting() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<Context> context;
    std::deque<Request> requests;
  };
  std::vector<MenuItem> items_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tovrel::desktop::native_menu

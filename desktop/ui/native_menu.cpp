/*
 * Turns menu clicks into queued requests and runs them later against the window's current state. A
 * refresh works out which items are enabled and stores its context; a click tests that stored
 * context and queues a copy of it with the command; processing drains the queue and runs a request
 * only if the present context equals the copy. The stored context and the queue sit behind one
 * mutex, while the item list is touched without it. Clicks made before the first refresh are
 * dropped.
 */
#include "desktop/ui/native_menu.hpp"

namespace tovrel::desktop::native_menu {
namespace {

struct Row {
  Command command;
  Menu menu;
  std::string_view title;
  Shortcut shortcut;
};

// Rows must stand in the order of the Command enumerators, because row() indexes by the enum's
// value. A row out of place would give a command another one's title, menu and shortcut.
constexpr std::array<Row, kCommandCount> kRows{{
    {Command::NewCredential, Menu::File, "New Credential\u2026", {'N', false}},
    {Command::NewFolder, Menu::File, "New Folder\u2026", {}},
    {Command::MoveToFolder, Menu::Item, "Move to Folder\u2026", {'M', true}},
    {Command::RenameFolder, Menu::Folder, "Rename\u2026", {}},
    {Command::MoveFolder, Menu::Folder, "Move Folder\u2026", {}},
    {Command::DeleteFolder, Menu::Folder, "Delete\u2026", {}},
    {Command::Undo, Menu::Edit, "Undo", {'Z', false}},
    {Command::Redo, Menu::Edit, "Redo", {'Z', true}},
    {Command::Cut, Menu::Edit, "Cut", {'X', false}},
    {Command::Copy, Menu::Edit, "Copy", {'C', false}},
    {Command::Paste, Menu::Edit, "Paste", {'V', false}},
    {Command::SelectAll, Menu::Edit, "Select All", {'A', false}},
}};

const Row& row(Command c) { return kRows[static_cast<std::size_t>(c)]; }

}  // namespace

std::string_view title(Command command) { return row(command).title; }
Menu menu_of(Command command) { return row(command).menu; }
Shortcut shortcut(Command command) { return row(command).shortcut; }

std::string_view menu_title(Menu menu) {
  switch (menu) {
    case Menu::App: return "Tovrel";
    case Menu::File: return "File";
    case Menu::Edit: return "Edit";
    case Menu::Item: return "Item";
    case Menu::Folder: return "Folder";
    case Menu::Window: return "Window";
  }
  return "";
}

bool Context::allows(Command command) const {
  const bool editing = text_editing && focused.has_value() && !modal_busy;
  const bool free = epoch.has_value() && !overlay_open;
  const bool list = is_credential_list(place);
  // The list test comes first so that std::get is reached only when the place is a credential
  // list.
  const bool has_folder = list && std::get<CredentialList>(place).folder.has_value();
  switch (command) {
    case Command::NewCredential: return free;
    // The top of the list needs no folder check, but with a folder chosen that folder must exist:
    // "Work" with folder_exists false is refused.
    case Command::NewFolder: return list && free && (!has_folder || folder_exists);
    case Command::MoveToFolder: return list && free && !text_editing && selection_exists;
    case Command::RenameFolder:
    case Command::MoveFolder:
    case Command::DeleteFolder: return list && free && folder_exists;
    // Three independent grounds: a focused text field, a focused secret field, or a folder move to
    // take back in an unblocked list.
    case Command::Undo: return editing || secret_field_focused || (list && free && !undo_moves.empty());
    case Command::Redo:
    case Command::Paste: return editing || secret_field_focused;
    case Command::Cut:
    case Command::Copy: return editing;
    case Command::SelectAll: return editing || secret_field_focused || (free && list_focused);
  }
  return false;
}

NativeMenu NativeMenu::install() {
  NativeMenu menu;
  for (const Row& r : kRows) menu.items_.push_back(MenuItem{r.command, false, std::string(r.title)});
  return menu;
}

void NativeMenu::refresh(Context context) {
  for (MenuItem& item : items_) {
    item.enabled = context.allows(item.command);
    if (item.command == Command::Undo) {
      item.title = !context.text_editing && !context.undo_moves.empty() ? "Undo Move" : "Undo";
    }
  }
  // The lock comes after the loop because the items are not shared with click; the context is
  // moved last, once the loop has finished reading it.
  std::lock_guard lock(shared_->mutex);
  shared_->context = std::move(context);
}

void NativeMenu::click(Command command, const std::function<void()>& wake) {
  std::optional<Context> copy;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->context) return;  // no refresh yet
    copy = shared_->context;
  }
  // Tested on the copy, outside the lock. A refresh may replace the stored context meanwhile, but
  // the request keeps the one tested here.
  if (!copy->allows(command)) return;
  {
    std::lock_guard lock(shared_->mutex);
    // A full queue drops the new click and keeps the older ones, and no wake is sent.
    if (shared_->requests.size() >= kRequestRoom) return;
    shared_->requests.push_back(Request{std::move(*copy), command});
  }
  if (wake) wake();
}

void NativeMenu::process(const FrameEvents& events, const std::function<Context()>& current,
                         const std::function<void(Command, bool)>& run) {
  for (;;) {
    std::optional<Request> request;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->requests.empty()) return;
      // Taken out under the lock but run after it is released, so that run may itself call click
      // or waiting without deadlocking.
      request = std::move(shared_->requests.front());
      shared_->requests.pop_front();
    }
    // The state the click was made in is about to change.
    if (events.focus_lost || events.pointer_pressed || events.escape_or_tab) continue;
    // Read afresh for each request, since running one may change the window. With two queued
    // clicks, if the first opens a sheet, the second no longer matches and is dropped.
    const Context now = current();
    if (!(now == request->context)) continue;
    if (now.allows(request->command)) run(request->command, now.text_editing);
  }
}

std::size_t NativeMenu::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests.size();
}

}  // namespace tovrel::desktop::native_menu

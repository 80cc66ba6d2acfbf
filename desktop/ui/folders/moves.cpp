/*
 * Moves credentials and folders to another folder through sheets that are redrawn each frame. An
 * open function presets `folder_destination` in the UI state and opens a sheet; the sheet then
 * copies that value, lets row clicks edit the copy, writes it back, and acts on Move, the save
 * shortcut or Cancel. Credential moves meet in `move_items`, which keeps the session's record of
 * the move, and `undo_move` hands that record back. A folder move goes straight to the session and
 * leaves the record alone.
 */
#include "desktop/ui/folders/moves.hpp"

#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::folders {
namespace {

constexpr float kWidth = 440;
constexpr float kIndent = 14;
constexpr std::string_view kPickerSubtitle = "Choose a destination. Sharing, rules, and history stay the same.";

std::string count_words(std::size_t n) { return n == 1 ? std::string("1 credential") : fmt::format("{} credentials", n); }

// Reads a decimal id after at most one leading plus. An empty text, a lone plus, a non-digit or
// more than 20 digits gives nothing.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap to a wrong id. With v at
    // 1844674407370955161, a last digit of 5 passes and gives the 64-bit maximum,
    // 18446744073709551615; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct Buttons {
  bool move = false, cancel = false;
};

// Runs inside a sheet's callback and hands the clicks back, so that the move or the close happens
// after the sheet has been drawn.
Buttons move_and_cancel() {
  Buttons b;
  kit::space(4);
  kit::sheet_buttons({}, [&] {
    b.move = kit::button_named(std::nullopt, "Move", std::nullopt, kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
                 .clicked;
    b.cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
  });
  return b;
}

// One row of the move sheet: indent by depth, the folder mark, its own name, and a check
// on the chosen row.
kit::Response folder_row(kit::Section& s, std::string_view name, int depth, bool chosen) {
  kit::Response r = s.clickable_row(name, [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float indent = std::round(static_cast<float>(depth) * kIndent * 32) / 32;
    const float x = at.x + indent;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    kit::paint_icon(dl, ImRect(x, at.y + 2, x + 15, at.y + 17), kit::Icon::Folder, IM_COL32(0, 122, 255, 255));
    ImGui::SetCursorScreenPos(ImVec2(x + 22, at.y + 1));
    kit::label(kit::text(name, kit::Type::Body));
    if (chosen) {
      // Counted from the row's unindented left edge, so the folder's depth is not added to the
      // check's position.
      const float right = at.x + kit::available_width();
      kit::paint_icon(dl, ImRect(right - 13, at.y + 3, right, at.y + 16), kit::Icon::Check, IM_COL32(0, 122, 255, 255));
    }
  });
  if (kit::AccessNode* n = kit::access_node(r.id)) n->selected = chosen;
  return r;
}

}  // namespace

// A failed move returns before any UI state changes: the selection and the previous undo record
// survive. A successful one replaces that record, so a single level of undo exists.
bool move_items(AppHost& app, std::span<const std::int64_t> ids, const std::optional<std::string>& destination) {
  std::optional<std::string_view> to;
  if (destination) to = *destination;
  auto moved = app.session().move_items_to_folder(ids, to);
  if (!moved) {
    app.set_err(moved.error().message);
    return false;
  }
  UiState& ui = app.ui_state();
  // Counts what the session reports as moved, not `ids`, and is read before the record is moved
  // away.
  const std::size_t n = moved->size();
  ui.folder_moves = std::move(*moved);
  ui.multi_selection.clear();
  ui.list.selection_anchor.reset();
  app.selected_item().reset();
  // Loaded after the write, so the path in the message comes from the tree as it now stands.
  const auto tree = FolderTree::load_or_empty(app.session());
  if (destination && tree.find(*destination)) {
    app.set_ok(fmt::format("Moved {} to {}.", count_words(n), tree.path_label(*destination)));
  } else {
    app.set_ok(fmt::format("Moved {} out of folders.", count_words(n)));
  }
  return true;
}

void open_move(AppHost& app, std::uint64_t id) {
  const auto tree = FolderTree::load_or_empty(app.session());
  app.ui_state().folder_destination = tree.folder_of(id);
  open_sheet(app, sheets::MoveItem{id});
}

void open_move_many(AppHost& app) {
  std::vector<std::uint64_t> ids;
  // Ids of zero or below are passed over; a negative one would turn into a huge unsigned id.
  for (auto id : app.ui_state().multi_selection) {
    if (id > 0) ids.push_back(static_cast<std::uint64_t>(id));
  }
  if (ids.empty()) {
    if (!app.selected_item()) return;
    const auto one = parse_id(*app.selected_item());
    if (!one) return;
    ids.push_back(*one);
  }
  const auto tree = FolderTree::load_or_empty(app.session());
  // The preset comes from the first credential alone; the others may sit in different folders.
  app.ui_state().folder_destination = tree.folder_of(ids.front());
  open_sheet(app, sheets::MoveItems{std::move(ids)});
}

void open_move_folder(AppHost& app, std::string_view uuid) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const vault::Folder* f = tree.find(uuid);
  // A top-level folder has no parent, so it presets no destination, just as an unknown uuid does.
  app.ui_state().folder_destination = f ? f->parent_uuid : std::nullopt;
  open_sheet(app, sheets::MoveFolder{std::string(uuid)});
}

// The credential is looked up again each frame. If it is gone or hidden, the sheet closes without
// being drawn.
bool move_sheet(AppHost& app, std::uint64_t id) {
  auto details = app.session().details(static_cast<std::int64_t>(id));
  if (!details || details->hidden) {
    close_sheet(app);
    return false;
  }
  const auto tree = FolderTree::load_or_empty(app.session());
  const std::optional<std::string> present = tree.folder_of(id);
  std::optional<std::string> choice = app.ui_state().folder_destination;
  Buttons b;
  const bool escaped = kit::sheet("move-to-folder", kWidth, [&] {
    kit::sheet_title(fmt::format("Move “{}”", details->name), std::string_view("Sharing, rules, and history do not change."));
    kit::sheet_body([&] {
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        if (folder_row(s, kNoFolder, 0, !choice).clicked) choice.reset();
        for (const auto& f : tree.folders) {
          s.separator();
          // A path of one entry gives depth 0 and one of three gives 2. An empty path would give
          // -1, which the clamp below turns into 0.
          const int depth = static_cast<int>(tree.path(f.uuid).size()) - 1;
          // Folders under different parents can share a name, so the uuid keeps their row ids
          // apart.
          ImGui::PushID(f.uuid.c_str());
          if (folder_row(s, f.name, std::max(depth, 0), choice == f.uuid).clicked) choice = f.uuid;
          ImGui::PopID();
        }
      });
      kit::space(20);
    });
    b = move_and_cancel();
  });
  // The local choice ends with this frame; storing it here is what carries a click into the next
  // one.
  app.ui_state().folder_destination = choice;
  if (b.move || save_pressed(app)) {
    // Choosing the present folder closes the sheet without a write, which also keeps the earlier
    // undo record.
    if (choice == present) {
      close_sheet(app);
    } else {
      const std::int64_t one = static_cast<std::int64_t>(id);
      if (move_items(app, std::span(&one, 1), choice)) close_sheet(app);
    }
  } else if (b.cancel) {
    close_sheet(app);
  }
  return escaped;
}

PickerResult destination_sheet(std::string_view title, std::span<const Destination> choices,
                               const std::set<std::string>& excluded, std::string_view none_label,
                               std::optional<std::string>& choice) {
  PickerResult out;
  out.escaped = kit::sheet("move-destination", kWidth, [&] {
    kit::sheet_title(title, kPickerSubtitle);
    kit::sheet_body([&] {
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        // Follows rows drawn rather than list position: if the first choices are excluded, the
        // first visible row still gets no separator above it.
        bool first = true;
        for (const auto& [folder, label] : choices) {
          if (folder && excluded.contains(*folder)) continue;
          if (!first) s.separator();
          first = false;
          const std::string_view shown = folder ? std::string_view(label) : none_label;
          ImGui::PushID(folder ? folder->c_str() : "none");
          const kit::Response r = s.clickable_row(shown, [&] {
            kit::label(kit::text(shown, kit::Type::Body).color(folder == choice ? kit::colour::accent : kit::colour::text));
          });
          ImGui::PopID();
          if (kit::AccessNode* n = kit::access_node(r.id)) {
            n->role = kit::Role::SelectableItem;
            n->selected = folder == choice;
          }
          // Assigned after the row is painted, so the new highlight shows on the next frame.
          if (r.clicked) choice = folder;
        }
      });
    });
    const Buttons b = move_and_cancel();
    out.move = b.move;
    out.cancel = b.cancel;
  });
  return out;
}

bool move_many_sheet(AppHost& app, const std::vector<std::uint64_t>& ids) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const auto choices = tree.choices();
  std::optional<std::string> choice = app.ui_state().folder_destination;
  const PickerResult r =
      destination_sheet(fmt::format("Move {} {}", ids.size(), ids.size() == 1 ? "Credential" : "Credentials"), choices, {},
                        kNoFolder, choice);
  app.ui_state().folder_destination = choice;
  // Unlike `move_sheet`, there is no early close for an unchanged choice: the preset describes the
  // first credential, and the rest may still have to move.
  if (r.move || save_pressed(app)) {
    std::vector<std::int64_t> list(ids.begin(), ids.end());
    if (move_items(app, list, choice)) close_sheet(app);
  } else if (r.cancel) {
    close_sheet(app);
  }
  return r.escaped;
}

bool move_folder_sheet(AppHost& app, const std::string& uuid) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const vault::Folder* f = tree.find(uuid);
  const std::string name = f ? f->name : std::string("Missing Folder");
  // Keeps the folder's own subtree out of the list, since moving a folder beneath itself would
  // make a loop.
  const std::set<std::string> excluded = tree.subtree(uuid);
  const auto choices = tree.choices();
  std::optional<std::string> choice = app.ui_state().folder_destination;
  const PickerResult r = destination_sheet(fmt::format("Move Folder “{}”", name), choices, excluded, "Top level", choice);
  app.ui_state().folder_destination = choice;
  if (r.move || save_pressed(app)) {
    std::optional<std::string_view> to;
    if (choice) to = *choice;
    auto moved = app.session().move_folder(uuid, to);
    if (!moved) {
      app.set_err(moved.error().message);
    } else {
      const auto after = FolderTree::load_or_empty(app.session());
      // Opens the destination and its ancestors so the moved folder can be seen. For C inside B
      // inside A, it adds C, then B, then A, and stops at a folder with no parent or one not
      // found.
      if (choice) {
        auto& open = app.ui_state().open_folders;
        open.insert(*choice);
        const vault::Folder* up = after.find(*choice);
        while (up && up->parent_uuid) {
          open.insert(*up->parent_uuid);
          up = after.find(*up->parent_uuid);
        }
      }
      app.set_ok(fmt::format("Moved folder “{}”.", name));
      close_sheet(app);
    }
  } else if (r.cancel) {
    close_sheet(app);
  }
  return r.escaped;
}

void undo_move(AppHost& app) {
  auto& record = app.ui_state().folder_moves;
  if (record.empty()) return;
  // On failure the record stays, so the undo can be tried again; on success it is cleared, and a
  // second call returns early.
  auto undone = app.session().undo_item_folder_moves(record);
  if (!undone) {
    app.set_err(undone.error().message);
    return;
  }
  record.clear();
  app.set_ok("Move undone. Credentials are back in their original folders.");
}

}  // namespace tovrel::desktop::ui::folders

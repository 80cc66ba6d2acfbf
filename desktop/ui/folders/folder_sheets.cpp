/*
 * Draws the sheets that make, rename and delete folders and carries out what is chosen in them.
 * Each sheet function loads the folder tree, draws its sheet while the buttons note their clicks
 * in local flags, and acts on the flags once the sheet call has returned. The typed name lives in
 * the app's UI state, which the new and rename sheets share, so it lasts from frame to frame. A
 * write that succeeds sets a message and closes the sheet; one that the vault refuses sets an
 * error and leaves the sheet open.
 */
#include "desktop/ui/folders/folder_sheets.hpp"

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::folders {
namespace {

constexpr float kWidth = 400;

// Returns a view into `s`, so callers copy it before they keep it. "  Work " starts at 2 and its
// last letter is at 5, which gives 5 - 2 + 1 = 4 characters. Text of blanks alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

void name_field(AppHost& app) {
  const kit::Response r = kit::text_input(app.ui_state().folder_name, "folder-name", "Name");
  // The lookup needs the id from the response, so it follows the input. There may be no node for
  // it, hence the test.
  if (kit::AccessNode* n = kit::access_node(r.id)) n->label = "Folder name";
  kit::space(8);
  kit::space(4);
}

// The clicks of one frame. Both start false, so a frame in which the sheet's body does not run
// counts as no click.
struct Buttons {
  bool main = false, cancel = false;
};

// `enabled` covers the main button alone: the disabled block is closed before "Cancel" is drawn,
// so the sheet can be left with an empty name. Begin and End hang on the same flag and must stay
// paired.
Buttons main_and_cancel(std::string_view main, bool enabled) {
  Buttons b;
  kit::sheet_buttons({}, [&] {
    if (!enabled) ImGui::BeginDisabled();
    b.main = kit::button_named(std::nullopt, main, std::nullopt, kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
                 .clicked;
    if (!enabled) ImGui::EndDisabled();
    b.cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
  });
  return b;
}

// Runs a folder write; none when no vault is open.
template <class F>
auto write(AppHost& app, F&& f) {
  // The result has two layers: the outer one is empty when no vault is open, the inner one holds
  // the vault's value or error. Callers must test the outer layer before they look into the inner
  // one.
  return app.session().with_vault(std::forward<F>(f));
}

// With the name "Work", 3 credentials and the parent "Home" this reads: The folder “Work” is
// deleted. Its 3 credentials are in Home. A count of 0 says nothing about credentials, and 1 takes
// the singular.
std::string deleted_message(std::string_view name, std::uint64_t n, const std::optional<std::string>& parent_label) {
  if (n == 0) return fmt::format("The folder “{}” is deleted.", name);
  if (n == 1) {
    return parent_label ? fmt::format("The folder “{}” is deleted. Its credential is in {}.", name, *parent_label)
                        : fmt::format("The folder “{}” is deleted. Its credential is not in a folder now.", name);
  }
  return parent_label ? fmt::format("The folder “{}” is deleted. Its {} credentials are in {}.", name, n, *parent_label)
                      : fmt::format("The folder “{}” is deleted. Its {} credentials are not in a folder now.", name, n);
}

}  // namespace

std::string folder_error(vault::VaultError error) {
  switch (error.kind()) {
    case vault::VaultErrorKind::AlreadyExists: return "A folder with this name is already there.";
    case vault::VaultErrorKind::NotFound: return "The folder is gone. Another computer may have deleted it.";
    case vault::VaultErrorKind::InvalidInput:
      // The kind does not tell a bad name from too deep a nesting, so one text covers both. The
      // limits come from the vault's constants and follow them when they change.
      return fmt::format(
          "Type a name of at most {} bytes, without control characters. Folders nest at most {} levels deep.",
          vault::folders::kNameMaxBytes, vault::folders::kMaxDepth);
    default: return fmt::format("The folder did not change: {}.", error.text());
  }
}

void open_rename(AppHost& app, std::string_view uuid) {
  const auto tree = FolderTree::load_or_empty(app.session());
  // Points into the local tree, so the name has to be copied out before this function returns.
  const vault::Folder* f = tree.find(uuid);
  app.ui_state().folder_name = f ? f->name : std::string();
  open_sheet(app, sheets::RenameFolder{std::string(uuid)});
}

void open_delete(AppHost& app, std::string_view uuid) { open_sheet(app, sheets::DeleteFolder{std::string(uuid)}); }

bool new_folder_sheet(AppHost& app, const std::optional<std::string>& parent) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const bool parent_here = parent && tree.find(*parent);
  const std::string subtitle = parent_here ? fmt::format("In {}.", tree.path_label(*parent)) : "At the top level.";
  const bool can = !trim(app.ui_state().folder_name).empty();
  Buttons b;
  const bool escaped = kit::sheet("new-folder", kWidth, [&] {
    kit::sheet_title("New Folder", std::string_view(subtitle));
    name_field(app);
    b = main_and_cancel("Create", can);
  });
  // The save key is asked for only when there is a usable name. The button's click comes in
  // without that test, which is why `can` is checked once more below.
  const bool confirm = b.main || (can && save_pressed(app));
  if (confirm && can) {
    const std::string name(trim(app.ui_state().folder_name));
    auto made = write(app, [&](vault::Vault& v) { return v.create_folder(parent, name); });
    if (!made) {
      app.set_err("No vault is open.");
    } else if (!*made) {
      app.set_err(folder_error(made->error()));
    } else {
      // Only after a successful write: the parent joins the open folders, the window moves to the
      // new folder, and the selection made in the earlier place is dropped.
      if (parent) app.ui_state().open_folders.insert(*parent);
      app.place() = CredentialList{(*made)->uuid};
      app.selected_item().reset();
      app.set_ok(fmt::format("The folder “{}” is made.", (*made)->name));
      close_sheet(app);
    }
  } else if (b.cancel) {
    close_sheet(app);
  }
  return escaped;
}

bool rename_sheet(AppHost& app, const std::string& uuid) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const vault::Folder* folder = tree.find(uuid);
  // Nothing is drawn in this frame, so there is no Escape to report. Past this point `folder`
  // stays valid for the whole function because it points into the local `tree`.
  if (!folder) {
    close_sheet(app);
    return false;
  }
  const bool can = !trim(app.ui_state().folder_name).empty();
  Buttons b;
  const bool escaped = kit::sheet("rename-folder", kWidth, [&] {
    kit::sheet_title(fmt::format("Rename “{}”", folder->name), std::nullopt);
    name_field(app);
    b = main_and_cancel("Rename", can);
  });
  const bool confirm = b.main || (can && save_pressed(app));
  if (confirm && can) {
    const std::string name(trim(app.ui_state().folder_name));
    auto renamed = write(app, [&](vault::Vault& v) { return v.rename_folder(uuid, name); });
    if (renamed && *renamed) {
      // Uses the typed name, as `folder` still holds the one read before the write.
      app.set_ok(fmt::format("The folder is now “{}”.", name));
      close_sheet(app);
    } else if (renamed) {
      app.set_err(folder_error(renamed->error()));
    }
  } else if (b.cancel) {
    close_sheet(app);
  }
  return escaped;
}

bool delete_sheet(AppHost& app, const std::string& uuid) {
  const auto tree = FolderTree::load_or_empty(app.session());
  const vault::Folder* folder = tree.find(uuid);
  if (!folder) {
    close_sheet(app);
    return false;
  }
  // A parent counts only when the tree has it, so the text never names a folder that cannot be
  // found.
  const bool parent_here = folder->parent_uuid && tree.find(*folder->parent_uuid);
  const std::string fate = parent_here
                               ? fmt::format("Its credentials and subfolders move to {}.", tree.path_label(*folder->parent_uuid))
                               : "Its credentials move out of folders, and its subfolders to the top level.";
  const std::string subtitle = fmt::format("{} No credential is deleted.", fate);
  bool del = false, cancel = false;
  const bool escaped = kit::sheet("delete-folder", kWidth, [&] {
    kit::sheet_title(fmt::format("Delete “{}”?", folder->name), std::string_view(subtitle));
    kit::sheet_buttons({}, [&] {
      // The click on this button is the only way to delete: unlike the other sheets this one does
      // not ask for the save key, and the alert's default is "Cancel".
      del = kit::button_named(std::nullopt, "Delete", std::nullopt, kit::ButtonRole::Danger, 0, kit::ButtonSize::Regular)
                .clicked;
      cancel = kit::alert_default_button("Cancel").clicked;
    });
  });
  if (del) {
    // Has to be read before the write, because afterwards the folder's name, parent and subtree
    // can no longer be looked up.
    const auto before = FolderTree::load_or_empty(app.session());
    const vault::Folder* noted = before.find(uuid);
    const std::string name = noted ? noted->name : std::string();
    const std::optional<std::string> parent = noted ? noted->parent_uuid : std::nullopt;
    auto moved = write(app, [&](vault::Vault& v) { return v.delete_folder(uuid); });
    if (moved && !*moved) {
      app.set_err(folder_error(moved->error()));
    } else if (moved) {
      // A list that shows the deleted folder or one below it moves to the parent. With A > B > C,
      // deleting B while C is shown leads to A. Without a parent the list gets no folder and shows
      // every credential.
      if (auto* list = std::get_if<CredentialList>(&app.place()); list && list->folder &&
                                                                   before.subtree(uuid).contains(*list->folder)) {
        list->folder = parent;
      }
      app.ui_state().open_folders.erase(uuid);
      const std::optional<std::string> parent_label =
          parent && before.find(*parent) ? std::optional<std::string>(before.path_label(*parent)) : std::nullopt;
      app.set_ok(deleted_message(name, **moved, parent_label));
      close_sheet(app);
    }
  } else if (cancel) {
    close_sheet(app);
  }
  return escaped;
}

}  // namespace tovrel::desktop::ui::folders

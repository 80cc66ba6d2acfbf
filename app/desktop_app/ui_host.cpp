// The app's side of what the window's screens need of it (ui::AppHost).
#include <imgui.h>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "common/text.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop {
namespace fs = std::filesystem;

// A tone other than Ok or Error is shown as a Note, so a newly added tone would appear as a note
// until it gets a case here.
ui::StatusLine DesktopApp::status() const {
  const ui::StatusKind kind = status_tone == Tone::Ok      ? ui::StatusKind::Ok
                              : status_tone == Tone::Error ? ui::StatusKind::Error
                                                           : ui::StatusKind::Note;
  return ui::StatusLine{status_text, kind, status_serial};
}

std::vector<broker::approvals::PendingRun> DesktopApp::waiting_runs() const {
  // There may be no queue. The caller then gets an empty list, the same as from a queue with
  // nothing waiting.
  if (auto* queue = approval_queue()) return queue->pending();
  return {};
}

std::optional<std::string> DesktopApp::open_vault_path() const {
  if (auto path = owner.session.vault_path()) return path->string();
  return std::nullopt;
}

std::vector<ui::VaultRow> DesktopApp::vault_rows() const {
  std::vector<ui::VaultRow> rows;
  for (const auto& e : vaults.registry->entries()) {
    const bool syncs = vaults.registry->syncs(e.id);
    // The link is looked up only for a vault that syncs. The row's last flag needs both a link and
    // a relay in it, so a folder-synced vault gives true, then false.
    const auto link = syncs ? vaults.registry->sync_link(e.id) : std::nullopt;
    rows.push_back({e.id, e.name, e.path, syncs, link && link->relay.has_value()});
  }
  return rows;
}

std::optional<std::string> DesktopApp::current_vault_name() const {
  // The list's name wins, so a renamed vault shows its new name although its file keeps the old
  // one. Without a list entry the name is taken from the file's path, and without a path there is
  // none.
  if (vault_open() && vaults.current) {
    if (auto e = vaults.registry->find(*vaults.current)) return e->name;
  }
  if (auto path = owner.session.vault_path()) return vault_list::name_from_path(*path);
  return std::nullopt;
}

fs::path DesktopApp::new_vault_path(std::string_view name) const {
  return vaults.registry->new_vault_path(vaults.data_dir, name);
}

std::expected<std::pair<std::string, fs::path>, std::string> DesktopApp::new_vault_target(
    std::string_view location, std::optional<std::string_view> default_name) {
  std::string name(text::trim_white_space(start_fields.vault_name_input));
  // The default fills in only for a blank field. A caller that gives no default makes the name
  // required.
  if (name.empty() && default_name) name = vaults.registry->free_name(*default_name);
  if (name.empty()) return std::unexpected(std::string("Type a name for the vault."));
  const std::string typed(text::trim_white_space(location));
  fs::path path;
  if (typed.empty()) {
    path = vaults.registry->new_vault_path(vaults.data_dir, name);
  } else {
    std::error_code ec;
    // The home folder is expanded first, because `absolute` treats "~" as a plain name: from /w,
    // "~/v.db" would become "/w/~/v.db".
    path = fs::absolute(ui::files::expand_home(typed), ec);
    if (ec) return std::unexpected(std::string("Type the absolute path of the vault file."));
  }
  auto checked = vaults.registry->check_new(name, path);
  if (!checked) return std::unexpected(checked.error());
  // The name returned is the one `check_new` gave back, not the text typed. Nothing is added to
  // the list here.
  return std::pair(*checked, path);
}

void DesktopApp::open_vault_file(std::string_view typed) {
  const std::string trimmed(text::trim_white_space(typed));
  if (trimmed.empty()) {
    set_err("Type the path of the vault file.");
    return;
  }
  std::error_code ec;
  const fs::path path = fs::absolute(ui::files::expand_home(trimmed), ec);
  if (ec) {
    set_err("Type the absolute path of the vault file.");
    return;
  }
  // A file already in the list is switched to by its id, so it gets no second entry and the name
  // field is not read.
  if (auto listed = vaults.registry->find_path(path)) {
    switch_vault(listed->id);
    return;
  }
  std::string name(text::trim_white_space(start_fields.vault_name_input));
  if (name.empty()) name = vaults.registry->free_name(vault_list::name_from_path(path));
  // Checked before the file is opened, so a refused name or path leaves the session as it was.
  if (auto checked = vaults.registry->check_new(name, path); !checked) {
    set_err(checked.error());
    return;
  }
  // The old vault's state is cleared only after the new file has opened; a failure returns with
  // that state and its waiting runs untouched. Listing comes last, since it reads the path from
  // the session.
  if (!apply(owner.session.open_file(path.string()), "The vault file is open. Unlock it.")) return;
  reset_vault_state();
  end_waiting_runs();
  list_open_vault(name);
}

void DesktopApp::list_open_vault(std::string_view name) {
  const auto path = owner.session.vault_path();
  if (!path) return;
  std::optional<std::string> id;
  // A listed path keeps its id and its name, and `name` is then unused. If adding fails, the file
  // stays open in the session but `vault_opened` is not reached.
  if (auto listed = vaults.registry->find_path(*path)) {
    id = listed->id;
  } else {
    auto added = vaults.registry->add(name, *path, deps_.clocks->unix_seconds());
    if (!added) {
      set_err(fmt::format("The vault is open, but it is not in the vault list: {}", added.error()));
      return;
    }
    id = *added;
  }
  vault_opened(*id, *ctx_);
}

bool DesktopApp::remove_vault(std::string_view id) {
  const auto entry = vaults.registry->find(id);
  if (!entry) {
    set_err("This vault is not in the list any more.");
    return false;
  }
  if (vaults.current == entry->id && vault_open()) {
    set_err("The open vault stays in the list. Open another vault first, then remove this one.");
    return false;
  }
  // Sync of a removed vault stops; its synced copy stays in its folder or on its relay.
  if (sync.on) (void)sync_disable(entry->id);
  auto removed = vaults.registry->remove(id);
  if (!removed) {
    set_err(removed.error());
    return false;
  }
  if (!save_vault_list()) return false;
  if (vaults.missing == entry->id) vaults.missing.reset();
  set_ok(fmt::format("\u201c{}\u201d is not in the list now. The file stays at {}.", entry->name, entry->path.string()));
  return true;
}

bool DesktopApp::rename_vault(std::string_view id) {
  const std::string name(text::trim_white_space(rename_input));
  auto renamed = vaults.registry->rename(id, name);
  if (!renamed) {
    set_err(renamed.error());
    return false;
  }
  // The registry already has the new name here. If saving fails, the success message is skipped
  // and the typed name stays in the field.
  if (!save_vault_list()) return false;
  set_ok(fmt::format("The vault is now \u201c{}\u201d.", name));
  rename_input.clear();
  return true;
}

owner::owner_store::ModelStatus DesktopApp::restore_backup(std::string_view source, const fs::path& path,
                                                           std::string_view passphrase) {
  // `source` may be typed with "~" and is expanded; `path` is handed on as it is, so the caller
  // must have resolved it.
  return owner.session.restore(ui::files::expand_home(source).string(), path.string(), passphrase);
}

void DesktopApp::reveal_file(const fs::path& path) {
  if (auto shown = file_reveal->reveal(path); !shown) {
    set_err(fmt::format("Tovrel cannot show {} ({}).", path.string(), shown.error()));
  }
}

ui::TouchIdView DesktopApp::touch_id() const {
  ui::TouchIdView t;
  // Whether work is running is read from the optional being set, not from the value in it.
  t.check_running = flows.unlock_setting_result.has_value();
  t.checked_path = flows.unlock_setting_for;
  t.enabled = flows.unlock_setting;
  t.unlock_running = flows.touch_id_unlock.has_value();
  t.auto_started = flows.touch_id_autostarted;
  return t;
}

void DesktopApp::start_touch_id_unlock() {
  // Linux has no biometric unlock: the unlock page keeps to the passphrase.
  set_err("This computer has no Touch ID. Type the passphrase.");
}

double DesktopApp::now_seconds() const {
  // Seconds on the monotonic clock, so only differences between two readings mean anything; it
  // does not give the time of day.
  return std::chrono::duration<double>(deps_.clocks->mono().time_since_epoch()).count();
}

// The system clipboard, not ImGui's: the toolkit answers ImGui only with the text of a
// paste it is feeding.
std::optional<SecretText> DesktopApp::clipboard_text() { return ui::kit::clipboard_text(); }

}  // namespace tovrel::desktop

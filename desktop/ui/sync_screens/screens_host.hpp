// What the folder sync sheets, the open-a-synced-vault screen and the sync settings section
// need of the desktop app: the screens' typed state, each vault's sync link and status, and
// the controller operations that do the work (folder work under the sync lock, adopting a
// synced file on a background task). The app implements it; the screens only draw and call.
//
// Thread-safety: GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "desktop/sync_worker/status.hpp"
#include "sync/folder.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::desktop::ui::sync {

namespace fs = std::filesystem;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::folder::FolderEntry;
using ::tovrel::sync::folder::SyncFolder;

// A vault's sync link as the screens read it.
struct LinkView {
  std::string state;
  fs::path folder;
  std::string file;
  bool relay = false;
  bool connect = false;  // the relay copy is a store of the owner's Tovrel Connect account
};

// Where the open-a-synced-vault screen takes the vault from.
enum class OpenSource : std::uint8_t { Folder, Relay, Connect };

// One vault file found in the sync folders, with the label of its folder.
struct OpenFile {
  std::string folder_label;
  FolderEntry entry;
};

// The sync screens' state that lives from frame to frame.
struct SyncUi {
  std::optional<SyncError> detect_error;  // the last failed folder detection
  std::string folder_text;                // the typed folder of the choose-folder sheet and the create form
  std::optional<fs::path> create_folder;  // the folder picked in the create form
  bool choose_pending = false;            // "Choose folder…" was picked in the create form

  OpenSource open_source = OpenSource::Folder;
  std::optional<std::vector<OpenFile>> open_files;  // none: not listed yet
  std::optional<std::chrono::steady_clock::time_point> next_refresh;
  std::optional<fs::path> selected_file;
  bool waiting_download = false;
  std::optional<SyncError> open_error;
  bool adopt_failed = false;  // open_error came from an adopt
  std::string typed_path;
};

// What became of a passphrase or replace action of a folder sheet.
struct SheetOutcome {
  enum class Kind : std::uint8_t { Done, Failed, Started };
  Kind kind = Kind::Failed;
  std::string text;  // the status line's words for Done and Failed
};

// The app's pending sync notice: a merge that kept both versions, a damaged copy.
struct NoticeView {
  std::string title;
  std::string body;
  std::string vault;
  bool warning = false;
};

class ScreensHost {
 public:
  virtual ~ScreensHost() = default;

  // The sync machinery runs, so the sync screens are drawn.
  virtual bool sync_screens_on() const = 0;
  virtual SyncUi& sync_ui() = 0;
  // The new-passphrase sheet's field buffer (wiped by `sync_forget_secrets`).
  virtual SecretBytes& sync_passphrase() = 0;
  virtual std::vector<SyncFolder> sync_folders() const = 0;
  virtual std::optional<fs::path> icloud_folder() const = 0;
  // Reads the sync folders of this computer again; on failure the old list stays.
  virtual void sync_detect_folders() = 0;

  virtual std::optional<NoticeView> sync_notice() const = 0;
  virtual void clear_sync_notice() = 0;

  virtual std::optional<LinkView> sync_link_of(std::string_view id) const = 0;
  virtual std::optional<sync_worker::UiStatus> sync_status_of(std::string_view id) const = 0;
  // The lines a vault shared between accounts adds under its status: what its sync waits for,
  // and whose devices this computer could not verify; none for other vaults.
  virtual std::optional<std::string> share_sync_line(std::string_view id, const sync_worker::UiStatus& status) {
    (void)id, (void)status;
    return std::nullopt;
  }
  virtual std::optional<std::string> share_unverified_line(std::string_view id, const sync_worker::UiStatus& status) {
    (void)id, (void)status;
    return std::nullopt;
  }
  // The device that last confirmed taking this computer's relay copy of the vault, if known.
  virtual std::optional<::tovrel::sync::relay::Receipt> relay_receipt_of(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // Taking the vault's relay copy would keep this computer's passphrase (no relay head taken yet).
  virtual bool relay_keeps_passphrase(std::string_view id) = 0;
  // Reads which devices took the vault's relay copy, at most once per 15 seconds and never
  // while a read runs; the sentence of the vault's row names the last one.
  virtual void relay_read_receipts(const std::string& id) = 0;
  // The vault's relay sync has waited for the account's device list for 10 minutes or more.
  virtual bool relay_checks_list_long(std::string_view id) const = 0;
  // Syncs the vault with its relay now, after the account's lists are read again.
  virtual void relay_sync_retry(const std::string& id) = 0;
  virtual void sync_refresh() = 0;
  // The message of a folder sync that turned on, or the problem text.
  virtual std::expected<std::string, std::string> sync_enable(const std::string& id, const fs::path& folder) = 0;
  // Ends the vault's folder sync; the synced copy stays.
  virtual void sync_stop(const std::string& id) = 0;
  virtual void sync_now() = 0;
  // Whether an account of Tovrel Connect is open for sync on this computer.
  virtual bool connect_available() const = 0;
  // Starts turning sync on through the account's own vault store; a message when it cannot
  // start, else none (the status line tells how it went).
  virtual std::optional<std::string> relay_enable_connect(const std::string& id) = 0;
  // A relay-synced vault moves to a folder through the relay turn-off sheet.
  virtual void relay_switch_to_folder(const std::string& id, std::string folder) = 0;
  // The new passphrase of the synced copy (the text is wiped either way).
  virtual SheetOutcome sync_take_passphrase(const std::string& id, SecretText passphrase) = 0;
  // Overwrites the damaged synced copy with this computer's vault.
  virtual SheetOutcome sync_replace(const std::string& id) = 0;
  // Whether a relay job of the passphrase or replace kind runs for the vault.
  virtual bool sync_passphrase_busy(std::string_view id) const = 0;
  virtual bool sync_replace_busy(std::string_view id) const = 0;

  // ---- the open-a-synced-vault screen ----
  virtual void sync_refresh_open_files() = 0;
  virtual void sync_select_open_file(const fs::path& path, bool needs_download) = 0;
  // Starts adopting the selected file with the typed passphrase on a background task; the
  // error line says what is missing when it cannot start.
  virtual void sync_adopt_selected() = 0;
  virtual bool sync_adopting() const = 0;
  // Takes in a finished adopt; each frame of the screen.
  virtual void sync_adopt_step() = 0;
};

}  // namespace tovrel::desktop::ui::sync

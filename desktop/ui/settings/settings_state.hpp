// What the Settings place keeps between frames and the plain views it reads of the app:
// the chosen section, the typed passphrases of the passphrase sheet and its re-key task, the
// backup path, the update the banner's "Later" hides, and the owner requests that the
// panels raise. One `SettingsState` lives in the window's `UiState` for the app's lifetime;
// nothing here is saved.
//
// Thread-safety: GUI thread only; the re-key task reports through its receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/secret.hpp"
#include "owner/flows/task.hpp"
#include "owner/store_session/owner_session.hpp"

namespace tovrel::desktop::ui::settings {

// Capacity of the passphrase sheet's fields; never grown while typing.
inline constexpr std::size_t kSecretFieldBytes = 4096;

enum class SettingsSection : std::uint8_t { Vault, Security, Devices, Connect, Bouncer, Tools, Updates };
inline constexpr std::size_t kSectionCount = 7;

// The owner flows' side of the "Security" section.
struct SecurityView {
  bool helper = false;              // the native helper was found
  bool touch_id_busy = false;       // a Touch ID task runs
  std::optional<bool> touch_id_on;  // absent while unknown
  bool touch_id_available = false;
  std::optional<std::string> touch_id_error;
  std::optional<std::string> touch_id_note;  // why owner checks cannot use Touch ID
  std::uint8_t frequency = 0;                // the owner-check frequency in force
  bool frequency_busy = false;
  std::optional<std::string> frequency_note;
  std::uint8_t lock_policy = 0;              // the auto-lock policy in force
  bool lock_busy = false;
  std::optional<std::string> lock_note;
};

// The broker as the "Bouncer brain" box reads it.
struct BrokerView {
  enum class Kind : std::uint8_t { NotStarted, WithBrain, WithoutBrain, Failed };
  Kind kind = Kind::NotStarted;
  std::string error;  // Failed: "The agent broker did not start at {}: {}"
};

// The updater's snapshot, as far as the Updates panels read it.
struct UpdateView {
  struct Idle {};
  struct Checking {};
  struct Available {
    std::string version;
    std::optional<std::string> note;
  };
  struct Downloading {
    std::string version;
    std::uint64_t done = 0, total = 0;
  };
  struct Verifying {
    std::string version;
  };
  struct Ready {
    std::string version;
    std::string identity;  // what "Later" remembers
  };
  struct Failed {
    std::string message;
  };
  using Phase = std::variant<Idle, Checking, Available, Downloading, Verifying, Ready, Failed>;
  struct Install {
    std::uint64_t at = 0;
    bool ok = false;
    std::string text;
  };

  bool supported = true;  // false for a tree its package manager owns
  bool configured = true;  // false for a build without an update origin
  bool running = false;
  bool auto_check = true;
  bool auto_install = true;
  Phase phase;
  bool manual = false;
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> last_result;
  std::optional<Install> last_install;
  std::optional<std::string> retry_message;
};

// The phone companion's listener as the controller holds it.
struct CompanionView {
  bool running = false;
  std::optional<std::string> failure;  // the text of the last failed start
};

enum class UpdateAction : std::uint8_t {
  CheckNow, DownloadNow, RestartToUpdate, OpenDiskImage, OpenDownloadPage, OpenChangelog, Later
};

struct SettingsState {
  SettingsSection section = SettingsSection::Vault;
  SecretBytes passphrase_current = SecretBytes::zeroed(kSecretFieldBytes);
  SecretBytes passphrase_new = SecretBytes::zeroed(kSecretFieldBytes);
  SecretBytes passphrase_repeat = SecretBytes::zeroed(kSecretFieldBytes);
  std::optional<owner_check::TaskReceiver<owner::owner_store::ModelStatus>> passphrase_task;
  std::string backup_path;
  std::optional<std::string> update_later;  // the ready update that "Later" hides

  // Wipes the three typed passphrases, keeping their capacity.
  void wipe_passphrases();
};

}  // namespace tovrel::desktop::ui::settings

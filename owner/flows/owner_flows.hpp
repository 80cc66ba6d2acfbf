// The owner-side flows of the window: the located helper program and the services that
// hang on it, the start-up tasks, owner checks asked for by the command line, the code
// clipboard, the Touch ID unlock state and a held owner proof. The GUI thread owns it and
// polls it once per frame; background work runs in `Task`s that wake the window.
//
// Thread-safety: GUI thread only; the tasks share nothing with it but their result slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "owner/flows/cli_host.hpp"
#include "owner/flows/clipboard.hpp"
#include "owner/flows/helper.hpp"
#include "owner/flows/task.hpp"
#include "owner/store_session/owner_session.hpp"

namespace tovrel::desktop::owner_check {

using broker::approvals::owner_auth::OwnerAction;
using broker::approvals::owner_auth::OwnerAuthError;
using broker::approvals::owner_auth::OwnerCheck;
using broker::approvals::owner_auth::OwnerGate;
using broker::approvals::owner_auth::OwnerProof;
using owner::wire::Response;
using owner_cli::CliTicket;

// A long-lived service that the flows own and stop on exit (owner lifecycle, notification
// centre, questions worker); each subsystem supplies its own.
class Service {
 public:
  virtual ~Service() = default;
  virtual void stop() = 0;
};

using ProofResult = std::expected<OwnerProof, OwnerAuthError>;
// Turns the owner's decision into the command line's answer; runs on the GUI thread.
using CliFinish = std::function<Response(ProofResult)>;

// An owner check to run before a command-line request is answered.
struct PendingCliCheck {
  OwnerAction action;
  OwnerCheck check;
  CliFinish finish;
};

struct CliCheckInFlight {
  TaskReceiver<ProofResult> result;
  CliTicket ticket;
  CliFinish finish;
  std::shared_ptr<platform::AuthCancel> cancel;
};

// The texts of a code copy.
inline constexpr std::string_view kCopyFailed =
    "Tovrel could not confirm the copy. The clipboard may contain the value; replace its contents if needed.";
inline constexpr std::string_view kCopyLocked = "The vault is locked. Nothing was copied.";
inline constexpr std::string_view kCheckClosed = "The owner check was closed. Nothing changed.";
inline constexpr std::string_view kCheckVanished = "The owner check ended without an answer. Nothing changed.";

// A code's remaining seconds as the clipboard keeps it: at least 10, at most 30.
std::uint64_t code_seconds(std::uint64_t remaining);
// The status text of a code copy that worked.
std::string code_copied_text(std::uint64_t seconds);

// Reads whether Touch ID unlock is on for a vault file; Linux has no biometric unlock.
using UnlockSettingReader = std::function<bool(const std::filesystem::path&)>;

// What the owner checks know of a Touch ID helper. Linux has none: owner checks take the
// passphrase, and the note says so.
struct TouchIdHelper {
  enum class Kind : std::uint8_t { NoHelper, Checking, Works, Unavailable, NoAnswer };
  Kind kind = Kind::NoHelper;
  std::string detail;  // the helper's reason (Unavailable) or what went wrong (NoAnswer)
};

class OwnerFlows {
 public:
  OwnerFlows();
  // The clipboard finds the helper through this object, so it stays where it was made.
  OwnerFlows(const OwnerFlows&) = delete;
  OwnerFlows& operator=(const OwnerFlows&) = delete;

  SharedHelper helper;
  std::unique_ptr<Service> lifecycle;
  std::unique_ptr<Service> questions;

  // The start-up tasks besides the auto-lock read: the stored owner-check frequency and
  // the helper's health.
  std::optional<TaskReceiver<Result<std::string>>> frequency_result;
  // The save of a new frequency after its owner check, with the text the helper read back.
  std::optional<TaskReceiver<Result<std::string>>> frequency_save;
  std::optional<TaskReceiver<Result<std::string>>> helper_check_result;

  clipboard::CodeClipboard clipboard;

  bool touch_id_autostarted = false;
  std::optional<TaskReceiver<Result<void>>> touch_id_unlock;
  std::optional<std::uint64_t> touch_id_generation;
  std::optional<OwnerProof> held_proof;

  // The owner-check passphrase field of the window.
  SecretText passphrase_input;

  // The Touch ID unlock setting and the file it was read for.
  std::optional<std::filesystem::path> unlock_setting_for;
  std::optional<bool> unlock_setting;
  std::optional<TaskReceiver<bool>> unlock_setting_result;
  UnlockSettingReader unlock_setting_reader;

  std::vector<CliCheckInFlight> cli_checks;

  TouchIdHelper touch_id_helper;
  // None while owner checks can use Touch ID, else why not and what to do instead.
  std::optional<std::string> touch_id_note() const;
  // Whether the app has a Touch ID helper at all.
  bool has_touch_id_helper() const { return touch_id_helper.kind != TouchIdHelper::Kind::NoHelper; }

  // Starts the frequency read and the helper check on their own task threads.
  void start_startup_tasks(const Wake& wake);
  // Runs the owner check on a task and answers the ticket with `finish` when it ends.
  void ask_owner_for_cli(std::shared_ptr<const OwnerGate> gate, PendingCliCheck pending, CliTicket ticket,
                         const Wake& wake);
  // Answers command-line checks that ended; keeps the clipboard's copy in step with the
  // vault. `repaint_after` asks for a frame within the given delay.
  void poll(const std::optional<clipboard::Epoch>& epoch, clipboard::MonoTime now,
            const std::function<void(std::chrono::nanoseconds)>& repaint_after);
  // Wipes the typed secrets held here, takes the clipboard's copy back now and closes open
  // owner checks.
  void erase_typed_secrets();
  // Copies a code for the command line for its remaining seconds within 10 to 30.
  Response complete_cli_code(SecretText code, std::uint64_t remaining, const std::optional<clipboard::Epoch>& epoch,
                             clipboard::MonoTime now);
  // Brings the Touch ID unlock setting up to date for the file now open.
  void refresh_unlock_setting(const std::optional<std::filesystem::path>& file, const Wake& wake);
};

// The gate that owner checks use: the session's vault slot and owner window, this
// platform's presence check, and the hosted account's identity for the checks that may be
// answered through it while no vault is unlocked.
std::shared_ptr<const OwnerGate> owner_gate(const owner::owner_store::OwnerSession& session,
                                            broker::approvals::owner_auth::AccountSource account = {});

}  // namespace tovrel::desktop::owner_check

// The open owner-check dialog of the window: the request being confirmed, who is behind
// it, the passphrase the owner types, the step of a check in progress and its error. The
// app holds at most one; it lives from `prepare_owner` until the check finished or the
// owner closed it. The passphrase buffer has a fixed capacity so that typing never moves
// it, and it is wiped when the dialog goes.
//
// Thread-safety: GUI thread only. The check itself runs as a `Task`; the dialog keeps
// only the receiving end and the cancel handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/secret.hpp"
#include "owner/flows/owner_request.hpp"
#include "owner/flows/task.hpp"
#include "platform/presence.hpp"

namespace tovrel::desktop::owner_check {

// The passphrase field's capacity in bytes; it takes at most a quarter of that in characters.
inline constexpr std::size_t kDialogPassphraseBytes = 4096;
inline constexpr std::size_t kDialogPassphraseChars = kDialogPassphraseBytes / 4;
// The toolkit name of the dialog's passphrase field, whose memory is purged after use.
inline constexpr std::string_view kPassphraseField = "owner-check-passphrase";

enum class CheckStep : std::uint8_t {
  None = 0,
  WaitingTouchId = 1,
  WaitingSystemAuth = 2,
  CheckingPassphrase = 3,
  Finishing = 4,  // a later step with no text of its own
};

// Who asked for the check besides the window itself.
enum class Behind : std::uint8_t { Window = 0, CommandLine = 1, Browser = 2, Platform = 3 };

// The answer handles of the program behind the dialog: a browser request's or an AutoFill
// call's. Dropping one unanswered answers "cancelled".
struct HeldTickets {
  std::optional<desktop::browser::BrowserTicket> browser;
  std::optional<passkey_socket::PlatformTicket> platform;
};

using CheckResult = std::expected<broker::approvals::owner_auth::OwnerProof,
                                  broker::approvals::owner_auth::OwnerAuthError>;

// The next identity number of a dialog; grows by one per dialog, process-wide.
std::uint64_t next_dialog_id();

struct CheckDialog {
  explicit CheckDialog(OwnerRequest request, Behind behind = Behind::Window, HeldTickets tickets = {});
  CheckDialog(CheckDialog&&) noexcept = default;
  CheckDialog& operator=(CheckDialog&&) noexcept = default;
  ~CheckDialog();

  OwnerRequest request;
  CheckStep step = CheckStep::None;
  Behind behind = Behind::Window;
  // The parked tickets; they go with the dialog.
  std::optional<desktop::browser::BrowserTicket> browser_ticket;
  std::optional<passkey_socket::PlatformTicket> platform_ticket;
  SecretBytes passphrase = SecretBytes::zeroed(kDialogPassphraseBytes);
  std::optional<std::string> error;
  bool helper_awaited = false;  // an answer of the native helper is still awaited
  std::uint64_t id = next_dialog_id();

  // The check in progress, if any.
  std::optional<TaskReceiver<CheckResult>> running;
  std::shared_ptr<platform::AuthCancel> cancel;

  // The browser request behind the dialog may be served from the owner's recent-check window.
  bool browser_allows_window() const { return browser_ticket && browser_ticket->allows_window(); }
  // The AutoFill call behind the dialog still waits for its answer.
  bool platform_live() const { return platform_ticket && platform_ticket->is_live(); }
  // Takes the parked tickets out, so that they outlive the dialog.
  HeldTickets take_tickets();

  // A step runs or the helper's answer is awaited.
  bool busy() const { return step != CheckStep::None || helper_awaited; }
  // Not a passkey sign-in, or one whose chosen account is among its accounts.
  bool ready() const;
  // Stops a check in progress (its result is dropped) and wipes the typed passphrase.
  void abandon();
};

// The text of a check's running step; none for no step and for the later step.
std::optional<std::string_view> step_text(CheckStep step);

}  // namespace tovrel::desktop::owner_check

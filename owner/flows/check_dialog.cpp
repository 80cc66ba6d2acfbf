/*
 * Holds the state changes of one owner check. Construction parks the tickets in the dialog, and
 * take_tickets moves them out so that they can outlive it. Both abandon and the destructor signal
 * the shared cancel handle; abandon also clears what busy reads, so the dialog stays usable.
 */
#include "owner/flows/check_dialog.hpp"

#include <atomic>
#include <utility>

#include "common/secret.hpp"

namespace tovrel::desktop::owner_check {

std::uint64_t next_dialog_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

CheckDialog::CheckDialog(OwnerRequest r, Behind b, HeldTickets t)
    : request(std::move(r)), behind(b), browser_ticket(std::move(t.browser)), platform_ticket(std::move(t.platform)) {}

HeldTickets CheckDialog::take_tickets() {
  // A plain move would leave each optional engaged around a moved-from ticket; exchange leaves it
  // empty, so browser_allows_window and platform_live then read false.
  HeldTickets out{std::exchange(browser_ticket, std::nullopt), std::exchange(platform_ticket, std::nullopt)};
  return out;
}

CheckDialog::~CheckDialog() {
  // Moving a dialog leaves its handle null, so destroying the moved-from one does not cancel the
  // check that went along.
  if (cancel) cancel->cancel();
}

bool CheckDialog::ready() const {
  if (const auto* passkey = request.get<req::PasskeySignIn>()) {
    // With two accounts index 1 passes and 2 does not; an empty list is never ready.
    return passkey->chosen && *passkey->chosen < passkey->accounts.size();
  }
  if (const auto* passkey = request.get<req::BrowserPasskeyGet>()) {
    return passkey->chosen && *passkey->chosen < passkey->accounts.size();
  }
  return true;
}

void CheckDialog::abandon() {
  if (cancel) cancel->cancel();
  cancel.reset();
  running.reset();
  helper_awaited = false;
  step = CheckStep::None;
  wipe(passphrase.data(), passphrase.size());
}

std::optional<std::string_view> step_text(CheckStep step) {
  switch (step) {
    case CheckStep::WaitingTouchId: return "Waiting for Touch ID. Touch the sensor, or cancel the macOS prompt.";
    case CheckStep::WaitingSystemAuth:
      return "Waiting for system authentication. You can cancel and use the passphrase.";
    case CheckStep::CheckingPassphrase: return "Tovrel is checking the passphrase.";
    case CheckStep::None:
    case CheckStep::Finishing: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop::owner_check

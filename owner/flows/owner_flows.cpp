/*
 * Starts the window's background owner work and takes its results back on the GUI thread. Tasks
 * get a wake callback and leave their results in receivers; poll then answers finished
 * command-line checks, stores the unlock setting and decides whether the clipboard's copy may
 * stay. A failed clear stays pending, and poll asks for another frame to try it again.
 */
#include "owner/flows/owner_flows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/presence.hpp"

namespace tovrel::desktop::owner_check {

// Examples: 4 seconds left gives 10, 22 stays 22, and 45 gives 30.
std::uint64_t code_seconds(std::uint64_t remaining) { return std::clamp<std::uint64_t>(remaining, 10, 30); }

std::string code_copied_text(std::uint64_t seconds) {
  return fmt::format("The code is copied. Tovrel clears the clipboard in {} seconds if it still holds the code.",
                     seconds);
}

// The locator captures this object and reads `helper` only at the first copy, so a helper set
// after construction is still found. Until another reader is installed, the unlock setting reads
// as off.
OwnerFlows::OwnerFlows()
    : clipboard([this]() -> SharedHelper { return helper; }),
      unlock_setting_reader([](const std::filesystem::path&) { return false; }) {}

void OwnerFlows::start_startup_tasks(const Wake& wake) {
  if (!helper) return;
  // Each task holds its own shared pointer, so the helper lives until both end, even if the member
  // changes.
  SharedHelper h = helper;
  frequency_result = spawn<Result<std::string>>([h] { return h->owner_frequency_read(); }, wake);
  helper_check_result = spawn<Result<std::string>>([h] { return h->check(); }, wake);
}

void OwnerFlows::ask_owner_for_cli(std::shared_ptr<const OwnerGate> gate, PendingCliCheck pending, CliTicket ticket,
                                   const Wake& wake) {
  // Shared by the task and the list entry, which lets erase_typed_secrets cancel a check that is
  // still running.
  auto cancel = std::make_shared<platform::AuthCancel>();
  // Captures are const inside the task's lambda; going through a pointer still lets the check be
  // moved into authorize_with.
  auto check = std::make_shared<OwnerCheck>(std::move(pending.check));
  auto action = pending.action;
  auto result = spawn<ProofResult>(
      [gate = std::move(gate), action = std::move(action), check, cancel]() {
        return gate->authorize_with(action, std::move(*check), cancel);
      },
      wake);
  cli_checks.push_back(CliCheckInFlight{std::move(result), std::move(ticket), std::move(pending.finish), cancel});
}

void OwnerFlows::poll(const std::optional<clipboard::Epoch>& epoch, clipboard::MonoTime now,
                      const std::function<void(std::chrono::nanoseconds)>& repaint_after) {
  for (auto it = cli_checks.begin(); it != cli_checks.end();) {
    auto outcome = it->result.poll();
    if (std::holds_alternative<Waiting>(outcome)) {
      ++it;
      continue;
    }
    if (auto* proof = std::get_if<ProofResult>(&outcome)) {
      (void)it->ticket.send(it->finish(std::move(*proof)));
    } else {
      (void)it->ticket.send(Response::error("owner_check_failed", std::string(kCheckVanished)));
    }
    // erase gives the following entry, so the loop advances by hand only past waiting checks.
    it = cli_checks.erase(it);
  }

  if (unlock_setting_result) {
    auto read = unlock_setting_result->poll();
    // A task that ended without a value leaves the setting unset, which is not the same as off.
    if (auto* on = std::get_if<bool>(&read)) unlock_setting = *on;
    if (!std::holds_alternative<Waiting>(read)) unlock_setting_result.reset();
  }

  const auto& pending = clipboard.pending();
  if (!pending) return;
  // The copy stays only while a vault with the same epoch is open, its value is present and time
  // is left. A deadline equal to now has passed.
  if (epoch && pending->epoch == *epoch && pending->value && pending->deadline > now) {
    repaint_after(pending->deadline - now);
    return;
  }
  clipboard.clear_now();
  if (clipboard.pending()) repaint_after(std::chrono::seconds(1));
}

void OwnerFlows::erase_typed_secrets() {
  passphrase_input.clear();
  clipboard.clear_now();
  for (auto& check : cli_checks) {
    // These entries leave the list below, so poll can no longer answer them; each ticket gets its
    // answer here.
    check.cancel->cancel();
    (void)check.ticket.send(Response::error("cancelled", std::string(kCheckClosed)));
  }
  cli_checks.clear();
}

Response OwnerFlows::complete_cli_code(SecretText code, std::uint64_t remaining,
                                       const std::optional<clipboard::Epoch>& epoch, clipboard::MonoTime now) {
  if (!epoch) {
    code.clear();
    return Response::error("vault_locked", std::string(kCopyLocked));
  }
  const std::uint64_t seconds = code_seconds(remaining);
  auto kept = clipboard.copy_for(std::move(code), seconds, *epoch, now);
  if (!kept) return Response::error("copy_failed", std::string(kCopyFailed));
  return Response::success(code_copied_text(*kept), owner::wire::CodeData{std::nullopt, *kept, true});
}

void OwnerFlows::refresh_unlock_setting(const std::optional<std::filesystem::path>& file, const Wake& wake) {
  // An unchanged file keeps its setting. For a new one the old receiver is dropped first, so a
  // late answer cannot be taken for the new file.
  if (file == unlock_setting_for) return;
  touch_id_unlock.reset();
  touch_id_generation.reset();
  unlock_setting_for = file;
  unlock_setting.reset();
  unlock_setting_result.reset();
  if (!file) return;
  auto reader = unlock_setting_reader;
  auto path = *file;
  unlock_setting_result = spawn<bool>([reader, path] { return reader(path); }, wake);
}

std::shared_ptr<const OwnerGate> owner_gate(const owner::owner_store::OwnerSession& session,
                                            broker::approvals::owner_auth::AccountSource account) {
  return std::make_shared<const OwnerGate>(session.slot(), platform::system_presence_check(), session.window(),
                                           std::move(account));
}

}  // namespace tovrel::desktop::owner_check

/*
 * Does the work of the relay tasks and words their errors for the owner. A vault gets onto a relay
 * in two ways: `create_team` makes a device key, posts the team and seats the vault in it, leaving
 * the first sync round to later, while `enable_joined` seats an already joined device, may take
 * over the copy's passphrase and runs the first round itself. Both report failure inside the
 * returned `TurnedOn`. The vault slot can change while a network call runs, so code that locks it
 * checks again that it holds the same usable vault.
 */
#include "desktop/sync_worker/relay_work.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json_fields.hpp"
#include "desktop/sync_worker/worker.hpp"
#include "relay/records_api/team_creation.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/names.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/state.hpp"
#include "vault/device_records/relay_device.hpp"

namespace tovrel::desktop::ui::sync::relay {

using tsync::RelayRefusal;
using tsync::SyncError;
using tsync::SyncErrorKind;

// The length is checked first and must match exactly, so surrounding spaces or a missing digit
// fail. Upper-case hex digits are refused as well; the caller has to normalise the code beforehand
// if it wants to accept them.
bool valid_team_code(std::string_view code) {
  if (code.size() != kTeamCodePrefix.size() + kTeamCodeHexDigits || !code.starts_with(kTeamCodePrefix)) return false;
  return std::ranges::all_of(code.substr(kTeamCodePrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes an error text stand alone: "relay refused" becomes "Relay refused." Only an ASCII first
// letter is raised, a text ending in ".", "!" or "?" keeps its ending, and an empty text stays
// empty.
std::string sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') out.front() = static_cast<char>(out.front() - 'a' + 'A');
  if (!out.empty() && out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

// None means that the address parsed; nothing is contacted here.
std::optional<std::string> typed_relay_error(std::string_view typed) {
  auto parsed = tsync::relay_http::RelayUrl::parse(typed);
  if (parsed) return std::nullopt;
  return sentence(parsed.error().text());
}

std::string call_error(SyncError error) {
  if (error == SyncError::relay(RelayRefusal::RateLimited)) return "The relay asks Tovrel to wait a minute. Try again then.";
  if (error.kind() == SyncErrorKind::RelayUnreachable) {
    return "Relay not reachable. Check the relay address and the network, then try again.";
  }
  if (error == SyncError::vault(vault::VaultErrorKind::Locked)) return "Unlock the vault first.";
  return sentence(error.text());
}

// Gives a fragment without capital or full stop for the known cases, unlike `call_error`, because
// `turn_off` stores it as the reason inside `Kept` and not as a sentence of its own.
std::string kept_reason(SyncError error) {
  if (error == SyncError::vault(vault::VaultErrorKind::Locked)) return "the vault is locked";
  if (error.kind() == SyncErrorKind::RelayUnreachable) return "the relay is not reachable";
  return error.text();
}

// Each message ends by telling what still syncs, which depends on `folder_stays`: another vault's
// copy with folder sync on gives "The relay copy holds another vault. Folder sync stays on."
// `node` changes the advice only for an unreachable relay and an invalid invite, where the owner
// runs the relay and can act on it. Errors without a case of their own fall through to the general
// texts at the end, which insert the error's raw text in mid-sentence.
std::string enable_error(SyncError error, std::string_view vault_name, bool folder_stays, bool node) {
  const std::string_view tail = folder_stays ? "Folder sync stays on." : "Sync stays off.";
  if (error.kind() == SyncErrorKind::NeedsPassphrase) {
    return fmt::format("The relay copy uses another passphrase than \u201c{}\u201d. Join again, and type the "
                       "passphrase of the relay copy when Tovrel asks. {}",
                       vault_name, tail);
  }
  if (error.kind() == SyncErrorKind::OtherVault) return fmt::format("The relay copy holds another vault. {}", tail);
  if (error.kind() == SyncErrorKind::RelayUnreachable) {
    if (node) {
      return fmt::format("Your node is not reachable. Check that it runs (\u201ctovrel status\u201d) and that this "
                         "computer is on the same tailnet, then try again. {}",
                         tail);
    }
    return fmt::format("Relay not reachable. Check the relay address and the network, then try again. {}", tail);
  }
  if (error.kind() == SyncErrorKind::PinMismatch) return fmt::format("This node's certificate changed. Pair again. {}", tail);
  if (error == SyncError::relay(RelayRefusal::InviteInvalid)) {
    if (node) {
      return fmt::format("The pairing link is wrong, used, or expired. Run \u201ctovrel pair\u201d on the node for "
                         "a new link. {}",
                         tail);
    }
    return fmt::format("The team code is wrong, used, or expired. Ask the operator of the relay for a new code. {}", tail);
  }
  if (folder_stays) {
    return fmt::format("Relay sync of \u201c{}\u201d did not turn on: {}. Folder sync stays on.", vault_name,
                       error.text());
  }
  return fmt::format("Relay sync of \u201c{}\u201d stays off: {}.", vault_name, error.text());
}

namespace {

// The body and answer of POST /v1/teams, by the relay's own records: the operator's code,
// the team, its owner and this device; the team and this device's number.
using TeamCreateBody = tovrel_relay::api::TeamCreateRef;
using TeamCreatedAnswer = tovrel_relay::api::TeamCreated;

// The member that owns a Mac's own relay team.
constexpr std::string_view kTeamOwner = "owner";

// Posts the team without a device session, as this device has no seat yet. A request that cannot
// be built is reported as an unreachable relay.
tsync::SyncResult<TeamCreatedAnswer> post_team(const tsync::relay_http::RelayUrl& url, const TeamCreateBody& body) {
  auto request = tsync::relay::json_request("POST", "/v1/teams", nullptr, body);
  if (!request) return tsync::fail(SyncErrorKind::RelayUnreachable);
  auto answer = tsync::relay::mapped_call(tsync::relay::call<TeamCreatedAnswer>(url, *request));
  if (!answer) return tsync::fail(answer.error());
  // The callers dereference `device_id` without a check of their own, so an answer that lacks it
  // has to fail here.
  if (!answer->device_id) return tsync::fail(SyncError::relay(RelayRefusal::Error));
  return answer;
}

// Gives the open vault its seat in the new team and writes the staged sync state.
tsync::SyncStatus take_seat(const tsync::RelaySync& staged, const tsync::relay_http::RelayUrl& url,
                            vault::VaultSlot& slot, const TeamCreatedAnswer& team,
                            const tsync::relay_crypto::DeviceKey& key, const std::string& device_name) {
  std::string vault_id;
  {
    // The lock covers only the work on the vault and is released before the state files are
    // written. The check is needed because the owner may have locked or switched the vault while
    // the team was being posted.
    std::lock_guard lock(slot.mutex);
    vault::Vault* vault = slot.usable();
    if (vault == nullptr || !sync_worker::same_vault(*vault, tsync::VaultSync(staged))) {
      return tsync::fail(SyncError::vault(vault::VaultErrorKind::Locked));
    }
    auto stored = tsync::mapped(vault->store_sync_identity(url.origin, team.team_id,
                                                           static_cast<std::int64_t>(team.device_id->value),
                                                           key.public_key(), key.pkcs8()));
    if (!stored) return stored;
    // The node's pin goes with the seat: every client of the membership trusts that node.
    if (auto trusted = tsync::relay::member::keep_membership_trust(*vault, url, team.team_id); !trusted) {
      return trusted;
    }
    // Read under the lock and copied out, since the state written below needs the vault's id after
    // the lock is gone.
    auto identity = tsync::mapped(vault->sync_identity());
    if (!identity) return tsync::fail(identity.error());
    vault_id = identity->vault_id;
  }
  const auto& config = staged.config();
  // The directory has to exist before the state file is written. The file comes last, so it never
  // describes a seat that the vault failed to store.
  if (auto ok = tsync::state::ensure_private_dir(config.state_dir); !ok) return ok;
  auto state = tsync::SyncState::make_relay(url.origin, team.team_id, team.device_id->value, vault_id);
  state.device_name = device_name;
  return tsync::state::write(config.state_path, state);
}

}  // namespace

std::unique_ptr<TurnedOn> create_team(tsync::RelaySync staged, tsync::relay_http::RelayUrl url,
                                      vault::SharedVaultSlot slot, std::string name, std::optional<LinkMark> link,
                                      SecretText code, std::string device_name) {
  // `staged` is copied, not moved, because `take_seat` still reads its configuration below.
  auto out = std::make_unique<TurnedOn>(staged);
  out->name = name;
  out->link = std::move(link);
  // The key is made before the request, so a failure here leaves the one-time code unspent on the
  // relay.
  auto key = tsync::relay_crypto::DeviceKey::generate();
  if (!key) {
    code.clear();
    out->result = tsync::fail(key.error());
    return out;
  }
  // The relay keeps this name for the device, and the sync copies carry the same.
  const std::string device = tsync::relay::clean_name(device_name, "Computer");
  auto team = post_team(url, TeamCreateBody{code.view(), tsync::relay::clean_name(name, "Vault"), kTeamOwner, device,
                                            key->public_key_b64()});
  // Cleared only now, as the request body views the code's text, and before the result is looked
  // at, so that success and failure both wipe it.
  code.clear();
  if (!team) {
    out->result = tsync::fail(team.error());
    return out;
  }
  if (auto seated = take_seat(staged, url, *slot, *team, *key, device); !seated) {
    out->result = tsync::fail(seated.error());
    return out;
  }
  // The first round runs on the sync thread as soon as the window takes the link over. A
  // node's pin and other addresses go with the link: later rounds trust only that node.
  std::optional<std::string> pin;
  if (url.pin) pin = codec::hex_encode(std::span<const std::uint8_t>(url.pin->data(), url.pin->size()));
  // No merge report: no round has run yet.
  out->result = RelayEnableReport{std::nullopt, false,
                                  LinkFields{url.origin, team->team_id, team->device_id->value, pin, url.other_origins()}};
  return out;
}

// Any failure after the seat is stored goes through `failed`, which rolls the seat back. The order
// matters: remember the old seat, store the new one, take the passphrase if one was typed, then
// sync.
std::unique_ptr<TurnedOn> enable_joined(tsync::RelaySync staged, std::shared_ptr<const tsync::relay::JoinedDevice> joined,
                                        vault::SharedVaultSlot slot, std::string name, std::optional<LinkMark> link,
                                        std::optional<SecretText> passphrase) {
  auto out = std::make_unique<TurnedOn>(staged);
  out->name = std::move(name);
  out->link = std::move(link);
  out->merged = true;
  out->typed_passphrase = passphrase.has_value();
  const tsync::VaultSync target(staged);
  const auto& config = staged.config();
  bool seated = false;
  std::optional<vault::relay_device::RelayDevice> before;  // the seat of the vault's current relay sync
  std::optional<vault::trusted_device::RelayMembership> before_trust;  // its pin and other ways
  // Undoes what was done so far and builds the failed result. It moves `out` and `joined` away, so
  // it may run once and its value must be returned at once.
  const auto failed = [&](SyncError error) {
    if (passphrase) passphrase->clear();
    // While `seated` is false the vault was not changed and the mutex is left alone; the early
    // failures below call this with the mutex already held.
    if (seated) {
      std::lock_guard lock(slot->mutex);
      // The vault gets its earlier seat back, so a relay sync it has keeps working.
      if (vault::Vault* vault = slot->usable(); vault != nullptr && sync_worker::same_vault(*vault, target)) {
        // With an earlier seat, its identity and then its pin are put back. Without one, the new
        // seat is removed, so the vault ends with no relay device.
        if (before) {
          (void)vault->store_sync_identity(before->relay_url, before->team_id, before->device_id, before->public_key,
                                           before->key_pkcs8);
          if (before_trust && before_trust->pin) {
            (void)vault->set_membership_trust(before->team_id, before_trust->pin, before_trust->alt);
          }
        } else {
          (void)vault->remove_relay_device();
        }
      }
    }
    // The state file belongs to the seat just given up and must not outlive it.
    staged.forget();
    (void)tsync::state::remove(config.state_path);
    out->result = tsync::fail(error);
    // Handed back so that a retry can use the same joined device instead of joining again. On
    // success the field stays empty.
    out->joined = std::move(joined);
    return std::move(out);
  };

  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (vault == nullptr || !sync_worker::same_vault(*vault, target)) {
      return failed(SyncError::vault(vault::VaultErrorKind::Locked));
    }
    // Read before `seat` replaces it. A seat without a private key does not count as an earlier
    // one, so a rollback then removes the relay device.
    if (auto held = vault->relay_device(); held && *held && !(*held)->key_pkcs8.empty()) before = std::move(**held);
    if (before) {
      if (auto kept = vault->relay_membership(before->team_id); kept && *kept) before_trust = std::move(**kept);
    }
    if (auto ok = joined->seat(*vault, config.state_path); !ok) return failed(ok.error());
    // Set after the last failure return of this locked block, otherwise `failed` would lock a
    // mutex that this thread already holds.
    seated = true;
  }
  // The vault is rekeyed to the downloaded copy before the first round. The lock is free by now,
  // so the download does not hold up other users of the vault, and `access` repeats the same-vault
  // check.
  if (passphrase) {
    auto download = joined->download_with(config.state_dir);
    if (!download) return failed(download.error());
    tsync::SharedSlot access(slot, sync_worker::same_vault_check(target));
    if (auto ok = staged.rekey_to_copy(access, download->copy.path(), passphrase->view()); !ok) return failed(ok.error());
    passphrase->clear();
    // Set as soon as the rekey succeeded, so a failure of the round below still reports the change
    // of passphrase.
    out->took_passphrase = true;  // the vault opens with the relay copy's passphrase from now on
  }
  // Relay sync counts as on only once this first round succeeds; its merge report goes into the
  // result.
  auto round = target.sync_shared(*slot, sync_worker::same_vault_check(target));
  if (!round) return failed(round.error());
  staged.forget();
  const auto& url = joined->url();
  std::optional<std::string> pin;
  if (url.pin) pin = codec::hex_encode(std::span<const std::uint8_t>(url.pin->data(), url.pin->size()));
  out->result = RelayEnableReport{std::move(round->merge), false,
                                  LinkFields{url.origin, joined->team_id(), joined->device_id(), pin, url.other_origins()}};
  return out;
}

// Deleting the copy takes precedence, and `device_id` is then not looked at. Otherwise only this
// device leaves the team, and the relay's refusal picks the outcome: already removed gives
// `NoLongerInTeam`, a conflict gives `LastMac`, anything else gives `Kept` with its reason.
Reply turn_off(const tsync::RelaySync& relay, bool delete_copy, std::optional<std::uint64_t> device_id,
               std::optional<std::string> folder) {
  using O = TurnOffOutcome;
  const auto outcome = [&]() -> O {
    if (delete_copy) {
      auto deleted = relay.delete_relay_copy();
      if (deleted) return O{O::Deleted{}};
      return O{O::DeleteFailed{deleted.error()}};
    }
    // Without a device number there is no seat to give up, so the relay is not called.
    if (!device_id) return O{O::Kept{SyncError(SyncErrorKind::NotEnabled).text()}};
    auto removed = relay.remove_device(*device_id);
    if (removed) return O{O::Stays{}};
    if (removed.error().kind() == SyncErrorKind::RemovedFromRelay) return O{O::NoLongerInTeam{}};
    if (removed.error() == SyncError::relay(RelayRefusal::Conflict)) return O{O::LastMac{}};
    return O{O::Kept{kept_reason(removed.error())}};
  }();
  return Reply{Reply::TurnedOff{outcome, std::move(folder)}};
}

Reply check_turn_off(const tsync::RelaySync& relay) {
  auto devices = relay.devices();
  // An unreadable list gives no answer rather than "no", so the caller can tell it from a team
  // with other devices. Of lists that were read, one device gives true and two give false.
  if (!devices) return Reply{Reply::TurnOffCheck{std::nullopt}};
  return Reply{Reply::TurnOffCheck{devices->size() < 2}};
}

Reply sync_now(tsync::RelaySync relay, vault::SharedVaultSlot slot) {
  const tsync::VaultSync target(relay);
  auto result = target.sync_shared(*slot, sync_worker::same_vault_check(target));
  std::optional<std::vector<tsync::relay::Receipt>> receipts;
  // Receipts are read only after a successful round, and failing to read them leaves them absent
  // without turning the round into a failure.
  if (result) {
    if (auto read = relay.receipts()) receipts = std::move(*read);
  }
  return Reply{Reply::Synced{std::move(result), target, std::move(receipts)}};
}

}  // namespace tovrel::desktop::ui::sync::relay

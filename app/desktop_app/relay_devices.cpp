// The adding side of a relay team: a one-time link that another device uses, the requests
// made with it (each shows six safety words on both devices), confirming one after the
// owner's check or refusing it, and the team's device list with removals. Every relay call
// runs in a relay task; `relay_devices_apply` takes its reply on the window's thread.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "common/codec.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/sync_worker/worker.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/devices_page/approvals.hpp"
#include "questions/device_link.hpp"
#include "sync/relay_client/member.hpp"
#include "vault/device_records/relay_device.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
using relay_ui::Job;
using relay_ui::Reply;
using tovrel::sync::SyncError;
using Clock = std::chrono::steady_clock;

namespace {

// The account service a link names for a relay on a node; the relay sync links of this
// build name their relay by its own origin.
constexpr std::string_view kNoAccountOrigin = "";

std::string shown_name(std::string_view registered) {
  return questions::device_link::split_linked_device_name(registered).name;
}

broker::approvals::owner_auth::OwnerAction link_action(const relay_ui::devices::PendingLink& link) {
  return broker::approvals::owner_auth::act::AddSyncDevice{link.device_name, codec::base64url_encode(link.public_key),
                                                           link.id};
}

// A phone or watch that used this computer's link answers the vault's questions: the vault keeps
// its key in the team of its relay sync. Gives the paired devices the new one may replace.
tovrel::sync::SyncResult<std::vector<relay_ui::OlderDevice>> register_linked(vault::VaultSlot& slot,
                                                                           const relay_ui::DeviceView& device,
                                                                           std::span<const std::uint8_t> key) {
  std::lock_guard lock(slot.mutex);
  tovrel::vault::Vault* vault = slot.usable();
  if (!vault) return tovrel::sync::fail(SyncError::vault(tovrel::vault::VaultErrorKind::Locked));
  auto own = vault->relay_device();
  if (!own) return tovrel::sync::fail(tovrel::sync::from_vault(own.error()));
  if (!*own) return tovrel::sync::fail(tovrel::sync::SyncErrorKind::NotEnabled);
  (*own)->key_pkcs8.clear();  // only its team is needed
  const std::string team = (*own)->team_id;
  auto kept = relay::membership::register_linked_device(*vault, team, device.id, device.name, key);
  if (!kept) return tovrel::sync::fail(tovrel::sync::from_vault(kept.error()));
  if (!*kept) return std::vector<relay_ui::OlderDevice>{};
  auto devices = vault->trusted_devices();
  if (!devices) return std::vector<relay_ui::OlderDevice>{};  // the device is kept; only the offer goes
  return relay_ui::older_devices(*devices, key, (*kept)->name, team, (*kept)->kind);
}

// The vault's relay team, which names the hand-over's channel words and seal.
std::optional<std::string> relay_team(vault::VaultSlot& slot) {
  std::lock_guard lock(slot.mutex);
  tovrel::vault::Vault* vault = slot.usable();
  if (!vault) return std::nullopt;
  auto own = vault->relay_device();
  if (!own || !*own) return std::nullopt;
  (*own)->key_pkcs8.clear();
  return (*own)->team_id;
}

// The confirmation in the relay task: it waits for the vault while another thread holds it,
// and goes only in the vault session of the owner check.
tovrel::sync::SyncResult<relay_ui::DeviceView> confirm_in_session(const tovrel::sync::RelaySync& relay,
                                                                 const vault::SharedVaultSlot& slot,
                                                                 const vault::Epoch& session,
                                                                 const relay_ui::devices::PendingLink& link) {
  tovrel::sync::SharedSlot access(slot, sync_worker::same_vault_check(tovrel::sync::VaultSync(relay)));
  auto same = access.with([&](vault::Vault& vault) -> tovrel::sync::SyncStatus {
    if (vault.epoch() != session) return tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::Locked));
    return {};
  });
  if (!same) return tovrel::sync::fail(same.error());
  if (auto made = relay.session(access); !made) return tovrel::sync::fail(made.error());
  return relay.confirm_link(link);
}

// The removal in the relay task: the removed device loses its questions trust first, whatever
// the relay answers, then the relay drops it from the team.
Reply::Removed remove_in_task(const tovrel::sync::RelaySync& relay, const vault::SharedVaultSlot& slot,
                              std::uint64_t device, const std::string& name) {
  Reply::Removed out{name, std::nullopt, false};
  tovrel::sync::SharedSlot access(slot, sync_worker::same_vault_check(tovrel::sync::VaultSync(relay)));
  auto untrusted = access.with([&](vault::Vault& vault) -> tovrel::sync::SyncStatus {
    auto own = vault.relay_device();
    if (!own) return tovrel::sync::fail(tovrel::sync::from_vault(own.error()));
    if (!*own) return {};
    (*own)->key_pkcs8.clear();  // only the team id is needed here
    auto trusted = vault.trusted_device_by_relay_id((*own)->team_id, device);
    if (!trusted) return tovrel::sync::fail(tovrel::sync::from_vault(trusted.error()));
    if (!*trusted) return {};
    auto removed = vault.remove_trusted_device_and_rotate((*trusted)->uuid);
    if (!removed) return tovrel::sync::fail(tovrel::sync::from_vault(removed.error()));
    out.untrusted = *removed;
    return {};
  });
  if (!untrusted) {
    out.error = untrusted.error();
    return out;
  }
  if (auto made = relay.session(access); !made) {
    out.error = made.error();
    return out;
  }
  if (auto done = relay.remove_device(device); !done) out.error = done.error();
  return out;
}

}  // namespace

std::string refusal_text(broker::approvals::owner_auth::ProofRefusal refusal) {
  using R = broker::approvals::owner_auth::ProofRefusal;
  switch (refusal) {
    case R::OtherAction: break;
    case R::OtherSession: return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    case R::Stale: return "The owner check is too old. Confirm again. Tovrel did nothing.";
  }
  return "The owner check was for another action. Tovrel did nothing.";
}

void DesktopApp::relay_add_mac_start(const std::string& id) {
  auto relay = relay_ready(id);
  std::optional<std::string> error;
  if (!relay) error = relay_ui::call_error(relay.error());
  // The old pairing goes with its link and QR code, which wipe themselves.
  sync.add = relay_ui::AddMac::make(id, std::move(error), Clock::now());
  if (!relay) return;
  relay_spawn_job(id, Job::AddDevice, std::nullopt,
                  [relay = *relay] { return Reply{Reply::LinkCode{relay.create_link(kNoAccountOrigin)}}; });
}

void DesktopApp::relay_add_mac_poll() {
  if (!sync.add) return;
  if (sync.add->handoff) return relay_send_handoff();
  const std::string id = sync.add->vault;
  if (relay_busy(id, Job::PollLinks)) return;
  auto relay = relay_ready(id);
  if (!relay) {
    sync.add->next_poll = Clock::now() + relay_ui::kLinkPollEvery;
    sync.add->error = relay_ui::call_error(relay.error());
    return;
  }
  std::optional<relay_ui::devices::LinkCode> code;
  // The requests are matched by the code alone; the link text stays with the sheet.
  if (sync.add->link) code = relay_ui::devices::LinkCode{sync.add->link->code.clone(), {}, sync.add->link->expires_at};
  auto held = std::make_shared<std::optional<relay_ui::devices::LinkCode>>(std::move(code));
  relay_spawn_job(id, Job::PollLinks, std::nullopt, [relay = *relay, held] {
    return Reply{Reply::PendingLinks{relay.pending_links(*held ? &**held : nullptr)}};
  });
}

void DesktopApp::relay_ask_confirm(std::uint64_t link) {
  if (!sync.add) return;
  const auto* request = sync.add->request(link);
  if (!request || !request->safety) return;
  // A phone or watch read the QR code with its channel and shows that channel's words.
  const auto channel_words = sync.add->channel_words.find(link);
  std::string words = channel_words != sync.add->channel_words.end() ? channel_words->second : *request->safety;
  prepare_owner(owner_check::req::AddSyncDevice{sync.add->vault, request->device_name, shown_name(request->device_name),
                                                request->public_key, request->id, std::move(words)},
                true);
}

void DesktopApp::relay_confirm_link(const std::string& id, std::uint64_t number,
                                    broker::approvals::owner_auth::OwnerProof proof) {
  const auto* request = sync.add && sync.add->vault == id ? sync.add->request(number) : nullptr;
  if (!request) return set_err("The \u201cAdd a device\u201d sheet is closed. Nothing was added.");
  const std::uint64_t now = unix_now();
  if (now >= request->expires_at || !sync.add->link || now >= sync.add->link->expires_at) {
    return set_err("This pairing code expired. Make a new code.");
  }
  // The check's action and age are told at once; its vault session in the task below.
  if (auto checked = proof.check(link_action(*request), proof.session); !checked) {
    return set_err(refusal_text(checked.error()));
  }
  if (!vaults.current || *vaults.current != id) return set_err("Unlock the vault first. Nothing was added.");
  auto relay = relay_of(id);
  if (!relay) {
    return set_err(fmt::format("Nothing was added. {}",
                               relay_ui::call_error(SyncError(tovrel::sync::SyncErrorKind::NotEnabled))));
  }
  // A sync round may hold the vault: the task waits for it, as the other relay sends do, so
  // the confirmation goes once the vault is free and the window does not wait meanwhile.
  relay_spawn_job(id, Job::ConfirmLink, std::nullopt,
                  [relay = *relay, link = *request, session = proof.session, slot = owner.session.slot()] {
                    return Reply{Reply::Confirmed{link.id, confirm_in_session(relay, slot, session, link),
                                                  link.public_key}};
                  });
}

void DesktopApp::relay_send_handoff() {
  if (!sync.add || !sync.add->handoff || !sync.add->channel) return;
  const std::string id = sync.add->vault;
  if (relay_busy(id, Job::ConfirmLink)) return;
  if (!sync_vault_unlocked(id)) {
    sync.add->error = relay_ui::call_error(SyncError::vault(vault::VaultErrorKind::Locked));
    return;
  }
  // The confirmation made the team's session already. Not through relay_ready: the questions
  // worker, woken by that confirmation, may hold the vault a moment, and the send needs none of it.
  auto relay = relay_of(id);
  if (!relay) {
    sync.add->error = relay_ui::call_error(SyncError(tovrel::sync::SyncErrorKind::NotEnabled));
    return;
  }
  relay_spawn_job(id, Job::ConfirmLink, std::nullopt,
                  [relay = *relay, channel = sync.add->channel, handoff = sync.add->handoff] {
                    auto session = relay.team_session();
                    if (!session) return Reply{Reply::HandoffSent{channel->qid(), relay_ui::call_error(session.error())}};
                    const questions::client::QuestionsClient client(
                        std::make_shared<tovrel::sync::relay::member::Member>(*session));
                    auto sent = channel->send(client, handoff->expires_at, handoff->sealed);
                    return Reply{Reply::HandoffSent{channel->qid(), sent ? std::nullopt
                                                                         : std::optional(sent.error().sentence())}};
                  });
}

void DesktopApp::relay_refuse_link(std::uint64_t link) {
  if (!sync.add) return;
  const std::string id = sync.add->vault;
  const auto* request = sync.add->request(link);
  std::string name = request ? shown_name(request->device_name) : std::string();
  auto relay = relay_ready(id);
  if (!relay) return set_err(relay_ui::call_error(relay.error()));
  relay_spawn_job(id, Job::RefuseLink, std::nullopt, [relay = *relay, link, name = std::move(name)] {
    auto done = relay.refuse_link(link);
    return Reply{Reply::Refused{name, link, done ? std::nullopt : std::optional(done.error())}};
  });
}

void DesktopApp::relay_load_devices(const std::string& id) {
  sync.devices = relay_ui::Devices{};
  sync.devices->vault = id;
  auto relay = relay_of(id);
  if (!vaults.current || *vaults.current != id || !relay) {
    sync.devices->list = relay_ui::call_error(relay ? SyncError::vault(vault::VaultErrorKind::Locked)
                                                    : SyncError(tovrel::sync::SyncErrorKind::NotEnabled));
    return;
  }
  // As the removal: the list is read once the vault is free, after a removal woke the
  // questions worker too.
  relay_spawn_job(id, Job::LoadDevices, std::nullopt, [relay = *relay, slot = owner.session.slot()] {
    tovrel::sync::SharedSlot access(slot, sync_worker::same_vault_check(tovrel::sync::VaultSync(relay)));
    if (auto made = relay.session(access); !made) {
      return Reply{Reply::Devices{tovrel::sync::fail(made.error())}};
    }
    return Reply{Reply::Devices{relay.devices()}};
  });
}

void DesktopApp::relay_remove_device(const std::string& id, std::uint64_t device, const std::string& name) {
  const auto not_removed = [&](const SyncError& why) {
    set_err(fmt::format("\u201c{}\u201d is not removed. {}", name, relay_ui::call_error(why)));
  };
  // Whether it is unlocked is the task's to see: asking here would wait for the vault too.
  if (!vaults.current || *vaults.current != id) return not_removed(SyncError::vault(vault::VaultErrorKind::Locked));
  auto relay = relay_of(id);
  if (!relay) return not_removed(SyncError(tovrel::sync::SyncErrorKind::NotEnabled));
  // A sync round or the questions worker may hold the vault: the task waits for it, as the
  // confirmation does, rather than fail on the window's thread and leave the owner to click again.
  relay_spawn_job(id, Job::RemoveDevice, std::nullopt, [relay = *relay, slot = owner.session.slot(), device, name] {
    return Reply{remove_in_task(relay, slot, device, name)};
  });
}

bool DesktopApp::relay_removed(std::string_view id) {
  const std::string key(id);
  std::lock_guard lock(sync.relays->mutex);
  auto found = sync.relays->relays.find(key);
  return found != sync.relays->relays.end() && found->second.removed_until().has_value();
}

void DesktopApp::relay_sheet_closed() {
  // The open screen's join (no vault) goes on; one the setup sheet started ends with it.
  if (sync.joining.join && sync.joining.join->vault) relay_join_cancel();
  ui::wipe_secret(sync.joining.link);
  if (auto add = std::exchange(sync.add, std::nullopt)) {
    std::vector<std::uint64_t> answered;
    for (const auto& r : add->requests) {
      if (r.safety) answered.push_back(r.id);
    }
    if (!answered.empty()) {
      if (auto relay = relay_ready(add->vault)) {
        // Devices that already answered the link hear no again rather than wait for it to expire.
        relay_spawn_job(add->vault, Job::RefuseLink, std::nullopt, [relay = *relay, answered] {
          for (auto n : answered) (void)relay.refuse_link(n);
          return Reply{Reply::Nothing{}};
        });
      }
    }
  }
  sync.devices.reset();
  sync.turn_off = TurnOffCheck{};
  sync.turn_off_folder.reset();
}

void DesktopApp::relay_turn_off_cancelled() {
  sync.turn_off = TurnOffCheck{};
  sync.turn_off_folder.reset();
}

bool DesktopApp::relay_devices_apply(const std::string& id, Reply& reply) {
  auto* add = sync.add && sync.add->vault == id ? &*sync.add : nullptr;
  if (auto* r = std::get_if<Reply::LinkCode>(&reply.value)) {
    if (!add) return true;
    if (!r->code) {
      add->error = relay_ui::call_error(r->code.error());
      return true;
    }
    add->forget_link();
    add->channel.reset();
    if (auto made = relay::pairing::PairingChannel::generate(r->code->link)) {
      add->channel = std::make_shared<const relay::pairing::PairingChannel>(std::move(*made));
    }
    add->qr = add->channel ? encode_qr(add->channel->link(r->code->link).view()) : encode_qr(r->code->link);
    add->link = std::move(*r->code);
    return true;
  }
  if (auto* r = std::get_if<Reply::PendingLinks>(&reply.value)) {
    if (!add) return true;
    add->next_poll = Clock::now() + relay_ui::kLinkPollEvery;
    if (!r->links) {
      add->error = relay_ui::call_error(r->links.error());
      return true;
    }
    add->requests = std::move(*r->links);
    add->channel_words.clear();
    if (add->channel) {
      const auto team = relay_team(*owner.session.slot());
      for (const auto& l : add->requests) {
        if (!team || !l.safety || !questions::device_link::split_linked_device_name(l.device_name).key) continue;
        if (auto words = add->channel->mac_safety(*team, l.public_key, l.device_name)) {
          add->channel_words.emplace(l.id, std::move(*words));
        }
      }
    }
    add->error.reset();
    return true;
  }
  if (auto* r = std::get_if<Reply::Confirmed>(&reply.value)) {
    if (!r->device) {
      // The relay found that the words or the key differ from what this computer saw.
      if (r->device.error() == SyncError::relay(tovrel::sync::RelayRefusal::Conflict)) {
        if (add) add->drop_request(r->link);
        set_err("The relay's record of this computer does not match. Nothing was added.");
      } else {
        set_err(fmt::format("Nothing was added. {}", relay_ui::call_error(r->device.error())));
      }
      return true;
    }
    namespace dl = questions::device_link;
    const auto split = dl::split_linked_device_name(r->device->name);
    std::string message = fmt::format("Added. {} receives the vault now.", split.name);
    bool failed = false;
    if (split.key) {
      auto older = sync_vault_unlocked(id)
                       ? register_linked(*owner.session.slot(), *r->device, r->public_key)
                       : tovrel::sync::SyncResult<std::vector<relay_ui::OlderDevice>>(
                             tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::Locked)));
      if (questions_worker) questions_worker->wake();
      if (!older) {
        // The relay has the device, but it cannot answer: that is a failure, not an addition.
        failed = true;
        message = fmt::format("Added {} to the relay, but the vault did not keep its keys: {}", split.name,
                              relay_ui::call_error(older.error()));
      } else {
        if (add) add->older = std::move(*older);
        // A phone or watch that read the link's channel gets the question key sealed to it.
        if (add && add->channel) {
          std::optional<questions::envelope::Sealed> sealed;
          if (auto team = relay_team(*owner.session.slot())) {
            const auto& slot = owner.session.slot();
            std::lock_guard lock(slot->mutex);
            if (vault::Vault* vault = slot->usable()) {
              // A vault whose questions do not go through the relay yet has no question key:
              // it gets the one they will use, so the new device can read them once they do.
              if (vault->ensure_question_key()) {
                if (auto made = add->channel->seal(*vault, *team, r->public_key)) sealed = std::move(*made);
              }
            }
          }
          const std::string word = split.watch ? "Apple Watch" : "iPhone";
          if (!sealed) {
            set_err(fmt::format("The {} was confirmed, but the vault could not transfer its keys. Keep the vault "
                                "unlocked and pair again with a new code.",
                                word));
            return true;
          }
          add->drop_request(r->link);
          add->handoff = std::make_shared<const ui::devices::approvals::Handoff>(
              ui::devices::approvals::Handoff{std::move(*sealed), add->link ? add->link->expires_at : unix_now(),
                                              split.name, split.watch});
          relay_send_handoff();
          return true;
        }
        message = split.watch ? fmt::format("Added. {} gets the access requests of this vault and can allow one once "
                                            "while it is unlocked on a wrist.",
                                            dl::watch_label(split.name))
                              : fmt::format("Added. {} gets the questions of this vault and answers with Face ID once "
                                            "this vault syncs to it.",
                                            split.name);
      }
    }
    if (add) {
      add->drop_request(r->link);
      add->added = message;
      add->forget_link();
    }
    if (failed) set_err(message);
    else set_ok(message);
    return true;
  }
  if (auto* r = std::get_if<Reply::HandoffSent>(&reply.value)) {
    if (!add || !add->handoff || !add->channel || add->channel->qid() != r->qid) return true;
    if (r->error) {
      add->error = fmt::format(
          "The {} was confirmed, but its connection keys have not arrived. Keep this screen open and select Check "
          "again. {}",
          add->handoff->watch ? "Apple Watch" : "iPhone", *r->error);
      return true;
    }
    const std::string message =
        add->handoff->watch
            ? fmt::format("Connected. {} can now allow an access request once while it is unlocked on a wrist. It "
                          "cannot approve runs or change access.",
                          questions::device_link::watch_label(add->handoff->name))
            : fmt::format("Connected. {} can now show requests and answer with Face ID. Turn on request "
                          "notifications on the iPhone for push alerts.",
                          add->handoff->name);
    add->added = message;
    add->forget_link();
    add->error.reset();
    set_ok(message);
    return true;
  }
  if (auto* r = std::get_if<Reply::Refused>(&reply.value)) {
    if (r->error) {
      set_err(relay_ui::call_error(*r->error));
      return true;
    }
    if (add) add->drop_request(r->link);
    set_ok(fmt::format("\u201c{}\u201d is refused. It does not get the vault.", r->name));
    return true;
  }
  if (auto* r = std::get_if<Reply::Devices>(&reply.value)) {
    if (!sync.devices || sync.devices->vault != id) return true;
    if (r->list) sync.devices->list = std::move(*r->list);
    else sync.devices->list = relay_ui::call_error(r->list.error());
    return true;
  }
  if (auto* r = std::get_if<Reply::Removed>(&reply.value)) {
    if (r->untrusted && questions_worker) questions_worker->wake();
    if (r->error) {
      set_err(fmt::format("\u201c{}\u201d is not removed. {}", r->name, relay_ui::call_error(*r->error)));
    } else {
      set_ok(fmt::format("\u201c{}\u201d is removed from the relay. It keeps its copy of the vault, but it cannot sync "
                         "any more.",
                         r->name));
    }
    if (sync.devices && sync.devices->vault == id) relay_load_devices(id);
    return true;
  }
  return false;
}

}  // namespace tovrel::desktop

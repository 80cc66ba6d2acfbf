// The questions route of the open vault: turning it on through a questions team on a relay
// (a new team made through Connect, or the relay team the vault already syncs with),
// pairing a phone or watch into that team with a one-time link whose sealed hand-over
// carries the question key, removing a device, and turning the route off. Every route
// change passes the owner check first and checks its proof again before it acts; every
// relay call runs in a background task whose result `questions_poll` takes in each frame.
#include "app/desktop_app/app.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/desktop_app/relay_parts.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"
#include "connect/client/client.hpp"
#include "desktop/companion_relay/connect.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/sync_worker/relay_devices.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "questions/device_link.hpp"
#include "sync/relay_client/join.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/work_files.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop {
namespace {

namespace approvals = ui::devices::approvals;
namespace links = approvals::links;
namespace membership = relay::membership;
namespace owner_auth = broker::approvals::owner_auth;
using tovrel::sync::SyncError;
using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::RelayMembership;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnlockNothing = "Unlock the vault first. Nothing changed.";
constexpr std::string_view kOpenFirst = "Open a vault of the list first.";
constexpr std::string_view kQuestionsOnFirst = "Turn on \u201cSend questions through the relay\u201d for this vault first.";

std::string device_word(bool watch) { return watch ? "Apple Watch" : "iPhone"; }

// This computer's sign-in to a questions team, from the membership's own key.
tovrel::sync::SyncResult<std::shared_ptr<tovrel::sync::relay::Session>> session_of(const RelayMembership& m) {
  // Address and key can each fail, and either error goes back to the caller unchanged. The key is
  // cloned because the membership is only borrowed and keeps its own copy.
  auto url = tovrel::sync::relay::member::membership_relay_url(m);
  if (!url) return std::unexpected(url.error());
  auto key = tovrel::sync::relay_crypto::DeviceKey::from_pkcs8(m.key_pkcs8.clone());
  if (!key) return std::unexpected(key.error());
  return std::make_shared<tovrel::sync::relay::Session>(std::move(*url), m.team_id, std::move(*key),
                                                        static_cast<std::uint64_t>(m.device_id));
}

// The owner check of removing an older paired device holds only for that phone or watch, as
// the check saw it, in the vault's current questions team.
bool older_removal_allowed(const vault::TrustedDevice& device, const RelayMembership* current, const std::string& team,
                           const owner_auth::OwnerProof& proof, const vault::Epoch& epoch) {
  // The proof counts only for the team the vault uses now. If the vault changed teams after the
  // check, or the device is a Mac, the answer is no before the proof is looked at.
  if (!current || current->team_id != team || device.kind == vault::trusted_device::TrustedDeviceKind::Mac) return false;
  // The action is built from the device record as it stands, so the proof has to match this
  // record, this team and the current epoch together.
  return proof.check(owner_auth::act::ReplacePairedDevice{device, team}, epoch).has_value();
}

// The team's relay address with the route through this computer's node at the hosted service,
// when the node runs with its Tovrel Connect route; none otherwise.
std::optional<tovrel::sync::relay_http::RelayUrl> node_pairing_url(const NodeHost* node_host, const RelayMembership& team) {
  // Each step that fails returns nothing rather than an error, since the route is an extra:
  // relay_add_iphone_start then goes on with the plain link.
  if (!node_host) return std::nullopt;
  const auto status = node_host->node()->connect_status();
  relay::pairing::NodeConnectStatus connect;
  connect.public_name = status.public_name;
  if (status.tunnel) connect.tunnel = status.tunnel->state.kind;
  connect.hosted = status.account_ready;
  connect.connect_route = status.route_on;
  connect.running = status.running;
  // The status fields above are only gathered; pairing_route decides whether they add up to a
  // usable route for the configured service.
  auto route = relay::pairing::pairing_route(connect, tovrel::connect::client::configured_origin());
  if (!route) return std::nullopt;
  auto url = tovrel::sync::relay::member::membership_relay_url(team);
  if (!url) return std::nullopt;
  // Both the address and the route are moved into the new address, so neither may be used after
  // this line.
  auto routed = std::move(*url).with_tunnel(std::move(*route));
  if (!routed) return std::nullopt;
  return std::move(*routed);
}

}  // namespace


void DesktopApp::questions_wake() {
  // The worker is woken after changes to the questions membership or its devices, so it does not
  // go on with the old state. Without a worker this does nothing.
  if (questions_worker) questions_worker->wake();
}

// Drops what may not outlive an unlocked vault: the phone pairing with an unfinished move, the
// forms waiting for an owner check, a join in progress, its safety words and the typed link.
void DesktopApp::questions_locked() {
  phone_pairing_closed();
  questions.new_team.reset();
  questions.join_request.reset();
  // The join is taken out of the shared state first and then handed over, so no later poll can
  // find it half cancelled.
  if (auto joining = std::exchange(questions.joining, std::nullopt)) approvals::cancel_join(std::move(*joining));
  questions.safety_words.clear();
  ui::wipe_secret(questions.link_text);
  auto& sheet = devices_memory_.sheet;
  // Only the two sheets that depend on this state are closed; another open sheet stays.
  if (sheet && (std::holds_alternative<ui::devices::sheet::QuestionsTeam>(*sheet) ||
                std::holds_alternative<ui::devices::sheet::AddApprovalDevice>(*sheet))) {
    sheet.reset();
  }
}

// ---- turning the route on and off ----

void DesktopApp::questions_turn_on() {
  // Picks the way to turn the route on from what the vault reports. An active route needs nothing,
  // a relay-sync team or this computer's node goes straight to the owner check, and the remaining
  // cases open the sheet for a new team.
  const auto id = current_vault_id();
  std::optional<membership::QuestionsAvailability> availability;
  std::optional<std::string> sync_relay;
  {
    // Everything needed is copied out under the lock, so the decisions below, which open sheets
    // and owner checks, run without it.
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (vault) {
      if (auto read = membership::questions_availability(*vault)) availability = std::move(*read);
      if (auto own = vault->relay_device(); own && *own) {
        (*own)->key_pkcs8.clear();  // only where it syncs is used here
        sync_relay = (*own)->relay_url;
      }
    }
  }
  if (!availability) return set_err(kUnlockFirst);
  if (std::holds_alternative<membership::Active>(*availability)) return;
  // Both the team and the address where the vault syncs go into the owner check, and
  // questions_enable_with compares both again before it acts.
  if (const auto* on_sync = std::get_if<membership::OnSyncTeam>(&*availability); on_sync && sync_relay) {
    return prepare_owner(owner_check::req::SendQuestions{*sync_relay, on_sync->team_id}, true);
  }
  if (const auto* removed = std::get_if<membership::Removed>(&*availability)) {
    // With relay sync the removed key belongs to the sync team as well, so turning questions on
    // again cannot help; the vault has to join again to get a new key.
    if (removed->with_sync) {
      return set_err(
          "This computer was removed from the questions of this vault. To answer and ask through the relay again, turn "
          "relay sync off and join the vault again from another computer: that gives this computer a new key.");
    }
    bool off = false;
    {
      const auto& slot = owner.session.slot();
      std::lock_guard lock(slot->mutex);
      // Without relay sync the old questions membership is cleared first, so that a new team can
      // take its place. `off` stays false if the vault was locked since the read above.
      if (vault::Vault* vault = slot->usable()) off = membership::disable_questions(*vault).has_value();
    }
    if (!off) return set_err(kUnlockFirst);
    questions_wake();
  }
  if (!id) return set_err(kOpenFirst);
  // `availability` still holds the value read at the start. A vault that came through the Removed
  // branch is therefore not NoTeam here and goes on to the sheet, even with a node running.
  if (std::holds_alternative<membership::NoTeam>(*availability) && node_host) {
    // The node has to have an address a phone can pair with. Otherwise this falls through to the
    // sheet, where another relay can be named.
    if (auto origin = node_host->node()->pairing_origin()) {
      return prepare_owner(owner_check::req::SendQuestions{*origin, std::nullopt}, true);
    }
  }
  questions.sheet_error.reset();
  // Fills in a name only when the field is blank or holds nothing but white space, so a name the
  // user typed survives reopening the sheet.
  if (text::trim_white_space(questions.device_text).empty()) questions.device_text = ui::connect::given_computer_name(*this);
  devices_memory_.sheet = ui::devices::sheet::QuestionsTeam{};
}

// Runs after the owner check and sends the approved request on its way: this computer's node, a
// new team, a join by link, or the team the vault already syncs with. The order matters, because
// the first two are told apart by the relay address alone.
void DesktopApp::questions_enable_with(const std::string& relay_text, const std::optional<std::string>& team,
                                       owner_auth::OwnerProof proof) {
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // The waiting form goes with each refusal here, so its contents, which can include a team
    // code, do not stay around for an approval that no longer holds.
    if (!vault) {
      questions.new_team.reset();
      return set_err(kUnlockNothing);
    }
    // The proof has to match exactly this relay text, this team and the current epoch. If any of
    // them changed since the owner confirmed, nothing is started.
    if (auto checked = proof.check(owner_auth::act::RelayQuestions{relay_text, team}, vault->epoch()); !checked) {
      questions.new_team.reset();
      return set_err(refusal_text(checked.error()));
    }
  }
  const auto id = current_vault_id();
  // This computer's node takes the questions when the check named its own origin.
  if (!team && node_host && node_host->node()->pairing_origin() == relay_text) {
    questions.new_team.reset();
    return questions_node_start();
  }
  if (!team) return questions_create_team(relay_text);
  // The waiting form is used only if it names the same team and the same relay as the approved
  // request. Otherwise the request is taken as one for the relay-sync team.
  if (questions.join_request && questions.join_request->team_id == *team && questions.join_request->relay == relay_text) {
    return questions_start_join();
  }
  // The vault's own relay-sync team takes the questions too, under the name this computer has there.
  const std::string name = own_device_name(id);
  std::optional<std::string> failed;
  bool matched = false;
  {
    // The slot was released after the proof check, so the vault is looked up again and its sync
    // team compared with what the owner approved.
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault || !id) return set_err(kUnlockNothing);
    auto own = vault->relay_device();
    if (!own) {
      failed = ui::sync::relay::call_error(tovrel::sync::from_vault(own.error()));
    } else if (*own) {
      (*own)->key_pkcs8.clear();
      // Both values must agree. The same team id at another address, or another team at the same
      // address, leaves `matched` false and nothing is turned on.
      matched = (*own)->team_id == *team && (*own)->relay_url == relay_text;
      if (matched) {
        if (auto on = membership::enable_questions(*vault, name); !on) failed = ui::sync::relay::call_error(on.error());
      }
    }
  }
  // Tested before `matched`, since a failed read of the relay device also leaves `matched` false
  // and would otherwise be reported as a changed team.
  if (failed) return set_err(fmt::format("Nothing changed. {}", *failed));
  if (!matched) return set_err("This vault no longer syncs through the same relay team. Nothing changed.");
  questions_wake();
  set_ok("Questions now also go to your other devices through the relay.");
}

// Expects `join_request` to be set, which the caller has tested. It makes a fresh device key,
// sends the join request in the background and leaves the rest to questions_join_poll.
void DesktopApp::questions_start_join() {
  // Consumes the form, so one approval starts one join, also when a check below fails.
  auto form = std::exchange(questions.join_request, std::nullopt);
  if (current_vault_id() != form->vault_path) return set_err("The open vault changed. Nothing changed.");
  // A new join replaces the running one, and the old one is cancelled rather than just forgotten.
  if (questions.joining) ui::devices::approvals::cancel_join(std::move(*std::exchange(questions.joining, std::nullopt)));
  auto key = tovrel::sync::relay_crypto::DeviceKey::generate();
  if (!key) return set_err(fmt::format("Nothing changed. {}", ui::sync::relay::call_error(key.error())));
  approvals::Joining joining;
  joining.vault_path = form->vault_path;
  joining.team_id = form->team_id;
  joining.device_name = form->device_name;
  // The public key and a clone of the private key are kept here before the key itself moves into
  // the task. questions_joined needs both to build the membership.
  joining.public_key.assign(key->public_key().begin(), key->public_key().end());
  joining.key_pkcs8 = key->pkcs8().clone();
  auto link = std::make_shared<SecretText>(form->link.clone());
  auto held = std::make_shared<tovrel::sync::relay_crypto::DeviceKey>(std::move(*key));
  // The captures are evaluated now, so the hand-over words are taken from the link before the task
  // runs. Parsing the link happens inside the task, and a malformed link comes back as an ordinary
  // error through the poll.
  joining.starting = owner_check::spawn<tovrel::sync::SyncResult<tovrel::sync::relay::PendingJoin>>(
      [link, held, name = form->device_name,
       handoff = relay::pairing::handoff_words(link->view())]() -> tovrel::sync::SyncResult<tovrel::sync::relay::PendingJoin> {
        auto target = tovrel::sync::relay::parse_link(link->view(), ui::sync::relay::kDefaultRelayAddress,
                                                      tovrel::connect::client::configured_origin());
        if (!target) return std::unexpected(target.error());
        return tovrel::sync::relay::PendingJoin::request_as(std::move(*target), name, std::move(*held), handoff);
      },
      any_thread_waker());
  // Words of an earlier join must not be compared with the other computer for this new request.
  questions.safety_words.clear();
  questions.joining = std::move(joining);
  repaint_after(kTaskRepaint);
}

// Drives a join through its stages, one result per frame: `starting` sends the request, `pending`
// holds it once the safety words are known, and `polling` asks whether the other computer has
// confirmed.
void DesktopApp::questions_join_poll() {
  if (!questions.joining) return;
  auto& j = *questions.joining;
  // Resets `questions.joining`, which `j` refers to, so each use returns at once and touches `j`
  // no more.
  const auto fail = [&](std::string message) {
    questions.safety_words.clear();
    questions.joining.reset();
    questions.last_error = message;
    questions.sheet_error = message;
    set_err(message);
  };
  // Asked for in each frame while a join is open, also between two polls, because no task is
  // running then that could wake the window when the next poll is due.
  repaint_after(kTaskRepaint);
  if (j.starting) {
    auto polled = j.starting->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return;
    j.starting.reset();
    auto* got = std::get_if<1>(&polled);
    if (!got) return fail(std::string(kNoAnswer));
    if (!*got) return fail(fmt::format("Nothing changed. {}", ui::sync::relay::call_error(got->error())));
    // The words are shown as soon as the request is sent, since the people at both computers have
    // to compare them before the other side confirms.
    questions.safety_words = (*got)->words();
    j.pending = std::make_shared<const tovrel::sync::relay::PendingJoin>(std::move(**got));
    j.next_poll = Clock::now();  // the first poll goes in the next frame
    return;
  }
  if (j.polling) {
    auto polled = j.polling->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return;
    j.polling.reset();
    auto* got = std::get_if<1>(&polled);
    // A lost answer and an empty one are treated alike: the other computer has not confirmed yet
    // as far as is known, so the join stays open and is asked about again after the interval.
    if (!got || (*got && !**got)) {
      j.next_poll = Clock::now() + approvals::kJoinPollEvery;
      return;
    }
    if (!*got) {
      // The one refusal with its own text, because it is final and was decided at the other
      // computer or by the link's expiry.
      if (got->error() == SyncError::relay(tovrel::sync::RelayRefusal::JoinRefused)) {
        return fail("The other computer refused this computer, or the link expired. Nothing changed.");
      }
      return fail(fmt::format("Nothing changed. {}", ui::sync::relay::call_error(got->error())));
    }
    auto joined = std::move(***got);
    // Moved out before the reset: questions_joined takes a reference, and it must not point into
    // the state cleared on the next line.
    approvals::Joining done = std::move(*questions.joining);
    questions.joining.reset();
    return questions_joined(done, joined);
  }
  // The task shares ownership of the pending join, so locking the vault during a poll does not
  // pull it away.
  if (j.pending && Clock::now() >= j.next_poll) {
    j.polling = owner_check::spawn<tovrel::sync::SyncResult<std::optional<tovrel::sync::relay::JoinedDevice>>>(
        [pending = j.pending] { return pending->poll(); }, any_thread_waker());
  }
}

// Turns a confirmed join into a questions membership in the vault. On each failure the new device
// is cancelled at the relay, so no device stays there whose key nobody kept.
void DesktopApp::questions_joined(approvals::Joining& joining, const tovrel::sync::relay::JoinedDevice& joined) {
  questions.safety_words.clear();
  // Without a thread the device stays on the relay; the owner can remove it there.
  const auto cancel_joined = [&] {
    (void)owner_check::spawn<bool>(
        [joined] {
          (void)joined.cancel();
          return true;
        },
        nullptr);
  };
  // Device number 0 counts as none, and a membership without a private key could never sign in, so
  // neither is stored.
  if (joined.device_id() == 0 || joining.key_pkcs8.empty()) {
    cancel_joined();
    return set_err("The relay gave no device number. Nothing changed.");
  }
  // Team, address and device number come from the relay's answer; the key pair is the one made in
  // questions_start_join and never came from the relay.
  RelayMembership m;
  m.team_id = joined.team_id();
  m.relay_url = joined.url().origin;
  m.device_id = static_cast<std::int64_t>(joined.device_id());
  m.public_key = joining.public_key;
  m.key_pkcs8 = joining.key_pkcs8.clone();
  // Only the questions purpose: joining this team does not make the vault sync through it.
  m.purposes = {MembershipPurpose::Questions};
  if (joined.url().pin) m.pin = codec::base64url_encode(*joined.url().pin);
  m.alt = joined.url().alternative_list();
  std::optional<std::string> failed;
  // The vault may have been switched while the other computer was confirming, and the key must not
  // end up in a different vault.
  if (current_vault_id() != joining.vault_path) {
    failed = std::string(kUnlockFirst);
  } else {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault) failed = std::string(kUnlockFirst);
    else if (auto kept = membership::join_questions_team(*vault, m, joining.device_name); !kept) {
      failed = ui::sync::relay::call_error(kept.error());
    }
  }
  if (failed) {
    cancel_joined();
    questions.last_error = fmt::format("The other computer confirmed this computer, but the vault did not keep the key: {}", *failed);
    return set_err(questions.last_error);
  }
  questions_wake();
  // The user may have opened another sheet in the meantime; that one is left open.
  if (devices_memory_.sheet && std::holds_alternative<ui::devices::sheet::QuestionsTeam>(*devices_memory_.sheet)) {
    devices_memory_.sheet.reset();
  }
  set_ok("Questions now also go to your other devices through the relay.");
}

// Makes a new questions team after the owner check, either through Connect or with a team code.
// The result is stored by questions_poll, not here.
void DesktopApp::questions_create_team(const std::string& relay_text) {
  // Taken out at once, so the form cannot be used for a second team, whatever happens below.
  auto form = std::exchange(questions.new_team, std::nullopt);
  if (!form) return set_err("The sheet is closed. Nothing changed.");
  const auto id = current_vault_id();
  // The owner approved one relay for one vault. If the form names another relay, or another vault
  // is open now, the approval does not cover it.
  if (form->relay != relay_text || !id || *id != form->vault_path) {
    return set_err("The open vault changed. Nothing changed.");
  }
  if (questions.creating) return;
  if (!form->team_code.empty()) return questions_create_team_with_code(std::move(*form));
  // The connection key is saved in the vault before anything is sent, so a lost answer
  // is recovered with the same key instead of a second team.
  std::optional<relay::connect::ConnectResult<relay::connect::PendingConnect>> prepared;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    if (vault::Vault* vault = slot->usable()) {
      // This step needs the vault and so runs under the lock; the network part,
      // create_connect_for, gets the prepared connection and runs without it.
      prepared = relay::connect::prepare_connect_for(*vault, form->relay, form->vault_name, form->device_name,
                                                     MembershipPurpose::Questions);
    }
  }
  // No value at all means the vault was not usable. A value with an error means the preparation
  // itself failed, and that text is shown in the sheet as well.
  if (!prepared) return set_err(kUnlockNothing);
  if (!*prepared) {
    questions.last_error = prepared->error().to_string();
    questions.sheet_error = questions.last_error;
    return set_err(questions.last_error);
  }
  auto pending = std::make_shared<relay::connect::PendingConnect>(std::move(**prepared));
  // The final `true` marks a team made through Connect. questions_poll then stores the Connect
  // result before the membership, and opens the phone pairing by itself.
  questions.creating = approvals::Creating{
      owner_check::spawn<std::expected<RelayMembership, std::string>>(
          [pending]() -> std::expected<RelayMembership, std::string> {
            auto made = relay::connect::create_connect_for(*pending, MembershipPurpose::Questions);
            if (!made) return std::unexpected(made.error().to_string());
            return std::move(*made);
          },
          any_thread_waker()),
      form->vault_path, form->device_name, true};
  repaint_after(kTaskRepaint);
}

// The relay's operator gave a team code: the team is made with it, without Connect.
void DesktopApp::questions_create_team_with_code(approvals::NewTeam form) {
  // The code is moved into shared storage that the task holds, so no second copy of it is made for
  // the closure.
  auto code = std::make_shared<SecretText>(std::move(form.team_code));
  // The relay address is parsed inside the task, so a bad address arrives through questions_poll
  // like a relay error. The final `false` tells that poll that there is no Connect result to
  // store.
  questions.creating = approvals::Creating{
      owner_check::spawn<std::expected<RelayMembership, std::string>>(
          [code, relay = form.relay, vault_name = form.vault_name,
           device = form.device_name]() -> std::expected<RelayMembership, std::string> {
            auto url = tovrel::sync::relay_http::RelayUrl::parse(relay);
            if (!url) return std::unexpected(ui::sync::relay::call_error(url.error()));
            auto made = membership::new_questions_team_at(*url, code->view(), vault_name, device);
            if (!made) return std::unexpected(ui::sync::relay::call_error(made.error()));
            return std::move(*made);
          },
          any_thread_waker()),
      form.vault_path, form.device_name, false};
  repaint_after(kTaskRepaint);
}

void DesktopApp::questions_turn_off() {
  // Works on the vault alone and sends nothing from here; the worker is woken afterwards to take
  // in the change.
  std::optional<std::string> failed;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault) failed = std::string(kUnlockFirst);
    else if (auto off = membership::disable_questions(*vault); !off) {
      failed = fmt::format("Tovrel could not turn it off: {}", off.error().to_string());
    }
  }
  if (failed) return set_err(*failed);
  questions_wake();
  set_note("Questions stay on this computer and the paired iPhones on this network.");
}

// ---- devices of the questions team ----

void DesktopApp::questions_add_iphone() {
  // Opens the pairing sheet for a vault that has a questions membership, and turns to
  // questions_turn_on for one that has none. After a team was made through Connect or on the node,
  // questions_poll and questions_node_poll come back here.
  const auto id = current_vault_id();
  if (!id) return set_err(kOpenFirst);
  bool member = false;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    if (vault::Vault* vault = slot->usable()) {
      auto m = membership::questions_membership(*vault);
      member = m && *m;
    }
  }
  // Also reached when the vault is locked or the read failed; questions_turn_on then gives the
  // message.
  if (!member) return questions_turn_on();
  devices_memory_.sheet = ui::devices::sheet::AddApprovalDevice{};
  relay_add_iphone_start(*id);
}

// The plain removal carries no proof of its own, so the extra test in the shared method is skipped
// for it.
void DesktopApp::questions_remove_device_checked(const std::string& uuid) {
  questions_remove_device_checked(uuid, std::nullopt);
}

// Removal of a device that a newly paired one replaces. The proof goes along with the team it was
// given for, and both are tested under the same lock as the removal.
void DesktopApp::questions_remove_older_device(const std::string& uuid, const std::string& team,
                                               owner_auth::OwnerProof proof) {
  questions_remove_device_checked(uuid, std::pair(team, std::move(proof)));
}

// Removes a device in two steps: first from the vault with a key rotation, then from the relay. In
// this order the device loses its right to answer even if the relay cannot be reached.
void DesktopApp::questions_remove_device_checked(const std::string& uuid,
                                                 std::optional<std::pair<std::string, owner_auth::OwnerProof>> checked) {
  std::optional<std::string> failed;
  std::optional<std::string> removed_name;
  std::optional<RelayMembership> team;
  std::optional<std::uint64_t> number;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // A session without a vault and a vault that is present but not usable get different messages,
    // hence the two tests.
    if (!slot->vault) return set_err(kUnlockNothing);
    if (!vault) {
      failed = std::string(kUnlockFirst);
    } else if (auto device = vault::trusted_device::live_device(*vault, uuid); !device) {
      failed = device.error().to_string();
    } else if (!*device) {
      return set_err("This device is not in the questions of this vault any more.");
    } else {
      auto m = membership::questions_membership(*vault);
      const RelayMembership* current = m && *m ? &**m : nullptr;
      // Comes before the removal and under the same lock, so the device and the team cannot change
      // between the test and the act.
      if (checked && !older_removal_allowed(**device, current, checked->first, checked->second, vault->epoch())) {
        failed = ui::sync::relay::call_error(SyncError::vault(vault::VaultErrorKind::Conflict));
      } else if (current && (**device).sign_key == current->public_key) {
        return set_err("To stop this computer, turn \u201cSend questions through the relay\u201d off.");
      } else if (auto gone = vault->remove_trusted_device_and_rotate(uuid); !gone) {
        failed = gone.error().to_string();
      } else {
        removed_name = (**device).name;
        if (m && *m) {
          // A device has one relay number per team. Without a number for the current team there is
          // nothing to remove at the relay, and the method ends with the local removal.
          if (auto it = (**device).relay_devices.find((**m).team_id); it != (**device).relay_devices.end()) {
            number = it->second;
            team = std::move(**m);
          }
        }
      }
    }
  }
  if (failed) return set_err(fmt::format("Nothing changed. {}", *failed));
  questions_wake();
  if (!team || !number) return set_ok(fmt::format("\u201c{}\u201d is removed. It can no longer answer.", *removed_name));
  auto session = session_of(*team);
  // From here on failures are shown as notes and not as errors, because the removal in the vault
  // stands.
  if (!session) {
    return set_note(fmt::format("\u201c{}\u201d can no longer answer. The relay did not remove its device: {}",
                                *removed_name, ui::sync::relay::call_error(session.error())));
  }
  questions.removing = approvals::Removing{
      owner_check::spawn<std::optional<SyncError>>(
          [s = *session, n = *number]() -> std::optional<SyncError> {
            auto done = links::remove_device(*s, n);
            if (!done) return done.error();
            return std::nullopt;
          },
          any_thread_waker()),
      *removed_name};
  repaint_after(kTaskRepaint);
}

// ---- pairing a phone or watch ----

void DesktopApp::relay_add_iphone_start(const std::string& id) {
  // Starts a fresh pairing for the sheet: picks the team, signs in to it and asks for a one-time
  // link. Earlier problems are kept in `pairing.error`, so the sheet can show them instead of a
  // code.
  approvals::PhonePairing pairing;
  pairing.vault = id;
  pairing.next_poll = Clock::now() + approvals::kPhonePollEvery;
  std::optional<RelayMembership> team;
  // A move onto this computer's node pairs the phone into the new team.
  const bool moving = questions.node_move && questions.node_move->vault_path == id;
  // Cloned, because the move keeps its membership until it is finished or dropped. The vault is
  // not asked here, since it still names the team the approvals are leaving.
  if (moving) team = questions.node_move->membership.clone();
  if (!moving) {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // The sheet was opened for one vault. If another is open now, its team must not get this
    // phone.
    if (!vault || current_vault_id() != id) {
      pairing.error = std::string(kUnlockFirst);
    } else if (auto m = membership::questions_membership(*vault); !m || !*m) {
      pairing.error = std::string(kQuestionsOnFirst);
    } else {
      team = std::move(**m);
    }
  }
  std::optional<tovrel::sync::relay_http::RelayUrl> routed;
  if (team) {
    auto session = session_of(*team);
    auto member = tovrel::sync::relay::member::Member::from_membership(*team);
    if (!session) pairing.error = ui::sync::relay::call_error(session.error());
    else if (!member) pairing.error = ui::sync::relay::call_error(member.error());
    else {
      pairing.team_id = team->team_id;
      pairing.session = *session;
      pairing.client = std::make_shared<const questions::client::QuestionsClient>(*member);
      // Worked out on the frame thread from the node's present state, then handed to the link
      // task. If the node gives no route, the phone gets the plain link.
      routed = node_pairing_url(node_host.get(), *team);
      pairing.node_route = routed.has_value();
    }
  }
  // The old pairing goes with its link, channel and hand-over, which wipe themselves.
  questions.phone = std::move(pairing);
  auto& phone = *questions.phone;
  // Stops when the sign-in failed, with the error already stored for the sheet.
  if (!phone.session) return;
  phone.link_task = owner_check::spawn<tovrel::sync::SyncResult<links::LinkCode>>(
      [s = phone.session, routed = std::move(routed),
       mac = own_device_name(current_vault_id())]() -> tovrel::sync::SyncResult<links::LinkCode> {
        const std::string origin = tovrel::connect::client::configured_origin();
        auto made = links::create_link(*s, origin);
        // An error is passed on untouched, and without a route the link stays as the relay made
        // it.
        if (!made || !routed) return made;
        // The phone reaches this computer's node through the hosted service's tunnel too.
        return made->for_origin(*routed, mac, origin);
      },
      any_thread_waker());
  repaint_after(kTaskRepaint);
}

// Asks the relay which devices answered the link. Once a hand-over exists there is nobody left to
// look for, so the same call sends that hand-over again instead; that is how a failed transfer is
// retried.
void DesktopApp::phone_pairing_poll() {
  if (!questions.phone) return;
  auto& phone = *questions.phone;
  if (phone.handoff) return phone_send_handoff();
  if (phone.poll_task || !phone.session) return;
  std::optional<links::LinkCode> code;
  // The task gets its own clone of the code, so making a new code or closing the sheet does not
  // disturb it. Without a link it asks with a null pointer.
  if (phone.link) code = links::LinkCode{phone.link->code.clone(), {}, phone.link->expires_at};
  auto held = std::make_shared<std::optional<links::LinkCode>>(std::move(code));
  phone.poll_task = owner_check::spawn<tovrel::sync::SyncResult<std::vector<links::PendingLink>>>(
      [s = phone.session, held] { return links::pending_links(*s, *held ? &**held : nullptr); }, any_thread_waker());
  repaint_after(kTaskRepaint);
}

// Opens the owner check for one waiting device. The request carries the name, public key, request
// id and words, so the owner confirms exactly the device that is shown.
void DesktopApp::phone_ask_confirm(std::uint64_t link) {
  if (!questions.phone) return;
  const auto* request = questions.phone->request(link);
  // A request without relay words, or a pairing without a channel, gives the owner nothing to
  // compare, so no check is opened.
  if (!request || !request->safety || !questions.phone->channel) return;
  // The owner compares the words the phone shows: those of the sealed channel.
  auto words = questions.phone->channel->mac_safety(questions.phone->team_id, request->public_key, request->device_name);
  if (!words) return;
  prepare_owner(owner_check::req::AddApprovalDevice{questions.phone->vault, request->device_name,
                                                    questions::device_link::shown_link_name(request->device_name),
                                                    request->public_key, request->id, std::move(*words)},
                true);
}

void DesktopApp::phone_confirm(const std::string& id, std::uint64_t link, owner_auth::OwnerProof proof) {
  // The sheet may have been closed or opened for another vault during the owner check. Then the
  // pairing does not match, and nothing is added.
  auto* phone = questions.phone && questions.phone->vault == id ? &*questions.phone : nullptr;
  const auto* request = phone ? phone->request(link) : nullptr;
  if (!request) return set_err("The \u201cAdd a device\u201d sheet is closed. Nothing was added.");
  const std::uint64_t now = unix_now();
  // Both the request and the code must still be valid, and the last second does not count: with
  // `expires_at` 1000, a confirmation at 1000 is already too late.
  if (now >= request->expires_at || !phone->link || now >= phone->link->expires_at) {
    return set_err("This pairing code expired. Make a new code.");
  }
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault) return set_err("Unlock the vault first. Nothing was added.");
    // Rebuilt from the request as it is held now. If name, key or id differ from what the owner
    // confirmed, the proof does not match.
    const owner_auth::OwnerAction action =
        owner_auth::act::AddSyncDevice{request->device_name, codec::base64url_encode(request->public_key), request->id};
    if (auto checked = proof.check(action, vault->epoch()); !checked) return set_err(refusal_text(checked.error()));
  }
  // The request is copied into the task, since the list it lives in may be replaced by the next
  // poll. Its id comes back with the result, so phone_confirmed can find the entry again.
  phone->confirm_task = owner_check::spawn<std::pair<std::uint64_t, tovrel::sync::SyncResult<tovrel::sync::relay::DeviceView>>>(
      [s = phone->session, pending = *request] { return std::pair(pending.id, links::confirm_link(*s, pending)); },
      any_thread_waker());
  repaint_after(kTaskRepaint);
}

void DesktopApp::phone_refuse(std::uint64_t link) {
  // One refusal runs at a time. The request stays in the list until questions_phone_poll sees that
  // the relay accepted the refusal, so a failed one can be repeated.
  if (!questions.phone || !questions.phone->session || questions.phone->refuse_task) return;
  auto& phone = *questions.phone;
  phone.refuse_task = owner_check::spawn<std::pair<std::uint64_t, tovrel::sync::SyncStatus>>(
      [s = phone.session, link] { return std::pair(link, links::refuse_link(*s, link)); }, any_thread_waker());
  repaint_after(kTaskRepaint);
}

void DesktopApp::phone_send_handoff() {
  // The caller must have a pairing open; this line does not test for it.
  auto& phone = *questions.phone;
  // A running confirmation blocks the sending too. questions_phone_poll therefore clears
  // `confirm_task` before it calls phone_confirmed, which ends up here.
  if (!phone.handoff || !phone.channel || !phone.client || phone.send_task || phone.confirm_task) return;
  // Channel and hand-over are copied for the task and the originals stay in the pairing. After a
  // failed send the same sealed hand-over can go out again without the vault being unlocked.
  phone.send_task = owner_check::spawn<std::optional<std::string>>(
      [channel = std::make_shared<relay::pairing::PairingChannel>(phone.channel->clone()), client = phone.client,
       handoff = std::make_shared<approvals::Handoff>(*phone.handoff)]() -> std::optional<std::string> {
        auto sent = channel->send(*client, handoff->expires_at, handoff->sealed);
        if (!sent) return sent.error().debug();
        return std::nullopt;
      },
      any_thread_waker());
  repaint_after(kTaskRepaint);
}

// Ends the pairing when the sheet closes or the vault locks. An unfinished move is dropped and its
// report put away first; then the devices still waiting are refused.
void DesktopApp::phone_pairing_closed() {
  questions_drop_move();
  questions_move_seen(false);
  auto phone = std::exchange(questions.phone, std::nullopt);
  if (!phone || !phone->session) return;
  std::vector<std::uint64_t> answered;
  // Confirmed devices were taken out of `requests` by phone_confirmed, so those that remain here
  // were never accepted. The ids are copied because the pairing ends with this call.
  for (const auto& r : phone->requests) answered.push_back(r.id);
  if (answered.empty()) return;
  // Devices that already answered the link hear no rather than wait for it to expire.
  (void)owner_check::spawn<bool>(
      [s = phone->session, answered] {
        for (auto n : answered) (void)links::refuse_link(*s, n);
        return true;
      },
      {});
}

// ---- the results ----

void DesktopApp::questions_phone_poll() {
  // Takes in the results of the five pairing tasks, each on its own, so a slow one does not hold
  // back the others. The order lets a confirmation start the hand-over before the send task is
  // looked at further down.
  if (!questions.phone) return;
  auto& phone = *questions.phone;
  if (phone.link_task) {
    auto polled = phone.link_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      phone.link_task.reset();
      if (auto* got = std::get_if<1>(&polled)) {
        if (!*got) {
          phone.error = ui::sync::relay::call_error(got->error());
        } else {
          // The old link goes before the new channel is made, so a code and a channel of different
          // links are never held together.
          phone.forget_link();
          // The channel is made from the link, which is why the link is moved into the pairing
          // only afterwards. If no channel comes out, the link is not shown, because a phone using
          // it could not receive the sealed keys.
          phone.channel = relay::pairing::PairingChannel::generate((*got)->link);
          if (!phone.channel) phone.error = "Could not make a secure pairing code. Try again.";
          else {
            phone.link = std::move(**got);
            phone.error.reset();
          }
        }
      } else {
        phone.error = std::string(kNoAnswer);
      }
    }
  }
  if (phone.poll_task) {
    auto polled = phone.poll_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      phone.poll_task.reset();
      // Counted from the answer and not from the question, so a slow relay is not asked again at
      // once.
      phone.next_poll = Clock::now() + approvals::kPhonePollEvery;
      if (auto* got = std::get_if<1>(&polled); got && *got) {
        // Only requests made with this channel's link carry words this computer can compute.
        std::vector<links::PendingLink> kept;
        if (phone.channel) {
          // The relay's own words stay with the request: the relay checks them on confirming.
          for (auto& r : **got) {
            // Both kinds of words are needed: those of the relay must be present, and those of the
            // channel must be computable here. A request that lacks either is not offered to the
            // owner.
            if (r.safety && phone.channel->mac_safety(phone.team_id, r.public_key, r.device_name)) {
              kept.push_back(std::move(r));
            }
          }
        }
        phone.requests = std::move(kept);
        // A good answer clears an earlier error. When the task ended without an answer, both the
        // list and the error stay as they were.
        phone.error.reset();
      } else if (got) {
        phone.error = ui::sync::relay::call_error(got->error());
      }
    }
  }
  if (phone.refuse_task) {
    auto polled = phone.refuse_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      phone.refuse_task.reset();
      if (auto* got = std::get_if<1>(&polled)) {
        // The name is read before the entry is erased below; if a poll has already replaced the
        // list, the name may be empty.
        const auto* r = phone.request(got->first);
        const std::string name = r ? questions::device_link::shown_link_name(r->device_name) : std::string();
        if (!got->second) {
          set_err(ui::sync::relay::call_error(got->second.error()));
        } else {
          std::erase_if(phone.requests, [&](const auto& p) { return p.id == got->first; });
          set_ok(fmt::format("\u201c{}\u201d is refused. It does not get the vault.", name));
        }
      }
    }
  }
  if (phone.confirm_task) {
    auto polled = phone.confirm_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      // Cleared before phone_confirmed runs, because phone_send_handoff refuses to start while a
      // confirmation is pending.
      phone.confirm_task.reset();
      if (auto* got = std::get_if<1>(&polled)) phone_confirmed(got->first, got->second);
      else set_err(fmt::format("Nothing was added. {}", kNoAnswer));
    }
  }
  if (questions.phone && questions.phone->send_task) {
    auto& p = *questions.phone;
    auto polled = p.send_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      p.send_task.reset();
      const std::string word = device_word(p.handoff && p.handoff->watch);
      // An empty optional from the task means the hand-over was sent, and a string in it is the
      // reason it was not.
      if (auto* got = std::get_if<1>(&polled); got && !*got && p.handoff) {
        const std::string message =
            p.handoff->watch
                ? fmt::format("Connected. {} can now allow an access request once while it is unlocked on a wrist. It "
                              "cannot approve runs or change access.",
                              questions::device_link::watch_label(p.handoff->name))
                : fmt::format("Connected. {} can now show requests and answer with Face ID. Turn on request "
                              "notifications on the iPhone for push alerts.",
                              p.handoff->name);
        p.added = message;
        p.added_device = std::pair(p.handoff->name, p.handoff->watch);
        // The code has served its purpose, so it cannot be scanned for a second device; another
        // one needs a new code.
        p.forget_link();
        p.error.reset();
        set_ok(message);
        // The only place that finishes a move: the phone now has its keys, so the approvals can
        // follow. A pairing without a move, or one for another vault, skips it.
        if (questions.node_move && questions.node_move->vault_path == p.vault) questions_device_joined();
      } else {
        // The hand-over stays in the pairing, so selecting Check again leads through
        // phone_pairing_poll to another send.
        const std::string why = got && *got ? **got : std::string(kNoAnswer);
        p.error = fmt::format(
            "The {} was confirmed, but its connection keys have not arrived. Keep this screen open and select Check "
            "again. {}",
            word, why);
      }
    }
  }
}

// Handles the relay's answer to a confirmation. A linked phone or watch is registered in the vault
// and gets a sealed hand-over; a device without a link key in its name counts as added as it is.
void DesktopApp::phone_confirmed(std::uint64_t link, tovrel::sync::SyncResult<tovrel::sync::relay::DeviceView>& device) {
  auto& phone = *questions.phone;
  if (!device) {
    // A conflict cannot be cured by confirming again, so the request is removed. After other
    // errors it stays in the list for another try.
    if (device.error() == SyncError::relay(tovrel::sync::RelayRefusal::Conflict)) {
      std::erase_if(phone.requests, [&](const auto& r) { return r.id == link; });
      return set_err("The relay's record of this computer does not match. Nothing was added.");
    }
    return set_err(fmt::format("Nothing was added. {}", ui::sync::relay::call_error(device.error())));
  }
  const auto* request = phone.request(link);
  // The name on the relay can carry a key and a watch mark beside the readable part. `split.name`
  // is the part shown to the user.
  const auto split = questions::device_link::split_linked_device_name(device->name);
  const bool watch = split.key && split.watch;
  // Without a key in the name, or without the request that holds the public key, there is nothing
  // to seal a hand-over for.
  if (!request || !split.key) {
    std::erase_if(phone.requests, [&](const auto& r) { return r.id == link; });
    const std::string message = fmt::format("Added. {} gets the questions of this vault now.", split.name);
    phone.added = message;
    phone.forget_link();
    return set_ok(message);
  }
  std::optional<std::string> failed;
  std::optional<questions::envelope::Sealed> sealed;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    if (!vault) {
      // Registering and sealing happen under one lock, so the vault cannot be locked or switched
      // in between. Registration comes first, and no hand-over is made for a device the vault did
      // not take in.
      failed = std::string(kUnlockFirst);
    } else if (auto kept = membership::register_linked_device(*vault, phone.team_id, device->id, request->device_name,
                                                              request->public_key);
               !kept) {
      failed = kept.error().to_string();
    } else {
      if (*kept) {
        if (auto devices = vault->trusted_devices()) {
          // Collects earlier devices that the new one may replace, comparing its name and kind
          // within this team. The list is only kept with the pairing here; nothing is removed.
          phone.older = ui::sync::relay::older_devices(*devices, request->public_key, (**kept).name, phone.team_id,
                                                       (**kept).kind);
        }
      }
      if (phone.channel) {
        auto made = phone.channel->seal(*vault, phone.team_id, request->public_key);
        if (made) sealed = std::move(*made);
      }
    }
  }
  // Woken before the failure test, so the worker looks again in either case.
  questions_wake();
  if (failed) {
    return set_err(fmt::format("Added {} to the relay, but the vault did not keep its keys: {}", split.name, *failed));
  }
  // A device that joined the new team of a move waiting here is one whose approvals move.
  if (auto& move = questions.node_move; move && move->vault_path == phone.vault && move->team_id == phone.team_id) {
    move->joined_names.push_back(split.name);
  }
  // `request` points into this list, so it must not be used after this line. Its name and key were
  // needed above for the registration and the sealing.
  std::erase_if(phone.requests, [&](const auto& r) { return r.id == link; });
  if (!sealed) {
    return set_err(fmt::format("The {} was confirmed, but the vault could not transfer its keys. Keep the vault "
                               "unlocked and pair again with a new code.",
                               device_word(watch)));
  }
  // The hand-over expires together with the code. If the link is already gone, the expiry is the
  // present moment.
  phone.handoff = approvals::Handoff{std::move(*sealed), phone.link ? phone.link->expires_at : unix_now(), split.name,
                                     watch};
  phone_send_handoff();
}

// Called in each frame to take in the results of background work. The phone comes before the node,
// so a hand-over that just arrived can start the finishing step of a move, which is then polled in
// the same frame.
void DesktopApp::questions_poll() {
  questions_join_poll();
  questions_phone_poll();
  questions_node_poll();
  questions_retire_poll();
  questions_old_entry_poll();
  if (questions.removing) {
    auto polled = questions.removing->task.poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      repaint_after(kTaskRepaint);
    } else {
      const std::string name = questions.removing->name;
      questions.removing.reset();
      // An empty optional means the relay removed the device as well. In all three outcomes the
      // device is already out of the vault, which is why none of them is an error.
      if (auto* got = std::get_if<1>(&polled); got && !*got) {
        set_ok(fmt::format("\u201c{}\u201d is removed. It can no longer answer, and the relay removed its device.", name));
      } else if (got) {
        set_note(fmt::format("\u201c{}\u201d can no longer answer. The relay did not remove its device: {}", name,
                             ui::sync::relay::call_error(**got)));
      } else {
        set_note(fmt::format("\u201c{}\u201d can no longer answer. The relay did not answer about its device.", name));
      }
    }
  }
  if (questions.creating) {
    auto polled = questions.creating->task.poll();
    // Returning here skips nothing, since this is the last task looked at.
    if (std::holds_alternative<owner_check::Waiting>(polled)) return repaint_after(kTaskRepaint);
    // Moved out before the reset, because path, name and the Connect mark are needed while the
    // result is stored.
    approvals::Creating done = std::move(*questions.creating);
    questions.creating.reset();
    std::optional<std::string> message;
    if (auto* got = std::get_if<1>(&polled)) {
      if (!*got) {
        message = got->error();
      } else if (current_vault_id() != done.vault_path) {
        message = "The open vault changed. The questions stay off.";
      } else {
        std::optional<std::string> failed;
        {
          const auto& slot = owner.session.slot();
          std::lock_guard lock(slot->mutex);
          vault::Vault* vault = slot->usable();
          if (!vault) {
            failed = std::string(kUnlockFirst);
          } else if (auto kept = done.through_connect ? vault->keep_connect_result(**got) : vault::Status{}; !kept) {
            failed = kept.error().to_string();
          } else if (auto adopted = membership::keep_questions_membership(*vault, **got, done.device_name); !adopted) {
            // The vault got a questions membership by another way while the team was being made;
            // this has its own text because the route is on already.
            failed = adopted.error() == SyncError::vault(vault::VaultErrorKind::AlreadyExists)
                         ? "This vault sends its questions through the relay already."
                         : fmt::format("The relay made the team, but the vault did not keep it: {}",
                                       ui::sync::relay::call_error(adopted.error()));
          }
        }
        if (failed) {
          message = *failed;
        } else {
          questions_wake();
          if (devices_memory_.sheet && std::holds_alternative<ui::devices::sheet::QuestionsTeam>(*devices_memory_.sheet)) {
            devices_memory_.sheet.reset();
          }
          // With a team code the user is told to add a phone. Through Connect the pairing sheet
          // opens at once, and questions_add_iphone finds the membership that was stored just
          // above.
          if (!done.through_connect) {
            return set_ok(
                "Questions now also go to your other devices through the relay. Add an iPhone in Devices to answer "
                "them there.");
          }
          set_ok("Connected. Scan the pairing code with Tovrel on your iPhone.");
          questions_add_iphone();
          return;
        }
      }
    } else {
      message = std::string(kNoAnswer);
    }
    // Reached only after a failure: the successful paths have returned, and each of the others has
    // set `message`, so it can be read without a test. The sheet stays open and shows the same
    // text.
    questions.last_error = *message;
    questions.sheet_error = *message;
    set_err(*message);
  }
}

}  // namespace tovrel::desktop

// Joining a relay vault from another computer and opening it here: the join request with the
// pasted link, or a vault store of the hosted account that already lists this computer; the
// join's steps each frame (the other computer's confirmation, the download), cancelling it, and
// adopting the downloaded copy as a new vault of this computer. Every relay and account call
// runs on a background task; the steps only read their receivers, never waiting.
#include <imgui.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"
#include "connect/client/client.hpp"
#include "connect/store_account.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/sync_worker/departed.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/start_screens/start.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/state.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
namespace srelay = tovrel::sync::relay;
namespace store = tovrel::sync::relay::connect;
using owner_check::Ended;
using owner_check::Waiting;
using relay_ui::Job;
using relay_ui::Phase;
using relay_ui::Reply;
using tovrel::sync::SyncResult;

namespace {

using namespace std::chrono_literals;

// The other computer is asked at most this often whether it confirmed this computer.
constexpr auto kPollEvery = 5s;
// The store listing is looked at this often while it runs.
constexpr auto kListingRepaint = 200ms;

using Resolved = std::expected<srelay::JoinedDevice, std::string>;

// The stores of the account that this computer may open: not synced here yet, a shared one only
// when the account's verified share list shows the share, and each listing this computer with a
// seat of its own.
relay_ui::ConnectStores openable_stores(connect::account::ConnectAccount& account, const std::set<std::string>& synced) {
  connect::StoreAccount hosted(account);
  auto stores = hosted.vault_stores();
  if (!stores) return std::unexpected(stores.error().text());
  const std::string self = hosted.device_id();
  std::vector<store::StoreView> kept;
  // A store has to pass three filters in turn. If the account lists A, B and C, where A is already
  // in synced, B is shared without a verified share and C has this computer's seat, only C is
  // returned.
  for (auto& view : *stores) {
    if (synced.contains(view.team_id)) continue;
    if (view.shared && !account.shares_store(view.team_id)) continue;
    const auto seat = std::ranges::find(view.devices, self, &store::StoreDevice::device_id);
    // A seat whose store_device_id is still 0 counts as no seat, just as if the computer were not
    // listed.
    if (seat == view.devices.end() || seat->store_device_id == 0) continue;
    kept.push_back(std::move(view));
  }
  return kept;
}

// The account's store of the link's team as this computer's joined device; with no such store,
// the link request as the other way sends it.
std::expected<relay_ui::Resolved, std::string> look_up_store(connect::session::AccountSession& session,
                                                             srelay::LinkTarget& target,
                                                             tovrel::sync::relay_crypto::DeviceKey& key,
                                                             const std::string& device,
                                                             const srelay::HandoffWords& handoff) {
  // Tells three outcomes apart: empty means the account has no store of this team and a link
  // request follows, an inner error ends the lookup with its text, and an inner value is the
  // device of the store.
  std::optional<std::expected<relay_ui::Resolved, std::string>> found;
  auto held = session.with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
    connect::StoreAccount hosted(a);
    auto stores = hosted.vault_stores();
    // The callback returns true even here, because its own result only says that the account could
    // be used. The failure of the listing travels in found instead.
    if (!stores) {
      found.emplace(std::unexpected(stores.error().text()));
      return true;
    }
    const auto store = std::ranges::find(*stores, target.team_id, &store::StoreView::team_id);
    if (store == stores->end()) return true;
    auto joined = store::joined_from_store(hosted, *store);
    if (joined) found.emplace(relay_ui::Resolved(std::move(*joined)));
    else found.emplace(std::unexpected(joined.error().text()));
    return true;
  });
  if (!held) return std::unexpected(held.error().text());
  // A failed listing also leaves here, so a link request goes out only when the listing was read
  // and held no store of this team.
  if (found) return std::move(*found);
  // Sent after with_account has returned, so the account is not in use during the request. The
  // target and the key are given away only here; the store search above just read target.team_id.
  auto pending = srelay::PendingJoin::request_as(std::move(target), device, std::move(key), handoff);
  if (!pending) return std::unexpected(relay_ui::join_error(pending.error()));
  return relay_ui::Resolved(std::move(*pending));
}

// Waits up to 120 s for a cancelled lookup: a link request it sent is withdrawn on the
// relay, a store's device is let go. The note when the relay did not hear the withdrawal.
std::optional<std::string> relay_end_resolving(
    owner_check::TaskReceiver<std::expected<relay_ui::Resolved, std::string>>& lookup) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    // Polling never blocks, so the loop sleeps 50 ms between looks, at most about 2400 looks in
    // the 120 s. That is acceptable only because this runs inside a background job and not in a
    // frame.
    auto polled = lookup.poll();
    if (std::holds_alternative<Waiting>(polled)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // Index 1 of a poll result is the task's answer. A null pointer here means the task ended
    // without one, and then, as after a failed lookup, there is no request to withdraw.
    auto* result = std::get_if<1>(&polled);
    if (result == nullptr || !*result) return std::nullopt;
    auto* pending = std::get_if<srelay::PendingJoin>(&**result);
    if (pending == nullptr) return std::nullopt;
    return relay_ui::end_pending(std::make_shared<const srelay::PendingJoin>(std::move(*pending)));
  }
  // Time ran out with no PendingJoin in hand, so end_pending gets null and its reply becomes the
  // note.
  return relay_ui::end_pending(nullptr);
}

}  // namespace

// Gives up the stored join and shows the text on the setup screen. The steps call it as "return
// relay_join_end(...), false", where the false makes relay_join_step drop the join it holds as
// well.
void DesktopApp::relay_join_end(std::string text) {
  sync.joining.join.reset();
  sync.setup_error = std::move(text);
}

// Takes the link from the screen's field. A vault_id names a vault of this computer whose sync is
// to be turned on; without one the join ends in a new vault.
void DesktopApp::relay_join_request(std::optional<std::string> vault_id) {
  relay_join_link(SecretText(text::trim_white_space(ui::kit::secret_field_text(sync.joining.link))),
                  std::move(vault_id));
}

// Checks the link, picks a way and starts the first background task. Every early return comes
// before the old join is cancelled, so a mistyped or refused link leaves a running join as it was
// and only changes the message.
void DesktopApp::relay_join_link(SecretText link, std::optional<std::string> vault_id) {
  auto& joining = sync.joining;
  sync.setup_error.reset();
  if (link.view().empty()) {
    sync.setup_error = "Paste the link from the other computer.";
    return;
  }
  // The address typed on the screen goes into parsing the link; a blank field falls back to the
  // default relay.
  std::string relay(text::trim_white_space(sync.relay_address));
  if (relay.empty()) relay = std::string(relay_ui::kDefaultRelayAddress);
  const std::string origin = connect::client::configured_origin();
  // Tested before the ordinary parse so that the user is sent to the right choice instead of
  // reading a general link error.
  if (auto paired = srelay::link::PairedLink::parse_for(link.view(), origin); paired && paired->pair) {
    sync.setup_error = "This is the pairing link of a node. Choose \u201cYour own node\u201d and paste it there.";
    return;
  }
  auto target = srelay::parse_link(link.view(), relay, origin);
  if (!target) {
    sync.setup_error = relay_ui::join_error(target.error());
    return;
  }
  std::string device(text::trim_white_space(sync.device_name));
  if (device.empty()) device = tovrel::sync::device_name();

  // A link of the relay where this computer has its hosted account: the account may hold the
  // link's store already, which then needs neither a link request nor the other computer.
  bool account_way = false;
  // The account way is taken only if there is an account state, its origin parses and it equals
  // the origin of the link. In all other cases account_way stays false and a plain link request is
  // sent.
  if (const auto saved = account ? account->live.session->account_state() : std::nullopt) {
    const auto url = tovrel::sync::relay_http::RelayUrl::parse(saved->origin);
    if (url && url->origin == target->url.origin) {
      if (!connect_available()) {
        // With a vault session open, sign-in is not started from here: the user is told where to
        // do it and pastes the link again. Without one, the link is handed to the sign-in below.
        if (owner.session.epoch()) {
          sync.setup_error = "This link is for Tovrel Connect, where this computer has an account. Choose Sign In\u2026 in "
                             "Settings \u203a Connect first, then paste the link again.";
          return;
        }
        sync.setup_error = "Tovrel signs in to Tovrel Connect\u2026";
        connect_open_for_link(std::move(link), std::move(vault_id));
        return;
      }
      account_way = true;
    }
  }

  // The same link keeps the same device key across attempts. If a request with code A fails,
  // remembered_key still holds A, so pasting A again reuses the key, while a link with code B gets
  // a fresh one. A changed key would also change the words the other computer shows for it.
  auto key = [&]() -> SyncResult<tovrel::sync::relay_crypto::DeviceKey> {
    if (joining.remembered_key && joining.remembered_key->first.view() == target->code.view()) {
      return tovrel::sync::relay_crypto::DeviceKey::from_pkcs8(joining.remembered_key->second.clone());
    }
    return tovrel::sync::relay_crypto::DeviceKey::generate();
  }();
  if (!key) {
    sync.setup_error = relay_ui::join_error(key.error());
    return;
  }
  // Cloned now because target and key are both moved into the task further down. The entry lives
  // until relay_join_wait or a matched store clears it.
  joining.remembered_key.emplace(target->code.clone(), key->pkcs8().clone());
  // The old join ends first, so a store device that it kept stays in the account's store.
  if (joining.join) relay_join_cancel();

  relay_ui::Join join;
  join.relay = target->url.origin;
  join.vault = std::move(vault_id);
  // A link that hands over a pairing channel is compared by that channel's words, which the
  // other computer shows for this computer's key and name.
  auto handoff = relay::pairing::handoff_words(link.view());
  // The task lambdas are not mutable, so what they capture is const inside them. Holding the
  // target and key through shared pointers still lets the task move out of them.
  auto shared_target = std::make_shared<srelay::LinkTarget>(std::move(*target));
  auto shared_key = std::make_shared<tovrel::sync::relay_crypto::DeviceKey>(std::move(*key));
  if (account_way) {
    join.phase = Phase::LookingUp;
    // The task captures its own session handle and values and never this, since it runs beside the
    // frames and may outlive the join that started it.
    auto work = [session = account->live.session, target = std::move(shared_target), key = std::move(shared_key),
                 device, handoff = std::move(handoff)]() { return look_up_store(*session, *target, *key, device, handoff); };
    join.lookup.emplace(owner_check::spawn<std::expected<relay_ui::Resolved, std::string>>(std::move(work), wake()));
    joining.join = std::move(join);
    return;
  }
  // The plain way: the request goes out at once and relay_join_advance picks up its answer in the
  // Requesting phase.
  join.phase = Phase::Requesting;
  auto work = [target = std::move(shared_target), key = std::move(shared_key), device, handoff = std::move(handoff)] {
    return srelay::PendingJoin::request_as(std::move(*target), device, std::move(*key), handoff);
  };
  join.request.emplace(owner_check::spawn<SyncResult<srelay::PendingJoin>>(std::move(work), wake()));
  joining.join = std::move(join);
}

// Keeps the link and the vault id with the account's live state while the user signs in, so the
// join can go on without a second paste.
void DesktopApp::connect_open_for_link(SecretText link, std::optional<std::string> vault_id) {
  // An open session that still offers no account way would hand the link back at once.
  if (owner.session.epoch() || !account || account->live.session->is_open()) return;
  // Stored before the sign-in starts, so the sign-in never runs without the link it is meant to
  // continue.
  account->live.relay_join = ui::connect::live::Live::WaitingJoin{std::move(link), std::move(vault_id)};
  ui::connect::live::start_sign_in(*this);
}

// Runs one step of the join. The join is moved out first because the step may call relay_join_end,
// which resets the stored one; a reference into it would then dangle. It goes back only when
// relay_join_advance returns true.
void DesktopApp::relay_join_step() {
  auto& joining = sync.joining;
  if (!joining.join) return;
  relay_ui::Join join = std::move(*joining.join);
  joining.join.reset();
  if (relay_join_advance(join)) joining.join = std::move(join);
}

// Moves the join on by at most one phase: it polls that phase's receiver, returns true at once
// while the task runs, and otherwise acts on the answer. False means the join is over, whether it
// failed or finished. During the call sync.joining.join is empty, so helpers must work on the join
// passed in.
bool DesktopApp::relay_join_advance(relay_ui::Join& join) {
  auto& joining = sync.joining;
  switch (join.phase) {
    case Phase::Requesting: {
      auto polled = join.request->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      if (std::holds_alternative<Ended>(polled)) return relay_join_end(std::string(kNoAnswer)), false;
      auto& result = std::get<1>(polled);
      if (!result) return relay_join_end(relay_ui::join_error(result.error())), false;
      // The answer was copied out of the receiver into polled, so the receiver can go before the
      // result is used. A receiver that has answered is not polled again.
      join.request.reset();
      relay_join_wait(join, std::move(*result));
      return true;
    }
    case Phase::LookingUp: {
      auto polled = join.lookup->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      join.lookup.reset();
      if (std::holds_alternative<Ended>(polled)) return relay_join_end(std::string(kNoAnswer)), false;
      auto& result = std::get<1>(polled);
      if (!result) return relay_join_end(std::move(result.error())), false;
      // The lookup answers with one of two things: a link request that the other computer still
      // has to confirm, or a device of the account's store that is ready now.
      if (auto* pending = std::get_if<srelay::PendingJoin>(&*result)) {
        relay_join_wait(join, std::move(*pending));
        return true;
      }
      // The account's own device of the store: no other computer confirms it.
      relay_take_join_names();
      // The link did its work, so the field and the key remembered for another attempt are both
      // cleared, as relay_join_wait does on the other way.
      ui::wipe_secret(joining.link);
      joining.remembered_key.reset();
      join.joined = std::make_shared<const srelay::JoinedDevice>(std::get<srelay::JoinedDevice>(std::move(*result)));
      join.name = join.joined->team_name();
      return relay_join_joined(join);
    }
    case Phase::Waiting: {
      // This phase alternates between two states: no poll running, when it waits for next_poll and
      // then starts one, and a poll running, when it looks for the answer.
      if (!join.poll) {
        const auto now = std::chrono::steady_clock::now();
        if (now < join.next_poll) {
          // Without this the UI might draw no frame when the time comes, and the question to the
          // relay would be late. With 3 s left, a repaint is asked for in 3 s.
          repaint_after(join.next_poll - now);
          return true;
        }
        // The task shares ownership of the pending join, so a cancel may drop the receiver while a
        // poll is still under way.
        join.poll.emplace(owner_check::spawn<SyncResult<std::optional<srelay::JoinedDevice>>>(
            [pending = join.pending] { return pending->poll(); }, wake()));
        return true;
      }
      auto polled = join.poll->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      join.poll.reset();
      if (std::holds_alternative<Ended>(polled)) return relay_join_end(std::string(kNoAnswer)), false;
      auto& result = std::get<1>(polled);
      if (!result) return relay_join_end(relay_ui::join_error(result.error())), false;
      // An empty answer means not confirmed yet. The 5 s count from this answer, not from the
      // start of the poll: a poll started at 5.0 s and answered at 5.4 s is followed by one at
      // 10.4 s.
      if (!*result) {
        join.next_poll = std::chrono::steady_clock::now() + kPollEvery;
        repaint_after(kPollEvery);
        return true;
      }
      // From here the join owns a joined device instead of a request, so giving up goes through
      // relay_end_joined and no longer through end_pending.
      join.pending.reset();
      join.joined = std::make_shared<const srelay::JoinedDevice>(std::move(**result));
      return relay_join_joined(join);
    }
    case Phase::Downloading: {
      auto polled = join.download->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      join.download.reset();
      if (std::holds_alternative<Ended>(polled)) {
        // The device has joined already, so a failed download must let it go before the join is
        // dropped; afterwards nothing here would hold it.
        relay_end_joined(std::move(join.joined));
        return relay_join_end(std::string(kNoAnswer)), false;
      }
      auto& result = std::get<1>(polled);
      if (!result) {
        // Two refusals are turned into a question to the owner and keep the join alive. When this
        // returns false it has changed nothing in the join, so join.joined is still there for the
        // next line.
        if (relay_join_question(join, result.error())) return true;
        relay_end_joined(std::move(join.joined));
        return relay_join_end(relay_ui::join_error(result.error())), false;
      }
      join.downloaded = std::make_shared<srelay::RelayDownload>(std::move(*result));
      start_fields.vault_name_input = vaults.registry->free_name(join.name);
      // A passphrase typed earlier for something else must not be tried on this copy. The input's
      // own state is forgotten too, but only when an ImGui context exists to hold it.
      ui::wipe_secret(start_fields.passphrase_input);
      if (ImGui::GetCurrentContext()) ui::forget_secret_field("vault-passphrase");
      joining.focus = true;
      join.phase = Phase::Downloaded;
      return true;
    }
    case Phase::Resolving: {
      auto polled = join.resolve->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      join.resolve.reset();
      if (std::holds_alternative<Ended>(polled)) return relay_join_end(std::string(kNoAnswer)), false;
      auto& result = std::get<1>(polled);
      if (!result) return relay_join_end(std::move(result.error())), false;
      // Reached only from relay_connect_use, which sets no vault id, so this goes straight to the
      // download without asking relay_join_joined.
      relay_take_join_names();
      join.joined = std::make_shared<const srelay::JoinedDevice>(std::move(*result));
      relay_join_download(join);
      return true;
    }
    case Phase::Departed:
    case Phase::UnverifiedHistory: {
      // The owner chose to take the copy on the join screen: the owner check asks next.
      const bool departed = join.phase == Phase::Departed;
      if (!ImGui::GetCurrentContext()) return true;
      using Kind = relay_ui::JoinView::Kind;
      // The screen and this step meet through the id of the question, which differs by kind, so an
      // answer to one question is not read as an answer to the other.
      const auto chosen = ui::kit::memory_take<bool>(
          ui::kit::id_of(relay_ui::question_choice(departed ? Kind::Departed : Kind::UnverifiedHistory)));
      if (chosen.value_or(false)) {
        if (departed) relay_ask_join_departed(join);
        else relay_ask_without_history(join);
      }
      return true;
    }
    // No receiver of the join to poll in these phases. Downloaded, for example, stays until
    // relay_open_vault starts the adoption or the join is cancelled.
    case Phase::Downloaded:
    case Phase::Passphrase:
    case Phase::Enabling:  // the turn-on task's reply moves it on
      return true;
    case Phase::Adopting: {
      auto polled = join.adopt->poll();
      if (std::holds_alternative<Waiting>(polled)) return true;
      join.adopt.reset();
      if (std::holds_alternative<Ended>(polled)) return relay_join_end(std::string(kNoAnswer)), false;
      // Only a wrong passphrase gives a join back, set to Downloaded again. An empty result covers
      // both the opened vault and the other failures, which relay_adopted has reported itself.
      auto kept = relay_adopted(std::move(std::get<1>(polled)));
      if (!kept) return false;
      join = std::move(*kept);
      return true;
    }
  }
  return true;
}

// The relay has the request now, so the link and the remembered key are no longer needed for
// another attempt. The first poll is set 5 s ahead, as the other computer's user needs time to
// confirm.
void DesktopApp::relay_join_wait(relay_ui::Join& join, srelay::PendingJoin pending) {
  auto& joining = sync.joining;
  ui::wipe_secret(joining.link);
  joining.remembered_key.reset();
  // The name and the words are read before the next line but one moves the request into shared,
  // read-only ownership for the poll tasks.
  join.name = pending.team_name();
  join.words = pending.words();
  join.pending = std::make_shared<const srelay::PendingJoin>(std::move(pending));
  join.phase = Phase::Waiting;
  join.next_poll = std::chrono::steady_clock::now() + kPollEvery;
  repaint_after(kPollEvery);
}

// The point where both ways meet once there is a device: without a vault id the copy is
// downloaded, with one the existing vault gets the device. False means the join has ended with a
// message.
bool DesktopApp::relay_join_joined(relay_ui::Join& join) {
  if (!join.vault) {
    relay_join_download(join);
    return true;
  }
  // A vault already on this computer: relay sync of it turns on with the joined device.
  join.phase = Phase::Enabling;
  // The device is given away here, so a join in the Enabling phase holds none. A returned text
  // means that turning on did not start.
  if (auto message = relay_enable_joined(*join.vault, std::move(join.joined), std::nullopt)) {
    return relay_join_end(std::move(*message)), false;
  }
  return true;
}

// Turns a download error into a question when the owner can decide it, and returns true if the
// join now waits for that answer. The head is fetched before any field is set, so a false result
// leaves the join unchanged.
bool DesktopApp::relay_join_question(relay_ui::Join& join, const tovrel::sync::SyncError& error) {
  if (error.kind() == tovrel::sync::SyncErrorKind::WaitsForAccountDevice) {
    auto head = join.joined->waiting_head();
    if (!head) return false;
    const auto departed = relay_ui::Departed::of(*head, sync.device_names, peer_devices);
    join.question = fmt::format(
        "{} No device of the account has saved a copy over it yet. This copy comes from a device that was removed "
        "from the account. Do not use it if that device was lost or stolen. {} Tovrel can take this copy once, and "
        "the vault of this computer starts from it.",
        departed.words(static_cast<std::int64_t>(unix_now())),
        "Ask on another device of the account instead, or replace the copy from a device you trust.");
    join.take_label = departed.use_label();
    join.signer = departed.who_in();
    // Moved last, since the texts above are made from it. The approved download takes this very
    // head, so a copy saved after the question was shown is not covered by the answer.
    join.head = std::move(head);
    join.phase = Phase::Departed;
    return true;
  }
  if (error.kind() == tovrel::sync::SyncErrorKind::HistoryUnverified) {
    auto head = join.joined->unverified_history_head();
    if (!head) return false;
    // With no known name the fallback has to fit the sentence below: "was saved by a device of
    // this account or of a person who shares this vault on ...".
    join.signer = relay_signed_name(head->public_key)
                      .value_or("a device of this account or of a person who shares this vault");
    join.question = fmt::format(
        "Version {} of this copy was saved by {} on {}. Some earlier versions were saved by devices that this computer "
        "cannot verify, for example of a person who reset their account. Tovrel can take this copy without its "
        "earlier history; ask the person who shares the vault first if you are unsure.",
        head->version, join.signer, ui::kit::day_month_year(head->signed_at));
    join.take_label = "Take This Copy Without Its Earlier History\u2026";
    join.head = std::move(head);
    join.phase = Phase::UnverifiedHistory;
    return true;
  }
  return false;
}

// Starts the download as a task. Without approved it is the ordinary one; an approved phase
// selects the call that accepts the head in join.head, so the question must have been put first.
// The head is dereferenced for UnverifiedHistory.
void DesktopApp::relay_join_download(relay_ui::Join& join, std::optional<Phase> approved) {
  // Device, folder, approval and head are copied in, so later changes to the join do not reach a
  // running download.
  auto work = [joined = join.joined, dir = tovrel::sync::state::folder(vaults.data_dir), approved,
               head = join.head] {
    // The owner allowed this computer to take exactly the head the question showed.
    if (approved == Phase::UnverifiedHistory) return joined->download_without_history(dir, *head);
    if (approved == Phase::Departed) return joined->download_with(dir, head);
    return joined->download_with(dir);
  };
  join.download.emplace(owner_check::spawn<SyncResult<srelay::RelayDownload>>(std::move(work), wake()));
  join.phase = Phase::Downloading;
}

// Ends the join at once for the screen and leaves the relay's side to a background job. What is
// owed depends on the phase: a request is withdrawn, a joined device is handed to
// relay_end_joined, and a vault being written is not interrupted. The setup message is cleared
// even when no join exists.
void DesktopApp::relay_join_cancel() {
  auto& joining = sync.joining;
  sync.setup_error.reset();
  if (!joining.join) return;
  // Taken out first, so each case that returns without putting it back has cancelled the join.
  relay_ui::Join join = std::move(*joining.join);
  joining.join.reset();
  switch (join.phase) {
    case Phase::Requesting: {
      // The request may still reach the relay: once its answer is in, it is withdrawn.
      auto request = std::make_shared<owner_check::TaskReceiver<SyncResult<srelay::PendingJoin>>>(
          std::move(*join.request));
      relay_spawn_job({}, Job::EndJoin, std::nullopt, [request] {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
          auto polled = request->poll();
          if (std::holds_alternative<Waiting>(polled)) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          auto* result = std::get_if<1>(&polled);
          // The request failed or its task ended without an answer: there is nothing to withdraw,
          // so the job ends without a note.
          if (result == nullptr || !*result) return Reply{Reply::JoinEnded{std::nullopt}};
          auto pending = std::make_shared<const srelay::PendingJoin>(std::move(**result));
          return Reply{Reply::JoinEnded{relay_ui::end_pending(std::move(pending))}};
        }
        return Reply{Reply::JoinEnded{relay_ui::end_pending(nullptr)}};
      });
      return;
    }
    case Phase::LookingUp: {
      // A link request that the lookup sent once no store matched is withdrawn as above; the
      // account's device of a store is only let go.
      auto lookup = std::make_shared<owner_check::TaskReceiver<std::expected<relay_ui::Resolved, std::string>>>(
          std::move(*join.lookup));
      relay_spawn_job({}, Job::EndJoin, std::nullopt, [lookup] { return Reply{Reply::JoinEnded{relay_end_resolving(*lookup)}}; });
      return;
    }
    case Phase::Waiting: {
      // Only the receiver is dropped. A poll still running holds its own share of the pending
      // join, so the withdrawal can start without waiting for it.
      join.poll.reset();
      relay_spawn_job({}, Job::EndJoin, std::nullopt, [pending = std::move(join.pending)]() mutable {
        return Reply{Reply::JoinEnded{relay_ui::end_pending(std::move(pending))}};
      });
      return;
    }
    case Phase::Downloading:
    case Phase::Departed:
    case Phase::UnverifiedHistory:
    case Phase::Downloaded:
      // Both resets are harmless where the field is empty: a question phase has neither a running
      // download nor a finished one.
      join.download.reset();
      join.downloaded.reset();
      relay_end_joined(std::move(join.joined));
      return;
    case Phase::Passphrase:
      relay_end_joined(std::move(join.joined));
      return;
    case Phase::Resolving:  // the store task's device is only let go
      return;
    case Phase::Adopting:
    case Phase::Enabling:
      // Putting it back lets relay_join_step go on to read the result.
      joining.join = std::move(join);  // the vault is being written: it cannot stop halfway
      return;
  }
}

// Gives up a joined device in the background. It accepts null, which happens when the join never
// got a device or has already passed it on.
void DesktopApp::relay_end_joined(std::shared_ptr<const srelay::JoinedDevice> joined) {
  // A device of an account store is the account's own device there, registered by the
  // account: a join given up leaves it in the store, so a later download still finds it.
  if (!joined || joined->signers()) return;
  relay_spawn_job({}, Job::EndJoin, std::nullopt, [joined = std::move(joined)]() mutable {
    return Reply{Reply::JoinEnded{relay_ui::end_joined(std::move(joined))}};
  });
}

// Starts the adoption of the downloaded copy under the typed passphrase. It does nothing unless a
// join for a new vault is in the Downloaded phase, so a second press during Adopting starts no
// second task.
void DesktopApp::relay_open_vault() {
  auto& joining = sync.joining;
  if (!joining.join) return;
  relay_ui::Join join = std::move(*joining.join);
  joining.join.reset();
  // Captures join by reference, so it returns the join as it stands at the call. Every path ends
  // with it, also the successful one, where it stores the running adoption.
  const auto put_back = [&] { joining.join = std::move(join); };
  if (join.vault || join.phase != Phase::Downloaded) return put_back();

  // The target and its folder are settled before the passphrase is taken from its field, so a
  // failure in either leaves what the user typed in place.
  auto target = new_vault_target("", std::string_view(join.name));
  if (!target) {
    set_err(target.error());
    return put_back();
  }
  if (auto folder = ui::start::ensure_private_folder(target->second); !folder) {
    set_err(folder.error());
    return put_back();
  }
  SecretText passphrase = ui::take_secret(start_fields.passphrase_input);
  if (ImGui::GetCurrentContext()) ui::forget_secret_field("vault-passphrase");
  if (passphrase.view().empty()) {
    joining.focus = true;
    set_err("Type the passphrase of the vault.");
    return put_back();
  }
  relay_ui::Adopted adopted;
  // The device and the download are shared, not moved. They come back inside the result, which
  // lets a wrong passphrase be corrected without downloading again.
  adopted.joined = join.joined;
  adopted.download = join.downloaded;
  // A fresh id for the sync state; relay_adopted later looks for the file "<state_id>.json" in the
  // state folder and keeps the same id in the sync link.
  adopted.state_id = vaults::new_id();
  adopted.name = target->first;
  adopted.path = target->second;
  adopted.passphrase = std::move(passphrase);
  auto work = [adopted = std::make_shared<relay_ui::Adopted>(std::move(adopted)),
               dir = tovrel::sync::state::folder(vaults.data_dir)] {
    return relay_ui::adopt(std::move(*adopted), dir);
  };
  join.adopt.emplace(owner_check::spawn<relay_ui::Adopted>(std::move(work), wake()));
  join.phase = Phase::Adopting;
  put_back();
}

// Runs back in the frame with the task's result. On success it opens the new file, lists it,
// stores its relay link and unlocks it, in that order, since the link needs the list entry's id.
// It returns a join only when the passphrase should be asked again.
std::optional<relay_ui::Join> DesktopApp::relay_adopted(relay_ui::Adopted adopted) {
  auto& joining = sync.joining;
  if (!adopted.result) {
    set_err(relay_ui::join_error(adopted.result.error()));
    if (adopted.result.error() == tovrel::sync::SyncError::vault(vault::VaultErrorKind::WrongKeyOrCorrupt)) {
      joining.focus = true;
      // Built anew from the result, with no vault id and in the Downloaded phase, which are the
      // two conditions relay_open_vault checks.
      relay_ui::Join again;
      again.relay = adopted.joined->url().origin;
      again.name = adopted.joined->team_name();
      again.phase = Phase::Downloaded;
      again.joined = std::move(adopted.joined);
      again.downloaded = std::move(adopted.download);
      return again;
    }
    // No other error can be mended by typing again, so the device is given up and the join ends.
    relay_end_joined(std::move(adopted.joined));
    return std::nullopt;
  }
  // A reference into adopted.joined: everything needed from the device must be read before that
  // pointer is reset below.
  const auto& joined = *adopted.joined;
  vaults::SyncLink link = vaults::SyncLink::make(adopted.state_id, {}, {});
  link.relay = vaults::RelayLink::make(joined.url().origin, joined.team_id(), joined.device_id());
  // A relay reached under a pin keeps it, or the next sync would check its certificate as a web site's.
  if (const auto& pin = joined.url().pin) link.relay->pin = codec::hex_encode(std::span<const std::uint8_t>(*pin));
  link.relay->alt = joined.url().other_origins();
  // A vault store of the hosted account: its sync state names the account's key.
  const fs::path state_path = tovrel::sync::state::folder(vaults.data_dir) / (adopted.state_id + ".json");
  if (auto state = tovrel::sync::state::read(state_path); state && *state && (*state)->store_key) {
    link.relay->connect = true;
  }
  // Kept apart because link is moved into the registry before the closing message needs this.
  const bool connect = link.relay->connect;
  adopted.joined.reset();
  adopted.download.reset();

  if (!apply(owner.session.open_file(adopted.path.string()), "The vault is open.")) return std::nullopt;
  reset_vault_state();
  end_waiting_runs();
  stop_companion();
  // Lists the file so that find_path can return the entry whose id the sync link is stored under.
  list_open_vault(adopted.name);
  const auto entry = vaults.registry->find_path(adopted.path);
  if (!entry) return std::nullopt;  // list_open_vault said why
  // A failure here does not stop the opening: the vault is still unlocked below, and the message
  // says how to get sync back.
  if (!vaults.registry->set_sync_link(entry->id, std::move(link))) {
    set_err("The vault is open, but Tovrel could not keep its relay link. Turn relay sync on again.");
  }
  (void)save_vault_list();
  (void)relay_of(entry->id);  // the relay map holds the new vault's relay object
  // The passphrase that the adoption accepted is used once more to unlock, so the user does not
  // type it twice, and is cleared right after.
  auto unlocked = owner.session.unlock_checked(adopted.passphrase.view(), false, 0, 2);
  adopted.passphrase.clear();
  std::string message = fmt::format("\u201c{}\u201d is on this computer. {} sync is on.", adopted.name,
                                    connect ? "Tovrel Connect" : "Relay");
  // After unlocking, the view moves to the credential list and a note from the first sync is put
  // behind the message. If unlocking failed, apply gets that result instead.
  if (unlocked) {
    place() = CredentialList{};
    if (auto note = sync_after_unlock()) message = fmt::format("{} {}", message, *note);
  }
  (void)apply(unlocked, message);
  if (questions_worker) questions_worker->wake();
  return std::nullopt;
}

// Made to be called on every frame: it returns what is known now and starts a listing if there is
// none. Empty means not known yet, an error holds a text to show, and a value is the list,
// possibly with no stores in it.
const std::optional<relay_ui::ConnectStores>& DesktopApp::relay_connect_stores() {
  if (sync.connect_listing) {
    auto polled = sync.connect_listing->poll();
    if (std::holds_alternative<Waiting>(polled)) {
      repaint_after(kListingRepaint);
      return sync.connect_stores;
    }
    // A failure is kept like a list, so it is shown steadily and not retried on each frame. Only
    // relay_connect_drop_stores clears it for another attempt.
    if (std::holds_alternative<Ended>(polled)) {
      sync.connect_stores = std::unexpected(std::string(kNoAnswer));
    } else {
      sync.connect_stores = std::move(std::get<1>(polled));
    }
    sync.connect_listing.reset();
    return sync.connect_stores;
  }
  if (sync.connect_stores || !connect_available()) return sync.connect_stores;
  // The stores that a relay object of this computer syncs already, by their sync state files.
  std::set<std::string> synced;
  {
    // The lock covers only the walk over the relay objects and ends with this block, before the
    // listing task starts.
    std::lock_guard lock(sync.relays->mutex);
    for (const auto& [id, relay] : sync.relays->relays) {
      auto state = tovrel::sync::state::read(relay.config().state_path);
      // Only a state with both a store key and a team id counts. A vault synced over a plain relay
      // link has no store key, so it hides no store from the list.
      if (state && *state && (*state)->store_key && (*state)->team_id) synced.insert(*(*state)->team_id);
    }
  }
  // The set is complete before the task starts and moves into it, so the task never touches the
  // relay map.
  auto work = [session = account->live.session, synced = std::move(synced)]() -> relay_ui::ConnectStores {
    std::optional<relay_ui::ConnectStores> listed;
    auto held = session->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      listed = openable_stores(a, synced);
      return true;
    });
    // This is the account that could not be used; an error of the listing itself sits inside
    // listed and is returned below.
    if (!held) return std::unexpected(held.error().text());
    return std::move(*listed);
  };
  sync.connect_listing.emplace(owner_check::spawn<relay_ui::ConnectStores>(std::move(work), wake()));
  repaint_after(kListingRepaint);
  return sync.connect_stores;
}

// With both fields empty, the next call of relay_connect_stores reads the account's stores afresh.
void DesktopApp::relay_connect_drop_stores() {
  sync.connect_stores.reset();
  sync.connect_listing.reset();  // a listing still running is let go; its answer is dropped
}

// Opens a store picked from the list as a new vault here, with no link and no other computer
// involved. A join that already exists wins, and the pick is then ignored.
void DesktopApp::relay_connect_use(const store::StoreView& picked) {
  auto& joining = sync.joining;
  sync.setup_error.reset();
  if (joining.join) return;
  if (!connect_available()) {
    sync.setup_error = std::string(kSignInFirst);
    return;
  }
  const auto session = account->live.session;
  const auto saved = session->account_state();
  // The store is copied into the task, because the list that picked may point into can be replaced
  // or dropped while the task runs.
  auto work = [session, picked]() -> Resolved {
    std::optional<Resolved> resolved;
    auto held = session->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      connect::StoreAccount hosted(a);
      auto joined = store::joined_from_store(hosted, picked);
      if (joined) resolved.emplace(std::move(*joined));
      else resolved.emplace(std::unexpected(joined.error().text()));
      return true;
    });
    if (!held) return std::unexpected(held.error().text());
    return std::move(*resolved);
  };
  // No vault id is set, so the Resolving step always goes on to a download. The name shown at
  // first is the listing's.
  relay_ui::Join join;
  if (saved) join.relay = saved->origin;
  join.name = picked.name;
  join.phase = Phase::Resolving;
  join.resolve.emplace(owner_check::spawn<Resolved>(std::move(work), wake()));
  joining.join = std::move(join);
}

}  // namespace tovrel::desktop

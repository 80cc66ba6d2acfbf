// Relay sync through the hosted account's own vault stores: the window turns sync on
// through the account's store, hands the account's signer and signer policy to every relay
// sync, and gives the sync thread the account's device registration and the check whether
// a recovery deleted a vault's store.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "common/codec.hpp"
#include "connect/store_account.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/state.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
namespace relay_store = tovrel::sync::relay::connect;
using relay_ui::Job;
using relay_ui::Reply;
using tovrel::sync::RelaySync;
using tovrel::sync::SyncError;

namespace {

// Whether the vault's sync state says that it syncs through an account store.
bool in_account_store(const RelaySync& relay) {
  auto state = tovrel::sync::state::read(relay.config().state_path);
  return state && *state && (*state)->store_key;
}

// The turn-on task: the account makes (or finds) the vault's store, the vault takes its
// seat there and the account's other devices are opened to the store.
std::unique_ptr<relay_ui::TurnedOn> enable_connect(RelaySync staged,
                                                   std::shared_ptr<connect::session::AccountSession> session,
                                                   vault::SharedVaultSlot slot, std::string name,
                                                   std::optional<relay_ui::LinkMark> link) {
  auto out = std::make_unique<relay_ui::TurnedOn>(staged);
  out->name = name;
  out->link = std::move(link);
  const tovrel::sync::VaultSync target(staged);
  std::optional<relay_store::StoreResult<relay_store::ConnectEnableReport>> result;
  auto held = session->with_account<bool>([&](connect::account::ConnectAccount& account) -> connect::ConnectResult<bool> {
    connect::StoreAccount hosted(account);
    result = staged.enable_on_connect_shared(slot, sync_worker::same_vault_check(target), hosted, name);
    return true;
  });
  const SyncError relay_error = SyncError::relay(tovrel::sync::RelayRefusal::Error);
  if (!held) {
    out->result = tovrel::sync::fail(relay_error);
    out->explanation = held.error().text();
    return out;
  }
  if (!*result) {
    const auto& error = result->error();
    out->result = tovrel::sync::fail(error.sync_error().value_or(relay_error));
    if (!error.sync_error()) out->explanation = error.text();
    return out;
  }
  const auto& on = **result;
  relay_ui::RelayEnableReport report{std::nullopt, false,
                                     relay_ui::LinkFields{on.relay_url, on.store_team_id, on.store_device_id, {}, {}}};
  // The first round runs here, as a join's does, so that the turn-on can say whether it merged
  // a copy that another computer put into the store. A failed round leaves sync on: the sync rows
  // show what the next rounds meet.
  if (auto round = target.sync_shared(*slot, sync_worker::same_vault_check(target)); round && round->merge) {
    const auto head = staged.served_head();
    report.other_mac_merged = head && head->device_id != on.store_device_id;
    report.merge = std::move(round->merge);
  }
  out->result = std::move(report);
  return out;
}

// Rounds that stop for the account's device list wait for it to be read again.
bool waits_for_account(const sync_worker::UiStatus& status) {
  if (status.is<sync_worker::UiStatus::Damaged>()) return true;
  const auto* problem = std::get_if<sync_worker::UiStatus::Problem>(&status.value);
  if (!problem) return false;
  using tovrel::sync::SyncErrorKind;
  for (const auto kind :
       {SyncErrorKind::RemovedFromRelay, SyncErrorKind::WaitsForAccountDevice, SyncErrorKind::ChecksDeviceList}) {
    if (problem->text == SyncError(kind).text()) return true;
  }
  return false;
}

// The account view is read at least this often while a vault waits on it.
constexpr auto kWaitingRefresh = std::chrono::seconds(60);

}  // namespace

bool DesktopApp::connect_available() const { return sync.on && account && account->live.session->is_open(); }

std::optional<std::string> DesktopApp::relay_enable_connect(const std::string& id) {
  auto entry = relay_target(id);
  if (!entry) return entry.error();
  if (!connect_available()) return connect::ConnectError(connect::ConnectErrorKind::SignedOut).text();
  const auto session = account->live.session;
  const auto saved = session->account_state();
  if (!saved) return connect::ConnectError(connect::ConnectErrorKind::NoAccount).text();
  auto url = tovrel::sync::relay_http::RelayUrl::parse(saved->origin);
  if (!url) return relay_ui::sentence(url.error().text());
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) return std::nullopt;

  RelaySync staged(relay_config(vaults.data_dir, entry->path, url->origin, {}, std::nullopt,
                                id + std::string(kStagedSuffix)));
  (void)tovrel::sync::state::remove(staged.config().state_path);  // no state of an earlier attempt survives
  auto work = [staged, session, slot = owner.session.slot(), vault_name = entry->name,
               link = mark_of(vaults.registry->sync_link(id))]() mutable {
    return Reply{enable_connect(staged, session, slot, vault_name, std::move(link))};
  };
  relay_spawn_job(id, Job::Enable, staged, std::move(work));
  set_note(fmt::format("Tovrel turns on sync of \u201c{}\u201d through Tovrel Connect\u2026", entry->name));
  return std::nullopt;
}

void DesktopApp::relay_take_list() {
  if (!account || !account->live.account) return;
  // Once per view the account screen fetched.
  const auto& snapshot = *account->live.account;
  if (sync.names_fetched == snapshot.started) return;
  sync.names_fetched = snapshot.started;
  for (const auto& device : snapshot.view.devices) {
    auto key = codec::base64url_decode_strict(device.public_key);
    if (key && !device.name.empty()) sync.device_names.insert_or_assign(std::move(*key), device.name);
  }
  // Only a list that verified says which devices the account has.
  if (!snapshot.view.verified || snapshot.view.device_list.empty()) return;
  // The newest entry's version: a verified list runs without gaps from its root.
  const std::uint64_t version = snapshot.view.device_list.back().version;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sync.relays->mutex);
    for (const auto& [id, relay] : sync.relays->relays) ids.push_back(id);
  }
  // A vault shared with other accounts waits for their lists too, which the sharing screen's
  // check reads; the account's own list says nothing about those devices.
  for (const auto& id : ids) {
    if (share_reads_lists(id)) continue;
    if (auto relay = relay_of(id)) relay->note_device_list(snapshot.started);
  }
  // A join that met a signer no list names waits for this list as a synced vault does.
  if (sync.joining.join && sync.joining.join->joined) sync.joining.join->joined->note_device_list(snapshot.started);
  if (std::exchange(sync.list_version, version) == version) return;
  const std::string checking = SyncError(tovrel::sync::SyncErrorKind::ChecksDeviceList).text();
  std::vector<std::string> waiting;
  for (const auto& [id, status] : sync.statuses) {
    const auto* problem = std::get_if<sync_worker::UiStatus::Problem>(&status.value);
    if (problem && problem->text == checking) waiting.push_back(id);
  }
  for (const auto& id : waiting) relay_sync_now(id);
}

void DesktopApp::relay_hand_over() {
  auto key = account ? account->live.session->signer() : nullptr;
  const auto* held = dynamic_cast<const connect::RelaySigner*>(sync.account_signer.get());
  const bool remade = key && (!held || held->key() != key);
  if (!key) {
    sync.account_signer.reset();
  } else if (remade) {
    sync.account_signer = std::make_shared<const connect::RelaySigner>(key);
  }
  // The newest verified view's policy; until one is published, the one the saved state gives.
  std::optional<tovrel::sync::relay::SignerPolicy> policy;
  if (key && account->live.signers) {
    policy = account->live.signers->first;
  } else if (key) {
    policy = sync.account_policy;
    if (!policy || remade) {
      if (auto saved = account->live.session->account_state()) policy = connect::account::signer_policy(*saved);
    }
  }
  const bool policy_changed = policy != sync.account_policy;
  sync.account_policy = policy;
  {
    std::lock_guard lock(sync.relays->mutex);
    for (auto& [id, relay] : sync.relays->relays) {
      if (!policy_changed && relay.account_signer() == sync.account_signer) continue;
      relay.set_account_signers(policy);  // the policy first: a signer never meets an empty slot
      relay.set_account_signer(sync.account_signer);
    }
  }
  // A join of an account store checks its download's signers against the same policy.
  if (const auto& join = sync.joining.join; join && join->joined && sync.account_signer) {
    if (const auto& slot = join->joined->signers(); slot && policy) slot->set(*policy);
  }
  // After the policy: a round that the new list starts checks against it.
  relay_take_list();
  if (!account) return;
  auto& refreshed = account->live.refreshed_at;
  if (!refreshed || std::chrono::steady_clock::now() - *refreshed < kWaitingRefresh) return;
  for (const auto& [id, status] : sync.statuses) {
    if (!waits_for_account(status)) continue;
    refreshed.reset();
    return;
  }
}

void DesktopApp::relay_share_connect() {
  relay_hand_over();
  if (!sync.account_signer || !account) return;
  const auto id = vaults.current;
  if (!id || !vaults.registry->find(*id) || !sync_vault_unlocked(*id)) return;
  relay_register_account_devices(*id);
  // A vault that stopped for want of the account syncs as soon as the account's signer is here,
  // not at the sync thread's next round.
  const auto status = sync.statuses.find(*id);
  if (status == sync.statuses.end()) return;
  const auto* stopped = std::get_if<sync_worker::UiStatus::Account>(&status->second.value);
  if (stopped && stopped->state.kind == sync_worker::AccountState::Kind::SignedOut) relay_sync_now(*id);
}

void DesktopApp::relay_register_account_devices(const std::string& id) {
  if (!account->live.session->is_open() || relay_busy(id, Job::ShareConnect)) return;
  auto relay = relay_of(id);
  if (!relay || !relay->uses_account_key()) return;
  relay_spawn_job(id, Job::ShareConnect, std::nullopt, [relay = std::move(*relay), session = account->live.session] {
    std::vector<std::string> registered;
    (void)session->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      connect::StoreAccount hosted(a);
      if (auto done = relay.register_account_devices(hosted)) registered = std::move(done->added);
      return true;
    });
    return Reply{Reply::SharedConnect{std::move(registered)}};
  });
}

void DesktopApp::install_account_sync() {
  if (!account) return;
  auto session = account->live.session;
  auto& shared = *sync.worker.shared();
  std::lock_guard lock(shared.account_mutex);
  shared.account.register_devices = [session](const RelaySync& relay) -> bool {
    if (!in_account_store(relay)) return true;  // a team relay: its devices join by links
    if (!session->is_open()) return false;
    auto done = session->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      connect::StoreAccount hosted(a);
      (void)relay.register_account_devices(hosted);  // a failure is tried again next time
      return true;
    });
    return done.has_value();
  };
  shared.account.store_deleted = [session](const RelaySync& relay) -> bool {
    auto state = tovrel::sync::state::read(relay.config().state_path);
    if (!state || !*state || !(*state)->store_key) return false;
    auto saved = session->account_state();
    if (!saved) return false;
    std::optional<std::string> sharer;
    if ((*state)->team_id) sharer = connect::reset_sharer(*saved, *(*state)->team_id);
    return relay_store::store_deleted(connect::account_facts(*saved), **state, sharer).has_value();
  };
}

}  // namespace tovrel::desktop

// The app's side of the sharing screen: made with the account screen, reset with it when the
// vault locks or the app stops (a task still running keeps its old slots until it ends), and
// what the screen reads and changes of the listed vaults that sync with account stores.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "sync/state.hpp"

namespace tovrel::desktop {

namespace {

using sync_worker::UiStatus;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;

bool problem_is(const UiStatus& status, SyncErrorKind kind) {
  const auto* problem = std::get_if<UiStatus::Problem>(&status.value);
  return problem && problem->text == SyncError(kind).text();
}

// A round stopped at a change by a device that this computer cannot verify yet.
bool unverified_change(const UiStatus& status) {
  return status.is<UiStatus::Damaged>() || problem_is(status, SyncErrorKind::ChecksDeviceList) ||
         problem_is(status, SyncErrorKind::UnknownSigner);
}

}  // namespace

std::optional<DesktopApp::VaultStore> DesktopApp::vault_store(std::string_view id) {
  auto relay = relay_of(id);
  if (!relay) return std::nullopt;
  const auto& path = relay->config().state_path;
  // The state is replaced by a rename: a new inode, or at least a new change time.
  std::array<std::int64_t, 4> stamp{};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    stamp = {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
             static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  }
  auto found = vault_stores_read.find(id);
  if (found != vault_stores_read.end() && found->second.path == path && found->second.stamp == stamp &&
      stamp != std::array<std::int64_t, 4>{}) {
    return found->second.store;
  }
  std::optional<VaultStore> store;
  auto state = tovrel::sync::state::read(path);
  // Only a state that names an account store: a team relay's vault has no store key.
  if (state && *state && (*state)->team_id && (*state)->store_key) {
    store = VaultStore{*(*state)->team_id, (*state)->store_account.value_or(std::string())};
  }
  vault_stores_read.insert_or_assign(std::string(id), VaultStoreRead{path, stamp, store});
  return store;
}

std::optional<std::string> DesktopApp::store_team(std::string_view id) {
  auto store = vault_store(id);
  if (!store) return std::nullopt;
  return std::move(store->team_id);
}

bool DesktopApp::share_reads_lists(std::string_view id) {
  const auto team = store_team(id);
  if (!team) return false;
  if (shared_store(id)) return true;
  auto relay = relay_of(id);
  return relay && relay->shares_between_accounts(*team);
}

const tovrel::connect::share::StoreStatus* DesktopApp::shared_store(std::string_view id) {
  if (!sharing || !sharing->status) return nullptr;
  const auto team = store_team(id);
  if (!team) return nullptr;
  for (const auto& store : sharing->status->stores)
    if (store.team_id == *team) return &store;
  return nullptr;
}

std::optional<std::string> DesktopApp::share_sync_line(std::string_view id, const UiStatus& status) {
  if (!shared_store(id)) return std::nullopt;
  if (unverified_change(status)) {
    auto relay = relay_of(id);
    auto head = relay ? relay->unlisted_head() : std::nullopt;
    const auto team = store_team(id);
    if (!head || !team || !sharing->head_checks.checking(*team, *head, std::chrono::steady_clock::now())) {
      return std::nullopt;
    }
    return std::string(ui::connect::share::kCheckingSharers);
  }
  if (!problem_is(status, SyncErrorKind::WaitsForAccountDevice)) return std::nullopt;
  return "Waiting for a device that shares this vault";
}

void DesktopApp::share_lists_read(const std::string& vault_id, std::chrono::steady_clock::time_point at) {
  if (auto relay = relay_of(vault_id)) relay->note_device_list(at);
}

std::optional<std::string> DesktopApp::share_unverified_line(std::string_view id, const UiStatus& status) {
  if (!unverified_change(status)) return std::nullopt;
  const auto* store = shared_store(id);
  if (!store || store->unverified.empty()) return std::nullopt;
  std::string names;
  for (const auto& who : store->unverified) {
    if (!names.empty()) names += ", ";
    names += sharing->status->name_of(who);
  }
  return fmt::format("The devices of {} could not be verified on this computer. Their changes are not taken.", names);
}

void DesktopApp::start_sharing_screen() { sharing = std::make_unique<ui::connect::share::ShareUi>(); }

void DesktopApp::reset_sharing_screen() {
  if (sharing) sharing->reset();
}

std::vector<ui::connect::share::StoreVault> DesktopApp::share_store_vaults() {
  std::vector<ui::connect::share::StoreVault> out;
  for (const auto& entry : vaults.registry->entries()) {
    auto relay = relay_of(entry.id);
    auto store = vault_store(entry.id);
    if (!relay || !store) continue;
    out.push_back({entry.id, entry.name, std::move(store->team_id), std::move(store->account),
                   relay->uses_account_key(), sync_status_of(entry.id), relay->unlisted_head()});
  }
  return out;
}

void DesktopApp::share_sync_off(const std::string& vault_id) { (void)sync_disable(vault_id); }

}  // namespace tovrel::desktop

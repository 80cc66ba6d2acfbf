// Getting the copy of a store that this account joined onto this computer: a task on the opened
// account makes this computer's device of the store (the store must list it), the join's download
// task fetches the relay copy, and once it is here the vault is left for the relay's open
// screen, which takes the passphrase of the shared copy and opens it as a new vault that
// syncs through the store.
#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "connect/store_account.hpp"
#include "desktop/ui/sync_screens/open_screen.hpp"
#include "sync/relay_client/account_store.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
namespace store = tovrel::sync::relay::connect;
using owner_check::Ended;
using owner_check::Waiting;
using Resolved = std::expected<tovrel::sync::relay::JoinedDevice, std::string>;

namespace {

using namespace std::chrono_literals;

constexpr auto kResolvePoll = 200ms;

store::StoreView store_view(const connect::client::VaultStoreView& v) {
  store::StoreView out{v.team_id, v.vault_id, v.name, v.account_id, v.shared, {}};
  for (const auto& d : v.devices) out.devices.push_back({d.store_device_id, d.device_id, d.account_id});
  return out;
}

Resolved resolve(connect::session::AccountSession& session, const store::StoreView& view) {
  std::optional<Resolved> out;
  auto held = session.with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
    connect::StoreAccount hosted(a);
    auto joined = store::joined_from_store(hosted, view);
    if (joined) out.emplace(std::move(*joined));
    else out.emplace(std::unexpected(joined.error().text()));
    return true;
  });
  if (!held) return std::unexpected(held.error().text());
  if (!out) return std::unexpected(connect::ConnectError(connect::ConnectErrorKind::LocalFailure).text());
  return std::move(*out);
}

}  // namespace

void DesktopApp::relay_connect_use(const connect::client::VaultStoreView& view) {
  sync.setup_error.reset();
  if (sync.joining.join || store_resolve) return;  // one join at a time
  if (!account || !account->live.session->is_open()) {
    sync.setup_error = std::string(kSignInFirst);
    set_err(kSignInFirst);
    return;
  }
  auto work = [session = account->live.session, view = store_view(view)] { return resolve(*session, view); };
  store_resolve.emplace(owner_check::spawn<Resolved>(std::move(work), wake()));
  store_download = true;
}

void DesktopApp::relay_connect_step() {
  if (store_resolve) {
    auto polled = store_resolve->poll();
    if (std::holds_alternative<Waiting>(polled)) {
      repaint_after(kResolvePoll);
      return;
    }
    store_resolve.reset();
    if (std::holds_alternative<Ended>(polled)) {
      store_download = false;
      set_err(kNoAnswer);
      return;
    }
    auto& resolved = std::get<1>(polled);
    if (!resolved) {
      store_download = false;
      set_err(resolved.error());
      return;
    }
    relay_take_join_names();
    relay_ui::Join join;
    join.joined = std::make_shared<const tovrel::sync::relay::JoinedDevice>(std::move(*resolved));
    join.relay = join.joined->url().origin;
    join.name = join.joined->team_name();
    relay_join_download(join);
    sync.joining.join = std::move(join);
    return;
  }
  if (!store_download) return;
  if (!sync.joining.join) {
    // The download ended without a copy: the join said why.
    store_download = false;
    if (sync.setup_error) set_err(*sync.setup_error);
    return;
  }
  relay_join_step();
  if (sync.joining.join && sync.joining.join->phase == relay_ui::Phase::Downloaded) {
    store_download = false;
    leave_vault();
    ui::sync::follow_join(*this);
  } else if (sync.joining.join) {
    repaint_after(kResolvePoll);
  }
}

std::optional<std::pair<std::string, relay_ui::JoinView>> DesktopApp::store_question() const {
  const auto& join = sync.joining.join;
  if (!store_download || !join || !join->joined) return std::nullopt;
  auto view = relay_ui::join_view(join, std::nullopt);
  using Kind = relay_ui::JoinView::Kind;
  if (!view || (view->kind != Kind::Departed && view->kind != Kind::UnverifiedHistory)) return std::nullopt;
  return std::pair(join->joined->team_id(), std::move(*view));
}

void DesktopApp::relay_connect_cancel() {
  if (store_download) relay_join_cancel();
}

}  // namespace tovrel::desktop

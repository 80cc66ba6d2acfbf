/*
 * Derives what the account section draws in one frame from the live screen model and changes
 * nothing in that model. The build first settles the lock, busy and message facts, then picks one
 * shown state: the account file decides whether there is an account at all, and only then does the
 * session's state count. For an open session with a loaded account, the service's view is merged
 * with this computer's account file, which tells which device is this one and which recovery key
 * it last knew. The status line is then read off the chosen state alone.
 */
#include "desktop/ui/connect_screens/view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/kit/time_words.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

using cx::session::SessionState;
using Kind = SessionState::Kind;

// The empty check matters when there is no account file: `own` is then empty, and a device with an
// empty id would otherwise be marked as this computer.
Device device_of(const cx::client::DeviceView& d, std::string_view own) {
  return Device{d.last_seen_at, d.device_id, d.listed_name.value_or(d.name), d.platform, d.fingerprint,
                d.created_at,   d.device_id == own && !own.empty(), d.verified};
}

std::optional<Group> group_of(const cx::client::GroupView& g, const std::optional<cx::client::GroupDetail>& detail) {
  Group out{g.group_id, g.kind, g.role, g.state, "The organizer", {}};
  // The detail is held apart from the account view, so it can be absent or belong to another
  // group. Its names are used only when the ids agree; otherwise the group keeps the fallback
  // organizer and an empty member list.
  if (!detail || detail->group_id != g.group_id) return out;
  out.members.reserve(detail->members.size());
  for (const auto& m : detail->members) {
    out.members.push_back(Member{m.joined_at, m.account_id, m.name, m.role, m.state});
    if (m.account_id == detail->owner_account) out.organizer = m.name;
  }
  return out;
}

// The sentence and id of a recovery-code change that this computer has not acknowledged.
std::optional<std::pair<std::string, std::string>> unseen_change(const cx::client::AccountView& view,
                                                                 const std::optional<cx::account::AccountState>& state) {
  // Without a key on both sides there is nothing to compare, and while a recovery is pending here
  // a differing key is not reported as a change made elsewhere.
  if (!view.recovery_key || !state || state->recovery_pending) return std::nullopt;
  if (state->recovery_key == view.recovery_key) return std::nullopt;
  std::optional<std::string_view> by;
  // `by` stays empty when the device that made the change is no longer listed. It points into
  // `view.devices`, so it must be used before the view goes away.
  if (view.recovery_rotated_by)
    for (const auto& d : view.devices)
      if (d.device_id == *view.recovery_rotated_by) by = d.listed_name ? *d.listed_name : d.name;
  return std::pair(recovery_changed(by, view.recovery_rotated_at), *view.recovery_key);
}

}  // namespace

Account account_of(const cx::client::AccountView& view, const std::optional<cx::client::GroupDetail>& detail,
                   const std::optional<cx::account::AccountState>& state,
                   std::optional<std::optional<std::uint64_t>> recovery_notice) {
  Account out;
  out.recovery_notice = recovery_notice;
  out.account_id = view.account_id;
  out.name = view.name;
  out.email = view.email;
  const std::string_view own = state ? std::string_view(state->device_id) : std::string_view();
  out.devices.reserve(view.devices.size());
  for (const auto& d : view.devices) out.devices.push_back(device_of(d, own));
  // Stable, so only this computer moves.
  std::stable_partition(out.devices.begin(), out.devices.end(), [](const Device& d) { return d.this_mac; });
  if (view.group) out.group = group_of(*view.group, detail);
  out.recovery_change = unseen_change(view, state);
  out.list_verified = view.verified;
  // The margin is added to the size rather than subtracted from the capacity. With 801 entries 801
  // + 21 = 822 gives no warning; with 802 the sum is 823 and it warns.
  out.list_nearly_full = view.verified && view.device_list.size() + kListWarnLeft > kListCapacity;
  out.recovery_unseen = state && state->recovery_unseen;
  return out;
}

std::string ConnectView::status_line() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // The last branch is reached by `Account` alone. A new alternative of `Shown::Value`
        // without a `name` will not compile until it gets its own branch.
        if constexpr (std::is_same_v<S, Shown::NotOnConnect>) return "Not on Connect";
        else if constexpr (std::is_same_v<S, Shown::SignedOut> || std::is_same_v<S, Shown::Asking>) return "Signed out";
        else if constexpr (std::is_same_v<S, Shown::Unreachable>) return "Connect unreachable";
        else if constexpr (std::is_same_v<S, Shown::Removed>) return "Removed from the account";
        else if constexpr (std::is_same_v<S, Shown::Rejoin>) return "Join the account again";
        else return fmt::format("Signed in as {}", s.name);
      },
      shown.value);
}

std::string day(std::uint64_t unix_seconds) { return kit::day_month_year(unix_seconds); }

ConnectView view(AppHost& app) {
  Screen& s = live::screen(app);
  live::Live& l = s.live;
  ConnectView v;
  v.now = app.unix_now();
  v.locked = !app.session().epoch();
  v.busy = !l.idle();
  // The message is held back while a sheet is open. A message line takes precedence over the note
  // about an unreadable account file.
  if (!s.sheet) v.message = l.message_line ? l.message_line : l.unreadable_file();
  const auto& state = l.state();
  if (!state) {
    if (l.session->has_old_account_file()) v.shown.value = Shown::Rejoin{};
    else v.shown.value = Shown::NotOnConnect{};
    return v;
  }
  const std::string device = given_computer_name(app);
  const SessionState session = l.session->state();
  switch (session.kind) {
    case Kind::Opening:
      if (v.locked) v.shown.value = Shown::SignedOut{device, state->name};
      else v.shown.value = Shown::Asking{};
      break;
    case Kind::Open:
      // A loaded account wins over a refresh failure, so a failed refresh does not blank the
      // section. Without one, the failure shows only when no task runs; during a retry the section
      // goes back to `Asking`.
      if (l.account)
        v.shown.value = account_of(l.account->view, l.account->group, state, l.recovery_marker);
      else if (l.refresh_failure && l.idle())
        v.shown.value = Shown::Unreachable{device, state->name, l.refresh_failure->first.text()};
      else v.shown.value = Shown::Asking{};
      break;
    case Kind::Lost:
      v.shown.value = Shown::Removed{device, state->name,
                                     session.error ? live::removed_note(*session.error) : std::string()};
      break;
    case Kind::Closed:
    case Kind::Failed: v.shown.value = Shown::SignedOut{device, state->name}; break;
  }
  return v;
}

}  // namespace tovrel::desktop::ui::connect

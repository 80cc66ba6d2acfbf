// The sharing screen's frame step, its buttons and sheet answers, and the tasks that run
// each sharing step on the opened account.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "common/codec.hpp"
#include "desktop/ui/connect_screens/sharing_host.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "sync/sync_error.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::connect::share {
namespace {

namespace auth = broker::approvals::owner_auth;
using cx::ConnectErrorKind;
using cx::account::ConnectAccount;
using std::chrono::steady_clock;
using Body = std::function<Outcome(ConnectAccount&)>;

constexpr std::string_view kExpired = "The code expired. Nothing was signed. Make a new code.";
constexpr std::string_view kMismatch = "The code does not match the account that answered.";
constexpr std::string_view kDismissed = "Nothing was signed. Make a new code and compare the words again.";

std::string text_of(const cx::ConnectError& error) { return error.text(); }

// The account's own id, as the account screen last read its file.
std::string own_id(AppHost& app) {
  // An empty result stands for no account screen or a file not read yet; account_stores then
  // returns no stores rather than matching on an empty id.
  Screen* account = app.account_screen();
  if (!account) return {};
  const auto& state = account->live.state();
  return state ? state->account_id : std::string();
}

// Runs `body` on the opened account; a failure to hold it is the body's own outcome kind.
template <class Make>
Outcome on_account(cx::session::AccountSession& session, const Body& body, Make failed) {
  // The body's own errors travel inside its Outcome, so the callback reports success either way. A
  // slot that is still empty afterwards means that the body did not run.
  std::optional<Outcome> slot;
  auto ran = session.with_account<std::monostate>([&](ConnectAccount& account) -> cx::ConnectResult<std::monostate> {
    slot = body(account);
    return std::monostate{};
  });
  if (slot) return std::move(*slot);
  return failed(ran ? cx::ConnectError(ConnectErrorKind::LocalFailure) : ran.error());
}

// Starts the one background task of the sharing screen and clears the error line of the step
// before it. The job gets its own copy of the session handle and of its inputs, and shares nothing
// with ShareUi but the slots, since ShareUi belongs to the GUI thread.
void spawn(AppHost& app, Body body) {
  ShareUi& s = screen(app);
  s.error.reset();
  auto session = live::screen(app).live.session;
  s.task = owner_check::spawn<Outcome>(
      [session, body = std::move(body)] {
        // A failure to hold the account comes back as a failed Refreshed, whatever job was asked
        // for, and apply then shows its error.
        return on_account(*session, body, [](cx::ConnectError e) {
          return Outcome{Outcome::Refreshed{std::unexpected(e), std::nullopt}};
        });
      },
      app.any_thread_waker());
}

std::vector<std::string> local_ids(const std::map<std::string, std::string>& local) {
  std::vector<std::string> out;
  for (const auto& [id, name] : local) out.push_back(id);
  return out;
}

std::vector<StoreVault> store_vaults(AppHost& app) {
  ShareHost* host = app.share_host();
  return host ? host->share_store_vaults() : std::vector<StoreVault>{};
}

// Lists the owner actions that this screen may put before the owner. ask turns away the others, so
// a new sharing action must be added here as well.
bool sharing_action(const OwnerAction& action) {
  return action.is<auth::act::ShareVault>() || action.is<auth::act::AcceptShares>() ||
         action.is<auth::act::VerifyResetAccount>() || action.is<auth::act::JoinShare>() ||
         action.is<auth::act::EndShare>() || action.is<auth::act::RecountShares>();
}

void ask(AppHost& app, Guard guard, OwnerAction action) {
  ShareUi& s = screen(app);
  if (!sharing_action(action)) {
    s.guard.reset();
    s.error = std::string(kNoOutcome);
    return;
  }
  // The guard remembers what to run, and the proof arrives later through the account screen.
  // guarded_step joins the two.
  s.guard = std::move(guard);
  // A proof left from an earlier check is dropped before the new question. Otherwise guarded_step
  // would find it and run this step before the owner has answered.
  if (Screen* account = app.account_screen()) account->proof.reset();
  std::string text = fmt::format("Tovrel Connect: {}.", auth::reason(action));
  app.prepare_owner(owner_check::OwnerRequest(owner_check::req::AccountStep{std::move(text), std::move(action)}),
                    true);
}

// ---- the tasks ----

Body refresh_job(std::vector<std::string> held, std::vector<std::string> candidates) {
  return [held, candidates](ConnectAccount& a) {
    auto status = a.refresh_shares_with(held, candidates);
    std::optional<std::vector<cx::client::VaultStoreView>> stores;
    // The stores are copied out before status is moved into the outcome. After a failed read they
    // stay empty, and apply_to then keeps the list it had.
    if (status) stores = status->vault_stores;
    return Outcome{Outcome::Refreshed{std::move(status), std::move(stores)}};
  };
}

// Makes the same call as refresh_job but returns no store list: it is the extra read for waiting
// vaults, and s.stores stays as the last refresh left it.
Body check_job(std::vector<std::string> held, std::vector<std::string> candidates) {
  return [held, candidates](ConnectAccount& a) {
    return Outcome{Outcome::Checked{a.refresh_shares_with(held, candidates)}};
  };
}

// Takes one of two ways. A peer that needs no code gives back an owner action, which leads to
// ShareAgain; one that needs a code gets a link, which goes into the slot and comes back as an
// empty optional. apply tells the two apart by that optional.
Body start_job(std::string peer, std::string store, cs::ShareNames names, LinkSlot slot) {
  return [=](ConnectAccount& a) -> Outcome {
    auto needs = a.needs_share_code(peer);
    if (!needs) return {Outcome::Started{std::unexpected(needs.error())}};
    if (!*needs) {
      auto action = a.share_again_action(store, peer, names);
      if (!action) return {Outcome::Started{std::unexpected(action.error())}};
      return {Outcome::Started{std::optional<OwnerAction>(std::move(*action))}};
    }
    auto link = a.start_share(peer, store);
    if (!link) return {Outcome::Started{std::unexpected(link.error())}};
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(*link);
    return {Outcome::Started{std::optional<OwnerAction>()}};
  };
}

// Polls the link for people who answered it and pairs each request with the action the owner must
// approve. An empty slot means that the link is gone and gives an empty list, which apply takes as
// no news. The lock is held across the service calls, so the window side must not block on it.
Body requests_job(LinkSlot slot, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome {
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return {Outcome::Requests{std::vector<std::pair<cs::ShareRequest, OwnerAction>>{}}};
    auto requests = a.share_requests(*slot->value);
    if (!requests) return {Outcome::Requests{std::unexpected(requests.error())}};
    std::vector<std::pair<cs::ShareRequest, OwnerAction>> out;
    for (auto& request : *requests) {
      auto action = a.share_action(*slot->value, request, names);
      if (!action) return {Outcome::Requests{std::unexpected(action.error())}};
      out.emplace_back(std::move(request), std::move(*action));
    }
    return {Outcome::Requests{std::move(out)}};
  };
}

// Needs the link that the request answered. If the slot was emptied meanwhile, nothing is
// confirmed and the outcome is a Conflict.
Body confirm_job(cs::ShareRequest request, cs::ShareNames names, auth::OwnerProof proof, VaultEpoch epoch,
                 LinkSlot slot) {
  return [=](ConnectAccount& a) -> Outcome {
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return {Outcome::Confirmed{std::unexpected(cx::ConnectError(ConnectErrorKind::Conflict))}};
    auto confirmed = a.confirm_share(*slot->value, request, names, proof, epoch);
    if (!confirmed) return {Outcome::Confirmed{std::unexpected(confirmed.error())}};
    return {Outcome::Confirmed{{}}};
  };
}

Body share_again_job(std::string store, std::string peer, cs::ShareNames names, auth::OwnerProof proof,
                     VaultEpoch epoch) {
  return [=](ConnectAccount& a) -> Outcome {
    auto shared = a.share_again(store, peer, names, proof, epoch);
    if (!shared) return {Outcome::Confirmed{std::unexpected(shared.error())}};
    return {Outcome::Confirmed{{}}};
  };
}

Body refuse_job(std::vector<cs::ShareRequest> requests, std::uint64_t number) {
  return [=](ConnectAccount& a) -> Outcome {
    for (const auto& request : requests)
      if (request.join_id == number) (void)a.refuse_share_request(request);
    return {Outcome::Dismissed{}};
  };
}

// The pasted code is wiped when the task ends.
Body read_code_job(std::shared_ptr<SecretText> code, JoinSlot slot, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome {
    auto join = a.accept_code(code->view());
    if (!join) return {Outcome::CodeRead{std::unexpected(join.error())}};
    auto own = a.own_shares();
    if (!own) return {Outcome::CodeRead{std::unexpected(own.error())}};
    OwnerAction action = a.accept_action_on(*own, *join, names);
    // Built before join is moved into the slot below, because it takes the label, device name and
    // safety words from it.
    ShareSheet::Compare shown{cs::label(join->list_name, join->name), join->device_name, join->safety_words};
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(*join);
    return {Outcome::CodeRead{std::pair{std::move(shown), std::move(action)}}};
  };
}

Body accept_job(JoinSlot slot, cs::ShareNames names, auth::OwnerProof proof, VaultEpoch epoch) {
  return [=](ConnectAccount& a) -> Outcome {
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return {Outcome::Accepted{std::unexpected(cx::ConnectError(ConnectErrorKind::Conflict))}};
    return {Outcome::Accepted{a.accept_share(*slot->value, names, proof, epoch)}};
  };
}

Body cancel_job(JoinSlot slot) {
  return [=](ConnectAccount& a) -> Outcome {
    std::optional<cs::SharePeerJoin> join;
    {
      std::lock_guard lock(slot->mutex);
      join = std::move(slot->value);
      // Moving from an optional leaves it holding a moved-from value, so the reset is what makes
      // the slot read as empty to a later accept_job.
      slot->value.reset();
    }
    // The join is out of the slot by now and the lock released, so the window can reach the slot
    // while the service is told. The result is dropped.
    if (join) (void)a.cancel_share_answer(std::move(*join));
    return {Outcome::Dismissed{}};
  };
}

// First half of a guarded step: it builds the action and the guard that describes it. apply hands
// both to ask, and run_guarded starts join_job once the proof is there.
Body prepare_join(std::string store, std::string owner, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome {
    return {Outcome::Prepared{std::pair{Guard{Guard::Join{store, owner}}, a.join_action(store, owner, names)}}};
  };
}

Body prepare_end(std::string store, std::string other, bool leave, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome {
    return {Outcome::Prepared{
        std::pair{Guard{Guard::End{store, other, leave}}, a.end_share_action(store, other, names, leave)}}};
  };
}

Body join_job(std::string store, std::string owner, std::vector<std::string> held, cs::ShareNames names,
              auth::OwnerProof proof, VaultEpoch epoch) {
  return [=](ConnectAccount& a) -> Outcome {
    // held lists the stores synced here before the join. If the store is among them its vault is
    // already on this computer, so a sync round is enough; otherwise joined_copy looks for a copy
    // to download.
    const bool local = std::find(held.begin(), held.end(), store) != held.end();
    auto joined = a.join_shared_store(store, owner, held, names, proof, epoch);
    if (!joined) return {Outcome::Joined{std::unexpected(joined.error())}};
    if (local) return {Outcome::Joined{JoinedCopy{JoinedCopy::Local{store}}}};
    return {Outcome::Joined{joined_copy(a, store, owner, names)}};
  };
}

// Repeats the last part of join_job without a proof, for the Download action: the store's copy is
// looked up again and nothing new is signed.
Body copy_job(std::string store, std::string owner, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome { return {Outcome::Joined{joined_copy(a, store, owner, names)}}; };
}

Body prepare_claim(std::string store, cs::ShareNames names) {
  return [=](ConnectAccount& a) -> Outcome {
    // The action names the people of the verified list, which the claim reads again.
    if (auto own = a.own_shares(); !own) return {Outcome::Prepared{std::unexpected(own.error())}};
    return {Outcome::Prepared{std::pair{Guard{Guard::Claim{store}}, a.claim_store_action(store, names)}}};
  };
}

Body claim_job(std::string store, std::vector<std::string> candidates, cs::ShareNames names, auth::OwnerProof proof,
               VaultEpoch epoch) {
  return [=](ConnectAccount& a) -> Outcome {
    return {Outcome::Claimed{a.claim_store(store, candidates, names, proof, epoch)}};
  };
}

// With leave set, other is the store's owner and this account goes; without it, other is the peer
// who loses the share.
Body end_job(std::string store, std::string other, bool leave, cs::ShareNames names, auth::OwnerProof proof,
             VaultEpoch epoch) {
  return [=](ConnectAccount& a) -> Outcome {
    auto ended = leave ? a.leave_shared_store(store, other, names, proof, epoch)
                       : a.stop_sharing(store, other, names, proof, epoch);
    return {Outcome::Ended{store, std::move(ended), leave}};
  };
}

void start_share_with(AppHost& app, std::string store, std::string peer, std::string name) {
  ShareUi& s = screen(app);
  // Kept for the steps that follow: ShareAgain takes the store and peer from it, the sheets take
  // the name. Its order is store, peer, name, while start_job takes the peer first.
  s.target = std::tuple{store, peer, name};
  spawn(app, start_job(peer, store, s.names(local_stores(app)), s.link_slot));
}

void run_guarded(AppHost& app, Guard guard, auth::OwnerProof proof) {
  ShareUi& s = screen(app);
  const auto epoch = live::vault_epoch(app);
  // Without an epoch the step is given up, not put off: guarded_step has already taken the guard
  // and the proof, so the owner must start again after unlocking.
  if (!epoch) {
    s.error = std::string(kUnlockFirst);
    return;
  }
  const auto local = local_stores(app);
  const cs::ShareNames names = s.names(local);
  std::visit(
      [&](auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, Guard::Confirm>) {
          // The guard holds a number, not the request itself, so the request is looked up in the
          // last poll's list. If it is no longer there, no job starts.
          for (const auto& [request, action] : s.requests)
            if (request.join_id == g.request)
              return spawn(app, confirm_job(request, names, std::move(proof), *epoch, s.link_slot));
        } else if constexpr (std::is_same_v<G, Guard::ShareAgain>) {
          spawn(app, share_again_job(g.store, g.peer, names, std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guard::Accept>) {
          spawn(app, accept_job(s.join_slot, names, std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guard::Join>) {
          spawn(app, join_job(g.store, g.owner, local_ids(local), names, std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guard::End>) {
          spawn(app, end_job(g.store, g.other, g.leave, names, std::move(proof), *epoch));
        } else {
          spawn(app, claim_job(g.store, account_stores(app), names, std::move(proof), *epoch));
        }
      },
      guard.value);
}

void guarded_step(AppHost& app) {
  ShareUi& s = screen(app);
  Screen* account = app.account_screen();
  if (!s.guard || s.task || !account) return;
  auto& slot = account->proof;
  if (!slot) {
    if (!app.owner_dialog()) s.guard.reset();  // the owner cancelled the check
    return;
  }
  // Guard and proof are both taken out before the job starts, so one answer of the owner serves
  // for one step. The reset after the move matters, since a moved-from optional still counts as
  // filled.
  Guard guard = std::move(*s.guard);
  s.guard.reset();
  auto proof = std::move(*slot);
  slot.reset();
  run_guarded(app, std::move(guard), std::move(proof));
}

// A time that was never set is due at once, which is how a reset of refreshed_at asks for a
// refresh on the next poll.
bool due(const std::optional<Instant>& at, steady_clock::duration every, Instant now) {
  return !at || now - *at >= every;
}

// Starts at most one background read a frame, in this order: requests for an open code, lists for
// waiting vaults, then the regular refresh.
void polls(AppHost& app) {
  ShareUi& s = screen(app);
  // spawn would replace a running task, and would clear the error line during an owner check, so
  // both block polling.
  if (s.task || s.guard) return;
  if (live::screen(app).live.session->state().kind != cx::session::SessionState::Kind::Open) return;
  const auto now = steady_clock::now();
  // While the code sheet is open this branch returns in both cases, so no other read takes the
  // place of the request polls.
  if (s.sheet && s.sheet->is<ShareSheet::Code>()) {
    if (!due(s.polled_at, kRequestPoll, now)) return;
    s.polled_at = now;
    return spawn(app, requests_job(s.link_slot, s.names(local_stores(app))));
  }
  if (s.check_due && !s.sheet) {
    // Cleared on starting, so a failed check is not repeated at once; the next one waits until
    // watch_heads marks it again.
    s.check_due = false;
    return spawn(app, check_job(local_ids(local_stores(app)), account_stores(app)));
  }
  const auto period = s.shown_at && now - *s.shown_at < kShownRecently ? kShownRefresh : kHiddenRefresh;
  if (!s.sheet && due(s.refreshed_at, period, now)) {
    s.refreshed_at = now;
    spawn(app, refresh_job(local_ids(local_stores(app)), account_stores(app)));
  }
}

// The window never waits on a slot: a job holds its lock across a service call. A slot that
// a job holds is replaced by an empty one; the job drops the old value when it ends.
template <class T>
void empty_slot(std::shared_ptr<Slot<T>>& slot) {
  {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      slot->value.reset();
      return;
    }
  }
  slot = std::make_shared<Slot<T>>();
}

void empty_link(ShareUi& s) { empty_slot(s.link_slot); }

void show(ShareUi& s, const cx::ConnectError& error) { s.error = text_of(error); }

void apply_to(AppHost& app, ShareUi& s, Outcome::Refreshed& o) {
  if (!o.result) return show(s, o.result.error());
  if (o.stores) s.stores = std::move(*o.stores);
  take_status(app, std::move(*o.result));
}

// A change that failed keeps its error line: the refresh that fresh lists need would start
// at once and clear it, and nothing changed that it could show.
void apply_to(AppHost& app, ShareUi& s, Outcome::Joined& o) {
  if (!o.result) return show(s, o.result.error());
  s.refreshed_at.reset();
  ShareHost* host = app.share_host();
  std::visit(
      [&](auto& found) {
        using F = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<F, JoinedCopy::Copy>) {
          if (host) host->relay_connect_use(found.store);
        } else if constexpr (std::is_same_v<F, JoinedCopy::Local>) {
          for (const auto& vault : store_vaults(app))
            if (vault.store == found.store && host) host->share_sync_now(vault.vault_id);
        } else {
          s.error = fmt::format(
              "This device is not in the shared copy yet. It is added when {} opens Tovrel on a device that syncs "
              "this vault. Then choose {}",
              found.label, "Download the Shared Copy\u2026");
        }
      },
      o.result->value);
}

// A blocked vault waits for the device lists of the people who share its store.
bool blocked(const sync_worker::UiStatus& status) {
  if (std::holds_alternative<sync_worker::UiStatus::Damaged>(status.value)) return true;
  const auto* problem = std::get_if<sync_worker::UiStatus::Problem>(&status.value);
  if (!problem) return false;
  using tovrel::sync::SyncError;
  using tovrel::sync::SyncErrorKind;
  // The status carries the problem as text, so the two kinds are recognised by comparing with the
  // text that SyncError itself gives for them. Taking it from there keeps the test in step with
  // the wording.
  return problem->text == SyncError(SyncErrorKind::ChecksDeviceList).text() ||
         problem->text == SyncError(SyncErrorKind::UnknownSigner).text();
}

bool shares_store(const cs::ShareStatus& status, std::string_view team) {
  return std::any_of(status.stores.begin(), status.stores.end(),
                     [&](const cs::StoreStatus& st) { return st.team_id == team; });
}

// Finds the vaults of shared stores that wait on a head this computer could not verify, and marks
// the lists due to be read again for it.
void watch_heads(AppHost& app) {
  ShareUi& s = screen(app);
  if (!s.status || s.status->stores.empty()) return;
  const auto now = steady_clock::now();
  if (!due(s.heads_at, kHeadWatchEvery, now)) return;
  s.heads_at = now;
  for (const auto& vault : store_vaults(app)) {
    if (!vault.status) continue;
    const bool waits = blocked(*vault.status);
    const bool clear = std::holds_alternative<sync_worker::UiStatus::Synced>(vault.status->value);
    if ((!waits && !clear) || !shares_store(*s.status, vault.store)) continue;
    if (clear) {
      s.head_checks.forget(vault.store);
    } else if (vault.unlisted && s.head_checks.watch(vault.store, *vault.unlisted, now)) {
      // This just sets the mark. polls starts the read later, once no task, guard or sheet is in
      // the way.
      s.check_due = true;
    }
  }
}

// The lists were read: a vault that waits on an unverified head is told when, unless its
// head is still in its first 600 s of checks (a sharer's new device may not be in their list
// yet), and tries again.
void lists_read(AppHost& app, ShareUi& s) {
  ShareHost* host = app.share_host();
  if (!host || !s.status) return;
  const auto now = steady_clock::now();
  const auto unix_now = app.unix_now();
  for (const auto& vault : host->share_store_vaults()) {
    if (!vault.status || !blocked(*vault.status) || !shares_store(*s.status, vault.store)) continue;
    const bool checking = vault.unlisted && s.head_checks.checking(vault.store, *vault.unlisted, now);
    if (!checking) {
      if (auto asked = s.status->asked_for(vault.store)) {
        // The account clock's seconds, as an instant of this computer's: never later than now.
        const auto ago = std::chrono::seconds(unix_now > *asked ? unix_now - *asked : 0);
        // The two clocks are bridged by an age. With unix_now at 1000 and asked at 940 the lists
        // are 60 s old and the instant is now minus 60 s; an asked of 1005, ahead of this clock,
        // gives an age of 0.
        host->share_lists_read(vault.vault_id, now - ago);
      }
    }
    host->share_sync_now(vault.vault_id);
  }
}

}  // namespace

ShareUi& screen(AppHost& app) {
  ShareUi* s = app.share_screen();
  if (!s) std::abort();
  return *s;
}

// Answers whether the lists should be read for this head now, and records that they will be. A
// true answer therefore uses up the turn, and the caller must act on it.
bool HeadChecks::watch(std::string_view team, std::string_view head, Instant now) {
  auto found = std::find_if(checks.begin(), checks.end(), [&](const HeadCheck& c) { return c.team == team && c.head == head; });
  if (found != checks.end()) {
    if (now - found->checked_at < found->wait) return false;
    found->checked_at = now;
    // The pause doubles after each repeat up to kLongestHeadCheck. If the first wait were 30 s and
    // the cap far off, reads would come at 0, 30, 90 and 210 s, as the waits grow to 60 and then
    // 120.
    found->wait = std::min<std::chrono::seconds>(found->wait * 2, kLongestHeadCheck);
    return true;
  }
  // One record is kept per store, so a new head takes the place of the store's old one and starts
  // again with the first wait.
  forget(team);
  if (checks.size() >= kMaxHeadChecks) checks.erase(checks.begin());
  checks.push_back(HeadCheck{std::string(team), std::string(head), now, now, kFirstHeadCheck});
  return true;
}

void HeadChecks::forget(std::string_view team) {
  std::erase_if(checks, [&](const HeadCheck& c) { return c.team == team; });
}

// Measured from first_seen, which repeats in watch leave alone, so later checks do not stretch the
// period. Without a head, a recent record of the team is enough.
bool HeadChecks::checking(std::string_view team, std::optional<std::string_view> head, Instant now) const {
  return std::any_of(checks.begin(), checks.end(), [&](const HeadCheck& c) {
    return c.team == team && (!head || c.head == *head) && now - c.first_seen < kCheckingFor;
  });
}

void ShareUi::reset() { *this = ShareUi{}; }

cs::ShareNames ShareUi::names(const std::map<std::string, std::string>& local) const {
  cs::ShareNames out;
  out.vault_names = local;
  for (const auto& store : stores) out.store_names[store.team_id] = store.name;
  if (status) out.people = status->names;
  return out;
}

// Adds the device unless the label already quotes it. The label Ada with the device " Mac "
// becomes Ada on “Mac”; a label that already contains “Mac”, or a blank device, gives the label
// back unchanged.
std::string person_device(std::string_view label, std::string_view device) {
  const std::string_view name = text::trim_white_space(device);
  if (name.empty() || label.find("\u201C" + std::string(name) + "\u201D") != std::string_view::npos)
    return std::string(label);
  return fmt::format("{} on \u201C{}\u201D", label, name);
}

std::map<std::string, std::string> local_stores(AppHost& app) {
  std::map<std::string, std::string> out;
  // Keyed by store: when two vaults name the same store, the one later in the list gives the name.
  for (auto& vault : store_vaults(app)) out.insert_or_assign(std::move(vault.store), std::move(vault.name));
  return out;
}

// These are the candidates for refresh and claim: stores whose vault signs in with the account key
// and names this same account. A vault left over from another account is passed over.
std::vector<std::string> account_stores(AppHost& app) {
  const std::string me = own_id(app);
  std::vector<std::string> out;
  if (me.empty()) return out;
  for (auto& vault : store_vaults(app))
    if (vault.account_key && vault.account == me) out.push_back(std::move(vault.store));
  return out;
}

void stop_syncing(AppHost& app, std::string_view store) {
  // store_vaults is empty without a host, so the loop body runs just when share_host is there to
  // be used.
  for (const auto& vault : store_vaults(app))
    if (vault.store == store) app.share_host()->share_sync_off(vault.vault_id);
}

cx::ConnectResult<JoinedCopy> joined_copy(ConnectAccount& account, std::string_view store, std::string_view owner,
                                          const cs::ShareNames& names) {
  auto stores = account.vault_stores();
  if (!stores) return std::unexpected(stores.error());
  const std::string& me = account.state().account_id;
  for (auto& view : *stores) {
    if (view.team_id != store) continue;
    // Finding the store is not enough: one of the view's devices must belong to this account.
    // Otherwise the search ends in the owner's label below.
    if (std::any_of(view.devices.begin(), view.devices.end(), [&](const auto& d) { return d.account_id == me; }))
      return JoinedCopy{JoinedCopy::Copy{std::move(view)}};
  }
  const auto known = names.people.find(std::string(owner));
  return JoinedCopy{JoinedCopy::Label{
      cs::label(account.person(owner).first, known == names.people.end() ? std::string_view() : known->second)}};
}

std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> peer_devices(const cs::ShareStatus& status) {
  std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> out;
  for (const auto& [text, device] : status.device_names) {
    auto key = codec::base64url_decode_strict(text);
    if (!key) continue;
    out.insert_or_assign(std::vector<std::uint8_t>(key->begin(), key->end()),
                         std::pair{device.second, status.name_of(device.first)});
  }
  return out;
}

// Takes in a new status from either a refresh or a check. The order matters: stores that were left
// stop syncing first, and the peer keys and members are read from status before it is moved into
// the screen.
void take_status(AppHost& app, cs::ShareStatus status) {
  ShareUi& s = screen(app);
  ShareHost* host = app.share_host();
  for (const auto& left : status.left_stores) stop_syncing(app, left.team_id);
  if (host) host->share_peer_devices(peer_devices(status));
  if (status.group_members) s.members = *status.group_members;
  s.status = std::move(status);
  if (!host) return;
  // The new lists' signers reach relay sync before a waiting vault tries again.
  live::hand_over_signers(live::screen(app).live);
  host->relay_share_connect();
  lists_read(app, s);
}

// Turns the result of a job into changes of the screen. A success that changed shares resets
// refreshed_at, so polls fetches the new state; a failure shows its text and leaves the refresh
// time alone.
void apply(AppHost& app, Outcome outcome) {
  ShareUi& s = screen(app);
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Outcome::Refreshed>) {
          apply_to(app, s, o);
        } else if constexpr (std::is_same_v<O, Outcome::Checked>) {
          if (!o.result) return show(s, o.result.error());
          take_status(app, std::move(*o.result));
        } else if constexpr (std::is_same_v<O, Outcome::Started>) {
          if (!o.result) {
            s.sheet.reset();
            return show(s, o.result.error());
          }
          if (*o.result) {
            if (s.target) ask(app, Guard{Guard::ShareAgain{std::get<0>(*s.target), std::get<1>(*s.target)}}, **o.result);
            return;
          }
          {
            std::unique_lock lock(s.link_slot->mutex, std::try_to_lock);
            // The sheet gets a clone of the code. The link itself stays in the slot, where
            // requests_job and confirm_job need it.
            if (lock && s.link_slot->value && s.target)
              s.sheet = ShareSheet{ShareSheet::Code{std::get<2>(*s.target), s.link_slot->value->code.clone(),
                                                    s.link_slot->value->expires_at}};
          }
          s.polled_at = steady_clock::now();
        } else if constexpr (std::is_same_v<O, Outcome::Requests>) {
          if (!o.result) {
            s.sheet.reset();
            return show(s, o.result.error());
          }
          // An empty list leaves the code sheet open and polling goes on. With several requests
          // the first is shown.
          if (!o.result->empty()) {
            const auto& first = o.result->front().first;
            s.sheet = ShareSheet{ShareSheet::Request{cs::label(first.list_name, first.name), first.device_name,
                                                     first.safety_words, first.join_id}};
          }
          // Moved last, because first refers into this same list.
          s.requests = std::move(*o.result);
        } else if constexpr (std::is_same_v<O, Outcome::Confirmed>) {
          if (!o.result) {
            s.sheet.reset();
            return show(s, o.result.error());
          }
          const std::string name = s.target ? std::get<2>(*s.target) : std::string();
          s.target.reset();
          empty_link(s);
          s.requests.clear();
          s.sheet = ShareSheet{ShareSheet::Done{fmt::format("Shared with {}", name),
                                                fmt::format("{}: has not joined yet", name)}};
          s.refreshed_at.reset();
        } else if constexpr (std::is_same_v<O, Outcome::CodeRead>) {
          if (!o.result) {
            s.sheet = ShareSheet{ShareSheet::PasteCode{}};
            const auto kind = o.result.error().kind();
            s.error = kind == ConnectErrorKind::Forbidden             ? std::string(kExpired)
                      : kind == ConnectErrorKind::CodeAccountMismatch ? std::string(kMismatch)
                                                                      : text_of(o.result.error());
            return;
          }
          s.owner_action = std::move(o.result->second);
          s.sheet = ShareSheet{std::move(o.result->first)};
        } else if constexpr (std::is_same_v<O, Outcome::Accepted>) {
          // Cleared on failure too, so another try starts from a newly pasted code.
          empty_slot(s.join_slot);
          s.owner_action.reset();
          if (!o.result) {
            s.sheet.reset();
            return show(s, o.result.error());
          }
          s.sheet = ShareSheet{ShareSheet::Done{"Accepted", "The vaults that they share with you show in Settings \u203a Connect."}};
          s.refreshed_at.reset();
        } else if constexpr (std::is_same_v<O, Outcome::Prepared>) {
          if (!o.result) return show(s, o.result.error());
          ask(app, std::move(o.result->first), std::move(o.result->second));
        } else if constexpr (std::is_same_v<O, Outcome::Joined>) {
          apply_to(app, s, o);
        } else if constexpr (std::is_same_v<O, Outcome::Ended>) {
          s.sheet.reset();
          if (!o.result) return show(s, o.result.error());
          s.refreshed_at.reset();
          // Leaving ends this computer's sync with the store. Stopping a share with someone else
          // keeps it, as the store stays in use here.
          if (o.leave) stop_syncing(app, o.store);
        } else if constexpr (std::is_same_v<O, Outcome::Dismissed>) {
          s.sheet.reset();
          s.error = std::string(kDismissed);
        } else {
          if (!o.result) return show(s, o.result.error());
          s.refreshed_at.reset();
        }
      },
      outcome.value);
}

// The frame step: an ended task is applied first, then a proved step may start, and polling takes
// what is left. Because polls does nothing while a task or guard is set, the owner's step goes
// before background reads.
void step(AppHost& app) {
  if (!app.share_screen() || !app.account_screen()) return;
  if (ShareHost* host = app.share_host()) host->relay_connect_step();
  ShareUi& s = screen(app);
  if (s.task) {
    auto polled = s.task->poll();
    if (std::holds_alternative<owner_check::Ended>(polled)) {
      s.task.reset();
      s.error = std::string(kNoOutcome);
    } else if (auto* outcome = std::get_if<Outcome>(&polled)) {
      // Released before apply, so that guarded_step or polls can start the next job in this same
      // frame.
      s.task.reset();
      live::screen(app).live.account_state.reset();
      apply(app, std::move(*outcome));
    }
  }
  guarded_step(app);
  watch_heads(app);
  polls(app);
}

void act(AppHost& app, ShareAction action) {
  ShareUi& s = screen(app);
  const std::string me = own_id(app);
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ShareAction::PickPerson>) {
          ShareSheet::Choose choose{false, 0, a.store, a.name, {}};
          for (const auto& m : s.members) {
            if (m.state != "active" || m.account_id == me) continue;
            const bool known = s.status && (s.status->people.contains(m.account_id) || s.status->names.contains(m.account_id));
            choose.candidates.emplace_back(m.account_id, known ? s.status->name_of(m.account_id) : m.name);
          }
          // A lone candidate is chosen from the start. With more, index 0 is selected but chosen
          // stays false, and Confirm does nothing until that changes.
          choose.chosen = choose.candidates.size() == 1;
          s.sheet = ShareSheet{std::move(choose)};
        } else if constexpr (std::is_same_v<A, ShareAction::EnterCode>) {
          s.sheet = ShareSheet{ShareSheet::PasteCode{}};
        } else if constexpr (std::is_same_v<A, ShareAction::Join>) {
          spawn(app, prepare_join(a.store, a.owner, s.names(local_stores(app))));
        } else if constexpr (std::is_same_v<A, ShareAction::Download>) {
          spawn(app, copy_job(a.store, a.owner, s.names(local_stores(app))));
        } else if constexpr (std::is_same_v<A, ShareAction::ShareWith>) {
          start_share_with(app, a.store, a.peer, a.name);
        } else if constexpr (std::is_same_v<A, ShareAction::StopSharing>) {
          s.sheet = ShareSheet{ShareSheet::ConfirmEnd{a.store, a.peer, a.name, false}};
        } else if constexpr (std::is_same_v<A, ShareAction::Leave>) {
          s.sheet = ShareSheet{ShareSheet::ConfirmEnd{a.store, a.owner, a.title, true}};
        } else if constexpr (std::is_same_v<A, ShareAction::TakeQuestioned>) {
          // The download's next step takes the choice and asks the owner.
          kit::memory_set(kit::id_of(sync::relay::question_choice(a.question)), true);
        } else if constexpr (std::is_same_v<A, ShareAction::CancelDownload>) {
          if (ShareHost* host = app.share_host()) host->relay_connect_cancel();
        } else {
          spawn(app, prepare_claim(a.store, s.names(local_stores(app))));
        }
      },
      action.value);
}

// Carries out a sheet's answer. The sheet comes by value and open refers into it, so what a branch
// still needs must be copied before the sheet is moved back to s.sheet to stay open.
void choose(AppHost& app, ShareSheet sheet, ShareChoice choice) {
  ShareUi& s = screen(app);
  using K = ShareChoice::Kind;
  std::visit(
      [&](auto& open) {
        using S = std::decay_t<decltype(open)>;
        if constexpr (std::is_same_v<S, ShareSheet::Choose>) {
          // The range test also covers an empty list, where index 0 does not exist.
          if (choice.kind == K::Confirm && open.chosen && open.selected < open.candidates.size())
            start_share_with(app, open.store, open.candidates[open.selected].first, open.candidates[open.selected].second);
        } else if constexpr (std::is_same_v<S, ShareSheet::Code>) {
          empty_link(s);
          s.target.reset();
        } else if constexpr (std::is_same_v<S, ShareSheet::Request>) {
          if (choice.kind == K::Confirm) {
            // Copied out first, since the next line moves the sheet away from under open.
            const std::uint64_t number = open.request;
            s.sheet = std::move(sheet);
            for (const auto& [request, action] : s.requests)
              if (request.join_id == number) return ask(app, Guard{Guard::Confirm{number}}, action);
          } else if (choice.kind == K::Refuse) {
            empty_link(s);
            std::vector<cs::ShareRequest> copies;
            for (const auto& [request, action] : s.requests) copies.push_back(request);
            spawn(app, refuse_job(std::move(copies), open.request));
          }
        } else if constexpr (std::is_same_v<S, ShareSheet::PasteCode>) {
          if (choice.kind == K::Confirm) {
            // Shared ownership lets the copyable job carry the secret without making further
            // copies of the text.
            auto code = std::make_shared<SecretText>(kit::secret_field_text(open.code));
            s.sheet = std::move(sheet);
            spawn(app, read_code_job(std::move(code), s.join_slot, s.names(local_stores(app))));
          }
        } else if constexpr (std::is_same_v<S, ShareSheet::Compare>) {
          if (choice.kind == K::Confirm) {
            s.sheet = std::move(sheet);
            // The action is copied, not moved, so an owner who cancels the check can confirm again
            // from the same sheet.
            if (s.owner_action) ask(app, Guard{Guard::Accept{}}, *s.owner_action);
          } else if (choice.kind == K::Close || choice.kind == K::Refuse) {
            s.owner_action.reset();
            spawn(app, cancel_job(s.join_slot));
          }
        } else if constexpr (std::is_same_v<S, ShareSheet::ConfirmEnd>) {
          if (choice.kind == K::Confirm) {
            const auto names = s.names(local_stores(app));
            ShareSheet::ConfirmEnd end = open;
            s.sheet = std::move(sheet);
            spawn(app, prepare_end(end.store, end.other, end.leave, names));
          }
        }
      },
      sheet.value);
}

}  // namespace tovrel::desktop::ui::connect::share

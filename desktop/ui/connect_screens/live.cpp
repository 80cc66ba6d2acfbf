#include "desktop/ui/connect_screens/live.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/pending_join.hpp"
#include "connect/account_client/recovery.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/connect_screens/tasks.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop::ui::connect::live {
namespace {

using cx::session::SessionState;
using Kind = SessionState::Kind;
using std::chrono::steady_clock;

constexpr std::string_view kRemovedDevice =
    "Tovrel Connect says this computer was removed from its account. Its Connect key and its account file stay on this computer "
    "until you forget the account here.";
constexpr std::string_view kUnreadable =
    "Tovrel cannot read the Tovrel Connect account file on this computer now. Nothing was changed. Try again; if this "
    "stays, check the permissions of the Tovrel data folder.";

std::function<void()> waker(AppHost& app) { return app.any_thread_waker(); }

// Clears the message line and drops a running task's receiver, whose outcome is then lost.
void start(AppHost& app, owner_check::TaskReceiver<Outcome> receiver) {
  Live& l = screen(app).live;
  l.task = std::move(receiver);
}

void before_start(Live& l) {
  l.message_line.reset();
  if (l.task) l.refreshed_at.reset();
}

void poll_opening(Live& l) {
  if (!l.opening) return;
  auto polled = l.opening->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  l.opening.reset();
  l.account_state.reset();
}

// The waiting relay join link goes on once the session settled: to the join when it opened,
// else as the sentence of why it did not.
void waiting_join(AppHost& app) {
  Live& l = screen(app).live;
  if (!l.relay_join || l.opening) return;
  const SessionState state = l.session->state();
  if (state.kind == Kind::Opening) return;
  Live::WaitingJoin waiting = std::move(*l.relay_join);
  l.relay_join.reset();
  switch (state.kind) {
    case Kind::Open: return app.relay_join_link(std::move(waiting.link), std::move(waiting.vault));
    case Kind::Failed: return app.relay_join_end(state.error ? message(*state.error) : std::string(kNoOutcome));
    case Kind::Lost: return app.relay_join_end(state.error ? removed_note(*state.error) : std::string(kNoOutcome));
    case Kind::Closed:
    case Kind::Opening: break;
  }
  app.relay_join_end("Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.");
}

void poll_task(AppHost& app) {
  Live& l = screen(app).live;
  if (!l.task) return;
  auto polled = l.task->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  l.task.reset();
  if (auto* outcome = std::get_if<Outcome>(&polled)) return apply(app, std::move(*outcome));
  l.message_line = std::string(kNoOutcome);
}

// Start mode follows the start page: on while it shows with no vault unlocked, and off,
// with the session's start ended, once it is gone.
void start_mode(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  // The page keeps the mark while it shows Tovrel Connect and clears it as the owner leaves.
  const bool wanted = l.start_shown && !vault_epoch(app);
  if (wanted && !l.start_active) {
    l.start_active = true;
    begin_start(app);
  } else if (!wanted && l.start_active) {
    if (s.sheet && (s.sheet->is<Sheet::JoinCode>() || s.sheet->is<Sheet::JoinWaiting>())) s.sheet.reset();
    l.start_active = false;
    l.session->end_start();
  }
}

void follow_epoch(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  // Without an unlocked vault, the start epoch of start mode (none when it is off).
  std::optional<VaultEpoch> marker = vault_epoch(app);
  if (!marker) marker = l.session->start_epoch();
  l.session->tidy();
  if (l.epoch_seen && *l.epoch_seen != marker) {
    l.opening.reset();
    l.reset();
    s.sheet.reset();
  }
  l.epoch_seen = marker;
  if (auto ticket = l.session->follow(marker)) open(app, *ticket);
}


// The recovery the owner confirmed, with the words and the name of the open form.
void recover_now(AppHost& app, std::string account_id, broker::approvals::owner_auth::OwnerProof proof,
                 const VaultEpoch& epoch) {
  Screen& s = screen(app);
  Live& l = s.live;
  auto* form = s.sheet ? s.sheet->get<Sheet::Recover>() : nullptr;
  if (!form) return;
  auto store = l.store();
  auto path = l.session->path();
  if (!store || !path) {
    form->words = SecretText();  // the typed words are wiped as the old buffer goes
    l.message_line = ConnectError(cx::ConnectErrorKind::KeychainUnavailable).text();
    return;
  }
  spawn(app, tasks::recover(Live::client(), store, path, std::move(account_id), SecretText(typed(form->words)),
                            std::string(text::trim_white_space(form->device)), l.session, std::move(proof), epoch));
  form->words = SecretText();
}

// The parked step once its owner check returned a proof.
void run_guarded(AppHost& app, Guarded guarded, broker::approvals::owner_auth::OwnerProof proof) {
  Live& l = screen(app).live;
  const auto epoch = vault_epoch(app);
  if (!epoch) {
    l.message_line = std::string(kUnlockFirst);
    return;
  }
  std::visit(
      [&](auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, Guarded::ConfirmJoin>) {
          for (const auto& join : l.pending_joins) {
            if (join.join_id != g.join) continue;
            return with_account(app, tasks::confirm_join(join, std::move(proof), *epoch, l.link_slot));
          }
        } else if constexpr (std::is_same_v<G, Guarded::RemoveDevice>) {
          if (!l.account) return;
          for (const auto& device : l.account->view.devices) {
            if (device.device_id != g.device_id) continue;
            return with_account(app, tasks::remove_device(device, std::move(proof), *epoch, l.store(),
                                                          l.session->path()));
          }
        } else if constexpr (std::is_same_v<G, Guarded::Delete>) {
          spawn(app, tasks::delete_account(l.session, l.store(), std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guarded::NewRecoveryCode>) {
          with_account(app, tasks::new_recovery_code(std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guarded::RecoverAccount>) {
          return recover_now(app, std::move(g.account_id), std::move(proof), *epoch);
        } else if constexpr (std::is_same_v<G, Guarded::ForgetHere>) {
          spawn(app, tasks::forget_here(l.session, l.store(), l.session->path(), std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guarded::ForgetThisMac>) {
          spawn(app, tasks::forget_this_mac(l.session, l.store(), l.session->path(), std::move(proof), *epoch));
        } else if constexpr (std::is_same_v<G, Guarded::GroupChange>) {
          with_account(app, tasks::group_change(std::move(g.change), std::move(g.group_id), std::move(proof), *epoch));
        }
      },
      guarded.value);
}

void guarded_step(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  if (!l.guarded || !l.idle()) return;
  if (s.proof) {
    auto guarded = std::move(*l.guarded);
    l.guarded.reset();
    auto proof = std::move(*s.proof);
    s.proof.reset();
    return run_guarded(app, std::move(guarded), std::move(proof));
  }
  // No proof and no check open: the owner turned the check down or closed it.
  if (!app.owner_dialog()) l.guarded.reset();
}

bool due(const std::optional<Instant>& at, steady_clock::duration every, Instant now) {
  return !at || now - *at >= every;
}

void polls(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  if (!l.idle() || !s.sheet) return;
  const auto now = steady_clock::now();
  if (s.sheet->is<Sheet::AddDevice>()) {
    if (!due(l.joins_polled_at, kPollEvery, now)) return;
    l.joins_polled_at = now;
    return with_account(app, tasks::pending_joins(l.link_slot));
  }
  if (s.sheet->is<Sheet::JoinWaiting>()) {
    if (!due(l.join_polled_at, kPollEvery, now)) return;
    l.join_polled_at = now;
    spawn(app, tasks::join_poll(l.join_slot, l.session, l.epoch_seen ? *l.epoch_seen : std::nullopt));
  }
}

// A recovery that a restart interrupted is finished once after each reset, on a Mac that
// has no account file yet.
void resume_recovery_once(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  if (l.recovery_checked || !l.idle() || s.sheet) return;
  const auto epoch = vault_epoch(app);
  if (!epoch) return;
  auto store = l.store();
  auto path = l.session->path();
  if (!store || !path) return;
  l.recovery_checked = true;
  if (l.state()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path->parent_path() / cx::account::kPendingRecoveryFile, ec)) return;
  spawn(app, tasks::resume_recovery(store, path, l.session, *epoch));
}

// A family or team changes on other accounts' devices and at the operator (a family opened
// for this account, a join asked, a member confirmed or removed): while the account's page is
// shown, it follows within seconds.
steady_clock::duration refresh_period(AppHost& app, Instant now) {
  const auto& shown = share::screen(app).shown_at;
  return shown && now - *shown < share::kShownRecently ? kShownPageRefresh : kRefreshEvery;
}

// Not while a sheet is open: a refresh is a task, and the sheet's buttons grey while a task
// runs, so the owner's click on Confirm would be lost to a read nobody asked for. The page
// reads again as soon as the sheet closes, the refresh being due by then.
void refresh_when_due(AppHost& app) {
  Live& l = screen(app).live;
  if (screen(app).sheet || !l.idle() || l.session->state().kind != Kind::Open) return;
  const auto now = steady_clock::now();
  if (l.refresh_failure) {
    if (now - l.refresh_failure->second >= kRetryAfter) refresh(app);
    return;
  }
  if (due(l.refreshed_at, refresh_period(app, now), now)) refresh(app);
}

}  // namespace

Screen& screen(AppHost& app) {
  Screen* s = app.account_screen();
  if (!s) std::abort();
  return *s;
}

std::optional<VaultEpoch> vault_epoch(AppHost& app) {
  auto epoch = app.session().epoch();
  if (!epoch) return std::nullopt;
  VaultEpoch out{};
  std::copy(epoch->begin(), epoch->end(), out.begin());
  return out;
}

std::optional<ConnectError> Outcome::error() const {
  return std::visit(
      [](const auto& o) -> std::optional<ConnectError> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Failed>) {
          return o.error;
        } else if constexpr (std::is_same_v<O, JoinResumed> || std::is_same_v<O, JoinCleared>) {
          return std::nullopt;
        } else {
          if (o.result) return std::nullopt;
          return o.result.error();
        }
      },
      value);
}

Live::Live(std::shared_ptr<cx::session::AccountSession> s)
    : session(std::move(s)),
      link_slot(std::make_shared<Slot<cx::account::DeviceLink>>()),
      join_slot(std::make_shared<Slot<cx::account::JoinRequest>>()) {
  reset();
}

const std::optional<cx::account::AccountState>& Live::state() {
  if (!account_state) account_state.emplace(session->account_state());
  return *account_state;
}

void Live::reset() {
  // The cancel runs on its own; nobody waits for it here.
  if (auto cancel = end_join()) cancel->thread.detach();
  recovery_checked = false;
  account_state.reset();
  account.reset();
  recovery_marker.reset();
  guarded.reset();
  pending_joins.clear();
  message_line.reset();
  signers.reset();
  unanswered.reset();
  refresh_failure.reset();
  refreshed_at.reset();
  link_slot = std::make_shared<Slot<cx::account::DeviceLink>>();
}

void JoinCancel::wait_for(std::chrono::milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  while (!done->load(std::memory_order_acquire) && steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done->load(std::memory_order_acquire)) thread.join();
  else thread.detach();
}

std::optional<JoinCancel> Live::end_join() {
  JoinSlot old = std::exchange(join_slot, std::make_shared<Slot<cx::account::JoinRequest>>());
  join_polled_at.reset();
  join_checked = false;
  {
    std::unique_lock lock(old->mutex, std::try_to_lock);
    if (lock.owns_lock() && !old->value) return std::nullopt;
  }
  // A request, or a poll that still holds the slot: withdraw it once the slot is free.
  auto done = std::make_shared<std::atomic<bool>>(false);
  owner_check::task_started();  // counted with the window's tasks, which the exit waits for
  try {
    std::thread thread([old, done] {
      std::optional<cx::account::JoinRequest> request;
      {
        std::lock_guard lock(old->mutex);
        request = std::move(old->value);
        old->value.reset();
      }
      if (request) (void)std::move(*request).cancel();
      request.reset();
      owner_check::task_ended();
      done->store(true, std::memory_order_release);
    });
    return JoinCancel{std::move(thread), std::move(done)};
  } catch (const std::system_error&) {
    owner_check::task_ended();
    // No thread: the pending file stays and the next start resumes or withdraws it.
    return std::nullopt;
  }
}

ConnectResult<cx::client::ConnectClient> Live::client() { return cx::client::ConnectClient::configured(); }

std::optional<std::string> Live::unreadable_file() {
  if (state()) return std::nullopt;
  if (session->account_file_unreadable()) return std::string(kUnreadable);
  return std::nullopt;
}

void open(AppHost& app, std::uint64_t ticket) {
  Live& l = screen(app).live;
  l.refreshed_at.reset();
  l.refresh_failure.reset();
  l.opening = owner_check::spawn<SessionState>([session = l.session, ticket] { return session->open_now(ticket); },
                                               waker(app));
}

void resume_join(AppHost& app) {
  Screen& s = screen(app);
  Live& l = s.live;
  if (l.join_checked || !l.idle() || s.sheet) return;
  auto store = l.store();
  auto path = l.session->path();
  if (!store || !path) return;
  if (l.state()) return;
  {
    std::unique_lock lock(l.join_slot->mutex, std::try_to_lock);
    if (!lock.owns_lock() || l.join_slot->value) return;
  }
  // Looked for once: the file is not read again every frame.
  l.join_checked = true;
  if (!cx::account::PendingJoinFile::load(*path)) return;
  spawn(app, tasks::resume_join(store, path, l.join_slot));
}

void refresh(AppHost& app) {
  Live& l = screen(app).live;
  if (!l.idle() || l.session->state().kind != Kind::Open) return;
  const auto now = steady_clock::now();
  with_account(app, tasks::refresh(now));
  l.refreshed_at = now;
}

void with_account(AppHost& app, std::function<Outcome(cx::account::ConnectAccount&)> body) {
  Live& l = screen(app).live;
  before_start(l);
  start(app, owner_check::spawn<Outcome>(
                 [session = l.session, body = std::move(body)] { return tasks::on_account(*session, body); },
                 waker(app)));
}

void spawn(AppHost& app, std::function<Outcome()> body) {
  Live& l = screen(app).live;
  before_start(l);
  start(app, owner_check::spawn<Outcome>(std::move(body), waker(app)));
}

void hand_over_signers(Live& l) {
  // Relay sync takes the policy from here through the app (the relay screens' side).
  if (auto policy = l.session->signers_after(l.signers_seen)) l.signers = std::move(*policy);
}

void step(AppHost& app) {
  if (!app.account_screen()) return;
  start_mode(app);
  follow_epoch(app);
  poll_opening(screen(app).live);
  waiting_join(app);
  poll_task(app);
  resume_recovery_once(app);
  hand_over_signers(screen(app).live);
  guarded_step(app);
  polls(app);
  refresh_when_due(app);
  if (vault_epoch(app) && screen(app).live.session->state().kind == Kind::Open) share::step(app);
}

void begin_start(AppHost& app) {
  if (vault_epoch(app)) return;
  Live& l = screen(app).live;
  const auto ticket = l.session->open_for_start();
  const auto epoch = l.session->start_epoch();
  if (!l.epoch_seen || *l.epoch_seen != epoch) {
    l.opening.reset();
    l.reset();
    l.epoch_seen = epoch;
  }
  if (ticket) open(app, *ticket);
}

void start_sign_in(AppHost& app) {
  if (vault_epoch(app)) return;
  Live& l = screen(app).live;
  if (!l.session->start_epoch()) return begin_start(app);
  if (!l.idle()) return;
  if (auto ticket = l.session->retry()) {
    l.message_line.reset();
    open(app, *ticket);
  }
}

std::string message(const ConnectError& error) { return error.text(); }

std::string recover_message(const ConnectError& error) {
  if (error.kind() == cx::ConnectErrorKind::Forbidden)
    return "Tovrel Connect did not recover the account. It gives this one answer in two cases:\n"
           "\u2022 The recovery code is not the current code of the account: a new code replaces the old one. Check "
           "the words you saved.\n"
           "\u2022 The account ID is wrong. Check it against the one you saved with the code.";
  if (error.kind() == cx::ConnectErrorKind::RateLimited) {
    const std::uint64_t minutes = (error.seconds() + 59) / 60;
    if (minutes > 1) return fmt::format("Too many recovery tries. Try again in {} minutes.", minutes);
    return "Too many recovery tries. Try again in a minute.";
  }
  return message(error);
}

std::string removed_note(const ConnectError& error) {
  if (error.kind() == cx::ConnectErrorKind::DeviceRemoved) return std::string(kRemovedDevice);
  return error.text();
}

}  // namespace tovrel::desktop::ui::connect::live

namespace tovrel::desktop::ui::connect {

std::string given_computer_name(AppHost& app) {
  if (app.account_screen()) {
    const auto& state = live::screen(app).live.state();
    if (state && !text::trim_white_space(state->device_name).empty()) return state->device_name;
  }
  return tovrel::sync::device_name();
}

}  // namespace tovrel::desktop::ui::connect

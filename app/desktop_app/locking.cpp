#include "app/desktop_app/app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "native/owner_lifecycle.hpp"

#include <imgui.h>

namespace tovrel::desktop {

using auto_lock::LockPolicy;

namespace {

// The lifecycle reader's idle readings go to the auto-lock's idle source.
class LifecycleIdle final : public native::owner_lifecycle::IdleSink {
 public:
  explicit LifecycleIdle(auto_lock::IdleSource idle) : idle_(std::move(idle)) {}
  bool record(bool has_idle, bool revoke, double idle_seconds) override {
    return idle_.record(has_idle, idle_seconds, revoke);
  }

 private:
  auto_lock::IdleSource idle_;
};

// The owner lifecycle as one of the flows' services: stopping it ends its helper child.
class LifecycleService final : public owner_check::Service {
 public:
  explicit LifecycleService(std::unique_ptr<native::owner_lifecycle::OwnerLifecycle> lifecycle)
      : lifecycle_(std::move(lifecycle)) {}
  void stop() override { lifecycle_.reset(); }

 private:
  std::unique_ptr<native::owner_lifecycle::OwnerLifecycle> lifecycle_;
};

}  // namespace

void DesktopApp::start_owner_lifecycle(const std::filesystem::path& helper) {
  auto started = native::owner_lifecycle::OwnerLifecycle::start(
      helper, owner.session.window(), std::make_shared<LifecycleIdle>(auto_lock.idle), wake());
  // Without it the app runs with no session events, as without the helper program.
  if (started) flows.lifecycle = std::make_unique<LifecycleService>(std::move(*started));
}

inline constexpr std::string_view kLockedText = "The vault is locked. Item details are hidden.";

void DesktopApp::poll_auto_lock(WindowContext& ctx) {
  const Clocks& clocks = *deps_.clocks;
  auto& al = auto_lock;

  if (al.policy_result) {
    auto outcome = al.policy_result->poll();
    if (!std::holds_alternative<owner_check::Waiting>(outcome)) {
      auto* read = std::get_if<Result<LockPolicy>>(&outcome);
      if (read && *read) {
        al.policy = **read;
        al.note.reset();
      } else {
        // The helper's own wording stays out of the window.
        al.policy = LockPolicy::Never;
        al.note = std::string(auto_lock::kPolicyNote);
      }
      al.policy_result.reset();
      al.timer.last_activity = clocks.boot();
    }
  }

  const FrameInput input = ctx.input();
  const bool activity =
      input.owner_input && (!al.last_input_frame || *al.last_input_frame != input.input_frame);
  al.last_input_frame = input.input_frame;

  bool check_due = false;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    if (slot->vault) {
      if (const auto& check = slot->vault->lock_probe()) check_due = (*check)();
    }
  }

  const auto taken = al.idle.take();
  bool locked_now = false;
  if (check_due) {
    lock_vault(ctx);
    al.timer.armed = false;
    locked_now = true;
  } else {
    const bool locked = owner.session.is_locked();
    if (al.timer.due(al.policy, clocks.boot(), taken.idle, activity, !locked, taken.event)) {
      lock_vault(ctx);
      al.timer.armed = false;
      locked_now = true;
    } else if (locked) {
      locked_now = true;
    }
  }

  if (!locked_now && !owner.session.is_locked()) {
    auto check = auto_lock::make_lock_check(al.timer.last_activity, al.idle, taken.events, al.policy);
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    if (slot->vault) slot->vault->set_lock_probe(std::move(check));
  }

  if (al.policy_result) ctx.repaint_after(std::chrono::milliseconds(250));
  else if (al.policy != LockPolicy::Never) ctx.repaint_after(std::chrono::seconds(30));
}

void DesktopApp::start_auto_lock_read(const SharedContext& ctx) {
  auto helper = flows.helper;
  if (!helper) return;
  auto_lock.policy_result = owner_check::spawn<Result<LockPolicy>>(
      [helper]() -> Result<LockPolicy> {
        auto read = helper->auto_lock_read();
        if (!read) return std::unexpected(read.error());
        auto policy = auto_lock::parse(*read);
        if (!policy) return std::unexpected(Error{"invalid_data", "unknown owner-check policy"});
        return *policy;
      },
      waker(ctx));
}

void DesktopApp::save_auto_lock(LockPolicy policy, const SharedContext& ctx) {
  auto helper = flows.helper;
  if (!helper) return;
  // A read still pending is dropped: only the save's answer counts.
  auto_lock.policy_result = owner_check::spawn<Result<LockPolicy>>(
      [helper, policy]() -> Result<LockPolicy> {
        const std::string_view sent = auto_lock::text(policy);
        auto back = helper->auto_lock_write(sent);
        if (!back) return std::unexpected(back.error());
        if (*back != sent) return std::unexpected(Error{"invalid_data", "owner policy readback failed"});
        return policy;
      },
      waker(ctx));
}

void DesktopApp::lock_vault(WindowContext& ctx) {
  (void)ctx;
  flows.touch_id_unlock.reset();
  flows.touch_id_generation.reset();
  browser.gate.trusted.reset();  // such a browser must be allowed again
  browser.host.bypass.reset();
  ++notifications_generation;
  ui::invalidate_notifications(*this);
  ui_state_.discard_pending = false;
  file_picker_state.drop();
  // The embedded node is not in this build.
  auto locked = owner.session.lock_ending_runs(approval_queue(), owner::owner_store::kLockReason);
  if (apply(std::move(locked), kLockedText)) delete_alert_open = false;
  // The questions worker ends its binding to the locked vault at once.
  if (questions_worker) questions_worker->shared()->forget();
  reset_account_screen();
  questions_locked();
  // Companion and remote Macs are not in this build.
  flows.held_proof.reset();
  erase_typed_secrets();
}

void DesktopApp::erase_typed_secrets() {
  start_fields.passphrase_input.resize(0);
  start_fields.passphrase_repeat_input.resize(0);
  start_fields.restore_passphrase.resize(0);
  ui_state_.item_forms.clear_add();
  ui_state_.item_forms.clear_edit();
  ui_state_.settings.wipe_passphrases();
  ui_state_.paste.clear();
  ui_state_.imports.forget();
  if (ImGui::GetCurrentContext()) {
    for (std::string_view field : {"vault-passphrase", "vault-passphrase-repeat", "owner-check-passphrase"}) {
      ui::forget_secret_field(field);
    }
    ui::forget_secret_form("add");
    ui::forget_secret_form("edit");
  }
  flows.erase_typed_secrets();
  close_owner_check();
  fresh_token_.reset();
  agent_setup_.reset();  // a run in progress holds the token too
}

}  // namespace tovrel::desktop

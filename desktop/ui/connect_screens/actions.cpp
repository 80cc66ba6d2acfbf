// The account section's buttons (`act`) and the open sheet's answers (`choose`): each opens
// or replaces a sheet, starts one task, or parks a step and asks the owner check for it.
#include <imgui.h>

#include <fmt/format.h>

#include "common/text.hpp"

#include "connect/trust/list.hpp"
#include "connect/words.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/tasks.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

namespace act_ = broker::approvals::owner_auth::act;
using owner_check::req::AccountStep;
using Choice = SheetChoice::Kind;

using live::screen;

std::string keychain_text() { return ConnectError(cx::ConnectErrorKind::KeychainUnavailable).text(); }

// Parks `step` and asks the owner check for it; the frame step runs it with the proof.
void guard(AppHost& app, live::Guarded step, std::string text, broker::approvals::owner_auth::OwnerAction action) {
  Screen& s = screen(app);
  // There is room for one parked step, so a new request replaces a step that still waits for its
  // check.
  s.live.guarded = std::move(step);
  // Drops an earlier proof, so that it cannot be taken for the answer to the new step.
  s.proof.reset();
  app.prepare_owner(owner_check::OwnerRequest(AccountStep{std::move(text), std::move(action)}), true);
}

// Prefers the loaded account and falls back on the stored state; the result is empty when there is
// neither.
std::string account_id(live::Live& l) {
  if (l.account) return l.account->view.account_id;
  const auto& state = l.state();
  return state ? state->account_id : std::string();
}

// Empty when the public key does not decode to a valid point.
std::string fingerprint_of(const cx::client::DeviceView& device) {
  auto key = cx::trust::point(device.public_key);
  return key ? cx::words::key_fingerprint(*key) : std::string();
}

// The sentence shown to the owner and the action to be proved are built from the same name and
// fingerprint, so what the owner reads is what the proof covers. Keep the two in step when either
// changes.
void ask_remove_device(AppHost& app, const cx::client::DeviceView& device, bool this_mac) {
  live::Live& l = screen(app).live;
  const std::string name = device.listed_name.value_or(device.name);
  const std::string fingerprint = fingerprint_of(device);
  std::string text =
      this_mac ? fmt::format("Forget this computer in the Tovrel Connect account. Its key {} stops working.", fingerprint)
               : fmt::format("Revoke \u201c{}\u201d in the Tovrel Connect account. Its key {} stops working.", name,
                             fingerprint);
  guard(app, {live::Guarded::RemoveDevice{device.device_id}}, std::move(text),
        act_::RemoveAccountDevice{account_id(l), device.device_id, name, fingerprint});
}

// Serves both forget steps, `ForgetThisMac` and `ForgetHere`. They ask with the same words and the
// same action, and differ only in the step that runs afterwards.
void ask_forget(AppHost& app, live::Guarded step) {
  guard(app, std::move(step), "Forget the Tovrel Connect account on this computer: its account file and its Connect key.",
        act_::ForgetAccount{});
}

void copy_secret(AppHost& app, SecretText text) {
  if (app.copy_concealed(std::move(text), kCopySeconds))
    app.set_ok(fmt::format("Copied. Clears in {} seconds if the clipboard still holds Tovrel's copy.", kCopySeconds));
  else
    app.set_err("Tovrel could not confirm the copy. The clipboard may contain the value; replace its contents if needed.");
}

// The device list as the section orders it: this computer first, the others as listed.
std::vector<const cx::client::DeviceView*> ordered_devices(const live::Live& l) {
  // Holds pointers into the loaded account, so use the result before that account is replaced. The
  // position in an `AskRevoke` action counts in this order: for devices a, b, c with b as this
  // computer, the list is b, a, c and position 0 means b.
  std::vector<const cx::client::DeviceView*> out;
  if (!l.account) return out;
  // Two levels are tested: whether the state has been looked up at all, and whether the lookup
  // found one. Without a state `own` is empty, and the devices keep the order in which they are
  // listed.
  const auto* state = l.account_state && *l.account_state ? &**l.account_state : nullptr;
  const std::string own = state ? state->device_id : std::string();
  for (const auto& d : l.account->view.devices)
    if (d.device_id == own) out.push_back(&d);
  for (const auto& d : l.account->view.devices)
    if (d.device_id != own) out.push_back(&d);
  return out;
}

const cx::client::GroupView* group_of(const live::Live& l) {
  // Points into the loaded account, like the device list; null when there is no account or the
  // account has no group.
  return l.account && l.account->view.group ? &*l.account->view.group : nullptr;
}

// The group's members as the section lists them (the group detail of the same group).
const std::vector<cx::client::GroupMember>* members_of(const live::Live& l) {
  const auto* group = group_of(l);
  // The detail is loaded apart from the view and may be absent or belong to another group. Null is
  // then the answer, so that positions are not applied to the wrong members.
  if (!group || !l.account->group || l.account->group->group_id != group->group_id) return nullptr;
  return &l.account->group->members;
}

void ask_group(AppHost& app, broker::approvals::owner_auth::ConnectGroupChange change, std::string text) {
  live::Live& l = screen(app).live;
  const auto* group = group_of(l);
  if (!group) return;
  // Built first with a copy of `change`, because the next statement moves the original into the
  // parked step.
  auto action = act_::ChangeGroup{change, account_id(l), group->group_id};
  guard(app, {live::Guarded::GroupChange{std::move(change), group->group_id}}, std::move(text), std::move(action));
}

void invite(AppHost& app, std::string role) { live::with_account(app, tasks::invite(std::move(role))); }

// Whether the sheet goes back into the slot after its step.
bool choose_on(AppHost& app, Sheet& sheet, SheetChoice& choice) {
  Screen& s = screen(app);
  live::Live& l = s.live;
  // The sheet decides which block below handles the answer. A block returns true to keep the sheet
  // on screen and false to let it go; in most blocks an answer other than Confirm simply closes
  // it.
  const Choice kind = choice.kind;
  if (auto* create = sheet.get<Sheet::Create>()) {
    if (kind != Choice::Confirm) return false;
    auto store = l.store();
    auto path = l.session->path();
    auto epoch = live::vault_epoch(app);
    // Returns true after setting the message, so the names already typed are not lost.
    if (!store || !path || !epoch) {
      l.message_line = keychain_text();
      return true;
    }
    // The task gets its own trimmed strings, because the sheet may be gone before it finishes. The
    // sheet stays open while the task runs.
    live::spawn(app, tasks::create(std::string(text::trim_white_space(create->name)),
                                   std::string(text::trim_white_space(create->device)), store, path, l.session, *epoch));
    return true;
  }
  if (sheet.is<Sheet::RecoveryCode>()) {
    if (kind == Choice::Done) {
      // The mark is written through the open account. If the session has closed meanwhile, the
      // sheet closes without it.
      if (l.session->is_open()) live::with_account(app, tasks::mark_code_saved());
      return false;
    }
    return true;  // the words stay until "I Saved It"
  }
  if (sheet.is<Sheet::AddDevice>()) {
    // A new slot is put in place instead of emptying the old one. A task that is still running
    // holds the old slot, so its late result lands there, and this thread does not have to wait
    // for a mutex that is held during a request.
    l.link_slot = std::make_shared<live::Slot<cx::account::DeviceLink>>();
    l.pending_joins.clear();
    return false;
  }
  if (auto* asked = sheet.get<Sheet::JoinAsked>()) {
    if (kind == Choice::Confirm) {
      if (!l.account) return false;
      // The sheet knows only the join's id, so the device name and the words come from the current
      // list. If the join is no longer there, the sheet closes and no owner check is asked for.
      for (const auto& join : l.pending_joins) {
        if (join.join_id != asked->join) continue;
        guard(app, {live::Guarded::ConfirmJoin{join.join_id}},
              fmt::format("Add \u201c{}\u201d to your Tovrel Connect account. It shows the words: {}.",
                          join.device_name, join.words),
              join.owner_action(account_id(l)));
        return true;
      }
      return false;
    }
    // Refusing turns away one device and keeps the link. Any answer other than Confirm and Refuse
    // drops the link together with its waiting joins.
    if (kind == Choice::Refuse) {
      live::with_account(app, tasks::refuse_join(asked->join));
      return false;
    }
    l.link_slot = std::make_shared<live::Slot<cx::account::DeviceLink>>();
    l.pending_joins.clear();
    return false;
  }
  if (auto* form = sheet.get<Sheet::Recover>()) {
    if (kind != Choice::Confirm) return false;
    // The form is checked again here, so an incomplete one cannot reach the owner check however
    // the answer was given.
    if (!recover_check(form->account_id, typed(form->words), form->device).ready) return true;
    // Recovery waits until no task is running, and it does not start when this computer already
    // has an account state.
    if (!l.idle() || l.state()) return true;
    if (!live::vault_epoch(app)) {
      l.message_line = std::string(kUnlockFirst);
      return true;
    }
    l.message_line.reset();
    // The folded id goes into the text, the parked step and the action, so all three name the
    // account in the same form.
    std::string id = folded_account_id(form->account_id);
    std::string text = fmt::format(
        "Recover the Tovrel Connect account {} on this computer. The vault copies that Connect keeps are deleted.", id);
    // Only the id is parked. The recovery words stay in the sheet, which is why this path returns
    // true.
    guard(app, {live::Guarded::RecoverAccount{id}}, std::move(text), act_::RecoverAccount{id});
    return true;
  }
  if (auto* join = sheet.get<Sheet::JoinCode>()) {
    if (kind != Choice::Confirm) return false;
    auto store = l.store();
    auto path = l.session->path();
    if (!store || !path) {
      l.message_line = keychain_text();
      return true;
    }
    // The result of `client()` is passed on without a test here, so a failure to get a client is
    // left to the task.
    live::spawn(app, tasks::join_start(live::Live::client(), store, path, SecretText(typed(join->code)),
                                       std::string(text::trim_white_space(join->device)), l.join_slot));
    return true;
  }
  if (sheet.is<Sheet::JoinWaiting>()) {
    if (l.idle()) live::spawn(app, tasks::join_cancel(l.join_slot));
    return false;
  }
  if (sheet.is<Sheet::DeviceAdded>() || sheet.is<Sheet::Joined>()) {
    // Loads the account again, so that the section shows the device that has just joined.
    live::refresh(app);
    return false;
  }
  if (auto* revoke = sheet.get<Sheet::Revoke>()) {
    if (kind != Choice::Confirm || !l.account) return false;
    (void)l.state();
    // The `state()` call above is made for its effect: `ordered_devices` reads the stored state
    // directly and needs it to put this computer first.
    const auto devices = ordered_devices(l);
    // The list may have become shorter since the sheet opened, so the index is tested before use.
    if (revoke->index < devices.size()) ask_remove_device(app, *devices[revoke->index], revoke->this_mac);
    return false;
  }
  if (sheet.is<Sheet::Forget>()) {
    if (kind != Choice::Confirm) return false;
    if (!l.store() || !l.session->path()) {
      l.message_line = keychain_text();
      return false;
    }
    ask_forget(app, {live::Guarded::ForgetThisMac{}});
    return false;
  }
  if (auto* inv = sheet.get<Sheet::Invite>()) {
    // Confirm asks for a link only while there is none; once a link is shown, the same answer
    // closes the sheet.
    if (kind != Choice::Confirm || inv->link) return false;
    invite(app, inv->role);
    return true;
  }
  if (auto* join = sheet.get<Sheet::JoinGroup>()) {
    if (kind != Choice::Confirm) return false;
    // Clears the mark of an earlier refusal before the new attempt. The sheet stays open for the
    // result.
    join->refused = false;
    live::with_account(app, tasks::join_group(join->link));
    return true;
  }
  if (sheet.is<Sheet::RequestSent>()) {
    live::refresh(app);
    return false;
  }
  if (auto* remove = sheet.get<Sheet::RemoveMember>()) {
    if (kind != Choice::Confirm || !group_of(l)) return false;
    using Change = broker::approvals::owner_auth::ConnectGroupChange;
    // Leaving and removing lead to the same change and differ only in the sentence the owner
    // reads. For leaving, the sheet already holds the user's own account id.
    std::string text = remove->leaving ? std::string("Leave the family or team of this Tovrel Connect account.")
                                       : fmt::format("Remove \u201c{}\u201d from the family or team.", remove->name);
    ask_group(app, Change{Change::Remove{remove->account_id, remove->name}}, std::move(text));
    return false;
  }
  if (sheet.is<Sheet::DeleteAccount>()) {
    if (kind != Choice::Confirm || !l.account) return false;
    guard(app, {live::Guarded::Delete{}},
          "Delete the Tovrel Connect account, its devices and the vault copies it keeps at Tovrel Connect.",
          act_::DeleteAccount{l.account->view.account_id});
    return false;
  }
  return false;
}

}  // namespace

void act(AppHost& app, const AccountAction& action) {
  Screen& s = screen(app);
  live::Live& l = s.live;
  using K = AccountAction::Kind;
  switch (action.kind) {
    case K::StartCreate:
      l.message_line.reset();
      // Opening a sheet replaces whatever sheet was on screen, and the device name starts out as
      // the computer's given name.
      s.sheet = Sheet{Sheet::Create{std::string(), given_computer_name(app)}};
      return;
    case K::StartJoinCode:
      l.message_line.reset();
      s.sheet = Sheet{Sheet::JoinCode{SecretText(), given_computer_name(app)}};
      return;
    case K::StartRecover:
      // Nothing to recover onto when this computer already has an account state; the same test is
      // made again when the form is confirmed.
      if (l.state()) return;
      l.message_line.reset();
      s.sheet = Sheet{Sheet::Recover{std::string(), SecretText(), given_computer_name(app)}};
      return;
    case K::Retry: {
      // The order matters. A locked vault is reported first, an open session only needs a refresh,
      // and reopening the account comes last because it also needs an idle screen and a key store.
      if (!app.session().epoch()) {
        l.message_line = std::string(kUnlockFirst);
        return;
      }
      if (l.session->is_open()) {
        l.refresh_failure.reset();
        return live::refresh(app);
      }
      if (!l.idle()) return;
      if (!l.store()) {
        l.message_line = keychain_text();
        return;
      }
      // The session decides whether another attempt is due. Without a ticket nothing happens, and
      // the earlier message stays.
      if (auto ticket = l.session->retry()) {
        l.message_line.reset();
        live::open(app, *ticket);
      }
      return;
    }
    case K::MakeLink: return live::with_account(app, tasks::make_link(l.link_slot));
    case K::AskRevoke: {
      if (!l.account) return;
      (void)l.state();
      const auto devices = ordered_devices(l);
      if (action.position >= devices.size()) return;
      const auto& device = *devices[action.position];
      const auto& state = l.state();
      // Compared by id and not by position, because without a state the first device in the list
      // need not be this computer.
      const bool this_mac = state && state->device_id == device.device_id;
      s.sheet = Sheet{Sheet::Revoke{device.listed_name.value_or(device.name), action.position, this_mac}};
      return;
    }
    case K::AskForget: s.sheet = Sheet{Sheet::Forget{}}; return;
    case K::ForgetOldFile: return ask_forget(app, {live::Guarded::ForgetHere{}});
    case K::NewRecoveryCode:
      // Goes straight to the owner check, with no sheet in between.
      return guard(app, {live::Guarded::NewRecoveryCode{}},
                   "Make a new recovery code for the Tovrel Connect account. The old code stops working.",
                   act_::NewRecoveryCode{account_id(l)});
    case K::SeenRecoveryChange: {
      if (!l.account || !l.account->view.recovery_key) return;
      l.message_line.reset();
      // Names the recovery key from the loaded view, so the acknowledgement is for the change this
      // screen knows about and not for a later one.
      return live::with_account(app, tasks::recovery_change_seen(*l.account->view.recovery_key));
    }
    case K::CopyAccountId:
      // An account id is no secret: it goes on the clipboard as plain text.
      if (l.account) ImGui::SetClipboardText(l.account->view.account_id.c_str());
      return;
    case K::DismissRecoveryNotice: l.recovery_marker.reset(); return;
    case K::AskDelete: s.sheet = Sheet{Sheet::DeleteAccount{}}; return;
    case K::StartInvite: {
      const auto* group = group_of(l);
      if (!group) return;
      // Only the owner of a team chooses a role, so the sheet then waits for Confirm. In every
      // other case, such as the owner of a family, the invitation for a "member" starts at once
      // and the sheet opens while it runs.
      const bool role_choice = group->kind == "team" && group->role == "owner";
      s.sheet = Sheet{Sheet::Invite{group->kind, "member", std::nullopt, 0, role_choice}};
      if (!role_choice) invite(app, "member");
      return;
    }
    case K::ConfirmMember: {
      const auto* members = members_of(l);
      // The position comes from the drawn list, so it is tested against the members that are
      // loaded now.
      if (!members || action.position >= members->size()) return;
      const auto& m = (*members)[action.position];
      using Change = broker::approvals::owner_auth::ConnectGroupChange;
      return ask_group(app, Change{Change::Add{m.account_id, m.name}},
                       fmt::format("Confirm \u201c{}\u201d as a member of the family or team.", m.name));
    }
    case K::AskRemoveMember: {
      const auto* members = members_of(l);
      if (!members || action.position >= members->size()) return;
      const auto& m = (*members)[action.position];
      // The sheet keeps the member's account id, so a reload of the list does not change who is
      // removed. `group_of` cannot be null here, because `members_of` has already returned a list.
      s.sheet = Sheet{Sheet::RemoveMember{m.account_id, m.name, group_of(l)->kind, false}};
      return;
    }
    case K::AskLeave: {
      const auto* group = group_of(l);
      if (!group) return;
      // Uses the removal sheet with the user's own id and name; the last value marks it as
      // leaving.
      s.sheet = Sheet{Sheet::RemoveMember{l.account->view.account_id, l.account->view.name, group->kind, true}};
      return;
    }
    case K::StartJoinGroup: s.sheet = Sheet{Sheet::JoinGroup{}}; return;
  }
}

void choose(AppHost& app, SheetChoice choice) {
  Screen& s = screen(app);
  if (!s.sheet) return;
  // The sheet is taken out of its slot before the answer is handled, so a step can put a new sheet
  // there.
  Sheet sheet = std::move(*s.sheet);
  s.sheet.reset();
  // Copying is handled here for every kind of sheet, and the sheet always goes back.
  if (choice.kind == Choice::Copy) {
    copy_secret(app, std::move(choice.text));
    s.sheet = std::move(sheet);
    return;
  }
  // The old sheet returns only if its step wants that and the slot is still empty; a sheet opened
  // by the step takes precedence.
  if (choose_on(app, sheet, choice) && !s.sheet) s.sheet = std::move(sheet);
}

}  // namespace tovrel::desktop::ui::connect

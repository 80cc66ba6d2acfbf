// The bodies of the account screen's background tasks. Each runs on its own
// "tovrel-owner-task" thread, talks to the service, the Keychain and the account files, and
// makes exactly one `Outcome`. Bodies that need the opened account run under the session's
// account lock (`on_account`); the others take what they need with them.
//
// Thread-safety: a body runs on one task thread; it shares only the session, the link slot
// and the key store, each with its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/connect_screens/live.hpp"

namespace tovrel::desktop::ui::connect::tasks {

using broker::approvals::owner_auth::OwnerProof;
using AccountBody = std::function<live::Outcome(cx::account::ConnectAccount&)>;
using Store = std::shared_ptr<cx::device_key::DeviceKeyStore>;
using Path = std::optional<std::filesystem::path>;
using Session = std::shared_ptr<cx::session::AccountSession>;

// Runs `body` on the opened account; `Failed` with the session's error when it is not open.
live::Outcome on_account(cx::session::AccountSession& session, const AccountBody& body);

// ---- without an opened account ----
std::function<live::Outcome()> create(std::string name, std::string device, Store store, Path path, Session session,
                                      VaultEpoch epoch);
std::function<live::Outcome()> delete_account(Session session, Store store, OwnerProof proof, VaultEpoch epoch);
// An account file this version cannot read.
std::function<live::Outcome()> forget_here(Session session, Store store, Path path, OwnerProof proof,
                                           VaultEpoch epoch);
// The account file and key of this computer, after the service removed it or the owner asks.
std::function<live::Outcome()> forget_this_mac(Session session, Store store, Path path, OwnerProof proof,
                                               VaultEpoch epoch);
// This computer's join with a link code made on a device of the account, under the name its owner
// gave it (`device`); the pasted code is wiped when the task ends.
std::function<live::Outcome()> join_start(ConnectResult<cx::client::ConnectClient> client, Store store, Path path,
                                          SecretText code, std::string device, live::JoinSlot slot);
std::function<live::Outcome()> join_cancel(live::JoinSlot slot);
std::function<live::Outcome()> resume_join(Store store, Path path, live::JoinSlot slot);
// One check whether the join was confirmed; a confirmed join is installed for `epoch`.
std::function<live::Outcome()> join_poll(live::JoinSlot slot, Session session, std::optional<VaultEpoch> epoch);
// Recovers the account with the typed id and words, which are wiped when the task ends.
std::function<live::Outcome()> recover(ConnectResult<cx::client::ConnectClient> client, Store store, Path path,
                                       std::string account_id, SecretText words, std::string device, Session session,
                                       OwnerProof proof, VaultEpoch epoch);
std::function<live::Outcome()> resume_recovery(Store store, Path path, Session session, VaultEpoch epoch);

// ---- on the opened account ----
AccountBody refresh(Instant started);
AccountBody make_link(live::LinkSlot slot);
AccountBody pending_joins(live::LinkSlot slot);
AccountBody confirm_join(cx::account::PendingJoin join, OwnerProof proof, VaultEpoch epoch, live::LinkSlot slot);
AccountBody refuse_join(std::uint64_t join_id);
AccountBody remove_device(cx::client::DeviceView device, OwnerProof proof, VaultEpoch epoch, Store store, Path path);
AccountBody new_recovery_code(OwnerProof proof, VaultEpoch epoch);
AccountBody mark_code_saved();
AccountBody recovery_change_seen(std::string change);
AccountBody invite(std::string role);
// Asks to join the family or team of the invite link as typed; the answer names the organizer.
AccountBody join_group(std::string link);
AccountBody group_change(broker::approvals::owner_auth::ConnectGroupChange change, std::string group_id,
                         OwnerProof proof, VaultEpoch epoch);

// The text of a recovery note: a stale join elsewhere, or a new device key.
std::optional<std::string> note_text(const std::optional<cx::account::EarlierJoin>& earlier, bool new_key = false);

}  // namespace tovrel::desktop::ui::connect::tasks

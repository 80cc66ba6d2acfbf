/*
 * Carries out the session's passkey work: listing, looking up, choosing a login to attach to,
 * removing, signing and creating. Reads pass through `unlocked()`, while removing, signing and
 * creating pass through `unlocked_for()`, which also holds the owner's proof against the action.
 * Either gate yields a guard through which the vault is reached, and its refusal goes to the
 * caller unchanged. Vault failures are translated by `passkey_err` or `map_err`, except where not
 * finding something is an ordinary answer.
 */
#include "owner/store_session/passkeys.hpp"

#include "owner/store_session/autofill_logins.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/items_store/passkey_signing.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;

}  // namespace

ModelResult<std::vector<vault::passkey::PasskeyInfo>> OwnerSession::all_passkeys() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto all = (*guard)->all_passkeys();
  if (!all) return std::unexpected(browser::passkey_err(all.error()));
  // `*all` is not itself a local variable, so without the move the whole list would be copied.
  return std::move(*all);
}

ModelResult<std::vector<vault::passkey::PasskeyInfo>> OwnerSession::passkeys_for(
    std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto found = (*guard)->passkeys(rp_id, allowed);
  if (!found) return std::unexpected(browser::passkey_err(found.error()));
  return std::move(*found);
}

// An error means the lookup failed, while an empty optional means it worked but this item holds no
// such passkey.
ModelResult<std::optional<vault::passkey::PasskeyInfo>> OwnerSession::passkey_of(
    std::int64_t item, std::string_view rp_id, std::span<const std::uint8_t> credential) {
  // `passkeys_for` expects a list of credentials, so the single one is wrapped in a list of one.
  const std::vector<std::vector<std::uint8_t>> allowed{std::vector<std::uint8_t>(credential.begin(), credential.end())};
  auto found = passkeys_for(rp_id, allowed);
  if (!found) return std::unexpected(found.error());
  for (auto& p : *found) {
    // A match on site and credential is not enough; the passkey must also belong to the item asked
    // for.
    if (p.item_id == item) return std::optional(std::move(p));
  }
  return std::nullopt;
}

ModelResult<std::optional<browser::PasskeyItem>> OwnerSession::passkey_item(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto info = (*guard)->passkey_info(item);
  if (!info) {
    // Having no passkey is a normal answer here, not a failure.
    if (info.error() == VaultErrorKind::NotFound) return std::nullopt;
    return std::unexpected(browser::passkey_err(info.error()));
  }
  browser::PasskeyItem out{std::move(*info), false};
  // A missing password and an empty one both leave `has_password` false. Any other failure ends
  // the call, because a wrong false would tell the caller that removing the passkey removes the
  // login.
  if (auto password = (*guard)->reveal(item, "password")) {
    out.has_password = !password->view().empty();  // wiped as it goes
  } else if (password.error() != VaultErrorKind::NotFound) {
    return std::unexpected(map_err(password.error()));
  }
  return out;
}

// The result is empty both when no login has this username and when that login already holds a
// passkey.
ModelResult<std::optional<std::pair<PageLoginRow, std::int64_t>>> OwnerSession::passkey_attach_target(
    const PageRef& page, std::string_view username) {
  auto login = login_with_username(page, username);
  if (!login) return std::unexpected(login.error());
  if (!*login) return std::nullopt;
  // The vault may have been locked since the login lookup, so the gate is asked again.
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // A login holds at most one passkey.
  if (auto held = (*guard)->passkey_info((*login)->id)) return std::nullopt;
  else if (held.error() != VaultErrorKind::NotFound) return std::unexpected(browser::passkey_err(held.error()));
  // The revision is read under the same guard as the passkey check, so both describe one state of
  // the login.
  auto details = (*guard)->details((*login)->id);
  if (!details) return std::unexpected(map_err(details.error()));
  return std::optional(std::pair(std::move(**login), details->revision));
}

ModelStatus OwnerSession::remove_passkey(std::int64_t item, std::int64_t revision, OwnerProof proof) {
  {
    // The action is rebuilt from the arguments, so a proof given for revision 3 does not pass for
    // revision 4 of the same item.
    const OwnerAction action = act::RemovePasskey{static_cast<std::uint64_t>(item), static_cast<std::uint64_t>(revision)};
    auto guard = unlocked_for(std::move(proof), action);
    if (!guard) return std::unexpected(guard.error());
    if (auto removed = (*guard)->remove_passkey(item, revision); !removed) {
      if (removed.error() == VaultErrorKind::NotFound) {
        return std::unexpected(fail("not_found", "This login has no passkey any more. Nothing was removed."));
      }
      return std::unexpected(browser::passkey_err(removed.error()));
    }
  }
  // Runs after the block has released the guard, and only when the removal succeeded; a refused
  // removal leaves the shown values alone.
  forget_item_reveals(static_cast<std::uint64_t>(item));
  return {};
}

ModelResult<vault::passkey::PasskeyAssertion> OwnerSession::sign_passkey(const OwnerAction& action,
                                                                        OwnerProof proof) {
  // Checked before the vault, so a mixed-up action is reported even while it is locked.
  const auto* sign_in = action.get<act::PasskeySignIn>();
  // `get` gives null when the action is of another kind.
  if (sign_in == nullptr) {
    return std::unexpected(fail("owner_check_required", "The owner check was for another action. Nothing was signed."));
  }
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  // Every input to the signature comes from the action that the proof was checked against, so
  // nothing else can be slipped in between. `sign_in` points into `action`, which must outlive
  // this call.
  auto signed_ = (*guard)->assert_passkey(static_cast<std::int64_t>(sign_in->item), sign_in->site,
                                          sign_in->credential, sign_in->client_data_hash, sign_in->extensions);
  if (!signed_) return std::unexpected(browser::passkey_err(signed_.error()));
  return std::move(*signed_);
}

ModelResult<vault::passkey::PasskeyCreated> OwnerSession::create_passkey(const OwnerAction& action,
                                                                        OwnerProof proof) {
  // As in `sign_passkey`, the kind of action is settled before the vault is touched, so this error
  // wins over a locked vault.
  const auto* create = action.get<act::CreatePasskey>();
  if (create == nullptr) {
    return std::unexpected(fail("owner_check_required", "The owner check was for another action. Nothing was saved."));
  }
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  // The request is taken from the checked action, not from a separate argument that could differ
  // from it.
  auto created = (*guard)->create_passkey(create->request);
  if (!created) return std::unexpected(browser::passkey_err(created.error()));
  return std::move(*created);
}

}  // namespace tovrel::owner::owner_store

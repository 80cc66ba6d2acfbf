/*
 * Answers the system's AutoFill from the open vault: it gathers active logins for offering, and
 * after an owner proof it hands over a password or a one-time code. The free system_login does the
 * reading for the list, for a single login and for the recheck inside system_fill. It builds on
 * active_login and code_fields, which the browser's page operations share, so both sides agree on
 * what an active login and a code field are. Fills reread the vault under the guard that accepted
 * the proof, so they judge the login as it is then and not as it was listed.
 */
#include "owner/store_session/autofill_logins.hpp"

#include <algorithm>

#include "browser/site.hpp"
#include "common/text.hpp"
#include "owner/store_session/browser_logins.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "owner/store_session/item_reading.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;
using vault::passkey::PasskeyErrorKind;

}  // namespace

// Kinds with a sentence of their own return from the switch. The Vault kind breaks out of it and
// is judged by the vault error inside: NotFound gets a passkey sentence here, while Conflict, for
// example, goes through map_err like other vault failures.
ModelError browser::passkey_err(const vault::passkey::PasskeyError& error) {
  switch (error.kind()) {
    case PasskeyErrorKind::Excluded:
      return fail("excluded", "Tovrel has a passkey for this account on this site already. Nothing was saved.");
    case PasskeyErrorKind::Unsupported:
      return fail("unsupported", "The site asks for a passkey type that Tovrel does not make. Nothing was saved.");
    case PasskeyErrorKind::Exists:
      return fail("exists", "The login has a passkey already. Nothing was saved.");
    case PasskeyErrorKind::Damaged:
      return fail("refused", "The passkey in Tovrel is damaged. Nothing was signed.");
    case PasskeyErrorKind::Vault:
      break;
  }
  if (error.vault() == VaultErrorKind::NotFound) {
    return fail("not_found", "The passkey is not in Tovrel any more, or it is for another site. Nothing was signed.");
  }
  return map_err(error.vault());
}

// Has three outcomes: an error when a read fails, nullopt when active_login finds no active login,
// and otherwise the filled struct. A missing username, password or passkey is a normal state of a
// login, so NotFound on those reads leaves the default in place and does not end the call.
ModelResult<std::optional<browser::SystemLogin>> browser::system_login(Vault& vault, std::int64_t item) {
  auto login = active_login(vault, item);
  if (!login) return std::unexpected(login.error());
  if (!*login) return std::nullopt;
  const vault::ItemDetails& details = **login;
  SystemLogin out;
  out.title = details.title;
  out.id = details.id;
  out.revision = details.revision;
  for (const auto& f : details.fields) {
    // Tested before reveal, so a secret field's value is not read here even when its name would
    // pass as a website.
    if (f.secret) continue;
    const auto label = vault::access::custom_detail_label(f.name);
    if (!tovrel::browser::site::is_website_field(f.name, label ? std::optional<std::string_view>(*label) : std::nullopt)) {
      continue;
    }
    auto value = vault.reveal(item, f.name);
    if (!value) return std::unexpected(map_err(value.error()));
    const std::string_view site = text::trim_white_space(value->view());
    if (!site.empty()) out.websites.emplace_back(site);
  }
  if (auto user = vault.reveal(item, "username")) {
    out.username = std::string(user->view());
  } else if (user.error() != VaultErrorKind::NotFound) {
    return std::unexpected(map_err(user.error()));
  }
  if (auto password = vault.reveal(item, "password")) {
    // A stored but empty password counts as none, so system_fill refuses that login as it does one
    // without the field.
    out.has_password = !password->view().empty();  // the value is wiped as it goes
  } else if (password.error() != VaultErrorKind::NotFound) {
    return std::unexpected(map_err(password.error()));
  }
  if (auto passkey = vault.passkey_info(item)) {
    out.has_passkey = true;
  } else if (passkey.error() != VaultErrorKind::NotFound) {
    return std::unexpected(passkey_err(passkey.error()));
  }
  auto codes = code_fields(vault, details);
  if (!codes) return std::unexpected(codes.error());
  // Only the first code field is offered, by its stored name, which is the form system_code
  // accepts.
  if (!codes->empty()) out.code_field = codes->front();
  return out;
}

// One guard covers the whole walk. A login that cannot be read fails the entire list instead of
// being left out quietly; items that are not active logins come back as nullopt and are skipped.
ModelResult<std::vector<browser::SystemLogin>> OwnerSession::system_logins() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // Every item, not the metadata search's first 1,000: a login past them must still be offered.
  auto items = all_items(**guard);
  if (!items) return std::unexpected(items.error());
  std::vector<browser::SystemLogin> logins;
  for (const auto& [id, title] : *items) {
    auto login = browser::system_login(**guard, id);
    if (!login) return std::unexpected(login.error());
    if (*login) logins.push_back(std::move(**login));
  }
  return logins;
}

ModelResult<std::optional<browser::SystemLogin>> OwnerSession::system_login(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  return browser::system_login(**guard, item);
}

// The expected action is built from this call's request, title and item, so the proof must have
// been given for those same three. The title then has to hold against the vault as well.
ModelResult<browser::FillValues> OwnerSession::system_fill(std::string_view request, std::int64_t item,
                                                           std::string_view title, OwnerProof proof) {
  const OwnerAction action =
      act::SystemFillLogin{std::string(request), std::string(title), static_cast<std::uint64_t>(item)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  auto login = browser::system_login(**guard, item);
  if (!login) return std::unexpected(login.error());
  // Gone, archived, without a password and renamed all give the same answer. The title comparison
  // is exact: with "AutoFill fill" stored, a request and proof for "AutoFill fil" agree with each
  // other but still end here.
  if (!*login || !(*login)->has_password || (*login)->title != title) {
    return std::unexpected(fail("not_found", browser::kNotAutoFillable));
  }
  // system_login kept only the fact that there is a password, so the value is read here, after the
  // checks have passed.
  auto password = (*guard)->reveal(item, "password");
  if (!password) return std::unexpected(map_err(password.error()));
  return browser::FillValues{(*login)->username, password->into_zeroizing()};
}

// The inner block ends the guard before the code is computed; only the seed leaves it. The time is
// read after that, so the code belongs to the moment of the answer and not to the start of the
// approval.
ModelResult<vault::otp::Totp::Code> OwnerSession::system_code(std::string_view request, std::int64_t item,
                                                              std::string_view field, OwnerProof proof) {
  SecretText seed;
  {
    const OwnerAction action =
        act::SystemFillCode{std::string(request), std::string(field), static_cast<std::uint64_t>(item)};
    auto guard = unlocked_for(std::move(proof), action);
    if (!guard) return std::unexpected(guard.error());
    auto login = browser::active_login(**guard, item);
    if (!login) return std::unexpected(login.error());
    if (!*login) return std::unexpected(fail("not_found", browser::kNotAutoFillable));
    auto codes = browser::code_fields(**guard, **login);
    if (!codes) return std::unexpected(codes.error());
    // Compared with stored names only. A custom label that merely shows the field to the owner
    // does not match here.
    if (std::find(codes->begin(), codes->end(), field) == codes->end()) {
      return std::unexpected(fail("no_code", browser::kNoCodeForField));
    }
    auto value = (*guard)->reveal(item, field);
    if (!value) return std::unexpected(map_err(value.error()));
    seed = value->into_zeroizing();
  }
  return browser::login_code(seed, unix_now());
}

}  // namespace tovrel::owner::owner_store

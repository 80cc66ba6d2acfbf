/*
 * Decides which logins belong to a web page and carries out the page's operations on them:
 * listing, suggesting, filling, saving, creating, updating and giving one-time codes. Single items
 * pass through a chain of checks, active_login, then page_item, then fillable or code_login, while
 * the list applies the same rules to fields read in bulk. Operations that release a secret or
 * write a login check an owner proof against an action built from the call's own values. They read
 * the login again under the guard that accepted the proof, since it may have changed while the
 * owner was deciding. page_code supplies the stored field name that fill_code needs.
 */
#include "owner/store_session/browser_logins.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "browser/password.hpp"
#include "common/text.hpp"
#include "owner/store_session/item_writing.hpp"
#include "owner/store_session/one_time_codes.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/search.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using browser::FillValues;
using browser::PageLogin;

constexpr std::string_view kChangedDuringApproval =
    "This login changed during approval. Review it and choose Update Login again. Nothing was updated.";

// The form in which typed and stored usernames are compared: " Octo " becomes "octo". It serves as
// a key only; results carry the username as stored.
std::string lowered_trim(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

// Both the name and the secret flag must fit, so a plain field called "password" does not make a
// login fillable. The pointer leads into d and is good only while d lives.
const vault::FieldSummary* secret_password(const vault::ItemDetails& d) {
  for (const auto& f : d.fields) {
    if (f.name == "password" && f.secret) return &f;
  }
  return nullptr;
}

// The values the page's login list reads for every login: those of the names a website
// field or the username may have. One-time-code values are read only for the logins that
// belong to the page, as for a login read by itself.
bool listed_value_wanted(std::string_view name) {
  if (name == "username") return true;
  const auto label = vault::access::custom_detail_label(name);
  return tovrel::browser::site::is_website_field(name, label ? std::optional<std::string_view>(*label) : std::nullopt);
}

// The page login of a listed login, decided as page_item, fillable and code_fields decide
// it for one item read by itself.
ModelResult<std::optional<PageLogin>> listed_page_login(Vault& vault, const vault::ItemSummary& summary,
                                                        const vault::ListedFields& listed, const browser::Page& page) {
  // The kind is not tested here: the caller has already removed everything but logins. A change to
  // the rules below must also be made in page_item, fillable or code_fields, or the list and the
  // single reads will disagree.
  if (listed.archived) return std::nullopt;
  bool for_page = false;
  for (const auto& f : listed.fields) {
    if (f.secret) continue;
    const auto label = vault::access::custom_detail_label(f.name);
    if (!tovrel::browser::site::is_website_field(f.name, label ? std::optional<std::string_view>(*label) : std::nullopt)) {
      continue;
    }
    const SecretText* value = listed.value(f.name);
    // A field without a value in the bulk read cannot match, so the search goes on to the next
    // one.
    if (!value) continue;
    auto site = tovrel::browser::site::Website::parse(value->view());
    // Text that does not parse as a website is no error; another website field of the same login
    // may still match.
    if (site && site->matches(page)) {
      for_page = true;
      break;
    }
  }
  if (!for_page) return std::nullopt;
  // The presence of the field is enough for the list. The password's value is not read.
  if (std::none_of(listed.fields.begin(), listed.fields.end(),
                   [](const auto& f) { return f.name == "password" && f.secret; })) {
    return std::nullopt;
  }
  const SecretText* user = listed.value("username");
  bool has_code = false;
  for (const auto& f : listed.fields) {
    auto code = is_code_field(vault, static_cast<std::uint64_t>(summary.id), f);
    if (!code) return std::unexpected(code.error());
    // The loop goes on after the first code field, so a failure on a later field is still
    // reported, as code_fields would report it.
    has_code = has_code || *code;
  }
  return PageLogin{summary.title, user ? std::string(user->view()) : std::string(), summary.id, has_code};
}

// The result is an ordinary string, so this is for plain fields such as websites; passwords and
// seeds are read through reveal directly and kept in their own type.
ModelResult<std::string> read_text(Vault& vault, std::int64_t item, std::string_view field) {
  auto value = vault.reveal(item, field);
  if (!value) return std::unexpected(map_err(value.error()));
  return std::string(value->view());
}

}  // namespace

// ---- shared rules ----

ModelError browser::no_match() { return fail("no_match", kNotForPage); }

// The caller passes the time, so it decides which moment the code is for. A seed that does not
// parse gives invalid_input, and no code is computed.
ModelResult<vault::otp::Totp::Code> browser::login_code(const SecretText& seed, std::uint64_t now) {
  auto totp = vault::otp::Totp::parse(seed.view());
  if (!totp) {
    return std::unexpected(
        fail("invalid_input", "The one-time password of this login is not a valid setup key. Nothing was filled."));
  }
  return totp->code_at(now);
}

// Gone, of another kind and archived all become nullopt, which lets callers treat them alike; an
// error means that the vault could not answer. The kind is tested first, so other items cost no
// archive lookup.
ModelResult<std::optional<vault::ItemDetails>> browser::active_login(Vault& vault, std::int64_t item) {
  auto d = vault.details(item);
  if (!d) {
    if (d.error() == vault::VaultErrorKind::NotFound) return std::nullopt;
    return std::unexpected(map_err(d.error()));
  }
  if (d->kind != vault::CredentialKind::Login) return std::nullopt;
  auto archived = vault.is_archived(item);
  if (!archived) return std::unexpected(map_err(archived.error()));
  if (*archived) return std::nullopt;
  return std::move(*d);
}

// One matching website field is enough, and the search stops there. A login with two websites
// therefore belongs to the pages of both.
ModelResult<std::optional<vault::ItemDetails>> browser::page_item(Vault& vault, std::int64_t item, const Page& page) {
  auto login = active_login(vault, item);
  // Errors and nullopt are passed on as they came, so below this line there is an active login to
  // look at.
  if (!login || !*login) return login;
  for (const auto& f : (*login)->fields) {
    if (f.secret) continue;
    const auto label = vault::access::custom_detail_label(f.name);
    if (!tovrel::browser::site::is_website_field(f.name, label ? std::optional<std::string_view>(*label) : std::nullopt)) {
      continue;
    }
    auto value = read_text(vault, item, f.name);
    if (!value) return std::unexpected(value.error());
    auto site = tovrel::browser::site::Website::parse(*value);
    if (site && site->matches(page)) return login;
  }
  return std::nullopt;
}

// The two kinds of empty differ: nullopt means the login cannot be filled on this page, while an
// empty string means that it can but has no username. Callers must test the optional, not the
// text.
ModelResult<std::optional<std::string>> browser::fillable(Vault& vault, std::int64_t item, const Page& page) {
  auto login = page_item(vault, item, page);
  if (!login) return std::unexpected(login.error());
  if (!*login || !secret_password(**login)) return std::nullopt;
  auto user = vault.reveal(item, "username");
  if (!user) {
    if (user.error() == vault::VaultErrorKind::NotFound) return std::optional<std::string>(std::string());
    return std::unexpected(map_err(user.error()));
  }
  return std::optional<std::string>(std::string(user->view()));
}

// Returns stored names rather than labels, because reveal is later called with them. One field
// that cannot be judged fails the whole call.
ModelResult<std::vector<std::string>> browser::code_fields(Vault& vault, const vault::ItemDetails& details) {
  std::vector<std::string> out;
  for (const auto& f : details.fields) {
    auto code = is_code_field(vault, static_cast<std::uint64_t>(details.id), f);
    if (!code) return std::unexpected(code.error());
    if (*code) out.push_back(f.name);
  }
  return out;
}

// A login of the page without code fields still comes back, with an empty list. That lets callers
// answer no_code for it and no_match for a login that does not belong to the page.
ModelResult<std::optional<std::pair<vault::ItemDetails, std::vector<std::string>>>> browser::code_login(
    Vault& vault, std::int64_t item, const Page& page) {
  auto login = page_item(vault, item, page);
  if (!login) return std::unexpected(login.error());
  if (!*login) return std::nullopt;
  auto fields = code_fields(vault, **login);
  if (!fields) return std::unexpected(fields.error());
  return std::make_optional(std::make_pair(std::move(**login), std::move(*fields)));
}

void browser::sort_logins(std::vector<PageLogin>& logins) {
  std::vector<std::pair<std::string, PageLogin>> keyed;
  keyed.reserve(logins.size());
  // The lower-cased key is made once per login instead of at each comparison. std::move is only a
  // cast here; the title is taken when the pair is built, after the key has been computed from it.
  for (auto& l : logins) keyed.emplace_back(text::to_lower(l.title), std::move(l));
  // Titles that differ only in case count as equal and keep their incoming order: "Mail" with id 3
  // stays ahead of "mail" with id 9 if it came in first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  logins.clear();
  for (auto& [key, l] : keyed) logins.push_back(std::move(l));
}

// ---- the session's operations ----

ModelResult<std::vector<PageLogin>> OwnerSession::all_logins_for_page(const PageRef& page) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // The connection is empty when the vault is locked, so it must be tested before the two bulk
  // reads use it.
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  auto items = vault::search_metadata(**conn, "");
  if (!items) return std::unexpected(map_err(items.error()));
  // Has to happen before the fields are read. The results are matched to items by position below,
  // so removing an item later would pair logins with the wrong fields.
  std::erase_if(*items, [](const auto& summary) { return summary.kind != vault::CredentialKind::Login; });
  // Every login's fields in one read: a few statements per login cost most of the list.
  auto listed = vault::listed_fields_in(**conn, *items, listed_value_wanted);
  if (!listed) return std::unexpected(map_err(listed.error()));
  std::vector<PageLogin> out;
  for (std::size_t n = 0; n < items->size(); ++n) {
    // Position n in both vectors stands for the same item.
    auto login = listed_page_login(**guard, (*items)[n], (*listed)[n], page);
    if (!login) return std::unexpected(login.error());
    if (*login) out.push_back(std::move(**login));
  }
  browser::sort_logins(out);
  return out;
}

// Matches the start of the username without regard to case: " Oc" becomes "oc" and finds "octo".
// When nothing has been typed the key is empty, every username starts with it, and the page's
// logins are given up to the limit.
ModelResult<std::vector<PageLogin>> OwnerSession::suggestions_for_page(const PageRef& page, std::string_view typed) {
  const std::string key = lowered_trim(typed);
  auto all = all_logins_for_page(page);
  if (!all) return std::unexpected(all.error());
  std::vector<PageLogin> out;
  for (auto& login : *all) {
    // The list is already in title order, so the limit keeps the first titles.
    if (out.size() >= browser::kMaxSuggestions) break;
    if (text::to_lower(login.username).starts_with(key)) out.push_back(std::move(login));
  }
  return out;
}

// Compares whole usernames, trimmed and lower-cased on both sides. If several logins agree, the
// first in title order is returned. An empty username finds a login that has none, so
// add_page_login also refuses a second login without a username.
ModelResult<std::optional<PageLogin>> OwnerSession::login_with_username(const PageRef& page,
                                                                        std::string_view username) {
  const std::string key = lowered_trim(username);
  auto all = all_logins_for_page(page);
  if (!all) return std::unexpected(all.error());
  for (auto& login : *all) {
    if (lowered_trim(login.username) == key) return std::optional<PageLogin>(std::move(login));
  }
  return std::nullopt;
}

// fillable settles whether the login belongs here and gives the username; the title and the code
// flag need the full details, read under the same guard.
ModelResult<PageLogin> OwnerSession::page_login(std::int64_t item, const PageRef& page) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto user = browser::fillable(**guard, item, page);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::unexpected(browser::no_match());
  auto details = (*guard)->details(item);
  if (!details) return std::unexpected(map_err(details.error()));
  auto codes = browser::code_fields(**guard, *details);
  if (!codes) return std::unexpected(codes.error());
  return PageLogin{details->title, std::move(**user), item, !codes->empty()};
}

ModelResult<std::pair<PageLogin, std::int64_t>> OwnerSession::page_login_update_target(std::int64_t item,
                                                                                       const PageRef& page,
                                                                                       std::string_view username) {
  auto login = page_login(item, page);
  if (!login) return std::unexpected(login.error());
  // An exact comparison, unlike login_with_username: "Octo" does not pass for a stored "octo".
  if (login->username != username) return std::unexpected(fail("no_match", browser::kOtherUsername));
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto details = (*guard)->details(item);
  if (!details) return std::unexpected(map_err(details.error()));
  // The revision goes back to the caller, who hands it to update_page_login; there it shows
  // whether the login changed in the meantime.
  return std::make_pair(std::move(*login), details->revision);
}

// Needs the title first, because the proof is checked against an action that contains it. It is
// read under a short guard of its own, which ends before unlocked_for takes the next. An owner who
// approved an earlier title has therefore not approved this action.
ModelResult<FillValues> OwnerSession::fill_login(std::int64_t item, const PageRef& page, OwnerProof proof) {
  std::string title;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto details = (*guard)->details(item);
    if (!details) {
      if (details.error() == vault::VaultErrorKind::NotFound) return std::unexpected(browser::no_match());
      return std::unexpected(map_err(details.error()));
    }
    title = details->title;
  }
  auto guard = unlocked_for(std::move(proof), act::FillLogin{title, page.origin(), static_cast<std::uint64_t>(item)});
  if (!guard) return std::unexpected(guard.error());
  // The proof covers the title, the origin and the item, but not whether the login still lists a
  // matching website. That is checked here, before the password is read.
  auto user = browser::fillable(**guard, item, page);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::unexpected(browser::no_match());
  auto password = (*guard)->reveal(item, "password");
  if (!password) return std::unexpected(map_err(password.error()));
  return FillValues{std::move(**user), password->into_zeroizing()};
}

ModelStatus OwnerSession::record_fill(std::int64_t item, std::string_view where) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->record_revealed(item, fmt::format("browser {}", where)); !r) {
    return std::unexpected(map_err(r.error()));
  }
  return {};
}

// The form owns the password for the length of the call, and add_page_login only borrows it.
ModelResult<std::int64_t> OwnerSession::save_login(std::string_view title, std::string_view username,
                                                    SecretText password, const PageRef& page, OwnerProof proof) {
  SecretForm form;
  form.password = std::move(password);
  const OwnerAction action = act::SaveLogin{std::string(title), std::string(username), page.origin()};
  return add_page_login(title, username, page, form, std::move(proof), action);
}

// The length and the symbols choice are part of the action, so the owner's approval covers how the
// password is made as well as where it goes.
ModelResult<OwnerSession::CreatedLogin> OwnerSession::create_login(std::string_view title, std::string_view username,
                                                                   const PageRef& page, std::uint32_t length,
                                                                   bool symbols, OwnerProof proof) {
  auto generated = tovrel::browser::password::generate(length, symbols);
  if (!generated) return std::unexpected(fail("refused", "Tovrel could not make a password. Nothing was saved."));
  SecretForm form;
  // The vault draft gets a clone because the original is handed back to the caller on success.
  form.password = generated->clone();
  const OwnerAction action = act::CreateLogin{std::string(title), std::string(username), page.origin(), length,
                                              static_cast<std::uint8_t>(symbols ? 1 : 0)};
  auto id = add_page_login(title, username, page, form, std::move(proof), action);
  if (!id) return std::unexpected(id.error());  // both copies are wiped as they go
  return CreatedLogin{*id, std::string(username), std::move(*generated)};
}

// The shared end of saving and creating. The order matters: refuse a duplicate, build the draft,
// check the proof, then write. A draft that cannot be built is reported before the proof is
// examined, and the vault is not changed until the proof has passed.
ModelResult<std::int64_t> OwnerSession::add_page_login(std::string_view title, std::string_view username,
                                                        const PageRef& page, const SecretForm& form,
                                                        OwnerProof proof, const OwnerAction& action) {
  // login_with_username takes a guard of its own, so this runs before the guard below is opened.
  // With "octo" stored for the page, a new login for " Octo " is refused as a duplicate.
  auto existing = login_with_username(page, username);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    return std::unexpected(
        fail("exists", fmt::format("\"{}\" is in Tovrel for this page with the username {}. Nothing was saved.",
                                   (*existing)->title, (*existing)->username)));
  }
  model::ItemDraft draft;
  draft.category = vault::CredentialKind::Login;
  draft.name = std::string(title);
  draft.username = std::string(username);
  // The same origin that the action names, so what is stored is what the owner approved.
  draft.website = page.origin();
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto built = build_vault_draft(**guard, std::nullopt, draft, form);
  if (!built) return std::unexpected(built.error());
  // Uses the guard that also does the write, so the check and the addition act on the same open
  // vault.
  if (auto checked = check_proof(**guard, proof, action, clock_()); !checked) return std::unexpected(checked.error());
  auto added = (*guard)->add_in_folder(std::move(*built), std::nullopt);
  if (!added) return std::unexpected(map_err(added.error()));
  return added->id;
}

// Replaces the password and carries everything else over. The details are read first under a short
// guard, since the action needs the current title. The revision is the one the caller got before
// the approval.
ModelResult<std::int64_t> OwnerSession::update_page_login(std::int64_t item, std::int64_t revision,
                                                          std::string_view username, SecretText password,
                                                          const PageRef& page, OwnerProof proof) {
  vault::ItemDetails details;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto d = (*guard)->details(item);
    if (!d) return std::unexpected(map_err(d.error()));
    details = std::move(*d);
  }
  // A login edited during the approval has another revision and is turned away before the proof is
  // looked at. If the owner approved revision 4 and the vault now holds 5, nothing is written.
  if (details.revision != revision) return std::unexpected(fail("stale_item", kChangedDuringApproval));
  {
    auto guard = unlocked_for(std::move(proof), act::UpdatePassword{details.title, std::string(username), page.origin(),
                                                                    static_cast<std::uint64_t>(item),
                                                                    static_cast<std::uint64_t>(revision)});
    if (!guard) return std::unexpected(guard.error());
    auto user = browser::fillable(**guard, item, page);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::unexpected(browser::no_match());
    // Compared again under the accepted proof, and exactly, as in page_login_update_target.
    if (**user != username) return std::unexpected(fail("no_match", browser::kOtherUsername));
    // The draft describes the whole item, not just the change, so the title, kind, notes, tags and
    // every field have to be put in. A new property of an item must be copied here too, or an
    // update will not carry it over.
    vault::ItemDraft draft;
    draft.title = details.title;
    draft.kind = details.kind;
    draft.notes = details.notes;
    draft.tags = details.tags;
    for (const auto& f : details.fields) {
      // The new password takes the old one's place in the field order and keeps its secret flag.
      // fillable has just confirmed that the login has such a field.
      if (f.name == "password") {
        draft.fields.push_back(vault::Field{f.name, vault::SecretValue(password.clone()), f.secret});
        continue;
      }
      auto value = (*guard)->reveal(item, f.name);
      // A field that cannot be read ends the call before update, so the item is not written with a
      // value missing.
      if (!value) return std::unexpected(map_err(value.error()));
      draft.fields.push_back(vault::Field{f.name, std::move(*value), f.secret});
    }
    auto updated = (*guard)->update(item, static_cast<std::uint64_t>(revision), std::move(draft));
    if (!updated) return std::unexpected(map_err(updated.error()));
  }
  // Reached only after a successful write, and outside the block so that the guard has already
  // been released.
  forget_item_reveals(static_cast<std::uint64_t>(item));
  return item;
}

// Picks the code field without reading its value for the caller. With no field named, the first
// one in field order is taken.
ModelResult<OwnerSession::PageCode> OwnerSession::page_code(std::int64_t item, const PageRef& page,
                                                            std::optional<std::string_view> field) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto login = browser::code_login(**guard, item, page);
  if (!login) return std::unexpected(login.error());
  if (!*login) return std::unexpected(browser::no_match());
  const auto& [details, fields] = **login;
  for (const auto& name : fields) {
    const auto label = vault::access::custom_detail_label(name);
    // Accepts the stored name or the custom label, but returns the stored name: fill_code compares
    // with that alone, so a label given straight to it would end in no_code.
    if (!field || name == *field || (label && *label == *field)) return PageCode{details.title, name, item};
  }
  return std::unexpected(fail("no_code", browser::kNoCodeForField));
}

// The time is taken once, on entry, and used for the code at the end. The guard lives only in the
// inner block; the seed is moved out of it and the code is computed after the vault has been let
// go.
ModelResult<vault::otp::Totp::Code> OwnerSession::fill_code(std::int64_t item, std::string_view field,
                                                            const PageRef& page, OwnerProof proof) {
  const std::uint64_t now = unix_now();
  SecretText seed;
  {
    auto guard =
        unlocked_for(std::move(proof), act::FillCode{std::string(field), page.origin(), static_cast<std::uint64_t>(item)});
    if (!guard) return std::unexpected(guard.error());
    auto login = browser::code_login(**guard, item, page);
    if (!login) return std::unexpected(login.error());
    if (!*login) return std::unexpected(browser::no_match());
    const auto& fields = (*login)->second;
    // The proof shows that the owner approved this field name, not that the login has such a code
    // field. Without this test, reveal could be asked for another field, such as the password.
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
      return std::unexpected(fail("no_code", browser::kNoCodeForField));
    }
    auto value = (*guard)->reveal(item, field);
    if (!value) return std::unexpected(map_err(value.error()));
    seed = value->into_zeroizing();
  }
  return browser::login_code(seed, now);
}

}  // namespace tovrel::owner::owner_store

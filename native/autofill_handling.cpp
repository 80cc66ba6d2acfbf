/*
 * Routes each AutoFill call to a handler that reads the payload, refuses it while the vault is not
 * unlocked, and validates its fields. List calls answer their ticket at once; sign-in,
 * registration, fill and code calls build an owner request and park the ticket in the single check
 * slot through ask_owner. After approval, finish_platform_check carries the request out in the
 * session and answers the ticket. Fill and code values travel through the slot behind app.result
 * on the way. A ticket is moved along at every step, so whatever is needed from it must be read
 * before the move.
 */
#include "native/autofill_handling.hpp"

#include <algorithm>

#include "browser/page_text.hpp"
#include "browser/site.hpp"
#include "browser/webauthn.hpp"
#include "common/text.hpp"

namespace tovrel::desktop::passkey_socket {
namespace {

namespace act = broker::approvals::owner_auth::act;
using json::Json;
using tovrel::browser::site::Page;
using tovrel::browser::site::Website;

// The COSE number of ES256. A registration that lists algorithms must include it.
constexpr std::int64_t kEs256 = -7;
// This limit and the next count decoded bytes, as bytes_in does.
constexpr std::size_t kMaxCredentialId = 1023;
constexpr std::size_t kMaxUserHandle = 64;
constexpr std::string_view kBusy = "Another owner check is open in Tovrel. Finish it, then try again.";

std::string b64(std::span<const std::uint8_t> bytes) { return tovrel::browser::webauthn::encode_bytes(bytes); }

// The answers' objects are written with their keys in byte order, which Json's own map keeps.
bool send(PlatformTicket ticket, const Json& value) { return std::move(ticket).ok(json::OrderedJson(value)); }

// Uses up the ticket and ignores whether the failure reached the other side. Returning void lets
// handlers write "return fail(...)" as their exit.
void fail(PlatformTicket ticket, const Error& error) { (void)std::move(ticket).fail(error.code, error.message); }

Json passkey_entry(const vault::passkey::PasskeyInfo& p) {
  return Json{{"id", p.item_id},
              {"title", p.title},
              {"rp_id", p.rp_id},
              {"user_name", p.user_name},
              {"user_display_name", p.user_display_name},
              {"credential_id", b64(p.credential_id)},
              {"user_handle", b64(p.user_handle)}};
}

Json passkey_entries(const std::vector<vault::passkey::PasskeyInfo>& found) {
  Json out = Json::array();
  for (const auto& p : found) out.push_back(passkey_entry(p));
  return out;
}

// Shows just the first stored website, or null when the login has none. No password or code value
// goes into the entry, only flags saying which of them exist.
Json login_entry(const PlatformLogin& login) {
  return Json{{"id", login.id},
              {"title", login.title},
              {"username", login.username},
              {"website", login.websites.empty() ? Json(nullptr) : Json(login.websites.front())},
              {"has_totp", login.has_code},
              {"revision", login.revision},
              {"has_passkey", login.has_passkey}};
}

// Returns the reason to refuse, so an empty result means the vault is unlocked and the call may go
// on.
std::optional<Error> unlocked(PlatformApp& app) {
  switch (app.session.vault_state()) {
    case PlatformVault::none: return Error{"none_open", "No vault is open. Open and unlock a vault in Tovrel."};
    case PlatformVault::locked: return Error{"vault_locked", "Tovrel is locked. Unlock it to use passkeys."};
    case PlatformVault::unlocked: break;
  }
  return std::nullopt;
}

// A domain as AutoFill names it: a bare host is read as an https page.
std::optional<Page> domain_page(std::string_view domain) {
  const std::string_view trimmed = text::trim_white_space(domain);
  const std::string address =
      trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "https://" + std::string(trimmed);
  auto page = Page::parse(address);
  if (!page) return std::nullopt;
  return std::move(*page);
}

// A stored website that does not parse is skipped rather than treated as an error. With no pages
// the result is false.
bool matches_any(const PlatformLogin& login, const std::vector<Page>& pages) {
  for (const auto& text : login.websites) {
    const auto website = Website::parse(text);
    if (!website) continue;
    for (const auto& page : pages) {
      if (website->matches(page)) return true;
    }
  }
  return false;
}

// There is one check slot for the whole app, so a second request is answered as busy and the open
// check stays untouched.
void ask_owner(PlatformApp& app, PlatformOwnerRequest request, PlatformTicket ticket) {
  if (app.checks.open()) {
    (void)std::move(ticket).answer(error_body("busy", kBusy));
    return;
  }
  // Must be read before the ticket is moved into ask. A request that has already gone away may not
  // be answered from the reuse window.
  const bool allow_reuse = ticket.is_live();
  app.checks.ask(std::move(request), std::move(ticket), allow_reuse);
  // The check may already be closed again here, or may not have opened at all. The window comes
  // forward only when a check waits and no native prompt will appear by itself.
  if (app.checks.open() && !app.checks.native_check_starts()) {
    app.gui.bring_to_front();
    app.gui.request_repaint();
  }
}

void platform_list(PlatformApp& app, const Json& payload, PlatformTicket ticket) {
  auto args = read_list_args(payload);
  if (!args) return fail(std::move(ticket), bad("The list request is not valid."));
  // The vault state is tested before the IDs are decoded, so a locked vault is reported even when
  // an ID is bad too.
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  auto ids = ids_in(args->allowed);
  if (!ids) return fail(std::move(ticket), ids.error());
  auto found = app.session.passkeys_for(args->rp_id, *ids);
  if (!found) return fail(std::move(ticket), found.error());
  (void)send(std::move(ticket), Json{{"passkeys", passkey_entries(*found)}});
}

void platform_fill_list(PlatformApp& app, const Json& payload, PlatformTicket ticket) {
  auto args = read_domains_args(payload);
  if (!args) return fail(std::move(ticket), bad("The AutoFill list request is not valid."));
  // Exactly 16 domains are still accepted; the count is tested before any of them is parsed.
  if (args->domains.size() > kMaxDomains) {
    return fail(std::move(ticket), bad("The AutoFill list request names too many websites."));
  }
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  std::vector<Page> pages;
  for (const auto& domain : args->domains) {
    // A domain that does not parse is dropped and the rest still count. If none is left, all
    // logins with a password end up under "others".
    if (auto page = domain_page(domain)) pages.push_back(std::move(*page));
  }
  auto logins = app.session.system_logins();
  if (!logins) return fail(std::move(ticket), logins.error());
  Json matches = Json::array();
  Json others = Json::array();
  for (const auto& login : *logins) {
    // Passkey-only logins have nothing to fill here. Each remaining login lands in exactly one of
    // the two lists, in the session's order.
    if (!login.has_password) continue;
    (matches_any(login, pages) ? matches : others).push_back(login_entry(login));
  }
  (void)send(std::move(ticket), Json{{"matches", std::move(matches)}, {"others", std::move(others)}});
}

void platform_identities(PlatformApp& app, const Json& payload, PlatformTicket ticket) {
  if (!read_no_args(payload)) return fail(std::move(ticket), bad("The identity request is not valid."));
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  auto logins = app.session.system_logins();
  if (!logins) return fail(std::move(ticket), logins.error());
  Json passwords = Json::array();
  Json codes = Json::array();
  for (const auto& login : *logins) {
    // Entries are made per host, not per login: a login with two hosts, a password and a code adds
    // two entries to each list. A login without a usable host adds none.
    for (const auto& host : login_hosts(login.websites)) {
      if (login.has_password) passwords.push_back(Json{{"id", login.id}, {"username", login.username}, {"host", host}});
      if (login.has_code) {
        codes.push_back(Json{{"id", login.id}, {"title", login.title}, {"username", login.username}, {"host", host}});
      }
    }
  }
  // Nothing has been sent yet, so a failure here refuses the whole call instead of giving the
  // system a partial list.
  auto passkeys = app.session.all_passkeys();
  if (!passkeys) return fail(std::move(ticket), passkeys.error());
  (void)send(std::move(ticket), Json{{"identities", std::move(passwords)},
                                     {"passkeys", passkey_entries(*passkeys)},
                                     {"totp", std::move(codes)}});
}

// Every field is decoded and the passkey looked up before the owner is asked, so an invalid
// request does not open a check.
void platform_assert(PlatformApp& app, const Json& payload, PlatformTicket ticket) {
  auto args = read_assert_args(payload);
  if (!args) return fail(std::move(ticket), bad("The sign-in request is not valid."));
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  auto credential = bytes_in(args->credential_id, 1, kMaxCredentialId, "credential ID");
  if (!credential) return fail(std::move(ticket), credential.error());
  auto hash = hash_in(args->client_data_hash);
  if (!hash) return fail(std::move(ticket), hash.error());
  // Filled in stages; prf and large_blob stay empty unless the call carried them and they passed
  // their checks.
  request::PlatformPasskeyGet check;
  if (args->prf) {
    auto prf = prf_in(*args->prf);
    if (!prf) return fail(std::move(ticket), prf.error());
    check.prf = std::move(*prf);
  }
  if (args->large_blob) {
    auto blob = large_blob_in(*args->large_blob);
    if (!blob) return fail(std::move(ticket), blob.error());
    check.large_blob = std::move(*blob);
  }
  auto found = app.session.passkey_of(args->id, args->rp_id, *credential);
  if (!found) return fail(std::move(ticket), found.error());
  // The result has two layers: the outer one holds a session error, the inner one is empty when
  // the lookup worked but found no such passkey.
  if (!*found) {
    return fail(std::move(ticket), Error{"no_match", "Tovrel has no such passkey for " + args->rp_id + "."});
  }
  // The rid is copied while this function still holds the ticket; ask_owner takes it away below.
  check.rid = ticket.rid();
  check.item = args->id;
  check.rp_id = args->rp_id;
  check.credential = std::move(*credential);
  check.client_data_hash = *hash;
  // The first star opens the result, the second the optional; both were tested above.
  check.account = std::move(**found);
  ask_owner(app, std::move(check), std::move(ticket));
}

void platform_register(PlatformApp& app, const Json& payload, PlatformTicket ticket) {
  auto args = read_register_args(payload);
  if (!args) return fail(std::move(ticket), bad("The passkey registration is not valid."));
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  if (args->algorithms.size() > kMaxAlgorithms) {
    return fail(std::move(ticket), bad("The request names too many algorithms."));
  }
  // An empty list means no preference and passes. [-7, -257] passes because it contains -7, while
  // [-257] alone is unsupported.
  if (!args->algorithms.empty() && std::ranges::find(args->algorithms, kEs256) == args->algorithms.end()) {
    return fail(std::move(ticket),
                Error{"unsupported", "The request asks for a passkey type that Tovrel does not make."});
  }
  // Only the refusal matters: a relying party id the vault does not take, or an unreadable vault.
  if (auto known = app.session.passkeys_for(args->rp_id, {}); !known) return fail(std::move(ticket), known.error());
  auto handle = bytes_in(args->user_handle, 1, kMaxUserHandle, "user handle");
  if (!handle) return fail(std::move(ticket), handle.error());
  auto hash = hash_in(args->client_data_hash);
  if (!hash) return fail(std::move(ticket), hash.error());
  auto excluded = ids_in(args->excluded);
  if (!excluded) return fail(std::move(ticket), excluded.error());

  request::PlatformPasskeyCreate check;
  // A reference into check, so what is set on r below travels with the request into the owner
  // check.
  vault::passkey::NewPasskey& r = check.registration;
  r.user_name = owner_check::page_text(args->user_name);
  // Tested after page_text has run, so a name that cleaning leaves empty is refused as well.
  if (r.user_name.empty()) return fail(std::move(ticket), bad("A new passkey needs the name of the account."));
  r.user_display_name = owner_check::page_text(args->user_display_name);
  // Id and revision must come together or not at all; one without the other is refused.
  if (args->attach_id.has_value() != args->attach_revision.has_value()) {
    return fail(std::move(ticket), bad("Adding a passkey to a login needs its id and its revision."));
  }
  if (args->attach_id) {
    // The title is fetched for the dialog, and a failure ends the call before a check opens.
    auto title = app.session.item_title(*args->attach_id);
    if (!title) return fail(std::move(ticket), title.error());
    check.attach_title = std::move(*title);
    r.target = vault::passkey::ExistingLogin{static_cast<std::int64_t>(*args->attach_id),
                                             static_cast<std::int64_t>(*args->attach_revision)};
  } else {
    std::string title = owner_check::page_text(args->title);
    // A title left empty by cleaning falls back to the relying party id, so the new login still
    // gets a name.
    r.target = vault::passkey::NewLogin{title.empty() ? args->rp_id : std::move(title)};
  }
  check.rid = ticket.rid();
  r.rp_id = args->rp_id;
  r.user_handle = std::move(*handle);
  r.algorithms = args->algorithms;
  r.exclude = std::move(*excluded);
  check.client_data_hash = *hash;
  ask_owner(app, std::move(check), std::move(ticket));
}

// Serves both the password fill and the one-time code; the flag decides which value the login must
// have and which request is built.
void platform_item(PlatformApp& app, const Json& payload, PlatformTicket ticket, bool code) {
  auto args = read_item_args(payload);
  if (!args) return fail(std::move(ticket), bad("The AutoFill request is not valid."));
  if (auto refused = unlocked(app)) return fail(std::move(ticket), *refused);
  auto login = app.session.system_login(args->id);
  if (!login) return fail(std::move(ticket), login.error());
  // The lookup itself worked here, but it found no login with this id.
  if (!*login) return fail(std::move(ticket), Error{"not_found", "This login is not in Tovrel."});
  if (!code && !(*login)->has_password) {
    return fail(std::move(ticket),
                Error{"not_found", "This login has no password: it signs in with a passkey only."});
  }
  if (code && !(*login)->has_code) {
    return fail(std::move(ticket), Error{"not_found", "This login has no one-time password."});
  }
  // Copied out first because the calls below build the request and move the ticket in one argument
  // list, whose evaluation order is not fixed.
  const std::string rid = ticket.rid();
  if (code) {
    return ask_owner(app, request::PlatformCode{rid, args->id, (*login)->title, (*login)->code_field},
                     std::move(ticket));
  }
  ask_owner(app, request::PlatformFill{rid, args->id, (*login)->title}, std::move(ticket));
}

// Copies the inputs, because the request is const and an action may be built from it more than
// once.
vault::passkey::PasskeyPrfInput vault_prf(const PrfInput& input) { return {input.first, input.second, input.hashed}; }

}  // namespace

// Both platform_action and finish_platform_check build the sign-in action here, so the action
// confirmed and the one carried out come from the same fields. Any field added to one must reach
// the other through this function.
OwnerAction passkey_action(const request::PlatformPasskeyGet& request) {
  act::PasskeySignIn action;
  action.site = request.rp_id;
  action.user = request.account.user_name;
  action.credential = request.credential;
  action.item = request.item;
  action.client_data_hash = request.client_data_hash;
  if (request.prf) action.extensions.prf = vault_prf(*request.prf);
  if (request.large_blob) {
    // large_blob_in sets either read or write, so the order of these branches does not change the
    // outcome for a checked request. An empty write is still a write.
    if (request.large_blob->write) {
      action.extensions.large_blob = vault::passkey::LargeBlobWrite{*request.large_blob->write};
    } else if (request.large_blob->read) {
      action.extensions.large_blob = vault::passkey::LargeBlobRead{};
    }
  }
  return action;
}

OwnerAction passkey_action(const request::PlatformPasskeyCreate& request) {
  return act::CreatePasskey{std::nullopt, request.registration, request.client_data_hash};
}

// The payload is passed on unread, as each handler has its own strict reader. An unknown op is
// answered as "unsupported", so the ticket gets a reply.
void handle_platform(PlatformApp& app, std::string_view op, const json::Json& payload, PlatformTicket ticket) {
  if (op == "passkey_list") return platform_list(app, payload, std::move(ticket));
  if (op == "passkey_assert") return platform_assert(app, payload, std::move(ticket));
  if (op == "passkey_register") return platform_register(app, payload, std::move(ticket));
  if (op == "autofill_list") return platform_fill_list(app, payload, std::move(ticket));
  if (op == "autofill_credential") return platform_item(app, payload, std::move(ticket), false);
  if (op == "autofill_code") return platform_item(app, payload, std::move(ticket), true);
  if (op == "credential_identities") return platform_identities(app, payload, std::move(ticket));
  (void)std::move(ticket).fail("unsupported", "Tovrel does not do this for the macOS passkey sheet.");
}

void expire_platform_check(PlatformApp& app) {
  if (!app.checks.open()) return;
  PlatformTicket* ticket = app.checks.held_ticket();
  // The open check holds no AutoFill ticket, so it is not for this function to close.
  if (ticket == nullptr) return;
  if (ticket->is_live()) {
    // Asks for another frame in half a second, so that a request going away is noticed even while
    // the owner does nothing.
    app.gui.request_repaint_after(std::chrono::milliseconds(500));
    return;
  }
  // The ticket pointer refers to what the check holds, so it must not be used after this call.
  app.checks.close();
  app.status.plain("macOS cancelled the passkey request. Nothing was signed or saved.");
}

OwnerAction platform_action(const PlatformOwnerRequest& request) {
  return std::visit(
      [](const auto& r) -> OwnerAction {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::PlatformFill>) {
          return act::SystemFillLogin{r.rid, r.title, r.item};
        } else if constexpr (std::is_same_v<T, request::PlatformCode>) {
          // The code action names the field the code comes from, where the fill action names the
          // login's title.
          return act::SystemFillCode{r.rid, r.field, r.item};
        } else {
          // Takes both passkey requests, and overloading picks the right builder. A new request
          // type without its own branch would land here and fail to compile unless it had an
          // overload.
          return passkey_action(r);
        }
      },
      request);
}

PlatformAssertion platform_assertion(const vault::passkey::PasskeyAssertion& assertion) {
  PlatformAssertion out;
  out.credential_id = b64(assertion.credential_id);
  out.user_handle = b64(assertion.user_handle);
  out.authenticator_data = b64(assertion.authenticator_data);
  out.signature = b64(assertion.signature);
  out.algorithm = assertion.algorithm;
  // The extension results come from the same helper the browser side uses; the PRF secrets are
  // moved out of them, not copied.
  auto extensions = browser::browser_extension_results(assertion);
  if (extensions.prf) out.prf = PlatformPrf{std::move(extensions.prf->first), std::move(extensions.prf->second)};
  if (extensions.large_blob) {
    PlatformLargeBlob blob;
    // The outcome tells which operation ran: a bool answers a write, and secret text is the data a
    // read returned.
    if (auto* written = std::get_if<bool>(&extensions.large_blob->outcome)) {
      blob.written = *written;
    } else {
      blob.data = std::string(std::get<SecretText>(extensions.large_blob->outcome).view());
    }
    out.large_blob = std::move(blob);
  }
  return out;
}

namespace {

// Turns a session result into the outcome that answer_fill picks up. It works for login and code
// values alike, and a failure also goes to the status line here, so answer_fill need not show it
// again.
template <class Values>
void keep_result(PlatformApp& app, Result<Values> values) {
  std::optional<PlatformResult> outcome;
  if (values) {
    outcome.emplace(SystemFilled{std::move(*values)});
  } else {
    app.status.error(values.error().message);
    outcome.emplace(SessionFailure{values.error().code, values.error().message});
  }
  if (app.result != nullptr) *app.result = std::move(outcome);  // a result still there is dropped
}

constexpr std::string_view kStoppedFill = "macOS stopped waiting. Nothing was filled.";

// Answers a fill or code ticket from the outcome the completion left.
void answer_fill(PlatformApp& app, PlatformTicket ticket, std::uint64_t item, bool code) {
  std::optional<PlatformResult> outcome;
  // Taking the outcome empties the slot, so the same values cannot answer a second ticket. Without
  // a slot, or with an empty one, the ticket is refused below.
  if (app.result != nullptr) outcome = std::exchange(*app.result, std::nullopt);
  if (!outcome) return fail(std::move(ticket), Error{"refused", "Tovrel did not fill the login."});
  if (auto* failure = std::get_if<SessionFailure>(&*outcome)) {
    // The session's "no_code" and "not_found" both reach macOS as "not_found"; any other code
    // becomes "refused". The message is passed on unchanged.
    const bool missing = failure->code == "no_code" || failure->code == "not_found";
    return (void)std::move(ticket).fail(missing ? "not_found" : "refused", failure->message);
  }
  auto& filled = std::get<SystemFilled>(*outcome);
  bool delivered = false;
  // Two kinds of values can be waiting, and the one present decides which answer is written; the
  // code flag only affects the status text.
  if (auto* login = std::get_if<SystemFilled::LoginValues>(&filled.value)) {
    delivered = std::move(ticket).ok(Login{std::move(login->username), std::move(login->password)});
  } else {
    auto& values = std::get<SystemFilled::CodeValues>(filled.value);
    delivered = std::move(ticket).ok(Code{std::move(values.code), values.remaining});
  }
  if (!delivered) return app.status.error(std::string(kStoppedFill));
  // Recorded only after delivery, so the history does not claim a fill that never arrived. If
  // recording fails, the values are already out and only the status line can tell.
  if (auto recorded = app.session.record_fill(item, "macOS AutoFill"); !recorded) {
    return app.status.error(recorded.error().message);
  }
  app.status.ok(std::string(code ? "The one-time code" : "The login") + " is filled with macOS AutoFill.");
}

}  // namespace

// Returns nothing: the values or the failure wait in app.result until answer_fill takes them.
void complete_system_fill(PlatformApp& app, std::string_view rid, std::uint64_t item, std::string_view title,
                          const OwnerProof& proof) {
  keep_result(app, app.session.system_fill(rid, item, title, proof));
}

void complete_system_code(PlatformApp& app, std::string_view rid, std::uint64_t item, std::string_view field,
                          const OwnerProof& proof) {
  // Follows the same path as the login fill, but asks the session by code field instead of by
  // title.
  keep_result(app, app.session.system_code(rid, item, field, proof));
}

void finish_platform_check(PlatformApp& app, const PlatformOwnerRequest& request, PlatformTicket ticket,
                           const OwnerProof& proof, std::optional<browser::OwnerDeliveryFence> fence) {
  // The fence has to be on the ticket before any branch below answers it.
  if (fence) ticket.set_fence(std::move(*fence));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::PlatformPasskeyGet>) {
          auto signed_ = app.session.sign_passkey(passkey_action(r), proof);
          if (!signed_) {
            app.status.error(signed_.error().message);
            // macOS gets a general sentence, while the session's own message stays on the status
            // line.
            return (void)std::move(ticket).fail("refused", "Tovrel did not sign.");
          }
          // A false result means macOS no longer waits, although the session has already signed.
          if (std::move(ticket).ok(platform_assertion(*signed_))) {
            return app.status.ok("You are signed in with a passkey from Tovrel.");
          }
          // A large blob write takes effect when the session signs, so it stays stored even if the
          // assertion is not delivered, and the owner is told so.
          const bool wrote = r.large_blob && r.large_blob->write;
          app.status.error(wrote ? "macOS stopped waiting. Nothing was signed in. The data that was sent is stored "
                                   "with the passkey."
                                 : "macOS stopped waiting. Nothing was signed in.");
        } else if constexpr (std::is_same_v<T, request::PlatformPasskeyCreate>) {
          auto created = app.session.create_passkey(passkey_action(r), proof);
          if (!created) {
            const Error& e = created.error();
            app.status.error(e.message);
            // Only these two codes are passed on by name; others become "refused". The message
            // goes along in both cases.
            const bool named = e.code == "excluded" || e.code == "unsupported";
            return (void)std::move(ticket).fail(named ? e.code : "refused", e.message);
          }
          json::OrderedJson body{{"attestation_object", b64(created->attestation_object)},
                                 {"credential_id", b64(created->credential_id)},
                                 {"id", created->item_id}};
          // The passkey is in the vault before this answer is sent, and a failed delivery does not
          // undo that. The text below therefore tells the owner what is left behind.
          if (std::move(ticket).ok(body)) return app.status.ok("The new passkey is saved in Tovrel.");
          app.status.error(
              "The new passkey is saved in Tovrel, but macOS stopped waiting for it. Remove it in Tovrel, or add the "
              "passkey again.");
        } else if constexpr (std::is_same_v<T, request::PlatformFill>) {
          // The two calls must stay in this order: the first leaves the outcome in app.result, the
          // second takes it out and answers the ticket.
          complete_system_fill(app, r.rid, r.item, r.title, proof);
          answer_fill(app, std::move(ticket), r.item, false);
        } else {
          complete_system_code(app, r.rid, r.item, r.field, proof);
          answer_fill(app, std::move(ticket), r.item, true);
        }
      },
      request);
}

// Leaves the status line alone, since it has no access to the app; showing the error to the owner
// is up to the caller.
void fail_platform_check(PlatformTicket ticket, std::string_view message) {
  (void)std::move(ticket).fail("owner_check_failed", message);
}

}  // namespace tovrel::desktop::passkey_socket

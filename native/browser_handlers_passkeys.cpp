// The browser's passkey commands: sign-in and creation checked against the page, the owner
// check they wait in, and the answers made from what the vault signed or created.
#include <algorithm>

#include <fmt/format.h>

#include "browser/page_text.hpp"
#include "browser/webauthn.hpp"
#include "common/secret.hpp"
#include "native/browser_handlers.hpp"

namespace tovrel::desktop::browser {
namespace {

namespace act = broker::approvals::owner_auth::act;
namespace webauthn = tovrel::browser::webauthn;
using Response = bwire::Response;
using Bytes = std::vector<std::uint8_t>;

// COSE number of ES256, the one algorithm a create request has to list: [-257] alone is answered
// with "unsupported", while [-257,-7] goes on to the owner check.
constexpr std::int64_t kEs256 = -7;
// Longest user handle in bytes, counted after decoding. It is the limit WebAuthn sets, so the
// encoded text in the request may be longer than 64 characters.
constexpr std::size_t kMaxUserHandle = 64;

vault::passkey::PasskeyPrfInput prf_input(const bwire::PasskeyPrfValues& values) {
  return {values.first, values.second, false};
}

// Secret bytes as standard base64 in wiped memory.
SecretText secret_base64(std::span<const std::uint8_t> bytes) {
  // The encoder returns an ordinary string, which would leave the secret behind in freed memory.
  // It is wiped only after out has been built from it; wiping earlier would encode zeros.
  std::string text = webauthn::encode_bytes(bytes);
  SecretText out{std::string_view(text)};
  wipe(text.data(), text.size());
  return out;
}

// The result is an ordinary string, so PRF results and large blob data go through secret_base64
// instead.
std::string b64(std::span<const std::uint8_t> bytes) { return webauthn::encode_bytes(bytes); }

// The first account is taken without asking only when every passkey found is for the same,
// named account.
std::optional<std::size_t> preselected(const std::vector<vault::passkey::PasskeyInfo>& found) {
  // Tests for an empty list first, because front() on an empty vector is undefined. A nameless
  // first account also leaves the choice to the owner.
  if (found.empty() || found.front().user_name.empty()) return std::nullopt;
  // Compares user names only: ada and ada give index 0 although they are two passkeys, ada and
  // grace give no choice.
  const bool same = std::ranges::all_of(found, [&](const auto& p) { return p.user_name == found.front().user_name; });
  return same ? std::optional<std::size_t>(0) : std::nullopt;
}

}  // namespace

// Runs before an account is settled, so it keeps the general PRF input and the ones for single
// credentials side by side. extensions_for picks between them once the credential is known.
PasskeyExtensionInputs browser_extensions(const bwire::PasskeyGetRequest& request) {
  PasskeyExtensionInputs out;
  if (request.prf) {
    if (request.prf->eval) out.prf = prf_input(*request.prf->eval);
    for (const auto& [credential, values] : request.prf->by_credential) {
      out.prf_by_credential.emplace_back(credential, prf_input(values));
    }
  }
  if (std::holds_alternative<bwire::LargeBlobRead>(request.large_blob)) {
    out.large_blob = vault::passkey::LargeBlobRead{};
  } else if (const auto* write = std::get_if<bwire::LargeBlobWrite>(&request.large_blob)) {
    out.large_blob = vault::passkey::LargeBlobWrite{write->data};
  }
  return out;
}

// Starts from the general PRF input and lets an entry for this credential replace it whole; the
// two are not merged. With a general input of {1} and {2} listed for credential {9,9}, that
// credential gets {2} and {8,8} gets {1}.
vault::passkey::PasskeyAssertionExtensions extensions_for(const PasskeyExtensionInputs& inputs,
                                                          std::span<const std::uint8_t> credential) {
  vault::passkey::PasskeyAssertionExtensions out;
  out.prf = inputs.prf;
  for (const auto& [id, input] : inputs.prf_by_credential) {
    // Compares length as well as bytes, so a shorter id that is a prefix does not match. The loop
    // does not stop at a match, so the last of two equal ids wins.
    if (std::ranges::equal(id, credential)) out.prf = input;
  }
  out.large_blob = inputs.large_blob;
  return out;
}

// PRF outputs and blob contents are secrets and stay in SecretText up to the answer. An extension
// the vault gave no result for stays unset.
PasskeyExtensionResults browser_extension_results(const vault::passkey::PasskeyAssertion& assertion) {
  PasskeyExtensionResults out;
  if (assertion.prf) {
    bwire::PasskeyPrfResults prf;
    prf.first = secret_base64(assertion.prf->first.bytes());
    if (assertion.prf->second) prf.second = secret_base64(assertion.prf->second->bytes());
    out.prf = std::move(prf);
  }
  if (assertion.large_blob) {
    if (const auto* written = std::get_if<vault::passkey::LargeBlobWritten>(&*assertion.large_blob)) {
      out.large_blob = bwire::PasskeyLargeBlobResult{written->written};
    } else if (const auto* read = std::get_if<vault::passkey::LargeBlobReadResult>(&*assertion.large_blob);
               read && read->data) {
      // Reached only when the read brought data; a read that found none leaves large_blob unset.
      out.large_blob = bwire::PasskeyLargeBlobResult{secret_base64(read->data->bytes())};
    }
  }
  return out;
}

// Depends on the request alone, so building the action again at completion gives the same one as
// long as the request is unchanged.
std::optional<OwnerAction> passkey_action(const request::BrowserPasskeyGet& request) {
  // No choice and an index past the end both give no action: with two accounts 0 and 1 are
  // accepted, 2 is not. The test for a value must come before the dereference.
  if (!request.chosen || *request.chosen >= request.accounts.size()) return std::nullopt;
  const PasskeyAccount& account = request.accounts[*request.chosen];
  act::PasskeySignIn action;
  action.site = request.rp_id;
  action.browser_binding = request.request_id;
  action.user = account.user_name;
  action.credential = account.credential;
  action.item = account.item;
  action.client_data_hash = request.client_data_hash;
  // Resolved against the chosen account, so another choice can bring another PRF input.
  action.extensions = extensions_for(request.extensions, account.credential);
  return action;
}

// Needs no choice and so always yields an action. With attach set, for example item 5 at revision
// 3, the passkey goes to ExistingLogin{5, 3}; otherwise a new login gets the title.
OwnerAction passkey_action(const request::BrowserPasskeyCreate& request) {
  act::CreatePasskey action;
  action.browser_binding = request.request_id;
  if (request.attach) {
    action.request.target = vault::passkey::ExistingLogin{static_cast<std::int64_t>(request.attach->item),
                                                          static_cast<std::int64_t>(request.attach->revision)};
  } else {
    action.request.target = vault::passkey::NewLogin{request.title};
  }
  action.request.rp_id = request.rp_id;
  action.request.user_handle = request.user_handle;
  action.request.user_name = request.user_name;
  action.request.user_display_name = request.display_name;
  action.request.algorithms = request.algorithms;
  action.request.exclude = request.excluded;
  action.client_data_hash = request.client_data_hash;
  return action;
}

// An empty result means go on; a response is the refusal to send.
std::optional<Response> browser_unlocked(BrowserApp& app) {
  switch (app.session.vault_state()) {
    case bwire::VaultState::none:
      return Response::error("none_open", "No vault is open. Open and unlock a vault in Tovrel.");
    case bwire::VaultState::locked:
      return Response::error("vault_locked", "Tovrel is locked. Unlock it to use passkeys.");
    case bwire::VaultState::unlocked: break;
  }
  return std::nullopt;
}

// The ticket is used up exactly once: by the answer of the first step that fails, or by the owner
// check at the end.
void browser_passkey_get(BrowserApp& app, const bwire::PasskeyGetRequest& asked, BrowserTicket ticket) {
  // Moves out of the captured ticket, so each call has to be followed by a return.
  auto answer = [&](Response response) { (void)std::move(ticket).send(std::move(response)); };
  if (auto refused = browser_unlocked(app)) return answer(std::move(*refused));
  auto client = webauthn::client_data(asked.request_id, asked.origin, asked.rp_id, asked.client_data_json,
                                      "webauthn.get");
  if (!client) return answer(Response::error(client.error()));
  auto allowed = webauthn::decode_ids(asked.allowed);
  if (!allowed) return answer(Response::error(allowed.error()));
  auto found = app.session.passkeys_for(client->rp_id, *allowed);
  if (!found) return answer(Response::error(found.error().code, found.error().message));
  if (found->empty()) return answer(Response::error("no_match", fmt::format("Tovrel has no passkey for {}.", client->rp_id)));

  request::BrowserPasskeyGet check;
  check.request_id = client->request_id;
  check.origin = client->origin;
  check.rp_id = client->rp_id;
  check.client_data_json = b64(client->json);
  check.client_data_hash = client->hash;
  // Has to run before the loop below, which moves the user names out of found.
  check.chosen = preselected(*found);
  for (auto& p : *found) {
    check.accounts.push_back({static_cast<std::uint64_t>(p.item_id), std::move(p.credential_id), std::move(p.title),
                              std::move(p.user_name), std::move(p.user_display_name), p.created});
  }
  check.extensions = browser_extensions(asked);
  ask_owner_for_browser(app, std::move(check), std::move(ticket));
}

void browser_passkey_create(BrowserApp& app, const bwire::PasskeyCreateRequest& asked, BrowserTicket ticket) {
  auto answer = [&](Response response) { (void)std::move(ticket).send(std::move(response)); };
  if (auto refused = browser_unlocked(app)) return answer(std::move(*refused));
  auto client = webauthn::client_data(asked.request_id, asked.origin, asked.rp_id, asked.client_data_json,
                                      "webauthn.create");
  if (!client) return answer(Response::error(client.error()));
  auto handle = webauthn::decode_bytes(asked.user_handle, 1, kMaxUserHandle);
  if (!handle) return answer(Response::error(handle.error()));
  auto excluded = webauthn::decode_ids(asked.excluded);
  if (!excluded) return answer(Response::error(excluded.error()));
  // ES256 may stand anywhere in the list. The whole list is passed on later, in the order the site
  // gave.
  if (std::ranges::find(asked.algorithms, kEs256) == asked.algorithms.end()) {
    return answer(Response::error("unsupported", "The site asks for a passkey type that Tovrel does not make."));
  }

  request::BrowserPasskeyCreate check;
  check.user_name = owner_check::page_text(asked.user_name);
  // Tested after page_text has run, so a name made only of spaces is refused as well.
  if (check.user_name.empty()) {
    return answer(Response::error("bad_request", "A new passkey needs the name of the account."));
  }
  check.display_name = owner_check::page_text(asked.user_display_name);
  check.title = owner_check::page_text(asked.title);
  if (check.title.empty()) check.title = client->rp_id;
  // If the origin does not parse as a page, attach stays empty and the action asks for a new
  // login.
  if (auto page = Page::parse(client->origin)) {
    auto target = app.session.passkey_attach_target(*page, check.user_name);
    if (!target) return answer(Response::error(target.error().code, target.error().message));
    // A successful lookup may still hold no login, which also leads to a new one.
    check.attach = std::move(*target);
  }
  check.request_id = client->request_id;
  check.origin = client->origin;
  check.rp_id = client->rp_id;
  check.client_data_json = b64(client->json);
  check.client_data_hash = client->hash;
  check.user_handle = std::move(*handle);
  check.algorithms = asked.algorithms;
  check.excluded = std::move(*excluded);
  ask_owner_for_browser(app, std::move(check), std::move(ticket));
}

// The browser hears only the general refusal, while the vault's own message goes to the status for
// the owner.
Response complete_passkey_get(BrowserApp& app, const request::BrowserPasskeyGet& request, const OwnerProof& proof) {
  const auto refused = [] { return Response::error("refused", "Tovrel did not sign."); };
  const auto action = passkey_action(request);
  if (!action) return refused();
  auto signed_ = app.session.sign_passkey(*action, proof);
  if (!signed_) {
    app.status.error(signed_.error().message);
    return refused();
  }
  auto extensions = browser_extension_results(*signed_);
  bwire::shape::Passkey data;
  data.rid = request.request_id;
  data.credential_id = b64(signed_->credential_id);
  data.user_handle = b64(signed_->user_handle);
  data.authenticator_data = b64(signed_->authenticator_data);
  data.signature = b64(signed_->signature);
  // The same text that was hashed for the check goes back unchanged. The signature covers that
  // hash, so JSON written anew could fail to verify at the site.
  data.client_data_json = request.client_data_json;
  data.algorithm = signed_->algorithm;
  data.prf = std::move(extensions.prf);
  data.large_blob = std::move(extensions.large_blob);
  return Response::success("Signed.", std::move(data));
}

// Unlike the sign-in completion, this one passes the vault's message on to the browser as well as
// to the status.
Response complete_passkey_create(BrowserApp& app, const request::BrowserPasskeyCreate& request,
                                 const OwnerProof& proof) {
  auto created = app.session.create_passkey(passkey_action(request), proof);
  if (!created) {
    const Error& e = created.error();
    app.status.error(e.message);
    // These two codes reach the browser as they are; any other, such as "conflict", becomes
    // "refused".
    const bool named = e.code == "excluded" || e.code == "unsupported";
    return Response::error(named ? e.code : "refused", e.message);
  }
  bwire::shape::PasskeyCreated data;
  data.rid = request.request_id;
  data.item = static_cast<std::uint64_t>(created->item_id);
  data.credential_id = b64(created->credential_id);
  data.attestation_object = b64(created->attestation_object);
  data.authenticator_data = b64(created->authenticator_data);
  data.public_key_spki = b64(created->public_key);
  data.algorithm = created->algorithm;
  data.client_data_json = request.client_data_json;
  return Response::success("Created.", std::move(data));
}

}  // namespace tovrel::desktop::browser

/*
 * Exercises the owner session's passkey operations, first by direct calls and then through the
 * browser request handlers. The direct tests build an action, derive a proof from it and pass both
 * to the session, so changing just one of the two provokes a chosen refusal. What a creation
 * returns feeds the later sign-ins, whose signatures are checked with OpenSSL under the public key
 * from that creation. In the browser test a wire line leaves a pending question, which the test
 * takes, closes and completes with a proof, while an adapter carries the handlers' calls to the
 * same session.
 */
#include "owner/store_session/passkeys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "native/browser_test_support.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/items_store/passkey_signing.hpp"
#include "vault/testing/passkey_fixture.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::passkey::NewPasskey;
using Bytes = std::vector<std::uint8_t>;

// Each test uses an rp of its own, so exact counts such as the 2 for keys.example.com hold even
// when the shared session contains logins from other tests. A new test needs a new rp for the same
// reason.
class PasskeysTest : public owner::testing::SharedSessionTest {
 protected:
  // A new passkey-only login for `rp`; its item id and credential id.
  static std::pair<std::int64_t, std::vector<std::uint8_t>> create(std::string rp, std::string title) {
    NewPasskey r;
    r.target = vault::passkey::NewLogin{std::move(title)};
    r.rp_id = std::move(rp);
    r.user_handle = {1, 2, 3, 4};
    r.user_name = "ada@example.com";
    r.user_display_name = "Ada";
    // This goes straight to the vault, with no owner proof. The guard is released when the helper
    // returns, before the caller turns to the session again.
    auto guard = s().unlocked();
    auto created = (*guard)->create_passkey(r);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. After a failure the caller gets item 0 and an empty credential id.
    EXPECT_TRUE(created);
    if (!created) return {0, {}};
    return {created->item_id, created->credential_id};
  }
  static std::int64_t revision(std::int64_t item) { return s().details(item).value().revision; }
};

// Both logins share one rp, so a lookup that matched by site alone would confuse them.
TEST_F(PasskeysTest, ListingOneItemAndAnotherItemsCredential) {
  const auto [a, cred_a] = create("keys.example.com", "Keys A");
  const auto [b, cred_b] = create("keys.example.com", "Keys B");
  // An empty allowed list does not narrow the search: both passkeys come back.
  EXPECT_EQ(s().passkeys_for("keys.example.com", {}).value().size(), 2u);
  EXPECT_EQ(s().passkey_of(a, "keys.example.com", cred_a).value()->item_id, a);
  // Credential B exists at this rp but belongs to item b. Asking item a for it succeeds with an
  // empty optional; it is not an error.
  EXPECT_EQ(s().passkey_of(a, "keys.example.com", cred_b).value(), std::nullopt);
  auto item = s().passkey_item(a);
  ASSERT_TRUE(item);
  ASSERT_TRUE(*item);
  EXPECT_FALSE((*item)->has_password) << "a passkey-only login";
  // An item that exists but holds no passkey also gives an empty optional inside a successful
  // result.
  EXPECT_EQ(s().passkey_item(add_api_key("No passkey", "no-passkey-token")).value(), std::nullopt);
  // A lower bound only, since this call is not limited to the rp of this test.
  EXPECT_GE(s().all_passkeys().value().size(), 2u);
}

// Revision and proof are made wrong one at a time, to show which check refuses.
TEST_F(PasskeysTest, RemovingNeedsTheProofForThisRevision) {
  const auto [id, cred] = create("remove.example.com", "Remove me");
  (void)cred;
  const auto rev = revision(id);
  const OwnerAction right = act::RemovePasskey{static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(rev)};
  // Call and proof agree on `rev + 1` here, so the owner check passes and the refusal is the
  // vault's conflict over the revision.
  EXPECT_EQ(s().remove_passkey(id, rev + 1,
                               proof(act::RemovePasskey{static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(rev + 1)}))
                .error(),
            map_err(vault::VaultError(vault::VaultErrorKind::Conflict)));
  // Now the call names the current revision but the proof names revision 0, so the owner check
  // refuses before anything is removed.
  EXPECT_EQ(s().remove_passkey(id, rev, proof(act::RemovePasskey{static_cast<std::uint64_t>(id), 0})).error().code,
            "owner_check_required");
  ASSERT_TRUE(s().remove_passkey(id, rev, proof(right)));
  // The same call again finds the login without a passkey. That is reported as `not_found`, not as
  // a conflict, although `rev` was read before the removal.
  EXPECT_EQ(s().remove_passkey(id, rev, proof(right)).error(),
            (ModelError{"not_found", "This login has no passkey any more. Nothing was removed."}));
}


// A "Create a passkey" action for a new login at `rp`, as a browser request would carry it.
act::CreatePasskey creation(std::string rp, std::vector<std::int64_t> algorithms = {-257, -7}) {
  act::CreatePasskey a;
  a.browser_binding = "request-1";
  // The title must be built before the next line moves `rp` away.
  a.request.target = vault::passkey::NewLogin{"Site " + rp};
  a.request.rp_id = std::move(rp);
  a.request.user_handle = {9, 8, 7};
  a.request.user_name = "grace@example.com";
  a.request.user_display_name = "Grace";
  // The default list puts RS256 (-257) ahead of ES256 (-7), so a test can see that the choice does
  // not simply follow the first entry.
  a.request.algorithms = std::move(algorithms);
  a.client_data_hash = vault::testing::client_hash(3);
  return a;
}

// A sign-in request for a passkey that `creation` led to. Two calls that differ only in `hash`
// stand for the same sign-in with different challenges, which is how a proof for the wrong request
// is made.
act::PasskeySignIn sign_in(const vault::passkey::PasskeyCreated& created, std::string rp, std::uint8_t hash = 5) {
  act::PasskeySignIn a;
  a.site = std::move(rp);
  a.browser_binding = "request-2";
  a.user = "grace@example.com";
  a.credential = created.credential_id;
  a.item = static_cast<std::uint64_t>(created.item_id);
  a.client_data_hash = vault::testing::client_hash(hash);
  return a;
}

// What the relying party checks: the signature over the authenticator data and the client
// data hash, under the public key the registration gave it.
bool site_accepts(const vault::passkey::PasskeyCreated& created, const act::PasskeySignIn& asked,
                  const vault::passkey::PasskeyAssertion& assertion) {
  // The order is fixed: authenticator data first, then the hash. The hash is taken from the
  // request and not from the assertion, so a signature made over any other hash fails here.
  Bytes message = assertion.authenticator_data;
  message.insert(message.end(), asked.client_data_hash.begin(), asked.client_data_hash.end());
  return vault::testing::openssl_verifies(created.public_key, message, assertion.signature, EVP_sha256());
}

// One passkey goes through creation, a plain sign-in, a blob write and a blob read. All three
// sign-ins start from the same `sign` action.
TEST_F(PasskeysTest, ACreatedPasskeySignsWhatTheSiteVerifies) {
  const auto asked = creation("sign.example.org");
  auto created = s().create_passkey(asked, proof(asked));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->credential_id.size(), 32u);
  // The request offered -257 first and -7 second; -7 is what gets used.
  EXPECT_EQ(created->algorithm, -7);
  auto item = s().passkey_item(created->item_id);
  // Two levels are checked: the call succeeded, and it found a passkey. Only then may `(*item)->`
  // be used.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->passkey.rp_id, "sign.example.org");
  EXPECT_EQ((*item)->passkey.user_name, "grace@example.com");

  const auto sign = sign_in(*created, "sign.example.org");
  auto assertion = s().sign_passkey(sign, proof(sign));
  ASSERT_TRUE(assertion) << assertion.error().message;
  EXPECT_EQ(assertion->credential_id, created->credential_id);
  EXPECT_EQ(assertion->user_handle, (Bytes{9, 8, 7}));
  EXPECT_TRUE(site_accepts(*created, sign, *assertion));
  // The request asked for no extensions, so the assertion carries no output for them.
  EXPECT_FALSE(assertion->prf);
  EXPECT_FALSE(assertion->large_blob);

  // A large blob written with one sign-in is read back by the next.
  auto write = sign;
  // The extension is set before the proof is made, so the proof covers the action as it is sent.
  write.extensions.large_blob = vault::passkey::LargeBlobWrite{{1, 2, 3, 4}};
  auto wrote = s().sign_passkey(write, proof(write));
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_TRUE(site_accepts(*created, write, *wrote));
  ASSERT_TRUE(wrote->large_blob);
  // `std::get` throws if the answer holds another kind of blob result, so a read result in this
  // place fails the test too.
  EXPECT_TRUE(std::get<vault::passkey::LargeBlobWritten>(*wrote->large_blob).written);
  auto read = sign;
  read.extensions.large_blob = vault::passkey::LargeBlobRead{};
  auto got = s().sign_passkey(read, proof(read));
  ASSERT_TRUE(got && got->large_blob);
  const auto& data = std::get<vault::passkey::LargeBlobReadResult>(*got->large_blob).data;
  // A read can succeed and still carry no data, so the optional is tested before its bytes are
  // compared.
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->bytes().begin(), data->bytes().end()), (Bytes{1, 2, 3, 4}));
}

TEST_F(PasskeysTest, SigningRefusesAnotherSiteAnUnknownCredentialAndOtherProofs) {
  const auto asked = creation("refuse.example.org");
  auto created = s().create_passkey(asked, proof(asked));
  ASSERT_TRUE(created) << created.error().message;
  // Both refusals below must equal this one error, so a caller cannot tell a wrong site from an
  // unknown credential.
  const ModelError gone{"not_found",
                        "The passkey is not in Tovrel any more, or it is for another site. Nothing was signed."};

  // The credential is real but was created for refuse.example.org, and the proof matches the
  // request. Only the site is wrong.
  auto other_site = sign_in(*created, "other.example.org");
  EXPECT_EQ(s().sign_passkey(other_site, proof(other_site)).error(), gone);
  auto unknown = sign_in(*created, "refuse.example.org");
  // One flipped bit turns the id into one that no creation returned, while the site stays right.
  unknown.credential[0] ^= 1;
  EXPECT_EQ(s().sign_passkey(unknown, proof(unknown)).error(), gone);

  // The proof must be for this very request: another challenge, or a check too old.
  const auto sign = sign_in(*created, "refuse.example.org");
  // The proof is made with hash 6 and the request has the default 5; all other fields are equal.
  EXPECT_EQ(s().sign_passkey(sign, proof(sign_in(*created, "refuse.example.org", 6))).error().code,
            "owner_check_required");
  // The proof is made first and the clock moved 61 seconds afterwards, so it matches the request
  // and fails by its age alone. The fresh proof two lines on passes at the same clock time, which
  // rules out other causes.
  auto old = proof(sign);
  shared().clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(s().sign_passkey(sign, std::move(old)));
  EXPECT_TRUE(s().sign_passkey(sign, proof(sign)));

  // Another kind of action is refused before the vault is looked at, even when it is locked.
  const ModelError not_signed{"owner_check_required", "The owner check was for another action. Nothing was signed."};
  const ModelError not_saved{"owner_check_required", "The owner check was for another action. Nothing was saved."};
  ASSERT_TRUE(s().lock_ending_runs(nullptr, kLockReason));
  // The session is locked and the proofs are empty, yet the error is about the kind of action, so
  // that check comes first. The last call has the right kind and the same empty proof and gets
  // `vault_locked`, so the lock is reported before the proof is judged.
  EXPECT_EQ(s().sign_passkey(asked, OwnerProof{}).error(), not_signed);
  EXPECT_EQ(s().create_passkey(sign, OwnerProof{}).error(), not_saved);
  EXPECT_EQ(s().sign_passkey(sign, OwnerProof{}).error().code, "vault_locked");
}

// Every request here comes with a proof made from that same request, so the owner check passes and
// the codes come from the creation itself.
TEST_F(PasskeysTest, CreationRefusalsComeFromTheVault) {
  const auto first = creation("create.example.org");
  auto created = s().create_passkey(first, proof(first));
  ASSERT_TRUE(created) << created.error().message;

  auto excluded = creation("create.example.org");
  // The exclude list names the passkey just made at this rp.
  excluded.request.exclude = {created->credential_id};
  EXPECT_EQ(s().create_passkey(excluded, proof(excluded)).error().code, "excluded");
  // With -257 as the only offer there is no algorithm left to agree on.
  auto rsa_only = creation("create.example.org", {-257});
  EXPECT_EQ(s().create_passkey(rsa_only, proof(rsa_only)).error().code, "unsupported");
  auto no_handle = creation("create.example.org");
  no_handle.request.user_handle.clear();
  EXPECT_EQ(s().create_passkey(no_handle, proof(no_handle)).error().code, "invalid_input");

  // Into an existing login at the revision the owner saw; a login holds one passkey.
  auto attach = creation("create.example.org");
  // The revision is read fresh, so the refusal is for the passkey the login already holds and not
  // for a stale revision.
  attach.request.target = vault::passkey::ExistingLogin{created->item_id, revision(created->item_id)};
  EXPECT_EQ(s().create_passkey(attach, proof(attach)).error().code, "exists");
  // Still 1: none of the four refused requests left a passkey behind.
  EXPECT_EQ(s().passkeys_for("create.example.org", {}).value().size(), 1u);
}


// ---- through the browser handlers ----

namespace dbrowser = desktop::browser;

// Code and message pass through unchanged, so what the handlers see is the session's own error.
Error as_error(const ModelError& e) { return Error{std::string(e.code), e.message}; }

// The session's passkey operations behind the browser handlers' interface; the login
// commands are not part of these tests.
class SessionPasskeys final : public dbrowser::BrowserSession {
 public:
  // Only a reference is kept, so the session must outlive this adapter.
  explicit SessionPasskeys(OwnerSession& session) : session_(session) {}
  dbrowser::bwire::VaultState vault_state() override {
    return session_.is_locked() ? dbrowser::bwire::VaultState::locked : dbrowser::bwire::VaultState::unlocked;
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(std::string_view rp,
                                                                std::span<const std::vector<std::uint8_t>> allowed) override {
    auto found = session_.passkeys_for(rp, allowed);
    if (!found) return std::unexpected(as_error(found.error()));
    return std::move(*found);
  }
  // Three outcomes stay apart: an error, a success without a target, and a success with one.
  // Turning the empty optional into an error would hide that nothing was wrong.
  Result<std::optional<AttachTarget>> passkey_attach_target(const dbrowser::Page& page, std::string_view user) override {
    auto target = session_.passkey_attach_target(page, user);
    if (!target) return std::unexpected(as_error(target.error()));
    if (!*target) return std::nullopt;
    return AttachTarget{static_cast<std::uint64_t>((*target)->first.id), static_cast<std::uint64_t>((*target)->second),
                        (*target)->first.title};
  }
  Result<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action, const OwnerProof& proof) override {
    // Action and proof go on as they came. The adapter checks nothing itself, so a refusal seen by
    // the handlers is the session's.
    auto signed_ = session_.sign_passkey(action, proof);
    if (!signed_) return std::unexpected(as_error(signed_.error()));
    return std::move(*signed_);
  }
  Result<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action, const OwnerProof& proof) override {
    auto created = session_.create_passkey(action, proof);
    if (!created) return std::unexpected(as_error(created.error()));
    return std::move(*created);
  }

  Result<std::string> page_login(std::uint64_t, const dbrowser::Page&) override { return unused(); }
  Result<UpdateTarget> page_login_update_target(std::uint64_t, const dbrowser::Page&, std::string_view) override {
    return unused();
  }
  Result<CodeTarget> page_code(std::uint64_t, const dbrowser::Page&, std::optional<std::string_view>) override {
    return unused();
  }
  Result<std::optional<ExistingLogin>> login_with_username(const dbrowser::Page&, std::string_view) override {
    return unused();
  }
  Result<std::vector<dbrowser::bwire::LoginRow>> suggestions_for_page(const dbrowser::Page&, std::string_view) override {
    return unused();
  }
  Result<std::vector<dbrowser::bwire::LoginRow>> all_logins_for_page(const dbrowser::Page&) override { return unused(); }
  Result<LoginValues> fill_login(std::uint64_t, const dbrowser::Page&, const OwnerProof&) override { return unused(); }
  Result<std::uint64_t> save_login(std::string_view, std::string_view, const SecretText&, const dbrowser::Page&,
                                   const OwnerProof&) override {
    return unused();
  }
  Result<Created> create_login(std::string_view, std::string_view, const dbrowser::Page&, std::uint32_t, bool,
                               const OwnerProof&) override {
    return unused();
  }
  Result<Code> fill_code(std::uint64_t, std::string_view, const dbrowser::Page&, const OwnerProof&) override {
    return unused();
  }
  Status record_fill(std::uint64_t, std::string_view) override { return unused(); }
  Result<dbrowser::UpdatedLogin> update_page_login(std::uint64_t, std::uint64_t, std::string_view,
                                                   const dbrowser::Page&, const SecretText&, const OwnerProof&) override {
    return unused();
  }

 private:
  // `std::unexpected<Error>` converts to every result type above, so one helper serves all the
  // login commands. A test that strays into one gets an error and not an invented success.
  static std::unexpected<Error> unused() { return std::unexpected(Error{"unsupported", "Not used here."}); }
  OwnerSession& session_;
};

class BrowserPasskeysTest : public PasskeysTest {
 protected:
  // Hands one wire line to the handlers; the answers given at once.
  std::vector<dbrowser::bwire::Response>& handle(const std::string& line) {
    // Cleared first, so the list holds the answers to this line only. The returned reference is to
    // the member, and the next call overwrites what it shows. An empty list means that no answer
    // was given yet.
    answers.clear();
    dbrowser::take_browser_request(app, dbrowser::testing::parsed_request(line), [this](dbrowser::bwire::Response a) {
      answers.push_back(std::move(a));
      return true;
    }, dbrowser::Clock::now());
    return answers;
  }

  std::vector<dbrowser::bwire::Response> answers;
  SessionPasskeys session{s()};
  dbrowser::testing::FakeChecks checks;
  dbrowser::testing::FakeStatus status;
  dbrowser::testing::RecordingGui gui;
  dbrowser::BrowserHost host;
  // Members are built in the order of their declaration, so `app` must come after the ones it is
  // made from.
  dbrowser::BrowserApp app{session, checks, status, gui, host, std::nullopt, std::nullopt};
};

constexpr std::string_view kRid = "0123abcd-4567-89ef-0123-456789abcdef";

// The client data as a browser would send it: JSON wrapped in plain base64, with the challenge
// inside in base64url. The origin has to agree with the `origin` of the wire lines below; `type`
// tells creation from sign-in.
std::string client_data_b64(std::string_view type) {
  const std::string challenge = codec::base64url_encode(std::vector<std::uint8_t>(32, 0x11));
  return codec::base64_encode(codec::as_bytes(
      "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + challenge +
      "\",\"origin\":\"https://web.example.net\",\"crossOrigin\":false}"));
}

TEST_F(BrowserPasskeysTest, ABrowserCreatesAPasskeyAndSignsInWithIt) {
  // The page is at web.example.net and asks for its parent domain example.net as rp. The handle
  // AQID is base64 for the bytes 1, 2, 3, and the title has a space at each end for the check
  // below.
  const std::string create =
      "{\"v\":1,\"cmd\":\"passkey_create\",\"rid\":\"" + std::string(kRid) +
      "\",\"origin\":\"https://web.example.net\",\"rp_id\":\"example.net\",\"client_data_json\":\"" +
      client_data_b64("webauthn.create") +
      "\",\"user_handle\":\"AQID\",\"user_name\":\"lin@example.net\",\"user_display_name\":\"Lin\","
      "\"algorithms\":[-257,-7],\"excluded\":[],\"title\":\" Example Net \"}";
  // No answer yet means that the request waits for the owner. The streamed `answers.at(0)` is
  // evaluated only on failure, when there is an answer to show.
  ASSERT_TRUE(handle(create).empty()) << answers.at(0).message;
  // Copied out before `close`, so the completion below does not depend on what becomes of the
  // pending question.
  const auto asked_create = std::get<dbrowser::request::BrowserPasskeyCreate>(*checks.pending);
  checks.close();
  // The proof is made from the action derived from the question itself.
  const auto made = dbrowser::complete_passkey_create(app, asked_create, proof(dbrowser::passkey_action(asked_create)));
  ASSERT_TRUE(made.ok) << made.message;
  const auto& created = std::get<dbrowser::bwire::shape::PasskeyCreated>(made.data);
  // The surrounding spaces of the title are gone in the stored name.
  EXPECT_EQ(s().details(static_cast<std::int64_t>(created.item)).value().name, "Example Net");

  // The registration's answer names the key the site keeps.
  const Bytes spki = codec::base64_decode(created.public_key_spki).value();
  const std::string allowed = created.credential_id;
  const std::string get = "{\"v\":1,\"cmd\":\"passkey_get\",\"rid\":\"" + std::string(kRid) +
                          "\",\"origin\":\"https://web.example.net\",\"rp_id\":\"example.net\",\"client_data_json\":\"" +
                          client_data_b64("webauthn.get") + "\",\"allowed\":[\"" + allowed + "\"]}";
  ASSERT_TRUE(handle(get).empty()) << answers.at(0).message;
  const auto asked_get = std::get<dbrowser::request::BrowserPasskeyGet>(*checks.pending);
  checks.close();
  // One credential is allowed and it matches, so the first entry is already chosen.
  ASSERT_EQ(asked_get.chosen, 0u);
  const auto action = dbrowser::passkey_action(asked_get);
  ASSERT_TRUE(action);

  // A check for another sign-in does not sign this one.
  auto other = *action->get<act::PasskeySignIn>();
  // One bit of the hash makes this a proof for a different challenge, with site, credential and
  // item unchanged.
  other.client_data_hash[0] ^= 1;
  const auto refused = dbrowser::complete_passkey_get(app, asked_get, proof(other));
  // The page gets a general code and message, not the session's `owner_check_required`.
  EXPECT_EQ(refused.code, "refused");
  EXPECT_EQ(refused.message, "Tovrel did not sign.");

  // The refusal did not use the question up: the same `asked_get` completes with the right proof.
  const auto signed_ = dbrowser::complete_passkey_get(app, asked_get, proof(*action));
  ASSERT_TRUE(signed_.ok) << signed_.message;
  const auto& answer = std::get<dbrowser::bwire::shape::Passkey>(signed_.data);
  EXPECT_EQ(answer.credential_id, created.credential_id);
  EXPECT_EQ(answer.user_handle, "AQID");
  Bytes message = codec::base64_decode(answer.authenticator_data).value();
  // The hash is computed from the client data in the answer, as a site does it, so this also
  // proves that the returned JSON is what was signed.
  const Bytes json = codec::base64_decode(answer.client_data_json).value();
  const auto hash = crypto::sha256(json);
  message.insert(message.end(), hash.begin(), hash.end());
  EXPECT_TRUE(vault::testing::openssl_verifies(spki, message, codec::base64_decode(answer.signature).value(),
                                               EVP_sha256()));

  // The page's other site, and the passkey once removed, get no sign-in.
  auto elsewhere = get;
  // 21 is the length of the text replaced: 7 for the quoted name, 1 for the colon and 13 for the
  // quoted value. The origin stays web.example.net, which does not belong to other.net, so the
  // answer comes at once and the owner is not asked.
  elsewhere.replace(elsewhere.find("\"rp_id\":\"example.net\""), 21, "\"rp_id\":\"other.net\"");
  EXPECT_EQ(handle(elsewhere).at(0).code, "unsupported");
  const auto item = static_cast<std::int64_t>(created.item);
  // Call and proof must name the same revision; both read the current one.
  ASSERT_TRUE(s().remove_passkey(item, revision(item),
                                 proof(act::RemovePasskey{created.item, static_cast<std::uint64_t>(revision(item))})));
  // The very line that led to a question before is now answered at once, since its one allowed
  // credential is gone.
  EXPECT_EQ(handle(get).at(0).code, "no_match");
}

}  // namespace
}  // namespace tovrel::owner::owner_store

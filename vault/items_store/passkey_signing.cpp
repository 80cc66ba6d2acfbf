/*
 * Registers new passkeys, signs sign-in requests with stored ones and keeps the large blob
 * attached to a passkey. Registration makes the key first, then does the exclusion check, the id
 * draw and the inserts inside one write, and builds the public answer from the same key. Signing
 * goes through the canonical holder and returns the very bytes it signed. A blob write follows a
 * successful signature and checks the login again under the write lock. The storing helpers do not
 * undo their own partial work: they must run inside `store::write`, which rolls back when an error
 * is returned.
 */
#include "vault/items_store/passkey_signing.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/items_store/draft.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/items.hpp"
#include "vault/items_store/passkey_cbor.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace passkey {
namespace {

// The one algorithm new passkeys are made with; the same number goes into the COSE key and the
// registration answer.
constexpr std::int64_t kEs256 = -7;
constexpr int kCredentialDraws = 4;
// The id's length is written as two bytes, so this is the largest that fits.
constexpr std::size_t kMaxAttestedIdBytes = 65535;
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                      0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

std::unexpected<PasskeyError> vault_error(VaultError error) { return std::unexpected(PasskeyError(error)); }

Field plain_field(std::string_view name, std::string_view value) {
  return Field{std::string(name), SecretValue(value), false};
}

// Called last in a write, after the revision is raised. It records that the passkey changed,
// without any value.
Status edited(sql::Connection& conn, std::int64_t item_id) {
  const EditChange change = EditChange::secret("passkey");
  return history::record(conn, item_id, ItemEventKind::Edited, EditChange::detail(std::span(&change, 1)));
}

// Adds a login at revision 1 and returns its id. The passkey fields are validated together with
// the draft, so limits apply to the whole login. An error after the first INSERT leaves rows that
// only the caller's rollback removes.
PasskeyResult<std::int64_t> store_new(sql::Connection& conn, std::vector<Field> passkey_fields, std::string_view title,
                                      const std::string& user_name) {
  ItemDraft draft;
  draft.title = std::string(title);
  draft.kind = CredentialKind::Login;
  if (!user_name.empty()) draft.fields.push_back(plain_field("username", user_name));
  auto valid = validate_draft_with(std::move(draft), passkey_fields, true);
  if (!valid) return vault_error(valid.error());
  if (auto ran = detail::run(conn, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, '', 1)",
                             valid->title, kind_text(CredentialKind::Login));
      !ran) {
    return vault_error(ran.error());
  }
  // Must be read before the fields are inserted, because later inserts on this connection change
  // it.
  const std::int64_t item_id = conn.last_insert_rowid();
  if (item_id <= 0) return vault_error(VaultError(VaultErrorKind::Storage));
  if (auto wrote = insert_fields(conn, item_id, 0, valid->fields); !wrote) return vault_error(wrote.error());
  // Passkey fields continue after the ordinary ones: with a user name that one sits at position 0
  // and these start at 1, without it they start at 0.
  if (auto wrote = insert_fields(conn, item_id, static_cast<std::int64_t>(valid->fields.size()), passkey_fields);
      !wrote) {
    return vault_error(wrote.error());
  }
  if (auto noted = history::record(conn, item_id, ItemEventKind::Created, ""); !noted) {
    return vault_error(noted.error());
  }
  return item_id;
}

// One past the highest position in use, or 0 for an item without fields. Gaps are not filled:
// positions 0, 1 and 5 give 6.
Result<std::int64_t> next_position(sql::Connection& conn, std::int64_t item_id) {
  auto row =
      detail::first_row(conn, "SELECT COALESCE(MAX(position), -1) + 1 FROM item_field WHERE item_id = ?1", item_id);
  if (!row || !*row) return detail::storage();
  const std::int64_t next = (*row)->column_int(0);
  if (next < 0) return detail::storage();
  return next;
}

// Adds a passkey to a login the owner chose. The checks run before any write: the login must be
// unarchived, hold no passkey and still be at the revision the request names. The read and the
// write have to share one transaction, or the revision check would prove nothing.
PasskeyResult<std::int64_t> store_existing(sql::Connection& conn, std::vector<Field> passkey_fields,
                                           const ExistingLogin& target) {
  if (target.item_id <= 0) return vault_error(VaultError(VaultErrorKind::InvalidInput));
  auto current = current_revision_and_kind(conn, target.item_id);
  if (!current) return vault_error(current.error());
  if (current->second != CredentialKind::Login) return vault_error(VaultError(VaultErrorKind::InvalidInput));
  auto archived = is_archived(conn, target.item_id);
  if (!archived) return vault_error(archived.error());
  if (*archived) return vault_error(VaultError(VaultErrorKind::InvalidInput));
  if (target.revision < 0) return vault_error(VaultError(VaultErrorKind::InvalidInput));
  if (target.revision != current->first) return vault_error(VaultError(VaultErrorKind::Conflict));
  auto held = stored_fields(conn, target.item_id);
  if (!held) return vault_error(held.error());
  // Any passkey field counts, even a set that does not parse, so a damaged passkey is not mixed
  // with a new one.
  if (!held->empty()) return refuse(PasskeyErrorKind::Exists);
  auto draft = generic_draft(conn, target.item_id);
  if (!draft) return vault_error(draft.error());
  // Keeps the store's field limit and the rule that a login's password is secret.
  if (auto valid = validate_draft_with(std::move(*draft), passkey_fields, true); !valid) {
    return vault_error(valid.error());
  }
  auto position = next_position(conn, target.item_id);
  if (!position) return vault_error(position.error());
  if (auto wrote = insert_fields(conn, target.item_id, *position, passkey_fields); !wrote) {
    return vault_error(wrote.error());
  }
  // The fields are already inserted here; the error makes the surrounding write take them back.
  if (current->first == items::kMaxRevision) return vault_error(VaultError(VaultErrorKind::Storage));
  // Raising the revision also makes a repeated request fail: one naming revision 4 leaves the
  // login at 5, so the same request again gets Conflict.
  if (auto ran = detail::run(conn, "UPDATE item SET revision = ?1 WHERE id = ?2", current->first + 1, target.item_id);
      !ran) {
    return vault_error(ran.error());
  }
  if (auto noted = edited(conn, target.item_id); !noted) return vault_error(noted.error());
  return target.item_id;
}

// A credential id that no login holds, of any relying party.
PasskeyResult<Bytes> fresh_credential_id(sql::Connection& conn) {
  // A taken id costs one draw and the loop is bounded; if every draw is taken the result is a
  // Storage error, not an id in use.
  for (int draw = 0; draw < kCredentialDraws; ++draw) {
    auto id = random_bytes(kCredentialIdBytes);
    if (!id) return vault_error(VaultError(VaultErrorKind::Storage));
    // Almost always no login holds the text at all; only then is it known for certain.
    auto holders = credential_items(conn, *id);
    if (!holders) return vault_error(holders.error());
    if (holders->empty()) return std::move(*id);
    // The text match above also finds items that are not logins with a readable passkey. The null
    // relying party asks about the id under any site.
    auto known = credential_known(conn, *id, nullptr);
    if (!known) return vault_error(known.error());
    if (!*known) return std::move(*id);
  }
  return vault_error(VaultError(VaultErrorKind::Storage));
}

}  // namespace

PasskeyResult<Signer> Signer::create(KeyAlgorithm algorithm, ByteView pkcs8) {
  auto key = load_signing_key(algorithm, pkcs8);
  if (!key) return std::unexpected(key.error());
  return Signer(std::move(*key));
}

// Whatever goes wrong in the key's signing is reported as Storage, without the cause.
Result<Bytes> Signer::sign(ByteView message) const {
  auto signature = key_.sign(message);
  if (!signature) return detail::storage();
  return std::move(*signature);
}

// Builds 32 bytes of relying party hash, one flags byte and a four-byte counter, 37 in all, which
// is the whole result for a sign-in. The credential part is added only when both pointers are
// given; if either is null the short form is returned.
Result<Bytes> authenticator_data(std::string_view rp_id, std::uint8_t flags, const Bytes* credential_id,
                                 const Bytes* cose) {
  const auto hash = crypto::sha256(crypto::view(rp_id));
  Bytes out(hash.begin(), hash.end());
  out.push_back(flags);
  out.insert(out.end(), 4, 0);  // the signature counter never moves
  if (credential_id == nullptr || cose == nullptr) return out;
  if (credential_id->size() > kMaxAttestedIdBytes) return fail(VaultErrorKind::InvalidInput);
  out.insert(out.end(), 16, 0);  // the AAGUID of an authenticator without attestation
  // High byte first, as WebAuthn requires: an id of 300 bytes is written as 1, 44.
  out.push_back(static_cast<std::uint8_t>(credential_id->size() >> 8));
  out.push_back(static_cast<std::uint8_t>(credential_id->size() & 0xff));
  out.insert(out.end(), credential_id->begin(), credential_id->end());
  out.insert(out.end(), cose->begin(), cose->end());
  return out;
}

// The "none" format carries an empty statement. The count given to `map` must match the pairs that
// follow, and the keys go shortest first, which is the canonical CBOR order for them.
Bytes attestation_object(ByteView auth_data) {
  CborWriter w;
  w.map(3).text("fmt").text("none").text("attStmt").map(0).text("authData").bytes(auth_data);
  return w.take();
}

// Writes the five COSE entries of a P-256 key: type, algorithm, curve, x and y. `point` must be
// the 65-byte uncompressed form: byte 0 is skipped, x is bytes 1 to 32 and y bytes 33 to 64. The
// length is not checked here.
Bytes cose_key(ByteView point) {
  CborWriter w;
  w.map(5).integer(1).integer(2).integer(3).integer(kEs256).integer(-1).integer(1);
  w.integer(-2).bytes(point.subspan(1, 32)).integer(-3).bytes(point.subspan(33, 32));
  return w.take();
}

// Takes the point whole, its leading byte included, unlike `cose_key`.
Bytes public_key_spki(ByteView point) {
  Bytes out(kSpkiPrefix.begin(), kSpkiPrefix.end());
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

std::string cut_text(std::string_view text) { return std::string(tovrel::text::cut_to(text, kMaxUserTextBytes)); }

// Turns a passkey into rows, whose order here becomes their position order in the item. The
// relying party and credential id stay plain because the listing reads claims without secret
// values; the key, and the PRF secrets if present, are marked secret.
std::vector<Field> passkey_field_list(const StoredPasskey& passkey) {
  std::vector<Field> out;
  out.push_back(plain_field(kFormatField, format_word(passkey.algorithm)));
  out.push_back(plain_field(kRpIdField, passkey.rp_id));
  out.push_back(plain_field(kCredentialIdField, b64url_encode(passkey.credential_id)));
  out.push_back(plain_field(kUserHandleField, b64url_encode(passkey.user_handle)));
  out.push_back(plain_field(kUserNameField, passkey.user_name));
  out.push_back(plain_field(kUserDisplayNameField, passkey.user_display_name));
  auto secret_field = [&](std::string_view name, const SecretBytes& bytes) {
    std::string text = b64url_encode(bytes.bytes());
    out.push_back(Field{std::string(name), SecretValue(text), true});
    // The encoded text is a second copy of the secret, so it is overwritten once the field holds
    // its own.
    wipe(text.data(), text.size());
  };
  secret_field(kKeyField, passkey.key);
  if (passkey.prf) {
    secret_field(kPrfUvField, passkey.prf->uv);
    secret_field(kPrfNoUvField, passkey.prf->no_uv);
  }
  if (passkey.large_blob) {
    for (Field& f : large_blob_fields(*passkey.large_blob)) out.push_back(std::move(f));
  }
  return out;
}

// The title and the user name field are used only for a new login; an existing one keeps its own.
PasskeyResult<std::int64_t> store(sql::Connection& conn, const StoredPasskey& passkey, std::string_view title,
                                  const PasskeyTarget& target) {
  std::vector<Field> fields = passkey_field_list(passkey);
  if (const auto* existing = std::get_if<ExistingLogin>(&target)) {
    return store_existing(conn, std::move(fields), *existing);
  }
  return store_new(conn, std::move(fields), title, passkey.user_name);
}

}  // namespace passkey

using passkey::PasskeyAssertion;
using passkey::PasskeyCreated;
using passkey::PasskeyErrorKind;
using passkey::PasskeyResult;

// Makes an ES256 passkey and stores it in a new or an existing login. Invalid input, a conflict
// copy as target or an unsupported algorithm list is turned away before a key is generated.
PasskeyResult<PasskeyCreated> Vault::create_passkey(const passkey::NewPasskey& request) {
  if (is_locked()) return passkey::vault_error(VaultError(VaultErrorKind::Locked));
  if (!passkey::valid_rp_id(request.rp_id) || request.user_handle.empty() ||
      request.user_handle.size() > passkey::kMaxUserHandleBytes) {
    return passkey::vault_error(VaultError(VaultErrorKind::InvalidInput));
  }
  if (const auto* existing = std::get_if<passkey::ExistingLogin>(&request.target)) {
    if (auto ok = refuse_conflict_copy(existing->item_id); !ok) return passkey::vault_error(ok.error());
  }
  // An empty list accepts ES256. Otherwise it may stand anywhere: -8, -7 passes, while -257 alone
  // is Unsupported.
  if (!request.algorithms.empty() && std::ranges::find(request.algorithms, passkey::kEs256) == request.algorithms.end()) {
    return passkey::refuse(PasskeyErrorKind::Unsupported);
  }
  // The key is made before the write lock is taken.
  // The document is laid out in its canonical form straight from the new key's scalar and
  // point, then checked like any stored key.
  auto generated = crypto::generate_ec_parts(crypto::KeyScheme::EcdsaP256);
  if (!generated) return passkey::vault_error(VaultError(VaultErrorKind::Storage));
  SecretBytes document = SecretBytes::with_capacity(138);
  document.append(passkey::P256_FORM.prefix);
  document.append(generated->scalar.bytes());
  document.append(passkey::P256_FORM.middle);
  document.append(generated->point);
  auto normal = passkey::normalize_pkcs8(document.bytes());
  // Cleared before the result is examined, so the raw key document is dropped on failure as well.
  document.clear();
  if (!normal) return std::unexpected(normal.error());

  auto conn = connection();
  if (!conn) return passkey::vault_error(conn.error());
  const std::string title = std::holds_alternative<passkey::NewLogin>(request.target)
                                ? std::get<passkey::NewLogin>(request.target).title
                                : std::string();
  // One write covers the exclusion check, the id draw and the inserts, so no other writer can
  // change the answer in between. Any error returned from here, even after the login was stored,
  // leaves the vault as it was.
  return store::write(**conn, [&](sql::Connection& db) -> PasskeyResult<PasskeyCreated> {
    for (const passkey::Bytes& excluded : request.exclude) {
      // Matches the pair, so an excluded id held for another relying party does not block this
      // registration.
      auto known = passkey::credential_known(db, excluded, &request.rp_id);
      if (!known) return passkey::vault_error(known.error());
      if (*known) return passkey::refuse(PasskeyErrorKind::Excluded);
    }
    auto credential_id = passkey::fresh_credential_id(db);
    if (!credential_id) return std::unexpected(credential_id.error());
    passkey::StoredPasskey stored;
    stored.rp_id = request.rp_id;
    stored.credential_id = *credential_id;
    stored.user_handle = request.user_handle;
    stored.user_name = passkey::cut_text(request.user_name);
    stored.user_display_name = passkey::cut_text(request.user_display_name);
    stored.key = normal->document.clone();
    stored.algorithm = passkey::KeyAlgorithm::Es256;
    auto item_id = passkey::store(db, stored, title, request.target);
    if (!item_id) return std::unexpected(item_id.error());
    const passkey::Bytes cose = passkey::cose_key(normal->public_point);
    // Reads the credential id in place, so this has to come before the id is moved into the
    // result.
    auto auth = passkey::authenticator_data(request.rp_id, passkey::kRegistrationFlags, &*credential_id, &cose);
    if (!auth) return passkey::vault_error(auth.error());
    PasskeyCreated created;
    created.credential_id = std::move(*credential_id);
    created.attestation_object = passkey::attestation_object(*auth);
    created.authenticator_data = std::move(*auth);
    created.public_key = passkey::public_key_spki(normal->public_point);
    created.item_id = *item_id;
    created.algorithm = passkey::kEs256;
    return created;
  });
}

// Signs for the canonical holder only. A login that is not the holder and one whose relying party
// or credential id differs both end in NotFound, so the caller cannot tell them apart by the
// error.
PasskeyResult<PasskeyAssertion> Vault::sign_with(std::int64_t item_id, std::string_view rp_id,
                                                 std::span<const std::uint8_t> credential_id,
                                                 passkey::ClientDataHash client_data_hash,
                                                 const passkey::PasskeyAssertionExtensions& extensions) {
  auto canonical = canonical_stored(item_id);
  if (!canonical) return passkey::vault_error(canonical.error());
  passkey::StoredPasskey& stored = canonical->first;
  if (stored.rp_id != rp_id || !std::ranges::equal(stored.credential_id, credential_id)) {
    return passkey::vault_error(VaultError(VaultErrorKind::NotFound));
  }
  PasskeyAssertion out;
  if (extensions.prf) {
    // Only the `uv` secret is offered for a sign-in; a passkey without PRF secrets passes null.
    auto prf = passkey::prf_output(*extensions.prf, stored.prf ? &stored.prf->uv : nullptr);
    if (!prf) return passkey::vault_error(prf.error());
    out.prf = std::move(*prf);
  }
  auto signer = passkey::Signer::create(stored.algorithm, stored.key.bytes());
  if (!signer) return std::unexpected(signer.error());
  auto auth = passkey::authenticator_data(rp_id, passkey::kAssertionFlags, nullptr, nullptr);
  if (!auth) return passkey::vault_error(auth.error());
  // The signature covers the authenticator data followed directly by the client data hash. `auth`
  // is copied, since the caller needs the same bytes returned to verify it.
  passkey::Bytes message = *auth;
  message.insert(message.end(), client_data_hash.begin(), client_data_hash.end());
  auto signature = signer->sign(message);
  if (!signature) return passkey::vault_error(signature.error());
  // Only a read is answered here; a write request is left to `assert_passkey`. A passkey without a
  // blob still gets a read result, with its data unset.
  if (extensions.large_blob && std::holds_alternative<passkey::LargeBlobRead>(*extensions.large_blob)) {
    passkey::LargeBlobReadResult read;
    // The stored size is that of the blob before compression, as `write_large_blob` saved it.
    if (stored.large_blob) read.data = passkey::inflate(stored.large_blob->data.bytes(), stored.large_blob->size);
    out.large_blob = std::move(read);
  }
  // The stored parts are moved out only after the last step that can fail.
  out.credential_id = std::move(stored.credential_id);
  out.user_handle = std::move(stored.user_handle);
  out.authenticator_data = std::move(*auth);
  out.signature = std::move(*signature);
  out.algorithm = passkey::cose_algorithm(stored.algorithm);
  return out;
}

// Signs first and writes a requested blob afterwards; when signing fails nothing is written.
PasskeyResult<PasskeyAssertion> Vault::assert_passkey(std::int64_t item_id, std::string_view rp_id,
                                                      std::span<const std::uint8_t> credential_id,
                                                      passkey::ClientDataHash client_data_hash,
                                                      const passkey::PasskeyAssertionExtensions& extensions) {
  auto signed_ = sign_with(item_id, rp_id, credential_id, client_data_hash, extensions);
  if (!signed_) return signed_;
  if (extensions.large_blob) {
    if (const auto* write = std::get_if<passkey::LargeBlobWrite>(&*extensions.large_blob)) {
      // Signed before the write, so the write cannot change what was signed; a failed write
      // leaves the assertion standing and says so.
      auto wrote = write_large_blob(item_id, rp_id, credential_id, write->data);
      // A refusal and a storage error both become false here, so the page learns only whether the
      // blob was written.
      signed_->large_blob = passkey::LargeBlobWritten{wrote.has_value() && *wrote};
    }
  }
  return signed_;
}

// Replaces the passkey's blob. True means written, false means refused with nothing changed, and
// an error means the vault itself failed.
Result<bool> Vault::write_large_blob(std::int64_t item_id, std::string_view rp_id,
                                     std::span<const std::uint8_t> credential_id, std::span<const std::uint8_t> blob) {
  if (is_locked()) return fail(VaultErrorKind::Locked);
  if (blob.empty() || blob.size() > passkey::kMaxLargeBlobBytes) return false;
  auto canonical = canonical_stored(item_id);
  if (!canonical) {
    if (canonical.error() == VaultErrorKind::NotFound) return false;
    return std::unexpected(canonical.error());
  }
  const passkey::StoredPasskey& first = canonical->first;
  if (first.rp_id != rp_id || !std::ranges::equal(first.credential_id, credential_id)) return false;
  // Compressed before the write lock is taken, so the lock is not held for it.
  auto compressed = passkey::deflate(blob);
  if (!compressed) return false;
  // Length of the unpadded base64url text, rounded up: 3 bytes take 14 / 3 = 4 characters, 4 bytes
  // take 18 / 3 = 6.
  if ((compressed->size() * 4 + 2) / 3 > passkey::kMaxLargeBlobTextBytes) return false;

  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // A false answer must roll back too, so it leaves the frame as a failure and is told
  // apart from a real one by this flag.
  bool refused = false;
  auto not_written = [&refused] {
    refused = true;
    return fail(VaultErrorKind::Storage);
  };
  auto wrote = store::write(**conn, [&](sql::Connection& db) -> Status {
    auto fields = passkey::stored_fields(db, item_id);
    if (!fields) return std::unexpected(fields.error());
    // The login was read before the lock, so it is read again. Comparing the key as well keeps the
    // blob from landing on a passkey that was replaced in the meantime.
    auto again = passkey::parse_stored(*fields, true);
    if (!again || again->rp_id != first.rp_id || again->credential_id != first.credential_id ||
        !again->key.equals(first.key.bytes())) {
      return not_written();
    }
    auto current = current_revision_and_kind(db, item_id);
    if (!current) return std::unexpected(current.error());
    auto archived = passkey::is_archived(db, item_id);
    if (!archived) return std::unexpected(archived.error());
    if (current->second != CredentialKind::Login || *archived) return not_written();
    // What the login will hold afterwards: old blob rows are left out so that validation does not
    // count both blobs. The fields are moved, so `fields` is not to be read after this loop.
    std::vector<Field> kept;
    for (Field& f : *fields) {
      if (f.name != passkey::kLargeBlobField && f.name != passkey::kLargeBlobSizeField) kept.push_back(std::move(f));
    }
    const passkey::PasskeyLargeBlob fresh{compressed->clone(), blob.size()};
    std::vector<Field> blob_fields = passkey::large_blob_fields(fresh);
    // Cloned because `blob_fields` itself is inserted further down.
    for (const Field& f : blob_fields) kept.push_back(f.clone());
    auto draft = passkey::generic_draft(db, item_id);
    if (!draft) return std::unexpected(draft.error());
    // A blob that would break the login's limits is a refusal, not a vault failure.
    if (!validate_draft_with(std::move(*draft), kept, true)) return not_written();
    // Deleting comes before asking for the next position, so the new rows can take the old ones'
    // place: with the blob last at 9 and 10, the highest left is 8 and the new rows start at 9.
    if (auto ran = detail::run(db, "DELETE FROM item_field WHERE item_id = ?1 AND name IN (?2, ?3)", item_id,
                               passkey::kLargeBlobField, passkey::kLargeBlobSizeField);
        !ran) {
      return ran;
    }
    auto position = passkey::next_position(db, item_id);
    if (!position) return std::unexpected(position.error());
    if (auto ran = insert_fields(db, item_id, *position, blob_fields); !ran) return ran;
    // Returned as a real error, since `refused` stays false; the deleted and inserted rows are
    // rolled back.
    if (current->first == items::kMaxRevision) return detail::storage();
    if (auto ran = detail::run(db, "UPDATE item SET revision = ?1 WHERE id = ?2", current->first + 1, item_id); !ran) {
      return ran;
    }
    return passkey::edited(db, item_id);
  });
  if (!wrote) {
    // Both cases arrive as Storage after the rollback; the flag alone turns a refusal back into
    // false.
    if (refused) return false;
    return std::unexpected(wrote.error());
  }
  return true;
}

}  // namespace tovrel::vault

/*
 * Reads passkey fields from item_field rows into a StoredPasskey and rewrites private keys of four
 * algorithms into one fixed layout each. normalize_key picks the algorithm from the object
 * identifiers, a builder for that algorithm lays out the document, and reloads_to confirms that
 * the result still gives the same public key. parse_stored with the key accepts a key only if
 * normalising leaves it unchanged. load_signing_key can then take the parts of an EC key from
 * fixed offsets. der_next and pkcs8_parts return views into the caller's buffer, which must
 * outlive them.
 */
#include "vault/items_store/passkey_fields.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "common/codec.hpp"
#include "common/signing_key.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/passkey_extensions.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "vault/storage/schema.hpp"

namespace tovrel::vault::passkey {
namespace {

constexpr std::array<std::uint8_t, 36> kP256Prefix = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<std::uint8_t, 5> kP256Middle = {0xa1, 0x44, 0x03, 0x42, 0x00};
constexpr std::array<std::uint8_t, 35> kP384Prefix = {
    0x30, 0x81, 0xb6, 0x02, 0x01, 0x00, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x05, 0x2b, 0x81, 0x04, 0x00, 0x22, 0x04, 0x81, 0x9e, 0x30, 0x81, 0x9b, 0x02, 0x01, 0x01, 0x04, 0x30};
constexpr std::array<std::uint8_t, 5> kP384Middle = {0xa1, 0x64, 0x03, 0x62, 0x00};
constexpr std::array<std::uint8_t, 16> kEd25519Prefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kEd25519Middle = {0x81, 0x21, 0x00};
constexpr std::array<std::uint8_t, 15> kRsaAlgorithm = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                        0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr std::array<std::uint8_t, 7> kOidEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kOidP256 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kOidP384 = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 3> kOidEd25519 = {0x2b, 0x65, 0x70};
constexpr std::array<std::uint8_t, 9> kOidRsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// Keeps the lengths in normalize_rsa within two bytes: at this size the outer contents are 3 + 15
// + 1 + 3 + 65280 = 65302 bytes, below 65536.
constexpr std::size_t kMaxRsaKeyBytes = 65280;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;

std::unexpected<PasskeyError> damaged() { return refuse(PasskeyErrorKind::Damaged); }

template <std::size_t N>
bool same(ByteView bytes, const std::array<std::uint8_t, N>& want) {
  // The sizes are compared too, so an identifier that merely starts with the wanted bytes does not
  // match.
  return std::ranges::equal(bytes, want);
}

void append(SecretBytes& out, ByteView bytes) { out.append(bytes); }

// Writes the shortest form: 127 becomes 7f, 200 becomes 81 c8, 300 becomes 82 01 2c. The length
// must not exceed 65535.
void append_der_length(SecretBytes& out, std::size_t length) {
  if (length < 128) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
  }
}

// Must agree with append_der_length, because normalize_rsa adds up the outer length before it
// writes the inner one.
std::size_t der_length_size(std::size_t length) { return length < 128 ? 1 : length < 256 ? 2 : 3; }

crypto::KeyScheme scheme_of(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::Es256: return crypto::KeyScheme::EcdsaP256;
    case KeyAlgorithm::Es384: return crypto::KeyScheme::EcdsaP384;
    case KeyAlgorithm::Ed25519: return crypto::KeyScheme::Ed25519;
    case KeyAlgorithm::Rs256: return crypto::KeyScheme::RsaPkcs1Sha256;
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return crypto::KeyScheme::EcdsaP256;
}

// The canonical EC layout's scalar and point, when `document` has it.
std::optional<std::pair<ByteView, ByteView>> ec_layout(const EcForm& form, ByteView document) {
  // The exact size is tested first, which keeps the slices below within the document. The returned
  // views point into it and copy nothing.
  const std::size_t size = form.prefix.size() + form.scalar_length + form.middle.size() + form.public_key_length;
  if (document.size() != size || !std::ranges::equal(document.first(form.prefix.size()), form.prefix)) {
    return std::nullopt;
  }
  const ByteView scalar = document.subspan(form.prefix.size(), form.scalar_length);
  const ByteView middle = document.subspan(form.prefix.size() + form.scalar_length, form.middle.size());
  if (!std::ranges::equal(middle, form.middle)) return std::nullopt;
  return std::pair{scalar, document.last(form.public_key_length)};
}

// Loads `document` and gives its public key, or none.
std::optional<Bytes> public_of(KeyAlgorithm algorithm, ByteView document) {
  auto key = load_signing_key(algorithm, document);
  if (!key) return std::nullopt;
  auto pub = key->public_key();
  if (!pub) return std::nullopt;
  return std::move(*pub);
}

// The canonical document must load and give the public key of the input. A document that
// is byte for byte the input gives it by construction.
bool reloads_to(KeyAlgorithm algorithm, const SecretBytes& document, ByteView input, const Bytes& public_key) {
  // public_key was read from the input, so equal bytes need no second load. This is the usual path
  // for a stored key, which is canonical already.
  if (std::ranges::equal(document.bytes(), input)) return true;
  auto again = public_of(algorithm, document.bytes());
  return again && *again == public_key;
}

// Builds the document from the seed in the input and the public key that the loaded input reports.
PasskeyResult<NormalizedKey> normalize_ed25519(ByteView input, ByteView private_contents) {
  auto pub = public_of(KeyAlgorithm::Ed25519, input);
  if (!pub || pub->size() != 32) return damaged();
  auto seed = der_next(private_contents);
  // The seed sits in an octet string of its own inside the private-key contents, with nothing
  // after it.
  if (!seed || seed->tag != kOctetString || seed->contents.size() != 32 || !seed->rest.empty()) return damaged();
  // 16 + 32 + 3 + 32 = 83 bytes: prefix, seed, middle, public key.
  SecretBytes doc = SecretBytes::with_capacity(83);
  append(doc, kEd25519Prefix);
  append(doc, seed->contents);
  append(doc, kEd25519Middle);
  append(doc, *pub);
  if (!reloads_to(KeyAlgorithm::Ed25519, doc, input, *pub)) return damaged();
  return NormalizedKey{KeyAlgorithm::Ed25519, std::move(doc)};
}

// Rebuilds just the wrapping around an RSA key. The inner key element is copied byte for byte,
// while anything that followed it in the input document is dropped.
PasskeyResult<NormalizedKey> normalize_rsa(ByteView input, ByteView private_contents) {
  auto pub = public_of(KeyAlgorithm::Rs256, input);
  if (!pub) return damaged();
  auto rsa = der_next(private_contents);
  // Nothing may follow the sequence, so private_contents is exactly one element and can be copied
  // whole below.
  if (!rsa || rsa->tag != kSequence || !rsa->rest.empty()) return damaged();
  const std::size_t rsa_size = private_contents.size();  // the whole element, head included
  if (rsa_size > kMaxRsaKeyBytes) return damaged();
  // Three version bytes, the algorithm, then the octet string's tag, length and contents. A
  // 1190-byte key gives 3 + 15 + 1 + 3 + 1190 = 1212, and 1216 bytes with the outer head.
  const std::size_t inner = 3 + kRsaAlgorithm.size() + 1 + der_length_size(rsa_size) + rsa_size;
  SecretBytes doc = SecretBytes::with_capacity(1 + der_length_size(inner) + inner);
  doc.push_back(kSequence);
  append_der_length(doc, inner);
  for (std::uint8_t b : {std::uint8_t{0x02}, std::uint8_t{0x01}, std::uint8_t{0x00}}) doc.push_back(b);
  append(doc, kRsaAlgorithm);
  doc.push_back(kOctetString);
  append_der_length(doc, rsa_size);
  append(doc, private_contents);
  if (!reloads_to(KeyAlgorithm::Rs256, doc, input, *pub)) return damaged();
  return NormalizedKey{KeyAlgorithm::Rs256, std::move(doc)};
}

}  // namespace

// The last two numbers are the scalar and public point lengths. The whole document is 36 + 32 + 5
// + 65 = 138 bytes here and 35 + 48 + 5 + 97 = 185 for P-384. The views refer to the constant
// arrays above, which live as long as the program.
const EcForm P256_FORM{KeyAlgorithm::Es256, kP256Prefix, kP256Middle, 32, 65};
const EcForm P384_FORM{KeyAlgorithm::Es384, kP384Prefix, kP384Middle, 48, 97};

PasskeyResult<crypto::SigningKey> load_signing_key(KeyAlgorithm algorithm, ByteView document) {
  // Null for Ed25519 and RSA, which go straight to the general reader.
  const EcForm* form = algorithm == KeyAlgorithm::Es256   ? &P256_FORM
                       : algorithm == KeyAlgorithm::Es384 ? &P384_FORM
                                                          : nullptr;
  if (form != nullptr) {
    // An EC document in another layout falls through to the general reader. One that has the
    // layout but whose parts do not load is Damaged at once, with no second try.
    if (auto parts = ec_layout(*form, document)) {
      auto key = crypto::SigningKey::from_ec_parts(scheme_of(algorithm), parts->first, parts->second);
      if (!key) return damaged();
      return std::move(*key);
    }
  }
  auto key = crypto::SigningKey::from_pkcs8(scheme_of(algorithm), document);
  if (!key) return damaged();
  return std::move(*key);
}

// These words are what the format field of a stored passkey is matched against. Changing one would
// make existing passkeys with that word unreadable.
std::string_view format_word(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::Es256: return "es256-pkcs8-v1";
    case KeyAlgorithm::Es384: return "es384-pkcs8-v1";
    case KeyAlgorithm::Ed25519: return "ed25519-pkcs8-v1";
    case KeyAlgorithm::Rs256: return "rs256-pkcs8-v1";
  }
  return "es256-pkcs8-v1";
}

std::optional<KeyAlgorithm> algorithm_from_word(std::string_view word) {
  // The search runs format_word backwards, so the two cannot disagree. A new algorithm must join
  // this list as well, or its word is never recognised.
  for (KeyAlgorithm a : {KeyAlgorithm::Es256, KeyAlgorithm::Es384, KeyAlgorithm::Ed25519, KeyAlgorithm::Rs256}) {
    if (format_word(a) == word) return a;
  }
  return std::nullopt;
}

// The COSE identifiers that WebAuthn uses for these algorithms; they are fixed by the standard,
// not chosen here.
std::int64_t cose_algorithm(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::Es256: return -7;
    case KeyAlgorithm::Es384: return -35;
    case KeyAlgorithm::Ed25519: return -8;
    case KeyAlgorithm::Rs256: return -257;
  }
  return -7;
}

std::ostream& operator<<(std::ostream& out, PasskeyError error) {
  switch (error.kind()) {
    case PasskeyErrorKind::Vault: return out << error.vault();
    case PasskeyErrorKind::Excluded: return out << "Excluded";
    case PasskeyErrorKind::Unsupported: return out << "Unsupported";
    case PasskeyErrorKind::Exists: return out << "Exists";
    case PasskeyErrorKind::Damaged: return out << "Damaged";
  }
  return out;
}

// ---- reading the fields ----

Result<std::vector<Field>> stored_fields(sql::Connection& conn, std::int64_t item_id) {
  // The prefix is compared with substr because an underscore in LIKE would match any character.
  // rowid settles equal positions, which matters because first_field takes the earliest of several
  // fields with one name.
  auto st = detail::bound(conn,
                          "SELECT name, value, secret FROM item_field WHERE item_id = ?1"
                          " AND substr(name, 1, 8) = 'passkey_' ORDER BY position, rowid",
                          item_id);
  if (!st) return std::unexpected(st.error());
  std::vector<Field> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Result<void> {
    out.push_back(Field{row.column_text(0), SecretValue(SecretText(row.column_secret(1))), row.column_int(2) == 1});
    return {};
  });
  // A failure part-way drops the rows gathered so far, so a caller never sees a partial list as
  // complete.
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// The pointer refers into the caller's fields and is valid only while they stay in place. Later
// duplicates of a name are ignored by everything that looks fields up here.
const Field* first_field(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Checks the cheap things first: the format word, then presence and secret flags, then the decoded
// lengths and the relying party id, and last the key, which has to be loaded. The first failure
// ends it with none.
std::optional<StoredPasskey> parse_stored(std::span<const Field> fields, bool with_key) {
  const Field* format = first_field(fields, kFormatField);
  if (format == nullptr || format->secret) return std::nullopt;
  const auto algorithm = algorithm_from_word(format->value.view());
  if (!algorithm) return std::nullopt;
  const Field* rp = first_field(fields, kRpIdField);
  const Field* credential = first_field(fields, kCredentialIdField);
  const Field* handle = first_field(fields, kUserHandleField);
  const Field* user_name = first_field(fields, kUserNameField);
  const Field* display = first_field(fields, kUserDisplayNameField);
  const Field* key = first_field(fields, kKeyField);
  // The key field must exist and be secret even when with_key is false; just its value goes unread
  // then. The other fields must not be secret.
  if (rp == nullptr || rp->secret || credential == nullptr || credential->secret || handle == nullptr ||
      handle->secret || user_name == nullptr || user_name->secret || display == nullptr || display->secret ||
      key == nullptr || !key->secret) {
    return std::nullopt;
  }
  auto credential_id = b64url_decode(credential->value.view());
  auto user_handle = b64url_decode(handle->value.view());
  if (!credential_id || !user_handle) return std::nullopt;
  if (credential_id->empty() || credential_id->size() > kMaxCredentialIdBytes) return std::nullopt;
  if (!valid_rp_id(rp->value.view())) return std::nullopt;
  if (user_handle->empty() || user_handle->size() > kMaxUserHandleBytes) return std::nullopt;

  StoredPasskey out;
  out.rp_id = std::string(rp->value.view());
  out.credential_id = std::move(*credential_id);
  out.user_handle = std::move(*user_handle);
  out.user_name = std::string(user_name->value.view());
  out.user_display_name = std::string(display->value.view());
  out.algorithm = *algorithm;
  // A passkey returned here has an unexamined key, so is_valid_passkey may still refuse the same
  // fields.
  if (!with_key) return out;

  auto decoded = b64url_decode_secret(key->value.view());
  if (!decoded) return std::nullopt;
  auto normal = normalize_key(decoded->bytes());
  // A loadable key is not enough: it must be of the algorithm the format field names and already
  // be in canonical form, byte for byte.
  if (!normal || normal->algorithm != *algorithm || !normal->document.equals(decoded->bytes())) {
    return std::nullopt;
  }
  out.key = std::move(normal->document);
  // These two are optional extras. If either is malformed it is left out and the passkey itself
  // stays valid.
  out.prf = parse_prf(fields);
  out.large_blob = parse_large_blob(fields);
  return out;
}

bool is_valid_passkey(std::span<const Field> fields) { return parse_stored(fields, true).has_value(); }

// ---- keys ----

std::optional<DerElement> der_next(ByteView bytes) {
  // The smallest element is a tag and a length byte, as in 05 00, which has empty contents.
  if (bytes.size() < 2) return std::nullopt;
  const std::uint8_t tag = bytes[0];
  // Below 0x80 this byte is the length itself. Otherwise it announces length bytes: 04 81 c8 is
  // 200 bytes after a 3-byte head, 04 82 01 2c is 300 after a 4-byte head.
  std::size_t length = bytes[1];
  std::size_t head = 2;
  if (length == 0x81) {
    if (bytes.size() < 3) return std::nullopt;
    length = bytes[2];
    head = 3;
  } else if (length == 0x82) {
    if (bytes.size() < 4) return std::nullopt;
    length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    head = 4;
  } else if (length > 0x7f) {
    // Refuses 0x80, the indefinite form, and 0x83 upwards, which would need three or more length
    // bytes.
    return std::nullopt;
  }
  // At least head bytes are known to be present, so the subtraction cannot wrap. Contents that run
  // past the end are refused here, before the slices are taken.
  if (length > bytes.size() - head) return std::nullopt;
  return DerElement{bytes.subspan(head, length), tag, bytes.subspan(head + length)};
}

// Steps through the outer sequence element by element: version, algorithm, private key. The
// private key comes first in the returned pair although it is last in the document. Elements after
// it are ignored.
std::optional<std::pair<ByteView, ByteView>> pkcs8_parts(ByteView document) {
  auto outer = der_next(document);
  if (!outer || outer->tag != kSequence || outer->contents.size() < 2) return std::nullopt;
  auto version = der_next(outer->contents);
  if (!version || version->tag != kInteger || version->rest.empty()) return std::nullopt;
  auto algorithm = der_next(version->rest);
  if (!algorithm || algorithm->tag != kSequence || algorithm->rest.empty()) return std::nullopt;
  auto private_key = der_next(algorithm->rest);
  if (!private_key || private_key->tag != kOctetString) return std::nullopt;
  return std::pair{private_key->contents, algorithm->contents};
}

// Loads the key first, so the point that is written is the one the loaded key reports. The parsing
// that follows serves to find the scalar.
PasskeyResult<NormalizedEc> normalize_ec(const EcForm& form, ByteView pkcs8) {
  auto pub = public_of(form.algorithm, pkcs8);
  if (!pub || pub->size() != form.public_key_length) return damaged();
  auto parts = pkcs8_parts(pkcs8);
  if (!parts) return damaged();
  auto ec = der_next(parts->first);
  if (!ec || ec->tag != kSequence) return damaged();
  auto version = der_next(ec->contents);
  if (!version || version->tag != kInteger || version->rest.empty()) return damaged();
  auto scalar = der_next(version->rest);
  // A scalar of another length is refused, not padded: P-256 needs exactly 32 bytes and P-384
  // exactly 48.
  if (!scalar || scalar->tag != kOctetString || scalar->contents.size() != form.scalar_length) return damaged();
  SecretBytes doc = SecretBytes::with_capacity(form.prefix.size() + form.scalar_length + form.middle.size() +
                                               form.public_key_length);
  append(doc, form.prefix);
  append(doc, scalar->contents);
  append(doc, form.middle);
  append(doc, *pub);
  // The canonical document has to load and yield the same point, which ties the copied scalar to
  // the key that was loaded from the input.
  if (!reloads_to(form.algorithm, doc, pkcs8, *pub)) return damaged();
  return NormalizedEc{std::move(doc), std::move(*pub)};
}

PasskeyResult<NormalizedEc> normalize_pkcs8(ByteView pkcs8) {
  auto ec = normalize_ec(P256_FORM, pkcs8);
  if (!ec) return ec;
  if (ec->document.size() != 138 || ec->public_point.size() != 65) return damaged();
  return ec;
}

// Chooses by the first identifier in the algorithm part. For an EC key that names just the key
// type, so a second identifier has to give the curve, and a curve other than P-256 or P-384 is
// Damaged.
PasskeyResult<NormalizedKey> normalize_key(ByteView pkcs8) {
  auto parts = pkcs8_parts(pkcs8);
  if (!parts) return damaged();
  auto oid = der_next(parts->second);
  if (!oid || oid->tag != kObjectId) return damaged();
  if (same(oid->contents, kOidEcPublicKey)) {
    auto curve = der_next(oid->rest);
    if (!curve || curve->tag != kObjectId || !curve->rest.empty()) return damaged();
    if (same(curve->contents, kOidP256)) {
      auto ec = normalize_pkcs8(pkcs8);
      if (!ec) return std::unexpected(ec.error());
      return NormalizedKey{KeyAlgorithm::Es256, std::move(ec->document)};
    }
    if (same(curve->contents, kOidP384)) {
      auto ec = normalize_ec(P384_FORM, pkcs8);
      if (!ec) return std::unexpected(ec.error());
      return NormalizedKey{KeyAlgorithm::Es384, std::move(ec->document)};
    }
    return damaged();
  }
  if (same(oid->contents, kOidEd25519)) {
    // Nothing may follow the Ed25519 identifier. For RSA what follows is not examined here, and
    // normalize_rsa writes its own algorithm bytes in its place.
    if (!oid->rest.empty()) return damaged();
    return normalize_ed25519(pkcs8, parts->first);
  }
  if (same(oid->contents, kOidRsa)) return normalize_rsa(pkcs8, parts->first);
  return damaged();
}

// ---- text ----

bool valid_rp_id(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // For "a.example" the first pass takes "a" and moves start to 2; the second finds no dot,
    // takes "example" and returns true.
    const std::string_view label = text.substr(start, dot == text.npos ? text.npos : dot - start);
    // The empty-label test also catches a leading dot, a doubled dot and a trailing one: "a."
    // leaves an empty label at the end.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Capitals are refused, not folded, so a caller must pass the name in lower case.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == text.npos) return true;
    start = dot + 1;
  }
}

std::string b64url_encode(ByteView bytes) { return codec::base64url_encode(bytes); }

std::optional<Bytes> b64url_decode(std::string_view text) { return codec::base64url_decode_strict(text); }

std::optional<SecretBytes> b64url_decode_secret(std::string_view text) {
  auto bytes = codec::base64url_decode_strict(text);
  if (!bytes) return std::nullopt;
  // The decoder returns an ordinary vector, so the secret is copied into the wiped buffer first
  // and the vector is then overwritten before its memory is released.
  SecretBytes out(*bytes);
  wipe(bytes->data(), bytes->size());
  return out;
}

// ---- legacy names ----

std::vector<std::pair<std::string, std::string>> legacy_field_renames(std::span<const Field> fields) {
  // Starts with the names of all the fields, including those further on, so a new name can be kept
  // clear of a field not yet reached.
  std::vector<std::string> taken;
  for (const Field& f : fields) taken.push_back(f.name);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Field& f : fields) {
    if (!is_hidden_field_name(f.name)) continue;
    std::string fresh = legacy_name(f.name, taken);
    // Recorded so that the next rename sees this name as taken too. The copy must be made before
    // fresh is moved into the result.
    taken.push_back(fresh);
    out.emplace_back(f.name, std::move(fresh));
  }
  return out;
}

}  // namespace tovrel::vault::passkey

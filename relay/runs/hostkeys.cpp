/*
 * Makes and opens the two kinds of sealed data a release depends on: item values under their own
 * keys, and the list of those keys sealed to a run's one-time public key. For a release, an X25519
 * agreement gives a shared secret, `wrap_key` turns it into an AES-256-GCM key, and the plaintext
 * is the JSON that `write_release` builds and `read_release` parses. Sealing and opening must
 * build the same salt and authenticated data byte for byte, so a change on one side has to be made
 * on the other. Failures come back as empty results or a plain error without a cause.
 */
#include "relay/runs/hostkeys.hpp"

#include <algorithm>
#include <limits>

#include "broker/proxy_per_run/swap.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/x25519.hpp"

namespace tovrel_relay::hostkeys {
namespace {

using tovrel::SecretBytes;
namespace crypto = tovrel::crypto;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kUidRandomBytes = 16;
constexpr std::size_t kMinSealed = kNonceBytes + kTagBytes;

// Binds a sealed value to its item: moved to another uid, it no longer opens. The zero byte marks
// where the label ends.
Bytes item_aad(std::string_view uid) {
  Bytes aad(kItemLabel.begin(), kItemLabel.end());
  aad.push_back(0);
  aad.insert(aad.end(), uid.begin(), uid.end());
  return aad;
}

// Drawn anew for each sealing, because AES-GCM loses its protection when a nonce repeats under one
// key, and an item's key may seal more than once.
std::optional<std::array<std::uint8_t, kNonceBytes>> new_nonce() {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!tovrel::fill_random(nonce)) return std::nullopt;
  return nonce;
}

}  // namespace

std::optional<SecretBytes> new_key() {
  SecretBytes key = SecretBytes::zeroed(kKeyBytes);
  if (!tovrel::fill_random(key.mutable_bytes())) return std::nullopt;
  return key;
}

std::optional<std::string> new_uid() {
  std::array<std::uint8_t, kUidRandomBytes> bytes{};
  if (!tovrel::fill_random(bytes)) return std::nullopt;
  return tovrel::codec::hex_encode(bytes);
}

// Uppercase digits are refused, so an id has one spelling and can be compared as text.
bool is_uid(std::string_view text) {
  return text.size() == 2 * kUidRandomBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The result is the nonce followed by the cipher's output, the layout `open_item` splits again. An
// empty value is refused here.
std::optional<Bytes> seal_item(ByteView key, std::string_view uid, ByteView value) {
  if (!is_uid(uid) || value.empty() || value.size() > kMaxValueBytes || key.size() != kKeyBytes) return std::nullopt;
  const auto nonce = new_nonce();
  if (!nonce) return std::nullopt;
  auto sealed = crypto::aes256gcm_seal(key, *nonce, item_aad(uid), value);
  if (!sealed) return std::nullopt;
  Bytes out(nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<SecretBytes> open_item(ByteView key, std::string_view uid, ByteView sealed) {
  // The length check must come before the split, since taking more bytes than a span holds is
  // undefined.
  if (!is_uid(uid) || sealed.size() < kMinSealed) return std::nullopt;
  return open_body(key, sealed.first(kNonceBytes), item_aad(uid), sealed.subspan(kNonceBytes));
}

// Shared by items and releases. A wrong key, other authenticated data and altered bytes all give
// the same empty result.
std::optional<SecretBytes> open_body(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kTagBytes || key.size() != kKeyBytes || nonce.size() != kNonceBytes) return std::nullopt;
  auto plain = crypto::aes256gcm_open(key, nonce, aad, sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<runkeys::RunKey> generate_run_key() {
  auto pair = crypto::x25519_generate();
  if (!pair) return std::nullopt;
  return runkeys::RunKey{std::move(pair->private_key), pair->public_key};
}

// For run 12 this is the label, a zero, the digits 12, a zero, then the public key. A release
// copied to another run therefore fails to open.
Bytes release_aad(ids::RunId run, ByteView run_public) {
  Bytes aad(kReleaseLabel.begin(), kReleaseLabel.end());
  aad.push_back(0);
  const std::string id = run.str();
  aad.insert(aad.end(), id.begin(), id.end());
  aad.push_back(0);
  aad.insert(aad.end(), run_public.begin(), run_public.end());
  return aad;
}

// The salt is the run's key and then the host's, in that order on both sides. Swapping them on one
// side would give a different key.
std::optional<SecretBytes> wrap_key(ByteView shared, ByteView run_public, ByteView host_public) {
  Bytes salt(run_public.begin(), run_public.end());
  salt.insert(salt.end(), host_public.begin(), host_public.end());
  auto key = crypto::hkdf_sha256(shared, salt, crypto::view(kReleaseLabel), kKeyBytes);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Takes the run key by value, so the caller gives it up even when opening fails. The steps mirror
// `seal_release`, with the private key of the other side.
std::expected<SecretBytes, CryptoError> open_release(runkeys::RunKey key, ids::RunId run, ByteView host_key,
                                                     ByteView nonce, ByteView sealed) {
  const runkeys::RunKey used = std::move(key);  // wiped on every way out
  auto shared = crypto::x25519_agree(used.private_key.bytes(), host_key);
  if (!shared) return std::unexpected(CryptoError{});
  auto content = wrap_key(shared->bytes(), used.public_key, host_key);
  if (!content) return std::unexpected(CryptoError{});
  auto plain = open_body(content->bytes(), nonce, release_aad(run, used.public_key), sealed);
  if (!plain) return std::unexpected(CryptoError{});
  return std::move(*plain);
}

std::expected<SealedRelease, CryptoError> seal_release(ByteView run_public, ids::RunId run, ByteView plaintext) {
  // A new pair for each release: its public half travels with the result, and the private half
  // ends with this function.
  auto ephemeral = crypto::x25519_generate();
  const auto nonce = new_nonce();
  if (!ephemeral || !nonce) return std::unexpected(CryptoError{});
  auto shared = crypto::x25519_agree(ephemeral->private_key.bytes(), run_public);
  if (!shared) return std::unexpected(CryptoError{});
  auto content = wrap_key(shared->bytes(), run_public, ephemeral->public_key);
  if (!content) return std::unexpected(CryptoError{});
  auto sealed = crypto::aes256gcm_seal(content->bytes(), *nonce, release_aad(run, run_public), plaintext);
  if (!sealed) return std::unexpected(CryptoError{});
  return SealedRelease{ephemeral->public_key, *nonce, std::move(*sealed)};
}

ValueCheck check_value(ByteView value) {
  if (value.empty() || value.size() > kMaxValueBytes) return ValueCheck::Invalid;
  for (const std::uint8_t byte : value) {
    // Accepts printable ASCII from space to tilde, except the quote and the backslash. A trailing
    // newline, 0x0a, makes a value invalid.
    if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == '\\') return ValueCheck::Invalid;
  }
  const SecretBytes copy(value);
  // Minted only to learn whether a placeholder can be made for this value, then overwritten and
  // dropped.
  auto placeholder = tovrel::broker::proxy::swap::mint_placeholder(copy.view());
  if (!placeholder) return ValueCheck::NoPlaceholder;
  std::fill(placeholder->begin(), placeholder->end(), '\0');
  return ValueCheck::Usable;
}

std::optional<Bytes> decode_b64(std::string_view text, std::size_t max) {
  // A cheap bound on the text before any decoding: a `max` of 40 allows 40 * 4 / 3 + 4 = 57
  // characters. The exact limit is checked on the decoded bytes.
  const std::size_t limit =
      max > (std::numeric_limits<std::size_t>::max() - 4) / 4 * 3 ? std::numeric_limits<std::size_t>::max()
                                                                  : max * 4 / 3 + 4;
  if (text.size() > limit) return std::nullopt;
  auto bytes = tovrel::codec::base64url_decode_strict(text);
  if (!bytes || bytes->size() > max) return std::nullopt;
  return bytes;
}

std::optional<SecretBytes> decode_key(std::string_view text) {
  auto bytes = decode_b64(text, 40);
  if (!bytes) return std::nullopt;
  SecretBytes key(*bytes);
  // The plain copy is cleared before the size check, so a key of 31 or 33 bytes is wiped as well
  // as refused.
  std::fill(bytes->begin(), bytes->end(), 0);
  if (key.size() != kKeyBytes) return std::nullopt;
  return key;
}

std::optional<PublicKey> decode_array(std::string_view text) {
  // 32 bytes take 43 characters without padding, so 46 leaves a little room; the size check after
  // decoding decides.
  if (text.size() > 46) return std::nullopt;
  auto bytes = tovrel::codec::base64url_decode_strict(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Written by hand into secret memory, so the keys never sit in an ordinary JSON document. The
// base64 copy of each key is overwritten once appended.
SecretBytes write_release(ids::RunId run, const std::vector<ReleaseKey>& keys) {
  SecretBytes out;
  out.append("{\"run_id\":");
  out.append(run.str());
  out.append(",\"keys\":[");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.append(",");
    out.append("{\"uid\":\"");
    out.append(keys[i].uid);  // a uid is hexadecimal: nothing to escape
    out.append("\",\"key\":\"");
    std::string key = tovrel::codec::base64url_encode(keys[i].key.bytes());
    out.append(key);
    std::fill(key.begin(), key.end(), '\0');
    out.append("\"}");
  }
  out.append("]}");
  return out;
}

// Checks only the form. Uids come back as sent and an empty key list is accepted, so the caller
// must compare the run id and the uids with the run.
std::optional<ReleasePlain> read_release(const SecretBytes& plain) {
  auto doc = tovrel::json::parse_strict_ordered(plain.view());
  if (!doc) return std::nullopt;
  // Clears the parsed strings on every return below, the refusals included, because they hold the
  // item keys in base64.
  struct Wipe {
    tovrel::json::OrderedJson& doc;
    ~Wipe() { tovrel::json::wipe_strings(doc); }
  } wipe{*doc};
  const auto& object = *doc;
  // Exactly two members, both named, leaves no room for an extra field.
  if (!object.is_object() || object.size() != 2 || !object.contains("run_id") || !object.contains("keys")) {
    return std::nullopt;
  }
  const auto& run = object["run_id"];
  const auto& keys = object["keys"];
  // A run id of -1 or 7.0 is refused, since neither parses as an unsigned integer.
  if (!run.is_number_unsigned() || !keys.is_array()) return std::nullopt;
  ReleasePlain out{ids::RunId(run.get<std::uint64_t>()), {}};
  for (const auto& entry : keys) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("uid") || !entry.contains("key")) return std::nullopt;
    const auto& uid = entry["uid"];
    const auto& key = entry["key"];
    if (!uid.is_string() || !key.is_string()) return std::nullopt;
    // Reads the key text by reference, which avoids another copy that would need wiping.
    auto decoded = decode_key(key.get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    out.keys.push_back(ReleaseKey{uid.get<std::string>(), std::move(*decoded)});
  }
  return out;
}

}  // namespace tovrel_relay::hostkeys

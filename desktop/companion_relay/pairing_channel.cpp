/*
 * Turns a bare device link into a channel, writes that channel into a longer link and reads it
 * back at the other end. A channel from generate holds a private key, so it can show words through
 * mac_safety and seal; one from parse holds only the public half and works through phone_safety
 * with the joining device's own key. Both ends run shared_key, aad and words, and agree only when
 * link text, team, qid, both public keys and device name match byte for byte. Sealing reads the
 * vault, while send is a separate step that only needs the sealed value.
 */
#include "desktop/companion_relay/pairing_channel.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/pin.hpp"
#include "common/random.hpp"
#include "connect/client/client.hpp"
#include "questions/device_link.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::pairing {

namespace {

using sync::relay::link::PairedLink;
using vault::VaultError;
using vault::VaultErrorKind;
using vault::trusted_device::TrustedDevice;
using vault::trusted_device::TrustedDeviceKind;

// An uncompressed P-256 point is a format byte and two 32-byte coordinates, 1 + 32 + 32 = 65; the
// compressed form keeps one coordinate, 1 + 32 = 33.
constexpr std::size_t kPublicKeyBytes = 65;
constexpr std::size_t kCompressedKeyBytes = 33;
constexpr std::size_t kSafetyWordCount = 6;

std::unexpected<VaultError> vault_fail(VaultErrorKind kind) { return std::unexpected(VaultError(kind)); }

// Brings a key to the 65-byte form before the key agreement. Length alone picks the branch: 65 is
// copied, 33 is decompressed, anything else gives none.
std::optional<std::vector<std::uint8_t>> uncompressed(std::span<const std::uint8_t> key) {
  if (key.size() == kPublicKeyBytes) return std::vector<std::uint8_t>(key.begin(), key.end());
  if (key.size() == kCompressedKeyBytes) return questions::device_link::decompress_point(key);
  return std::nullopt;
}

// Appends `more` unless the hand-off would grow past its bound; the buffer never reallocates.
bool put(SecretBytes& out, std::string_view more) {
  // A piece goes in whole or not at all: with 32,760 bytes written, 8 more still fit and 9 are
  // refused.
  if (out.size() + more.size() > kMaxHandoffBytes) return false;
  out.append(more);
  return true;
}

// Writes a JSON array of decimal numbers, so the bytes 1 and 255 become [1,255]. On false the
// array is left unfinished in `out`, and the caller must drop the buffer.
bool put_bytes(SecretBytes& out, std::span<const std::uint8_t> bytes) {
  if (!put(out, "[")) return false;
  // A byte has at most three decimal digits, so to_chars cannot run out of room. It writes no
  // terminating zero, which is why the length is taken from `end`.
  std::array<char, 4> digits{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && !put(out, ",")) return false;
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), bytes[i]);
    if (!put(out, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())))) return false;
  }
  return put(out, "]");
}

std::string json_string(std::string_view text) { return json::Json(std::string(text)).dump(); }

// The recipient's name as the associated data names it: its linked-device name.
std::optional<std::string> recipient_name(const TrustedDevice& device) {
  // Both name functions need the answer key; a device without one has no name here, and seal
  // refuses it.
  if (!device.answer_key) return std::nullopt;
  return device.kind == TrustedDeviceKind::Watch
             ? questions::device_link::watch_link_device_name(device.name, *device.answer_key)
             : questions::device_link::link_device_name(device.name, *device.answer_key);
}

// Holds views and references only, so what they point to must outlive the call that takes them.
struct HandoffInputs {
  std::string_view vault_id;
  std::string_view team_id;
  std::span<const std::uint8_t> recipient;
  const vault::questions::QuestionKeyHandoff& key;
  const std::vector<TrustedDevice>& devices;
};

// The compact JSON of the hand-off, keys in their fixed order; none when it would not fit.
std::optional<SecretBytes> handoff_json(const HandoffInputs& in) {
  auto out = SecretBytes::with_capacity(kMaxHandoffBytes);
  // The chain stops at the first piece that does not fit, and `ok` then skips the device loop and
  // the closing brackets, so cut-off JSON never leaves this function.
  bool ok = put(out, "{\"v\":1,\"vault_id\":") && put(out, json_string(in.vault_id)) && put(out, ",\"team_id\":") &&
            put(out, json_string(in.team_id)) && put(out, ",\"recipient\":") && put_bytes(out, in.recipient) &&
            put(out, ",\"question_key\":") && put_bytes(out, in.key.key.bytes()) && put(out, ",\"key_updated_at\":") &&
            put(out, std::to_string(in.key.updated_at)) && put(out, ",\"key_updated_by\":") &&
            put(out, json_string(in.key.updated_by)) && put(out, ",\"devices\":[");
  for (std::size_t i = 0; ok && i < in.devices.size(); ++i) {
    ok = (i == 0 || put(out, ",")) && put(out, vault::trusted_device::to_json(in.devices[i]));
  }
  if (!ok || !put(out, "]}")) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PairingChannel> PairingChannel::generate(std::string_view link_text) {
  auto link = PairedLink::parse_for(link_text, tovrel::connect::client::configured_origin());
  // The last test refuses text that the link parser had to trim. The link text goes into aad, so
  // the channel must hold exactly the bytes that the other end will read.
  if (!link || link->pair || link->handoff || link->text.view() != link_text) return std::nullopt;
  auto key = sync::relay_crypto::DeviceKey::generate();
  // The private half is kept as PKCS#8 bytes and rebuilt in shared_key, so a key that gives none
  // is of no use here.
  if (!key || key->pkcs8().empty()) return std::nullopt;
  auto secret = SecretBytes::zeroed(kLinkSecretBytes);
  std::array<std::uint8_t, kQidBytes> qid{};
  // A failed draw gives no channel, rather than one whose secret or qid is still zero.
  if (!fill_random(secret.mutable_bytes()) || !fill_random(qid)) return std::nullopt;
  PairingChannel channel;
  channel.qid_ = codec::base64url_encode(qid);
  channel.public_key_.assign(key->public_key().begin(), key->public_key().end());
  channel.link_text_ = SecretText(link_text);
  channel.private_key_ = key->pkcs8().clone();
  channel.link_secret_ = std::move(secret);
  return channel;
}

std::optional<std::pair<std::string_view, PairingChannel>> PairingChannel::parse(std::string_view text) {
  auto link = PairedLink::parse_for(text, tovrel::connect::client::configured_origin());
  if (!link || link->pair || !link->handoff) return std::nullopt;
  // This trim also takes a vertical tab, which the link's own reading above has refused.
  const std::string_view trimmed = ascii::trim(text);
  // Compares the start of the input with the link text that the parser reports, then wants the
  // mark directly after it, so nothing can stand between base and hand-off unnoticed.
  const std::string_view base = trimmed.substr(0, link->text.view().size());
  if (base != link->text.view() || !trimmed.substr(base.size()).starts_with(kHandoffMark)) return std::nullopt;
  std::string_view rest = trimmed.substr(base.size() + kHandoffMark.size());
  std::vector<std::string_view> pieces;
  // Splits at each dot and keeps empty pieces: "2.a..b" gives four, the third empty. The base64url
  // alphabet has no dot, so encoded values are never cut.
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    pieces.push_back(rest.substr(0, dot));
  }
  pieces.push_back(rest);
  if (pieces.size() != 4 || pieces[0] != kHandoffVersion) return std::nullopt;
  // The public key is checked before the secret is decoded, so the returns up to that point leave
  // no secret bytes behind.
  auto public_key = codec::base64url_decode_strict(pieces[3]);
  if (!public_key || public_key->size() != kPublicKeyBytes || !crypto::p256_public_key_valid(*public_key)) {
    return std::nullopt;
  }
  if (!questions::envelope::valid_qid(pieces[1])) return std::nullopt;
  auto secret = codec::base64url_decode_strict(pieces[2]);
  if (!secret || secret->size() != kLinkSecretBytes) {
    // A secret of the wrong length is wiped too, because the decoder returns it in an ordinary
    // vector.
    if (secret) wipe(secret->data(), secret->size());
    return std::nullopt;
  }
  // private_key_ stays unset, which is what makes mac_safety and seal refuse on a parsed channel.
  PairingChannel channel;
  channel.qid_ = std::string(pieces[1]);
  channel.public_key_ = std::move(*public_key);
  channel.link_text_ = SecretText(base);
  channel.link_secret_ = SecretBytes(*secret);
  wipe(secret->data(), secret->size());
  return std::pair<std::string_view, PairingChannel>(base, std::move(channel));
}

// An absent private key stays absent, so the clone of a parsed channel cannot seal either.
PairingChannel PairingChannel::clone() const {
  PairingChannel copy;
  copy.qid_ = qid_;
  copy.public_key_ = public_key_;
  copy.link_text_ = link_text_.clone();
  if (private_key_) copy.private_key_ = private_key_->clone();
  copy.link_secret_ = link_secret_.clone();
  return copy;
}

// Writes version, qid, secret and public key in the order that parse reads them. The other end
// binds whatever base it finds, so words and hand-off match only when `base_text` equals
// link_text_.
SecretText PairingChannel::link(std::string_view base_text) const {
  SecretText out(base_text);
  out.append(kHandoffMark);
  out.append(kHandoffVersion);
  out.append(".");
  out.append(qid_);
  out.append(".");
  std::string secret = codec::base64url_encode(link_secret_.bytes());
  out.append(secret);
  // The encoded secret has passed through a plain string, which would otherwise keep it in freed
  // memory.
  wipe(secret.data(), secret.size());
  out.append(".");
  out.append(codec::base64url_encode(public_key_));
  return out;
}

// Takes the private key as an argument instead of using private_key_, so that the joining device
// can pass its own. ECDH gives both ends the same value when each combines its private key with
// the other's public key.
std::optional<SecretBytes> PairingChannel::shared_key(const SecretBytes& private_pkcs8,
                                                      std::span<const std::uint8_t> peer) const {
  auto key = crypto::P256Key::from_pkcs8_der(private_pkcs8.bytes());
  auto point = uncompressed(peer);
  if (!key || !point) return std::nullopt;
  auto agreed = key->ecdh(*point);
  if (!agreed) return std::nullopt;
  // The link secret is the salt, so the two public keys and one private key do not suffice without
  // the link. seal relies on the length of 32.
  auto derived = crypto::hkdf_sha256(agreed->bytes(), link_secret_.bytes(), crypto::view(kEcdhLabel), 32);
  if (!derived) return std::nullopt;
  return std::move(*derived);
}

// A zero byte before each part marks the boundaries; without it, team "ab" with qid "c" would read
// like "a" with "bc". The channel's key comes before the recipient's at both ends. The recipient
// is encoded as given, so compressed and uncompressed forms of one key yield different data even
// though shared_key agrees.
SecretBytes PairingChannel::aad(std::string_view team_id, std::span<const std::uint8_t> recipient,
                                std::string_view device_name) const {
  const std::string own_key = codec::base64url_encode(public_key_);
  const std::string recipient_key = codec::base64url_encode(recipient);
  SecretBytes out(kHandoffLabel);
  for (std::string_view part : {link_text_.view(), team_id, std::string_view(qid_), std::string_view(own_key),
                                std::string_view(recipient_key), device_name}) {
    out.push_back(0);
    out.append(part);
  }
  return out;
}

// Keys an HMAC with the shared key and lets each of the first six tag bytes pick a word. A tag
// starting 0, 255 picks entries 0 and 255, so the table needs 256 entries.
std::string PairingChannel::words(const SecretBytes& shared, std::string_view team_id,
                                  std::span<const std::uint8_t> recipient, std::string_view device_name) const {
  SecretBytes message(kSafetyLabel);
  message.push_back(0);
  message.append(aad(team_id, recipient, device_name).bytes());
  const auto tag = crypto::hmac_sha256(shared.bytes(), message.bytes());
  std::string out;
  for (std::size_t i = 0; i < kSafetyWordCount; ++i) {
    if (i > 0) out += ' ';
    out += net::pin::kPinWords[tag[i]];
  }
  return out;
}

std::optional<std::string> PairingChannel::mac_safety(std::string_view team_id, std::span<const std::uint8_t> recipient,
                                                      std::string_view device_name) const {
  if (!private_key_) return std::nullopt;
  auto shared = shared_key(*private_key_, recipient);
  if (!shared) return std::nullopt;
  return words(*shared, team_id, recipient, device_name);
}

// Mirrors mac_safety: the private key is the device's, the peer is the channel, and the device's
// public key still takes the recipient's place so that both messages are equal.
std::optional<std::string> PairingChannel::phone_safety(std::string_view team_id,
                                                        const sync::relay_crypto::DeviceKey& own,
                                                        std::string_view device_name) const {
  if (own.pkcs8().empty()) return std::nullopt;
  auto shared = shared_key(own.pkcs8(), public_key_);
  if (!shared) return std::nullopt;
  return words(*shared, team_id, own.public_key(), device_name);
}

sync::relay::HandoffWords handoff_words(std::string_view link_text) {
  auto parsed = PairingChannel::parse(link_text);
  if (!parsed) return {};
  // The callable owns the channel through a shared pointer, so its copies share one channel
  // instead of each holding the secret.
  return [channel = std::make_shared<const PairingChannel>(std::move(parsed->second))](
             std::string_view team_id, const sync::relay_crypto::DeviceKey& own, std::string_view name) {
    return channel->phone_safety(team_id, own, name);
  };
}

// Recipient, name and private key are settled before the question key is asked for, so those
// refusals never take it out of the vault.
Expected<Sealed, VaultError> PairingChannel::seal(vault::Vault& vault, std::string_view team_id,
                                                  std::span<const std::uint8_t> recipient) const {
  auto devices = vault.trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  const auto match = std::ranges::find_if(*devices, [&](const TrustedDevice& d) {
    // Compares raw bytes, so `recipient` must have the same form as the stored sign key.
    return std::ranges::equal(d.sign_key, recipient);
  });
  if (match == devices->end()) return vault_fail(VaultErrorKind::InvalidInput);
  const TrustedDevice& target = *match;
  const auto name = recipient_name(target);
  if (!name) return vault_fail(VaultErrorKind::InvalidInput);
  if (!private_key_) return vault_fail(VaultErrorKind::InvalidInput);
  auto shared = shared_key(*private_key_, recipient);
  if (!shared) return vault_fail(VaultErrorKind::InvalidInput);
  auto key = vault.question_key_for_handoff();
  if (!key) return std::unexpected(key.error());
  if (auto conn = vault.connection(); !conn) return vault_fail(VaultErrorKind::Locked);
  auto identity = vault.sync_identity();
  if (!identity) return std::unexpected(identity.error());

  std::vector<TrustedDevice> passed;
  bool recipient_passed = false;
  for (const TrustedDevice& d : *devices) {
    if (!d.relay_devices.contains(std::string(team_id))) continue;
    // A phone has no use for the watches; a Mac passes them on.
    if (target.kind == TrustedDeviceKind::Iphone && d.kind == TrustedDeviceKind::Watch) continue;
    if (d.uuid == target.uuid) recipient_passed = true;
    passed.push_back(d);
  }
  // The vault may know the recipient without it having an entry for this team; such a device must
  // not receive the team's hand-off.
  if (!recipient_passed) return vault_fail(VaultErrorKind::InvalidInput);

  auto text = handoff_json({identity->vault_id, team_id, recipient, *key, passed});
  if (!text) return vault_fail(VaultErrorKind::Storage);
  const SecretBytes label = aad(team_id, recipient, *name);
  // The fixed-size view is valid only over exactly 32 bytes, the length that shared_key asks of
  // HKDF.
  std::span<const std::uint8_t, 32> shared_view(shared->data(), 32);
  auto sealed = Sealed::make(shared_view, label.view(), text->bytes());
  if (!sealed || sealed->ciphertext.empty()) return vault_fail(VaultErrorKind::Storage);
  // Replaces the id after sealing; the recipient's side has to put the key's own id back before
  // opening, as the tests do.
  sealed->key_id = std::string(kHandoffKeyId);
  return std::move(*sealed);
}

// The qid names the question, so posting again after a lost answer meets the first post, and that
// conflict counts as success. Other failures, including those without a relay answer, are passed
// on.
questions::client::Result<void> PairingChannel::send(const questions::client::QuestionsClient& client,
                                                     std::uint64_t expires_at, const Sealed& sealed) const {
  auto posted = client.post_question(qid_, kHandoffAddressee, expires_at, sealed);
  if (posted) return {};
  // The hand-off is already on the relay.
  if (const auto* relay = posted.error().relay(); relay && relay->status == 409 && relay->code == "conflict") return {};
  return std::unexpected(posted.error());
}

// "abcdefgh23.nodes.example" gives "node_abcdefgh23". A name without a dot, or with nothing after
// its first dot, gives none; an unsuitable label is left for valid_node_id to refuse.
std::optional<std::string> node_id_of_public_name(std::string_view public_name) {
  const auto dot = public_name.find('.');
  if (dot == std::string_view::npos || dot + 1 == public_name.size()) return std::nullopt;
  std::string id = "node_" + std::string(public_name.substr(0, dot));
  if (!sync::relay_http::valid_node_id(id)) return std::nullopt;
  return id;
}

std::optional<sync::relay_http::TunnelRoute> pairing_route(const NodeConnectStatus& status,
                                                           std::string_view relay_origin) {
  using Kind = node::tunnel::TunnelState::Kind;
  if (!status.hosted || !status.connect_route || !status.running || !status.public_name) return std::nullopt;
  // Only these two states rule the route out; any other state passes, and so does a missing tunnel
  // status.
  if (status.tunnel && (*status.tunnel == Kind::Off || *status.tunnel == Kind::NeedsAccount)) return std::nullopt;
  auto node = node_id_of_public_name(*status.public_name);
  if (!node) return std::nullopt;
  auto route = sync::relay_http::TunnelRoute::make(relay_origin, *node);
  if (!route) return std::nullopt;
  return std::move(*route);
}

}  // namespace tovrel::relay::pairing

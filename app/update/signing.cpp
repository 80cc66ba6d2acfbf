/*
 * Derives a signer's short id from a public key and checks signatures over archive digests.
 * verify_archive rebuilds the signed text through archive_message from the digest it is given, so
 * the caller must have hashed the archive itself.
 */
#include "app/update/signing.hpp"

#include "app/update/build_settings.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::desktop::update::signing {

std::string archive_message(std::string_view sha256_hex) {
  std::string text(kArchiveLabel);
  text += '\n';
  text += sha256_hex;
  text += '\n';
  return text;
}

std::string key_id(const PublicKey& key) {
  // Over the key's hex text, so that the build can name the same id without binary tools.
  const std::string hex = codec::hex_encode(key);
  std::string id = codec::hex_encode(crypto::sha256(crypto::view(hex))).substr(0, kKeyIdLength);
  for (char& c : id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return id;
}

std::optional<PublicKey> build_public_key() {
  const auto bytes = codec::hex_decode(build::update_public_key_hex());
  // The array filled below holds exactly 32 bytes, so any other length has to be refused here.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool verify_archive(const PublicKey& key, std::string_view sha256_hex, std::string_view signature_base64) {
  const auto signature = codec::base64_decode(signature_base64);
  // An Ed25519 signature is 64 bytes long.
  if (!signature || signature->size() != 64) return false;
  return crypto::ed25519_verify(key, crypto::view(archive_message(sha256_hex)), *signature);
}

}  // namespace tovrel::desktop::update::signing

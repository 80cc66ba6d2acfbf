// The node's public certificate: the chain a public certificate authority issued for the
// node's public name and its private key, kept in one sealed file "connect/public-cert.sealed"
// of the node directory. Also the node's private-file reader and writer, the PEM chain
// reader of the ACME client and the rule for a node's public name.
//
// The functions share no state; two writers of the same node directory must not overlap.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "net/sealed_key.hpp"

namespace tovrel::node::public_cert {

inline constexpr std::size_t kMaxPrivateFile = 65'536;
// Additional data of "public-cert.sealed" (21 bytes). Never changes: a stored certificate
// would stop opening and the node would have to ask the authority again.
inline constexpr std::string_view kSealLabel = "tovrel public cert v1";
inline constexpr std::string_view kSealedName = "public-cert.sealed";

struct PublicCert {
  std::vector<std::vector<std::uint8_t>> chain;  // DER, leaf first
  SecretBytes key_der;                          // PKCS#8
};

// The bytes of a private file (regular, no permission for group or others, at most 64 KiB),
// nothing when it does not exist. A symbolic link is not followed.
io::IoResult<std::optional<SecretBytes>> read_private(const std::filesystem::path& path);
// Written through a temporary name in the same folder, synced, then moved into place; 0600.
io::IoResult<void> write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The DER of every certificate block, in order; other text and blocks are ignored.
io::IoResult<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view text);
bool valid_public_name(std::string_view name);

// The stored certificate, nothing when none is stored. Files of the earlier layout go.
io::IoResult<std::optional<PublicCert>> load_public(const std::filesystem::path& node_dir,
                                                    const net::sealed_key::SealKey& key);
// Checks that the key belongs to the chain's first certificate, then seals and stores both.
io::IoResult<void> store_public(const std::filesystem::path& node_dir, std::string_view chain_pem,
                                std::span<const std::uint8_t> key_der, const net::sealed_key::SealKey& key);

}  // namespace tovrel::node::public_cert

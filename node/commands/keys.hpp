// The node's master key: 64 lower-case hex characters that open the relay's team stores.
// It comes from the service's systemd credential, from "master.key.cred" (encrypted for the
// user by systemd-creds) or from the plain "master.key" (0600 in the 0700 data directory),
// and is made once, as "master.key", when there is none. The key lives only in wiped
// buffers and is never printed. Functions without shared state; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "node/commands/cli.hpp"

namespace tovrel_relay::node::keys {

inline constexpr std::string_view kCredentialName = "tovrel-node-key";
inline constexpr std::string_view kKeyFile = "master.key";
inline constexpr std::string_view kCredentialFile = "master.key.cred";
inline constexpr std::string_view kUnit = "tovrel-node.service";
// At most this much is read from a key file or taken from the credential tool.
inline constexpr std::size_t kMaxKeyRead = 256;
inline constexpr std::size_t kKeyChars = 64;

enum class Source { credential, encrypted, file };
std::string_view source_word(Source source);

struct SourcePath {
  Source source;
  std::filesystem::path path;
};

struct LoadedKey {
  tovrel::SecretText key;
  Source source;
};

SourcePath source_for(const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& credentials_dir);
// With `create`, a missing "master.key" is made.
CliResult<LoadedKey> load(const std::filesystem::path& data_dir,
                          const std::optional<std::filesystem::path>& credentials_dir, bool create);
// Makes sure the node has a key; an encrypted one is not opened.
CliResult<Source> ensure(const std::filesystem::path& data_dir);
// Reads `fd` into `buffer` up to its size; the count, or nothing on a read error.
std::optional<std::size_t> read_up_to(int fd, tovrel::SecretBytes& buffer);
CliResult<tovrel::SecretText> read_key(const std::filesystem::path& path, std::string_view shown, bool check_mode);
CliResult<tovrel::SecretText> parse_key(std::string_view text, std::string_view shown);
// The first non-blank line of a program's error output, cut to 80 characters.
std::string first_line(std::string_view bytes);

struct SystemdCreds {
  static std::optional<std::filesystem::path> find();
  // The decrypted text, or a short reason why it cannot be had.
  static std::expected<tovrel::SecretText, std::string> decrypt(const std::filesystem::path& tool,
                                                                const std::filesystem::path& credential);
};

}  // namespace tovrel_relay::node::keys

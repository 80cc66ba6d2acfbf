/*
 * Finds or makes the 32 key bytes of the node and returns them as hex text. open_key makes the
 * directory private, then asks the key store: an unavailable store leads to from_file, and a store
 * without a usable key leads to into_keychain. Both prefer a key file that exists to a new key,
 * and both call retire when they do make one. Other failures of the store or the key file end the
 * open with an error, because a new key would cut the node off from its data.
 */
#include "node/master_key/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel::node::master_key {
namespace {

constexpr std::size_t kRandomChunk = 256;  // the entropy source's largest single request

NodeError key_failed(std::string message) { return NodeError::make("key_failed", std::move(message)); }

KeyStoreError store_error(const platform::StoreReply& reply) {
  // open_key falls back to the key file for Unavailable alone, so this one status decides between
  // the fallback and a failed start.
  if (reply.status == platform::kStatusNotAvailable) return Unavailable{};
  return OtherFailure{reply.detail.empty() ? "the key store answered " + std::to_string(reply.status) : reply.detail};
}

// A store failure after the key store was readable: unavailable now means it broke.
NodeError mapped(const KeyStoreError& error) {
  if (std::holds_alternative<Cancelled>(error)) {
    return NodeError::make("cancelled", "The Secret Service prompt was cancelled, so the node did not start.");
  }
  if (const auto* other = std::get_if<OtherFailure>(&error)) {
    return key_failed("The node key is not available: " + other->text);
  }
  return key_failed("The Secret Service is not available for the node key.");
}

// The mask keeps the bits of the group and of others: 0600 and 0700 leave 0 and pass, 0640 leaves
// 040 and fails.
bool private_mode(mode_t mode) { return (mode & 077) == 0; }

}  // namespace

std::expected<std::optional<SecretBytes>, KeyStoreError> SecretServiceStore::read() const {
  auto found = service_->find(platform::kKeychainService, kKeyAccount);
  if (found.status == platform::kStatusNotFound) return std::optional<SecretBytes>{};
  if (found.status != platform::kStatusOk) return std::unexpected(store_error(found));
  auto reply = service_->read(platform::kKeychainService, kKeyAccount);
  // The item can go away between find and read, so not-found is an empty result here too, not an
  // error.
  if (reply.status == platform::kStatusNotFound) return std::optional<SecretBytes>{};
  if (reply.status != platform::kStatusOk) return std::unexpected(store_error(reply));
  if (!reply.data) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>(std::move(*reply.data));
}

std::expected<void, KeyStoreError> SecretServiceStore::store(const SecretBytes& secret) const {
  if (secret.empty() || secret.size() > 4096) {
    return std::unexpected(OtherFailure{"a keychain secret must have 1 to 4096 bytes"});
  }
  auto reply = service_->write(platform::kKeychainService, kKeyAccount, secret);
  if (reply.status != platform::kStatusOk) return std::unexpected(store_error(reply));
  return {};
}

// Each byte gives two digits, the high half first: 0x3F becomes "3f", and a 32-byte key becomes 64
// characters.
SecretText hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto out = SecretBytes::with_capacity(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[b & 0x0F]));
  }
  return SecretText(std::move(out));
}

KeyResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the path itself, so a link to a directory fails the S_ISDIR test below instead
  // of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(key_failed("The node directory cannot be read."));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The mode of a created directory depends on the umask, so chmod sets 0700 explicitly.
    if (ec || ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(key_failed("The node directory cannot be made."));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(key_failed("The node directory is not a directory."));
  if (!private_mode(st.st_mode) && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(key_failed("The node directory cannot be made private."));
  }
  return {};
}

// An empty result means only that no file exists. A file that is there but unusable is an error,
// so that the callers do not make a new key and move the node aside.
KeyResult<std::optional<SecretBytes>> read_key_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return std::unexpected(key_failed("The node key file cannot be read."));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(key_failed("The node key file is not a plain file."));
  if (!private_mode(st.st_mode)) {
    return std::unexpected(key_failed("Other users can read the node key file. Remove it; Tovrel makes a new node."));
  }
  // O_NOFOLLOW makes the open itself fail on a link, even one that appeared after the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(key_failed("The node key file cannot be read."));
  // One byte more than a key tells a longer file from a key.
  auto buffer = SecretBytes::zeroed(kKeyBytes + 1);
  std::size_t have = 0;
  // A read may return less than asked, so the loop runs to the end of the file or to 33 bytes. A
  // 31-byte file stops at 31 and a 40-byte file at 33; both fail the length test.
  while (have < buffer.size()) {
    const auto n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(key_failed("The node key file cannot be read."));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have != kKeyBytes) {
    return std::unexpected(
        key_failed("The node key file has the wrong length. Remove it; Tovrel makes a new node."));
  }
  buffer.resize(kKeyBytes);
  return std::optional<SecretBytes>(std::move(buffer));
}

KeyResult<void> write_key_file(const std::filesystem::path& path, const SecretBytes& key) {
  // O_EXCL fails when the path exists, so callers write only after read_key_file found nothing.
  // The mode is given at creation, so the file is never wider than 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(key_failed("The node key file cannot be written."));
  std::size_t done = 0;
  bool ok = true;
  while (done < key.size()) {
    const auto n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands left of the && so that it also runs after a failed write or sync; its own failure
  // counts as well.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());  // a short key file would make the next start refuse the node
    return std::unexpected(key_failed("The node key file cannot be written."));
  }
  return {};
}

KeyResult<SecretBytes> fresh_key() {
  auto key = SecretBytes::zeroed(kKeyBytes);
  // A 32-byte key takes one pass; the chunks matter only if kKeyBytes grows past 256.
  for (std::size_t at = 0; at < key.size(); at += kRandomChunk) {
    const auto n = std::min(kRandomChunk, key.size() - at);
    if (!fill_random(key.mutable_bytes().subspan(at, n))) {
      return std::unexpected(key_failed("The node key cannot be made: no randomness."));
    }
  }
  return key;
}

// Renames the whole directory to a sibling, so relay.db stays with the files beside it, and puts
// an empty private directory at the old path. At second 1700000000, "node" becomes
// "node-lost-1700000000". Without relay.db the directory stays in use and the result is empty.
KeyResult<std::optional<std::filesystem::path>> retire(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / "relay.db", ec) || ec) return std::optional<std::filesystem::path>{};
  auto name = text::to_valid_utf8(dir.filename().string());
  if (name.empty()) name = "node";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count; the floor of 0 keeps a minus sign out of the
  // name.
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const auto aside = dir.parent_path() / (name + "-lost-" + std::to_string(seconds));
  std::filesystem::rename(dir, aside, ec);
  if (ec) return std::unexpected(key_failed("The node key is new, and the older node cannot be moved aside."));
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return std::optional<std::filesystem::path>(aside);
}

namespace {

KeyResult<OpenedKey> from_file(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto held = read_key_file(file);
  if (!held) return std::unexpected(held.error());
  if (*held) return OpenedKey{hex((*held)->bytes()), std::nullopt, KeySource::File};
  auto key = fresh_key();
  if (!key) return std::unexpected(key.error());
  // Retire first, so that the new file lands in the fresh directory.
  auto retired = retire(dir);
  if (!retired) return std::unexpected(retired.error());
  if (auto written = write_key_file(file, *key); !written) return std::unexpected(written.error());
  return OpenedKey{hex(key->bytes()), std::move(*retired), KeySource::File};
}

KeyResult<OpenedKey> into_keychain(const KeyStore& store, const std::filesystem::path& dir,
                                   const std::filesystem::path& file) {
  auto held = read_key_file(file);
  if (!held) return std::unexpected(held.error());
  if (*held) {
    // The key is stored before its file is removed, so a failed store leaves the file as it was.
    // The key is the same, so the node's data still opens and nothing is retired.
    if (auto stored = store.store(**held); !stored) return std::unexpected(mapped(stored.error()));
    std::error_code ec;
    std::filesystem::remove(file, ec);  // the Keychain holds it now; a leftover file is harmless
    return OpenedKey{hex((*held)->bytes()), std::nullopt, KeySource::Keychain};
  }
  auto key = fresh_key();
  if (!key) return std::unexpected(key.error());
  // Stored before retire: if the store refuses the key, the older node directory has not moved.
  if (auto stored = store.store(*key); !stored) return std::unexpected(mapped(stored.error()));
  auto retired = retire(dir);
  if (!retired) return std::unexpected(retired.error());
  return OpenedKey{hex(key->bytes()), std::move(*retired), KeySource::Keychain};
}

}  // namespace

KeyResult<OpenedKey> open_key(const KeyStore& store, const std::filesystem::path& dir) {
  // Comes before any key is read or made, so an unusable directory ends the open without touching
  // the store.
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  const auto file = dir / kKeyFile;
  auto read = store.read();
  if (!read) {
    // Other errors do not fall back: the store may hold the key, and a new one could not open what
    // it sealed.
    if (std::holds_alternative<Unavailable>(read.error())) return from_file(dir, file);
    if (std::holds_alternative<Cancelled>(read.error())) return std::unexpected(mapped(read.error()));
    return std::unexpected(key_failed("The node key is not available: " + std::get<OtherFailure>(read.error()).text));
  }
  // A secret of another length counts as no key. into_keychain then overwrites it, with the key
  // from the file if there is one.
  if (*read && (*read)->size() == kKeyBytes) return OpenedKey{hex((*read)->bytes()), std::nullopt, KeySource::Keychain};
  return into_keychain(store, dir, file);
}

}  // namespace tovrel::node::master_key

/*
 * Stores, loads and removes a device key per team, in a private file or in the Secret Service.
 * `store` picks the implementation from the environment, and both turn stored text back into a key
 * through `decode_key`. Each save takes the team's `KeyLock` before it looks for an existing key,
 * and holds it until the new one is written. The Secret Service store looks for a key file first
 * in every operation, so a file found there takes precedence over the service.
 */
#include "relay/cli_team/devicekey.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fd_lines.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::devicekey {
namespace {

using tovrel::files::write_all;
namespace fs = std::filesystem;
using tovrel::SecretBytes;
using tovrel::files::UniqueFd;

constexpr std::string_view kNotValid = "The device key is not valid.";
constexpr std::string_view kCannotRead = "Cannot read the device key file.";
constexpr std::string_view kAlreadyHas =
    "This machine already has a device key for this team. Use another XDG_CONFIG_HOME.";

constexpr std::string_view kWhite = " \t\n\r\f\v";

// For " ab\n" the first kept index is 1 and the last is 2, giving length 2. Text that is all white
// space returns early, because the subtraction needs a real index.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The key text, read from a descriptor that was opened without following a link.
std::expected<SecretBytes, CliError> read_all(int fd) {
  // Room for the longest accepted text plus its line feed and some surrounding blanks.
  auto text = SecretBytes::with_capacity(kMaxKeyText + 64);
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The stack buffer has held key text, so it is wiped on this way out as well as after the
      // loop.
      tovrel::wipe(chunk, sizeof chunk);
      return std::unexpected(CliError::usage(std::string(kCannotRead)));
    }
    if (n == 0) break;
    text.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    // A text this long cannot be a key; stop reading it.
    if (text.size() > 2 * kMaxKeyText) break;
  }
  tovrel::wipe(chunk, sizeof chunk);
  return text;
}

// A session without a Secret Service has no Keychain; the file store is the choice left.
CliError keychain_unavailable() {
  return CliError::usage(
      "The Secret Service is not available for the device key. Set "
      "TOVREL_TEAM_KEY_STORE=file to keep it in a private file.");
}

}  // namespace

// Blanks around the text are allowed. Every failure gives the same message, so the caller does not
// learn which step refused it.
std::expected<device::DeviceKey, CliError> decode_key(std::string_view text) {
  const auto fail = [] { return std::unexpected(CliError::usage(std::string(kNotValid))); };
  const std::string_view key_text = trimmed(text);
  if (key_text.size() > kMaxKeyText) return fail();
  auto bytes = device::decode_b64(key_text);
  if (!bytes) return fail();
  const SecretBytes der(*bytes);  // the decoded copy is wiped with it
  // The decoder's buffer is cleared as soon as `der` has its copy, before any later return can
  // leave it behind.
  tovrel::wipe(bytes->data(), bytes->size());
  // The text limit alone does not ensure this: 5462 characters decode to 4096 bytes, but 5464
  // decode to 4098.
  if (der.size() > kMaxKeyBytes) return fail();
  auto key = device::DeviceKey::from_pkcs8(der.bytes());
  if (!key) return fail();
  return std::move(*key);
}

fs::path FileKeyStore::key_path(const ids::TeamId& team) const { return dir_ / ("device-" + team.str() + ".key"); }

// The relay URL is ignored, so a settings directory holds one key file per team whatever the
// relay. Only a path that does not exist counts as "no key"; other failures are errors, so that a
// key that cannot be read is not taken for a missing one.
std::expected<std::optional<device::DeviceKey>, CliError> FileKeyStore::load(std::string_view,
                                                                            const ids::TeamId& team) const {
  const fs::path path = key_path(team);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<device::DeviceKey>();
    return std::unexpected(CliError::usage(std::string(kCannotRead)));
  }
  // `lstat` describes a link itself, so a link fails the regular-file test. The mask 077 covers
  // group and others: 0640 leaves 040 and is refused, 0400 leaves 0 and passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return std::unexpected(
        CliError::usage("The device key file " + path.string() + " is not private. Set mode 600."));
  }
  // O_NOFOLLOW refuses a link put at the path after the `lstat` above.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(CliError::usage(std::string(kCannotRead)));
  auto text = read_all(fd.get());
  if (!text) return std::unexpected(std::move(text.error()));
  auto key = decode_key(text->view());
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<device::DeviceKey>(std::move(*key));
}

std::expected<void, CliError> FileKeyStore::save(std::string_view, const ids::TeamId& team,
                                                 const device::DeviceKey& key) const {
  if (auto made = settings::ensure_private_dir(dir_); !made) return std::unexpected(std::move(made.error()));
  // Held until the function returns, so the check for an existing key and the rename act as one
  // step among saves.
  auto lock = KeyLock::acquire(dir_, team);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const fs::path path = key_path(team);
  struct stat st {};
  // `lstat` also finds a dangling link, which therefore counts as an existing key.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(CliError::usage(std::string(kAlreadyHas)));
  if (errno != ENOENT) return std::unexpected(CliError::usage("Cannot check the device key file."));

  SecretBytes text(device::encode_b64(key.pkcs8().bytes()));
  text.append(std::string_view("\n"));
  // The text goes to a temporary file in the same directory first, so the rename stays on one file
  // system and the key's path never shows a half-written key. O_EXCL refuses a name already in
  // use.
  const fs::path temp = dir_ / ("device-" + team.str() + "." + std::to_string(::getpid()) + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(CliError::relay("Cannot create the device key file."));
  // The data is flushed before the rename, so that the final name is not given to contents still
  // waiting to reach the disk.
  const bool written = write_all(fd.get(), text.view()) && ::fsync(fd.get()) == 0;
  fd.reset();
  // `rename` would replace a file at the target; the check under the lock is what prevents that.
  // The unlink after it clears the temporary file when a step failed, and finds nothing when the
  // rename worked.
  const bool moved = written && ::rename(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  if (!moved) return std::unexpected(CliError::relay("Cannot save the device key. An existing key is not replaced."));
  return {};
}

std::expected<void, CliError> FileKeyStore::remove(std::string_view, const ids::TeamId& team) const {
  if (::unlink(key_path(team).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(CliError::relay("Cannot remove the device key file."));
  }
  return {};
}

// Creates the directory if needed, so a lock can be taken before anything was ever saved there.
std::expected<KeyLock, CliError> KeyLock::acquire(const fs::path& dir, const ids::TeamId& team) {
  if (auto made = settings::ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path path = dir / ("device-" + team.str() + ".lock");
  // A holder removes the file as it lets go: a lock taken on a file that is no longer at the
  // path guards nothing, so it is taken again on the file that is.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // LOCK_NB returns at once when another holder has the lock, and the loop ends without using
    // its other attempts. Only the lost race below is tried again.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) break;
    struct stat held {};
    struct stat named {};
    // Suppose A holds the lock while B opens the same file. A unlinks it and closes, and B then
    // locks a file without a name, while C could create and lock a new one. Comparing device and
    // inode shows B that its file is not the one at the path.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return KeyLock(std::move(fd), path);
    }
  }
  return std::unexpected(CliError::usage("The device key store is locked. Try again after the other command stops."));
}

KeyLock::~KeyLock() {
  // The members are destroyed after this body, so the name goes while the lock is still held. A
  // moved-from lock has no descriptor and must not unlink the file its successor holds.
  if (fd_) ::unlink(path_.c_str());
}

std::expected<std::string, CliError> KeychainStore::account(std::string_view relay_url, const ids::TeamId& team) {
  auto url = settings::normalize_url(relay_url);
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string host = url->substr(url->find("://") + 3);
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code failed;
  // Made absolute so that the account does not depend on how the directory was written. The error
  // code overload reports failure without throwing.
  const fs::path absolute = fs::absolute(*dir, failed);
  if (failed || absolute.empty()) return std::unexpected(CliError::usage("Cannot determine the settings directory."));
  return host + " " + team.str() + " " + absolute.string();
}

std::expected<std::optional<FileKeyStore>, CliError> KeychainStore::earlier_file(const ids::TeamId& team) {
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  FileKeyStore file(std::move(*dir));
  struct stat st {};
  // Any other `lstat` failure still yields the file store, whose own load then reports the error;
  // treating it as "no file" could let a second key be saved beside the first.
  if (::lstat(file.key_path(team).c_str(), &st) != 0 && errno == ENOENT) return std::optional<FileKeyStore>();
  return std::optional<FileKeyStore>(std::move(file));
}

std::expected<std::optional<device::DeviceKey>, CliError> KeychainStore::load(std::string_view relay_url,
                                                                             const ids::TeamId& team) const {
  auto file = earlier_file(team);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file that exists but is refused ends the load with its error; the service is not asked
  // instead.
  if (*file) return (*file)->load(relay_url, team);
  auto name = account(relay_url, team);
  if (!name) return std::unexpected(std::move(name.error()));
  auto reply = service_->read(kKeychainService, *name);
  if (reply.status == tovrel::platform::kStatusNotFound) return std::optional<device::DeviceKey>();
  if (reply.status == tovrel::platform::kStatusNotAvailable) return std::unexpected(keychain_unavailable());
  if (reply.status != tovrel::platform::kStatusOk || !reply.data) {
    return std::unexpected(CliError::usage("Cannot read the device key from the Secret Service."));
  }
  if (!tovrel::text::is_valid_utf8(reply.data->view())) return std::unexpected(CliError::usage(std::string(kNotValid)));
  auto key = decode_key(reply.data->view());
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<device::DeviceKey>(std::move(*key));
}

std::expected<void, CliError> KeychainStore::save(std::string_view relay_url, const ids::TeamId& team,
                                                  const device::DeviceKey& key) const {
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The lock file is in the settings directory although the key goes to the service. The look-up
  // and the write are separate calls, and without the lock two commands could both find no key and
  // both write.
  auto lock = KeyLock::acquire(*dir, team);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto existing = load(relay_url, team);  // a key found is wiped as it goes
  // A failed look-up stops the save, since a key may exist that could not be read.
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(CliError::usage(std::string(kAlreadyHas)));
  auto name = account(relay_url, team);
  if (!name) return std::unexpected(std::move(name.error()));
  const SecretBytes text(device::encode_b64(key.pkcs8().bytes()));
  auto reply = service_->write(kKeychainService, *name, text);
  if (reply.status == tovrel::platform::kStatusNotAvailable) return std::unexpected(keychain_unavailable());
  if (reply.status != tovrel::platform::kStatusOk) {
    return std::unexpected(CliError::relay("Cannot save the device key in the Secret Service."));
  }
  return {};
}

std::expected<void, CliError> KeychainStore::remove(std::string_view relay_url, const ids::TeamId& team) const {
  auto file = earlier_file(team);
  if (!file) return std::unexpected(std::move(file.error()));
  // A key lives in one place: saving refuses a second beside the earlier file.
  if (*file) return (*file)->remove(relay_url, team);
  auto name = account(relay_url, team);
  if (!name) return std::unexpected(std::move(name.error()));
  auto reply = service_->remove(kKeychainService, *name);
  // An item that is already gone counts as removed, as a missing file does in the file store.
  if (reply.status == tovrel::platform::kStatusOk || reply.status == tovrel::platform::kStatusNotFound) return {};
  if (reply.status == tovrel::platform::kStatusNotAvailable) return std::unexpected(keychain_unavailable());
  return std::unexpected(CliError::relay("Cannot remove the device key from the Secret Service."));
}

std::expected<std::unique_ptr<KeyStore>, CliError> store() {
  const char* chosen = std::getenv("TOVREL_TEAM_KEY_STORE");
  const bool unset = chosen == nullptr || trimmed(chosen).empty();
  if (unset) return std::make_unique<KeychainStore>(tovrel::platform::make_session_secret_service());
  // Trimming only decides whether the value is blank. The comparison uses the raw text, so " file"
  // is refused.
  if (std::string_view(chosen) != "file") {
    return std::unexpected(CliError::usage("TOVREL_TEAM_KEY_STORE must be file, or unset."));
  }
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::make_unique<FileKeyStore>(std::move(*dir));
}

}  // namespace tovrel_relay::cli::devicekey

/*
 * Keeps item keys in a JSON file that is rewritten whole for each change. add, finish and remove
 * follow one path: take the lock, load all entries, change the list in memory, and save it through
 * a temporary file and a rename. Loading under the lock is what stops two processes from
 * overwriting each other's entries. A load error ends the change before save, so a file that
 * cannot be read or parsed stays as it is.
 */
#include "relay/cli_team/keystore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include "common/fd_lines.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::cli::keystore {
namespace {

using tovrel::files::write_all;
namespace fs = std::filesystem;
namespace fields = tovrel::json::fields;
using tovrel::SecretBytes;
using tovrel::files::UniqueFd;

// The file as the writer borrows its entries.
struct KeyFileRef {
  std::uint64_t version = kKeyFileVersion;
  // Borrowed, so the vector must outlive the write; save uses this type only within one
  // expression.
  std::span<const KeyEntry> entries;

  // The name and field names match those of KeyFile, through which load reads the file back.
  static constexpr std::string_view kName = "KeyFile";
  static constexpr auto fields() {
    return std::tuple{fields::field("version", &KeyFileRef::version),
                      fields::field("entries", &KeyFileRef::entries)};
  }
};

std::string kind_of(int err) { return std::generic_category().message(err); }

CliError failed(std::string_view what, int err) {
  return CliError::relay("Cannot " + std::string(what) + ": " + kind_of(err) + ".");
}

// Held for one change of the file; the lock goes with the descriptor.
std::expected<UniqueFd, CliError> lock_dir(const fs::path& dir) {
  // The directory must exist first, or the lock file could not be created on first use.
  if (auto made = settings::ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  // The lock sits on its own file because save replaces keys.json: a lock on that would stay with
  // the old file, and a later process would lock the new one.
  UniqueFd fd(::open((dir / "keys.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(failed("open the key file lock", errno));
  // Blocks until the other holder is done; a signal that interrupts the wait only restarts it.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(failed("lock the key file", errno));
  }
  return fd;
}

// Returns the bare errno, so load can tell a missing file from other failures.
std::expected<SecretBytes, int> read_whole(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  auto text = SecretBytes::with_capacity(4096);
  auto chunk = SecretBytes::zeroed(4096);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return text;
    // Only the first n bytes of the chunk are new. A 5000-byte file can arrive as 4096 and then
    // 904 bytes, and a read of 0 ends the loop.
    text.append(chunk.bytes().first(static_cast<std::size_t>(n)));
  }
}


}  // namespace

std::expected<SecretBytes, CliError> KeyEntry::item_key() const {
  auto bytes = tovrel_relay::device::decode_b64(key.view());
  if (!bytes || bytes->size() != kItemKeyBytes) {
    // Text of the wrong length may still hold key material, so it is wiped on this path too.
    if (bytes) tovrel::wipe(bytes->data(), bytes->size());
    return std::unexpected(
        CliError::usage("The key of item " + commands::clean(name) + " in keys.json is not a valid key."));
  }
  // Copied into the secret buffer first, since the next line clears the decoded bytes.
  SecretBytes out(*bytes);
  tovrel::wipe(bytes->data(), bytes->size());
  return out;
}

std::expected<std::vector<KeyEntry>, CliError> KeyStore::load() const {
  const fs::path path = file();
  auto text = read_whole(path);
  if (!text) {
    // Lets the first add on a new machine start from an empty list.
    if (text.error() == ENOENT) return std::vector<KeyEntry>();
    return std::unexpected(
        CliError::usage("Cannot read the key file " + path.string() + ": " + kind_of(text.error()) + "."));
  }
  struct stat st {};
  // The mask picks the group and other bits: 0644 gives 044 and warns, 0600 gives 0. The load goes
  // on either way.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "tovrel-team: warning: %s is readable by others. Run: chmod 600 %s\n", path.c_str(),
                 path.c_str());
  }
  auto parsed = fields::read_text<KeyFile>(text->view());
  if (!parsed) {
    return std::unexpected(CliError::usage("The key file " + path.string() +
                                           " is not valid. Do not delete it: it holds the keys of your items."));
  }
  // Checked before any entry is handed out, so a writer cannot save a file of another version back
  // as this one.
  if (parsed->version != kKeyFileVersion) {
    return std::unexpected(CliError::usage("The key file " + path.string() + " has version " +
                                           std::to_string(parsed->version) + ". This tovrel-team reads version " +
                                           std::to_string(kKeyFileVersion) + "."));
  }
  return std::move(parsed->entries);
}

std::expected<std::vector<KeyEntry>, CliError> KeyStore::load_for_team(const ids::TeamId& team) const {
  auto entries = load();
  if (!entries) return entries;
  std::erase_if(*entries, [&](const KeyEntry& e) { return !e.team_id || *e.team_id != team; });
  return entries;
}

// Takes no lock itself. A caller that changes loaded entries must hold it from load to here, also
// because the temporary name is fixed and shared by all processes.
std::expected<void, CliError> KeyStore::save(const std::vector<KeyEntry>& entries) const {
  SecretBytes text = fields::to_text<SecretBytes, false, true>(KeyFileRef{kKeyFileVersion, entries});
  text.append(std::string_view("\n"));
  const fs::path temp = dir_ / "keys.json.tmp";
  ::unlink(temp.c_str());
  // O_EXCL fails on an existing file, hence the unlink of a leftover just above. Creating the file
  // anew also gives it mode 0600 from the start.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(failed("create the key file", errno));
  // Synced before the rename, so a crash cannot leave the final name pointing at contents that
  // never reached the disk.
  if (!write_all(fd.get(), text.view()) || ::fsync(fd.get()) != 0) {
    // Saved at once, because unlink can change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failed("write the key file", err));
  }
  fd.reset();
  // Both names are in one directory, so readers see either the old file or the new one, never a
  // partial one.
  if (::rename(temp.c_str(), file().c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failed("replace the key file", err));
  }
  (void)tovrel::files::sync_dir(dir_);
  return {};
}

std::expected<void, CliError> KeyStore::add(KeyEntry entry) const {
  auto lock = lock_dir(dir_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // finish and remove find entries by uid alone, so a duplicate would make them ambiguous.
  if (std::ranges::any_of(*entries, [&](const KeyEntry& e) { return e.uid == entry.uid; })) {
    return std::unexpected(CliError::usage("The key file already has this uid."));
  }
  entries->push_back(std::move(entry));
  return save(*entries);
}

std::expected<void, CliError> KeyStore::finish(std::string_view uid, std::uint64_t item_id,
                                               const std::vector<std::string>& hosts) const {
  auto lock = lock_dir(dir_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load();
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto found = std::ranges::find_if(*entries, [&](const KeyEntry& e) { return e.uid == uid; });
  if (found == entries->end()) return std::unexpected(CliError::usage("The key file has no entry for this item."));
  found->item_id = item_id;
  // An empty list from the relay keeps the hosts that add stored.
  if (!hosts.empty()) found->hosts = hosts;
  return save(*entries);
}

std::expected<void, CliError> KeyStore::remove(std::string_view uid) const {
  auto lock = lock_dir(dir_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An unknown uid is no error here, unlike in finish: the list is saved unchanged and the call
  // succeeds.
  std::erase_if(*entries, [&](const KeyEntry& e) { return e.uid == uid; });
  return save(*entries);
}

}  // namespace tovrel_relay::cli::keystore

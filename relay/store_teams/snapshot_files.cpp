/*
 * Names the snapshot files of a sync folder and checks them against the heads stored in the
 * database. `verify_snapshots` reads the newest heads, builds each path with `snapshot_path` and
 * compares type, size and SHA-256, stopping at the first file that differs. It reads files and
 * rows without changing them.
 */
#include "relay/store_teams/snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/unique_fd.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::store {
namespace {

// Snapshot files are hashed through a buffer of this size.
constexpr std::size_t kHashChunk = 65536;

// Whether the file's bytes hash to `expected`; false on any read error.
bool hashes_to(int fd, std::span<const std::uint8_t> expected) {
  // Read in chunks, so memory use does not grow with the snapshot. A read that a signal interrupts
  // is tried again rather than counted as a failure.
  tovrel::crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashChunk);
  while (true) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  const auto sum = hash.finish();
  return std::ranges::equal(sum, expected);
}

}  // namespace

bool is_snapshot_name(std::string_view name) {
  // The bare name ".bin" is refused by its size, since `all_of` over an empty stem would be true.
  if (!name.ends_with(".bin") || name.size() == 4) return false;
  const auto stem = name.substr(0, name.size() - 4);
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path snapshot_path(const std::filesystem::path& sync_dir, std::uint64_t version) {
  return sync_dir / (std::to_string(version) + ".bin");
}

bool holds_uploads(const std::filesystem::path& sync_dir) {
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec` and gives an empty range, so the answer
  // is false and nothing is thrown.
  for (const auto& file : std::filesystem::directory_iterator(sync_dir, ec)) {
    if (file.path().filename().string().ends_with(kUploadSuffix)) return true;
  }
  return false;
}

error::RelayStatus verify_snapshots(tovrel::sql::Connection& conn, const std::filesystem::path& sync_dir) {
  auto st = conn.prepare("SELECT version, size, snapshot_sha256 FROM sync_head ORDER BY version DESC LIMIT 2");
  if (!st) return std::unexpected(db(st.error()));
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    // Reached after two heads, or sooner when fewer are stored; a store without heads passes.
    if (!*step) return {};
    const auto version = unsigned_of(st->column_int(0));
    const auto size = unsigned_of(st->column_int(1));
    // A link is not followed: the file itself must be the snapshot.
    tovrel::files::UniqueFd fd(::open(snapshot_path(sync_dir, version).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info{};
    // The checks run from cheap to dear, so a file of the wrong type or size is refused without
    // being hashed.
    const bool same = fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                      static_cast<std::uint64_t>(info.st_size) == size && hashes_to(fd.get(), st->column_blob(2));
    if (!same) {
      return tovrel::fail("relay_error", fmt::format("Snapshot {} is missing or differs from its retained head.", version));
    }
  }
}

}  // namespace tovrel_relay::server::store

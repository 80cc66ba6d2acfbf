/*
 * Keeps a vault's remote copy as one file in a folder. `head` probes the folder, turns the answer
 * into a remote state, and hashes the file only when it is present. `put` goes through `put_with`,
 * which copies to a temporary name beside the file, compares digests, renames and then flushes the
 * folder. The work handed to directory::read and directory::read_until captures its paths by
 * value, so it stays valid after a caller has stopped waiting.
 */
#include "sync/folder_transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "common/codec.hpp"
#include "sync/directory.hpp"
#include "sync/folder.hpp"

namespace tovrel::sync {
namespace {

// Uppercase digits are refused too, so a digest has one accepted spelling: 64 characters of "ab"
// pass, 64 of "AB" do not.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Copies `source` into a new `target` (0600), stopping at the deadline; the hex SHA-256.
SyncResult<std::string> copy_until(const std::filesystem::path& source, const std::filesystem::path& target,
                                   directory::Clock::time_point deadline) {
  // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link instead of writing
  // through it. The rename carries the mode along, so the placed file is the owner's only.
  auto out = files::UniqueFd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(SyncErrorKind::Io);
  // The snapshot reader does the chunked, deadline-checked copy and the flush.
  auto copied = snapshot_cloud_file(source, std::move(out), deadline);
  if (!copied) return fail(copied.error());
  return std::move(copied->sha256);
}

}  // namespace

SyncResult<std::string> file_sha256(const std::filesystem::path& path) {
  return directory::read([path]() { return hash_path(path); });
}

SyncResult<transport::RemoteState> FolderTransport::head() {
  using Kind = transport::RemoteState::Kind;
  auto found = folder::probe(folder_, file_name_);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case folder::Probe::Kind::Present: {
      auto hex = file_sha256(found->path);
      if (!hex) return fail(hex.error());
      if (!is_lower_hex_64(*hex)) return fail(SyncErrorKind::Io);
      auto bytes = codec::hex_decode(*hex);
      // 64 hex digits give 32 bytes; the size is settled before std::copy, which does no bounds
      // check on the digest it fills.
      if (!bytes || bytes->size() != 32) return fail(SyncErrorKind::Io);
      transport::RemoteState state{Kind::Present, {}};
      std::copy(bytes->begin(), bytes->end(), state.head.sha256.begin());
      return state;
    }
    case folder::Probe::Kind::NotDownloaded:
      (void)folder::start_download(found->path);  // the next head looks again either way
      return transport::RemoteState{Kind::Downloading, {}};
    case folder::Probe::Kind::Absent:
      return transport::RemoteState{Kind::Empty, {}};
    case folder::Probe::Kind::FolderMissing:
      if (auto made = ensure_folder(); !made) return fail(made.error());
      return transport::RemoteState{Kind::Empty, {}};
    // An unreachable drive is a successful answer with its own kind, not an error.
    case folder::Probe::Kind::Unavailable:
      break;
  }
  return transport::RemoteState{Kind::Unavailable, {}};
}

// The head is not consulted: whatever file is in place now gets copied, so the digest in the
// result tells what was fetched.
SyncResult<CopyResult> FolderTransport::fetch(const transport::RemoteHead&, const std::filesystem::path& destination) {
  return copy_cloud_to_new(file_path(), destination);
}

SyncResult<transport::RemoteHead> FolderTransport::put(const std::filesystem::path& source,
                                                       const crypto::Sha256Digest& sha256,
                                                       std::optional<std::uint64_t>) {
  return put_with(source, sha256, [](const std::filesystem::path& folder) { return directory::sync(folder); });
}

SyncResult<transport::RemoteHead> FolderTransport::put_with(const std::filesystem::path& source,
                                                            const crypto::Sha256Digest& sha256, const Flush& flush) {
  // The work owns its paths and its guard: a caller that timed out leaves it nothing to
  // share, and the work itself removes its temporary file on every failure.
  auto placed = directory::read_until([temp = folder_ / (file_name_ + std::string(kPushSuffix)), final = file_path(),
                                       source, want = codec::hex_encode(sha256)](
                                          directory::Clock::time_point deadline) -> SyncStatus {
    // The guard comes before the copy because a leftover temporary would make the exclusive open
    // in `copy_until` fail.
    auto guard = TempFile::make(temp);
    if (!guard) return fail(guard.error());
    auto written = copy_until(source, temp, deadline);
    if (!written) return fail(written.error());
    if (*written != want) return fail(SyncErrorKind::Io);
    // A caller that already gave up records nothing; the new file must not land behind it.
    if (directory::Clock::now() >= deadline) return fail(SyncErrorKind::TimedOut);
    // Both names are in one folder, so the rename replaces the old file in a single step. After it
    // the temporary name is gone and the guard has nothing to remove.
    if (::rename(temp.c_str(), final.c_str()) != 0) return fail(SyncErrorKind::Io);
    guard->keep();
    return {};
  });
  if (!placed) return fail(placed.error());
  // The new file is already in place here, so an error from the flush does not mean that the old
  // copy survived.
  if (auto flushed = flush(folder_); !flushed) return fail(flushed.error());
  transport::RemoteHead head;
  head.sha256 = sha256;
  return head;
}

SyncStatus FolderTransport::ensure_folder() {
  return directory::read([folder = folder_]() -> SyncStatus {
    auto missing = folder::folder_missing_inner(folder);
    if (!missing) return fail(missing.error());
    if (!*missing) return {};
    if ((*missing)->kind != folder::Probe::Kind::FolderMissing) return fail(SyncErrorKind::FolderUnavailable);
    // EEXIST counts as success: something else may create the folder between the check and this
    // call.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(SyncErrorKind::Io);
    return {};
  });
}

}  // namespace tovrel::sync

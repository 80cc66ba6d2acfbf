/*
 * Keeps one vault in step with one file in a cloud-drive folder. sync checks the stored state and
 * the vault's identity, then sync_with merges the folder file when its digest has changed and
 * pushes a new copy when the vault's content has. enable and adopt create that state, the first
 * for an open vault and the second by making a vault from a folder file. Two recorded digests
 * drive the decisions: last_file_sha256 stands for the file's bytes, last_content for the vault's
 * records. Folder files are copied into the state directory before the database engine opens them,
 * and the state is written last.
 */
#include "sync/folder_sync.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <system_error>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "sync/directory.hpp"
#include "sync/folder.hpp"
#include "sync/vault_digest.hpp"
#include "sync/work_files.hpp"
#include "vault/merge/merge.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/merge/stamps.hpp"

namespace tovrel::sync {
namespace {

using vault::VaultErrorKind;
using Probe = folder::Probe;

// With the name "Work", enable tries "Work.tovrel", then "Work-2.tovrel" up to "Work-99.tovrel".
constexpr std::uint32_t kMaxCandidates = 99;
constexpr std::string_view kCurrentStatus = "current";

// The ending that keeps work files of different kinds apart, so that one kind's copy does not take
// another's path.
std::string_view kind_text(WorkKind kind) {
  switch (kind) {
    case WorkKind::Push:
      return "push";
    case WorkKind::Merge:
      return "merge";
    case WorkKind::Adopt:
      return "adopt";
    case WorkKind::Check:
      return "check";
    case WorkKind::Passphrase:
      break;
  }
  return "passphrase";
}

SyncResult<std::string> record_digest_hex(vault::Vault& vault) { return vault_record_digest(vault); }

// The identity of a copy attached only to read it; a failed attach leaves nothing attached.
vault::Result<vault::sync::CopyInfo> look_inside(sql::Connection& conn, const fs::path& copy) {
  if (auto attached = vault::merge::SyncScope::attach(conn, copy); !attached) return std::unexpected(attached.error());
  auto info = vault::merge::check_attached(conn);
  // Detaches before the result is looked at, so a copy that fails the check does not stay attached
  // either.
  vault::merge::detach(conn);
  return info;
}

// A merge that could not open the copy with this vault's key: the engine calls a copy made
// under another key "not a database", but a cut or overwritten copy "malformed". Only the
// first is another passphrase; the owner must not be sent to type one for a damaged file.
SyncError unopenable_copy(vault::Vault& vault, const fs::path& copy) {
  auto conn = vault.connection();
  if (!conn) return SyncError::vault(VaultErrorKind::Locked);
  // Attaches once more to get the engine's own error code, which the merge's mapped error no
  // longer tells apart. The path is a bound value, so quotes in it need no escaping.
  auto st = (*conn)->prepare("ATTACH DATABASE ?1 AS sync_remote");
  if (!st) return SyncErrorKind::NeedsPassphrase;
  st->bind(1, std::string_view(copy.native()));
  auto attached = st->run();
  if (attached) {
    vault::merge::detach(**conn);
    return SyncErrorKind::NeedsPassphrase;
  }
  // SQLITE_CORRUPT is the "malformed" case; other codes, among them "not a database", lead to the
  // passphrase question.
  return attached.error().primary() == SQLITE_CORRUPT ? SyncError(SyncErrorKind::Damaged)
                                                      : SyncError(SyncErrorKind::NeedsPassphrase);
}

SyncOutcome pushed_outcome(const std::string& file_name) { return SyncOutcome{std::nullopt, file_name, true}; }

}  // namespace

// For "Work.tovrel" and Merge this is ".Work.tovrel.merge" in the state directory, outside the
// folder that the cloud service watches.
fs::path work_file(const fs::path& state_dir, std::string_view file_name, WorkKind kind) {
  return state_dir / ("." + std::string(file_name) + "." + std::string(kind_text(kind)));
}

// Compares by components without touching the disk: "/a//b/./c/" equals "/a/b/c". A leading "." is
// kept, so "./a" differs from "a", and ".." is not resolved; callers pass canonical paths where
// they can.
bool same_path(const fs::path& a, const fs::path& b) {
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

SyncConfig SyncConfig::in_data_dir(const fs::path& data_dir, fs::path vault_path, fs::path folder,
                                   std::string_view sync_id) {
  const fs::path dir = state::folder(data_dir);
  return SyncConfig{std::move(vault_path), std::move(folder), dir / (std::string(sync_id) + ".json"), dir};
}

FolderSync::FolderSync(SyncConfig config) : FolderSync(std::move(config), cloud::SystemCloud::shared()) {}

FolderSync::FolderSync(SyncConfig config, std::shared_ptr<cloud::CloudProbe> cloud)
    : config_(std::move(config)), cloud_(std::move(cloud)) {}

// A state that belongs to another transport counts as not enabled here, the same as no state at
// all.
SyncResult<SyncState> FolderSync::read_folder_state() const {
  auto read = state::read(config_.state_path);
  if (!read) return fail(read.error());
  if (!*read || (*read)->transport != TransportKind::Folder) return fail(SyncErrorKind::NotEnabled);
  return std::move(**read);
}

// The paths and the time come from the configuration and the clock, whatever `given` holds;
// callers need only set the digests. The vault's path is stored in canonical form when it can be
// resolved.
SyncStatus FolderSync::write_state(const SyncState& given) const {
  SyncState s = given;
  s.vault_path = files::canonical_existing(config_.vault_path).value_or(config_.vault_path);
  s.folder = config_.folder;
  s.last_sync_at = unix_now();
  return state::write(config_.state_path, s);
}

SyncStatus FolderSync::require_config_path(const vault::Vault& vault) const {
  auto configured = files::canonical_existing(config_.vault_path);
  if (!configured) return fail(SyncErrorKind::WrongVault);
  // Both sides are made canonical first, so a vault opened through a symbolic link still matches
  // its configured path.
  if (!same_path(*configured, files::canonical_existing(vault.path()).value_or(vault.path()))) return fail(SyncErrorKind::WrongVault);
  return {};
}

// The path is compared before the lock is looked at, so a different vault file gives WrongVault
// even while it is locked. The id check then catches another vault placed at the configured path.
SyncStatus FolderSync::require_unlocked_vault(vault::Vault& vault, std::string_view expected_id) const {
  if (auto same = require_config_path(vault); !same) return same;
  if (vault.is_locked()) return fail(SyncError::vault(VaultErrorKind::Locked));
  auto identity = mapped(vault.sync_identity());
  if (!identity) return fail(identity.error());
  if (identity->vault_id != expected_id) return fail(SyncErrorKind::WrongVault);
  return {};
}

// When the service gives no answer the file counts as current, so the pass goes on with what the
// folder shows.
bool FolderSync::cloud_not_current(const fs::path& path) const {
  auto answer = cloud_->status(path);
  return answer && answer->status != kCurrentStatus;
}

SyncStatus FolderSync::ensure_state_dir() const { return state::ensure_private_dir(config_.state_dir); }

SyncResult<SyncOutcome> FolderSync::sync(vault::Vault& vault) {
  auto s = read_folder_state();
  if (!s) return fail(s.error());
  if (auto ok = require_unlocked_vault(vault, s->vault_id); !ok) return fail(ok.error());
  return sync_with(vault, std::move(*s));
}

// One pass: merge if the folder file changed, push if needed, then record. `s` is a private copy
// that reaches the disk only after the work is done, so a failed pass leaves the stored digests as
// they were and the next one compares against them again.
SyncResult<SyncOutcome> FolderSync::sync_with(vault::Vault& vault, SyncState s) {
  using Kind = transport::RemoteState::Kind;
  // Kept apart because a merge overwrites the field, and the later flush depends on whether it
  // changed.
  const std::optional<std::string> start_sha = s.last_file_sha256;
  FolderTransport transport(config_.folder, s.file_name);
  const fs::path path = transport.file_path();

  // Asked before the folder is read: the file may be there and still be older than what the
  // service holds, and merging it would miss the newer version.
  if (cloud_not_current(path)) {
    (void)cloud_->request_download(path);  // the caller tries again later either way
    return fail(SyncErrorKind::NotDownloaded);
  }
  auto head = transport.head();
  if (!head) return fail(head.error());
  switch (head->kind) {
    case Kind::Unavailable:
      return fail(SyncErrorKind::FolderUnavailable);
    case Kind::Downloading:
      return fail(SyncErrorKind::NotDownloaded);
    // No file in the folder, so there is nothing to merge and the vault is written out whole.
    case Kind::Empty: {
      if (auto ok = push(vault, s); !ok) return fail(ok.error());
      if (auto ok = write_state(s); !ok) return fail(ok.error());
      return pushed_outcome(s.file_name);
    }
    case Kind::Present:
      break;
  }

  // Saved before push can replace it; it is the content that the last pass left on both sides.
  const std::optional<std::string> kept_content = s.last_content;
  const std::string head_hex = codec::hex_encode(head->head.sha256);
  std::optional<vault::merge::MergeReport> report;
  bool old_copy = false;
  // An unchanged digest means that these bytes were merged or written by an earlier pass, so
  // fetching and merging are skipped.
  if (s.last_file_sha256 != head_hex) {
    if (auto ok = ensure_state_dir(); !ok) return fail(ok.error());
    auto guard = TempFile::make(work_file(config_.state_dir, s.file_name, WorkKind::Merge));
    if (!guard) return fail(guard.error());
    auto fetched = transport.fetch(head->head, guard->path());
    if (!fetched) return fail(fetched.error());
    // Lets go of the fetched file before the merge opens it by path; the digest stays in `fetched`
    // for the state.
    fetched->file.reset();
    auto merged = merge_mapped(vault.merge_from(guard->path()));
    // The merge reports a damaged copy and one under another key alike, so the copy is examined
    // again while its work file still exists.
    if (!merged && merged.error() == SyncError(SyncErrorKind::NeedsPassphrase)) {
      return fail(unopenable_copy(vault, guard->path()));
    }
    if (!merged) return fail(merged.error());
    s.last_file_sha256 = fetched->sha256;
    // A copy in an older schema is replaced by a push below even when both sides hold the same
    // records.
    old_copy = merged->other_schema < kCurrentSchema;
    report = std::move(*merged);
  }

  // The folder file may lack what this vault holds even when the digest equals the last
  // synced one: the cloud service can keep another device's concurrent put over ours.
  const bool vault_ahead = report && report->vault_ahead;
  // A pass that pushes anyway needs no digest of the vault: the copy it writes has its own.
  std::optional<std::string> digest;
  // Computed only where an equal digest could spare the push. In the other cases, such as no
  // recorded content, `digest` stays empty and the test below pushes.
  if (kept_content && !old_copy && !vault_ahead) {
    auto computed = record_digest_hex(vault);
    if (!computed) return fail(computed.error());
    digest = std::move(*computed);
  }
  bool pushed = false;
  // With "a1" recorded and a digest of "b2" the vault has changed since the last pass and is
  // pushed; with "a1" again it is not. Records that the merge brought in change the digest too, so
  // a merged result is also written back.
  if (!digest || *kept_content != *digest) {
    if (auto ok = push(vault, s); !ok) return fail(ok.error());
    pushed = true;
  } else {
    // The file was taken over without a push, so its folder is flushed before its digest is
    // recorded. Otherwise the state could outlast a power cut that the file itself did not.
    if (s.last_file_sha256 != start_sha) {
      if (auto ok = directory::sync(config_.folder); !ok) return fail(ok.error());
    }
    s.last_content = *digest;
  }
  if (auto ok = write_state(s); !ok) return fail(ok.error());
  return SyncOutcome{std::move(report), s.file_name, pushed};
}

// Writes a copy of the vault to a work file and puts it in the folder. The digests in `s` change
// only after the put has succeeded, and the caller must then write the state.
SyncStatus FolderSync::push(vault::Vault& vault, SyncState& s) {
  if (auto ok = ensure_state_dir(); !ok) return ok;
  auto guard = TempFile::make(work_file(config_.state_dir, s.file_name, WorkKind::Push));
  if (!guard) return fail(guard.error());
  // One call yields both digests for the copy it wrote, so the recorded content matches the pushed
  // file even if the vault changes afterwards.
  auto copy = mapped(vault.write_sync_copy(guard->path(), device_name()));
  if (!copy) return fail(copy.error());
  FolderTransport transport(config_.folder, s.file_name);
  auto head = transport.put(guard->path(), copy->file_sha256, std::nullopt);
  if (!head) return fail(head.error());
  s.last_file_sha256 = codec::hex_encode(head->sha256);
  s.last_content = codec::hex_encode(copy->record_digest);
  return {};
}

// Picks the vault's file in the folder: a free name is filled by a push, a file with the same
// vault id is joined by a sync, and one that holds something else moves the search to the next
// name. An existing state of whatever transport stops it first.
SyncResult<EnableReport> FolderSync::enable(vault::Vault& vault, std::string_view display_name) {
  auto existing = state::read(config_.state_path);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(SyncErrorKind::AlreadyEnabled);
  if (auto ok = require_config_path(vault); !ok) return fail(ok.error());
  if (vault.is_locked()) return fail(SyncError::vault(VaultErrorKind::Locked));
  auto identity = mapped(vault.sync_identity());
  if (!identity) return fail(identity.error());
  // Done before the search, because a missing folder would end the loop below with
  // FolderUnavailable.
  if (auto ok = FolderTransport(config_.folder, {}).ensure_folder(); !ok) return fail(ok.error());

  const std::string base = folder::file_name_for(display_name);
  for (std::uint32_t n = 1; n <= kMaxCandidates; ++n) {
    const std::string name = folder::candidate_name(base, n);
    auto found = folder::probe(config_.folder, name);
    if (!found) return fail(found.error());
    switch (found->kind) {
      case Probe::Kind::Absent: {
        auto s = SyncState::make(name, identity->vault_id);
        if (auto ok = push(vault, s); !ok) return fail(ok.error());
        if (auto ok = write_state(s); !ok) return fail(ok.error());
        return EnableReport{pushed_outcome(name), name, false};
      }
      // The search must stop here and not try the next name: this file could be the same vault,
      // and skipping it would leave two files for one vault.
      case Probe::Kind::NotDownloaded:
        (void)cloud_->request_download(found->path);  // the owner tries again once it is here
        return fail(SyncErrorKind::NotDownloaded);
      case Probe::Kind::FolderMissing:
      case Probe::Kind::Unavailable:
        return fail(SyncErrorKind::FolderUnavailable);
      case Probe::Kind::Present:
        break;
    }

    if (auto ok = ensure_state_dir(); !ok) return fail(ok.error());
    auto made = TempFile::make(work_file(config_.state_dir, name, WorkKind::Check));
    if (!made) return fail(made.error());
    // Held in an optional so that the copy can be dropped before sync_with makes its own work
    // file.
    std::optional<TempFile> guard(std::move(*made));
    auto copied = copy_cloud_to_new(found->path, guard->path());
    if (!copied) return fail(copied.error());
    copied->file.reset();
    auto conn = vault.connection();
    if (!conn) return fail(SyncError::vault(VaultErrorKind::Locked));
    auto info = look_inside(**conn, guard->path());
    if (!info) {
      const auto kind = info.error().kind();
      // A damaged file or one under another key cannot be shown to be this vault, so its name
      // counts as taken and the file is left alone. Other errors end the search.
      if (kind == VaultErrorKind::Damaged || kind == VaultErrorKind::WrongKeyOrCorrupt) continue;
      return fail(from_vault(info.error()));
    }
    if (info->identity.vault_id != identity->vault_id) continue;  // another vault's file
    guard.reset();
    auto outcome = sync_with(vault, SyncState::make(name, identity->vault_id));
    if (!outcome) return fail(outcome.error());
    // The last field tells whether an existing file was joined; it is false when the file was
    // newly created.
    return EnableReport{std::move(*outcome), name, true};
  }
  // Every candidate name was taken by a file that is not this vault.
  return fail(SyncErrorKind::InvalidName);
}

SyncResult<fs::path> FolderSync::work_path(const fs::path& state_dir, std::string_view file_name) {
  if (auto ok = state::ensure_private_dir(state_dir); !ok) return fail(ok.error());
  return work_file(state_dir, file_name, WorkKind::Adopt);
}

// Makes the local vault from a folder file and records the state as if a pass had just ended.
// Existing state and a file that is not there are refused before the passphrase is used.
SyncResult<std::pair<vault::Vault, AdoptReport>> FolderSync::adopt(std::string_view file_name,
                                                                     std::string_view passphrase) {
  // Comes first because the name is joined to both the folder and the work file's path; a "/" in
  // it could lead out of them.
  if (!folder::valid_file_name(file_name)) return fail(SyncErrorKind::InvalidName);
  auto existing = state::read(config_.state_path);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(SyncErrorKind::AlreadyEnabled);
  auto found = folder::probe(config_.folder, file_name);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case Probe::Kind::NotDownloaded:
      (void)cloud_->request_download(found->path);  // the owner tries again once it is here
      return fail(SyncErrorKind::NotDownloaded);
    case Probe::Kind::Absent:
    case Probe::Kind::FolderMissing:
      return fail(SyncError::vault(VaultErrorKind::NotFound));
    case Probe::Kind::Unavailable:
      return fail(SyncErrorKind::FolderUnavailable);
    case Probe::Kind::Present:
      break;
  }
  auto work = work_path(config_.state_dir, file_name);
  if (!work) return fail(work.error());
  auto guard = TempFile::make(*work);
  if (!guard) return fail(guard.error());
  auto copied = copy_cloud_to_new(found->path, guard->path());
  if (!copied) return fail(copied.error());
  copied->file.reset();
  auto adopted = mapped(vault::Vault::adopt_sync_copy(guard->path(), config_.vault_path, passphrase));
  if (!adopted) return fail(adopted.error());

  auto s = SyncState::make(std::string(file_name), adopted->identity.vault_id);
  // The digest of the copied bytes, so the next sync does not fetch and merge the very file this
  // vault was made from.
  s.last_file_sha256 = copied->sha256;
  // Left out for an older schema: without recorded content the next sync pushes, and that brings
  // the folder file up to the current schema.
  if (adopted->schema_version >= kCurrentSchema) s.last_content = codec::hex_encode(adopted->record_digest);
  if (auto ok = write_state(s); !ok) {
    // The path is copied before the vault is moved away, and the inner block closes the vault
    // before its file is unlinked.
    const fs::path made = adopted->vault.path();
    { vault::Vault closing = std::move(adopted->vault); }
    (void)::unlink(made.c_str());  // the adoption is undone; the state's error is what counts
    return fail(ok.error());
  }
  AdoptReport report{std::move(adopted->identity), std::string(file_name)};
  return std::pair<vault::Vault, AdoptReport>(std::move(adopted->vault), std::move(report));
}

// For a folder file that another device has put under a new passphrase: takes that passphrase over
// from a copy, then runs a normal pass, whose merge can now open the file.
SyncResult<SyncOutcome> FolderSync::take_new_passphrase(vault::Vault& vault, std::string_view passphrase) {
  auto s = read_folder_state();
  if (!s) return fail(s.error());
  if (auto ok = require_unlocked_vault(vault, s->vault_id); !ok) return fail(ok.error());
  FolderTransport transport(config_.folder, s->file_name);
  auto found = folder::probe(config_.folder, s->file_name);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case Probe::Kind::NotDownloaded:
      (void)cloud_->request_download(found->path);  // the owner tries again once it is here
      return fail(SyncErrorKind::NotDownloaded);
    case Probe::Kind::Absent:
      return fail(SyncError::vault(VaultErrorKind::NotFound));
    case Probe::Kind::FolderMissing:
      // The folder is made again, yet the result is still NotFound, since there is no copy to take
      // a passphrase from. A later sync can then push into the new folder.
      if (auto ok = transport.ensure_folder(); !ok) return fail(ok.error());
      return fail(SyncError::vault(VaultErrorKind::NotFound));
    case Probe::Kind::Unavailable:
      return fail(SyncErrorKind::FolderUnavailable);
    case Probe::Kind::Present:
      break;
  }
  if (cloud_not_current(found->path)) {
    (void)cloud_->request_download(found->path);
    return fail(SyncErrorKind::NotDownloaded);
  }
  if (auto ok = ensure_state_dir(); !ok) return fail(ok.error());
  {
    // The enclosing block ends this work file's life before sync_with fetches its own copy.
    auto guard = TempFile::make(work_file(config_.state_dir, s->file_name, WorkKind::Passphrase));
    if (!guard) return fail(guard.error());
    auto copied = copy_cloud_to_new(found->path, guard->path());
    if (!copied) return fail(copied.error());
    copied->file.reset();
    if (auto ok = mapped(vault.take_passphrase_of_copy_report(guard->path(), passphrase)); !ok) {
      return fail(ok.error());
    }
  }
  return sync_with(vault, std::move(*s));
}

// Reports on the folder file without changing it or the state. The disk part is one work on
// READER, so the 2 seconds cover the state, the probe, the listing and the hash together.
SyncResult<StatusReport> FolderSync::status() {
  // The configuration is copied in because the thread can outlive this call and the FolderSync
  // itself.
  auto report = directory::read([config = config_]() -> SyncResult<StatusReport> {
    auto read = state::read(config.state_path);
    if (!read) return fail(read.error());
    if (!*read || (*read)->transport != TransportKind::Folder) return fail(SyncErrorKind::NotEnabled);
    const SyncState& s = **read;
    // Must be the _inner form: folder::probe would start a second read from within this one and
    // wait for a slot that this very thread keeps busy, until it timed out.
    auto found = folder::probe_inner(config.folder, s.file_name);
    if (!found) return fail(found.error());
    StatusReport r;
    r.last_sync_at = s.last_sync_at;
    r.file_name = s.file_name;
    r.path = config.folder / s.file_name;
    r.last_file_sha256 = s.last_file_sha256;
    // Duplicates are listed even when the file is absent, but not when the folder cannot be read,
    // where listing would turn a plain status into Io.
    if (found->kind == Probe::Kind::Present || found->kind == Probe::Kind::NotDownloaded ||
        found->kind == Probe::Kind::Absent) {
      auto duplicates = folder::duplicates_of(config.folder, s.file_name);
      if (!duplicates) return fail(duplicates.error());
      r.duplicates = std::move(*duplicates);
    }
    switch (found->kind) {
      case Probe::Kind::Present: {
        auto hash = hash_path(found->path);
        if (!hash) return fail(hash.error());
        // With no digest recorded the comparison is false, so the file shows as Changed.
        r.status = s.last_file_sha256 == *hash ? FileStatus::UpToDate : FileStatus::Changed;
        r.file_sha256 = std::move(*hash);
        break;
      }
      case Probe::Kind::NotDownloaded:
        r.status = FileStatus::NotDownloaded;
        break;
      case Probe::Kind::Absent:
      case Probe::Kind::FolderMissing:
        r.status = FileStatus::Missing;
        break;
      case Probe::Kind::Unavailable:
        r.status = FileStatus::FolderUnavailable;
        break;
    }
    return r;
  });
  if (!report) return fail(report.error());
  // Asked after the work has ended, outside its deadline, and only where the status rests on local
  // bytes. The hash in the report stays that of the local file.
  if ((report->status == FileStatus::UpToDate || report->status == FileStatus::Changed) &&
      cloud_not_current(report->path)) {
    report->status = FileStatus::NotDownloaded;
  }
  return report;
}

// Compares the vault with the content recorded by the last pass and does not look at the folder.
// With nothing recorded the answer is true, as sync would push then.
SyncResult<bool> FolderSync::local_changed(vault::Vault& vault) {
  auto s = read_folder_state();
  if (!s) return fail(s.error());
  auto digest = record_digest_hex(vault);
  if (!digest) return fail(digest.error());
  return !s->last_content || *s->last_content != *digest;
}

SyncResult<bool> FolderSync::request_download() {
  auto s = read_folder_state();
  if (!s) return fail(s.error());
  return cloud_->request_download(config_.folder / s->file_name);
}

// Puts this vault's copy in the folder without merging what is there first, so it also works when
// that file is damaged or under an unknown passphrase. Records that exist only in the replaced
// file do not reach this vault.
SyncResult<SyncOutcome> FolderSync::replace_synced_file(vault::Vault& vault) {
  auto s = read_folder_state();
  if (!s) return fail(s.error());
  if (auto ok = require_unlocked_vault(vault, s->vault_id); !ok) return fail(ok.error());
  auto found = folder::probe(config_.folder, s->file_name);
  if (!found) return fail(found.error());
  // Only a missing folder needs work here; the other kinds, NotDownloaded among them, go on to the
  // push.
  if (found->kind == Probe::Kind::FolderMissing) {
    if (auto ok = FolderTransport(config_.folder, s->file_name).ensure_folder(); !ok) return fail(ok.error());
  }
  if (auto ok = push(vault, *s); !ok) return fail(ok.error());
  if (auto ok = write_state(*s); !ok) return fail(ok.error());
  return pushed_outcome(s->file_name);
}

}  // namespace tovrel::sync

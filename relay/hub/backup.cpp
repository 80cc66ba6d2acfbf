// The backup of a running relay: the directory, every team store and every team's sync
// snapshots, copied under the directory's connection lock (and each team's sync lock) into
// a staging folder, summed, described by a manifest, flushed, and only then renamed to
// its name, so that an interrupted backup never looks like a finished one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "relay/hub/hub.hpp"
#include "relay/store_teams/snapshot_files.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;
using tovrel::json::Json;
using tovrel::sql::Connection;

// Files are summed in pieces of this size, so memory use does not grow with the size of a team's
// store.
constexpr std::size_t kSumChunk = 65536;

// "2026-06-09T07-05-03Z": the UTC time with the characters a file name takes everywhere.
std::string backup_name(std::uint64_t now) {
  const auto seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 5 become 2026 and 06. The zero padding
  // gives fixed widths, which makes the names sort by time.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Flushing a file does not make its name durable; that takes an fsync of the folder that holds the
// entry.
bool sync_folder(const fs::path& dir) {
  tovrel::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Reads the copy back from its path, so the sum describes what the file holds and not what the
// copying step meant to write.
RelayResult<std::string> sha256_of(const fs::path& path) {
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return tovrel::fail("relay_error", "A backup file cannot be read back.");
  tovrel::crypto::Sha256 sum;
  std::vector<std::uint8_t> chunk(kSumChunk);
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tovrel::fail("relay_error", "A backup file cannot be read back.");
    }
    if (n == 0) break;
    // A read may return less than a full chunk, so only the n bytes it filled go into the sum.
    sum.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = sum.finish();
  std::string hex;
  for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// A new file, written whole and flushed; never over an existing one.
bool write_new_file(const fs::path& path, std::string_view text) {
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since retrying it could loop forever. A short write is
    // normal: with 10 bytes to go and 4 taken, the next round starts at the fifth.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd.get()) == 0;
}

}  // namespace

// Copies one team's snapshots into staging and returns them under their names relative to the
// backup folder, as the manifest lists them. The caller must have made staging/teams, and holds
// the team's sync lock if the team is live.
RelayResult<std::vector<BackupFile>> Hub::copy_snapshots(const ids::TeamId& team, const fs::path& staging) {
  const fs::path source = config_->sync_dir(team);
  std::error_code ec;
  fs::directory_iterator entries(source, ec);
  // A team without a sync folder has no snapshots, which is a valid empty result; any other error
  // ends the backup.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<BackupFile>{};
  if (ec) return tovrel::fail("relay_error", "The snapshots of a team cannot be read.");
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (store::is_snapshot_name(name)) names.push_back(name);
  }
  // Directory order is unspecified, so sorting keeps the manifest stable. It compares text, which
  // puts 12.bin before 7.bin.
  std::sort(names.begin(), names.end());
  if (names.empty()) return std::vector<BackupFile>{};
  const std::string folder = team.str() + ".sync";
  const fs::path target = staging / "teams" / folder;
  if (::mkdir(target.c_str(), 0700) != 0) return tovrel::fail("relay_error", "The backup folder cannot be created.");
  std::vector<BackupFile> out;
  for (const auto& name : names) {
    auto bytes = store::copy_private(source / name, target / name);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(BackupFile{"teams/" + folder + "/" + name, target / name, *bytes});
  }
  // Makes the copied names durable inside the .sync folder; the entry of that folder itself is
  // flushed later, when backup() syncs teams.
  if (!sync_folder(target)) return tovrel::fail("relay_error", "The snapshot backup directory cannot be synced.");
  return out;
}

// Builds everything in a hidden staging folder and renames it as the last step that can make it
// visible. A failure after the staging folder exists returns without removing it, so what was
// copied stays there under the partial name.
RelayResult<Json> Hub::backup(std::uint64_t now) {
  const std::string name = backup_name(now);
  const fs::path root = config_->backups_dir;
  const fs::path final_dir = root / name;
  // The staging folder sits beside the final one, so the later rename stays inside one parent
  // folder and publishes the backup in a single step.
  const fs::path staging = root / ("." + name + ".partial");
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as holding the name.
  if (fs::exists(fs::symlink_status(final_dir, ec))) return tovrel::fail("conflict", "A backup of this second exists. Try again.");
  if (!store::prepare_dir(root)) return tovrel::fail("relay_error", "The backup folder cannot be created.");
  if (::mkdir(staging.c_str(), 0700) != 0) {
    // mkdir settles a race between two backups of one second: one creates the folder, the other
    // lands here. A folder left by a failed backup of the same second has the same effect.
    if (errno == EEXIST) return tovrel::fail("conflict", "A backup of this second exists. Try again.");
    return tovrel::fail("relay_error", "The backup folder cannot be created.");
  }
  if (::mkdir((staging / "teams").c_str(), 0700) != 0) return tovrel::fail("relay_error", "The backup folder cannot be created.");

  const bool plain = config_->connect.connect_mode;
  std::vector<BackupFile> files;
  std::size_t team_count = 0;
  // The directory's connection is held for the whole copy, so no team comes or goes meanwhile.
  auto copied = directory_.store()->with([&](Connection& dir_conn) -> RelayStatus {
    const fs::path dir_copy = staging / "relay.db";
    auto bytes = plain ? store::snapshot_plain_on(dir_conn, dir_copy, *config_)
                       : store::snapshot_on(dir_conn, dir_copy, config_->master_key.view());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back(BackupFile{"relay.db", dir_copy, *bytes});
    auto rows = directory::read_teams(dir_conn);
    if (!rows) return std::unexpected(rows.error());
    team_count = rows->size();
    for (const auto& row : *rows) {
      // Empty for a team that is not live; its store is then opened read-only from its file below.
      // The handle is declared before the lock so that it is destroyed after it, and the mutex
      // outlives its use.
      const CoreHandle core = live_core(row.id);
      std::unique_lock<std::mutex> sync_lock;
      // Held to the end of this round, over both the database copy and the snapshot copy, so that
      // the heads and the files they describe come from the same moment.
      if (core) sync_lock = std::unique_lock(core->sync_lock());
      const fs::path copy = staging / "teams" / (row.id.str() + ".db");
      store::StoreHandle source = core ? core->store() : nullptr;
      if (!source) {
        const auto path = config_->team_path(row.id);
        auto opened = plain ? store::Store::open_read_only_plain(path, *config_)
                            : store::Store::open_read_only(path, row.file_key.view());
        if (!opened) return std::unexpected(opened.error());
        source = std::move(*opened);
      }
      auto team_bytes = source->with([&](Connection& conn) {
        // The copy is written under the team's own file key, so it opens with the same key as the
        // live file.
        return plain ? store::snapshot_plain_on(conn, copy, *config_) : store::snapshot_on(conn, copy, row.file_key.view());
      });
      if (!team_bytes) return std::unexpected(team_bytes.error());
      files.push_back(BackupFile{"teams/" + row.id.str() + ".db", copy, *team_bytes});
      auto snapshots = copy_snapshots(row.id, staging);
      if (!snapshots) return std::unexpected(snapshots.error());
      files.insert(files.end(), snapshots->begin(), snapshots->end());
      // A backup whose snapshots do not match the heads it carries would not restore: the
      // check reads the copy, opened as a restore would open it, not the live store.
      auto restored = plain ? store::Store::open_read_only_plain(copy, *config_)
                            : store::Store::open_read_only(copy, row.file_key.view());
      if (!restored) return std::unexpected(restored.error());
      const fs::path copied_sync = staging / "teams" / (row.id.str() + ".sync");
      auto matching = (*restored)->with([&](Connection& conn) { return store::verify_snapshots(conn, copied_sync); });
      if (!matching) return std::unexpected(matching.error());
    }
    return {};
  });
  if (!copied) return std::unexpected(copied.error());

  Json listed = Json::array();
  // Summing comes after with() has returned, so the directory's connection is not held while every
  // copy is read back.
  for (const auto& file : files) {
    auto sum = sha256_of(file.path);
    if (!sum) return std::unexpected(sum.error());
    listed.push_back(Json{{"bytes", file.bytes}, {"name", file.name}, {"sha256", *sum}});
  }
  // dir already names the final folder although the files are still in staging, because the
  // manifest has to be complete before the rename.
  Json manifest{{"created_at", now}, {"dir", final_dir.string()}, {"files", std::move(listed)},
                {"teams", team_count}};
  if (plain) manifest["mode"] = "connect";
  std::string text;
  // dump can throw, and the folder path in dir may hold unusual bytes; the exception is turned
  // into the same kind of error value as the other failures.
  try {
    text = manifest.dump(2) + "\n";
  } catch (const Json::exception&) {
    return tovrel::fail("relay_error", "The manifest cannot be written.");
  }
  if (!write_new_file(staging / "MANIFEST.json", text)) return tovrel::fail("relay_error", "The manifest cannot be written.");
  // Both folders are flushed before the rename. Otherwise a power loss could leave the final name
  // on a folder whose entries never reached the disk.
  if (!sync_folder(staging / "teams") || !sync_folder(staging)) {
    return tovrel::fail("relay_error", "The backup directory cannot be synced.");
  }
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) return tovrel::fail("relay_error", "The backup cannot be published.");
  // Makes the rename itself durable. The folder already has its final name here, so an error from
  // this step does not mean that no backup is there.
  if (!sync_folder(root)) return tovrel::fail("relay_error", "The backup directory cannot be synced.");
  (void)directory_.audit().write(*directory_.store(), now, "operator", "backup_made", std::nullopt,
                                 Json{{"name", name}, {"teams", team_count}});  // a missing row is no failed backup
  return manifest;
}

}  // namespace tovrel_relay::server::hub

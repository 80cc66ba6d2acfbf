// The snapshot files of a team's sync folder as the store's heads name them: "<version>.bin"
// for a kept version, and the check that the newest two heads' files are there with their
// size and hash, which the sync service and the backup both rely on.
// Thread-safety: pure functions, and a check on a connection the caller holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::store {

// One or more digits followed by ".bin".
bool is_snapshot_name(std::string_view name);
std::filesystem::path snapshot_path(const std::filesystem::path& sync_dir, std::uint64_t version);
// An upload being received is "<version>.<random>.tmp" until its head is stored.
inline constexpr std::string_view kUploadSuffix = ".tmp";
// Whether `sync_dir` holds an upload's file (one being received, or left by one that ended).
bool holds_uploads(const std::filesystem::path& sync_dir);

// The newest two heads' files in `sync_dir` are regular files of their head's size and
// SHA-256; otherwise "Snapshot <version> is missing or differs from its retained head."
error::RelayStatus verify_snapshots(tovrel::sql::Connection& conn, const std::filesystem::path& sync_dir);

}  // namespace tovrel_relay::server::store

// The self-updater's memory across restarts, "update.json" in the data directory: the two
// owner settings, the last check and its result, the staged update, the last install's
// outcome, the version last notified and the last automatic restart. Loading never fails
// (a missing or damaged file is the default record); saving replaces the file atomically
// with mode 0600 or leaves the old one. Values only; the updater's lock guards the one
// record (not thread-safe by itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tovrel::desktop::update::store {

inline constexpr std::size_t kMaxStateFileBytes = 65536;

enum class StagedKind { App, Image };

struct Staged {
  std::string version;
  std::string build;
  std::string commit;
  StagedKind kind = StagedKind::App;
  std::string team;
  friend bool operator==(const Staged&, const Staged&) = default;
};

struct InstallReport {
  std::uint64_t at = 0;
  bool ok = false;
  std::string message;
  friend bool operator==(const InstallReport&, const InstallReport&) = default;
};

struct AutoRestartAttempt {
  Staged staged;
  std::uint64_t at = 0;
  friend bool operator==(const AutoRestartAttempt&, const AutoRestartAttempt&) = default;
};

struct UpdateFile {
  bool auto_check = true;
  bool auto_install = true;
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> last_result;
  std::optional<Staged> staged;
  std::optional<InstallReport> last_install;
  std::optional<std::string> notified_version;
  std::optional<AutoRestartAttempt> auto_restart_attempt;
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;

  // The record in `path`, or the default when it is missing, unreadable, over 64 KiB or damaged.
  static UpdateFile load(const std::filesystem::path& path);
  // Writes all eight keys (absent ones as null), pretty, with a final line feed; creates
  // the folder (0700) when missing. A failure leaves the previous file as it was.
  [[nodiscard]] Status save(const std::filesystem::path& path) const;
  // The text `save` writes.
  std::string to_json() const;
  // The record in `text`, or none when the text is damaged.
  static std::optional<UpdateFile> from_json(std::string_view text);
};

std::string_view kind_name(StagedKind kind);

}  // namespace tovrel::desktop::update::store

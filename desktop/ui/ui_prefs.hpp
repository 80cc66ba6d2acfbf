// The window's preferences that survive a restart, kept in "ui.json" in the data
// directory: whether the sidebar is hidden, which folder rows are open, and two flags of
// the devices page. Reading never fails (any problem gives the defaults); writing replaces
// the file through a private temporary file.
//
// Thread-safety: plain value; the file functions share no state.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "common/error.hpp"

namespace tovrel::desktop::ui_prefs {

inline constexpr std::string_view kFileName = "ui.json";
// A larger file is ignored whole.
inline constexpr std::size_t kMaxFileBytes = 65536;

struct UiPrefs {
  bool sidebar_hidden = false;
  std::set<std::string> open_folders;
  bool feed_off = false;
  bool wifi_notice_seen = false;

  // The file's record at `path`, or the defaults when it is missing, too large or malformed.
  static UiPrefs load(const std::filesystem::path& path);
  // Writes the record (mode 0600; a missing folder is created with mode 0700).
  [[nodiscard]] Status save(const std::filesystem::path& path) const;
  // The file's text: pretty JSON with two-space indentation and one final newline.
  std::string to_text() const;
  // Reads the file's text; an object (unknown keys skipped, a repeated key refused) or the
  // four values in field order as an array.
  static Result<UiPrefs> parse(std::string_view text);

  friend bool operator==(const UiPrefs&, const UiPrefs&) = default;
};

}  // namespace tovrel::desktop::ui_prefs

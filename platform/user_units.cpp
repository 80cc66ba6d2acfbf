/*
 * Finds the systemd user units that start a given script by reading the unit files as text. A scan
 * collects the ".service" files of one folder, reads each line by line, and keeps those with an
 * ExecStart value that contains the script, together with the base model their Environment lines
 * name. A folder or file that cannot be read gives fewer units, not an error.
 */
#include "platform/user_units.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tovrel::platform {
namespace fs = std::filesystem;
namespace {

// A unit file larger than this is not one a person wrote for the start script.
constexpr std::uintmax_t kMaxUnitBytes = 64 * 1024;

// Returns a view into `s`, valid only as long as the caller's line. A carriage return is dropped
// at the end alone, where CRLF files leave one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of TOVREL_BASE_MODEL in one Environment line ("A=1 "B=2"" forms).
std::optional<std::string> base_model_in(std::string_view value) {
  constexpr std::string_view key = "TOVREL_BASE_MODEL=";
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    std::string word;
    if (i < value.size() && value[i] == '"') {
      const std::size_t end = value.find('"', i + 1);
      // Blanks inside quotes stay in the word: in `"TOVREL_BASE_MODEL=/models/base v1.gguf"
      // OTHER=1` the quotes are at 0 and 39, so the word has 38 characters and `i` moves to 40.
      // Without a closing quote the word runs to the end.
      word = std::string(value.substr(i + 1, (end == std::string_view::npos ? value.size() : end) - i - 1));
      i = end == std::string_view::npos ? value.size() : end + 1;
    } else {
      const std::size_t end = std::min(value.find(' ', i), value.size());
      word = std::string(value.substr(i, end - i));
      i = end;
    }
    if (word.starts_with(key)) return word.substr(key.size());
  }
  return std::nullopt;
}

std::optional<UserUnit> read_unit(const fs::path& file, std::string_view script) {
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, so the size test already refuses; `ec` is
  // read after the call that sets it.
  if (fs::file_size(file, ec) > kMaxUnitBytes || ec) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  bool runs = false;
  std::optional<std::string> base_model;
  for (std::string line; std::getline(in, line);) {
    const std::string_view l = trim(line);
    // Only the first '=' splits, so `Environment=A=1` has the value `A=1`; section headers and
    // blank lines have none and are passed over.
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq));
    const std::string_view value = trim(l.substr(eq + 1));
    if (key == "ExecStart" && value.find(script) != std::string_view::npos) runs = true;
    if (key == "Environment") {
      // A later line that names a model replaces the earlier one; a line without it leaves the
      // value alone.
      if (auto b = base_model_in(value)) base_model = std::move(b);
    }
  }
  if (!runs) return std::nullopt;
  return UserUnit{file, file.filename().string(), std::move(base_model)};
}

class SystemUserUnits final : public UserUnits {
 public:
  std::vector<UserUnit> scan(std::string_view script) override {
    const auto folder = user_unit_folder();
    if (!folder) return {};
    return scan_user_units(*folder, script);
  }
};

}  // namespace

std::vector<UserUnit> scan_user_units(const fs::path& folder, std::string_view script) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".service" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<UserUnit> units;
  for (const auto& f : files) {
    if (auto u = read_unit(f, script)) units.push_back(std::move(*u));
  }
  return units;
}

std::optional<fs::path> user_unit_folder() {
  // An unset, empty or relative XDG_CONFIG_HOME falls through to HOME.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "systemd" / "user";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config" / "systemd" / "user";
  return std::nullopt;
}

std::shared_ptr<UserUnits> system_user_units() { return std::make_shared<SystemUserUnits>(); }

}  // namespace tovrel::platform

/*
 * Converts the preferences between their struct and JSON text and moves that text to and from
 * disk. `parse` reports what is wrong, whereas `load` turns each failure into the defaults; `save`
 * writes what `to_text` builds. The key names in `parse` and `to_text` must match, because an
 * unknown key is skipped without an error and its value would be lost at the next start.
 */
#include "desktop/ui/ui_prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/json.hpp"

namespace tovrel::desktop::ui_prefs {
namespace {

Error bad(std::string message) { return Error{"invalid_json", "struct UiPrefs: " + std::move(message)}; }

// Accepts true and false alone; a number such as 1 is an error and is not converted.
Result<bool> read_bool(const json::Json& v, std::string_view name) {
  if (!v.is_boolean()) return std::unexpected(bad(std::string(name) + " must be a boolean"));
  return v.get<bool>();
}

// The set sorts and merges the entries: ["b", "a", "a"] becomes {"a", "b"}. One entry that is not
// a string refuses the whole list.
Result<std::set<std::string>> read_folders(const json::Json& v) {
  if (!v.is_array()) return std::unexpected(bad("open_folders must be an array"));
  std::set<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(bad("open_folders must hold strings"));
    out.insert(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<UiPrefs> UiPrefs::parse(std::string_view text) {
  auto doc = json::parse_strict(text);  // refuses a repeated key
  if (!doc) return std::unexpected(doc.error());
  UiPrefs p;
  if (doc->is_array()) {
    // Values in an array are known by position alone, so a shorter or longer one is refused.
    if (doc->size() != 4) return std::unexpected(bad("expected 4 values"));
    auto a = read_bool((*doc)[0], "sidebar_hidden");
    auto b = read_folders((*doc)[1]);
    auto c = read_bool((*doc)[2], "feed_off");
    auto d = read_bool((*doc)[3], "wifi_notice_seen");
    if (!a || !b || !c || !d) return std::unexpected(bad("invalid value"));
    return UiPrefs{*a, std::move(*b), *c, *d};
  }
  if (!doc->is_object()) return std::unexpected(bad("expected an object"));
  // Keys that are absent leave their field at its default. The first bad value ends the parse, and
  // the fields read so far are discarded.
  for (const auto& [key, value] : doc->items()) {
    if (key == "sidebar_hidden" || key == "feed_off" || key == "wifi_notice_seen") {
      auto flag = read_bool(value, key);
      if (!flag) return std::unexpected(flag.error());
      (key == "sidebar_hidden" ? p.sidebar_hidden : key == "feed_off" ? p.feed_off : p.wifi_notice_seen) = *flag;
    } else if (key == "open_folders") {
      auto folders = read_folders(value);
      if (!folders) return std::unexpected(folders.error());
      p.open_folders = std::move(*folders);
    }
  }
  return p;
}

UiPrefs UiPrefs::load(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  // Reading stops once the text passes the limit, so a huge file costs at most 65536 + 8192 bytes.
  // At exactly 65536 the loop runs once more to find the end of the file.
  while (text.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxFileBytes) return {};
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : UiPrefs{};
}

std::string UiPrefs::to_text() const {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["sidebar_hidden"] = sidebar_hidden;
  // Created explicitly so that an empty set is written as [] and not as null, which `read_folders`
  // would refuse.
  doc["open_folders"] = json::OrderedJson::array();
  for (const auto& f : open_folders) doc["open_folders"].push_back(f);
  doc["feed_off"] = feed_off;
  doc["wifi_notice_seen"] = wifi_notice_seen;
  return doc.dump(2) + "\n";
}

Status UiPrefs::save(const std::filesystem::path& path) const {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  if (dir.empty()) dir = ".";
  if (auto made = files::ensure_private_dir(dir); !made) return made;
  // The temporary file is ".ui.json.tmp-…" beside the target, removed on failure.
  return files::write_file_atomic(path, to_text(), files::kPrivateFileMode);
}

}  // namespace tovrel::desktop::ui_prefs

/*
 * Turns the updater's saved record into JSON text and back, and moves that text to and from disk.
 * Reading goes from load through from_json to small readers for the value types; the first reader
 * that returns false makes the whole text count as damaged, and load then answers the defaults.
 * Writing goes from save through to_json, which puts the keys in a fixed order.
 */
#include "app/update/store.hpp"

#include "common/files.hpp"
#include "common/json.hpp"

namespace tovrel::desktop::update::store {

namespace {

using json::Json;
using json::OrderedJson;

// Each reader returns false on a damage; `out` is then unspecified.
bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_u64(const Json& v, std::uint64_t& out) {
  // A negative number or a fraction is not stored as unsigned, so -1 or 1.5 is damage rather than
  // a wrapped or rounded value.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Points into object, so the result is valid only while that document lives. A null pointer means
// the key is absent, which differs from a key whose value is JSON null.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional top-level member: absent and null are the same.
template <class T, class Read>
bool read_optional(const Json& object, const char* key, std::optional<T>& out, Read read) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  // A separate value keeps out empty when the reader fails halfway, as read_staged can after
  // filling some fields.
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

bool read_staged(const Json& v, Staged& out) {
  if (!v.is_object()) return false;
  const Json *version = member(v, "version"), *build = member(v, "build"), *commit = member(v, "commit"),
             *kind = member(v, "kind"), *team = member(v, "team");
  // All five keys are required, so a record without a team is refused as a whole. Other keys are
  // not looked at.
  if (!version || !build || !commit || !kind || !team) return false;
  std::string kind_text;
  if (!read_text(*version, out.version) || !read_text(*build, out.build) || !read_text(*commit, out.commit) ||
      !read_text(*kind, kind_text) || !read_text(*team, out.team))
    return false;
  // The match is exact. kind_name writes these same two words, so a new kind has to be added in
  // both places.
  if (kind_text == "App") out.kind = StagedKind::App;
  else if (kind_text == "Image") out.kind = StagedKind::Image;
  else return false;
  return true;
}

bool read_report(const Json& v, InstallReport& out) {
  if (!v.is_object()) return false;
  const Json *at = member(v, "at"), *ok = member(v, "ok"), *message = member(v, "message");
  // The pointer tests come first and && stops at the first false, so a missing member is not
  // dereferenced.
  return at && ok && message && read_u64(*at, out.at) && read_bool(*ok, out.ok) && read_text(*message, out.message);
}

bool read_attempt(const Json& v, AutoRestartAttempt& out) {
  if (!v.is_object()) return false;
  const Json *staged = member(v, "staged"), *at = member(v, "at");
  return staged && at && read_staged(*staged, out.staged) && read_u64(*at, out.at);
}

OrderedJson staged_json(const Staged& s) {
  OrderedJson o = OrderedJson::object();
  o["version"] = s.version;
  o["build"] = s.build;
  o["commit"] = s.commit;
  o["kind"] = kind_name(s.kind);
  o["team"] = s.team;
  return o;
}

template <class T, class Make>
OrderedJson or_null(const std::optional<T>& value, Make make) {
  return value ? make(*value) : OrderedJson(nullptr);
}

}  // namespace

std::string_view kind_name(StagedKind kind) { return kind == StagedKind::App ? "App" : "Image"; }

std::optional<UpdateFile> UpdateFile::from_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  UpdateFile f;
  // The two settings may be absent but never null.
  if (const Json* v = member(*doc, "auto_check"); v && !read_bool(*v, f.auto_check)) return std::nullopt;
  if (const Json* v = member(*doc, "auto_install"); v && !read_bool(*v, f.auto_install)) return std::nullopt;
  if (!read_optional(*doc, "last_check", f.last_check, read_u64) ||
      !read_optional(*doc, "last_result", f.last_result, read_text) ||
      !read_optional(*doc, "staged", f.staged, read_staged) ||
      !read_optional(*doc, "last_install", f.last_install, read_report) ||
      !read_optional(*doc, "notified_version", f.notified_version, read_text) ||
      !read_optional(*doc, "auto_restart_attempt", f.auto_restart_attempt, read_attempt))
    return std::nullopt;
  return f;
}

UpdateFile UpdateFile::load(const std::filesystem::path& path) {
  auto text = files::read_text_file(path, kMaxStateFileBytes);
  if (!text) return UpdateFile{};
  // One bad member discards the good ones too: auto_check false next to a damaged staged record
  // loads as true.
  return from_json(*text).value_or(UpdateFile{});
}

std::string UpdateFile::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["auto_check"] = auto_check;
  o["auto_install"] = auto_install;
  o["last_check"] = or_null(last_check, [](std::uint64_t v) { return OrderedJson(v); });
  o["last_result"] = or_null(last_result, [](const std::string& v) { return OrderedJson(v); });
  o["staged"] = or_null(staged, staged_json);
  o["last_install"] = or_null(last_install, [](const InstallReport& r) {
    OrderedJson j = OrderedJson::object();
    j["at"] = r.at;
    j["ok"] = r.ok;
    j["message"] = r.message;
    return j;
  });
  o["notified_version"] = or_null(notified_version, [](const std::string& v) { return OrderedJson(v); });
  o["auto_restart_attempt"] = or_null(auto_restart_attempt, [](const AutoRestartAttempt& a) {
    OrderedJson j = OrderedJson::object();
    j["staged"] = staged_json(a.staged);
    j["at"] = a.at;
    return j;
  });
  // Text that is not valid UTF-8 would make dump throw by default; the replace handler writes
  // U+FFFD in its place.
  return o.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Status UpdateFile::save(const std::filesystem::path& path) const {
  // A bare name such as update.json has no parent path; its folder is the current one.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto made = files::ensure_private_dir(dir); !made) return made;
  return files::write_file_atomic(path, to_json());
}

}  // namespace tovrel::desktop::update::store

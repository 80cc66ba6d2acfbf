/*
 * Keeps the vault list as JSON in the data directory, and builds it again from the vault files
 * there when that JSON is absent or unusable. `load` is the tolerant way in: it calls `read`,
 * which calls `parse`, and turns a failure into a rebuilt list with a note for the person. Parsing
 * goes through `Members`, which carries unknown members along in `extra` so that `to_json` writes
 * them back. Changes such as `add`, `rename` and `mark_opened` stay in memory until `save`.
 * Pointers into `vaults` hold only until the list grows or shrinks.
 */
#include "app/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::vaults {

namespace {

using json::OrderedJson;
using Kind = RegistryError::Kind;

// Upper bound for reading the list, 16,777,216 bytes; it is passed to the file reader in `read`.
constexpr std::size_t kMaxListBytes = 16 * 1024 * 1024;

std::unexpected<RegistryError> error(Kind kind, std::string detail = {}) {
  return std::unexpected(RegistryError{kind, std::move(detail)});
}
std::unexpected<RegistryError> invalid(std::string reason) { return error(Kind::Invalid, std::move(reason)); }

// JSON strings have to be UTF-8 while a path on disk can hold other bytes, so paths are checked
// before they are written.
bool path_is_utf8(const fs::path& path) { return text::is_valid_utf8(path.native()); }

// Counts decoded characters, not bytes: "é" takes two bytes and counts as 1. Name limits are meant
// in this unit.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += text::decode_utf8(s, pos).length;
  return n;
}

// The first `count` characters.
std::string_view first_chars(std::string_view s, std::size_t count) {
  // Advances by whole characters, so the cut does not split a UTF-8 sequence. A shorter string
  // comes back whole. The result is a view into `s` and must not outlive it.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) pos += text::decode_utf8(s, pos).length;
  return s.substr(0, pos);
}

// ---- reading ----

// Reads the members of one object: known ones are taken out, the rest become `extra`.
class Members {
 public:
  // Keeps a reference to the object and a view of the record name, so both must outlive this
  // reader. The callers pass string literals as the name.
  Members(const OrderedJson& object, std::string_view record) : object_(object), record_(record) {}

  // The lookup behind the typed getters. It returns null for a missing member, and for a null one
  // when `nullable` is set; with `required` that is also a fault. Without `nullable`, a null is
  // handed on and then fails the caller's type check.
  const OrderedJson* get(std::string_view key, bool required, bool nullable) {
    // Noted before the lookup, so a known member whose value is null or of the wrong type does not
    // turn up in `extra`.
    taken_.emplace_back(key);
    auto it = object_.find(std::string(key));
    if (it == object_.end() || (nullable && it->is_null())) {
      // The first fault stays, so the message names the earliest problem in reading order.
      if (required) fault_ = fault_ ? fault_ : std::optional(fmt::format("missing field `{}` in {}", key, record_));
      return nullptr;
    }
    return &*it;
  }

  // A required number may not be null, while an optional one may and then leaves `out` as it was.
  // The range is tested on 64 bits before the cast: for an 8-bit T, 256 is refused instead of
  // becoming 0.
  template <class T>
  void unsigned_value(std::string_view key, T& out, bool required) {
    if (const auto* v = get(key, required, !required)) {
      if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
        return wrong(key, "an unsigned integer");
      }
      out = static_cast<T>(v->get<std::uint64_t>());
    }
  }
  void optional_unsigned(std::string_view key, std::optional<std::uint64_t>& out) {
    if (const auto* v = get(key, false, true)) {
      if (!v->is_number_unsigned()) return wrong(key, "an unsigned integer");
      out = v->get<std::uint64_t>();
    }
  }
  void text(std::string_view key, std::string& out, bool required) {
    if (const auto* v = get(key, required, false)) {
      if (!v->is_string()) return wrong(key, "a string");
      out = v->get<std::string>();
    }
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (const auto* v = get(key, false, true)) {
      if (!v->is_string()) return wrong(key, "a string");
      out = v->get<std::string>();
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const auto* v = get(key, false, false)) {
      if (!v->is_boolean()) return wrong(key, "a boolean");
      out = v->get<bool>();
    }
  }
  // Items before a bad one are already in `out` when the fault is set. That does no harm because
  // the record readers drop the whole record on a fault.
  void texts(std::string_view key, std::vector<std::string>& out) {
    if (const auto* v = get(key, false, false)) {
      if (!v->is_array()) return wrong(key, "a sequence");
      for (const auto& item : *v) {
        if (!item.is_string()) return wrong(key, "a sequence of strings");
        out.push_back(item.get<std::string>());
      }
    }
  }
  // An object member, or none; `nullable` lets null stand for none.
  const OrderedJson* object(std::string_view key, bool nullable) {
    const auto* v = get(key, false, nullable);
    if (v && !v->is_object()) {
      wrong(key, "a map");
      return nullptr;
    }
    return v;
  }
  void wrong(std::string_view key, std::string_view expected) {
    if (!fault_) fault_ = fmt::format("invalid type for `{}` in {}, expected {}", key, record_, expected);
  }
  // Takes over the fault of a nested record, unless this record already has one.
  void fault(std::optional<std::string> inner) {
    if (!fault_ && inner) fault_ = std::move(inner);
  }

  // Compares against the keys asked for so far, so call it after the last getter; a known key read
  // later would be kept here too and be written a second time over its field.
  Extra extra() const {
    Extra out;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (std::find(taken_.begin(), taken_.end(), it.key()) == taken_.end()) out.emplace(it.key(), it.value());
    }
    return out;
  }
  const std::optional<std::string>& failure() const { return fault_; }

 private:
  const OrderedJson& object_;
  std::string_view record_;
  std::vector<std::string> taken_;
  std::optional<std::string> fault_;
};

Expected<RelayLink, std::string> read_relay(const OrderedJson& object) {
  Members m(object, "struct RelayLink");
  RelayLink r;
  m.text("url", r.url, true);
  m.text("team_id", r.team_id, true);
  m.unsigned_value("device_id", r.device_id, true);
  m.optional_text("pin", r.pin);
  m.texts("alt", r.alt);
  m.boolean("connect", r.connect);
  // One check after the getters is enough: a getter that fails leaves its fault behind and the
  // reading goes on. The half-filled record is then dropped.
  if (m.failure()) return std::unexpected(*m.failure());
  r.extra = m.extra();
  return r;
}

// The three texts may be missing; an empty folder or file name then makes `file_path` give
// nothing. The state is not checked here either: an unusable one stays in the list, and the
// accessors of `VaultEntry` treat the link as absent.
Expected<SyncLink, std::string> read_sync(const OrderedJson& object) {
  Members m(object, "struct SyncLink");
  SyncLink s;
  std::string folder;
  m.text("state", s.state, false);
  m.text("folder", folder, false);
  m.text("file", s.file, false);
  s.folder = folder;
  if (const auto* relay = m.object("relay", true)) {
    auto r = read_relay(*relay);
    // Returns at once, so a fault inside the relay is reported ahead of one noted earlier in this
    // record.
    if (!r) return std::unexpected(r.error());
    s.relay = std::move(*r);
  }
  if (m.failure()) return std::unexpected(*m.failure());
  s.extra = m.extra();
  return s;
}

Expected<VaultEntry, std::string> read_entry(const OrderedJson& object) {
  // Has to come before `Members`, which looks up keys and so needs an object.
  if (!object.is_object()) return std::unexpected(std::string("invalid type for a vault, expected struct VaultEntry"));
  Members m(object, "struct VaultEntry");
  VaultEntry e;
  std::string path;
  m.text("id", e.id, true);
  m.text("name", e.name, true);
  m.text("path", path, true);
  e.path = path;
  m.unsigned_value("added_at", e.added_at, true);
  m.optional_unsigned("last_opened_at", e.last_opened_at);
  if (const auto* sync = m.object("sync", true)) {
    auto s = read_sync(*sync);
    if (!s) return std::unexpected(s.error());
    e.sync = std::move(*s);
  }
  if (m.failure()) return std::unexpected(*m.failure());
  e.extra = m.extra();
  return e;
}

// Checks what the field types cannot show: valid ids, names and paths, and no duplicates among
// them. Names are compared in lower case, so "Work" and "work" clash. Paths are compared as
// written, without a look at the disk, so a vault on an absent drive does not make the list
// invalid.
RegistryResult<void> check_entries(const Registry& r) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r.vaults.size(); ++i) {
    const VaultEntry& e = r.vaults[i];
    if (!is_valid_id(e.id)) return invalid("a vault has no valid ID");
    // A stored name must already be in trimmed form; " Work" is refused and not quietly repaired.
    auto name = check_name(e.name);
    if (!name || *name != e.name) return invalid("a vault has no valid name");
    if (!e.path.is_absolute() || !path_is_utf8(e.path)) return invalid("a vault path is not absolute");
    std::string lower = text::to_lower(e.name);
    for (std::size_t j = 0; j < i; ++j) {
      if (r.vaults[j].id == e.id || names[j] == lower || r.vaults[j].path == e.path) {
        return invalid("two vaults have the same ID, name, or path");
      }
    }
    // `names[j]` belongs to `vaults[j]`, so one lower-case name is pushed for each entry that
    // passes.
    names.push_back(std::move(lower));
  }
  return {};
}

// ---- writing ----

void put_extra(OrderedJson& out, const Extra& extra) {
  // Assigns by key and would overwrite a known field of the same name. Extras from
  // `Members::extra` cannot clash, since it leaves out the known keys.
  for (const auto& [key, value] : extra) out[key] = value;
}

OrderedJson relay_json(const RelayLink& r) {
  OrderedJson out = OrderedJson::object();
  out["url"] = r.url;
  out["team_id"] = r.team_id;
  out["device_id"] = r.device_id;
  // Optional parts are left out instead of being written as null, an empty list or false.
  if (r.pin) out["pin"] = *r.pin;
  if (!r.alt.empty()) out["alt"] = r.alt;
  if (r.connect) out["connect"] = true;
  put_extra(out, r.extra);
  return out;
}

OrderedJson sync_json(const SyncLink& s) {
  OrderedJson out = OrderedJson::object();
  out["state"] = s.state;
  out["folder"] = s.folder.string();
  out["file"] = s.file;
  if (s.relay) out["relay"] = relay_json(*s.relay);
  put_extra(out, s.extra);
  return out;
}

OrderedJson entry_json(const VaultEntry& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["path"] = e.path.string();
  out["added_at"] = e.added_at;
  if (e.last_opened_at) out["last_opened_at"] = *e.last_opened_at;
  if (e.sync) out["sync"] = sync_json(*e.sync);
  put_extra(out, e.extra);
  return out;
}

// Keeps a sync file directly inside its folder: "../a.tovrel" and "sub/a.tovrel" both fail because
// of the slash.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Does not follow links, so a link whose target is gone still counts as taken. `load` and
// `new_vault_path` rely on this when they choose an unused name.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Follows links, so a link to a vault file counts as one. An error, such as a missing target,
// gives false.
bool is_regular_following(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string system_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

// ---- records ----

RelayLink RelayLink::make(std::string url, std::string team_id, std::uint64_t device_id) {
  RelayLink r;
  r.url = std::move(url);
  r.team_id = std::move(team_id);
  r.device_id = device_id;
  return r;
}

SyncLink SyncLink::make(std::string state, fs::path folder, std::string file) {
  SyncLink s;
  s.state = std::move(state);
  s.folder = std::move(folder);
  s.file = std::move(file);
  return s;
}

// Gives a path without asking whether the file exists. A relative folder is refused because its
// meaning would change with the working directory.
std::optional<fs::path> SyncLink::file_path() const {
  if (!is_plain_file_name(file) || !folder.is_absolute()) return std::nullopt;
  return folder / file;
}

std::optional<std::string> VaultEntry::sync_state() const {
  if (!sync || !is_valid_id(sync->state)) return std::nullopt;
  return sync->state;
}

// Needs both a valid state and a usable folder and file name. A link with the state "../escape"
// gives nothing, even when its folder is fine.
std::optional<fs::path> VaultEntry::sync_file() const {
  if (!sync || !is_valid_id(sync->state)) return std::nullopt;
  return sync->file_path();
}

std::optional<RelayLink> VaultEntry::sync_relay() const {
  if (!sync || !is_valid_id(sync->state)) return std::nullopt;
  return sync->relay;
}

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::InvalidName: return fmt::format("Type a vault name of 1 to {} characters.", kMaxNameChars);
    case Kind::NameTaken: return fmt::format("Another vault has the name “{}”. Choose another name.", detail);
    case Kind::InvalidPath: return "Type the absolute path of the vault file.";
    case Kind::AlreadyListed: return fmt::format("This file is in the vault list already, as “{}”.", detail);
    case Kind::NotFound: return "This vault is not in the list.";
    case Kind::TooMany: return fmt::format("The vault list has {} vaults. Remove one from the list first.", kMaxVaults);
    case Kind::Invalid: return fmt::format("the vault list is not valid ({})", detail);
    case Kind::NewerFormat:
      return fmt::format("the vault list has format {}, from a newer Tovrel. This Tovrel reads format {}", format,
                         kFormat);
    case Kind::Io: return fmt::format("the vault list cannot be read or written ({})", detail);
  }
  return detail;
}

// ---- free operations ----

fs::path registry_path(const fs::path& data_dir) { return data_dir / kFileName; }

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". The ranges are spelled out, so the locale
// has no influence. The 32 hex digits of `new_id` pass.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Returns the trimmed name, and that is the form to store: `check_entries` refuses a list with an
// untrimmed one. The length is counted after trimming, so a name of spaces alone has 0 characters
// and fails.
RegistryResult<std::string> check_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  const std::size_t count = char_count(trimmed);
  if (count < 1 || count > kMaxNameChars || text::has_control(trimmed)) return error(Kind::InvalidName);
  return std::string(trimmed);
}

// Makes a usable name from any file name, so that a rebuild need not skip a file for its odd name.
// "my\tvault.db" gives "my vault"; a stem with nothing left gives "Vault".
std::string name_from_path(const fs::path& path) {
  const std::string stem = text::to_valid_utf8(path.stem().native());
  const std::string spaced = text::replace_controls(stem, ' ');
  const std::string_view cut = first_chars(text::trim_white_space(spaced), kMaxNameChars);
  // The cut can end just after a space inside the name, so the end is trimmed again.
  const std::string_view name = text::trim_white_space(cut);
  return name.empty() ? std::string("Vault") : std::string(name);
}

// Lowers ASCII letters, keeps digits and turns each run of other characters into one "-". "Été
// Team 2" first becomes "-t-team-2" and then, without the leading dash, "t-team-2". A name with no
// ASCII letter or digit gives "vault".
std::string slug(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = text::decode_utf8(name, pos);
    pos += d.length;
    const char32_t c = d.code_point;
    if (d.valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(static_cast<char>(c));
    } else if (d.valid && c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  const auto first = out.find_first_not_of('-');
  out = first == std::string::npos ? std::string() : out.substr(first);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The text is plain ASCII by now, so cutting bytes cuts characters. The cut may expose a dash at
  // the end, hence the second trimming.
  if (out.size() > kMaxNameChars) out.resize(kMaxNameChars);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("vault") : out;
}

std::string new_id() {
  std::array<std::uint8_t, 16> bytes{};
  files::UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  // A short read counts as a failure, so a partly filled buffer is not used as it is.
  bool read_all = urandom && ::read(urandom.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Without /dev/urandom the library's generator serves; an id only has to be unique.
  if (!read_all) read_all = static_cast<bool>(fill_random(bytes));
  if (!read_all) {
    // Last resort, from clock, process id and a counter. Within one process, two calls at the same
    // clock value differ in the second half through the counter, and calls at different values
    // differ in the first half.
    static std::atomic<std::uint64_t> counter{0};
    const auto t = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const std::uint64_t halves[2] = {t ^ static_cast<std::uint64_t>(::getpid()), counter.fetch_add(1) + t * 31};
    std::memcpy(bytes.data(), halves, bytes.size());
  }
  return codec::hex_encode(bytes);
}

std::uint64_t now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; the cast alone would turn -1 into a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// ---- the list ----

RegistryResult<Registry> Registry::parse(std::string_view text) {
  auto parsed = json::parse_strict_ordered(text, json::kDefaultMaxDepth);
  if (!parsed) return invalid(parsed.error().message);
  const OrderedJson& doc = *parsed;
  if (!doc.is_object()) return invalid("invalid type for the list, expected struct Registry");
  Members m(doc, "struct Registry");
  Registry r;
  m.unsigned_value("version", r.version, true);
  m.optional_text("last_used", r.last_used);
  // A missing "vaults" means an empty list, but null is a fault, since `nullable` is false here.
  if (const auto* list = m.get("vaults", false, false)) {
    if (!list->is_array()) {
      m.wrong("vaults", "a sequence");
    } else {
      for (const auto& item : *list) {
        auto entry = read_entry(item);
        if (!entry) {
          m.fault(entry.error());
          break;
        }
        r.vaults.push_back(std::move(*entry));
      }
    }
  }
  if (m.failure()) return invalid(*m.failure());
  r.extra = m.extra();
  if (r.version == 0) return invalid("the version is 0");
  // A separate kind that carries the format found, so that the message can name both formats.
  if (r.version > kFormat) return std::unexpected(RegistryError{Kind::NewerFormat, {}, r.version});
  if (r.vaults.size() > kMaxVaults) return invalid(fmt::format("more than {} vaults", kMaxVaults));
  if (auto checked = check_entries(r); !checked) return std::unexpected(checked.error());
  // A `last_used` that names no entry is dropped without an error, as it is a convenience and no
  // reason to lose the list.
  if (r.last_used && !r.entry_mut(*r.last_used)) r.last_used.reset();
  return r;
}

// Has three outcomes: a list, an empty optional when there is no file, and an error when the file
// cannot be read or is not valid. Callers must test both layers. It does not change the disk.
RegistryResult<std::optional<Registry>> Registry::read(const fs::path& data_dir) {
  auto text = files::read_text_file(registry_path(data_dir), kMaxListBytes, false);
  if (!text) {
    if (text.error().code == "not_found") return std::optional<Registry>();
    return error(Kind::Io, text.error().message);
  }
  if (!text::is_valid_utf8(*text)) return invalid("the file is not UTF-8 text");
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Registry>(std::move(*parsed));
}

// Fails with InvalidPath when a vault path or sync folder is not UTF-8, because the JSON text
// could not hold it. Unknown members follow the known ones.
RegistryResult<std::string> Registry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  if (last_used) out["last_used"] = *last_used;
  OrderedJson list = OrderedJson::array();
  for (const VaultEntry& e : vaults) {
    if (!path_is_utf8(e.path) || (e.sync && !path_is_utf8(e.sync->folder))) return error(Kind::InvalidPath);
    list.push_back(entry_json(e));
  }
  out["vaults"] = std::move(list);
  put_extra(out, extra);
  return out.dump(2) + "\n";
}

// Replaces the file in one step, so a failed write leaves the former list in place. Entries are
// not put through `check_entries`, so a change made through `entry_mut` has to keep those rules
// itself.
RegistryResult<void> Registry::save(const fs::path& data_dir) const {
  // Checked before the directory is made, so that a bad vault path does not leave a new directory
  // behind.
  for (const VaultEntry& e : vaults) {
    if (!path_is_utf8(e.path)) return error(Kind::InvalidPath);
  }
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    if (auto made = files::ensure_private_dir(data_dir); !made) return error(Kind::Io, made.error().message);
  }
  auto text = to_json();
  if (!text) return std::unexpected(text.error());
  if (auto written = files::write_file_atomic(registry_path(data_dir), *text, files::kPrivateFileMode, false); !written) {
    return error(Kind::Io, written.error().message);
  }
  return {};
}

// Builds a list from "vault.db" and the ".db" files directly in "vaults", without saving it. The
// entries get new ids and carry no sync link. A file that `add` refuses, for example beyond the
// vault limit, is left out.
Registry Registry::rebuild(const fs::path& data_dir) {
  Registry r;
  const std::uint64_t added = now();
  if (is_regular_following(data_dir / "vault.db")) {
    // Comes first, so this vault gets its plain name and becomes `last_used`; a "personal.db" in
    // "vaults" then becomes "personal 2".
    if (auto id = r.add("Personal", data_dir / "vault.db", added)) r.last_used = *id;
  }
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing or unreadable directory sets `ec` and ends the loop, which leaves the files found so
  // far.
  for (fs::directory_iterator it(data_dir / "vaults", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".db" && is_regular_following(p)) files.push_back(p);
  }
  // Directory order is unspecified, and the order decides who gets a number: "Work.db" sorts
  // before "work.db", so they become "Work" and "work 2".
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    const std::string name = r.free_name(name_from_path(p));
    auto id = r.add(name, p, added);
    if (id && !r.last_used) r.last_used = *id;
  }
  return r;
}

// Gives a usable registry in each case, possibly an empty one, and puts trouble into `note`
// instead of failing. Without a list file it rebuilds; with an unusable one it first moves that
// file aside, then rebuilds and saves.
Loaded Registry::load(const fs::path& data_dir) {
  auto read_list = read(data_dir);
  if (read_list && *read_list) return {std::move(**read_list), std::nullopt};
  if (read_list) {
    Loaded loaded{rebuild(data_dir), std::nullopt};
    // With no vault found nothing is written, so a first start leaves no empty list behind.
    if (!loaded.registry.vaults.empty()) {
      if (auto saved = loaded.registry.save(data_dir); !saved) {
        loaded.note = fmt::format("Tovrel could not save the vault list: {}.", saved.error().message());
      }
    }
    return loaded;
  }
  const std::string reason = read_list.error().message();
  const fs::path list = registry_path(data_dir);
  fs::path aside = data_dir / fmt::format("{}.bad-{}", kFileName, now());
  const fs::path first = aside;
  // Numbers are added to the first choice, not to the last try: after "….bad-1000" come
  // "….bad-1000-2" and "….bad-1000-3".
  for (std::uint64_t n = 2; exists_here(aside); ++n) aside = fs::path(first.string() + fmt::format("-{}", n));
  std::error_code ec;
  // Must come before the save below, which writes to this same path.
  fs::rename(list, aside, ec);
  Loaded loaded{rebuild(data_dir), std::nullopt};
  const auto saved = loaded.registry.save(data_dir);
  if (!ec) {
    loaded.note = fmt::format(
        "Tovrel could not use the vault list: {}. Tovrel moved it to {} and made a new list from the vault files in "
        "{}. A vault in another folder is not in the list now: open it again with “Open vault file…”.",
        reason, aside.string(), data_dir.string());
  } else {
    loaded.note = fmt::format(
        "Tovrel could not use the vault list: {}. Tovrel could not move it aside ({}) and made a new list from the "
        "vault files in {}.",
        reason, system_text(ec), data_dir.string());
  }
  // Both branches above have set the note, so there is text to add to.
  if (!saved) *loaded.note += fmt::format(" Tovrel could not save the new list: {}.", saved.error().message());
  return loaded;
}

// The order of checks decides which error a person sees: name, duplicate name, path, listed file,
// then the limit. On success it returns the trimmed name for `add` to store.
RegistryResult<std::string> Registry::check_new(std::string_view name, const fs::path& path) const {
  auto trimmed = check_name(name);
  if (!trimmed) return trimmed;
  if (!name_is_free(*trimmed)) return error(Kind::NameTaken, *trimmed);
  if (!path.is_absolute() || !path_is_utf8(path)) return error(Kind::InvalidPath);
  if (const VaultEntry* listed = find_path(path)) return error(Kind::AlreadyListed, listed->name);
  if (vaults.size() >= kMaxVaults) return error(Kind::TooMany);
  return trimmed;
}

// Checks everything before the list is touched, so a refused vault leaves it unchanged. Returns a
// copy of the new id. The push can move the entries, so pointers from `entry_mut` or `find_path`
// end here.
RegistryResult<std::string> Registry::add(std::string_view name, const fs::path& path, std::uint64_t added_at) {
  auto trimmed = check_new(name, path);
  if (!trimmed) return trimmed;
  VaultEntry entry;
  entry.id = new_id();
  entry.name = std::move(*trimmed);
  entry.path = path;
  entry.added_at = added_at;
  vaults.push_back(std::move(entry));
  return vaults.back().id;
}

// Takes the entry off the list and hands it to the caller; the vault file itself is not touched.
RegistryResult<VaultEntry> Registry::remove(std::string_view id) {
  auto it = std::find_if(vaults.begin(), vaults.end(), [&](const VaultEntry& e) { return e.id == id; });
  if (it == vaults.end()) return error(Kind::NotFound);
  VaultEntry removed = std::move(*it);
  vaults.erase(it);
  // Keeps `last_used` from naming an entry that is gone.
  if (last_used && *last_used == id) last_used.reset();
  return removed;
}

RegistryResult<void> Registry::rename(std::string_view id, std::string_view name) {
  auto trimmed = check_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  // The vault's own entry is ignored, so "work" can become "Work". This check precedes the search
  // for the id, so an unknown id with a taken name reports NameTaken.
  if (!name_is_free(*trimmed, id)) return error(Kind::NameTaken, *trimmed);
  VaultEntry* entry = entry_mut(id);
  if (!entry) return error(Kind::NotFound);
  entry->name = std::move(*trimmed);
  return {};
}

// Changes `last_used` only once the entry is found, so an unknown id leaves both values alone. The
// change lasts only if the caller saves.
RegistryResult<void> Registry::mark_opened(std::string_view id, std::uint64_t at) {
  VaultEntry* entry = entry_mut(id);
  if (!entry) return error(Kind::NotFound);
  entry->last_opened_at = at;
  last_used = std::string(id);
  return {};
}

VaultEntry* Registry::entry_mut(std::string_view id) {
  for (VaultEntry& e : vaults) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Looks for the path as written first, which needs no disk access and also finds a vault whose
// file is absent. The second pass compares resolved paths, so a link to a listed file is
// recognised as that file.
const VaultEntry* Registry::find_path(const fs::path& path) const {
  for (const VaultEntry& e : vaults) {
    if (e.path == path) return &e;
  }
  const auto wanted = files::canonical_existing(path);
  // A path that does not resolve can match only as written, and that has been tried.
  if (!wanted) return nullptr;
  for (const VaultEntry& e : vaults) {
    const auto resolved = files::canonical_existing(e.path);
    if (resolved && *resolved == *wanted) return &e;
  }
  return nullptr;
}

bool Registry::name_is_free(std::string_view name, std::optional<std::string_view> ignore_id) const {
  const std::string wanted = text::to_lower(name);
  return std::none_of(vaults.begin(), vaults.end(), [&](const VaultEntry& e) {
    return !(ignore_id && e.id == *ignore_id) && text::to_lower(e.name) == wanted;
  });
}

// Returns the wanted name or a numbered form: with "Work" and "work 2" listed, "Work" gives "Work
// 3".
std::string Registry::free_name(std::string_view wanted) const {
  auto checked = check_name(wanted);
  const std::string base = checked ? *checked : std::string("Vault");
  if (name_is_free(base)) return base;
  for (int n = 2; n <= 101; ++n) {
    const std::string suffix = fmt::format(" {}", n);
    // Makes room for the number within the length limit. The suffix is ASCII, so its size in bytes
    // is its count of characters. Trimming avoids two spaces before the number.
    const std::string_view cut = text::trim_end_white_space(first_chars(base, kMaxNameChars - suffix.size()));
    std::string candidate = std::string(cut) + suffix;
    if (name_is_free(candidate)) return candidate;
  }
  // With the numbers 2 to 101 used up, the taken name comes back and `add` refuses it as
  // NameTaken.
  return base;
}

// Gives "work.db", then "work-2.db" and so on. It creates and reserves nothing, so two calls in a
// row return the same path unless the vault is added or its file made in between.
fs::path Registry::new_vault_path(const fs::path& data_dir, std::string_view name) const {
  const std::string base = slug(name);
  for (std::uint64_t n = 1;; ++n) {
    const fs::path candidate =
        data_dir / "vaults" / (n == 1 ? fmt::format("{}.db", base) : fmt::format("{}-{}.db", base, n));
    const bool listed =
        std::any_of(vaults.begin(), vaults.end(), [&](const VaultEntry& e) { return e.path == candidate; });
    // Both tests are needed: a listed vault's file may be absent for now, and a file on disk may
    // be in no list.
    if (!listed && !exists_here(candidate)) return candidate;
  }
}

}  // namespace tovrel::vaults

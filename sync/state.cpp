/*
 * Turns a vault's sync settings and last-seen marks into JSON text and back, and keeps that text
 * in one file per vault. Reading runs from size-bounded bytes through strict parsing and from_json
 * to is_valid. Writing checks is_valid first, then goes through to_text to write_text, which swaps
 * in a finished temporary file. from_json judges the type of each member, while is_valid judges
 * values and how fields depend on each other, so both directions enforce the same rule.
 */
#include "sync/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "sync/folder.hpp"

namespace tovrel::sync {
namespace {

using json::Json;
using json::OrderedJson;

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as below 0x80.
bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Upper case is refused, so a hash has one spelling and can be compared as plain text.
bool lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The relay client's team id: "t_" and ten of a-z and 2-7 (base32 letters). The vault's
// membership check is looser (any digit), so the state keeps the relay's own rule.
bool valid_team_id(std::string_view id) {
  // The size test runs first, which keeps begin() + 2 inside the text. "t_abcde23456" passes;
  // "t_abcde23459" fails on the 9.
  return id.size() == 12 && id.starts_with("t_") && std::all_of(id.begin() + 2, id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

bool optional_hex(const std::optional<std::string>& text) { return !text || lower_hex_64(*text); }

// Unset is fine, but a set text must have 1 to 128 ASCII bytes; an empty one is refused.
bool store_text(const std::optional<std::string>& text) {
  return !text || (!text->empty() && text->size() <= 128 && all_ascii(*text));
}

// Readers of one member; nullopt means a wrong type.
struct Fields {
  const Json& object;
  // Set by a reader that meets a wrong type and never cleared, so a caller can read many members
  // and test once at the end. A missing or null member leaves it alone.
  bool bad = false;

  // Null means the key is absent; a key holding JSON null still gives a pointer, so callers test
  // is_null() separately.
  const Json* find(const char* key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  std::optional<std::string> text(const char* key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<std::uint64_t> number(const char* key, std::uint64_t max) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    // The parser keeps 2 as unsigned, but 2.0 as a float and -1 as signed, so the latter two are
    // refused. The type test must precede get, which throws for a string.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
      bad = true;
      return std::nullopt;
    }
    return v->get<std::uint64_t>();
  }
};

// Unknown keys are ignored, so they disappear at the next write.
std::optional<SyncState> from_json(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Fields f{doc};
  if (!f.find("format") || !f.find("file_name") || !f.find("vault_id")) return std::nullopt;
  // The readers treat null like a missing member, so a null file_name would become "", which a
  // relay state accepts.
  if (f.find("format")->is_null() || f.find("file_name")->is_null() || f.find("vault_id")->is_null()) {
    return std::nullopt;
  }
  SyncState s;
  // The UINT32_MAX bound keeps the cast exact; without it 4294967298 would wrap to 2. A wrong type
  // gives 0 here and is refused through f.bad below.
  s.format = static_cast<std::uint32_t>(f.number("format", UINT32_MAX).value_or(0));
  // A missing key keeps the default, Folder, matching to_text, which writes the key for a relay
  // only. A null value is refused.
  if (const Json* t = f.find("transport")) {
    if (t->is_string() && *t == "relay") {
      s.transport = TransportKind::Relay;
    } else if (!(t->is_string() && *t == "folder")) {
      return std::nullopt;
    }
  }
  s.file_name = f.text("file_name").value_or("");
  s.vault_id = f.text("vault_id").value_or("");
  s.last_file_sha256 = f.text("last_file_sha256");
  s.last_content = f.text("last_content");
  if (auto at = f.find("last_sync_at"); at && !at->is_null()) {
    if (!at->is_number_integer()) return std::nullopt;
    // Non-negative numbers are held as unsigned, so 9223372036854775808 passes the integer test
    // but would turn negative in the signed get.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    s.last_sync_at = at->get<std::int64_t>();
  }
  if (auto p = f.text("vault_path")) s.vault_path = std::filesystem::path(*p);
  if (auto p = f.text("folder")) s.folder = std::filesystem::path(*p);
  s.relay_url = f.text("relay_url");
  s.team_id = f.text("team_id");
  s.device_id = f.number("device_id", UINT64_MAX);
  s.last_remote_version = f.number("last_remote_version", UINT64_MAX).value_or(0);
  s.last_head_sha256 = f.text("last_head_sha256");
  if (const Json* head = f.find("approved_head"); head && !head->is_null()) {
    if (!head->is_object()) return std::nullopt;
    // The nested object has its own bad flag, which f.bad below does not include, so it is tested
    // inside this block.
    Fields h{*head};
    if (!h.find("version") || !h.find("head_sha256")) return std::nullopt;
    auto version = h.number("version", UINT64_MAX);
    auto sha = h.text("head_sha256");
    if (h.bad || !version || !sha) return std::nullopt;
    s.approved_head = ApprovedHead{*version, *sha};
  }
  s.store_account = f.text("store_account");
  s.store_key = f.text("store_key");
  s.device_name = f.text("device_name");
  if (f.bad) return std::nullopt;
  return s;
}

OrderedJson nullable(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

}  // namespace

SyncState SyncState::make(std::string file_name, std::string vault_id) {
  SyncState s;
  s.file_name = std::move(file_name);
  s.vault_id = std::move(vault_id);
  return s;
}

SyncState SyncState::make_relay(std::string relay_url, std::string team_id, std::uint64_t device_id,
                                std::string vault_id) {
  SyncState s;
  s.format = kRelayStateFormat;
  s.transport = TransportKind::Relay;
  s.relay_url = std::move(relay_url);
  s.team_id = std::move(team_id);
  s.device_id = device_id;
  s.vault_id = std::move(vault_id);
  return s;
}

// A folder state may carry either format, and its relay fields are not examined. A relay state
// needs format 3, and its file name is not checked, since make_relay leaves it empty.
bool SyncState::is_valid() const {
  if (vault_id.size() != 36 || !all_ascii(vault_id)) return false;
  if (!store_text(store_account) || !store_text(store_key)) return false;
  if (!optional_hex(last_file_sha256) || !optional_hex(last_content)) return false;
  if (transport == TransportKind::Folder) {
    return (format == kFolderStateFormat || format == kRelayStateFormat) && folder::valid_file_name(file_name);
  }
  if (format != kRelayStateFormat) return false;
  if (!relay_url || relay_url->empty() || !all_ascii(*relay_url)) return false;
  if (!team_id || !valid_team_id(*team_id)) return false;
  if (!device_id || *device_id == 0) return false;
  if (!optional_hex(last_head_sha256)) return false;
  // Version and hash are set together or not at all: version 5 without a hash fails, and so does a
  // hash with version 0.
  if (last_head_sha256.has_value() != (last_remote_version != 0)) return false;
  if (approved_head) {
    // An approved head may stand only while nothing has been synced, that is, while
    // last_remote_version is 0.
    if (approved_head->version == 0 || !lower_hex_64(approved_head->head_sha256) || last_remote_version != 0) {
      return false;
    }
  }
  return true;
}

namespace state {

std::filesystem::path folder(const std::filesystem::path& data_dir) { return data_dir / "sync"; }

SyncResult<std::string> to_text(const SyncState& s) {
  // The ordered type keeps insertion order, so the order of these statements is the key order in
  // the file.
  OrderedJson doc = OrderedJson::object();
  doc["format"] = s.format;
  if (s.transport == TransportKind::Relay) doc["transport"] = "relay";
  doc["file_name"] = s.file_name;
  doc["vault_id"] = s.vault_id;
  // These three keys are written even when unset, as null; the optional ones below are left out
  // instead.
  doc["last_file_sha256"] = nullable(s.last_file_sha256);
  doc["last_content"] = nullable(s.last_content);
  doc["last_sync_at"] = s.last_sync_at ? OrderedJson(*s.last_sync_at) : OrderedJson();
  if (s.vault_path) doc["vault_path"] = s.vault_path->string();
  if (s.folder) doc["folder"] = s.folder->string();
  if (s.relay_url) doc["relay_url"] = *s.relay_url;
  if (s.team_id) doc["team_id"] = *s.team_id;
  if (s.device_id) doc["device_id"] = *s.device_id;
  if (s.last_remote_version != 0) doc["last_remote_version"] = s.last_remote_version;
  if (s.last_head_sha256) doc["last_head_sha256"] = *s.last_head_sha256;
  if (s.approved_head) {
    OrderedJson head = OrderedJson::object();
    head["version"] = s.approved_head->version;
    head["head_sha256"] = s.approved_head->head_sha256;
    doc["approved_head"] = std::move(head);
  }
  if (s.store_account) doc["store_account"] = *s.store_account;
  if (s.store_key) doc["store_key"] = *s.store_key;
  if (s.device_name) doc["device_name"] = *s.device_name;
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return fail(SyncErrorKind::State);  // a text that is not UTF-8
  }
}

SyncResult<std::optional<SyncState>> read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SyncState>();
    return fail(SyncErrorKind::Io);
  }
  std::string text;
  char buffer[8192];
  // Reads at most one byte over the limit: 65537 bytes are enough to tell an oversized file from
  // one of exactly 65536. The loop condition keeps the requested size at 1 or more, so a return of
  // 0 means end of file.
  while (text.size() <= kMaxStateBytes) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, kMaxStateBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SyncErrorKind::State);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxStateBytes) return fail(SyncErrorKind::State);
  auto doc = json::parse_strict(text);
  if (!doc) return fail(SyncErrorKind::State);
  auto parsed = from_json(*doc);
  if (!parsed || !parsed->is_valid()) return fail(SyncErrorKind::State);
  return std::optional<SyncState>(std::move(*parsed));
}

SyncStatus write(const std::filesystem::path& path, const SyncState& given) {
  SyncState s = given;
  // This must precede is_valid, which refuses an approved head beside a synced version. It works
  // on the copy, so the caller's state keeps its head.
  if (s.approved_head && (s.last_remote_version != 0 || s.last_head_sha256)) s.approved_head.reset();
  if (!s.is_valid()) return fail(SyncErrorKind::State);
  auto text = to_text(s);
  if (!text) return fail(text.error());
  return write_text(path, *text);
}

SyncStatus write_text(const std::filesystem::path& path, std::string_view text) {
  if (!path.has_parent_path()) return fail(SyncErrorKind::Io);
  const auto parent = path.parent_path();
  if (!files::ensure_private_dir(parent)) return fail(SyncErrorKind::Io);
  const std::filesystem::path temp = path.string() + ".tmp";
  // A leftover temporary must go first, because O_EXCL below fails on an existing name. ENOENT is
  // the usual case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(SyncErrorKind::Io);
  const auto failed = [&] {
    (void)::unlink(temp.c_str());  // the old file stays; a stray temporary is removed next time
    return fail(SyncErrorKind::Io);
  };
  files::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failed();
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, so the loop goes on with the rest; 0 counts as
    // failure, or it could spin forever.
    if (n <= 0) return failed();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return failed();
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed();
  // This comes after the rename, so on Io the path already holds the new text.
  if (!files::sync_dir(parent)) return fail(SyncErrorKind::Io);
  return {};
}

SyncStatus remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(SyncErrorKind::Io);
  }
  if (path.has_parent_path()) (void)files::sync_dir(path.parent_path());  // the removal itself succeeded
  return {};
}

SyncStatus ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // An existing directory is accepted as it is, with its permissions unchanged; an error from the
  // test counts as not a directory.
  if (std::filesystem::is_directory(path, ec)) return {};
  if (!files::ensure_private_dir(path)) return fail(SyncErrorKind::Io);
  return {};
}

}  // namespace state
}  // namespace tovrel::sync

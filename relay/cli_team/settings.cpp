/*
 * Reads, upgrades and replaces the saved team settings, and merges the chosen team with
 * environment variables into the settings one command runs with. No copy stays in memory between
 * calls: each operation reads the file anew, brings an old layout up to date, changes the map of
 * teams and writes the whole document back through a temporary file. Relay URLs are normalised
 * before they are compared. Plain buffers that held tokens, such as the parsed document and the
 * text to write, are wiped after use.
 */
#include "relay/cli_team/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/records_api/team.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::cli::settings {
namespace {

namespace fs = std::filesystem;

// Empty text counts as blank too, so a variable set to "" or to spaces is treated by the callers
// as not set.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

using tovrel::SecretText;
using tovrel::json::Json;
using tovrel::json::OrderedJson;

// The view points into the process environment, so it must be copied before anything changes that
// variable. Set but empty gives an empty view, not none.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The error number comes in as an argument, so it is read before the string building here can
// change errno.
CliError failed(std::string_view what, int err) {
  // The description of the error kind, without the "errno" number.
  return CliError::relay("Cannot " + std::string(what) + ": " + std::generic_category().message(err) + ".");
}

// The short words of an I/O error kind.
std::string kind_of(int err) { return std::generic_category().message(err); }

// Names only the path, so no content of the file, which may hold a token, reaches the output.
CliError not_valid(const fs::path& path) {
  return CliError::usage("The settings file " + path.string() + " is not valid.");
}

// A missing key and a wrong type both return none; only the wrong type, JSON null included, sets
// `bad`. The flag is never cleared here, so one flag can collect several calls and be tested once.
std::optional<std::string> string_of(const Json& object, std::string_view key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Only relay_url is required. A null is accepted for device_id and member_token because write_file
// writes them so; safety_verified and pin are left out when unset, so a null there refuses the
// entry.
std::optional<TeamSettings> entry_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  bool bad = false;
  TeamSettings entry;
  auto relay = string_of(value, "relay_url", bad);
  if (!relay) return std::nullopt;
  entry.relay_url = std::move(*relay);
  entry.team = string_of(value, "team", bad).value_or("");
  entry.member = string_of(value, "member", bad).value_or("");
  if (auto it = value.find("device_id"); it != value.end() && !it->is_null()) {
    // Refuses negative and fractional numbers: 3 passes, -1 and 3.0 do not.
    if (!it->is_number_unsigned()) return std::nullopt;
    entry.device_id = it->get<std::uint64_t>();
  }
  if (auto it = value.find("safety_verified"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    entry.safety_verified = it->get<bool>();
  }
  if (auto it = value.find("member_token"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    entry.member_token.emplace(it->get_ref<const std::string&>());
  }
  if (auto it = value.find("pin"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.pin = tovrel::net::pin::parse(it->get_ref<const std::string&>());
    // An unreadable pin refuses the entry. Dropping it would quietly turn a pinned relay into an
    // unpinned one.
    if (!entry.pin) return std::nullopt;
  }
  if (bad) return std::nullopt;
  return entry;
}

// The file's document; every string of it is wiped by the caller.
std::expected<FileSettings, CliError> file_of(const Json& doc, const fs::path& path) {
  if (!doc.is_object()) return std::unexpected(not_valid(path));
  FileSettings file;
  // A missing version stays empty, and migrate then treats the file as the old layout.
  if (auto it = doc.find("version"); it != doc.end()) {
    if (!it->is_number_integer()) return std::unexpected(not_valid(path));
    file.version = it->get<std::int64_t>();
    if (*file.version != 1 && *file.version != kLayoutVersion) {
      return std::unexpected(CliError::usage("The settings version is not supported."));
    }
  }
  if (auto it = doc.find("current"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(not_valid(path));
    file.current = ids::TeamId::parse(it->get_ref<const std::string&>());
    if (!file.current) return std::unexpected(not_valid(path));
  }
  if (auto it = doc.find("teams"); it != doc.end()) {
    if (!it->is_object()) return std::unexpected(not_valid(path));
    for (const auto& [key, value] : it->items()) {
      auto id = ids::TeamId::parse(key);
      auto entry = entry_of(value);
      // One bad key or entry refuses the whole file. Skipping it would lose that team for good at
      // the next save, because write_file writes only what was read.
      if (!id || !entry) return std::unexpected(not_valid(path));
      file.teams.emplace(std::move(*id), std::move(*entry));
    }
  }
  bool bad = false;
  // At the top level these two keys belong to the old layout; write_file does not write them
  // there.
  file.relay_url = string_of(doc, "relay_url", bad);
  if (auto token = string_of(doc, "member_token", bad)) {
    file.member_token.emplace(*token);
    // The SecretText holds the token by now, so the plain string can be cleared.
    tovrel::wipe(token->data(), token->size());
  }
  if (bad) return std::unexpected(not_valid(path));
  return file;
}

std::expected<fs::path, CliError> file_path() {
  auto dir = settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kFileName;
}

void warn(std::string_view text) { output::to_stderr("tovrel-team: warning: " + std::string(text) + "\n"); }

// The team the old layout's token and URL name, or none when they name none.
std::optional<std::pair<ids::TeamId, TeamSettings>> identify_old(const FileSettings& file) {
  if (!file.relay_url || !file.member_token) return std::nullopt;
  auto url = normalize_url(*file.relay_url);
  if (!url) return std::nullopt;
  const auto pin = env_pin().value_or(std::nullopt);
  TeamSettings entry{*url, "", "", std::nullopt, std::nullopt, file.member_token->clone(), pin};
  // A token that carries its team id settles the question without the network; the team and member
  // names then stay empty.
  if (auto parsed = secret::parse_token(file.member_token->view()); parsed && parsed->team) {
    return std::pair{*parsed->team, std::move(entry)};
  }
  client::Client relay(*url, file.member_token->clone(), env_secret("TOVREL_EDGE_SECRET"), pin);
  auto me = relay.call<api::MeView>(client::Method::Get, "/v1/me", std::nullopt, client::kCallLimit);
  // A failed call and a reply without a team id both end as none, and migrate then archives the
  // old file.
  if (!me || !me->team_id) return std::nullopt;
  entry.team = me->team;
  entry.member = me->member_name;
  if (me->device_id) entry.device_id = me->device_id->value;
  return std::pair{*me->team_id, std::move(entry)};
}

// Keeps an old file that names no team under the first free archive name, and starts empty.
std::expected<void, CliError> archive_old(FileSettings& file) {
  auto dir = settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = ensure_private_dir(*dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path path = *dir / kFileName;
  // Done before the link: both names share one inode, so the archive gets mode 0600 as well.
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(CliError::relay("Cannot protect the old settings file."));
  fs::path archive;
  for (std::uint64_t n = 0;; ++n) {
    archive = *dir / (n == 0 ? std::string("settings.v1.json") : "settings.v1." + std::to_string(n) + ".json");
    // A link fails when the name is taken, where a rename would overwrite an earlier archive. The
    // names tried are settings.v1.json, settings.v1.1.json, settings.v1.2.json and so on.
    if (::link(path.c_str(), archive.c_str()) == 0) break;
    if (errno != EEXIST) return std::unexpected(CliError::relay("Cannot create the old settings archive."));
  }
  // The old name goes only after the archive name exists, so the content has a name at each
  // moment.
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(CliError::relay("Cannot move the old settings file to the archive."));
  }
  file = FileSettings{kLayoutVersion, std::nullopt, {}, std::nullopt, std::nullopt};
  if (auto written = write_file(file); !written) return std::unexpected(std::move(written.error()));
  warn("The old settings could not identify a team. The original file is in " + archive.string() + ".");
  return {};
}

// Even callers that only list teams can cause a write, or a call to the relay, when the file still
// has the old layout.
std::expected<FileSettings, CliError> read_upgraded() {
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto upgraded = migrate(*file); !upgraded) return std::unexpected(std::move(upgraded.error()));
  return file;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // An IPv4 address in 127.0.0.0/8: four decimal parts of at most three digits, each <= 255.
  int parts = 0;
  // Starts at -1 because 0 is a possible first part.
  int first = -1;
  std::size_t i = 0;
  // The end position is allowed so that a trailing dot is seen: "127.0.0." comes back with i at
  // the end, finds no digits and is refused.
  while (i <= host.size()) {
    std::size_t j = i;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9') ++j;
    // The limit of three digits also keeps the value in range for stoi.
    if (j == i || j - i > 3) return false;
    const int value = std::stoi(std::string(host.substr(i, j - i)));
    if (value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool unicode_space_in(std::string_view text) {
  for (char c : text) {
    // The range from tab to carriage return covers line feed, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  }
  // The non-ASCII White_Space characters: U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                 "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (text.find(space) != std::string_view::npos) return true;
  }
  // U+2000 to U+200A differ only in their last UTF-8 byte, 0x80 to 0x8a, so they are built in a
  // loop.
  for (unsigned char last = 0x80; last <= 0x8a; ++last) {
    const char seq[] = {'\xe2', '\x80', static_cast<char>(last)};
    if (text.find(std::string_view(seq, 3)) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  a b " the first kept character is at 2 and the last at 4, so 4 - 2 + 1 = 3 characters
  // remain. The result is a view into the argument.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<fs::path, CliError> settings_dir() {
  // A blank, relative or badly encoded XDG_CONFIG_HOME is passed over without an error, and HOME
  // is tried next.
  if (auto xdg = env("XDG_CONFIG_HOME");
      xdg && !blank(*xdg) && tovrel::text::is_valid_utf8(*xdg) && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "tovrel-team";
  }
  if (auto home = env("HOME"); home && !blank(*home) && tovrel::text::is_valid_utf8(*home))
    return fs::path(*home) / ".config" / "tovrel-team";
  return std::unexpected(
      CliError::usage("Neither XDG_CONFIG_HOME nor HOME is set, so there is no place for the settings file."));
}

std::expected<void, CliError> ensure_private_dir(const fs::path& dir) {
  // Every missing folder of the path is made private as it is made.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // EEXIST is the normal result for the upper folders, and those keep the mode they had.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failed("create the settings directory", errno));
    }
  }
  // The folder may have existed with a wider mode, which mkdir leaves alone.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(failed("protect the settings directory", errno));
  return {};
}

TeamSettings TeamSettings::clone() const {
  // The values are positional and must follow the declaration order of the fields. A field added
  // to the struct has to be added here too, or clones would lose it.
  return TeamSettings{relay_url, team, member, device_id, safety_verified, clone_secret(member_token), pin};
}

// Both paths must be on one file system for the rename to work. On failure the temporary file is
// removed and the target keeps its earlier content.
std::expected<void, WriteFailure> write_private_file(const fs::path& path, const fs::path& temp,
                                                     std::string_view text) {
  // The file is private from its creation. O_EXCL makes a leftover temporary file a `create`
  // failure, so nothing else's file is reused.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteFailure::create);
  bool ok = true;
  for (std::string_view rest = text; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, otherwise the loop could run forever.
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that after a crash the name does not lead to content
  // that was never stored.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure::write);
  }
  return {};
}

std::expected<FileSettings, CliError> read_file() {
  auto path = file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  // No file means empty settings without a version; migrate then marks them current without
  // writing anything.
  if (fd < 0 && errno == ENOENT) return FileSettings{};
  if (fd < 0) {
    return std::unexpected(
        CliError::usage("Cannot read the settings file " + path->string() + ": " + kind_of(errno) + "."));
  }
  tovrel::SecretBytes text;
  char buffer[4096];
  int failure = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    text.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    // Tested after each chunk, so a huge file costs at most one buffer beyond the limit. EFBIG
    // lets it share the message of a real read error.
    if (text.size() > kMaxFileBytes) {
      failure = EFBIG;
      break;
    }
  }
  tovrel::wipe(buffer, sizeof buffer);
  struct stat st {};
  // Asks the open descriptor and not the path, so the mode belongs to the file just read even if
  // another process has replaced it.
  const bool have_mode = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (failure != 0) {
    return std::unexpected(
        CliError::usage("Cannot read the settings file " + path->string() + ": " + kind_of(failure) + "."));
  }
  auto doc = tovrel::json::parse_strict(text.view());
  if (!doc) return std::unexpected(not_valid(*path));
  auto file = file_of(*doc, *path);
  // Runs before the result is looked at, so a refused document is wiped too.
  tovrel::json::wipe_strings(*doc);
  if (!file) return file;
  // The mask 077 picks the group and other bits: 0640 leaves 040 and warns, 0600 leaves nothing.
  // It is only a warning, and the settings are still returned.
  if (file->version == kLayoutVersion && have_mode && (st.st_mode & 077) != 0) {
    warn(path->string() + " is readable by others. Run: chmod 600 " + path->string());
  }
  return file;
}

std::expected<fs::path, CliError> write_file(const FileSettings& file) {
  // Checked before any folder or file is touched, so a refused save changes nothing on disk.
  for (const auto& [id, entry] : file.teams) {
    if (entry.member_token && entry.member_token->view().starts_with(kAccessTokenPrefix)) {
      return std::unexpected(CliError::usage("Access tokens cannot be saved in settings.json."));
    }
  }
  auto dir = settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = ensure_private_dir(*dir); !made) return std::unexpected(std::move(made.error()));
  OrderedJson doc = OrderedJson::object();
  doc["version"] = kLayoutVersion;
  doc["current"] = file.current ? OrderedJson(file.current->str()) : OrderedJson(nullptr);
  OrderedJson teams = OrderedJson::object();
  for (const auto& [id, entry] : file.teams) {  // the map keeps ascending byte order
    OrderedJson one = OrderedJson::object();
    one["relay_url"] = entry.relay_url;
    one["team"] = entry.team;
    one["member"] = entry.member;
    one["device_id"] = entry.device_id ? OrderedJson(*entry.device_id) : OrderedJson(nullptr);
    // Left out when unset, because entry_of refuses a null here; the same holds for pin.
    if (entry.safety_verified) one["safety_verified"] = *entry.safety_verified;
    one["member_token"] =
        entry.member_token ? OrderedJson(std::string(entry.member_token->view())) : OrderedJson(nullptr);
    if (entry.pin) one["pin"] = entry.pin->text();
    teams[id.str()] = std::move(one);
  }
  doc["teams"] = std::move(teams);
  std::string text;
  try {
    // Throws when a string is not valid UTF-8; the document is wiped on that path as well.
    text = doc.dump(2);
  } catch (const OrderedJson::exception&) {
    tovrel::json::wipe_strings(doc);
    return std::unexpected(CliError::relay("Cannot encode the settings."));
  }
  tovrel::json::wipe_strings(doc);
  text += '\n';
  const fs::path path = *dir / kFileName;
  // The process id keeps two commands that save at the same time from sharing one temporary file.
  // Being in the same folder, it can be renamed over the target.
  const fs::path temp = *dir / ("settings.json." + std::to_string(::getpid()) + ".tmp");
  const auto written = write_private_file(path, temp, text);
  // Wiped before the outcome is tested, so a failed write leaves no token in this buffer.
  tovrel::wipe(text.data(), text.size());
  if (!written) {
    return std::unexpected(CliError::relay(written.error() == WriteFailure::create
                                               ? "Cannot create the settings file."
                                               : "Cannot write the settings file."));
  }
  return path;
}

// Does nothing on the current layout, so it can be called after each read. Otherwise the old URL
// and token either move into a team entry or go to the archive.
std::expected<void, CliError> migrate(FileSettings& file) {
  if (file.version == kLayoutVersion) return {};
  // With nothing to carry over, the version changes only in memory and no file is created.
  if (!file.relay_url && !file.member_token) {
    file.version = kLayoutVersion;
    return {};
  }
  auto identified = identify_old(file);
  if (!identified) return archive_old(file);
  file.current = identified->first;
  file.teams.insert_or_assign(identified->first, std::move(identified->second));
  file.version = kLayoutVersion;
  // The old fields are cleared so that load_for cannot take them for settings outside a team.
  file.relay_url.reset();
  file.member_token.reset();
  auto written = write_file(file);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, CliError> migrate_legacy() {
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  // Without a token nothing is upgraded, so an old file holding only a relay URL stays as it is;
  // migrate itself would archive it.
  if (file->version == kLayoutVersion || !file->member_token) return {};
  return migrate(*file);
}

std::expected<Settings, CliError> load_for(const std::optional<std::string>& team) {
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  // The argument wins over TOVREL_TEAM, and both win over the saved current team. A requested team
  // also tightens the token check below.
  const std::optional<std::string> requested = team ? team : env_text("TOVREL_TEAM");
  if (auto upgraded = migrate(*file); !upgraded) return std::unexpected(std::move(upgraded.error()));
  std::optional<ids::TeamId> id = file->current;
  if (requested) {
    id = ids::TeamId::parse(*requested);
    if (!id) return std::unexpected(CliError::usage("The team id is not valid."));
  }
  // Points into the map of `file`, which must therefore stay alive and unchanged until the result
  // is filled.
  const TeamSettings* entry = nullptr;
  if (id) {
    auto it = file->teams.find(*id);
    if (it == file->teams.end()) {
      return std::unexpected(CliError::usage("There is no settings entry for team " + id->str() + "."));
    }
    entry = &it->second;
  }
  std::optional<std::string> env_url;
  if (auto given = env_text("TOVREL_RELAY_URL")) {
    auto url = normalize_url(*given);
    if (!url) return std::unexpected(std::move(url.error()));
    env_url = std::move(*url);
  }
  auto env_token = env_secret("TOVREL_TEAM_TOKEN");
  auto given_pin = env_pin();
  if (!given_pin) return std::unexpected(std::move(given_pin.error()));
  Settings out;
  out.pin = *given_pin;
  if (entry) {
    auto saved_url = normalize_url(entry->relay_url);
    if (!saved_url) return std::unexpected(std::move(saved_url.error()));
    if (env_url && *env_url != *saved_url) {
      return std::unexpected(CliError::usage("TOVREL_RELAY_URL does not match the relay of the selected team."));
    }
    if (env_token) {
      auto parsed = secret::parse_token(env_token->view());
      if (parsed && parsed->team) {
        // Keeps a token of one team from being sent under another team's settings.
        if (*parsed->team != *id) {
          return std::unexpected(CliError::usage("TOVREL_TEAM_TOKEN does not match the selected team."));
        }
      } else if (requested) {
        return std::unexpected(CliError::usage(
            "TOVREL_TEAM_TOKEN has no team id. Remove --team and TOVREL_TEAM, or use a token with a team id."));
      }
    }
    if (*given_pin && entry->pin && **given_pin != *entry->pin) {
      return std::unexpected(CliError::usage("TOVREL_RELAY_PIN does not match the pin of the selected team."));
    }
    // The environment's pin is used first; when both exist they are equal here.
    if (!out.pin) out.pin = entry->pin;
    out.relay_url = env_url ? std::move(*env_url) : std::move(*saved_url);
    out.token = env_token ? std::move(env_token) : clone_secret(entry->member_token);
    out.team = id;
    out.device_id = entry->device_id;
    out.team_name = entry->team;
    out.member_name = entry->member;
    out.safety_verified = entry->safety_verified;
  } else {
    // With no team selected, the team, names and device stay unset, and the environment again goes
    // before the file.
    if (env_url) {
      out.relay_url = std::move(env_url);
    } else if (file->relay_url) {
      auto url = normalize_url(*file->relay_url);
      if (!url) return std::unexpected(std::move(url.error()));
      out.relay_url = std::move(*url);
    }
    out.token = env_token ? std::move(env_token) : clone_secret(file->member_token);
  }
  out.agent_token = env_secret("TOVREL_TOKEN");
  out.edge_secret = env_secret("TOVREL_EDGE_SECRET");
  // What this invocation prints masks the secrets it holds, matched as their values.
  for (const auto* held : {&out.token, &out.agent_token, &out.edge_secret}) {
    if (*held) output::hold_secret(**held);
  }
  return out;
}

std::expected<fs::path, CliError> save_team(const ids::TeamId& team, const TeamSettings& entry, bool make_current) {
  // Only a check: the entry is saved as it was spelled, and load_for normalises it when it is
  // used.
  if (auto url = normalize_url(entry.relay_url); !url) return std::unexpected(std::move(url.error()));
  auto file = read_upgraded();
  if (!file) return std::unexpected(std::move(file.error()));
  file->teams.insert_or_assign(team, entry.clone());
  // The saved team also becomes current when there is none, or when the current id has no entry,
  // which load_for would refuse.
  if (make_current || !file->current || !file->teams.contains(*file->current)) file->current = team;
  return write_file(*file);
}

std::expected<void, CliError> set_current(std::string_view team) {
  auto file = read_upgraded();
  if (!file) return std::unexpected(std::move(file.error()));
  auto id = ids::TeamId::parse(team);
  // A malformed id and an unknown one get the same answer.
  if (!id || !file->teams.contains(*id)) {
    return std::unexpected(CliError::usage("There is no settings entry for team " + std::string(team) + "."));
  }
  file->current = *id;
  auto written = write_file(*file);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, CliError> remove_team(const ids::TeamId& team) {
  auto file = read_upgraded();
  if (!file) return std::unexpected(std::move(file.error()));
  file->teams.erase(team);
  if (file->current == team) {
    file->current.reset();
    // The map is ordered by id, so the lowest remaining one takes over: removing the current
    // t_cccccccccc from a, b and c of that form selects the a team.
    if (!file->teams.empty()) file->current = file->teams.begin()->first;
  }
  auto written = write_file(*file);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<SavedTeams, CliError> saved_teams() {
  auto file = read_upgraded();
  if (!file) return std::unexpected(std::move(file.error()));
  SavedTeams out;
  // Moving the entries empties the local copy only; the ids come out in ascending order.
  for (auto& [id, entry] : file->teams) out.teams.emplace_back(id, std::move(entry));
  out.current = file->current;
  return out;
}

std::expected<std::vector<std::pair<ids::TeamId, TeamSettings>>, CliError> list() {
  auto saved = saved_teams();
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(saved->teams);
}

std::expected<bool, CliError> contains_team(std::string_view team) {
  auto file = read_upgraded();
  if (!file) return std::unexpected(std::move(file.error()));
  auto id = ids::TeamId::parse(team);
  // A malformed id is simply not contained; an error means the settings could not be read or
  // upgraded.
  return id && file->teams.contains(*id);
}

std::expected<std::string, CliError> normalize_url(std::string_view text) {
  std::string_view url = trim(text);
  while (url.ends_with('/')) url.remove_suffix(1);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(CliError::usage("The relay URL must start with https:// (or http://127.0.0.1)."));
  }
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view authority = url.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos || unicode_space_in(authority)) {
    return std::unexpected(
        CliError::usage("The relay URL must be an origin: scheme, host, and an optional port, with no path."));
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  // In "[::1]:8080" the first colon lies inside the address, so the host is cut at the bracket:
  // ']' is at 4, and three characters from 1 give "::1".
  if (authority.starts_with('[')) host = authority.substr(1, authority.find(']') - 1);
  if (scheme == "http") {
    if (!loopback_host(host)) {
      return std::unexpected(
          CliError::usage("Plain http:// is allowed only for 127.0.0.1 or localhost. Use https://."));
    }
  } else if (scheme != "https") {
    return std::unexpected(CliError::usage("The relay URL must start with https://."));
  }
  return std::string(url);
}

std::optional<SecretText> clone_secret(const std::optional<SecretText>& text) {
  if (!text) return std::nullopt;
  return text->clone();
}

// Three outcomes: unset gives an empty optional, a valid pin gives its value, and bad text is an
// error, so a mistyped pin is not taken for none.
std::expected<std::optional<tovrel::net::pin::Pin>, CliError> env_pin() {
  auto text = env_text("TOVREL_RELAY_PIN");
  if (!text) return std::nullopt;
  auto pin = tovrel::net::pin::parse(*text);
  if (!pin) return std::unexpected(CliError::usage("TOVREL_RELAY_PIN is not a valid pin."));
  return pin;
}

std::optional<SecretText> env_secret(const char* name) {
  auto value = env(name);
  // Unset, blank and badly encoded values all give none, as in env_text. A value that passes is
  // kept as it is, without trimming.
  if (!value || blank(*value) || !tovrel::text::is_valid_utf8(*value)) return std::nullopt;
  return SecretText(*value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env(name);
  if (!value || blank(*value) || !tovrel::text::is_valid_utf8(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace tovrel_relay::cli::settings

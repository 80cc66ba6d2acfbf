/*
 * Reads the JSON identity of an unsafe browser instance, judges it, words it for people and writes
 * it back as JSON. Reading checks the shape only: neither read nor from_json calls valid, so a
 * caller must do so before relying on the fields. valid bounds each text and refuses hidden
 * characters, which keeps description from showing a disguised name or folder.
 */
#include "browser/instance_identity.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "browser/hidden_text.hpp"

namespace tovrel::browser::trust {
namespace {

// The limits count bytes of UTF-8, not characters.
constexpr std::size_t kMaxBundleIdBytes = 128;
constexpr std::size_t kMaxTeamIdBytes = 32;
constexpr std::size_t kMaxProfileDirBytes = 700;
constexpr std::size_t kMaxSwitches = 16;
constexpr std::size_t kMaxSwitchBytes = 80;

// A new field has to be added here, in from_json and in to_json together.
constexpr std::array<std::string_view, 5> kMembers = {"bundle_id", "team_id", "profile_dir", "debugging",
                                                      "unsafe_switches"};

bool text_ok(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && !wire::has_hidden_text(text);
}

// Walks the pieces between slashes: "/a/../b" gives "", "a" and then "..", which is refused. Empty
// pieces pass, so a doubled or trailing "/" is accepted, and so is a name such as "...".
bool profile_dir_ok(std::string_view dir) {
  if (!text_ok(dir, kMaxProfileDirBytes) || !dir.starts_with('/')) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = dir.find('/', start);
    const std::string_view part = dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A port from 1 to 65535 in its canonical decimal text: no sign, no leading zero.
bool is_port_text(std::string_view text) {
  // At most five digits keep the sum below 100000, so it cannot overflow. "0" falls to the
  // leading-zero rule, and "65536" only to the last comparison.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

bool switch_ok(std::string_view name) {
  // Names come without their dashes: "remote-debugging-port" passes by its prefix,
  // "--remote-debugging-port" does not.
  return text_ok(name, kMaxSwitchBytes) &&
         (name.starts_with("remote-debugging") || name == "load-extension" || name == "disable-extensions-except");
}

// Gives a view of a literal or of the argument itself, so the result must not outlive the id
// passed in.
std::string_view browser_name(std::string_view bundle_id) {
  if (bundle_id == "com.google.Chrome") return "Google Chrome";
  if (bundle_id == "net.imput.helium") return "Helium";
  return bundle_id;
}

// The last two "/"-separated pieces of the path.
std::string_view folder_tail(std::string_view dir) {
  // "/home/o/.config/google-chrome" gives ".config/google-chrome", and "/data", whose only slash
  // is the first character, gives "data".
  const std::size_t last = dir.rfind('/');
  if (last == std::string_view::npos || last == 0) return dir.substr(last == 0 ? 1 : 0);
  const std::size_t before = dir.rfind('/', last - 1);
  return before == std::string_view::npos ? dir : dir.substr(before + 1);
}

}  // namespace

bool InstanceIdentity::valid() const {
  if (!text_ok(bundle_id, kMaxBundleIdBytes) || !text_ok(team_id, kMaxTeamIdBytes) || !profile_dir_ok(profile_dir))
    return false;
  if (debugging != "none" && debugging != "pipe" && !is_port_text(debugging)) return false;
  // At least one switch is required: an identity with an empty list names nothing unsafe and is
  // invalid.
  return !unsafe_switches.empty() && unsafe_switches.size() <= kMaxSwitches &&
         std::all_of(unsafe_switches.begin(), unsafe_switches.end(), [](const std::string& s) { return switch_ok(s); });
}

// Meant for a valid identity, since any other `debugging` text is shown as a port. Port 9222 in
// the folder above reads "Google Chrome instance (data folder …/.config/google-chrome, remote
// debugging on port 9222) — all its profiles".
std::string InstanceIdentity::description() const {
  std::string transport;
  if (debugging == "pipe") transport = "remote debugging via pipe";
  else if (debugging == "none") transport = "unsafe extension switches";
  else transport = "remote debugging on port " + debugging;
  return fmt::format("{} instance (data folder \u2026/{}, {}) \u2014 all its profiles", browser_name(bundle_id),
                     folder_tail(profile_dir), transport);
}

Result<InstanceIdentity> InstanceIdentity::from_json(const json::Json& value) {
  if (!value.is_object()) return fail("invalid_input", "The browser instance identity must be a JSON object.");
  json::RecordReader reader(value, "instance identity", std::span<const std::string_view>(kMembers), "invalid_input",
                            json::RecordReader::Listed::must_be_present);
  InstanceIdentity out;
  out.bundle_id = reader.text("bundle_id");
  out.team_id = reader.text("team_id");
  out.profile_dir = reader.text("profile_dir");
  out.debugging = reader.text("debugging");
  out.unsafe_switches = reader.texts("unsafe_switches");
  // Problems met by the reads above are reported here, so `out` may be handed on only after finish
  // succeeds.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return out;
}

Result<InstanceIdentity> InstanceIdentity::read(std::string_view text) {
  auto value = json::parse_strict(text);
  // The parser's own error is replaced by a fixed message.
  if (!value) return fail("invalid_input", "The browser instance identity is not valid JSON.");
  return from_json(*value);
}

// Insertion order fixes the order of the members, so equal identities give equal text.
json::OrderedJson InstanceIdentity::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["bundle_id"] = bundle_id;
  out["team_id"] = team_id;
  out["profile_dir"] = profile_dir;
  out["debugging"] = debugging;
  out["unsafe_switches"] = unsafe_switches;
  return out;
}

std::string InstanceIdentity::write() const { return json::dump_line(to_json()); }

}  // namespace tovrel::browser::trust

/*
 * Reads a browser's command line from /proc, finds the switches that let other programs drive it,
 * and writes an identity text for that browser instance. process_arguments() splits the raw bytes,
 * unsafe_switch() searches the result, and instance_identity() combines the identity switches, the
 * profile folder and the unsafe names into one JSON text. The search for unsafe names is lenient,
 * so odd spellings are still found; the reading of identity switches is strict and refuses what
 * could be read in two ways. Nothing is kept between calls.
 */
#include "programs/browser_identity.hpp"

#include <array>
#include <climits>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::browser::guard {
namespace {

namespace fs = std::filesystem;

constexpr std::array<KnownBrowser, 2> kKnownBrowsers = {{
    {"com.google.Chrome", "EQHXZ8M8AV", "/opt/google/chrome/chrome", "google-chrome"},
    {"org.chromium.Chromium", "DEBIAN", "/usr/lib/chromium/chromium", "chromium"},
}};
constexpr std::array<std::string_view, 2> kUnsafeSwitches = {"load-extension", "disable-extensions-except"};
// Matched as a prefix, so it covers the port and pipe switches and others that begin alike.
constexpr std::string_view kUnsafePrefix = "remote-debugging";
// The values of these matter to the identity; other unsafe switches enter it by name only.
constexpr std::array<std::string_view, 3> kIdentitySwitches = {"user-data-dir", "remote-debugging-port",
                                                               "remote-debugging-pipe"};
constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// The result is a view into `text` and must not outlive it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// Changes ASCII letters only and does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Accepts blanks around the argument, any number of dashes and any case: "
// ---Remote-Debugging-Port=9222" gives "remote-debugging-port". Dashes alone give an empty name,
// which matches nothing.
std::optional<std::string> switch_name(const std::string& argument) {
  std::string_view text = trim(argument);
  if (!text.starts_with('-')) return std::nullopt;
  text.remove_prefix(text.find_first_not_of('-') == std::string_view::npos ? text.size() : text.find_first_not_of('-'));
  return lower(text.substr(0, text.find('=')));
}

bool unsafe_name(std::string_view name) {
  for (const auto s : kUnsafeSwitches) {
    if (name == s) return true;
  }
  return name.starts_with(kUnsafePrefix);
}

bool identity_name(std::string_view name) {
  for (const auto s : kIdentitySwitches) {
    if (name == s) return true;
  }
  return false;
}

// A port in its plain form: 1 to 65,535, no sign, no leading zero.
bool plain_port(std::string_view text) {
  // At most five digits keep the value below 100,000, so the sum cannot overflow. "09222" is
  // refused here, "65536" only by the last comparison.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::span<const KnownBrowser> known_browsers() { return kKnownBrowsers; }

// Each argument must end with a zero byte: "a\0b\0" gives two arguments, while "a\0b" is refused.
Checked<std::vector<std::string>> parse_process_arguments(std::string_view bytes) {
  if (bytes.empty()) return refuse("malformed arguments");
  // Only this part is searched, but the loop runs to the end of `bytes`. Longer input therefore
  // finds no terminator and is refused, not silently cut.
  const std::string_view readable = bytes.substr(0, std::min(bytes.size(), kMaxArgumentBytes));
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (arguments.size() == kMaxArgumentCount) return refuse("malformed arguments");
    const auto end = readable.find('\0', at);
    if (end == std::string_view::npos) return refuse("malformed or long arguments");
    const std::string_view argument = readable.substr(at, end - at);
    if (!text::is_valid_utf8(argument)) return refuse("malformed or long arguments");
    arguments.emplace_back(argument);
    at = end + 1;
  }
  if (arguments.front().empty()) return refuse("malformed or long arguments");
  return arguments;
}

Checked<std::vector<std::string>> process_arguments(pid_t pid) {
  auto bytes = files::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline", kMaxArgumentBuffer, false);
  // The file is empty for a zombie or a kernel thread, for example.
  if (!bytes || bytes->empty()) return refuse("no arguments of the browser");
  return parse_process_arguments(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Gives the first match in lower case. It does not stop at "--", unlike
// effective_identity_switches(), so later arguments count too.
std::optional<std::string> unsafe_switch(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    const auto name = switch_name(argument);
    if (name && unsafe_name(*name)) return name;
  }
  return std::nullopt;
}

Checked<std::map<std::string, std::string>> effective_identity_switches(std::span<const std::string> arguments) {
  // The first argument is skipped as the program name below; if it starts with a dash it might be
  // a switch, so the list is refused.
  if (arguments.empty() || arguments.front().empty() || arguments.front().starts_with('-')) {
    return refuse("ambiguous executable argument");
  }
  std::map<std::string, std::string> found;
  for (const auto& argument : arguments.subspan(1)) {
    const std::string_view text = trim(argument);
    if (text == "--") break;
    if (!text.starts_with('-')) continue;
    const std::size_t dashes = text.find_first_not_of('-') == std::string_view::npos ? text.size() : text.find_first_not_of('-');
    const std::string_view rest = text.substr(dashes);
    const auto equals = rest.find('=');
    const std::string_view name = rest.substr(0, equals);
    if (!identity_name(lower(name))) continue;
    // The lower-case test before found the name, and now the exact spelling is required.
    // "--User-Data-Dir=/x" and "---user-data-dir=/x" are refused, "-user-data-dir=/x" is accepted.
    if (!identity_name(name) || dashes > 2) return refuse("ambiguous identity switch");
    std::string value;
    if (name == "remote-debugging-pipe") {
      // The pipe switch may stand without a value, which is then kept as empty.
      if (equals != std::string_view::npos) value = std::string(rest.substr(equals + 1));
    } else {
      // Refuses both "--user-data-dir" with the folder as a separate argument and
      // "--user-data-dir=" with nothing after it.
      if (equals == std::string_view::npos || equals + 1 == rest.size()) {
        return refuse("identity switch requires an equals value");
      }
      value = std::string(rest.substr(equals + 1));
    }
    const auto [slot, fresh] = found.emplace(std::string(name), value);
    // The same switch twice with one value is harmless. With two values the result would depend on
    // which one the browser takes.
    if (!fresh && slot->second != value) return refuse("conflicting identity switches");
  }
  return found;
}

std::optional<std::string> browser_working_directory(pid_t pid) {
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
  const std::string& text_cwd = cwd.native();
  // A path of 1,024 bytes or more counts as unknown and is not shortened.
  if (ec || text_cwd.empty() || text_cwd.size() >= 1024 || !text::is_valid_utf8(text_cwd)) return std::nullopt;
  return text_cwd;
}

Checked<std::string> instance_identity(std::span<const std::string> arguments, const KnownBrowser& browser,
                                       const std::optional<std::string>& cwd, const std::optional<fs::path>& home) {
  auto switches = effective_identity_switches(arguments);
  if (!switches) return std::unexpected(std::move(switches.error()));
  if (browser.profile_root.empty()) return refuse("unknown profile root");
  std::string folder;
  if (const auto given = switches->find("user-data-dir"); given != switches->end()) {
    folder = given->second;
  } else if (home) {
    folder = (*home / ".config" / browser.profile_root).string();
  } else {
    return refuse("profile cannot be canonicalized");
  }
  // With the home /home/u, "~/data" becomes /home/u/data. "~name/data" is not expanded and is
  // handled as a relative path next.
  if (folder.starts_with('~') && home && (folder.size() == 1 || folder[1] == '/')) folder = home->string() + folder.substr(1);
  if (!folder.starts_with('/')) {
    // A relative folder is meant from the browser's directory, not from this process's own.
    if (!cwd || !cwd->starts_with('/')) return refuse("relative data folder without browser cwd");
    folder = (fs::path(*cwd) / folder).string();
  }
  // The identity takes the canonical path, not the spelling from the command line.
  const auto canonical = files::canonical_existing(folder);
  if (!canonical || canonical->native().size() > kMaxProfileBytes || !text::is_valid_utf8(canonical->native())) {
    return refuse("profile cannot be canonicalized");
  }
  json::Json unsafe = json::Json::array();
  for (const auto& argument : arguments) {
    // Arguments are passed one at a time because unsafe_switch() stops at its first match. The
    // list keeps their order and repeats.
    const auto name = unsafe_switch(std::span<const std::string>(&argument, 1));
    if (name) unsafe.push_back(*name);
  }
  if (unsafe.size() > kMaxUnsafeSwitches) return refuse("too many switches");
  const bool pipe = switches->contains("remote-debugging-pipe");
  const auto port = switches->find("remote-debugging-port");
  std::string debugging = "none";
  // Pipe and port together are refused, so "debugging" names one transport: "none", "pipe" or the
  // port, such as "9222".
  if (pipe && port != switches->end()) return refuse("ambiguous debugging transport");
  if (pipe) debugging = "pipe";
  if (port != switches->end()) {
    // Port 0 is refused as well, since it does not tell which port is in use.
    if (!plain_port(port->second)) return refuse("dynamic or invalid debugging port");
    debugging = port->second;
  }
  // Keys sorted (a std::map underneath) and every "/" escaped: the document is compared
  // byte for byte, so it is always written the one way.
  const json::Json document{{"bundle_id", browser.identifier}, {"team_id", browser.team},
                            {"profile_dir", canonical->string()}, {"debugging", debugging},
                            {"unsafe_switches", unsafe}};
  std::string text;
  for (const char c : document.dump()) {
    // In the dumped JSON a slash can occur only inside a string, where "\/" is a valid escape, so
    // the text still parses to the same values.
    if (c == '/') text.push_back('\\');
    text.push_back(c);
  }
  // Measured after escaping, so each slash counts as two bytes.
  if (text.size() > kMaxIdentityBytes) return refuse("identity too long");
  return text;
}

}  // namespace tovrel::browser::guard

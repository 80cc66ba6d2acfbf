/*
 * Examines a node's data directory and the machine around it, and reports the findings as text or
 * JSON. `command` finds the directory, has `collect` build the report with the real system probe,
 * prints it and turns `ok` into the exit code. `collect` first gathers what several checks share
 * (the settings, the state of a running node and one reading of Tailscale) and then hands these to
 * small functions that each return one `Check`. Only a failed check makes the report not ok;
 * warnings and skipped checks leave it ok.
 */
#include "node/commands/doctor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/text.hpp"
#include "node/commands/config.hpp"
#include "node/commands/control.hpp"
#include "node/commands/keys.hpp"
#include "node/commands/serve.hpp"
#include "node/funnel/funnel.hpp"

namespace tovrel_relay::node::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Clock skew limits in seconds: 59 passes, 60 to 239 warns, and 240 or more fails.
constexpr std::uint64_t kClockWarn = 60;
constexpr std::uint64_t kClockFail = 240;
constexpr std::string_view kTeamHostPrefix = "tovrel-team-host";

// The words used in the JSON report. The switch has no default case, so compilers that check enum
// switches can point out a new status; the last return covers values outside the enum.
std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass:
      return "pass";
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::fail:
      return "fail";
    case CheckStatus::skip:
      return "skip";
  }
  return "skip";
}

// Each tag is four characters wide, so that the text lines up after the closing bracket.
std::string_view status_tag(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass:
      return "ok  ";
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::fail:
      return "FAIL";
    case CheckStatus::skip:
      return "skip";
  }
  return "skip";
}

// What Tailscale says about this machine, read once for the checks.
struct TailscaleFacts {
  bool installed = false;
  bool connected = false;
  // Filled only when Tailscale is installed but not connected.
  std::string reason;
  std::optional<tovrel::net::IpAddr> ipv4;
  bool on_interface = false;
};

// Asks Tailscale a single time, so that the checks judge the same answer. When the command gives
// no result, the defaults stay in place and the machine counts as having no Tailscale.
TailscaleFacts tailscale_facts(const status::Probe& probe) {
  TailscaleFacts facts;
  const auto out = probe.tailscale()->run({"status", "--json"});
  if (!out) return facts;
  facts.installed = true;
  const auto self = tovrel::net::tailnet::parse_status(out->stdout_text);
  facts.connected = self.running;
  if (!facts.connected) {
    // The same output is parsed a second time because the funnel parser can supply the text of why
    // Tailscale is down. Any other outcome of that parse falls back to "not running".
    const auto parsed = tovrel::node::funnel::parse_status(out->stdout_text);
    const auto* down = std::get_if<tovrel::node::funnel::Down>(&parsed);
    facts.reason = down != nullptr ? printable(down->text, kArgumentShown) : "not running";
  }
  facts.ipv4 = self.ipv4();
  if (facts.ipv4) facts.on_interface = !tovrel::net::tailnet::assigned({*facts.ipv4}).empty();
  return facts;
}

// Team host units whose first ExecStart line runs the old separate program "tovrel-team".
std::vector<std::string> old_host_units(const status::Probe& probe) {
  std::vector<std::string> names;
  const auto dir = probe.unit_dir();
  // Without a unit directory the list is empty, which `collect` reports as a pass.
  if (!dir) return names;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable directory from throwing; the loop ends
  // with the names found so far.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The name can end up in the JSON report, and the JSON library throws on text that is not
    // valid UTF-8.
    const std::string name = tovrel::text::to_valid_utf8(it->path().filename().string());
    if (!name.starts_with(kTeamHostPrefix) || !name.ends_with(".service")) continue;
    std::ifstream in(it->path());
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("ExecStart=")) continue;
      // 10 is the length of "ExecStart=". From "ExecStart=/usr/bin/tovrel-team host" this leaves
      // "/usr/bin/tovrel-team", of which only the file name is compared. A line that runs "tovrel
      // team host" gives "tovrel" and does not match.
      std::string_view rest = tovrel::text::trim_white_space(std::string_view(line).substr(10));
      const auto program = rest.substr(0, rest.find_first_of(" \t\r"));
      if (fs::path(program).filename() == "tovrel-team") names.push_back(printable(name, kArgumentShown));
      // The first ExecStart line decides, whether it matched or not.
      break;
    }
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// `Check` holds the id as a view, so it must outlive the report; the callers pass string literals.
Check check(std::string_view id, CheckStatus status, std::string detail, std::optional<std::string> hint = {}) {
  return Check{id, status, std::move(detail), std::move(hint)};
}

Check tailscale_address(const TailscaleFacts& ts, config::Route route) {
  if (!ts.ipv4) {
    // While Tailscale is disconnected a missing address is only a consequence, so it is skipped
    // and the connection check carries the failure.
    return check("tailscale_address", ts.connected ? CheckStatus::fail : CheckStatus::skip,
                 "No Tailscale IPv4 address.");
  }
  const auto text = ts.ipv4->text();
  if (ts.on_interface)
    return check("tailscale_address", CheckStatus::pass, text + " is on an interface of this machine.");
  // Only this route works without the address on a local interface, as Tailscale Serve takes the
  // connections. For any other route the same finding is a failure.
  if (route == config::Route::serve_tcp) {
    return check("tailscale_address", CheckStatus::pass, text + " (through Tailscale Serve; no interface has it).");
  }
  return check("tailscale_address", CheckStatus::fail,
               fmt::format("No interface of this machine has {} (userspace networking?).", text),
               fmt::format("{} up --route serve-tcp", kProgram));
}

Check origin_check(const TailscaleFacts& ts, const config::NodeSettings& settings) {
  if (!ts.ipv4) {
    if (settings.last_origin) {
      return check("origin", CheckStatus::skip,
                   fmt::format("The last origin is {}; Tailscale gives no address now.", *settings.last_origin));
    }
    return check("origin", CheckStatus::skip, "The node has not started yet.");
  }
  const auto current = fmt::format("https://{}:{}", ts.ipv4->text(), settings.port);
  if (!settings.last_origin) return check("origin", CheckStatus::skip, "The node has not started yet.");
  if (*settings.last_origin == current)
    return check("origin", CheckStatus::pass, "The node origin is " + current + ".");
  return check("origin", CheckStatus::warn,
               fmt::format("The node origin changed from {} to {}: paired devices cannot reach it.",
                           *settings.last_origin, current),
               fmt::format("Restart the node, then pair every device again: {} pair", kProgram));
}

Check port_check(const TailscaleFacts& ts, const config::NodeSettings& settings,
                 const std::optional<serve::ServeState>& state, const status::Probe& probe) {
  const auto port = settings.port;
  // A running node holds its own port, and a trial bind would report it as taken. If the
  // configured port differs from the one in the state, this does not apply and the new port is
  // tried below.
  if (state && state->port == port && !state->bound.empty()) {
    return check("port", CheckStatus::pass,
                 fmt::format("Port {} is the node's ({}).", port, fmt::join(state->bound, ", ")));
  }
  std::optional<tovrel::net::IpAddr> address;
  if (settings.route == config::Route::serve_tcp) {
    // With this route the port is tried on loopback, whatever address Tailscale gives.
    address = tovrel::net::IpAddr::v4({127, 0, 0, 1});
  } else if (ts.ipv4 && ts.on_interface) {
    // An address that no interface has is left out, because binding to it would fail even with the
    // port free.
    address = ts.ipv4;
  }
  if (!address) return check("port", CheckStatus::skip, "No tailnet address to check the port on.");
  // The probe returns the reason for a refusal, so an empty result means that the bind worked.
  const auto refused = probe.bind(*address, port);
  if (!refused) return check("port", CheckStatus::pass, fmt::format("Port {} is free on {}.", port, address->text()));
  const auto owner = probe.port_owner(port);
  return check(
      "port", CheckStatus::fail,
      fmt::format("Port {} on {} is taken{} ({}).", port, address->text(), owner ? " by " + *owner : "", *refused),
      fmt::format("Stop that program, or choose another port before the first pairing: {} up --port N", kProgram));
}

Check data_dir_check(const fs::path& dir) {
  const std::string shown = dir.string();
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link to a directory is reported as not a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return check("data_dir", CheckStatus::warn, shown + " does not exist yet.", fmt::format("{} up", kProgram));
  }
  if (!S_ISDIR(st.st_mode)) return check("data_dir", CheckStatus::fail, shown + " is not a directory.");
  const auto mode = st.st_mode & 0777;
  // The mode must match exactly: 0755 fails for being too open, and 0500 fails as well.
  if (mode == 0700) return check("data_dir", CheckStatus::pass, shown + " has mode 0700.");
  return check("data_dir", CheckStatus::fail, fmt::format("{} has mode {:o}, not 0700.", shown, mode),
               "chmod 700 " + shown);
}

Check key_check(const fs::path& dir, const std::optional<serve::ServeState>& state, const status::Probe& probe) {
  // A running node has recorded where its key came from, so the files on disk are not examined.
  if (state) {
    return check("key", CheckStatus::pass, fmt::format("The running node took its key from a {}.", state->key_source));
  }
  const auto found = keys::source_for(dir, probe.credentials_dir());
  const std::string shown = found.path.string();
  struct stat st {};
  // `stat` follows links, so the permission test at the end sees the mode of the file that holds
  // the key.
  if (::stat(found.path.c_str(), &st) != 0)
    return check("key", CheckStatus::warn, "No key yet: the first start makes it.");
  switch (found.source) {
    case keys::Source::credential:
      return check("key", CheckStatus::pass, "The key is a systemd credential.");
    case keys::Source::encrypted: {
      const auto plain = dir / keys::kKeyFile;
      struct stat beside {};
      // `lstat` makes even a dangling link under the plain key's name count as left over.
      if (::lstat(plain.c_str(), &beside) == 0) {
        return check(
            "key", CheckStatus::warn,
            fmt::format("The key is the encrypted credential {}, and a plain key file is left beside it.", shown),
            fmt::format("Check that the node runs (`{} status`), then remove {}", kProgram, plain.string()));
      }
      return check("key", CheckStatus::pass,
                   fmt::format("The key is the encrypted credential {}; systemd gives it to the service only.", shown));
    }
    case keys::Source::file:
      break;
  }
  // Any permission bit for group or others fails: 0640 leaves 0040 under the mask, while 0600
  // leaves nothing.
  if ((st.st_mode & 0077) != 0) {
    return check("key", CheckStatus::fail, fmt::format("Other users can read the key file {}.", shown),
                 "chmod 600 " + shown);
  }
  return check("key", CheckStatus::pass, fmt::format("The key is the file {} (mode 0600).", shown));
}

Check service_check(const status::Probe& probe) {
  const auto service = status::service_status(probe);
  if (!service.installed) {
    return check("service", CheckStatus::warn, service.unit + " is not installed.", fmt::format("{} up", kProgram));
  }
  // An empty optional equals neither word, so a state that could not be read becomes a warning and
  // is shown as "unknown".
  if (service.enabled == "enabled" && service.active == "active") {
    return check("service", CheckStatus::pass, service.unit + " is enabled and active.");
  }
  return check("service", CheckStatus::warn,
               fmt::format("{} is {}, {}.", service.unit, service.enabled.value_or("unknown"),
                           service.active.value_or("unknown")),
               "systemctl --user enable --now " + service.unit);
}

Check linger_check(const status::Probe& probe) {
  switch (probe.linger()) {
    case status::Linger::yes:
      return check("linger", CheckStatus::pass, "Linger is on: the node starts at boot without a login.");
    case status::Linger::no:
      return check("linger", CheckStatus::warn, "Linger is off: the node runs only while you are logged in.",
                   "sudo loginctl enable-linger $USER");
    case status::Linger::unknown:
      break;
  }
  return check("linger", CheckStatus::skip, "loginctl cannot say.");
}

Check clock_check(const fs::path& dir, const config::NodeSettings& settings, const status::Probe& probe) {
  // Comes before anything else so that no request is made when there is no gateway.
  if (!settings.push_gateway) return check("clock", CheckStatus::skip, "Push is off: no gateway to compare with.");
  // A folder with no node in it (a `doctor` without the node's --data-dir) asks nobody on the internet.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return check("clock", CheckStatus::skip,
                 fmt::format("No node in {}: the push gateway was not asked. Give the node's --data-dir.",
                             dir.string()));
  }
  const auto theirs = probe.gateway_date(*settings.push_gateway);
  if (!theirs) {
    return check("clock", CheckStatus::warn, fmt::format("The push gateway {} gave no date.", *settings.push_gateway));
  }
  const auto ours = probe.now();
  // Subtracts the smaller time from the larger, so the result cannot fall below zero whichever
  // clock is ahead. With 1000 here and 1090 at the gateway the skew is 90 s, a warning.
  const auto skew = ours > *theirs ? ours - *theirs : *theirs - ours;
  if (skew < kClockWarn) {
    return check("clock", CheckStatus::pass,
                 fmt::format("The clock is within {} s of the push gateway's.", kClockWarn));
  }
  if (skew < kClockFail) {
    return check("clock", CheckStatus::warn, fmt::format("The clock is {} s off.", skew), "timedatectl set-ntp true");
  }
  return check("clock", CheckStatus::fail,
               fmt::format("The clock is {} s off the push gateway's: pushes are refused.", skew),
               "timedatectl set-ntp true");
}

Check coding_agents_check() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return check("coding_agents", CheckStatus::skip, "No home directory to check.");
  // The first folder found ends the search with a single warning. Only the folder's presence is
  // tested, not whether an agent is running.
  for (const char* folder : {".claude", ".codex", ".cursor", ".config/opencode"}) {
    std::error_code ec;
    if (fs::is_directory(fs::path(home) / folder, ec)) {
      return check("coding_agents", CheckStatus::warn,
                   "Coding agents run as this user; they can reach the node's operator socket and key. Run the node as "
                   "its own user.");
    }
  }
  return check("coding_agents", CheckStatus::pass, "No known coding-agent config folders in this user's home.");
}

}  // namespace

// Returns an error instead of a report when the settings, or the state of a running node, cannot
// be loaded. Findings about the machine do not stop it; they become checks.
CliResult<Report> collect(const fs::path& data_dir, const status::Probe& probe) {
  auto settings = config::NodeSettings::load(data_dir);
  if (!settings) return std::unexpected(settings.error());
  std::optional<serve::ServeState> state;
  // The state file is read only while a node runs, so one left by a stopped node cannot influence
  // the port and key checks. A running node without the file also leaves `state` empty.
  if (probe.running(data_dir)) {
    auto loaded = serve::ServeState::load(data_dir);
    if (!loaded) return std::unexpected(loaded.error());
    state = std::move(*loaded);
  }
  const auto ts = tailscale_facts(probe);
  Report report;
  // The order of these calls is the order of the report in both output forms.
  auto& c = report.checks;
  if (ts.installed) {
    c.push_back(check("tailscale_installed", CheckStatus::pass, "Tailscale is installed."));
  } else {
    c.push_back(check("tailscale_installed", CheckStatus::fail, "Tailscale is not installed.",
                      std::string(serve::kTailscaleInstall)));
  }
  // Skipped when Tailscale is absent, so that one cause does not count as two failures.
  if (!ts.installed) {
    c.push_back(check("tailscale_running", CheckStatus::skip, "No Tailscale."));
  } else if (ts.connected) {
    c.push_back(check("tailscale_running", CheckStatus::pass, "Tailscale is connected."));
  } else {
    c.push_back(check("tailscale_running", CheckStatus::fail,
                      fmt::format("Tailscale is not connected ({}).", ts.reason), "sudo tailscale up"));
  }
  c.push_back(tailscale_address(ts, settings->route));
  c.push_back(origin_check(ts, *settings));
  c.push_back(port_check(ts, *settings, state, probe));
  c.push_back(data_dir_check(data_dir));
  c.push_back(key_check(data_dir, state, probe));
  c.push_back(service_check(probe));
  c.push_back(linger_check(probe));
  c.push_back(clock_check(data_dir, *settings, probe));
  if (const auto old = old_host_units(probe); old.empty()) {
    c.push_back(check("old_host_service", CheckStatus::pass, "No host service runs tovrel-team."));
  } else {
    c.push_back(check("old_host_service", CheckStatus::warn,
                      fmt::format("{} runs tovrel-team, which goes in the next version.", fmt::join(old, ", ")),
                      fmt::format("{0} team host install (it writes the same service for `{0} team host`)", kProgram)));
  }
  if (state && state->serve_without_peer_addresses) {
    c.push_back(
        check("serve_peer_addresses", CheckStatus::warn, "Tailscale Serve without peer addresses: update Tailscale"));
  } else {
    c.push_back(check("serve_peer_addresses", CheckStatus::pass, "No Serve peer-address warning."));
  }
  c.push_back(coding_agents_check());
  // Has to follow the last `push_back`, or a later failure would not reach the exit code.
  report.ok = std::none_of(c.begin(), c.end(), [](const Check& one) { return one.status == CheckStatus::fail; });
  return report;
}

ordered_json Report::to_json() const {
  ordered_json o;
  o["ok"] = ok;
  o["checks"] = ordered_json::array();
  for (const auto& one : checks) {
    ordered_json item;
    item["id"] = one.id;
    item["status"] = status_word(one.status);
    item["detail"] = one.detail;
    // The key is left out, not set to null, when there is no hint.
    if (one.hint) item["hint"] = *one.hint;
    o["checks"].push_back(std::move(item));
  }
  return o;
}

void print_text(const Report& report) {
  std::string out;
  for (const auto& one : report.checks) {
    out += fmt::format("[{}] {}: {}\n", status_tag(one.status), one.id, one.detail);
    // Seven spaces match the width of a tag with its brackets and the blank after it, such as
    // "[warn] ".
    if (one.hint) out += fmt::format("       {}\n", *one.hint);
  }
  out += report.ok ? std::string("No check failed.\n")
                   : fmt::format("A check failed. Fix it, then run `{} doctor` again.\n", kProgram);
  print_out(out);
}

CommandResult command(std::span<const std::string> args) {
  auto options = parse_options(args, {}, {});
  if (!options) return std::unexpected(options.error());
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  auto report = doctor::collect(*dir, status::SystemProbe());
  if (!report) return std::unexpected(report.error());
  if (options->json) {
    std::string text;
    try {
      // Serialising can throw, for example when a path in a detail is not valid UTF-8. The text is
      // complete before it is printed, so a failure leaves no partial JSON on the output.
      text = report->to_json().dump();
    } catch (const ordered_json::exception&) {
      return std::unexpected(NodeCliError::failed("The report cannot be written."));
    }
    print_out(text + "\n");
  } else {
    doctor::print_text(*report);
  }
  // A failed check gives 1 after the report is printed; the error returns above mean that no
  // report was printed.
  return report->ok ? 0 : 1;
}

}  // namespace tovrel_relay::node::doctor

/*
 * Gathers what can be learned about the node into one Status value and prints it as text or as one
 * JSON object. The command function resolves the data directory, has collect fill the Status
 * through a Probe, prints it and turns the running flag into the exit code. While the node runs,
 * its state file and the relay's operator socket supply the facts; otherwise the saved settings
 * and the certificate on disk stand in. Most failed questions become an empty field or a word such
 * as "unknown", while unreadable settings or state end the command with an error. The parsers for
 * program output, HTTP dates and team entries work on plain values, so they need no running
 * system.
 */
#include "node/commands/status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/http.hpp"
#include "common/pin.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "node/commands/config.hpp"
#include "node/commands/keys.hpp"
#include "node/commands/serve.hpp"
#include "relay/cli_team/service_files.hpp"
#include "relay/operator/operator_socket.hpp"

namespace tovrel_relay::node::status {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The limit handed to printable for text that comes from outside: program answers, socket owners,
// team names and relay errors.
constexpr std::size_t kShown = 80;
constexpr std::chrono::seconds kGatewayLimit{10};

// Uses lstat, so a symbolic link counts even when its target is gone. Any failure, a denied folder
// included, reads as nothing there.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Ignores the exit code on purpose: systemctl is-enabled and is-active exit with a failure for
// answers such as "disabled" or "inactive", yet still print the word. Blank output counts as no
// answer.
std::optional<std::string> answer_word(const std::optional<ProgramOutput>& out) {
  if (!out) return std::nullopt;
  auto word = printable(tovrel::text::trim_white_space(out->stdout_text), kShown);
  if (word.empty()) return std::nullopt;
  return word;
}

// A missing key, a fraction, a string or a negative number gives nothing. The contains test must
// come first, because operator[] on a const json may not be used with an absent key.
std::optional<std::uint64_t> unsigned_of(const json& value, const char* key) {
  if (!value.contains(key) || !value[key].is_number_integer()) return std::nullopt;
  // The signed read happens only for values not stored as unsigned; a number from 2^63 up would
  // otherwise turn negative here and be refused.
  if (!value[key].is_number_unsigned() && value[key].get<std::int64_t>() < 0) return std::nullopt;
  return value[key].get<std::uint64_t>();
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Expects errno as the failed call left it, so callers must pass it before any other system call
// can change it.
std::string error_kind(int err) {
  switch (err) {
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    default:
      return "Other";
  }
}

// The folder of systemd user units: $XDG_CONFIG_HOME/systemd/user or ~/.config/systemd/user.
std::optional<fs::path> user_unit_dir() {
  auto dir = cli::service::user_unit_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// The unpadded base64url SHA-256 of the certificate, as the node's pin text.
std::optional<std::string> pin_of_file(const fs::path& path) {
  // Two layers are tested: the read itself may fail, or it may succeed without content. Both mean
  // that there is no pin to show.
  auto bytes = config::read_small(path);
  if (!bytes || !*bytes) return std::nullopt;
  const auto& der = **bytes;
  return tovrel::net::pin::Pin::of_certificate(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()))
      .text();
}

}  // namespace

// Runs the first match on the search path that is an executable regular file, and does not try
// later ones once it has run. The exit status is reduced to 0 or 1, so callers can only compare it
// with 0. Nothing is returned when no candidate qualifies.
std::optional<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
  for (const auto& candidate : on_search_path(program)) {
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; such a candidate is skipped
    // like one that is not executable.
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
    // Bounded like every outside program of the node, so a hung one cannot hold the report.
    auto out = tovrel::node::funnel::run_within(candidate, args, tovrel::node::funnel::kRunLimit);
    return ProgramOutput{out.success ? 0 : 1, std::move(out.stdout_text)};
  }
  return std::nullopt;
}

std::optional<ProgramOutput> SystemProbe::systemctl(const std::vector<std::string>& args) const {
  // The --user flag goes ahead of the caller's arguments, so each question reaches the user's
  // service manager and not the system's.
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("systemctl", all);
}

std::shared_ptr<const tovrel::node::funnel::TailscaleCli> SystemProbe::tailscale() const {
  return serve::system_tailscale();
}

bool SystemProbe::running(const fs::path& data_dir) const { return serve::is_running(data_dir); }

// Turns the JSON text into a command before anything is sent, so a malformed one never reaches the
// socket. Both kinds of failure are reduced to their message.
std::expected<json, std::string> SystemProbe::operator_command(const fs::path& data_dir,
                                                               std::string_view command) const {
  auto parsed = server::operator_commands::read_command(command);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto answer = server::operator_commands::send(data_dir / "relay" / "admin.sock", *parsed);
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

std::optional<fs::path> SystemProbe::unit_path() const {
  auto dir = user_unit_dir();
  if (!dir) return std::nullopt;
  return *dir / keys::kUnit;
}

std::optional<fs::path> SystemProbe::unit_dir() const {
  return user_unit_dir();
}

Linger SystemProbe::linger() const {
  const char* user = std::getenv("USER");
  // LOGNAME is consulted only when USER is unset; a USER that is set but empty stays empty and
  // ends as unknown.
  if (user == nullptr) user = std::getenv("LOGNAME");
  const std::string_view name = user != nullptr ? user : "";
  // The empty test is needed because all_of is true for an empty range.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!plain) return Linger::unknown;
  // With --value loginctl prints the bare value, so the trimmed output can be compared with "yes"
  // and "no" directly.
  auto out = run_program("loginctl", {"show-user", std::string(name), "--property=Linger", "--value"});
  if (!out || out->code != 0) return Linger::unknown;
  const auto word = tovrel::text::trim_white_space(out->stdout_text);
  if (word == "yes") return Linger::yes;
  if (word == "no") return Linger::no;
  return Linger::unknown;
}

// Asks the gateway's /healthz and reads only the Date header, in seconds since 1970. The answer's
// status is not looked at, so an error page with a date serves as well. A bad address, a failed
// TLS setup, no answer or an unreadable date all give nothing.
std::optional<std::uint64_t> SystemProbe::gateway_date(std::string_view gateway) const {
  auto dest = tovrel::http::parse_destination(gateway);
  if (!dest) return std::nullopt;
  // Filled only for https. It is declared out here because send_with gets a pointer to it, so it
  // must outlive the request.
  std::optional<tovrel::http::TlsClient> tls;
  if (dest->https()) {
    auto built = tovrel::http::TlsClient::build();
    if (!built) return std::nullopt;
    tls.emplace(std::move(*built));
  }
  tovrel::http::HttpRequest request;
  request.path = "/healthz";
  auto answer =
      tovrel::http::send_with(*dest, request, tovrel::http::Clock::now() + kGatewayLimit, tls ? &*tls : nullptr);
  if (!answer) return std::nullopt;
  const auto date = answer->header("date");
  // Only tabs and printable ASCII pass. Bytes from 0x80 up are refused whether char is signed or
  // not: they are either below the space or above the tilde.
  if (!date || std::any_of(date->begin(), date->end(), [](char c) { return c != '\t' && (c < ' ' || c > '~'); })) {
    return std::nullopt;
  }
  return parse_http_date(*date);
}

// Tests the port by really taking it for a moment: the socket is closed on return, so the result
// holds only for the time of the call.
std::optional<std::string> SystemProbe::bind(const tovrel::net::IpAddr& address, std::uint16_t port) const {
  const auto addr = address.with_port(port);
  tovrel::files::UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return error_kind(errno);
  // Without SO_REUSEADDR, old connections still in TIME_WAIT on this port could make bind fail
  // although no one listens there.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    // The return value is computed before the descriptor's destructor runs, so closing the socket
    // cannot overwrite errno first.
    return error_kind(errno);
  }
  return std::nullopt;
}

// The ss flags ask for listening TCP sockets, without a header, with numeric ports and with their
// processes. For sockets of other users ss may leave the process out; the parser then finds no
// marker and the owner stays unknown.
std::optional<std::string> SystemProbe::port_owner(std::uint16_t port) const {
  auto out = run_program("ss", {"-H", "-l", "-t", "-n", "-p", fmt::format("sport = :{}", port)});
  if (!out || out->code != 0) return std::nullopt;
  return parse_ss_owner(out->stdout_text);
}

std::optional<fs::path> SystemProbe::credentials_dir() const {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  // An unset, empty or relative value counts as no credentials folder.
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  return fs::path(dir);
}

std::uint64_t SystemProbe::now() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Takes the name of the first process listed: users:(("nginx",pid=7,fd=3)) gives nginx. Further
// processes and lines are ignored.
std::optional<std::string> parse_ss_owner(std::string_view text) {
  constexpr std::string_view kMarker = "users:((\"";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + kMarker.size());
  // Matters when the name has no closing quote before the next marker: the quote search alone
  // would then run on into that marker's own text.
  rest = rest.substr(0, rest.find(kMarker));
  rest = rest.substr(0, rest.find('"'));
  if (rest.empty()) return std::nullopt;
  return printable(rest, kShown);
}

// Reads dates of the form "Fri, 02 Jan 1970 01:02:03 GMT" into seconds since 1970. That example is
// one full day plus 3600 + 120 + 3, so 90123. The weekday must be present but is not compared with
// the date.
std::optional<std::uint64_t> parse_http_date(std::string_view text) {
  std::vector<std::string_view> pieces;
  // The loop has no step of its own: the body moves pos by whole decoded characters, so a
  // multi-byte white space character separates pieces too.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto decoded = tovrel::text::decode_utf8(text, pos);
    if (tovrel::text::is_white_space(decoded.code_point)) {
      pos += decoded.length;
      continue;
    }
    // The character at pos is known not to be white space, so this loop advances at least once and
    // no piece is empty.
    while (pos < text.size()) {
      decoded = tovrel::text::decode_utf8(text, pos);
      if (tovrel::text::is_white_space(decoded.code_point)) break;
      pos += decoded.length;
    }
    pieces.push_back(text.substr(start, pos - start));
  }
  if (pieces.size() != 6 || pieces[5] != "GMT") return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (pieces[2] == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  // Accepts one leading plus sign and then digits only. The limit of 19 digits keeps stoull from
  // throwing, because the largest such number is still below 2^64.
  const auto unsigned_piece = [](std::string_view piece) -> std::optional<std::uint64_t> {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || piece.size() > 19 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoull(std::string(piece));
  };
  const auto day = unsigned_piece(pieces[1]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  std::string_view year_text = pieces[3];
  bool negative = false;
  // The sign is taken off here so that a minus can be remembered and refused below, even before a
  // zero.
  if (!year_text.empty() && (year_text.front() == '+' || year_text.front() == '-')) {
    negative = year_text.front() == '-';
    year_text.remove_prefix(1);
  }
  const auto year = unsigned_piece(year_text);
  // The lower bound fits the unsigned result, which cannot express times before 1970. The upper
  // bound keeps the multiplication by 86400 far from overflow.
  if (!year || negative || *year < 1970 || *year > 9'999'999) return std::nullopt;
  std::vector<std::uint64_t> clock;
  std::string_view time = pieces[4];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto colon = time.find(':');
    // Rounds 0 and 1 must find a colon and round 2 must not. So "08:49" fails in round 1, and
    // "08:49:37:1" fails in round 2.
    if ((i < 2) == (colon == std::string_view::npos)) return std::nullopt;
    const auto part = unsigned_piece(time.substr(0, colon));
    if (!part) return std::nullopt;
    clock.push_back(*part);
    time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
  }
  // Second 60 is allowed for leap seconds. 23:59:60 adds up to 86400, the same value as the
  // following midnight.
  if (clock[0] > 23 || clock[1] > 59 || clock[2] > 60) return std::nullopt;
  const auto days = days_from_civil(static_cast<std::int64_t>(*year), month, static_cast<unsigned>(*day));
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + clock[0] * 3600 + clock[1] * 60 + clock[2];
}

// Only a string id is required; without it the entry is dropped. A missing or mistyped name
// becomes empty, the state becomes "unknown" and the counts stay unset, so one odd field does not
// hide the team.
std::optional<TeamStatus> team_of(const json& value) {
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) return std::nullopt;
  TeamStatus team;
  team.id = value["id"].get<std::string>();
  team.name = value.contains("name") && value["name"].is_string() ? printable(value["name"].get<std::string>(), kShown)
                                                                  : std::string();
  team.state = value.contains("state") && value["state"].is_string() ? value["state"].get<std::string>() : "unknown";
  team.members = unsigned_of(value, "members");
  team.open_questions = unsigned_of(value, "open_questions");
  team.last_activity = unsigned_of(value, "last_activity");
  return team;
}

// Asks systemctl even when no unit file was found, so enabled and active may hold an answer while
// installed is false.
ServiceStatus service_status(const Probe& probe) {
  ServiceStatus out;
  const auto path = probe.unit_path();
  out.installed = path && something_at(*path);
  out.enabled = answer_word(probe.systemctl({"is-enabled", out.unit}));
  out.active = answer_word(probe.systemctl({"is-active", out.unit}));
  return out;
}

// The source recorded in the state wins, as it tells what the node itself reported. Without a
// state the source is judged from the disk and is "none" when nothing lies at the path. The path
// comes from source_for in both cases.
KeyStatus key_status(const fs::path& data_dir, const Probe& probe, const std::optional<serve::ServeState>& state) {
  const auto found = keys::source_for(data_dir, probe.credentials_dir());
  KeyStatus out;
  // File names on Linux may hold any bytes, while the JSON writer throws on invalid UTF-8.
  out.path = tovrel::text::to_valid_utf8(found.path.string());
  if (state) {
    out.source = state->key_source;
  } else {
    out.source = something_at(found.path) ? std::string(keys::source_word(found.source)) : "none";
  }
  return out;
}

// Fails only when the settings or, while the node runs, its state cannot be loaded. The state
// stays empty for a stopped node, and that decides below where the route, pin and gateway come
// from.
CliResult<Status> collect(const fs::path& data_dir, const Probe& probe) {
  auto settings = config::NodeSettings::load(data_dir);
  if (!settings) return std::unexpected(settings.error());
  Status out;
  out.running = probe.running(data_dir);
  std::optional<serve::ServeState> state;
  if (out.running) {
    auto loaded = serve::ServeState::load(data_dir);
    if (!loaded) return std::unexpected(loaded.error());
    state = std::move(*loaded);
    // A relay that does not answer must not cost the rest of the report, so its failure goes into
    // teams_error and collection continues.
    auto teams = probe.operator_command(data_dir, R"({"command":"teams"})");
    if (!teams) {
      out.teams_error = printable(teams.error(), kShown);
    } else if (!teams->is_array()) {
      out.teams_error = "The node gave no team list.";
    } else {
      for (const auto& element : *teams) {
        if (auto team = team_of(element)) out.teams.push_back(std::move(*team));
      }
    }
  }
  if (state) {
    // Filled by position, so the order must match the fields of TailnetRoute. The last two are
    // both string lists there, and swapping them would go unnoticed by the compiler.
    out.tailnet = {state->origin, state->port,        state->route, state->serve_without_peer_addresses,
                   state->bound,  state->alternatives};
    out.pid = state->pid;
    out.started_at = state->started_at;
    out.pin = state->pin;
    out.push_gateway = state->push_gateway;
  } else {
    // The process id, start time and bound addresses stay empty here; print_text reads the empty
    // bound list as not listening.
    out.tailnet.origin = settings->last_origin;
    out.tailnet.port = settings->port;
    out.tailnet.route = std::string(config::route_word(settings->route));
    out.pin = pin_of_file(data_dir / "front" / "cert.der");
    out.push_gateway = settings->push_gateway;
  }
  // Taken from the settings even while the node runs, unlike the gateway above.
  if (settings->push_worker) out.push_worker = settings->push_worker->url;
  out.version = std::string(kVersion);
  out.data_dir = tovrel::text::to_valid_utf8(data_dir.string());
  out.service = service_status(probe);
  out.key = key_status(data_dir, probe, state);
  return out;
}

// Optional values are mostly written as null so that their keys stay present, but teams_error and
// push_worker appear only when set. The ordered type keeps the keys in the sequence in which they
// are added.
ordered_json Status::to_json() const {
  ordered_json o;
  o["version"] = version;
  o["data_dir"] = data_dir;
  o["running"] = running;
  o["pid"] = or_null(pid);
  o["started_at"] = or_null(started_at);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; one
  // element of another shape would turn the whole list into an array.
  o["service"] = {{"unit", service.unit},
                  {"installed", service.installed},
                  {"enabled", or_null(service.enabled)},
                  {"active", or_null(service.active)}};
  o["routes"] = {{"tailnet",
                  {{"origin", or_null(tailnet.origin)},
                   {"port", tailnet.port},
                   {"route", tailnet.route},
                   {"serve_without_peer_addresses", tailnet.serve_without_peer_addresses},
                   {"bound", tailnet.bound},
                   {"alternatives", tailnet.alternatives}}},
                 {"funnel", "n/a"},
                 {"lan", "off"}};
  o["pin"] = or_null(pin);
  // Starting from an explicit array makes a node without teams give [] and not null.
  o["teams"] = ordered_json::array();
  for (const auto& team : teams) {
    o["teams"].push_back({{"id", team.id},
                          {"name", team.name},
                          {"state", team.state},
                          {"members", or_null(team.members)},
                          {"open_questions", or_null(team.open_questions)},
                          {"last_activity", or_null(team.last_activity)}});
  }
  if (teams_error) o["teams_error"] = *teams_error;
  o["push_gateway"] = or_null(push_gateway);
  if (push_worker) o["push_worker"] = *push_worker;
  o["key"] = {{"source", key.source}, {"path", key.path}};
  return o;
}

void print_text(const Status& s) {
  std::string out;
  if (!s.running) {
    out += fmt::format("Node:     not running (tovrel {})\n", s.version);
  } else if (s.pid) {
    out += fmt::format("Node:     running (tovrel {}, process {})\n", s.version, *s.pid);
  } else {
    out += fmt::format("Node:     running (tovrel {})\n", s.version);
  }
  if (s.service.installed) {
    out += fmt::format("Service:  {} {}, {}\n", s.service.unit, s.service.enabled.value_or("unknown"),
                       s.service.active.value_or("unknown"));
  } else {
    out += "Service:  not installed (run `tovrel up`)\n";
  }
  // A stopped node shows its last origin, if it has one, as not listening. Only a missing origin
  // is worded as never started.
  if (!s.tailnet.origin) {
    out += fmt::format("Tailnet:  port {} (never started)\n", s.tailnet.port);
  } else if (!s.tailnet.bound.empty()) {
    out += fmt::format("Tailnet:  {}, listening on {} ({})\n", *s.tailnet.origin, fmt::join(s.tailnet.bound, ", "),
                       s.tailnet.route);
  } else {
    out += fmt::format("Tailnet:  {} (not listening)\n", *s.tailnet.origin);
  }
  if (s.tailnet.serve_without_peer_addresses) out += "Tailscale Serve without peer addresses: update Tailscale\n";
  out += "Funnel:   n/a\nLAN:      off\n";
  out += fmt::format("Pin:      {}\n", s.pin.value_or("none yet"));
  // The order of these tests matters: an empty team list also occurs after a failed query and for
  // a stopped node, and must not be shown as "none" then.
  if (s.teams_error) {
    out += fmt::format("Teams:    unknown ({})\n", *s.teams_error);
  } else if (!s.running) {
    out += "Teams:    the node is not running\n";
  } else if (s.teams.empty()) {
    out += "Teams:    none (run `tovrel pair`)\n";
  } else {
    out += fmt::format("Teams:    {}\n", s.teams.size());
    for (const auto& team : s.teams) {
      // An unknown count leaves the part out, 1 gives ", 1 member" and 2 gives ", 2 members".
      const std::string members =
          team.members ? fmt::format(", {} member{}", *team.members, *team.members == 1 ? "" : "s") : "";
      const std::string activity = team.last_activity ? ", last activity " + utc_text(*team.last_activity) : "";
      out += fmt::format("  {} {} ({}{}{})\n", team.id, team.name, team.state, members, activity);
    }
  }
  // A configured push worker takes precedence over the gateway in this line, while the JSON lists
  // both.
  out += fmt::format("Push:     {}\n", s.push_worker ? "through the push worker " + *s.push_worker
                                                        : s.push_gateway.value_or("off (no push gateway)"));
  out += fmt::format("Key:      {} ({})\n", s.key.source, s.key.path);
  out += fmt::format("Data:     {}\n", s.data_dir);
  print_out(out);
}

// Returns 0 when the node runs and 3 when it does not, so scripts can tell a stopped node from a
// failed command.
CommandResult command(std::span<const std::string> args) {
  auto options = parse_options(args, {}, {});
  if (!options) return std::unexpected(options.error());
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  auto status = collect(*dir, SystemProbe());
  if (!status) return std::unexpected(status.error());
  if (options->json) {
    std::string text;
    // The dump throws on invalid UTF-8, and team ids and states are passed on from the relay's
    // answer unchanged. Catching it here turns that into an ordinary command error.
    try {
      text = status->to_json().dump();
    } catch (const ordered_json::exception&) {
      return std::unexpected(NodeCliError::failed("The status cannot be written."));
    }
    print_out(text + "\n");
  } else {
    print_text(*status);
  }
  return status->running ? 0 : 3;
}

}  // namespace tovrel_relay::node::status

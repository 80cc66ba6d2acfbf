/*
 * Turns the words after the program name into one node command and turns that command's outcome
 * into an exit status. `main` picks the command by the first word and passes the rest on; what
 * comes back is either a status, handed on as it is, or a `NodeCliError`, which `report` prints
 * before its exit code is returned. `parse_options` gives commands a common grammar and stops at
 * the first fault, and `Options` then answers lookups by name. Nothing here keeps state between
 * calls, and output goes straight to file descriptors 1 and 2.
 */
#include "node/commands/cli.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/civil_date.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "node/commands/config.hpp"
#include "node/commands/doctor.hpp"
#include "node/commands/hosted.hpp"
#include "relay/cli_team/entry.hpp"
#include "node/commands/pair.hpp"
#include "node/commands/serve.hpp"
#include "node/commands/status.hpp"
#include "node/commands/up.hpp"

namespace tovrel_relay::node {
namespace {

// This is a format string that `usage` fills, so a literal brace has to be doubled, as in the
// {{"command":"groups"}} example. It is parsed only at run time: a single brace or an unknown name
// in braces builds without complaint and throws when the help is printed.
constexpr std::string_view kUsage =
    "tovrel: the Tovrel node without a window\n"
    "\n"
    "Commands\n"
    "  up [--port N] [--route direct|serve-tcp] [--push-gateway URL | --no-push]\n"
    "     [--upstream-roots FILE] [--no-service] [--no-encrypt] [--no-pair]\n"
    "     [--print-unit] [--json]\n"
    "                     Check Tailscale, make the node's files, encrypt the key with\n"
    "                     systemd-creds where it can, install and start the systemd user\n"
    "                     service tovrel-node.service, then pair. The port is {port}\n"
    "                     unless given. Pushes to the owner's phones go through the\n"
    "                     push gateway {gateway} on the internet\n"
    "                     unless --no-push. --upstream-roots names a PEM file of roots\n"
    "                     that the proxy of agent runs trusts beside the system's.\n"
    "  uninstall [--json] Stop and remove tovrel-node.service. The node's files stay.\n"
    "  serve              Run the node in the foreground (the service runs this).\n"
    "  serve --stop       Stop the node that runs on this data directory.\n"
    "  pair [--minutes N] [--json]\n"
    "                     Print a one-use link and QR code that pairs a computer with this\n"
    "                     node (1 to 10 minutes, default 10).\n"
    "  status --data-dir DIR [--json]\n"
    "                     The service, the tailnet route, the pin, the teams, the push\n"
    "                     gateway, and the key source (without --data-dir, `tovrel\n"
    "                     status` is the desktop app's).\n"
    "  doctor [--json]    Check Tailscale, the port, the files, the service, linger, and\n"
    "                     the clock.\n"
    "  team ...           The team command line, the same as tovrel-team (`tovrel team\n"
    "                     help`). `tovrel team create` takes the code of the link that\n"
    "                     `tovrel pair` prints.\n"
    "  relay [--stop | --status [--json] | --print-unit]\n"
    "                     Run the hosted account service (accounts, sharing, recovery,\n"
    "                     and with \"tunnel\" the node tunnel and public ingress) in the\n"
    "                     foreground from relay.json in its data directory (default:\n"
    "                     relay beside the node's). --stop stops it, --status says how\n"
    "                     it runs, --print-unit prints a systemd unit for it. The apps\n"
    "                     find it by TOVREL_CONNECT_URL. relay.json holds the members\n"
    "                     below; its operator socket takes the commands below.\n"
    "  version            The version.\n"
    "\n"
    "Every command takes --data-dir DIR (default: $XDG_DATA_HOME/tovrel/node or\n"
    "~/.local/share/tovrel/node), and --help. The README's \"A self-hosted node\" walks\n"
    "the whole road.\n"
    "\n"
    "relay.json (tovrel relay), one JSON object; only public_url is required\n"
    "{relay_members}"
    "\n"
    "The operator socket relay/admin.sock in the relay's data directory takes one JSON\n"
    "line, such as {{\"command\":\"groups\"}}, and answers one:\n"
    "  readiness          Whether every vault store can be read and has room.\n"
    "  groups             The families and teams with their members.\n"
    "  group_create       Open a family or team for an account: \"kind\" is \"family\" or\n"
    "                     \"team\", \"owner\" the owner's account id (acc_...).\n"
    "  teams              The stores with their sizes and state.\n"
    "  limits             A store's limits (\"team\"), or with \"set\" new ones.\n"
    "  suspend, resume    Stop or restart serving a store (\"team\").\n"
    "  delete             Delete a store (\"team\").\n"
    "  backup             Copy every store into the backups folder.\n";

// A "--" ends the search, so `serve -- --help` is not a request for help.
bool asks_help(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // `from_chars` takes no plus sign, so one is removed first. A second one, as in "++7", then
  // fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // `all_of` is true for an empty range, so the separate empty test is what refuses "" and a lone
  // "+".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines pass the digit test but do not fit 64 bits; `from_chars` reports that through
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// With `json` the error object goes to standard output, while the sentence goes to standard error
// in both modes. A script can therefore read standard output alone and still get one JSON line.
void report(const NodeCliError& error, bool json) {
  if (json) {
    nlohmann::json line = {
        {"error", {{"code", error.code}, {"message", error.message}}}, {"exit_code", error.exit_code}, {"ok", false}};
    print_out(line.dump() + "\n");
  }
  print_err(fmt::format("{}: {}\n", kProgram, error.message));
}

// The team command line reports its own outcome; only its exit code comes back.
CommandResult team_command(std::span<const std::string> args) {
  return tovrel_relay::cli::main_as(tovrel_relay::cli::Program::Subcommand, args);
}

}  // namespace

std::string usage() {
  // The build may have no default gateway; the help then says so instead of showing a gap in the
  // sentence.
  const std::string gateway = config::default_gateway();
  return fmt::format(fmt::runtime(kUsage), fmt::arg("port", config::kDefaultPort),
                     fmt::arg("relay_members", hosted::settings_help()),
                     fmt::arg("gateway", gateway.empty() ? std::string("(none in this build)") : gateway));
}

bool Options::flag(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }

// The view points into the map's own string, so it must not outlive this `Options` or a change to
// that entry. The map's transparent comparison lets `find` take the view without building a
// string.
std::optional<std::string_view> Options::value(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return std::string_view(found->second);
}

CliResult<std::uint64_t> Options::number(std::string_view name, std::uint64_t min, std::uint64_t max,
                                         std::uint64_t fallback) const {
  const auto text = value(name);
  // The fallback is returned as it is, without a test against `min` and `max`, so a caller has to
  // pass one that makes sense.
  if (!text) return fallback;
  // An empty text gives no number, and that test comes first in the condition below, so `front()`
  // is never called on an empty view. The zero test looks at the raw text: "07" is refused by its
  // first character, while "+07" begins with the plus and reads as 7.
  const auto read = decimal(*text);
  // A plus sign before a zero-led number reads as that number, as the option's grammar says.
  if (!read || *read < min || *read > max || text->front() == '0') {
    return std::unexpected(NodeCliError::usage(fmt::format("--{} is a number from {} to {}.", name, min, max)));
  }
  return *read;
}

// One pass from left to right that returns at the first fault. Each name is tried as --json, then
// as a flag, then as an option with a value. Repeating an option is an error, so neither the first
// nor the last one silently wins. The result holds copies, so `args` may go away afterwards.
CliResult<Options> parse_options(std::span<const std::string> args, std::span<const std::string_view> value_names,
                                 std::span<const std::string_view> flag_names) {
  Options out;
  const auto fail = [](std::string message) { return std::unexpected(NodeCliError::usage(std::move(message))); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // There are no positional arguments and no short options: "up", "-p" and "" all end here. A
    // bare "--" gets past this test and is then refused as an unknown option with an empty name.
    if (arg.size() < 2 || !arg.starts_with("--")) {
      return fail(fmt::format("Unexpected argument {}. Run `{} help`.", printable(arg, kArgumentShown), kProgram));
    }
    const std::string_view rest = arg.substr(2);
    const auto eq = rest.find('=');
    // Only the first "=" splits, so a value may contain more of them: "--push-gateway=x?a=b" gives
    // the value "x?a=b". Without one, `eq` is `npos` and the name is all of `rest`.
    const std::string_view name = rest.substr(0, eq);
    const std::optional<std::string_view> inline_value =
        eq == std::string_view::npos ? std::nullopt : std::optional(rest.substr(eq + 1));
    // "--json=1" does not match here and falls through to the later lookups, which refuse it as
    // unknown unless the command declares that name.
    if (name == "json" && !inline_value) {
      if (out.json) return fail("Option --json is given twice.");
      out.json = true;
      continue;
    }
    if (contains(flag_names, name)) {
      if (inline_value) return fail(fmt::format("Option --{} takes no value.", name));
      if (out.flag(name)) return fail(fmt::format("Option --{} is given twice.", name));
      out.flags.emplace_back(name);
      continue;
    }
    if (name != "data-dir" && !contains(value_names, name)) {
      return fail(fmt::format("Unknown option --{}. Run `{} help`.", printable(name, kArgumentShown), kProgram));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, and the increment keeps it from
      // being read again as an option. `--port --json` sets port to "--json" and leaves `json`
      // false.
      value = args[++i];
    }
    // Catches "--port=", an empty next argument, and an option that is the last word with nothing
    // after it.
    if (value.empty()) return fail(fmt::format("Option --{} needs a value.", name));
    if (name == "data-dir") {
      if (out.data_dir) return fail("Option --data-dir is given twice.");
      std::filesystem::path dir(value);
      // A relative path would name a different directory for each working directory the program is
      // started from.
      if (!dir.is_absolute()) return fail("--data-dir must be an absolute path.");
      out.data_dir = std::move(dir);
      continue;
    }
    if (out.values.contains(name)) return fail(fmt::format("Option --{} is given twice.", name));
    out.values.emplace(std::string(name), std::string(value));
  }
  return out;
}

// The limit counts decoded characters, not bytes, so a cut never falls inside a multi-byte
// character. With a limit of 2, three two-byte letters give two whole ones, four bytes in all.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < limit; ++count) {
    const auto decoded = tovrel::text::decode_utf8(text, pos);
    if (tovrel::text::is_control(decoded.code_point)) {
      // One "?" stands for the whole control character, however many bytes it took, so a message
      // cannot carry line breaks or terminal sequences from an argument.
      out.push_back('?');
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  return tovrel::civil::days_from_civil(year, month, day);
}

// 951782400 is day 11016, or 730484 counted from 1 March of year 0. That gives era 4, `doe`
// 146096, `yoe` 399, `doy` 365 and `mp` 11, hence 2000-02-29.
std::string utc_text(std::uint64_t seconds) {
  // The civil-from-days conversion, eras of 400 years, each year counted from 1 March.
  const auto days = static_cast<std::int64_t>(seconds / 86400) + 719468;
  const std::uint64_t second_of_day = seconds % 86400;
  // `seconds` is unsigned, so `days` is never negative and plain division needs no correction for
  // rounding toward zero.
  const std::int64_t era = days / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Removes the leap days before dividing by 365. The last term matters only for the final day of
  // an era: with `doe` 146096 the result would be 400 without it, and it is 399 with it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Five months from
  // March have 153 days, which is where the factors here and in `day` come from.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // `mp` 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next calendar year, so `year` adds one for them.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

CliResult<std::filesystem::path> data_dir_of(const Options& options) {
  // `parse_options` has already made sure that this path is absolute.
  if (options.data_dir) return *options.data_dir;
  // A folder of its own beside the app's files, never the window's in-process node.
  if (const auto data = tovrel::paths::data_home(); data && data->is_absolute()) return *data / "tovrel" / "node";
  return std::unexpected(
      NodeCliError::usage("No home directory for the node's files. To run a node here, give --data-dir DIR."));
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // `write` may accept only part of the text, for instance on a pipe, so the loop sends what
    // remains.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The results are candidates only: nothing checks that the files exist or can be run. Empty and
// relative folders are left out, so the working directory never decides which program is found.
// "/usr/bin::bin:/bin" gives two paths, from /usr/bin and /bin.
std::vector<std::filesystem::path> on_search_path(std::string_view program) {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') out.push_back(std::filesystem::path(dir) / program);
    // The last folder has no colon after it and must empty `rest`. `npos + 1` wraps to 0, so the
    // plain `substr` would return the same text again and the loop would not end.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return out;
}

// The match is exact, including case. A new command needs its word both here and in `main`, or the
// main program will not hand it over. `main` also accepts words that are declined here, such as
// "help" and "-V".
bool is_node_command(std::span<const std::string> args) {
  if (args.empty()) return false;
  const std::string_view word = args.front();
  if (word == "up" || word == "pair" || word == "team" || word == "serve" || word == "uninstall" || word == "doctor" ||
      word == "relay" || word == "version" || word == "--version") {
    return true;
  }
  // The owner's command line has a "status" of its own, which takes no data directory.
  return word == "status" && std::any_of(args.begin() + 1, args.end(), [](const std::string& arg) {
           return arg == "--data-dir" || arg.starts_with("--data-dir=");
         });
}

std::int32_t main(std::span<const std::string> args) {
  if (args.empty()) {
    print_out(usage());
    // A call without a command shows the help but ends with the status of a usage error, so a
    // script notices it.
    return 2;
  }
  // The team command line has a help of its own.
  if (args.front() != "team" && asks_help(args.subspan(1))) {
    // This runs before any command is called, so `up --help` starts nothing. It also wins over the
    // option grammar: in `up --port --help` the last word is help, not the port's value.
    print_out(usage());
    return 0;
  }
  // Looks at the raw arguments, because a failed `parse_options` returns no `Options` to ask. That
  // way `up --bad --json` still gets its error as JSON.
  const bool json = std::find(args.begin() + 1, args.end(), "--json") != args.end();
  const std::string_view word = args.front();
  const auto rest = args.subspan(1);
  CommandResult result;
  if (word == "up") {
    result = up::command(rest);
  } else if (word == "uninstall") {
    result = up::uninstall(rest);
  } else if (word == "serve") {
    result = serve::command(rest);
  } else if (word == "relay") {
    result = hosted::command(rest);
  } else if (word == "pair") {
    result = pair::command(rest);
  } else if (word == "status") {
    result = status::command(rest);
  } else if (word == "doctor") {
    result = doctor::command(rest);
  } else if (word == "team") {
    result = team_command(rest);
  } else if (word == "version" || word == "--version" || word == "-V") {
    print_out(fmt::format("{} {}\n", kProgram, kVersion));
    return 0;
  } else if (word == "help" || word == "--help" || word == "-h") {
    print_out(usage());
    return 0;
  } else {
    result = std::unexpected(NodeCliError::usage(
        fmt::format("Unknown command {}. Run `{} help` for the commands.", printable(word, kArgumentShown), kProgram)));
  }
  // A command that succeeds has printed its own output, so only its status is left to pass on.
  if (result) return *result;
  report(result.error(), json);
  return result.error().exit_code;
}

}  // namespace tovrel_relay::node

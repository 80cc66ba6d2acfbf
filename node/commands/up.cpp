/*
 * Prepares a node's folder, settings and key, and writes, starts or removes the systemd user unit
 * that runs the node. The up command applies its options to the loaded settings and checks them
 * before it writes to the folder, then hands over to install unless the service is declined.
 * install builds the unit text, stores it, has systemctl load and start it, waits for the node's
 * state file and pairs. uninstall stops and removes the unit but leaves the data folder alone.
 * Failures travel up as NodeCliError values, so a failed step keeps the later ones from running.
 */
#include "node/commands/up.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/text.hpp"
#include "node/commands/config.hpp"
#include "node/commands/control.hpp"
#include "node/commands/keys.hpp"
#include "node/commands/pair.hpp"
#include "node/commands/serve.hpp"
#include "node/commands/status.hpp"
#include "node/funnel/cli.hpp"
#include "relay/cli_team/service_files.hpp"

namespace tovrel_relay::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long `up` waits for the service's node before it pairs.
constexpr std::chrono::seconds kStartWait = 30s;
// With a limit of 30 seconds this gives about 150 checks at most.
constexpr std::chrono::milliseconds kStartPoll = 200ms;

// A port text: digits after at most one "+", leading zeros allowed, 1 to 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
  // Only one sign is taken off: "+8444" gives 8444, while "++8444" still starts with "+" and fails
  // the digit test. A lone "+" is empty after this and is refused as well.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // 32 bits are wide enough to hold a value just past the port range, so 65536 parses and then
  // fails the range test. A number too big even for 32 bits is reported by from_chars through ec.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The team host service's rule for paths in a unit line serves the node's unit too.
CliResult<std::string> unit_path(const fs::path& path) {
  auto text = cli::service::unit_path(path);
  // Only the message is carried over; the error becomes this program's own type, so that callers
  // can return it unchanged.
  if (!text) return std::unexpected(NodeCliError::failed(std::move(text.error().message)));
  return std::move(*text);
}

// Builds the unit from the key source found for the folder. It goes through neither keys::ensure
// nor systemctl, and the text goes to the output instead of the unit's path.
CommandResult print_unit(const fs::path& dir) {
  const auto found = keys::source_for(dir, std::nullopt);
  std::error_code ec;
  // The kernel's link names the running binary. The resolved absolute path goes into the unit, so
  // the service does not depend on a search path or a working directory.
  const auto program = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(NodeCliError::failed("The path of this program cannot be read."));
  std::optional<fs::path> credential;
  if (found.source == keys::Source::encrypted) credential = found.path;
  auto unit = service::generate_node_unit(program, dir, credential);
  if (!unit) return std::unexpected(unit.error());
  print_out(*unit);
  return 0;
}

// What `systemctl --user` says when this user's service manager is not running (a container,
// a login without a session, `su` without a user bus).
bool no_user_manager(std::string_view said) {
  // One of these texts anywhere in the message is enough. The comparison is case-sensitive and
  // knows only the English wording.
  for (const std::string_view sign : {"Failed to connect to bus", "Failed to connect to user scope bus",
                                      "not been booted with systemd", "XDG_RUNTIME_DIR"}) {
    if (said.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// Runs `systemctl --user` with the arguments.
CliResult<void> systemctl(const std::vector<std::string>& args) {
  // The first candidate on the search path that can be executed decides the result: if its run
  // fails, no later candidate is tried.
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  const auto shown = fmt::format("systemctl {}", fmt::join(all, " "));
  for (const auto& program : on_search_path("systemctl")) {
    std::error_code ec;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) continue;
    const auto out = tovrel::node::funnel::run_within(program, all, tovrel::node::funnel::kRunLimit);
    if (out.success) return {};
    // This case is told apart because trying again would not help the user; the message names the
    // way to run the node without a service.
    if (no_user_manager(out.stderr_text)) {
      return std::unexpected(NodeCliError::failed(fmt::format(
          "The systemd user manager is not running for this user (`{}`: {}), so the node cannot run as a service. "
          "Set the node up without one: `{} up --no-service`, then start it with `{} serve`.",
          shown, keys::first_line(out.stderr_text), kProgram, kProgram)));
    }
    return std::unexpected(
        NodeCliError::failed(fmt::format("`{}` failed: {}.", shown, keys::first_line(out.stderr_text))));
  }
  // Reached only when no candidate was an executable regular file, since each run above returns.
  return std::unexpected(NodeCliError::failed(fmt::format("`{}` cannot run: systemctl is not installed.", shown)));
}

// Waits until the service's node has written its state, so that it can be paired.
bool started_within(const fs::path& dir, std::chrono::seconds limit) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // Both conditions must hold: a state file left by a node that has ended is not enough, and
    // neither is a running node that has not written its file yet.
    if (fs::exists(dir / serve::kStateFile, ec) && serve::is_running(dir)) return true;
    std::this_thread::sleep_for(kStartPoll);
  }
  return false;
}

// Writes the unit, starts the service and pairs, unless told not to.
CommandResult install(const fs::path& dir, keys::Source source, const Options& options) {
  const auto unit = status::SystemProbe().unit_path();
  if (!unit)
    return std::unexpected(NodeCliError::failed("There is no folder for systemd user units (HOME is not set)."));
  std::error_code ec;
  const auto program = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(NodeCliError::failed("The path of this program cannot be read."));
  std::optional<fs::path> credential;
  if (source == keys::Source::encrypted) credential = dir / keys::kCredentialFile;
  // The text is made before anything is written, so a path that a unit cannot hold leaves no
  // folder or unit file behind.
  auto text = service::generate_node_unit(program, dir, credential);
  if (!text) return std::unexpected(text.error());
  if (auto ok = config::ensure_private_dir(unit->parent_path()); !ok) return std::unexpected(ok.error());
  if (auto ok = config::write_private(*unit, *text); !ok) return std::unexpected(ok.error());
  // The manager must read the new file before the unit can be enabled by name, so the reload comes
  // first.
  if (auto ok = systemctl({"daemon-reload"}); !ok) {
    (void)fs::remove(*unit, ec);  // no unit stays behind for a manager that never read it
    return std::unexpected(ok.error());
  }
  // Enabling links the unit to its install target for later sessions, and --now also starts it in
  // this one. A failure here leaves the written unit in place, unlike a failed reload.
  if (auto ok = systemctl({"enable", "--now", std::string(keys::kUnit)}); !ok) return std::unexpected(ok.error());
  // With JSON this one object is the whole output: the run ends before the notes on backup and
  // linger, and before the wait and the pairing.
  if (options.json) {
    print_out(nlohmann::json{{"data_dir", dir.string()}, {"ok", true}, {"service", keys::kUnit}}.dump() + "\n");
    return 0;
  }
  print_out(fmt::format("Installed and started {} (key: {}).\n", keys::kUnit, keys::source_word(source)));
  if (source == keys::Source::file) {
    // systemd-creds cannot encrypt for a user on this system: the plain key is the only copy.
    print_out(fmt::format("Back up {} somewhere safe: a new key cannot open the node's teams.\n",
                          (dir / keys::kKeyFile).string()));
  }
  // Without linger, systemd ends the user's manager, and the node with it, after the last logout.
  // Only a definite no prints the hint.
  if (status::SystemProbe().linger() == status::Linger::no) {
    print_out("Linger is off, so the node runs only while you are logged in: sudo loginctl enable-linger $USER\n");
  }
  if (options.flag("no-pair")) return 0;
  // Running out of time is no failure: the service is installed and may still come up, so the
  // command returns 0 and leaves the pairing to the user.
  if (!started_within(dir, kStartWait)) {
    print_out(fmt::format("The node has not started yet. See `{0} status`, then pair with `{0} pair`.\n", kProgram));
    return 0;
  }
  auto pairing = pair::make(dir, pair::kMostMinutes);
  if (!pairing) return std::unexpected(pairing.error());
  pair::print_text(*pairing);
  return 0;
}

}  // namespace

namespace up {

// Nothing is written to the data folder by this function until the options, the settings and the
// tailnet have passed their checks. After that the order is folder, settings, key and service,
// because each of these needs what came before it.
CommandResult command(std::span<const std::string> args) {
  static constexpr std::string_view kValues[] = {"port", "route", "push-gateway", "upstream-roots"};
  static constexpr std::string_view kFlags[] = {"no-push", "no-service", "no-pair", "no-encrypt", "print-unit"};
  auto options = parse_options(args, kValues, kFlags);
  if (!options) return std::unexpected(options.error());
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  // Printing returns before the settings are loaded, so values given for the port, route or push
  // options are not checked in this mode.
  if (options->flag("print-unit")) return print_unit(*dir);
  // The options change only this copy in memory. It is saved after all the checks, so a refused
  // option leaves the stored settings as they were.
  auto settings = config::NodeSettings::load(*dir);
  if (!settings) return std::unexpected(settings.error());
  if (const auto text = options->value("port")) {
    const auto port = port_of(*text);
    if (!port) return std::unexpected(NodeCliError::usage("--port is a port from 1 to 65535."));
    // The warning needs a recorded origin, because without one there is no earlier address that
    // devices could have paired with. Giving the current port again prints nothing.
    if (*port != settings->port && settings->last_origin) {
      print_err(
          fmt::format("{} up: the port changes from {} to {}. The node origin changes: every paired device must pair "
                      "again.\n",
                      kProgram, settings->port, *port));
    }
    settings->port = *port;
  }
  if (const auto route = options->value("route")) {
    if (*route == "direct") {
      settings->route = config::Route::direct;
    } else if (*route == "serve-tcp") {
      settings->route = config::Route::serve_tcp;
    } else {
      return std::unexpected(NodeCliError::usage("--route is direct or serve-tcp."));
    }
  }
  const auto gateway = options->value("push-gateway");
  if (gateway && options->flag("no-push")) {
    return std::unexpected(NodeCliError::usage("Give --push-gateway or --no-push, not both."));
  }
  // Either push option replaces the earlier choice, so the stored push_worker goes in both cases.
  // With neither option the stored push settings stay untouched.
  if (gateway || options->flag("no-push")) settings->push_worker.reset();
  if (gateway) settings->push_gateway = std::string(*gateway);
  if (options->flag("no-push")) settings->push_gateway.reset();
  if (const auto roots = options->value("upstream-roots")) {
    settings->upstream_roots = std::string(*roots);
    // The settings are checked before the file they name is read. The check further down also
    // covers runs without this option.
    if (auto ok = config::NodeSettings::check(*settings); !ok) return std::unexpected(ok.error());
    // A file that holds no certificate would stop the node at its next start: refuse it now.
    if (auto read = config::upstream_roots(*settings); !read) return std::unexpected(read.error());
  }
  if (auto ok = config::NodeSettings::check(*settings); !ok) return std::unexpected(ok.error());
  const auto cli = serve::system_tailscale();
  // The tailnet is asked before the first write. The second argument is true only for the
  // serve-tcp route. The error text is printed as a sentence of its own, with the advice to run
  // the command again after it.
  if (auto here = serve::tailnet_now(*cli, settings->route == config::Route::serve_tcp); !here) {
    return std::unexpected(NodeCliError::failed(fmt::format("{} Then run `{} up` again.", here.error(), kProgram)));
  }
  if (auto ok = config::ensure_private_dir(*dir); !ok) return std::unexpected(ok.error());
  if (auto ok = config::NodeSettings::save(*settings, *dir); !ok) return std::unexpected(ok.error());
  // The source returned here decides two things later: whether the unit gets a credential line,
  // and whether the user is told to back up the plain key file.
  auto source = keys::ensure(*dir);
  if (!source) return std::unexpected(source.error());
  if (!options->flag("no-service")) return install(*dir, *source, *options);
  // A null service tells a script that no unit was installed; install puts the unit's name in the
  // same field.
  if (options->json) {
    print_out(nlohmann::json{{"data_dir", dir->string()}, {"ok", true}, {"service", nullptr}}.dump() + "\n");
  } else {
    print_out(fmt::format("Node files: {} (key: {})\n", dir->string(), keys::source_word(*source)));
    if (*source == keys::Source::file) {
      // Without an encrypted credential the plain key is the only copy: a lost key loses every team.
      print_out(fmt::format("Back up {} somewhere safe: a new key cannot open the node's teams.\n",
                            (*dir / keys::kKeyFile).string()));
    }
    print_out(fmt::format("Start the node with `{} serve` (add --data-dir if you gave one).\n", kProgram));
  }
  return 0;
}

// A unit that is not there is no error: the command says so and returns 0, which makes a second
// run harmless. The JSON answer is the same in both cases.
CommandResult uninstall(std::span<const std::string> args) {
  auto options = parse_options(args, {}, {});
  if (!options) return std::unexpected(options.error());
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  const auto unit = status::SystemProbe().unit_path();
  if (!unit)
    return std::unexpected(NodeCliError::failed("There is no folder for systemd user units (HOME is not set)."));
  std::error_code ec;
  // symlink_status does not follow links, so a unit path that is a dangling link still counts as
  // installed and gets removed.
  const bool installed = fs::exists(fs::symlink_status(*unit, ec));
  if (installed) {
    // The service is stopped and disabled while its unit file still exists, because systemctl
    // finds the unit through that file. If this fails, the file stays.
    if (auto ok = systemctl({"disable", "--now", std::string(keys::kUnit)}); !ok) return std::unexpected(ok.error());
    // remove returns false without an error when the file is already gone, so only a real error
    // code counts as a failure.
    if (!fs::remove(*unit, ec) && ec) {
      return std::unexpected(NodeCliError::failed(fmt::format("{} cannot be removed.", unit->string())));
    }
    // Without this reload the manager would keep the definition of the removed unit in memory.
    if (auto ok = systemctl({"daemon-reload"}); !ok) return std::unexpected(ok.error());
  }
  if (options->json) {
    print_out(nlohmann::json{{"data_dir", dir->string()}, {"ok", true}, {"service", nullptr}}.dump() + "\n");
  } else if (installed) {
    print_out(fmt::format("Removed {}. The node's files stay in {}.\n", keys::kUnit, dir->string()));
  } else {
    print_out(fmt::format("{} is not installed. The node's files stay in {}.\n", keys::kUnit, dir->string()));
  }
  return 0;
}

}  // namespace up

namespace service {

CliResult<std::string> generate_node_unit(const fs::path& program, const std::optional<fs::path>& data_dir,
                                          const std::optional<fs::path>& credential) {
  auto program_text = unit_path(program);
  if (!program_text) return std::unexpected(program_text.error());
  // The leading space belongs to this part, so that it can be left out whole. A path text of
  // /srv/n gives " --data-dir /srv/n", added to both the start and the stop command so that they
  // act on the same folder.
  std::string dir_part;
  if (data_dir) {
    auto text = unit_path(*data_dir);
    if (!text) return std::unexpected(text.error());
    dir_part = " --data-dir " + *text;
  }
  // The line brings its own newline; with no credential it stays empty and leaves no blank line in
  // the unit.
  std::string credential_line;
  if (credential) {
    auto text = unit_path(*credential);
    if (!text) return std::unexpected(text.error());
    credential_line = fmt::format("LoadCredentialEncrypted={}:{}\n", keys::kCredentialName, *text);
  }
  // The arguments follow the order of the placeholders, with program and folder given twice.
  // Restart=on-failure brings the node back after a crash but not after a clean exit, and
  // UMask=0077 keeps files that the service creates closed to other users.
  return fmt::format(
      "[Unit]\n"
      "Description=Tovrel node\n"
      "Documentation={}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} serve{}\n"
      "ExecStop={} serve --stop{}\n"
      "{}"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "TimeoutStopSec=20\n"
      "UMask=0077\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      kGuide, *program_text, dir_part, *program_text, dir_part, credential_line);
}

}  // namespace service
}  // namespace tovrel_relay::node

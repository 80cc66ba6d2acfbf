#include "app/modes.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/desktop_app/shell.hpp"
#include "app/desktop_app/smoke.hpp"
#include "app/owner_diagnostics.hpp"
#include "cli/cli.hpp"
#include "common/harden.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "native/notify_check.hpp"
#include "connect/client/client.hpp"
#include "node/acme/client.hpp"
#include "node/commands/cli.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/commands/serve.hpp"
#include "owner/terminal/owner_mode.hpp"
#include "relay/cli_team/entry.hpp"
#include "sync/directory.hpp"
#include "sync/work_files.hpp"

namespace tovrel_app {
namespace {

// The self test's outcome goes to standard error: two lines and 0, or the failure and 1.
int run_smoke_test() {
  const auto outcome = tovrel::desktop::smoke_test();
  const std::string text =
      outcome ? std::string("smoke-test: desktop model check passed. This check does not open a window.\n"
                            "smoke-test: owner vault round trip passed. No real credentials were used.\n")
              : fmt::format("smoke-test failed: {}\n", outcome.error());
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return outcome ? 0 : 1;
}

// The program's ways in, in the order `choose_mode` tells them apart; each section below
// gives the forms of its commands.
constexpr std::string_view kModes =
    "tovrel: the Tovrel password manager for people and their agents\n"
    "\n"
    "Ways in\n"
    "  tovrel                Open the Tovrel window.\n"
    "  tovrel owner ...      Work on a vault file in this terminal, without the window.\n"
    "  tovrel up|uninstall|serve|pair|doctor|team|version ..., tovrel status --data-dir DIR\n"
    "                        The Tovrel node without a window.\n"
    "  tovrel --smoke-test   Check the app's demo model and an owner vault round trip.\n"
    "  tovrel --notify-check status|authorize|post\n"
    "                        Check the notification road: its settings, asking for them, a post.\n"
    "  tovrel <command> ...  Send one owner command to the running app (below).\n"
    "  tovrel help           This help (also --help or -h).\n"
    "\n";

bool asks_help(std::span<const std::string> args) {
  return args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h");
}

// What the window reads for Tovrel Connect and its public route, with this build's defaults.
std::string connect_settings() {
  return fmt::format(
      "The window's settings for Tovrel Connect (environment variables)\n"
      "  {}    The hosted service's address: the same as its public_url\n"
      "                        (default {}).\n"
      "  {}\n"
      "                        The DNS zone of the computers' public names: the same as the\n"
      "                        service's node_zone (default {}).\n"
      "  {}\n"
      "                        The https:// directory of the ACME CA that certifies those\n"
      "                        names, given by the CA's DNS name (default\n"
      "                        {}).\n"
      "  {}         A PEM file of the roots that the window trusts in place of\n"
      "                        the system's, for a CA of your own.\n"
      "\n",
      tovrel::connect::client::kOriginVariable, tovrel::connect::client::build_origin(), tovrel::node::tunnel::kZoneVariable,
      tovrel::node::tunnel::default_zone(), tovrel::node::acme::kDirectoryVariable,
      tovrel::node::acme::kDefaultDirectory, tovrel::node::acme::kRootsVariable);
}

// The whole program's help: the ways in, the owner commands, the terminal owner mode, the
// window's Connect settings and the node's commands.
int print_help() {
  const std::string text = fmt::format("{}{}\n{}\n\n{}{}", kModes, tovrel::cli::usage(), owner::usage(),
                                       connect_settings(), tovrel_relay::node::usage());
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

bool started_as_team_program(std::string_view started_as) {
  return std::filesystem::path(started_as).filename() == "tovrel-team";
}

}  // namespace

std::optional<std::filesystem::path> reexec_target(std::string_view started_as) {
  if (!started_as.empty() && started_as.front() == '/') return std::nullopt;
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

void reexec_by_canonical_path(int argc, char** argv) {
  if (argc < 1) return;
  const auto target = reexec_target(argv[0]);
  if (!target) return;
  std::vector<char*> args;
  std::string path = target->string();
  args.push_back(path.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  // Exec failed: going on under the name given costs only the helpers' parent checks.
}

ModeChoice choose_mode(std::span<const std::string> args) {
  if (args.empty()) return {Mode::Window, {}};
  const std::string& first = args.front();
  if (first == "owner") return {Mode::Owner, std::vector<std::string>(args.begin() + 1, args.end())};
  if (tovrel_relay::node::is_node_command(args)) return {Mode::Node, std::vector<std::string>(args.begin(), args.end())};
  if (args.size() == 1 && first == "--smoke-test") return {Mode::SmokeTest, {}};
  if (first == "--notify-check") return {Mode::NotifyCheck, std::vector<std::string>(args.begin() + 1, args.end())};
  return {Mode::CommandLine, std::vector<std::string>(args.begin(), args.end())};
}

int run_mode(const ModeChoice& choice) {
  // The owner and node modes run without the diagnostics subscriber; every other mode has it,
  // the self test for its warnings and errors only.
  if (choice.mode != Mode::Owner && choice.mode != Mode::Node) {
    (void)tovrel::trace::set_default(std::make_shared<owner_diagnostics::OwnerDiagnostics>(
        choice.mode == Mode::SmokeTest ? tovrel::trace::Level::Warn : tovrel::trace::Level::Info));
  }
  switch (choice.mode) {
    case Mode::Owner: return owner::run(choice.args);
    case Mode::Node:
      tovrel_relay::node::serve::set_device_name(tovrel::sync::device_name);
      return tovrel_relay::node::main(choice.args);
    case Mode::SmokeTest: return run_smoke_test();
    case Mode::NotifyCheck:
      if (choice.args.size() != 1) {
        constexpr std::string_view kUsage = "tovrel --notify-check takes status, authorize, or post.\n";
        (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
        return 2;
      }
      return tovrel::native::check::run_notify_check(choice.args.front());
    case Mode::CommandLine:
      if (asks_help(choice.args)) return print_help();
      return tovrel::cli::run(choice.args);
    case Mode::Window: return run_desktop();
  }
  return 2;
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Not dumpable in every mode: the app holds the vault key, and no other process of the user
  // may attach to it or read its memory. Its helpers take it by its claim instead
  // (platform::app_process_executable).
  tovrel::harden::harden_process_or_exit("tovrel");
  // The "tovrel-team" link is the team command line alone. It is not re-executed by the
  // canonical path, which would lose the name it was started by.
  const bool team_program = argc >= 1 && started_as_team_program(argv[0]);
  if (!team_program) reexec_by_canonical_path(argc, argv);
  // No mode is entered with arguments it would have to alter to read.
  for (const std::string& arg : args) {
    if (!tovrel::text::is_valid_utf8(arg)) {
      constexpr std::string_view kLine = "tovrel: an argument is not UTF-8 text, so Tovrel does not start.\n";
      (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
      return 2;
    }
  }
  if (team_program) return tovrel_relay::cli::main_as(tovrel_relay::cli::Program::Standalone, args);
  const int code = run_mode(choose_mode(args));
  // A folder call's thread may still be letting go of its TLS library state, which the exit
  // handlers free too: they run once it has (bounded, for a folder on a stalled disk).
  (void)tovrel::sync::directory::wait_idle(tovrel::sync::directory::Clock::now() + std::chrono::seconds(3));
  return code;
}

}  // namespace tovrel_app

#include "programs/sandbox_launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "app/registry.hpp"
#include "common/paths.hpp"
#include "common/files.hpp"
#include "common/harden.hpp"
#include "common/text.hpp"

namespace tovrel::sandbox {
namespace {

constexpr std::string_view kHelp =
    "tovrel-sandbox — run an agent host inside the Tovrel sandbox profile.\n"
    "\n"
    "Usage:\n"
    "  tovrel-sandbox [OPTIONS] -- <host> [host args...]\n"
    "\n"
    "Options:\n"
    "  --data-dir DIR      Tovrel data directory (default: $XDG_DATA_HOME/tovrel or\n"
    "                      ~/.local/share/tovrel)\n"
    "  --vault-file FILE   vault database (default: <data-dir>/vault.db). Each vault\n"
    "                      in <data-dir>/vaults.json is denied too; a vault outside\n"
    "                      the data directory gets TOVREL_VAULT_FILE_2 to _16. The\n"
    "                      launcher stops when the list cannot be read or has more\n"
    "                      than 15 such vaults.\n"
    "  --backup-file FILE  backup database (default: <vault-file>.backup)\n"
    "  --socket FILE       broker socket (default: <data-dir>/broker.sock)\n"
    "  --home DIR          owner home directory for the autostart denials (default: $HOME)\n"
    "  --app DIR           installed app bundle (default: /Applications/Tovrel.app)\n"
    "  --app-build DIR     second app bundle (default: the bundle that contains this\n"
    "                      program, or <target>/Tovrel.app for a source build)\n"
    "  --cloud-dir DIR     Tovrel folder in iCloud Drive (default: $HOME/Library/Mobile\n"
    "                      Documents/com~apple~CloudDocs/Tovrel)\n"
    "  --profile FILE      sandbox rule file (default: found near the program)\n"
    "  --print             print the resolved bwrap command; do not run it\n"
    "  -h, --help          print this help\n"
    "\n"
    "The host gets the environment of this launcher without TOVREL_SESSION, so an\n"
    "owner command-line session never reaches an agent.\n"
    "\n"
    "Examples (turn off only the host's inner sandbox; keep its approval prompts):\n"
    "  tovrel-sandbox -- claude --settings '{\"sandbox\":{\"enabled\":false}}'\n"
    "  tovrel-sandbox -- codex -c sandbox_mode=danger-full-access\n";

std::optional<std::string> usable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string vault_list_refusal(const fs::path& data_dir, const std::string& error, std::string_view what) {
  return fmt::format(
      "cannot use the vault list {}: {}. The profile cannot deny {} that the launcher does not know, so the host does "
      "not start. Open Tovrel once: it moves a damaged list aside and makes a new one. Then start the launcher again.",
      vaults::registry_path(data_dir).string(), error, what);
}

std::optional<fs::path> app_build_near(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  const fs::path e = executable->parent_path();
  const fs::path p = e.parent_path();
  const fs::path b = p.parent_path();
  if (e.filename() == "MacOS" && p.filename() == "Contents" && b.extension() == ".app") return b;
  if (p.filename() == "target" || e.filename() == "release" || e.filename() == "debug") return p / "Tovrel.app";
  return std::nullopt;
}

std::optional<fs::path> find_profile(const Parsed& parsed, const Surroundings& surroundings) {
  std::vector<fs::path> candidates;
  if (parsed.profile) candidates.emplace_back(*parsed.profile);
  if (surroundings.profile) candidates.emplace_back(*surroundings.profile);
  if (surroundings.executable) {
    const fs::path e = surroundings.executable->parent_path();
    candidates.push_back(e / kProfileName);
    if (e.filename() == "MacOS" && e.parent_path().filename() == "Contents") {
      candidates.push_back(e.parent_path() / "Resources" / kProfileName);
    }
    candidates.push_back(e / "sandbox" / kProfileName);
    candidates.push_back(e.parent_path().parent_path() / "sandbox" / kProfileName);
  }
  // No candidate in the current directory: a project folder that the agent can write
  // would then choose the agent's own sandbox.
  for (const auto& candidate : candidates) {
    if (regular_file(candidate)) return resolve(candidate);
  }
  return std::nullopt;
}

struct Settings {
  fs::path data_dir, vault_file, backup_file, socket, home, app;
  std::optional<fs::path> app_build, cloud_dir;
  std::vector<fs::path> listed;
  std::vector<fs::path> synced;
  fs::path profile;
};

Expected<std::vector<fs::path>, std::string> synced_files(const fs::path& data_dir) {
  auto list = vaults::Registry::read(data_dir);
  if (!list) return std::unexpected(vault_list_refusal(data_dir, list.error().message(), "a synced vault file"));
  std::vector<fs::path> files;
  if (!*list) return files;
  for (const auto& vault : (*list)->vaults) {
    if (!vault.sync_state()) continue;
    if (const auto file = vault.sync_file()) {
      files.push_back(*file);
    } else if (!vault.sync_relay()) {
      return std::unexpected(fmt::format(
          "the vault “{}” syncs, but the vault list has no valid synced file for it, so the host does not start. In "
          "Tovrel, turn its sync off and on again (Settings > Vault > Sync).",
          vault.name));
    }
  }
  return files;
}

Expected<Settings, std::string> settings_of(const Parsed& parsed, const Surroundings& surroundings) {
  Settings s;
  if (parsed.data_dir) {
    s.data_dir = *parsed.data_dir;
  } else if (surroundings.data_dir) {
    s.data_dir = *surroundings.data_dir;
  } else {
    return std::unexpected(std::string("HOME is not set, so --data-dir is required"));
  }
  s.vault_file = parsed.vault_file ? fs::path(*parsed.vault_file) : s.data_dir / "vault.db";
  s.backup_file = parsed.backup_file ? fs::path(*parsed.backup_file) : fs::path(s.vault_file.string() + ".backup");
  if (parsed.socket && !parsed.socket->empty()) {
    s.socket = *parsed.socket;
  } else if (!parsed.socket && surroundings.broker_socket) {
    s.socket = *surroundings.broker_socket;
  } else {
    s.socket = s.data_dir / "broker.sock";
  }

  auto list = vaults::Registry::read(s.data_dir);
  if (!list) return std::unexpected(vault_list_refusal(s.data_dir, list.error().message(), "a vault file"));
  if (*list) {
    for (const auto& vault : (*list)->vaults) s.listed.push_back(vault.path);
  }
  auto synced = synced_files(s.data_dir);
  if (!synced) return std::unexpected(std::move(synced.error()));
  s.synced = std::move(*synced);

  s.app = parsed.app ? fs::path(*parsed.app) : surroundings.installed_app;
  s.app_build = parsed.app_build ? std::optional<fs::path>(*parsed.app_build) : app_build_near(surroundings.executable);
  if (parsed.cloud_dir) {
    s.cloud_dir = *parsed.cloud_dir;
  } else if (surroundings.home) {
    s.cloud_dir = fs::path(*surroundings.home) / "Library" / "Mobile Documents" / "com~apple~CloudDocs" / "Tovrel";
  }
  if (parsed.home) {
    s.home = *parsed.home;
  } else if (surroundings.home) {
    s.home = *surroundings.home;
  } else {
    return std::unexpected(std::string("HOME is not set, so --home is required"));
  }
  const auto profile = find_profile(parsed, surroundings);
  if (!profile) {
    return std::unexpected(fmt::format("cannot find the profile `{}`. Use --profile or set {}.", kProfileName,
                                       kProfileVariable));
  }
  s.profile = *profile;
  return s;
}

Expected<std::vector<platform::ProfileParameter>, std::string> parameters_of(const Settings& raw) {
  const fs::path data_dir = resolve(raw.data_dir);
  const fs::path vault_file = resolve(raw.vault_file);
  const std::optional<fs::path> cloud_dir = raw.cloud_dir ? std::optional(resolve(*raw.cloud_dir)) : std::nullopt;

  std::vector<fs::path> extra;
  std::set<fs::path> seen;
  for (const auto& listed : raw.listed) {
    const fs::path path = resolve(listed);
    if (files::path_within(path, data_dir) || path == vault_file || !seen.insert(path).second) continue;
    extra.push_back(path);
  }
  if (extra.size() > kMaxExtraVaults) {
    return std::unexpected(fmt::format(
        "the vault list has {} vault files outside {}. The profile can deny at most {}, so the host does not start. "
        "Move vaults into the data directory, or remove vaults from the list in Tovrel (Settings > Vault).",
        extra.size(), data_dir.string(), kMaxExtraVaults));
  }
  std::vector<fs::path> synced;
  seen.clear();
  for (const auto& file : raw.synced) {
    const fs::path path = resolve(file);
    if (files::path_within(path, data_dir) || (cloud_dir && files::path_within(path, *cloud_dir)) || !seen.insert(path).second) continue;
    synced.push_back(path);
  }
  if (synced.size() > kMaxSyncFiles) {
    return std::unexpected(fmt::format(
        "the vault list has {} synced vault files outside iCloud Drive. The profile can deny at most {}, so the host "
        "does not start. Sync some vaults through iCloud Drive, or turn their sync off in Tovrel (Settings > Vault > "
        "Sync).",
        synced.size(), kMaxSyncFiles));
  }

  std::vector<std::pair<std::string, fs::path>> named{{"TOVREL_DATA_DIR", data_dir}, {"TOVREL_VAULT_FILE", vault_file}};
  for (std::size_t i = 0; i < extra.size(); ++i) named.emplace_back(fmt::format("TOVREL_VAULT_FILE_{}", i + 2), extra[i]);
  named.emplace_back("TOVREL_BACKUP_FILE", resolve(raw.backup_file));
  named.emplace_back("TOVREL_SOCKET", resolve(raw.socket));
  named.emplace_back("TOVREL_HOME", resolve(raw.home));
  named.emplace_back("TOVREL_APP", resolve(raw.app));
  if (raw.app_build) named.emplace_back("TOVREL_APP_BUILD", resolve(*raw.app_build));
  if (cloud_dir) named.emplace_back("TOVREL_CLOUD_DIR", *cloud_dir);
  for (std::size_t i = 0; i < synced.size(); ++i) named.emplace_back(fmt::format("TOVREL_SYNC_FILE_{}", i + 1), synced[i]);

  std::vector<platform::ProfileParameter> parameters;
  for (const auto& [name, path] : named) {
    auto checked = param(name, path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    parameters.push_back(platform::ProfileParameter{name, path.string()});
  }
  return parameters;
}

}  // namespace

Surroundings Surroundings::of_process() {
  Surroundings s;
  s.home = usable("HOME");
  if (paths::data_home()) s.data_dir = paths::data_dir();
  s.broker_socket = usable("TOVREL_BROKER_SOCKET");
  s.profile = usable(kProfileVariable.data());
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) s.executable = self;
  s.installed_app = fs::path(TOVREL_INSTALL_PREFIX) / "Tovrel.app";
  s.cwd = fs::current_path(ec);
  return s;
}

Expected<Parsed, std::string> parse_args(const std::vector<std::string>& args) {
  Parsed parsed;
  const std::pair<std::string_view, std::optional<std::string> Parsed::*> valued[] = {
      {"--data-dir", &Parsed::data_dir},   {"--vault-file", &Parsed::vault_file}, {"--backup-file", &Parsed::backup_file},
      {"--socket", &Parsed::socket},       {"--home", &Parsed::home},             {"--app", &Parsed::app},
      {"--app-build", &Parsed::app_build}, {"--cloud-dir", &Parsed::cloud_dir},   {"--profile", &Parsed::profile},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      parsed.host.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--print") {
      parsed.print = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    bool known = false;
    for (const auto& [name, field] : valued) {
      if (arg != name) continue;
      if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
      parsed.*field = args[++i];
      known = true;
      break;
    }
    if (!known) return std::unexpected("unexpected argument `" + arg + "`. Put the host after `--`. See --help.");
  }
  return parsed;
}

fs::path resolve(const fs::path& path) {
  std::error_code ec;
  const fs::path whole = fs::canonical(path, ec);
  if (!ec) return whole;
  std::vector<fs::path> missing;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    const fs::path found = fs::canonical(at, ec);
    if (!ec) {
      fs::path result = found;
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) result /= *name;
      return result;
    }
    if (at == at.parent_path() || !at.has_filename()) break;
    missing.push_back(at.filename());
  }
  return path;
}

Expected<std::string, std::string> param(std::string_view name, const fs::path& path) {
  const std::string& text_path = path.native();
  if (!text::is_valid_utf8(text_path)) {
    return std::unexpected(fmt::format("the path for {} is not valid UTF-8: {}", name, text::to_valid_utf8(text_path)));
  }
  return fmt::format("{}={}", name, text_path);
}

std::string printable_command(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line.push_back(' ');
    line.push_back('\'');
    for (const char c : word) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line.push_back(c);
      }
    }
    line.push_back('\'');
  }
  line.push_back('\n');
  return line;
}

Expected<Plan, std::string> plan(const std::vector<std::string>& args, const Surroundings& surroundings,
                                 const platform::AgentHostSandbox& sandbox) {
  auto parsed = parse_args(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help) return Plan{std::string(kHelp), {}, {}};
  if (parsed->host.empty()) return std::unexpected(std::string("no host command. Put the host after `--`. See --help."));
  auto settings = settings_of(*parsed, surroundings);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto parameters = parameters_of(*settings);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  auto words = sandbox.arguments(settings->profile, *parameters, resolve(surroundings.cwd), parsed->host);
  if (!words) return std::unexpected(std::move(words.error()));

  Plan result;
  result.parameters = std::move(*parameters);
  result.command.push_back(sandbox.program().string());
  result.command.insert(result.command.end(), words->begin(), words->end());
  if (parsed->print) {
    std::vector<std::string> printed{"env", "-u", "TOVREL_SESSION"};
    printed.insert(printed.end(), result.command.begin(), result.command.end());
    result.printed = printable_command(printed);
  }
  return result;
}

std::optional<std::string> run(const std::vector<std::string>& args, const Surroundings& surroundings,
                               const platform::AgentHostSandbox& sandbox) {
  auto planned = plan(args, surroundings, sandbox);
  if (!planned) return std::move(planned.error());
  if (planned->printed) {
    std::fputs(planned->printed->c_str(), stdout);
    return std::nullopt;
  }
  ::unsetenv("TOVREL_SESSION");
  std::vector<char*> argv;
  for (auto& word : planned->command) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(argv.front(), argv.data());
  return fmt::format("cannot start {}: {}", sandbox.program().string(), std::strerror(errno));
}

int sandbox_main(int argc, char** argv) {
  harden::harden_process_or_exit("tovrel-sandbox");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args.front() == "--version") {
    std::printf("tovrel-sandbox %s\n", TOVREL_VERSION);
    return 0;
  }
  const platform::BwrapAgentHostSandbox sandbox;
  if (const auto error = run(args, Surroundings::of_process(), sandbox)) {
    std::fprintf(stderr, "tovrel-sandbox: %s\n", error->c_str());
    return 2;
  }
  return 0;
}

}  // namespace tovrel::sandbox

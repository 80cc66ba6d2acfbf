#include "relay/cli_team/service.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/owner.hpp"
#include "relay/cli_team/service_files.hpp"

namespace tovrel_relay::cli::service {
namespace {

using tovrel::json::Json;

constexpr std::string_view kVersion = "0.5.20";
constexpr std::string_view kNeedsSaved =
    "The service needs saved settings. Run `tovrel-team create` or `tovrel-team join` first.";
constexpr std::string_view kDiffers =
    "The shell settings differ from the saved settings. Use the selected team's saved relay and credentials before "
    "`host install`.";

bool exited_ok(const CommandOutput& output) { return WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0; }

// systemctl's words for a unit it does not have.
bool not_loaded(const CommandOutput& output) {
  std::string err = tovrel::text::to_valid_utf8(output.err);
  for (auto& c : err) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return err.find("not loaded") != std::string::npos || err.find("not found") != std::string::npos ||
         err.find("does not exist") != std::string::npos;
}

std::expected<void, CliError> run_ok(std::string_view name, const std::vector<std::string>& args) {
  auto ran = systemctl(args);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return require_success(name, *ran);
}

// Stops and disables a unit; one the service manager does not have is no error.
std::expected<void, CliError> stop_unit(const std::string& unit) {
  auto ran = systemctl({"disable", "--now", unit});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (exited_ok(*ran) || not_loaded(*ran)) return {};
  return require_success("systemctl disable", *ran);
}

std::expected<void, CliError> start_unit(const std::string& unit) {
  if (auto ok = run_ok("systemctl daemon-reload", {"daemon-reload"}); !ok) return ok;
  if (auto ok = run_ok("systemctl enable", {"enable", unit}); !ok) return ok;
  // A running instance starts again from the rewritten unit.
  return run_ok("systemctl restart", {"restart", unit});
}

std::optional<std::string> saved_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto url = settings::normalize_url(*text);
  if (!url) return std::nullopt;
  return *url;
}

bool same_secret(const std::optional<tovrel::SecretText>& a, const std::optional<tovrel::SecretText>& b) {
  if (!a || !b) return !a && !b;
  return tovrel::constant_time_equal(a->view(), b->view());
}

std::expected<std::optional<std::string>, CliError> read_optional(const fs::path& path, std::string_view action) {
  auto text = tovrel::files::read_text_file(path, kMaxLegacyBytes + 1);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == "not_found") return std::optional<std::string>();
  if (text.error().code == "too_large") {
    return std::unexpected(CliError::usage("The legacy service is too large to migrate safely."));
  }
  return std::unexpected(CliError::usage("Cannot " + std::string(action) + ": " + text.error().message));
}

}  // namespace

std::optional<ids::TeamId> pinned_team(std::string_view text) {
  constexpr std::string_view kMarker = "<string>--team</string>";
  std::size_t markers = 0;
  for (auto at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + kMarker.size())) {
    ++markers;
  }
  if (markers > 1) return std::nullopt;
  if (markers == 1) {
    const std::string_view rest = text.substr(text.find(kMarker) + kMarker.size());
    const auto open = rest.find("<string>");
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view value = rest.substr(open + 8);
    const auto end = std::min(value.find("</string>"), value.find("<string>"));
    return ids::TeamId::parse(value.substr(0, end));
  }
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ExecStart=")) {
      std::vector<std::string_view> words;
      std::string_view rest = line.substr(10);
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto stop = rest.find_first_of(" \t");
        words.push_back(rest.substr(0, stop));
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
      }
      std::optional<std::string_view> pinned;
      std::size_t pairs = 0;
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--team") {
          ++pairs;
          pinned = words[i + 1];
        }
      }
      return pairs == 1 ? ids::TeamId::parse(*pinned) : std::nullopt;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::expected<ids::TeamId, CliError> selected_service_team(const std::optional<std::string>& team) {
  std::optional<std::string> text = team;
  if (!text) {
    if (const char* value = std::getenv("TOVREL_TEAM"); value && *value && tovrel::text::is_valid_utf8(value)) {
      text = value;
    }
  }
  if (text) {
    auto id = ids::TeamId::parse(*text);
    if (!id) return std::unexpected(CliError::usage("The team id is not valid."));
    return *id;
  }
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto file = settings::read_file(); file && file->current) return *file->current;
  auto legacy = service_path(std::nullopt);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (auto unit = tovrel::files::read_text_file(*legacy, kMaxLegacyBytes + 1)) {
    if (auto pinned = pinned_team(*unit)) return *pinned;
  }
  return std::unexpected(CliError::usage("Select the host service with --team ID, or select a saved current team."));
}

std::expected<Selected, CliError> selected_service(const ids::TeamId& team) {
  auto path = service_path(team);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*path, ec))) return Selected{*path, unit_name(team)};
  auto legacy = service_path(std::nullopt);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (auto unit = tovrel::files::read_text_file(*legacy, kMaxLegacyBytes + 1); unit && pinned_team(*unit) == team) {
    return Selected{*legacy, unit_name(std::nullopt)};
  }
  return Selected{*path, unit_name(team)};
}

std::expected<void, CliError> check_saved_settings(const settings::Settings& effective, const fs::path& file) {
  const auto text = tovrel::files::read_text_file(file, settings::kMaxFileBytes);
  if (!text) return std::unexpected(CliError::usage(as_typed(kNeedsSaved)));
  const CliError invalid = CliError::usage("The saved service settings are invalid. Check settings.json.");
  // A layout of another version is named as such, not as a damaged file.
  const Json raw = tovrel::json::parse_or_discarded(*text);
  if (!raw.is_object()) return std::unexpected(invalid);
  if (raw.contains("version") && raw["version"].is_number_unsigned() && raw["version"] != 1 &&
      raw["version"] != settings::kLayoutVersion) {
    return std::unexpected(CliError::usage("The saved settings version is not supported."));
  }
  auto saved = settings::read_file();
  if (!saved) return std::unexpected(invalid);
  std::optional<std::string> relay_url;
  const std::optional<tovrel::SecretText>* token = nullptr;
  std::optional<std::uint64_t> device_id;
  const auto version = saved->version.value_or(1);
  if (version == settings::kLayoutVersion) {
    if (!effective.team) {
      return std::unexpected(CliError::usage("The service needs a selected team. Use `--team ID` or `team use ID`."));
    }
    const auto entry = saved->teams.find(*effective.team);
    if (entry == saved->teams.end()) {
      return std::unexpected(CliError::usage("The selected team is missing from the saved settings."));
    }
    relay_url = entry->second.relay_url;
    token = &entry->second.member_token;
    device_id = entry->second.device_id;
  } else if (version == 1) {
    relay_url = saved->relay_url;
    token = &saved->member_token;
  } else {
    return std::unexpected(CliError::usage("The saved settings version is not supported."));
  }
  const auto url = saved_url(relay_url);
  if (!effective.relay_url) {
    return std::unexpected(CliError::usage(as_typed("No relay URL. Set TOVREL_RELAY_URL, or run `tovrel-team init --relay URL`.")));
  }
  const bool differs = !url || *url != *effective.relay_url || !same_secret(*token, effective.token) ||
                       (device_id && effective.device_id != device_id) ||
                       (!device_id && (!*token || effective.device_id));
  if (differs) return std::unexpected(CliError::usage(std::string(kDiffers)));
  if (effective.edge_secret) {
    return std::unexpected(CliError::usage(
        "The user service cannot keep TOVREL_EDGE_SECRET. Use a relay endpoint that does not need this variable."));
  }
  return {};
}

std::expected<void, CliError> migration_file(const fs::path& legacy, const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (auto written = write_service(target, text); !written) return written;
  } else {
    auto current = tovrel::files::read_text_file(target, kMaxLegacyBytes * 2);
    if (!current) return std::unexpected(CliError::usage("Cannot read the team service: " + current.error().message));
    if (*current != text) {
      return std::unexpected(CliError::usage(
          "The legacy service conflicts with an existing team service. Keep both files and reconcile them before "
          "host install."));
    }
  }
  if (!fs::exists(fs::symlink_status(legacy, ec))) {
    return std::unexpected(CliError::usage("The legacy service disappeared during migration."));
  }
  return {};
}

std::expected<void, CliError> migrate_legacy_service() {
  auto legacy = service_path(std::nullopt);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  auto text = read_optional(*legacy, "read the legacy service");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  const auto team = pinned_team(**text);
  if (!team) {
    return std::unexpected(CliError::usage(
        "The legacy host service has no unambiguous --team ID. Preserve its file, identify its team, and "
        "remove/reinstall that legacy service before installing another team."));
  }
  auto target = service_path(*team);
  auto old_log = service_log(std::nullopt);
  auto new_log = service_log(*team);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!old_log) return std::unexpected(std::move(old_log.error()));
  if (!new_log) return std::unexpected(std::move(new_log.error()));
  auto old_text = path_text(*old_log);
  auto new_text = path_text(*new_log);
  if (!old_text) return std::unexpected(std::move(old_text.error()));
  if (!new_text) return std::unexpected(std::move(new_text.error()));
  std::string migrated = **text;
  for (auto at = migrated.find(*old_text); at != std::string::npos; at = migrated.find(*old_text, at + new_text->size())) {
    migrated.replace(at, old_text->size(), *new_text);
  }
  if (auto ok = protect_log(*new_log); !ok) return ok;
  if (auto ok = migration_file(*legacy, *target, migrated); !ok) return ok;
  const std::string unit = unit_name(*team);
  auto active = systemctl({"is-active", "--quiet", unit});
  if (!active) return std::unexpected(std::move(active.error()));
  if (auto ok = stop_unit(unit_name(std::nullopt)); !ok) return ok;
  if (!exited_ok(*active)) {
    if (auto started = start_unit(unit); !started) {
      // The legacy host comes back, and both files stay for the next try.
      (void)stop_unit(unit);
      (void)systemctl({"enable", "--now", unit_name(std::nullopt)});
      return started;
    }
  }
  std::error_code ec;
  if (!fs::remove(*legacy, ec) && ec) return std::unexpected(io_error("remove the migrated legacy service", ec.value()));
  output::to_stderr("Migrated the legacy host to team " + team->str() + ": " + target->string() + "\n");
  return {};
}

std::expected<std::int32_t, CliError> install(const settings::Settings& given, std::uint32_t auto_limit, bool ask_all) {
  std::error_code ec;
  const fs::path executable = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error("get the executable path", ec.value()));
  auto xdg = xdg_config();
  if (!xdg) return std::unexpected(std::move(xdg.error()));
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path file = *dir / settings::kFileName;
  if (auto ok = check_saved_settings(given, file); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<settings::Settings> reloaded;
  if (!given.team) {
    if (auto ok = settings::migrate_legacy(); !ok) return std::unexpected(std::move(ok.error()));
    auto loaded = settings::load_for(std::nullopt);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    reloaded.emplace(std::move(*loaded));
    if (auto ok = check_saved_settings(*reloaded, file); !ok) return std::unexpected(std::move(ok.error()));
  }
  const settings::Settings& effective = reloaded ? *reloaded : given;
  if (!effective.team) {
    return std::unexpected(
        CliError::usage(as_typed("The service needs a saved team. Run `tovrel-team create` or `tovrel-team join` first.")));
  }
  const ids::TeamId team = *effective.team;
  if (auto owner = host::check_owner(effective); !owner) return std::unexpected(std::move(owner.error()));
  auto path = service_path(team);
  if (!path) return std::unexpected(std::move(path.error()));
  auto log = service_log(team);
  if (!log) return std::unexpected(std::move(log.error()));
  auto unit = generate_unit(executable, team, auto_limit, ask_all, *log, *xdg);
  if (!unit) return std::unexpected(std::move(unit.error()));
  if (auto ok = protect_log(*log); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = migrate_legacy_service(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = write_service(*path, *unit); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = start_unit(unit_name(team)); !ok) return std::unexpected(std::move(ok.error()));
  const Json result{{"cli_version", kVersion}, {"log", log->string()}, {"service_file", path->string()},
                    {"team_id", team.str()}};
  if (auto kept = output::result(result); !kept) return std::unexpected(std::move(kept.error()));
  output::line("The host service is installed: " + path->string());
  output::line("Service output: " + log->string());
  return 0;
}

std::expected<std::int32_t, CliError> uninstall(const std::optional<std::string>& team_text) {
  auto team = selected_service_team(team_text);
  if (!team) return std::unexpected(std::move(team.error()));
  auto selected = selected_service(*team);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (auto ok = stop_unit(selected->unit); !ok) return std::unexpected(std::move(ok.error()));
  std::error_code ec;
  if (!fs::remove(selected->path, ec) && ec) return std::unexpected(io_error("remove the service file", ec.value()));
  if (auto ok = run_ok("systemctl daemon-reload", {"daemon-reload"}); !ok) return std::unexpected(std::move(ok.error()));
  const Json result{{"removed", true}, {"service_file", selected->path.string()}, {"team_id", team->str()}};
  if (auto kept = output::result(result); !kept) return std::unexpected(std::move(kept.error()));
  output::line("The host service is removed. The settings, keys, and logs remain.");
  return 0;
}

std::expected<std::int32_t, CliError> status(const std::optional<std::string>& team_text) {
  auto team = selected_service_team(team_text);
  if (!team) return std::unexpected(std::move(team.error()));
  auto selected = selected_service(*team);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::error_code ec;
  const bool installed = fs::exists(fs::symlink_status(selected->path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error("read the service file state", ec.value()));
  }
  output::line("Service file: " + selected->path.string());
  output::line(std::string("Installed: ") + (installed ? "yes" : "no"));
  auto shown = systemctl({"show", selected->unit, "--property=LoadState", "--property=ActiveState"});
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (auto ok = require_success("systemctl show", *shown); !ok) return std::unexpected(std::move(ok.error()));
  std::string load_state;
  std::string state = "unknown";
  const std::string out = tovrel::text::to_valid_utf8(shown->out);
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    const std::string_view line = tovrel::text::trim_white_space(
        std::string_view(out).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (line.starts_with("LoadState=")) load_state = line.substr(10);
    if (line.starts_with("ActiveState=")) state = line.substr(12);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (load_state == "loaded") {
    output::line("Loaded: yes");
    output::line("State: " + commands::clean(state));
  } else {
    state = "stopped";
    output::line("Loaded: no");
    output::line("State: stopped");
  }
  if (!output::enabled()) {
    auto dir = settings::settings_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto ok = recent_log(*dir / "host.log"); !ok) return std::unexpected(std::move(ok.error()));
    auto log = service_log(*team);
    if (!log) return std::unexpected(std::move(log.error()));
    if (auto ok = recent_log(*log); !ok) return std::unexpected(std::move(ok.error()));
  }
  const Json result{{"cli_version", kVersion},   {"installed", installed},          {"service", selected->unit},
                    {"service_file", selected->path.string()}, {"state", state}, {"team_id", team->str()}};
  if (auto kept = output::result(result); !kept) return std::unexpected(std::move(kept.error()));
  return 0;
}

}  // namespace tovrel_relay::cli::service

#include "relay/cli_team/service_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/fd_lines.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/program_path.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/output.hpp"

extern char** environ;

namespace tovrel_relay::cli::service {
namespace {

using tovrel::files::UniqueFd;

CliError not_absolute() { return CliError::usage("The service path must be absolute."); }
CliError not_utf8() { return CliError::usage("The service path must contain valid UTF-8 text."); }

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// The usual wording of how a program ended.
std::string exit_words(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return "unknown exit status";
}

// Both pipes read to their ends without one filling while the other is waited on.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> into{&out, &err};
  std::array<char, 4096> buffer{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      into[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

CliError io_error(std::string_view action, int err) {
  return CliError::usage("Cannot " + std::string(action) + ": " + lower(std::generic_category().message(err)) + ".");
}

std::expected<fs::path, CliError> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::unexpected(CliError::usage("HOME is not set. The service needs a home directory."));
  const fs::path path(value);
  if (!path.is_absolute()) return std::unexpected(not_absolute());
  if (!tovrel::text::is_valid_utf8(value)) return std::unexpected(not_utf8());
  return path;
}

std::expected<std::optional<fs::path>, CliError> xdg_config() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value == nullptr) return std::optional<fs::path>();
  if (!tovrel::text::is_valid_utf8(value)) return std::unexpected(CliError::usage("XDG_CONFIG_HOME must contain valid UTF-8 text."));
  if (*value == '\0') return std::optional<fs::path>();
  const fs::path path(value);
  if (!path.is_absolute()) return std::unexpected(not_absolute());
  return std::optional<fs::path>(path);
}

std::expected<fs::path, CliError> user_unit_dir() {
  auto xdg = xdg_config();
  if (!xdg) return std::unexpected(std::move(xdg.error()));
  if (*xdg) return **xdg / "systemd" / "user";
  auto dir = home();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / ".config" / "systemd" / "user";
}

std::string unit_name(const std::optional<ids::TeamId>& team) {
  return team ? fmt::format("{}-{}.service", kUnitPrefix, team->str()) : fmt::format("{}.service", kUnitPrefix);
}

std::expected<fs::path, CliError> service_path(const std::optional<ids::TeamId>& team) {
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / unit_name(team);
}

std::expected<fs::path, CliError> service_log(const std::optional<ids::TeamId>& team) {
  // The team command line's own state folder: never one of the app's.
  const auto state = tovrel::paths::state_home();
  if (!state) return std::unexpected(CliError::usage("HOME is not set. The service needs a home directory."));
  const std::string name = team ? fmt::format("{}-{}.log", kUnitPrefix, team->str()) : fmt::format("{}.log", kUnitPrefix);
  return *state / "tovrel-team" / name;
}

std::expected<std::string, CliError> path_text(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(not_absolute());
  std::string text = path.string();
  if (!tovrel::text::is_valid_utf8(text)) return std::unexpected(not_utf8());
  return text;
}

std::expected<std::string, CliError> unit_path(const fs::path& path) {
  auto text = path_text(path);
  if (!text) return text;
  const bool plain = std::ranges::all_of(*text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (!plain) {
    return std::unexpected(CliError::usage(
        "The systemd service path cannot contain spaces or special characters. Move the file to a simple absolute path."));
  }
  return text;
}

std::vector<std::string> host_args(const ids::TeamId& team, std::uint32_t auto_limit, bool ask_all) {
  std::vector<std::string> args;
  if (program() == Program::Subcommand) args.emplace_back("team");
  args.insert(args.end(), {"--team", team.str(), "host", "--dialog"});
  if (ask_all) args.emplace_back("--ask-all");
  args.insert(args.end(), {"--auto-limit", std::to_string(auto_limit)});
  return args;
}

std::expected<std::string, CliError> generate_unit(const fs::path& executable, const ids::TeamId& team,
                                                   std::uint32_t auto_limit, bool ask_all, const fs::path& log,
                                                   const std::optional<fs::path>& xdg) {
  auto program = unit_path(executable);
  if (!program) return program;
  auto log_text = unit_path(log);
  if (!log_text) return log_text;
  std::string environment;
  if (xdg) {
    auto text = unit_path(*xdg);
    if (!text) return text;
    environment = "Environment=XDG_CONFIG_HOME=" + *text + "\n";
  }
  std::string exec = *program;
  for (const auto& arg : host_args(team, auto_limit, ask_all)) exec += " " + arg;
  // The host asks in desktop dialogs, so it lives with the graphical session, and the
  // service manager starts it again whenever it ends, at most every 30 seconds.
  return fmt::format(
      "[Unit]\n"
      "Description=Tovrel team host for team {}\n"
      "PartOf=graphical-session.target\n"
      "After=graphical-session.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "{}"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "UMask=0077\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical-session.target\n",
      team.str(), exec, environment, *log_text, *log_text);
}

std::expected<void, CliError> write_service(const fs::path& target, std::string_view text) {
  const fs::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected(CliError::usage("The service path has no directory."));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error("create the service directory", ec.value()));
  std::array<std::uint8_t, 8> random{};
  if (!tovrel::fill_random(random)) return std::unexpected(CliError::usage("Cannot create a temporary service file name."));
  std::uint64_t number = 0;
  for (const auto byte : random) number = (number << 8) | byte;
  const fs::path temp = dir / fmt::format(".{}-{}-{:016x}.tmp", kUnitPrefix, ::getpid(), number);
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(io_error("create the service file", errno));
  auto fail = [&](std::string_view action, int err) {
    file.reset();
    ::unlink(temp.c_str());
    return std::unexpected(io_error(action, err));
  };
  if (::fchmod(file.get(), 0644) != 0) return fail("set the service file mode", errno);
  if (!tovrel::files::write_all(file.get(), text)) return fail("write the service file", errno);
  if (::fsync(file.get()) != 0) return fail("save the service file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("replace the service file", errno);
  return {};
}

std::expected<void, CliError> protect_log(const fs::path& log) {
  const fs::path dir = log.parent_path();
  if (dir.empty()) return std::unexpected(CliError::usage("The log path has no directory."));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error("create the log directory", ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_error("set the log directory mode", errno));
  const UniqueFd file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(io_error("create the service log", errno));
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(io_error("set the service log mode", errno));
  return {};
}

std::expected<CommandOutput, CliError> command(const std::string& program, const std::vector<std::string>& args) {
  const std::string shown = program;
  std::optional<fs::path> path = program.find('/') == std::string::npos ? tovrel::platform::find_program(program)
                                                                         : std::optional<fs::path>(program);
  if (!path) return std::unexpected(io_error("run " + shown, ENOENT));
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(io_error("run " + shown, errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(io_error("run " + shown, errno));
  }
  UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::vector<std::string> words{path->string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (started != 0) return std::unexpected(io_error("run " + shown, started));
  CommandOutput output;
  drain(out_read.get(), err_read.get(), output.out, output.err);
  while (::waitpid(pid, &output.status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

std::expected<CommandOutput, CliError> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return command("systemctl", all);
}

std::expected<void, CliError> require_success(std::string_view name, const CommandOutput& output) {
  if (WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0) return {};
  const std::string err = tovrel::text::to_valid_utf8(output.err);
  return std::unexpected(CliError::usage(fmt::format("{} failed ({}): {}", name, exit_words(output.status),
                                                     commands::clean(tovrel::text::trim_white_space(err)))));
}

std::expected<void, CliError> recent_log(const fs::path& log) {
  const UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      output::line("No log file: " + log.string());
      return {};
    }
    return std::unexpected(io_error("read the log", errno));
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error("read the log size", errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > kRecentLogBytes ? size - kRecentLogBytes : 0;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(io_error("read the end of the log", errno));
  }
  std::string bytes(kRecentLogBytes, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error("read the log", errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  const std::string text = tovrel::text::to_valid_utf8(bytes);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The first line of a window that starts inside the file may be cut.
  const std::size_t skip = std::min<std::size_t>(size > kRecentLogBytes ? 1 : 0, lines.size());
  const std::size_t first = std::max(skip, lines.size() > kRecentLogLines ? lines.size() - kRecentLogLines : 0);
  output::line("Recent log lines: " + log.string());
  for (std::size_t i = first; i < lines.size(); ++i) output::line(commands::clean(lines[i]));
  return {};
}

}  // namespace tovrel_relay::cli::service

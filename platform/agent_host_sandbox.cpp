#include "platform/agent_host_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

enum class Action { ReadOnly, Writable, Hide, Reach, GuardFile, GuardFolder };

struct Rule {
  Action action;
  std::string target;
};

constexpr std::string_view kCwd = "@cwd";

std::optional<Action> action_named(std::string_view word) {
  if (word == "read-only") return Action::ReadOnly;
  if (word == "writable") return Action::Writable;
  if (word == "hide") return Action::Hide;
  if (word == "reach") return Action::Reach;
  if (word == "guard-file") return Action::GuardFile;
  if (word == "guard-folder") return Action::GuardFolder;
  return std::nullopt;
}

Expected<std::vector<Rule>, std::string> read_rules(const fs::path& profile) {
  auto text = files::read_text_file(profile, BwrapAgentHostSandbox::kMaxProfileBytes, false);
  if (!text) return std::unexpected(fmt::format("cannot read the profile `{}`: {}", profile.string(), text.error().message));
  std::vector<Rule> rules;
  std::size_t number = 0;
  for (const std::string_view raw : text::split_lines(*text)) {
    ++number;
    const std::string_view line = text::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.find(' ');
    const auto action = action_named(line.substr(0, space));
    const std::string_view target = space == std::string_view::npos ? "" : text::trim_white_space(line.substr(space));
    if (!action || target.empty() || target.find(' ') != std::string_view::npos) {
      return std::unexpected(fmt::format("line {} of the profile `{}` is not a rule", number, profile.string()));
    }
    rules.push_back(Rule{*action, std::string(target)});
  }
  return rules;
}

// The paths a target names: an absolute path, the working folder, or a parameter (every
// numbered form for a name ending in "_*"), each with the target's inner path appended.
std::vector<fs::path> paths_of(std::string_view target, const std::vector<ProfileParameter>& parameters,
                               const fs::path& cwd) {
  if (target.front() == '/') return {fs::path(target)};
  const auto slash = target.find('/');
  const std::string_view name = target.substr(0, slash);
  const std::string_view inner = slash == std::string_view::npos ? "" : target.substr(slash + 1);
  auto with_inner = [&](fs::path base) { return inner.empty() ? base : base / inner; };
  if (name == kCwd) return {with_inner(cwd)};
  std::vector<fs::path> paths;
  const bool numbered = name.ends_with("_*");
  const std::string_view stem = numbered ? name.substr(0, name.size() - 1) : name;
  for (const auto& parameter : parameters) {
    const std::string_view given = parameter.name;
    const bool matches = numbered ? given.starts_with(stem) && given.size() > stem.size() &&
                                        given.substr(stem.size()).find_first_not_of("0123456789") == std::string_view::npos
                                  : given == name;
    if (matches) paths.push_back(with_inner(fs::path(parameter.path)));
  }
  return paths;
}

// What a placeholder for a missing login file holds. Bash reads only the first of
// .bash_profile, .bash_login and .profile, so an empty one of the first two would hide the
// owner's .profile; these do what bash does when they are absent.
constexpr std::string_view kPlaceholderNote = "# Made by tovrel-sandbox so that an agent host cannot create this file.\n";
std::string placeholder_text(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == ".bash_profile") {
    return std::string(kPlaceholderNote) +
           "if [ -f \"$HOME/.bash_login\" ]; then . \"$HOME/.bash_login\"; elif [ -f \"$HOME/.profile\" ]; then . "
           "\"$HOME/.profile\"; fi\n";
  }
  if (name == ".bash_login") return std::string(kPlaceholderNote) + "if [ -f \"$HOME/.profile\" ]; then . \"$HOME/.profile\"; fi\n";
  return "";
}

// A guarded place that does not exist yet gets an owner-only placeholder, so that a
// read-only mount can cover it: bubblewrap can only mount on something that exists.
bool make_placeholder(Action action, const fs::path& path) {
  std::error_code ec;
  if (action == Action::GuardFolder) {
    fs::create_directories(path, ec);
    if (ec) return false;
    return ::chmod(path.c_str(), 0700) == 0;
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  const std::string text = placeholder_text(path);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && written;
}

void mount(Action action, const fs::path& path, std::vector<fs::path>& hidden, std::vector<std::string>& args) {
  struct stat info {};
  if (action == Action::GuardFile || action == Action::GuardFolder) {
    if (::lstat(path.c_str(), &info) != 0 && !make_placeholder(action, path)) return;
    action = Action::ReadOnly;
  }
  if (::lstat(path.c_str(), &info) != 0) return;  // nothing there to show or hide
  if (action == Action::Hide) {
    // Inside a folder that is hidden already: an empty file there would only give its name away.
    for (const auto& dir : hidden) {
      if (files::path_within(path, dir)) return;
    }
    if (S_ISDIR(info.st_mode)) hidden.push_back(path);
  }
  const std::string where = path.string();
  switch (action) {
    case Action::ReadOnly:
    case Action::GuardFile:
    case Action::GuardFolder: args.insert(args.end(), {"--ro-bind", where, where}); break;
    case Action::Writable:
    case Action::Reach: args.insert(args.end(), {"--bind", where, where}); break;
    case Action::Hide:
      if (S_ISDIR(info.st_mode)) {
        args.insert(args.end(), {"--tmpfs", where});
      } else {
        args.insert(args.end(), {"--ro-bind", "/dev/null", where});
      }
      break;
  }
  // The whole tree read-only still needs its own device and process files.
  if (action == Action::ReadOnly && where == "/") args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
}

}  // namespace

Expected<std::vector<std::string>, std::string> BwrapAgentHostSandbox::arguments(
    const fs::path& profile, const std::vector<ProfileParameter>& parameters, const fs::path& cwd,
    const std::vector<std::string>& host) const {
  auto rules = read_rules(profile);
  if (!rules) return std::unexpected(std::move(rules.error()));
  std::vector<std::string> args;
  std::vector<fs::path> hidden;
  for (const Rule& rule : *rules) {
    for (const fs::path& path : paths_of(rule.target, parameters, cwd)) mount(rule.action, path, hidden, args);
  }
  args.insert(args.end(), {"--unsetenv", "TOVREL_SESSION", "--chdir", cwd.string(), "--"});
  args.insert(args.end(), host.begin(), host.end());
  return args;
}

}  // namespace tovrel::platform

/*
 * Links the command-line programs beside the running executable into the home folder's .local/bin,
 * and reports whether those links are in place. The overloads without folders read /proc/self/exe
 * and HOME, pass both through folders_for, and hand the result to the overloads that do the work.
 * Check and install alike compare the path stored in a link with the expected program path, so a
 * link counts as installed only when it was written with that path. No state is kept between
 * calls.
 */
#include "desktop/ui/settings/cli_tools.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::desktop::ui::cli_tools {
namespace fs = std::filesystem;
namespace {

// A path on Linux is plain bytes and need not be UTF-8, so it is converted before it goes into a
// message.
std::string shown(const fs::path& p) { return text::to_valid_utf8(p.string()); }

// One execute bit of owner, group or others is enough; whether the current user holds it is not
// asked.
bool executable(const fs::file_status& status) {
  using fs::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// Component by component, as the link's target was written.
bool same_path(const fs::path& a, const fs::path& b) {
  // Nothing is resolved on disk: /a//b equals /a/b, because a doubled separator adds no component,
  // but /a/./b differs.
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  // Both must end together, or a path would equal each longer path that begins with it.
  return i == a.end() && j == b.end();
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> home_folder() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset, since it would give a relative .local/bin under the current
  // folder.
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

}  // namespace

std::expected<Folders, std::string> folders_for(const std::optional<fs::path>& program,
                                                const std::optional<fs::path>& home) {
  if (!program) return std::unexpected(std::string("Cannot locate Tovrel: the running program has no path"));
  std::error_code ec;
  // Resolving links first means that a program started through its link in .local/bin still yields
  // the folder of the real file.
  const fs::path canonical = fs::canonical(*program, ec);
  if (ec) return std::unexpected(fmt::format("Cannot locate Tovrel: {}", ec.message()));
  // The parent of "/" is "/" itself, so the second test catches a root that the first lets
  // through.
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) {
    return std::unexpected(std::string("Cannot locate the app tools."));
  }
  if (!home) return std::unexpected(std::string("Cannot locate your home folder."));
  return Folders{canonical.parent_path(), *home / ".local" / "bin"};
}

Place place(const Folders& folders) {
  for (const auto tool : kTools) {
    std::error_code ec;
    const fs::path link = folders.links / tool;
    const fs::path target = fs::read_symlink(link, ec);
    // read_symlink fails for an absent link and for an ordinary file, so both read as not
    // installed.
    if (ec || !same_path(target, folders.tools / tool)) return Place::NotInstalled;
    const auto status = fs::status(folders.tools / tool, ec);
    if (ec || !fs::is_regular_file(status) || !executable(status)) return Place::NotInstalled;
  }
  return Place::Installed;
}

std::expected<void, std::string> install(const Folders& folders, const LinkMaker& make_link) {
  // Every check runs before the first link, so a refusal leaves the folder as it was.
  for (const auto tool : kTools) {
    const fs::path program = folders.tools / tool;
    const fs::path link = folders.links / tool;
    std::error_code ec;
    const auto status = fs::status(program, ec);
    if (!fs::is_regular_file(status)) {
      return std::unexpected(
          fmt::format("The app package is missing {}. Reinstall the complete Tovrel.app package.", shown(program)));
    }
    if (ec) return std::unexpected(fmt::format("Cannot check {}: {}", shown(program), ec.message()));
    if (!executable(status)) {
      return std::unexpected(
          fmt::format("The app tool {} is not executable. Reinstall the complete Tovrel.app package.", shown(program)));
    }
    // Looks at the entry itself and not at its target, so a dangling link still counts as taking
    // the name.
    const auto own = fs::symlink_status(link, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("Cannot check {}: {}", shown(link), ec.message()));
    }
    if (fs::exists(own)) {
      std::error_code read_ec;
      // read_ec is tested last because the call before it fills it.
      const bool ours = fs::is_symlink(own) && same_path(fs::read_symlink(link, read_ec), program) && !read_ec;
      if (!ours) {
        return std::unexpected(fmt::format(
            "{} already exists. No commands were replaced. Move that file or choose another installation folder.",
            shown(link)));
      }
    }
  }
  std::error_code ec;
  fs::create_directories(folders.links, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", shown(folders.links), ec.message()));
  // Holds only the links of this run, so undoing them leaves alone those that were already right.
  std::vector<fs::path> made;
  for (const auto tool : kTools) {
    const fs::path program = folders.tools / tool;
    const fs::path link = folders.links / tool;
    std::error_code read_ec;
    if (same_path(fs::read_symlink(link, read_ec), program) && !read_ec) continue;
    // ec is still clear here, as each earlier failure has returned; a make_link that leaves it
    // untouched counts as a success.
    if (make_link) make_link(program, link, ec);
    else fs::create_symlink(program, link, ec);
    if (ec) {
      for (const auto& m : made) {
        std::error_code ignored;  // a link that cannot go is left; the message says what failed
        fs::remove(m, ignored);
      }
      return std::unexpected(
          fmt::format("Cannot install {}: {}. No existing commands were replaced.", shown(link), ec.message()));
    }
    made.push_back(link);
  }
  return {};
}

Place place() {
  // A folder that cannot be found reads as not installed here; install reports the reason.
  auto f = folders_for(running_program(), home_folder());
  return f ? place(*f) : Place::NotInstalled;
}

std::expected<void, std::string> install() {
  auto f = folders_for(running_program(), home_folder());
  if (!f) return std::unexpected(f.error());
  return install(*f);
}

}  // namespace tovrel::desktop::ui::cli_tools

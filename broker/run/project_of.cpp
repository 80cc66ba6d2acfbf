/*
 * Finds the project a folder belongs to by climbing from it towards the root until a ".git" entry
 * leads to an acceptable repository, and falls back on the folder itself. A ".git" directory is
 * taken as it stands, but a ".git" file is only a claim, so it counts only when the git directory
 * it names fits the folder: a worktree must link back, a submodule must lie inside its
 * superproject. A rejected candidate does not end the climb; a broad folder does. Nothing is kept
 * between calls, and the answer reflects the file system at that moment.
 */
#include "broker/run/project_of.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "questions/approval_records/texts.hpp"

namespace tovrel::broker::project {
namespace {

namespace fs = std::filesystem;
// Longer files are cut at this many bytes, not rejected.
constexpr std::size_t kSmallFile = 4096;

// Puts U+FFFD in place of invalid bytes, so two different invalid names can give the same text.
// The loop relies on the decoder reporting a length of at least 1 for invalid input too.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Decoded d = text::decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

// A blank first line gives nothing, even when later lines hold text.
std::optional<std::string> first_line(const fs::path& path) {
  auto text = read_small(path);
  if (!text) return std::nullopt;
  const auto lines = text::split_lines(*text);
  if (lines.empty()) return std::nullopt;
  std::string line(text::trim_white_space(lines.front()));
  if (line.empty()) return std::nullopt;
  return line;
}

enum class Entry { Missing, Directory, File, Other, Error };

// Uses lstat, so a symlink is Other and is not followed; project_of therefore passes over a ".git"
// symlink. Error is kept apart from Missing so that an unreadable entry is not taken for an absent
// one.
Entry look(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Entry::Missing : Entry::Error;
  if (S_ISDIR(info.st_mode)) return Entry::Directory;
  if (S_ISREG(info.st_mode)) return Entry::File;
  return Entry::Other;
}

// Compares whole path components: /a/bc is not inside /a/b, and a folder is not inside itself.
// Links are not resolved here.
bool strictly_inside(const fs::path& folder, const fs::path& outer) {
  auto f = folder.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++f) {
    if (f == folder.end() || *f != *o) return false;
  }
  return f != folder.end();
}

// The git directory that a ".git" file at `dot_git` (in folder `folder`) stands for.
std::optional<fs::path> git_dir_of_file(const fs::path& folder, const fs::path& dot_git) {
  auto text = read_small(dot_git);
  if (!text) return std::nullopt;
  std::optional<std::string> value;
  // The first "gitdir:" line decides, even if its value is empty; 7 is the length of that prefix.
  for (std::string_view line : text::split_lines(*text)) {
    if (line.starts_with("gitdir:")) {
      value = std::string(text::trim_white_space(line.substr(7)));
      break;
    }
  }
  if (!value || value->empty()) return std::nullopt;
  const fs::path given(*value);
  auto g = canonical_dir(given.is_absolute() ? given : folder / given);
  if (!g) return std::nullopt;
  const fs::path commondir = *g / "commondir";
  // A git directory without "commondir" can only pass as a submodule; one that has it must pass as
  // a linked worktree.
  switch (look(commondir)) {
    case Entry::Missing:
      if (submodule_contains(*g, folder)) return g;
      return std::nullopt;
    case Entry::Error: return std::nullopt;
    default: break;
  }
  auto line = first_line(commondir);
  if (!line) return std::nullopt;
  // A relative line starts at the git directory: "../.." in /r/.git/worktrees/w gives /r/.git. An
  // absolute line replaces the left side. Returning the common directory gives the worktrees of
  // one repository the same identity.
  auto common = canonical_dir(*g / *line);
  if (!common || !worktree_links_back(*g, *common, dot_git)) return std::nullopt;
  return common;
}

bool broad(const fs::path& folder, const std::optional<fs::path>& home) {
  return approvals::folder_is_broad_with(folder, home);
}

}  // namespace

std::optional<std::string> read_small(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The path may change after the stat above, so the open file is checked again below. O_NONBLOCK
  // keeps the open from hanging if a FIFO has taken its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes(kSmallFile, '\0');
  std::size_t got = 0;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  while (ok && got < kSmallFile) {
    const ssize_t n = ::read(fd, bytes.data() + got, kSmallFile - got);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  bytes.resize(got);
  return utf8_lossy(bytes);
}

std::optional<fs::path> canonical_dir(const fs::path& path) {
  auto canonical = files::canonical_existing(path);
  std::error_code error;
  if (!canonical || !fs::is_directory(*canonical, error)) return std::nullopt;
  return canonical;
}

// The root and paths with a trailing slash have no file name, so the whole path becomes the label.
std::string label_of_folder(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "..") return utf8_lossy(path.string());
  return utf8_lossy(name.string());
}

// For /r/.git/modules/lib, the first ".git" is at index 2 and the superproject is /r. That needs a
// real /r/.git directory, and the folder must lie below /r. The size check also covers a path
// without ".git".
bool submodule_contains(const fs::path& git_dir, const fs::path& folder) {
  std::vector<fs::path> parts(git_dir.begin(), git_dir.end());
  std::size_t dot = 0;
  while (dot < parts.size() && parts[dot] != ".git") ++dot;
  if (dot + 2 >= parts.size() || parts[dot + 1] != "modules") return false;
  fs::path super;
  for (std::size_t i = 0; i < dot; ++i) super /= parts[i];
  if (look(super / ".git") != Entry::Directory) return false;
  return strictly_inside(folder, super);
}

// Both directions must agree: the git directory sits directly in "worktrees" of the common one,
// and its "gitdir" file leads to this very ".git" file. A copied checkout fails, since the link
// still names the first one.
bool worktree_links_back(const fs::path& git_dir, const fs::path& common_dir, const fs::path& dot_git) {
  if (!git_dir.has_parent_path() || git_dir.parent_path() != common_dir / "worktrees") return false;
  auto line = first_line(git_dir / "gitdir");
  if (!line) return false;
  const fs::path given(*line);
  auto back = files::canonical_existing(given.is_absolute() ? given : git_dir / given);
  auto target = files::canonical_existing(dot_git);
  return back && target && *back == *target;
}

// Starts at the last ".git" and splits the rest at each "modules", taking the last piece that is
// not empty: /r/.git/modules/a/modules/b/c gives "b/c". If every piece is empty, the last path
// component is used.
std::optional<std::string> submodule_name(const fs::path& git_dir) {
  std::vector<std::string> parts;
  for (const fs::path& part : git_dir.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    parts.push_back(utf8_lossy(part.string()));
  }
  std::size_t last = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".git") last = i;
  }
  if (last == parts.size() || last + 1 >= parts.size() || parts[last + 1] != "modules") return std::nullopt;
  std::vector<std::vector<std::string>> pieces(1);
  for (std::size_t i = last + 2; i < parts.size(); ++i) {
    if (parts[i] == "modules") {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(parts[i]);
    }
  }
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->empty()) continue;
    std::string name;
    for (const std::string& part : *piece) name += (name.empty() ? "" : "/") + part;
    return name;
  }
  return parts.back();
}

// Returns nothing only when the starting folder is itself broad. A folder that cannot be made
// canonical is used as given.
std::optional<Project> project_of(const fs::path& folder, const std::optional<fs::path>& home) {
  const fs::path start = files::canonical_existing(folder).value_or(folder);
  if (broad(start, home)) return std::nullopt;
  for (fs::path f = start;; f = f.parent_path()) {
    // Checked before looking for ".git", so a repository in a broad folder does not claim the
    // folders below it.
    if (broad(f, home)) break;
    const fs::path dot_git = f / ".git";
    std::optional<fs::path> candidate;
    switch (look(dot_git)) {
      case Entry::Directory: candidate = dot_git; break;
      case Entry::File: candidate = git_dir_of_file(f, dot_git); break;
      default: break;
    }
    if (candidate) {
      auto c = canonical_dir(*candidate);
      if (c && !broad(*c, home)) {
        // /r/.git stands for /r, while a git directory with another name, such as /x/tool.git,
        // stands for itself.
        const fs::path repo = c->filename() == ".git" && c->has_parent_path() ? c->parent_path() : *c;
        if (!broad(repo, home)) {
          std::string label;
          if (auto name = submodule_name(*c)) {
            label = *name;
          } else {
            label = label_of_folder(repo);
            // Turns "tool.git" into "tool"; a bare ".git" is left alone, as cutting it would leave
            // an empty label.
            if (label != ".git" && label.ends_with(".git")) label.resize(label.size() - 4);
          }
          return Project{utf8_lossy(c->string()), std::move(label), f};
        }
      }
    }
    // The root is its own parent, so without this check the climb would not end.
    if (!f.has_parent_path() || f.parent_path() == f) break;
  }
  return Project{utf8_lossy(start.string()), label_of_folder(start), start};
}

}  // namespace tovrel::broker::project

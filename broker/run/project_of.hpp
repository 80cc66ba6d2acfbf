// The project of a working folder: the git repository that holds it (its main working
// tree, a linked worktree or a submodule), or the folder itself when no repository does.
// Computed from the file system each time, with no cache; a folder that is too broad to
// stand for a project (the root, the home folder or one of its ancestors) has none.
//
// Plain functions without shared state: safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "questions/approval_records/project.hpp"

namespace tovrel::broker::project {

std::optional<Project> project_of(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

// The first 4096 bytes of a regular file as UTF-8 text.
std::optional<std::string> read_small(const std::filesystem::path& path);
std::optional<std::filesystem::path> canonical_dir(const std::filesystem::path& path);
std::string label_of_folder(const std::filesystem::path& path);
bool submodule_contains(const std::filesystem::path& git_dir, const std::filesystem::path& folder);
bool worktree_links_back(const std::filesystem::path& git_dir, const std::filesystem::path& common_dir,
                         const std::filesystem::path& dot_git);
std::optional<std::string> submodule_name(const std::filesystem::path& git_dir);

}  // namespace tovrel::broker::project

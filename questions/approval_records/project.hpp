// The project of a working folder, as runs and owner answers name it.
#pragma once

#include <filesystem>
#include <string>

namespace tovrel::broker::project {

struct Project {
  std::string key;
  std::string label;  // the shown name
  std::filesystem::path root;
};

// Key and label byte for byte; roots component by component, so that repeated or trailing
// separators make no difference.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);
inline bool operator==(const Project& a, const Project& b) {
  return a.key == b.key && a.label == b.label && same_root(a.root, b.root);
}

}  // namespace tovrel::broker::project

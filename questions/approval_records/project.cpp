#include "questions/approval_records/project.hpp"

#include <vector>

namespace tovrel::broker::project {
namespace {

// The path's components without empty and "." parts, and whether it is absolute.
std::pair<bool, std::vector<std::string>> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    std::string part = text.substr(start, end - start);
    // A leading "." names the current folder and stays; later ones are no-ops.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {!text.empty() && text.front() == '/', std::move(parts)};
}

}  // namespace

bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

}  // namespace tovrel::broker::project

#include "common/paths.hpp"

#include <cstdlib>

namespace tovrel::paths {
namespace {
std::filesystem::path home_or_here() { return home_dir().value_or(std::filesystem::path(".")); }
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return std::filesystem::path(h);
}

std::filesystem::path data_dir() { return home_or_here() / "Library" / "Application Support" / "Tovrel"; }
std::filesystem::path log_dir() { return home_or_here() / "Library" / "Logs" / "Tovrel"; }

}  // namespace tovrel::paths

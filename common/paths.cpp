#include "common/paths.hpp"

#include <cstdlib>

namespace tovrel::paths {
namespace {
std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return (h != nullptr) ? std::filesystem::path(h) : std::filesystem::path(".");
}
}  // namespace

std::filesystem::path data_dir() { return home() / "Library" / "Application Support" / "Tovrel"; }
std::filesystem::path log_dir() { return home() / "Library" / "Logs" / "Tovrel"; }

}  // namespace tovrel::paths

/*
 * Resolves paths to their real form and maps program identifiers to executable names.
 * resolved_path does the work for both other path functions; installed_real_path puts a small
 * locked cache in front of it, while containing_app resolves afresh each time.
 */
#include "helpers/process_identity.hpp"

#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <utility>
#include <vector>

namespace tovrel::helpers {

std::optional<std::string> resolved_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> installed_real_path(const std::string& path) {
  // A handful of texts at most: this program, its app tree and the program it checks.
  constexpr std::size_t kKept = 8;
  static std::mutex mutex;
  static std::vector<std::pair<std::string, std::string>> kept;
  {
    std::lock_guard lock(mutex);
    for (const auto& [text, real] : kept)
      if (text == path) return real;
  }
  // Resolved without the lock, so a slow file system does not hold up other threads. Two threads
  // may then both add the same path; the first entry found answers.
  auto real = resolved_path(path);
  if (!real) return std::nullopt;
  std::lock_guard lock(mutex);
  // Once eight are kept, further paths are still resolved, on every call.
  if (kept.size() < kKept) kept.emplace_back(path, *real);
  return real;
}

std::optional<std::string> containing_app(const std::string& path, std::string_view suffix) {
  auto real = resolved_path(path);
  if (!real || real->size() < suffix.size() || !real->ends_with(suffix)) return std::nullopt;
  // "/x/A.app/Contents/MacOS/a" with the suffix "/Contents/MacOS/a" leaves "/x/A.app".
  std::string rest = real->substr(0, real->size() - suffix.size());
  if (!rest.ends_with(".app")) return std::nullopt;
  return rest;
}

std::optional<ProgramShape> program_shape(std::string_view identifier) {
  if (identifier == "com.ostrun.tovrel") return ProgramShape{"tovrel", true};
  if (identifier == "com.ostrun.tovrel.autofill") return ProgramShape{"TovrelAutoFill", true};
  if (identifier == "com.ostrun.tovrel.notify") return ProgramShape{"TovrelNotify", true};
  if (identifier == "com.ostrun.tovrel.credential-bridge") return ProgramShape{"tovrel-credential-bridge", false};
  if (identifier == "com.ostrun.tovrel.helper") return ProgramShape{"tovrel-helper", false};
  return std::nullopt;
}

}  // namespace tovrel::helpers

#include "helpers/process_identity.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tovrel::helpers {

std::optional<ProcessToken> process_token(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields start after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessToken token;
  token.pid = pid;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      try {
        token.start_time = std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
      break;
    }
  }
  if (token.start_time == 0) return std::nullopt;
  std::ifstream status(base + "/status");
  std::string line;
  bool have_uid = false;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream uids(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (uids >> real >> effective) {
        token.effective_uid = static_cast<uid_t>(effective);
        have_uid = true;
      }
      break;
    }
  }
  if (!have_uid) return std::nullopt;
  return token;
}

ExeResult process_executable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return {{}, errno};
  return {std::string(buffer, static_cast<std::size_t>(n)), 0};
}

std::optional<std::string> resolved_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool is_installed_program(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> containing_app(const std::string& path, std::string_view suffix) {
  auto real = resolved_path(path);
  if (!real || real->size() < suffix.size() || !real->ends_with(suffix)) return std::nullopt;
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

std::string code_path_of(const std::string& executable, const ProgramShape& shape) {
  if (!shape.bundle) return executable;
  const std::string tail = "/Contents/MacOS/" + std::string(shape.executable_name);
  if (!executable.ends_with(tail)) return executable;
  return executable.substr(0, executable.size() - tail.size());
}

}  // namespace tovrel::helpers

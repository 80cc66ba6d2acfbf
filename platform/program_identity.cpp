#include "platform/program_identity.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrel::platform {
namespace {

bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }
bool shared_writable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

class LinuxProgramIdentity final : public ProgramIdentity {
 public:
  std::optional<std::string> verify(const std::filesystem::path& program) const override {
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0) return "missing";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (!trusted_owner(st)) return "owned by another user";
    if (shared_writable(st)) return "writable by others";
    // A folder that others may write to lets them swap the file by renaming.
    for (auto folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      struct stat dir {};
      if (::stat(folder.c_str(), &dir) != 0) return "a folder above it is unreadable";
      if (!trusted_owner(dir) || (shared_writable(dir) && (dir.st_mode & S_ISVTX) == 0)) {
        return "a folder above it is writable by others";
      }
      if (folder == folder.root_path()) break;
    }
    return std::nullopt;
  }

  std::optional<std::filesystem::path> peer_program(int socket_fd) const override {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    if (credentials.uid != ::geteuid() || credentials.pid <= 0) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  }
};

}  // namespace

std::shared_ptr<const ProgramIdentity> system_program_identity() {
  static const auto identity = std::make_shared<const LinuxProgramIdentity>();
  return identity;
}

}  // namespace tovrel::platform

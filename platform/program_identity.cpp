#include "platform/program_identity.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <string_view>

#include "common/files.hpp"
#include "common/unique_fd.hpp"

// The pidfd of a socket's peer (Linux 6.5), missing from older C library headers.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProcFileLimit = 64 * 1024;
// The kernel keeps the first 15 bytes of a program's file name as its command name.
constexpr std::size_t kCommandNameBytes = 15;

std::string proc_file(pid_t pid, std::string_view name) { return "/proc/" + std::to_string(pid) + "/" + std::string(name); }

// The whole text of an open /proc file, read afresh from its start: the kernel makes it anew
// at offset 0, so one open serves several reads. The kernel writes a record file such as
// "stat" or "status" whole into a read that has room for it, so a short read ending in a
// line feed is all of it; anything else is read on to the end.
std::optional<std::string> read_proc_fd(int fd) {
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kProcFileLimit) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (offset == 0 && static_cast<std::size_t>(n) < sizeof buffer && text.back() == '\n') return text;
    offset += n;
  }
}

int open_proc(pid_t pid, std::string_view name) { return ::open(proc_file(pid, name).c_str(), O_RDONLY | O_CLOEXEC); }

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> start_time_in(const std::optional<std::string>& stat) {
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields start after the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int index = 2; !rest.empty();) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (++index == 22) return number(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<uid_t> effective_uid_in(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  std::string_view text = *status;
  const auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + 5);
  text = text.substr(0, text.find('\n'));
  // Real, effective, saved, file system: the second one counts.
  for (int index = 0; !text.empty(); ++index) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = std::min(text.find_first_of(" \t"), text.size());
    if (index == 1) {
      auto value = number(text.substr(0, end));
      if (!value) return std::nullopt;
      return static_cast<uid_t>(*value);
    }
    text.remove_prefix(end);
  }
  return std::nullopt;
}

bool trusted_owner(const struct stat& st, ProgramOwner owner = ProgramOwner::root_or_this_user) {
  return st.st_uid == 0 || (owner == ProgramOwner::root_or_this_user && st.st_uid == ::geteuid());
}
bool shared_writable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The one look at an installed file: its faults, or its identity.
std::expected<FileIdentity, std::string> installed_file(const fs::path& program, ProgramOwner owner) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) return std::unexpected("missing");
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (!trusted_owner(st, owner)) return std::unexpected("owned by another user");
  if (shared_writable(st)) return std::unexpected("writable by others");
  return FileIdentity{st.st_dev, st.st_ino};
}

// The running file is the installed one, and the kernel names it by the installed path: a
// second name of the same file (a hard link in another tree) is not this install.
bool runs_installed_file(const fs::path& running_path, const FileIdentity& running, const fs::path& program,
                         ProgramOwner owner) {
  const auto installed = installed_file(program, owner);
  if (!installed || *installed != running) return false;
  const auto canonical = files::canonical_existing(program);
  return canonical && *canonical == running_path;
}

// The C library of Debian 12 declares these without C linkage, so the calls go to the kernel.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// Whether the process a pidfd holds has not been reaped yet: until then its pid names it and
// no other. EPERM says it is there but of another user.
bool still_there(int pidfd) { return pidfd_send_signal(pidfd, 0) == 0 || errno == EPERM; }

// The kernel's link of the executable of `pid`, which `pidfd` holds: read, then the process
// must still be there, so the pid named it all along.
ExeResult executable_held(pid_t pid, int pidfd) {
  if (pidfd < 0) return {{}, {}, errno};
  const std::string link = proc_file(pid, "exe");
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return {{}, {}, errno};
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return {{}, {}, errno};
  if (!still_there(pidfd)) return {{}, {}, ESRCH};
  return {std::string(buffer, static_cast<std::size_t>(n)), FileIdentity{st.st_dev, st.st_ino}, 0};
}

std::optional<RunningProgram> program_held(pid_t pid, int pidfd) {
  const auto token = process_token(pid);
  if (!token || token->effective_uid != ::geteuid()) return std::nullopt;
  ExeResult exe = executable_held(pid, pidfd);
  if (exe.error != 0 || exe.path.empty()) return std::nullopt;
  auto canonical = files::canonical_existing(exe.path);
  if (!canonical) return std::nullopt;
  return RunningProgram{*token, std::move(*canonical), exe.file};
}

// A pidfd of the process that connected: the kernel's own where it gives one, so that even a
// peer gone before the check cannot lend its pid to another; only a kernel without it has the
// pidfd opened from the pid it recorded.
files::UniqueFd peer_pidfd(int socket_fd, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0)
    return files::UniqueFd(size == sizeof pidfd ? pidfd : -1);
  if (errno != ENOPROTOOPT) return {};
  return files::UniqueFd(pidfd_open(pid));
}

class LinuxProgramIdentity final : public ProgramIdentity {
 public:
  std::optional<std::string> verify(const std::filesystem::path& program) const override {
    if (auto fault = installed_program_fault(program)) return fault;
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

  bool peer_runs(int socket_fd, const std::filesystem::path& program) const override {
    const auto peer = socket_peer_program(socket_fd);
    return peer && runs_installed_file(peer->executable, peer->file, program, ProgramOwner::root_or_this_user);
  }
};

}  // namespace

std::optional<std::string> installed_program_fault(const fs::path& program, ProgramOwner owner) {
  auto installed = installed_file(program, owner);
  if (!installed) return std::move(installed.error());
  return std::nullopt;
}

bool runs_installed(const ExeResult& exe, const fs::path& program, ProgramOwner owner) {
  return exe.error == 0 && runs_installed_file(exe.path, exe.file, program, owner);
}

std::optional<ProcessToken> process_token(pid_t pid) { return ProcessTokenFiles(pid).read(); }

ProcessTokenFiles::ProcessTokenFiles(pid_t pid) : pid_(pid) {
  if (pid > 0) stat_fd_ = open_proc(pid, "stat");
}

ProcessTokenFiles::~ProcessTokenFiles() {
  if (stat_fd_ >= 0) ::close(stat_fd_);
  if (status_fd_ >= 0) ::close(status_fd_);
}

std::optional<std::uint64_t> ProcessTokenFiles::start_time() const {
  if (pid_ <= 0) return std::nullopt;
  const auto started = start_time_in(read_proc_fd(stat_fd_));
  if (!started || *started == 0) return std::nullopt;
  return started;
}

std::optional<ProcessToken> ProcessTokenFiles::read() const {
  const auto started = start_time();
  if (!started) return std::nullopt;
  if (!status_opened_) {
    status_fd_ = open_proc(pid_, "status");
    status_opened_ = true;
  }
  const auto uid = effective_uid_in(read_proc_fd(status_fd_));
  if (!uid) return std::nullopt;
  return ProcessToken{pid_, *started, *uid};
}

ExeResult process_executable(pid_t pid) {
  if (pid <= 0) return {{}, {}, ESRCH};
  const files::UniqueFd pidfd(pidfd_open(pid));
  return executable_held(pid, pidfd.get());
}

ExeResult app_process_executable(pid_t pid) {
  if (pid <= 0) return {{}, {}, ESRCH};
  const files::UniqueFd pidfd(pidfd_open(pid));
  ExeResult exe = executable_held(pid, pidfd.get());
  if (exe.error != EACCES) return exe;
  const files::UniqueFd cmdline_fd(open_proc(pid, "cmdline"));
  const files::UniqueFd comm_fd(open_proc(pid, "comm"));
  const auto cmdline = read_proc_fd(cmdline_fd.get());
  const auto comm = read_proc_fd(comm_fd.get());
  if (!cmdline || !comm) return exe;
  const std::string first = cmdline->substr(0, cmdline->find('\0'));
  if (!first.starts_with('/')) return exe;
  const auto canonical = files::canonical_existing(first);
  if (!canonical) return exe;
  std::string_view name = *comm;
  if (name.ends_with('\n')) name.remove_suffix(1);
  const std::string file_name = canonical->filename().string();
  if (name != std::string_view(file_name).substr(0, kCommandNameBytes)) return exe;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !still_there(pidfd.get())) return exe;
  return {canonical->string(), FileIdentity{st.st_dev, st.st_ino}, 0};
}

std::optional<RunningProgram> running_program(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const files::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) return std::nullopt;
  return program_held(pid, pidfd.get());
}

std::optional<RunningProgram> socket_peer_program(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  // The uid the kernel recorded at connect time is the one that counts.
  if (credentials.uid != ::geteuid() || credentials.pid <= 0) return std::nullopt;
  const auto pidfd = peer_pidfd(socket_fd, credentials.pid);
  if (!pidfd) return std::nullopt;
  return program_held(credentials.pid, pidfd.get());
}

std::shared_ptr<const ProgramIdentity> system_program_identity() {
  static const auto identity = std::make_shared<const LinuxProgramIdentity>();
  return identity;
}

}  // namespace tovrel::platform

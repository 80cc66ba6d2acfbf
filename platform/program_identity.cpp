#include "platform/program_identity.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/files.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// What the kernel keeps of a command name (TASK_COMM_LEN less its terminator).
constexpr std::size_t kCommandNameBytes = 15;
constexpr std::size_t kProcFileLimit = 64 * 1024;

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

// Plain reads: the helpers check their parent before every line, and the general file
// reader's metadata calls and 64 KiB buffer cost more than the kernel's text itself.
std::optional<std::string> read_proc(pid_t pid, std::string_view name) {
  const int fd = open_proc(pid, name);
  auto text = read_proc_fd(fd);
  if (fd >= 0) ::close(fd);
  return text;
}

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

// The executable of a non-dumpable process, from its first argument and command name.
std::optional<std::string> executable_from_command_line(pid_t pid) {
  auto cmdline = read_proc(pid, "cmdline");
  auto comm = read_proc(pid, "comm");
  if (!cmdline || !comm) return std::nullopt;
  const std::string first = cmdline->substr(0, cmdline->find('\0'));
  if (!first.starts_with('/')) return std::nullopt;
  auto canonical = files::canonical_existing(first);
  if (!canonical) return std::nullopt;
  std::string_view name = *comm;
  if (name.ends_with('\n')) name.remove_suffix(1);
  const std::string file_name = canonical->filename().string();
  if (name != std::string_view(file_name).substr(0, kCommandNameBytes)) return std::nullopt;
  return canonical->string();
}

bool trusted_owner(const struct stat& st, ProgramOwner owner = ProgramOwner::root_or_this_user) {
  return st.st_uid == 0 || (owner == ProgramOwner::root_or_this_user && st.st_uid == ::geteuid());
}
bool shared_writable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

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

  std::optional<std::filesystem::path> peer_program(int socket_fd) const override {
    auto peer = socket_peer_program(socket_fd);
    if (!peer) return std::nullopt;
    return std::move(peer->executable);
  }
};

}  // namespace

std::optional<std::string> installed_program_fault(const fs::path& program, ProgramOwner owner) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) return "missing";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (!trusted_owner(st, owner)) return "owned by another user";
  if (shared_writable(st)) return "writable by others";
  return std::nullopt;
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
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(proc_file(pid, "exe").c_str(), buffer, sizeof buffer - 1);
  if (n >= 0) return {std::string(buffer, static_cast<std::size_t>(n)), 0};
  const int error = errno;
  // EACCES for a process of this user means it is not dumpable; any other user stays refused.
  if (error != EACCES) return {{}, error};
  const auto token = process_token(pid);
  if (!token || token->effective_uid != ::geteuid()) return {{}, error};
  auto fallback = executable_from_command_line(pid);
  if (!fallback) return {{}, error};
  return {std::move(*fallback), 0};
}

std::optional<RunningProgram> running_program(pid_t pid) {
  const auto token = process_token(pid);
  if (!token || token->effective_uid != ::geteuid()) return std::nullopt;
  const ExeResult exe = process_executable(pid);
  if (exe.error != 0 || exe.path.empty()) return std::nullopt;
  auto canonical = files::canonical_existing(exe.path);
  if (!canonical) return std::nullopt;
  // The pid must still name the process whose code was read.
  if (process_token(pid) != token) return std::nullopt;
  return RunningProgram{*token, std::move(*canonical)};
}

std::optional<RunningProgram> parent_program() {
  const pid_t parent = ::getppid();
  if (parent < 2) return std::nullopt;
  auto program = running_program(parent);
  if (!program || ::getppid() != parent) return std::nullopt;
  return program;
}

std::optional<RunningProgram> socket_peer_program(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  // The uid the kernel recorded at connect time is the one that counts.
  if (credentials.uid != ::geteuid() || credentials.pid <= 0) return std::nullopt;
  return running_program(credentials.pid);
}

std::shared_ptr<const ProgramIdentity> system_program_identity() {
  static const auto identity = std::make_shared<const LinuxProgramIdentity>();
  return identity;
}

}  // namespace tovrel::platform

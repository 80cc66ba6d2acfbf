// Whether a program file is one of our installed executables: where the original system
// checks a code signature against a requirement, this platform checks the file itself. It
// must be a regular file (not a link), owned by root or by this user, and neither it nor a
// folder above it may be writable by group or others, so no other user can have put it
// there or changed it. Weaker than a signature against a program of the same user; the
// location rules of the callers do the rest. Also tells which program a running process,
// a local socket's peer or this process's parent runs. Thread-safe (no state).
//
// A running process is known only by what the kernel says of it: the file its /proc/PID/exe
// links to, by device and inode, read while a pidfd holds the process so that a pid reused
// meanwhile cannot answer for it. Nothing a process can set about itself (its arguments, its
// command name, its dumpable flag) counts. The kernel hides that link of a process that is not
// dumpable from every other process of the user; such a process is refused, so the programs
// that others must recognise keep themselves dumpable (common/harden.hpp), all but the app,
// which keeps its memory to itself and is taken by its claim (`app_process_executable`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovrel::platform {

// A running process as the kernel names it: the pid with its start time tells it from a
// later process that got the same pid.
struct ProcessToken {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/PID/stat
  uid_t effective_uid = 0;
  friend bool operator==(const ProcessToken&, const ProcessToken&) = default;
};

// The token of a running process, or nothing when it is gone or unreadable.
[[nodiscard]] std::optional<ProcessToken> process_token(pid_t pid);

// The token of one process read through its /proc files, each opened once, so that a check
// can read it before and after without opening them again. The files stay with the process
// they were opened for: once it is gone, a read fails even when its pid names another
// process by then. Not thread-safe; one per check.
class ProcessTokenFiles {
 public:
  explicit ProcessTokenFiles(pid_t pid);
  ~ProcessTokenFiles();
  ProcessTokenFiles(const ProcessTokenFiles&) = delete;
  ProcessTokenFiles& operator=(const ProcessTokenFiles&) = delete;

  // The token now, or nothing when the process is gone or its files unreadable.
  [[nodiscard]] std::optional<ProcessToken> read() const;
  // Only the start time (never 0), for a socket peer whose uid the kernel gave at connect time.
  [[nodiscard]] std::optional<std::uint64_t> start_time() const;

 private:
  pid_t pid_;
  int stat_fd_ = -1;
  mutable int status_fd_ = -1;  // opened at the first read that needs the uid
  mutable bool status_opened_ = false;
};

// A file as the kernel names it, whatever path leads to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ExeResult {
  std::string path;   // the executable's path as the kernel reports it
  FileIdentity file;  // the executable file itself
  int error = 0;      // errno when the kernel did not show it (EACCES for a process that is not dumpable)
};
// The executable of a running process, read while a pidfd holds it.
[[nodiscard]] ExeResult process_executable(pid_t pid);

// The executable of a process that is to be taken for the app. The app keeps itself not
// dumpable, so that no other process of the user can attach to it or read its memory (where
// the vault key lives); the kernel then hides its link from its helpers. For such a hidden
// process of this user, the program that its first argument and command name claim stands
// in for the link. A claim is weaker than the link: a process of the user that hides itself
// can make it, and one that does not is still known by its link.
[[nodiscard]] ExeResult app_process_executable(pid_t pid);

// A process of this user whose executable was read while its token stayed the same.
struct RunningProgram {
  ProcessToken token;
  std::filesystem::path executable;  // canonical
  FileIdentity file;
};
// The program of `pid` when it runs as this user; nothing otherwise.
[[nodiscard]] std::optional<RunningProgram> running_program(pid_t pid);
// The peer of a connected Unix socket (the process that connected, and its uid from
// SO_PEERCRED), when it runs as this user.
[[nodiscard]] std::optional<RunningProgram> socket_peer_program(int socket_fd);

// Who may own one of our installed executables. Our own programs may be this user's (a tree
// installed in the home folder); programs of others that we trust, such as the known
// browsers, must be root's.
enum class ProgramOwner { root_or_this_user, root };

// Nothing when `program` is an installed executable file: a regular file (not a link) owned
// as `owner` says, that neither group nor others may write; else a short reason. This is the
// one install check of the file itself; `ProgramIdentity::verify` adds the folders above it.
[[nodiscard]] std::optional<std::string> installed_program_fault(
    const std::filesystem::path& program, ProgramOwner owner = ProgramOwner::root_or_this_user);

// Whether a process whose executable the kernel showed as `exe` runs the installed program at
// `program`: the file passes `installed_program_fault`, is the very file the process runs (by
// device and inode) and the kernel names it by that path.
[[nodiscard]] bool runs_installed(const ExeResult& exe, const std::filesystem::path& program,
                                  ProgramOwner owner = ProgramOwner::root_or_this_user);

class ProgramIdentity {
 public:
  virtual ~ProgramIdentity() = default;
  // Nothing when `program` passes, else a short reason. The system's check is
  // `installed_program_fault` of the file, and no folder above it writable by others.
  virtual std::optional<std::string> verify(const std::filesystem::path& program) const = 0;
  // Whether the process at the other end of a connected Unix socket runs as this user and
  // runs the installed file `program`, as `runs_installed` tells.
  virtual bool peer_runs(int socket_fd, const std::filesystem::path& program) const = 0;
};

// This platform's check.
std::shared_ptr<const ProgramIdentity> system_program_identity();

}  // namespace tovrel::platform

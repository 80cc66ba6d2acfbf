#include "platform/program_identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// The file at `path`, links followed.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Checks that tell root from this user run in a child dropped to "nobody".
class AsNobodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
  }

  // Runs `check` in a child that runs as "nobody" without capabilities; its failure text,
  // empty when it passed.
  std::string as_nobody(const std::function<std::string()>& check) const {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      std::string failure;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0) {
        failure = "cannot drop to nobody";
      } else {
        failure = check();
      }
      (void)!::write(report[1], failure.data(), failure.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the checking child crashed";
    return failure;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// As root the kernel would show every executable anyway: so the checks run as "nobody",
// against forked copies of this program, as the kernel shows them to another process of
// the same user.
class PeerTest : public AsNobodyTest {
 protected:
  void SetUp() override {
    AsNobodyTest::SetUp();
    if (IsSkipped()) return;
    std::ifstream cmdline("/proc/self/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    if (!first.starts_with('/')) GTEST_SKIP() << "the test program was not started by an absolute path";
    self_ = fs::canonical("/proc/self/exe");
  }

  struct Target {
    pid_t pid = -1;
    ~Target() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };

  struct TargetSetup {
    bool dumpable = false;
    const char* command_name = nullptr;  // renames the target's command when set
    const char* connect_to = nullptr;    // abstract socket name the target connects to
  };

  // A forked copy of this program that waits to be killed. Not dumpable, it is what a forger
  // looks like: its first argument is our absolute path and its command name our file's.
  static pid_t start_target(const TargetSetup& setup) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (setup.command_name != nullptr) ::prctl(PR_SET_NAME, setup.command_name);
      ::prctl(PR_SET_DUMPABLE, setup.dumpable ? 1 : 0);
      if (setup.connect_to != nullptr) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = abstract_address(setup.connect_to);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
  }

  static sockaddr_un abstract_address(const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path + 1, name, sizeof address.sun_path - 2);
    return address;
  }

  // The setup is only worth something when the kernel really refuses the exe link.
  static std::string exe_link_refused(pid_t pid) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::readlink(link.c_str(), buffer, sizeof buffer) >= 0) return "the exe link of the target is readable";
    if (errno != EACCES) return "the exe link fails with " + std::to_string(errno);
    return {};
  }

  // A listener on an abstract name and the connection a target made to it.
  struct Connected {
    int listener = -1;
    int connection = -1;
    Target target;
    ~Connected() {
      if (connection >= 0) ::close(connection);
      if (listener >= 0) ::close(listener);
    }
  };
  static std::string connect_target(Connected& c, TargetSetup setup) {
    const std::string name = "tovrel-identity-test-" + std::to_string(::getpid());
    c.listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = abstract_address(name.c_str());
    if (::bind(c.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(c.listener, 1) != 0)
      return "no listener";
    setup.connect_to = name.c_str();
    c.target.pid = start_target(setup);
    if (c.target.pid <= 0) return "no target";
    c.connection = ::accept(c.listener, nullptr, nullptr);
    if (c.connection < 0) return "no connection";
    return {};
  }

  fs::path self_;
};

// What a process says of itself (its first argument, its command name) was once taken when
// the kernel hid its executable; a forger only had to make itself not dumpable.
TEST_F(PeerTest, AProcessWhoseExecutableTheKernelHidesIsRefusedWhateverItCallsItself) {
  EXPECT_EQ(as_nobody([&]() -> std::string {
              Connected c;
              if (auto failed = connect_target(c, {}); !failed.empty()) return failed;
              if (auto refused = exe_link_refused(c.target.pid); !refused.empty()) return refused;
              if (process_executable(c.target.pid).error != EACCES) return "process_executable read a hidden exe";
              if (running_program(c.target.pid)) return "running_program passed a hidden exe";
              if (socket_peer_program(c.connection)) return "socket_peer_program passed a hidden exe";
              if (system_program_identity()->peer_runs(c.connection, self_)) return "peer_runs passed a hidden exe";
              return {};
            }),
            "");
}

TEST_F(PeerTest, ADumpableProcessIsKnownByTheFileItRunsAsSocketPeer) {
  testing::TempDir dir;
  const fs::path copy = dir.path() / self_.filename();
  fs::copy_file(self_, copy);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto self_file = file_identity(self_);
  ASSERT_TRUE(self_file);
  EXPECT_EQ(as_nobody([&]() -> std::string {
              Connected c;
              if (auto failed = connect_target(c, {.dumpable = true}); !failed.empty()) return failed;
              const ExeResult exe = process_executable(c.target.pid);
              if (exe.error != 0 || exe.path != self_.string() || exe.file != *self_file) return "exe: " + exe.path;
              if (!runs_installed(exe, self_)) return "runs_installed refused the file the target runs";
              // A file of the same name and bytes elsewhere is another file.
              if (runs_installed(exe, copy)) return "runs_installed passed a copy";
              const auto peer = socket_peer_program(c.connection);
              if (!peer || peer->executable != self_ || peer->token.pid != c.target.pid) return "socket peer not known";
              if (!system_program_identity()->peer_runs(c.connection, self_)) return "peer_runs refused the target";
              if (system_program_identity()->peer_runs(c.connection, copy)) return "peer_runs passed a copy";
              return {};
            }),
            "");
}

TEST_F(PeerTest, ProcessesOfOtherUsersAreRefused) {
  Target root_target{start_target({.dumpable = true})};
  ASSERT_GT(root_target.pid, 0);
  EXPECT_EQ(as_nobody([&]() -> std::string {
              if (running_program(root_target.pid)) return "running_program passed a process of root";
              return {};
            }),
            "");
  Target hidden_root{start_target({})};
  ASSERT_GT(hidden_root.pid, 0);
  EXPECT_EQ(as_nobody([&]() -> std::string {
              if (auto refused = exe_link_refused(hidden_root.pid); !refused.empty()) return refused;
              if (running_program(hidden_root.pid)) return "running_program passed a hidden process of root";
              return {};
            }),
            "");
}

// A tree of program files in the shapes the install check must tell apart.
class InstalledProgramTest : public AsNobodyTest {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  fs::path program(const fs::path& relative, mode_t mode) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path folder(const fs::path& relative, mode_t mode) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  tovrel::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(InstalledProgramTest, OnlyAFileNobodyElseCanChangeIsInstalled) {
  const fs::path good = program("bin/good", 0755);
  fs::create_symlink(good, root_ / "bin" / "link");
  folder("bin/dir", 0755);
  struct Case {
    fs::path path;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {program("bin/read-only", 0500), std::nullopt},
      {root_ / "bin" / "none", "missing"},
      {root_ / "bin" / "link", "not a regular file"},
      {root_ / "bin" / "dir", "not a regular file"},
      {program("bin/group-writable", 0775), "writable by others"},
      {program("bin/world-writable", 0757), "writable by others"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installed_program_fault(c.path), c.fault) << c.path;
    EXPECT_EQ(system_program_identity()->verify(c.path), c.fault) << c.path;
  }
}

TEST_F(InstalledProgramTest, AFolderOthersMayWriteSpoilsTheProgramForVerifyAlone) {
  folder("shared", 0777);
  const fs::path in_shared = program("shared/tool", 0755);
  folder("sticky", 01777);
  const fs::path in_sticky = program("sticky/tool", 0755);
  // The file itself passes; only the whole check looks at the folders above it.
  EXPECT_EQ(installed_program_fault(in_shared), std::nullopt);
  EXPECT_EQ(system_program_identity()->verify(in_shared), "a folder above it is writable by others");
  // A sticky folder (like /tmp) lets nobody rename another user's file.
  EXPECT_EQ(system_program_identity()->verify(in_sticky), std::nullopt);
}

TEST_F(InstalledProgramTest, AProgramOfThisUserPassesUnlessRootMustOwnIt) {
  AsNobodyTest::SetUp();
  if (IsSkipped()) return;
  const fs::path of_root = program("bin/of-root", 0755);
  const fs::path of_nobody = program("bin/of-nobody", 0755);
  ASSERT_EQ(::chown(of_nobody.c_str(), uid_, gid_), 0);
  // Seen from root, a program of another user is never installed.
  EXPECT_EQ(installed_program_fault(of_nobody), "owned by another user");
  EXPECT_EQ(installed_program_fault(of_nobody, ProgramOwner::root), "owned by another user");
  EXPECT_EQ(as_nobody([&]() -> std::string {
              if (installed_program_fault(of_nobody)) return "a program of this user was refused";
              if (installed_program_fault(of_nobody, ProgramOwner::root) != "owned by another user")
                return "a program of this user passed where root must own it";
              if (installed_program_fault(of_root, ProgramOwner::root)) return "a program of root was refused";
              return {};
            }),
            "");
}

TEST(ProgramIdentityTest, DumpableProcessIsReadFromItsExeLink) {
  const pid_t self = ::getpid();
  const auto program = running_program(self);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->executable, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(program->file, file_identity("/proc/self/exe"));
  EXPECT_EQ(program->token, process_token(self));
  EXPECT_FALSE(running_program(0));
  EXPECT_EQ(process_executable(0).error, ESRCH);
}

// A pid whose process is gone answers for nothing, even when the pid names another by then.
TEST(ProgramIdentityTest, AReapedProcessHasNoExecutable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_NE(process_executable(child).error, 0);
  EXPECT_FALSE(running_program(child));
}

// Files opened for a process keep reading that process: afresh while it runs, with the
// token a fresh open gives, and never again once it has been reaped.
TEST(ProgramIdentityTest, TokenFilesReadTheirOwnProcessUntilItIsGone) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[0]);
  const ProcessTokenFiles files(child);
  const auto first = files.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, process_token(child));
  EXPECT_EQ(files.read(), first);
  EXPECT_EQ(files.start_time(), first->start_time);
  ::close(ready[1]);  // the child ends
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(files.read());
  EXPECT_FALSE(files.start_time());
  EXPECT_FALSE(ProcessTokenFiles(0).read());
}

}  // namespace
}  // namespace tovrel::platform

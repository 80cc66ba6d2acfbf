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

// Our programs are not dumpable, and as root the kernel would show their executable anyway:
// so the checks run as "nobody", against targets that are not dumpable.
class NonDumpablePeerTest : public AsNobodyTest {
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
    const char* command_name = nullptr;  // renames the target's command when set
    const char* connect_to = nullptr;    // abstract socket name the target connects to
  };

  // A forked copy of this program that is not dumpable and waits to be killed.
  static pid_t start_target(const TargetSetup& setup) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (setup.command_name != nullptr) ::prctl(PR_SET_NAME, setup.command_name);
      ::prctl(PR_SET_DUMPABLE, 0);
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

  fs::path self_;
};

TEST_F(NonDumpablePeerTest, ProcessOfThisUserIsKnownByItsFirstArgumentAndCommandName) {
  EXPECT_EQ(as_nobody([&]() -> std::string {
              Target target{start_target({})};
              if (target.pid <= 0) return "no target";
              if (auto refused = exe_link_refused(target.pid); !refused.empty()) return refused;
              const ExeResult exe = process_executable(target.pid);
              if (exe.error != 0 || exe.path != self_.string()) return "exe: " + exe.path + " " + std::to_string(exe.error);
              const auto program = running_program(target.pid);
              if (!program) return "running_program refused the target";
              if (program->executable != self_ || program->token.pid != target.pid) return "running_program: wrong answer";
              return {};
            }),
            "");
}

TEST_F(NonDumpablePeerTest, SocketPeerAndParentAreKnownWhenNotDumpable) {
  EXPECT_EQ(as_nobody([&]() -> std::string {
              const std::string name = "tovrel-identity-test-" + std::to_string(::getpid());
              const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
              const sockaddr_un address = abstract_address(name.c_str());
              if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                  ::listen(listener, 1) != 0)
                return "no listener";
              Target target{start_target({nullptr, name.c_str()})};
              if (target.pid <= 0) return "no target";
              const int connection = ::accept(listener, nullptr, nullptr);
              if (connection < 0) return "no connection";
              const auto peer = socket_peer_program(connection);
              if (!peer || peer->executable != self_ || peer->token.pid != target.pid) return "socket peer not known";
              if (system_program_identity()->peer_program(connection) != self_) return "peer_program not known";

              // This checking process, not dumpable now, is the parent of a checker of its own.
              ::prctl(PR_SET_DUMPABLE, 0);
              const pid_t child = ::fork();
              if (child == 0) {
                const auto parent = parent_program();
                ::_exit(parent && parent->executable == self_ && parent->token.pid == ::getppid() ? 0 : 1);
              }
              int status = 0;
              ::waitpid(child, &status, 0);
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "parent not known";
              return {};
            }),
            "");
}

TEST_F(NonDumpablePeerTest, OtherProgramsAndOtherUsersAreRefused) {
  // A process that runs our file under another command name: what a shell started by
  // mistake in its place would look like to the check.
  EXPECT_EQ(as_nobody([&]() -> std::string {
              Target target{start_target({"sh", nullptr})};
              if (target.pid <= 0) return "no target";
              if (auto refused = exe_link_refused(target.pid); !refused.empty()) return refused;
              if (process_executable(target.pid).error != EACCES) return "a renamed command passed";
              if (running_program(target.pid)) return "running_program passed a renamed command";
              return {};
            }),
            "");

  // A process of root, not dumpable: no fallback for another user.
  Target root_target{start_target({})};
  ASSERT_GT(root_target.pid, 0);
  EXPECT_EQ(as_nobody([&]() -> std::string {
              if (auto refused = exe_link_refused(root_target.pid); !refused.empty()) return refused;
              if (process_executable(root_target.pid).error != EACCES) return "a process of root passed";
              if (running_program(root_target.pid)) return "running_program passed a process of root";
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
  EXPECT_EQ(program->token, process_token(self));
  EXPECT_FALSE(running_program(0));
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

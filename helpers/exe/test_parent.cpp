// A stand-in for the app in tests: placed as Contents/MacOS/tovrel of a test app tree, it
// starts the program named by its arguments as its direct child, on the pipes it was given,
// and waits for it, as the app starts its helpers. "--orphan" leaves the child behind at
// once, so that the child loses its parent while its pipes stay open. "--exec-on-signal N
// PROGRAM ARGS..." (N words) turns this same process into PROGRAM on SIGUSR1, so that the
// child's parent runs other code under the same pid. "--pause" only waits.
//
// Placed where another program of the tree belongs, "--connect-then-exec SOCKET PROGRAM ARG"
// connects to SOCKET, says "connected" on standard output, and on the first byte of standard
// input becomes PROGRAM with the connection still open: a socket peer that changed its code
// before it was checked.
//
// "--forge PATH NAME ARGS..." is what a forger of our programs shows of itself: it starts
// this program again with PATH as its first argument, then makes itself not dumpable and
// takes NAME as its command name, and goes on with ARGS; "--forge-shown" does the same but
// stays dumpable, so the kernel still shows what it runs. "--ask SOCKET LINE" connects to
// SOCKET, writes LINE with a line feed and prints the answer line.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int connect_then_exec(const char* socket_path, char* program, char* argument) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof address.sun_path) return 64;
  std::strcpy(address.sun_path, socket_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // no close-on-exec: the new program keeps it
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 69;
  if (write(STDOUT_FILENO, "connected\n", 10) != 10) return 74;
  char byte;
  if (read(STDIN_FILENO, &byte, 1) != 1) return 0;
  char* args[] = {program, argument, nullptr};
  execv(program, args);
  return 127;
}

int ask(const char* socket_path, const char* line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof address.sun_path) return 64;
  std::strcpy(address.sun_path, socket_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 69;
  const std::size_t length = std::strlen(line);
  if (write(fd, line, length) != static_cast<ssize_t>(length) || write(fd, "\n", 1) != 1) return 74;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    if (write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)) != n) return 74;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && (std::strcmp(argv[1], "--forge") == 0 || std::strcmp(argv[1], "--forge-shown") == 0)) {
    const bool shown = std::strcmp(argv[1], "--forge-shown") == 0;
    argv[1] = argv[2];  // the new first argument
    argv[2] = const_cast<char*>(shown ? "--forged-shown" : "--forged");
    execv("/proc/self/exe", argv + 1);
    return 127;
  }
  if (argc >= 3 && (std::strcmp(argv[1], "--forged") == 0 || std::strcmp(argv[1], "--forged-shown") == 0)) {
    if (std::strcmp(argv[1], "--forged") == 0) prctl(PR_SET_DUMPABLE, 0);
    prctl(PR_SET_NAME, argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc == 4 && std::strcmp(argv[1], "--ask") == 0) return ask(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--connect-then-exec") == 0) return connect_then_exec(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::strcmp(argv[1], "--pause") == 0) {
    for (;;) pause();
  }
  int first = 1;
  bool orphan = false;
  char** exec_argv = nullptr;
  if (argc > 1 && std::strcmp(argv[1], "--orphan") == 0) {
    orphan = true;
    first = 2;
  } else if (argc > 3 && std::strcmp(argv[1], "--exec-on-signal") == 0) {
    const int words = std::atoi(argv[2]);
    if (words < 1 || 3 + words >= argc) return 64;
    exec_argv = argv + 3;
    first = 3 + words;
  }
  if (first >= argc) return 64;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (exec_argv != nullptr) sigprocmask(SIG_BLOCK, &usr1, nullptr);
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    execv(argv[first], argv + first);
    _exit(127);
  }
  if (orphan) {
    usleep(200'000);
    return 0;
  }
  if (exec_argv != nullptr) {
    int signal = 0;
    sigwait(&usr1, &signal);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    argv[first] = nullptr;  // ends the new program's arguments
    execv(exec_argv[0], exec_argv);
    return 127;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

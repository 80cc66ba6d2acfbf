// A stand-in for the app in tests: placed as Contents/MacOS/tovrel of a test app tree, it
// starts the program named by its arguments as its direct child, on the pipes it was given,
// and waits for it, as the app starts its helpers. "--orphan" leaves the child behind at
// once, so that the child loses its parent while its pipes stay open.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  int first = 1;
  bool orphan = false;
  if (argc > 1 && std::strcmp(argv[1], "--orphan") == 0) {
    orphan = true;
    first = 2;
  }
  if (first >= argc) return 64;
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    execv(argv[first], argv + first);
    _exit(127);
  }
  if (orphan) {
    usleep(200'000);
    return 0;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

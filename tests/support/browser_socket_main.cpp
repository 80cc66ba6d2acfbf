// The app's browser socket alone, for tests that must serve it as another user than the one
// running the tests: the real BrowserWire with the given browser host and app, on the given
// socket path, answers every request that passes its peer check with the error "answered".
// Prints "listening" once it serves; the end of standard input stops it.
//   tovrel-test-browser-socket SOCKET HOST APP
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "native/browser_socket.hpp"
#include "owner/socket/line_server.hpp"
#include "platform/program_identity.hpp"

int main(int argc, char** argv) {
  namespace browser = tovrel::desktop::browser;
  if (argc != 4) {
    std::fputs("usage: tovrel-test-browser-socket SOCKET HOST APP\n", stderr);
    return 64;
  }
  auto wire = std::make_shared<const browser::BrowserWire>(
      argv[2], tovrel::browser::caller::GuardSetup{argv[3], tovrel::platform::system_program_identity()});
  auto started = tovrel::owner::socket::start_line(std::move(wire), argv[1], [] {});
  if (!started) {
    std::fprintf(stderr, "the socket did not start: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& [socket, envelopes] = *started;
  std::puts("listening");
  std::fflush(stdout);
  for (;;) {
    while (auto envelope = envelopes.try_receive()) {
      (void)envelope->reply.send(tovrel::browser::wire::Response::error("answered", "The test server answered."));
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 5) > 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  socket.stop();
  return 0;
}

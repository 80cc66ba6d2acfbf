// The tovrel-browser-host program: the native-messaging host of the Tovrel browser
// extension. The browser starts it with the extension's origin and writes length-prefixed
// JSON frames on its standard input; each request goes as one line to the app's browser
// socket and the app's answer line comes back as one frame. The host never reads the
// answer. It adds what a browser must not assert itself (that its parent is a verified
// browser and the user made a gesture, the connection it came from, the id that binds a
// passkey request), refuses requests that try to, and turns its own failures into
// well-formed browser-wire error answers.
//
// Threads: an input thread ("tovrel-browser-host-input") that only reads and queues frames,
// and the relay thread that answers them one at a time. They share the Watch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/secret.hpp"

namespace tovrel::browser::relay {

// Frames the input thread may queue while the relay thread waits for the app.
inline constexpr std::size_t kQueuedFrames = 4;
// The app's answer line may be this long, its line feed excluded.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Whether the browser is still there, shared by the two threads. The first close wins and
// sets the exit status; every close also cuts the exchange with the app in progress.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  void close(int status);
  // (closed, status).
  std::pair<bool, int> closed() const;
  // Takes a second handle of the connection to the app, closing one still attached; false
  // (and the handle closed) when the Watch is closed already.
  bool attach(int fd);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  int status_ = 0;
  int attached_ = -1;
};

// A refusal of the parent check: the browser-wire code and message the browser gets.
struct Refusal {
  std::string code;
  std::string message;
};
using ParentCheck = std::function<std::expected<void, Refusal>()>;

// The answer body to one request body: the app's answer line, or an error answer made here.
SecretText answer(std::span<const std::uint8_t> body, const std::filesystem::path& socket,
                  const ParentCheck& check_parent, Watch& watch);

// The process id, "-", and the nanoseconds since 1970: computed once per process.
const std::string& connection_id();

// Serves frames from `in` to `out` until the input ends; the exit status.
int serve(int in, int out, const std::filesystem::path& socket, const ParentCheck& check_parent);

int browser_host_main(int argc, char** argv);

}  // namespace tovrel::browser::relay

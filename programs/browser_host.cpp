/*
 * Relays browser requests to the app over a Unix socket, one connection for each request. serve()
 * starts an input thread that puts frames in a bounded Queue, and its own loop takes them in
 * order, has answer() check them and exchange_with_app() send them, then writes the reply.
 * Decisions are made on the parsed JSON, but what goes out is the browser's own bytes with host
 * members spliced in. The threads also share a Watch: closing it shuts the app connection down,
 * which wakes a relay thread blocked on it and settles the exit status.
 */
#include "programs/browser_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "browser/caller.hpp"
#include "browser/relay_frame.hpp"
#include "browser/request_binding.hpp"
#include "browser/wire.hpp"
#include "common/harden.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "common/thread.hpp"

namespace tovrel::browser::relay {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Both waits become socket timeouts, so they bound one blocking call and not the whole exchange.
constexpr std::chrono::seconds kAnswerWait{240};
constexpr std::chrono::seconds kWriteWait{30};

// These go to the app only after the parent check has passed.
constexpr std::array<std::string_view, 9> kGuardedCommands = {
    "fill", "save", "create", "update", "fill_code", "agent_wait", "agent_poll", "passkey_get", "passkey_create"};
// These carry the connection id. bypass_request is absent from the guarded list, so it gets the id
// without a parent check.
constexpr std::array<std::string_view, 4> kConnectionCommands = {"fill_code", "passkey_get", "passkey_create",
                                                                 "bypass_request"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

SecretText error_answer(std::string_view code, std::string_view message) {
  return encode(wire::Response::error(code, message));
}

// Takes the errno value as an argument, so it is read before formatting can change it.
std::string stopped_message(int error) {
  return fmt::format("The connection to Tovrel failed: {}. Nothing was filled.", std::strerror(error));
}

// The connection to the app and the request line are let go on every path.
struct Exchange {
  int fd = -1;
  Watch& watch;
  // The Watch holds a duplicate descriptor, so the app sees the connection end only once both are
  // closed.
  ~Exchange() {
    watch.detach();
    if (fd >= 0) ::close(fd);
  }
};

SecretText exchange_with_app(const SecretBytes& request, const fs::path& socket, Watch& watch) {
  // A request still waiting when the browser left is not started at all.
  if (watch.closed().first) return error_answer("cancelled", "The browser closed the request.");
  Exchange exchange{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), watch};
  if (exchange.fd < 0) return error_answer("stopped", stopped_message(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: sun_path has 108 bytes on Linux, so 107 is the
  // longest path that passes. The zero comes from the zeroed address, as only the path's own bytes
  // are copied.
  if (socket.native().size() >= sizeof address.sun_path) {
    return error_answer("not_running", "Open Tovrel to fill logins.");
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  while (::connect(exchange.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // No socket file, or a file on which nobody listens, is the plain case of a closed app; other
    // errors keep the code but name the cause.
    if (errno == ENOENT || errno == ECONNREFUSED) return error_answer("not_running", "Open Tovrel to fill logins.");
    return error_answer("not_running",
                        fmt::format("Tovrel cannot be reached: {}. Open Tovrel to fill logins.", std::strerror(errno)));
  }
  // The Watch gets its own descriptor of the connection. It can close that one from the input
  // thread while this thread still reads on exchange.fd, whose number therefore cannot be reused
  // under a running recv.
  const int second = ::fcntl(exchange.fd, F_DUPFD_CLOEXEC, 0);
  // The browser may have left since the first test. attach() has then closed the duplicate itself,
  // and Exchange closes the other descriptor.
  if (second < 0 || !watch.attach(second)) {
    ::shutdown(exchange.fd, SHUT_RDWR);
    return error_answer("cancelled", "The browser closed the request.");
  }

  const timeval read_wait{static_cast<time_t>(kAnswerWait.count()), 0};
  const timeval write_wait{static_cast<time_t>(kWriteWait.count()), 0};
  if (::setsockopt(exchange.fd, SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait) != 0 ||
      ::setsockopt(exchange.fd, SOL_SOCKET, SO_SNDTIMEO, &write_wait, sizeof write_wait) != 0) {
    return error_answer("stopped", stopped_message(errno));
  }
  SecretBytes line = request.clone();
  // The line feed ends the request, and it is the only one: answer() has turned those in the body
  // into blanks.
  line.push_back('\n');
  for (std::size_t sent = 0; sent < line.size();) {
    // send may take only part of the line, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // vanished app an error return instead of a SIGPIPE.
    const ssize_t n = ::send(exchange.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_answer("stopped", stopped_message(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // The request copy is let go before the wait for the answer, which can last minutes.
  line.clear();

  // One byte more than the longest answer, for its line feed: 1,048,576 + 1.
  SecretBytes buffer = SecretBytes::zeroed(kMaxAnswerBytes + 1);
  std::size_t filled = 0;
  for (;;) {
    // Full without a line feed means the answer is over the limit. This also keeps recv from being
    // called with length zero, whose result 0 would read as a closed connection.
    if (filled == buffer.size()) return error_answer("bad_response", "The answer of Tovrel is too large.");
    const ssize_t n = ::recv(exchange.fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // This is how the receive timeout shows itself.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return error_answer("timeout", "Tovrel did not answer in time. Nothing was filled.");
      }
      return error_answer("stopped", stopped_message(errno));
    }
    // A shutdown by the Watch ends here too; serve() then sees the closed Watch and drops this
    // answer. Part of a line is never passed on.
    if (n == 0) return error_answer("stopped", "Tovrel stopped before it answered. Nothing was filled.");
    const std::string_view held(reinterpret_cast<const char*>(buffer.data()), filled + static_cast<std::size_t>(n));
    // The bytes before `filled` were searched in earlier rounds, so the search starts at the new
    // ones.
    const auto end = held.find('\n', filled);
    filled = held.size();
    if (end != std::string_view::npos) {
      if (end > kMaxAnswerBytes) return error_answer("bad_response", "The answer of Tovrel is too large.");
      return SecretText(held.substr(0, end));
    }
  }
}

// Puts `member` (already JSON: "\"name\":value") in front of the object's closing brace.
void append_member(SecretBytes& copy, std::string_view member) {
  // The body is a checked JSON object, so the last brace is its own, and blanks after it are cut
  // off. The added comma needs a member before it, which holds because callers have found a "cmd".
  // {"cmd":"fill"} becomes {"cmd":"fill","owner_window_host":1}.
  const std::string_view text = copy.view();
  const auto brace = text.rfind('}');
  if (brace == std::string_view::npos) return;
  copy.resize(brace);
  copy.append(",");
  copy.append(member);
  copy.append("}");
}

bool body_is_object(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{' && json::is_json_text(body);
}

// Gives a pointer into `object`, valid only while that lives. A member set to null is found as
// well, so callers test is_null() themselves.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

// An answer without a flag, made in place: converting an empty std::optional<bool> would copy
// its unset value.
std::optional<std::optional<bool>> no_flag() { return std::optional<std::optional<bool>>(std::in_place); }

// The trusted_gesture flag, or nothing when a member has the wrong type. A request that
// names a host member at all, even as null, asserts host provenance.
std::optional<std::optional<bool>> gesture_of(const Json& request) {
  if (member(request, "owner_window_host") != nullptr || member(request, "host_connection") != nullptr) {
    return no_flag();
  }
  const Json* gesture = member(request, "trusted_gesture");
  // Missing or null means no gesture, which is not an error: the command goes on without
  // owner_window_host.
  if (gesture == nullptr || gesture->is_null()) return std::optional<bool>(false);
  if (!gesture->is_boolean()) return no_flag();
  return std::optional<bool>(gesture->get<bool>());
}

// A missing or null "cmd" is an empty optional, and such a request is forwarded without additions;
// another type is an error.
Expected<std::optional<std::string>, std::string> command_of(const Json& request) {
  const Json* cmd = member(request, "cmd");
  if (cmd == nullptr || cmd->is_null()) return std::optional<std::string>();
  if (!cmd->is_string()) return std::unexpected(std::string("not text"));
  return std::optional<std::string>(cmd->get<std::string>());
}

std::optional<std::string> rid_for_binding(const Json& request) {
  const Json* rid = member(request, "rid");
  const Json* nonce = member(request, "bypass_nonce");
  if (rid == nullptr || !rid->is_string()) return std::nullopt;
  if (nonce != nullptr && !nonce->is_null()) return std::nullopt;  // the browser's own binding stays
  // The id is later written between quotes without escaping, so it has to have the request id
  // form. Otherwise nothing is bound and the request still goes on.
  if (!bypass::is_request_id(rid->get_ref<const std::string&>())) return std::nullopt;
  return rid->get<std::string>();
}

// The request queue between the two threads.
class Queue {
 public:
  // False when the queue is full; the frame is wiped either way then.
  bool offer(SecretBytes frame) {
    std::lock_guard lock(mutex_);
    // Refuses instead of waiting, because the input thread must keep reading to notice that the
    // browser left. The frame being answered is not counted: with one in work and four waiting,
    // the next is refused.
    if (frames_.size() >= kQueuedFrames) return false;
    frames_.push_back(std::move(frame));
    ready_.notify_one();
    return true;
  }
  void close_sending() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  // The next frame, or nothing once the sender is gone and the queue is empty.
  std::optional<SecretBytes> take() {
    std::unique_lock lock(mutex_);
    // Frames still queued are handed out before the end is reported.
    ready_.wait(lock, [&] { return !frames_.empty() || sender_gone_; });
    if (frames_.empty()) return std::nullopt;
    SecretBytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SecretBytes> frames_;
  bool sender_gone_ = false;
};

// Holds shared ownership of both objects, since this detached thread can outlive serve().
void read_input(int in, const std::shared_ptr<Queue>& queue, const std::shared_ptr<Watch>& watch) {
  set_thread_name("tovrel-browser-host-input");
  for (;;) {
    auto frame = read_frame(in);
    if (!frame) {
      watch->close(1);
      break;
    }
    // An orderly end of input gives exit status 0; a failed read or a full queue gives 1.
    if (std::holds_alternative<EndOfInput>(*frame)) {
      watch->close(0);
      break;
    }
    if (!queue->offer(std::move(std::get<SecretBytes>(*frame)))) {
      watch->close(1);
      break;
    }
  }
  ::close(in);
  // Comes after the Watch is closed: serve() wakes on this and reads the final status at once.
  queue->close_sending();
}

}  // namespace

Watch::~Watch() {
  if (attached_ >= 0) ::close(attached_);
}

void Watch::close(int status) {
  std::lock_guard lock(mutex_);
  if (!closed_) {
    closed_ = true;
    status_ = status;
  }
  // The shutdown acts on the connection itself and so ends a recv on the other descriptor. Closing
  // the duplicate alone would leave that recv blocked.
  if (attached_ >= 0) {
    ::shutdown(attached_, SHUT_RDWR);
    ::close(attached_);
    attached_ = -1;
  }
}

std::pair<bool, int> Watch::closed() const {
  std::lock_guard lock(mutex_);
  return {closed_, status_};
}

// Owns `fd` whatever the result. The closed test and the store share one lock with close(), so
// either close() finds the descriptor and cuts it, or attach() sees the Watch closed.
bool Watch::attach(int fd) {
  std::lock_guard lock(mutex_);
  if (attached_ >= 0) ::close(attached_);
  attached_ = -1;
  if (closed_) {
    ::close(fd);
    return false;
  }
  attached_ = fd;
  return true;
}

void Watch::detach() {
  std::lock_guard lock(mutex_);
  if (attached_ >= 0) ::close(attached_);
  attached_ = -1;
}

const std::string& connection_id() {
  static const std::string id = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
  }();
  return id;
}

// Refusals that need only the body come first, then the parent check, then the added members, and
// the app is contacted last.
SecretText answer(std::span<const std::uint8_t> body, const fs::path& socket, const ParentCheck& check_parent,
                  Watch& watch) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!body_is_object(text)) return error_answer("bad_request", "The request is not a JSON object.");
  // Strict: a member given twice (a second "cmd") could mean one thing here and another to
  // the app, so such a request goes nowhere.
  auto parsed = json::parse_strict(text);
  if (!parsed) return error_answer("bad_request", "The request is not valid browser wire JSON.");
  json::Json request = std::move(*parsed);
  // Declared after `request`, so it wipes the parsed strings before they are destroyed, on each
  // return.
  struct Wipe {
    json::Json& value;
    ~Wipe() { json::wipe_strings(value); }
  } wipe_request{request};

  SecretBytes copy;
  copy.reserve(body.size() + 32);
  // Makes the request one line without changing its meaning: in valid JSON a raw CR or LF stands
  // only between tokens, as strings must escape them.
  for (const std::uint8_t byte : body) copy.push_back(byte == '\r' || byte == '\n' ? ' ' : byte);

  const auto gesture = gesture_of(request);
  // The inner optional is empty for a refused request; otherwise it holds the gesture flag.
  if (!gesture || !*gesture) return error_answer("bad_request", "A browser cannot supply host provenance.");
  const auto command = command_of(request);
  if (!command) return error_answer("bad_request", "The request is not valid browser wire JSON.");

  if (*command) {
    const std::string& cmd = **command;
    if (listed(kGuardedCommands, cmd)) {
      if (auto checked = check_parent(); !checked) return error_answer(checked.error().code, checked.error().message);
      // Needs both the passed parent check and the gesture. Without the gesture the command is
      // forwarded all the same, but lacks this member.
      if (**gesture) append_member(copy, R"("owner_window_host":1)");
    }
    if (cmd == "passkey_get" || cmd == "passkey_create") {
      if (const auto rid = rid_for_binding(request)) append_member(copy, fmt::format(R"("bypass_nonce":"{}")", *rid));
    }
    if (listed(kConnectionCommands, cmd)) {
      append_member(copy, fmt::format(R"("host_connection":"{}")", connection_id()));
    }
  }
  return exchange_with_app(copy, socket, watch);
}

int serve(int in, int out, const fs::path& socket, const ParentCheck& check_parent) {
  auto watch = std::make_shared<Watch>();
  auto queue = std::make_shared<Queue>();
  try {
    std::thread(read_input, in, queue, watch).detach();  // never joined: it may sit in a read
  } catch (const std::system_error&) {
    return 1;
  }
  for (;;) {
    auto frame = queue->take();
    if (!frame) return watch->closed().second;
    // Frames queued before the browser left are dropped, not sent to the app.
    if (watch->closed().first) return watch->closed().second;
    SecretText reply = answer(frame->bytes(), socket, check_parent, *watch);
    frame->clear();
    if (watch->closed().first) return watch->closed().second;
    // A browser that no longer takes answers counts as a normal end.
    if (!write_frame(out, reply.view())) return 0;
  }
}

int browser_host_main(int argc, char** argv) {
  harden::harden_process_or_exit("tovrel-browser-host", harden::Recognised::by_its_executable);
  // A write to a browser that is gone must fail with an error that serve() can handle, not kill
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The copies are numbered 3 or higher and close on exec; if descriptor 0 or 1 is not open, the
  // call fails.
  const int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) return 1;
  const std::string origin = std::string("chrome-extension://") + TOVREL_EXTENSION_ID + "/";
  // The whole origin must match, its final slash included.
  if (argc < 2 || argv[1] != origin) {
    std::fputs("tovrel-browser-host: only the Tovrel browser extension can start this program.\n", stderr);
    return 2;
  }
  const int status = serve(in, out, wire::default_socket_path(), []() -> std::expected<void, Refusal> {
    // Every failure reads as the one refusal: the browser then handles the request itself.
    if (caller::check_browser_parent_for_app()) return {};
    const auto refusal = caller::refused();
    return std::unexpected(Refusal{std::string(refusal.code), refusal.message});
  });
  std::fflush(stdout);
  // Leaves without running static destructors, as the input thread may still be blocked in a read.
  // That also skips the usual flushing, hence the fflush before.
  std::_Exit(status);
}

}  // namespace tovrel::browser::relay

/*
 * Lets other commands find, ping and stop a running node through a Unix socket in its data
 * directory, and turns the node's state record into JSON and back. One thread accepts connections
 * and answers a one-line request on each; a stop request sets the flag shared with the caller of
 * start and parks its connection among the waiters. Control::finish joins that thread, removes the
 * socket and then closes the parked connections, and this closing is what tells the stopping
 * command that the node is done.
 */
#include "node/commands/control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fd_lines.hpp"
#include "common/json.hpp"
#include "common/socket_files.hpp"
#include "common/text.hpp"
#include "node/commands/config.hpp"

namespace tovrel_relay::node::serve {
namespace {

using tovrel::files::read_line;
using tovrel::files::send_all;
namespace fs = std::filesystem;
using tovrel::files::UniqueFd;
using tovrel::json::Json;

// Without a read time the receive timeout stays as it was. Zero seconds would mean no limit to the
// kernel, not an immediate return.
void set_timeouts(int fd, std::optional<std::chrono::seconds> read, std::chrono::seconds write) {
  if (read) {
    const timeval tv{static_cast<time_t>(read->count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const timeval wtv{static_cast<time_t>(write.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
}

// Gives an invalid descriptor for every failure, be it an unusable path, a missing file or a
// refused connection. A valid one means that something is listening on the socket.
UniqueFd connect_to(const fs::path& socket) {
  const auto address = tovrel::socket_files::socket_address(socket);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    return {};
  }
  return fd;
}

// Connections are answered one after another on this thread, so a slow client holds up the others
// and also the join in finish.
void control_loop(UniqueFd listener, std::shared_ptr<std::atomic<bool>> closing, StopFlag stop,
                  std::shared_ptr<Waiters> waiters) {
  while (!closing->load()) {
    // The listener is non-blocking, so this returns at once when nobody waits and the closing flag
    // is seen again after one pause; a blocking accept would keep finish waiting for the next
    // client. Close-on-exec keeps child processes from holding a parked connection open, which
    // would hide the node's end from the stopping command.
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    answer(std::move(connection), *stop, *waiters);
  }
}

// Accepts the record as a whole or not at all. The errors carry no text because load replaces them
// with one that names the file.
CliResult<ServeState> parse_state(std::string_view bytes) {
  auto doc = tovrel::json::parse_strict(bytes);
  if (!doc || !doc->is_object()) return std::unexpected(NodeCliError::failed(""));
  const Json& o = *doc;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    // The document is const, where indexing a key that is absent is not allowed, so the presence
    // test has to come first here and in the helpers below.
    if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  // Negative numbers and fractions are refused, and the upper bound makes the narrowing casts
  // below lossless: a port of 65536 gives nothing instead of wrapping to 0.
  const auto number = [&](const char* key, std::uint64_t most) -> std::optional<std::uint64_t> {
    if (!o.contains(key) || !o[key].is_number_unsigned() || o[key].get<std::uint64_t>() > most) return std::nullopt;
    return o[key].get<std::uint64_t>();
  };
  // One item that is not a string refuses the entire list; an empty list is fine.
  const auto texts = [&](const char* key) -> std::optional<std::vector<std::string>> {
    if (!o.contains(key) || !o[key].is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : o[key]) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  };
  ServeState state;
  auto version = text("version"), origin = text("origin"), pin = text("pin"), route = text("route"),
       listen = text("tailnet_listen"), name = text("name"), key_source = text("key_source");
  auto pid = number("pid", UINT32_MAX), started = number("started_at", UINT64_MAX), port = number("port", 65535);
  auto bound = texts("bound"), alternatives = texts("alternatives");
  // Says only that the field is there and is a boolean; its value is read further down.
  const bool peer = o.contains("serve_without_peer_addresses") && o["serve_without_peer_addresses"].is_boolean();
  // The gateway may be absent, null or a string. The first two both load as no gateway; another
  // type refuses the record.
  const bool gateway_ok = !o.contains("push_gateway") || o["push_gateway"].is_null() || o["push_gateway"].is_string();
  if (!version || !origin || !pin || !route || !listen || !name || !key_source || !pid || !started || !port || !bound ||
      !alternatives || !peer || !gateway_ok) {
    return std::unexpected(NodeCliError::failed(""));
  }
  state.version = std::move(*version);
  state.pid = static_cast<std::uint32_t>(*pid);
  state.started_at = *started;
  state.origin = std::move(*origin);
  state.port = static_cast<std::uint16_t>(*port);
  state.pin = std::move(*pin);
  state.route = std::move(*route);
  state.serve_without_peer_addresses = o["serve_without_peer_addresses"].get<bool>();
  state.bound = std::move(*bound);
  state.tailnet_listen = std::move(*listen);
  state.alternatives = std::move(*alternatives);
  state.name = std::move(*name);
  state.push_gateway = text("push_gateway");
  state.key_source = std::move(*key_source);
  return state;
}

}  // namespace

CliResult<Control> Control::start(const fs::path& data_dir, StopFlag stop, std::string_view what,
                                  std::string_view stop_with) {
  const fs::path socket = data_dir / kSocketFile;
  struct stat st {};
  // lstat sees a link as a link, so a link to a socket is refused like any other file that is not
  // one.
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(NodeCliError::failed(fmt::format("{} is not a socket. Remove it.", socket.string())));
    }
    // A socket file outlives a process that died without cleaning up. If something accepts the
    // connection, a node is running; if not, the file is stale and is removed, since bind fails on
    // a path that exists.
    if (connect_to(socket).valid()) {
      return std::unexpected(NodeCliError::failed(
          fmt::format("{} already runs on {}. Stop it with `{} {}`.", what, data_dir.string(), kProgram, stop_with)));
    }
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          NodeCliError::failed(fmt::format("The old socket {} cannot be removed.", socket.string())));
    }
  }
  auto listener = tovrel::socket_files::bind_private(socket);
  if (!listener) {
    return std::unexpected(NodeCliError::failed(fmt::format("The control socket {} cannot be made.", socket.string())));
  }
  // control_loop depends on the non-blocking mode to notice the closing flag.
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    (void)::unlink(socket.c_str());
    return std::unexpected(NodeCliError::failed("The control socket cannot be set up."));
  }
  Control control;
  control.socket_ = socket;
  control.closing_ = std::make_shared<std::atomic<bool>>(false);
  control.waiters_ = std::make_shared<Waiters>();
  try {
    control.thread_ = tovrel::NamedThread(
        "tovrel-node-control", [listener = std::make_shared<UniqueFd>(std::move(*listener)), closing = control.closing_,
                                stop = std::move(stop), waiters = control.waiters_]() mutable {
          control_loop(std::move(*listener), closing, stop, waiters);
        });
  } catch (const std::system_error&) {
    (void)::unlink(socket.c_str());
    // The socket file is already gone; with the path cleared, a later finish has nothing to
    // unlink.
    control.socket_.clear();
    return std::unexpected(NodeCliError::failed("The control thread cannot start."));
  }
  return control;
}

void Control::finish() {
  // A Control that was never started has no flag. A second call does no harm either: the thread is
  // joined and the path is empty by then.
  if (!closing_) return;
  closing_->store(true);
  // The join must come before the waiters are cleared, so that no connection can be parked
  // afterwards and stay open.
  if (thread_.joinable()) thread_.join();
  if (!socket_.empty()) (void)::unlink(socket_.c_str());
  socket_.clear();
  // Closing the parked connections comes last: when a stopping command sees the end of its stream,
  // the socket path is already free for a new start.
  std::lock_guard lock(waiters_->mutex);
  waiters_->connections.clear();
}

void answer(UniqueFd connection, std::atomic<bool>& stop, Waiters& waiters) {
  const int fd = connection.get();
  // Whoever reaches the socket could stop the node: only this user may.
  if (tovrel::socket_files::peer_uid(fd) != ::geteuid()) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // The timeouts below need a blocking socket, and on some systems an accepted one inherits the
  // listener's non-blocking mode.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_timeouts(fd, kIoTimeout, kIoTimeout);
  const auto line = read_line(fd, kMaxRequest);
  // A timeout, a failed read or invalid UTF-8 ends the connection without a reply.
  if (!line || !tovrel::text::is_valid_utf8(*line)) return;
  const auto request = tovrel::text::trim_white_space(*line);
  if (request == "stop") {
    (void)send_all(fd, "stopping\n");
    // The main thread may call finish as soon as the flag is set. The connection is still parked
    // in time, because finish first joins the thread that runs this.
    stop.store(true);
    std::lock_guard lock(waiters.mutex);
    waiters.connections.push_back(std::move(connection));
    return;
  }
  (void)send_all(fd, request == "ping" ? "running\n" : "unknown\n");
}

bool is_running(const fs::path& data_dir) {
  const auto fd = connect_to(data_dir / kSocketFile);
  if (!fd.valid()) return false;
  set_timeouts(fd.get(), kIoTimeout, kIoTimeout);
  if (!send_all(fd.get(), "ping\n")) return false;
  const auto line = read_line(fd.get(), kMaxRequest);
  // An open socket is not enough: a node that does not answer within the timeout counts as not
  // running.
  return line && tovrel::text::trim_white_space(*line) == "running";
}

// Gives false when there was no node to ask, true once the connection has ended, and an error when
// the wait runs out.
CliResult<bool> stop_running(const fs::path& data_dir, std::chrono::seconds wait) {
  const auto fd = connect_to(data_dir / kSocketFile);
  if (!fd.valid()) return false;
  set_timeouts(fd.get(), std::nullopt, kIoTimeout);
  if (!send_all(fd.get(), "stop\n")) return false;
  set_timeouts(fd.get(), wait, kIoTimeout);
  // The node closes the connection once it has stopped; until then it sends "stopping".
  char buffer[256];
  // Bytes that arrive are thrown away, and each read gets the full wait again: with 30 s, a
  // "stopping" after 1 s allows 30 s more.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // This is how an expired receive timeout shows up on a blocking socket.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::unexpected(NodeCliError::node_error(fmt::format("The node did not stop within {} s.", wait.count())));
    }
    // The end of the stream, or another read error such as a reset, counts as stopped.
    return true;
  }
}

// The keys and types must match parse_state, which refuses a record that lacks a required one. The
// ordered JSON type keeps the fields in the order they are set here.
std::string ServeState::to_json() const {
  tovrel::json::OrderedJson o;
  o["version"] = version;
  o["pid"] = pid;
  o["started_at"] = started_at;
  o["origin"] = origin;
  o["port"] = port;
  o["pin"] = pin;
  o["route"] = route;
  o["serve_without_peer_addresses"] = serve_without_peer_addresses;
  o["bound"] = bound;
  o["tailnet_listen"] = tailnet_listen;
  o["alternatives"] = alternatives;
  o["name"] = name;
  o["push_gateway"] = push_gateway ? tovrel::json::OrderedJson(*push_gateway) : nullptr;
  o["key_source"] = key_source;
  return o.dump(2);
}

// No file gives an empty success, an unreadable one passes on the reader's error, and a malformed
// one is reported by its path. A loaded record does not prove that the node still runs; is_running
// asks that.
CliResult<std::optional<ServeState>> ServeState::load(const fs::path& data_dir) {
  const auto path = data_dir / kStateFile;
  auto bytes = config::read_small(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto state = parse_state(**bytes);
  if (!state) return std::unexpected(NodeCliError::failed(fmt::format("{} is not valid.", path.string())));
  return std::optional(std::move(*state));
}

}  // namespace tovrel_relay::node::serve

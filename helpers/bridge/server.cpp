/*
 * Runs a single-threaded relay between local socket clients and the parent process. bridge_main
 * has load_settings check the parent, create claims the socket path, and run then polls standard
 * input, the listener and the open connections. A request frame goes from handle_connection
 * through forward to standard output under a fresh rid, and handle_app_line uses that rid to find
 * the connection that gets the answer. Handlers share the connection map and request a stop
 * through stopping_, so run can cancel what is pending and remove the socket on its way out.
 */
#include "helpers/bridge/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/json.hpp"
#include "helpers/helper_shared/protocol.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::bridge {

namespace {

std::unexpected<BridgeFailure> failure(std::string code, std::string message) {
  return std::unexpected(BridgeFailure{std::move(code), std::move(message)});
}
std::unexpected<BridgeFailure> not_allowed(std::string message) { return failure("caller_not_allowed", std::move(message)); }
std::unexpected<BridgeFailure> no_socket(std::string message) { return failure("socket_unavailable", std::move(message)); }

struct ParentCheck {
  pid_t pid;
  std::string team;
  std::string app;
};

// The bridge vouches for its parent by finding its own app tree and requiring the parent's code to
// come from that same tree. The token is taken before check_code and compared afterwards, because
// a pid alone could pass to a new process in between.
Expected<ParentCheck, BridgeFailure> check_parent() {
  const pid_t parent = ::getppid();
  // A process whose parent has exited is usually handed to pid 1, so a value below 2 means there
  // is no app to check.
  if (parent < 2) return not_allowed("launchd started the bridge. Only Tovrel.app can start it.");
  auto team = own_team();
  if (!team) return not_allowed(team.error().message);
  auto own = own_executable();
  if (!own) return not_allowed(own.error().message);
  auto app = containing_app(*own, kBridgePathInApp);
  if (!app) return not_allowed("The bridge is not inside Tovrel.app.");
  auto token = process_token(parent);
  if (!token) return not_allowed("The bridge cannot identify its parent process.");
  auto checked = check_code(*token, kAppIdentifier, *team, *app);
  if (!checked) return not_allowed(checked.error().message);
  auto again = process_token(parent);
  // getppid changes when the parent exits, and a differing token shows that the pid now names
  // another process. Either one voids the result of check_code.
  if (::getppid() != parent || !again || *again != *token)
    return not_allowed("The parent process changed during the check.");
  return ParentCheck{parent, *team, *app};
}

// For "/a/b/bridge" the container is "/a/b": the first loop makes "/a", then the second makes and
// checks "/a/b" and "/a/b/bridge". Folders that exist already are accepted, but the last two must
// be real directories of this user.
Expected<void, BridgeFailure> prepare_directory(const std::string& folder) {
  const std::string container = folder.substr(0, folder.rfind('/'));
  // The stand-in container lies in the data folder, whose parents may not exist yet.
  for (std::size_t slash = container.find('/', 1); slash != std::string::npos; slash = container.find('/', slash + 1))
    if (::mkdir(container.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
      return no_socket("The bridge cannot make its folder in the app group (" + std::to_string(errno) + ").");
  for (const std::string& dir : {container, folder}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return no_socket("The bridge cannot make its folder in the app group (" + std::to_string(errno) + ").");
    struct stat st{};
    // lstat does not follow links, so a symbolic link in place of either folder is refused instead
    // of being used through its target.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return no_socket("The folder of the bridge is not a folder of this user.");
  }
  // mkdir leaves the mode of an existing folder alone, so the mode is set here, after the
  // ownership check, for a folder from an earlier run too.
  if (::chmod(folder.c_str(), 0700) != 0)
    return no_socket("The bridge cannot protect its folder (" + std::to_string(errno) + ").");
  return {};
}

// Must run before bind, which fails with EADDRINUSE while the path exists. Connecting tells a live
// socket from a leftover one: if somebody accepts the connection the path is kept and the start
// fails as "busy", otherwise the entry is unlinked.
Expected<void, BridgeFailure> remove_stale_socket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return no_socket("A file that is not a socket of this user is in the way of the bridge.");
  if (const int fd = connect_unix(path); fd >= 0) {
    ::close(fd);
    return failure("busy", "Another Tovrel bridge runs already.");
  }
  if (::unlink(path.c_str()) != 0)
    return no_socket("The bridge cannot remove an old socket (" + std::to_string(errno) + ").");
  return {};
}

// The device and inode identify the socket file that was bound here, so that cleanup can tell it
// from a later file at the same path.
struct Listening {
  int fd;
  dev_t dev;
  ino_t ino;
};

// Each step runs only while error is still 0, so the first failure is the one reported and one
// branch closes the descriptor.
Expected<Listening, BridgeFailure> listen_on(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return no_socket("The socket path is too long.");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return no_socket("The bridge cannot make a socket (" + std::to_string(errno) + ").");
  // bind creates the file with the umask applied: 0777 without 0177 leaves 0600, so the socket has
  // no moment with wider access. The umask belongs to the whole process and is put back right
  // after bind.
  const mode_t previous = ::umask(0177);
  int error = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) error = errno;
  ::umask(previous);
  struct stat st{};
  if (error == 0 && ::chmod(path.c_str(), 0600) != 0) error = errno;
  if (error == 0 && ::listen(fd, kListenBacklog) != 0) error = errno;
  if (error == 0 && ::lstat(path.c_str(), &st) != 0) error = errno;
  // Looks at what now lies at the path, including the set-id and sticky bits covered by 07777. A
  // mismatch has no errno of its own and is reported as EPERM.
  if (error == 0 && (!S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid())) error = EPERM;
  if (error != 0) {
    ::close(fd);
    return no_socket("The bridge cannot listen on its socket (" + std::to_string(error) + ").");
  }
  return Listening{fd, st.st_dev, st.st_ino};
}

}  // namespace

void log_line(std::string_view text) {
  (void)write_fd_all(STDERR_FILENO, "tovrel-credential-bridge: " + std::string(text) + "\n");  // nowhere else to say it
}

// The parent is checked first because the extension path is built from the app folder that check
// returns. The timeout is not set here and keeps its default of 180 seconds.
Expected<BridgeSettings, BridgeFailure> load_settings() {
  auto parent = check_parent();
  if (!parent) return std::unexpected(parent.error());
  auto extension = resolved_path(parent->app + std::string(kExtensionPathInApp));
  if (!extension) return failure("no_extension", "This Tovrel app has no AutoFill extension.");
  auto container = app_group_container();
  if (!container) return no_socket("The app group container of Tovrel is not available.");
  auto socket = bridge_socket_path(*container);
  if (!socket) return no_socket("The socket path in the app group is too long.");
  BridgeSettings settings;
  settings.socket_path = *socket;
  settings.socket_directory = socket->substr(0, socket->rfind('/'));
  settings.team = parent->team;
  settings.extension_path = *extension;
  settings.parent = parent->pid;
  return settings;
}

// listener_ stays -1 until listening has succeeded. On an earlier return the destructor's cleanup
// therefore skips the unlink, which leaves the socket of a bridge that was found busy in place.
Expected<std::unique_ptr<BridgeServer>, BridgeFailure> BridgeServer::create(BridgeSettings settings) {
  std::unique_ptr<BridgeServer> server(new BridgeServer(std::move(settings)));
  if (auto ok = prepare_directory(server->settings_.socket_directory); !ok) return std::unexpected(ok.error());
  if (auto ok = remove_stale_socket(server->settings_.socket_path); !ok) return std::unexpected(ok.error());
  auto listening = listen_on(server->settings_.socket_path);
  if (!listening) return std::unexpected(listening.error());
  server->listener_ = listening->fd;
  server->socket_dev_ = listening->dev;
  server->socket_ino_ = listening->ino;
  return server;
}

// Connections left here are closed without a frame. After run has finished the map is empty and
// cleanup has nothing more to do.
BridgeServer::~BridgeServer() {
  for (auto& [fd, c] : connections_) ::close(fd);
  cleanup();
}

std::string BridgeServer::op_text(const Connection& c) { return c.op ? std::string(raw_value(*c.op)) : "?"; }

// An empty line means that encoding failed and counts as a failed write, so callers have one
// result to test.
bool BridgeServer::write_app(const std::optional<std::string>& line) {
  if (line && write_fd_all(STDOUT_FILENO, *line)) return true;
  log_line("cannot write to the app");
  return false;
}

// Destroys the Connection, so references to it and iterators at it are invalid afterwards. The
// entry is erased before the close because the system may give the same number to the next
// accepted socket. A failed write of the frame is ignored, as the connection ends anyway.
void BridgeServer::end(int fd, const std::optional<Bytes>& frame) {
  if (frame) (void)write_all(fd, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  connections_.erase(fd);
  ::close(fd);
}

int BridgeServer::run() {
  // The socket is listening already when this line goes out, so a peer that connects at once waits
  // in the backlog until the loop starts.
  auto ready = ready_line(settings_.socket_path);
  if (!ready) {
    cleanup();
    return 1;
  }
  if (!write_fd_all(STDOUT_FILENO, *ready)) {
    log_line("cannot write to the app");
    cleanup();
    return 1;
  }
  while (!stopping_) {
    std::vector<pollfd> fds;
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    // With 8 connections open the listener is left out of the poll set, since a readable listener
    // that is not accepted from would wake poll again and again. Further peers wait in the
    // backlog.
    const bool listening = connections_.size() < kMaxConnections;
    if (listening) fds.push_back({listener_, POLLIN, 0});
    for (const auto& [fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
    const int ready_count = ::poll(fds.data(), fds.size(), poll_timeout());
    if (ready_count < 0) {
      if (errno == EINTR) continue;
      log_line("poll failed (" + std::to_string(errno) + ")");
      exit_status_ = 1;
      break;
    }
    // A descriptor accepted in this turn may reuse the number of one that ended in it; its
    // entry must not lead to a read of the new connection.
    std::vector<int> accepted;
    // The entries describe the state before this turn, and standard input comes first. An answer
    // handled there can end a connection whose own entry follows, hence the lookup in the map
    // before handle_connection. Hang-ups and errors also set revents, and the read in the handler
    // then finds them.
    for (const pollfd& p : fds) {
      if (stopping_) break;
      if (p.revents == 0) continue;
      if (p.fd == STDIN_FILENO) {
        handle_input();
      } else if (listening && p.fd == listener_) {
        const std::size_t before = connections_.size();
        std::vector<int> known;
        for (const auto& [fd, c] : connections_) known.push_back(fd);
        handle_listener();
        if (connections_.size() > before)
          for (const auto& [fd, c] : connections_)
            if (std::find(known.begin(), known.end(), fd) == known.end()) accepted.push_back(fd);
      } else if (connections_.contains(p.fd) && std::find(accepted.begin(), accepted.end(), p.fd) == accepted.end()) {
        handle_connection(p.fd);
      }
    }
    expire_deadlines();
    // Covers a parent that exits while another process still holds the write end of standard
    // input, where no end of stream would arrive.
    if (!stopping_ && ::getppid() != settings_.parent) {
      log_line("the app is gone");
      stopping_ = true;
    }
  }
  stop_connections();
  cleanup();
  return exit_status_;
}

void BridgeServer::stop_connections() {
  // end erases the first entry, so the loop takes begin() anew instead of advancing an iterator.
  while (!connections_.empty()) {
    auto& [fd, c] = *connections_.begin();
    if (c.rid && !write_app(cancel_line(*c.rid, CancelReason::bridge_closing))) {
    }
    end(fd, error_frame("not_running", "Tovrel closed the connection."));
  }
}

// Collects bytes until a newline, since one read may bring part of a line or several lines. The
// end of standard input or a read error stops the bridge.
void BridgeServer::handle_input() {
  auto bytes = read_some(STDIN_FILENO, kAppReadBytes);
  if (!bytes || bytes->empty()) {
    stopping_ = true;
    return;
  }
  input_ += *bytes;
  while (!stopping_) {
    const auto nl = input_.find('\n');
    if (nl == std::string::npos) {
      // The unfinished part of an overlong line is thrown away to bound memory. discarding_ stays
      // set across reads until the newline arrives, so the tail is not parsed as a line of its
      // own.
      if (input_.size() > kMaxAppLineBytes) {
        discarding_ = true;
        input_.clear();
      }
      return;
    }
    std::string line = input_.substr(0, nl);
    input_.erase(0, nl + 1);
    if (discarding_) {
      discarding_ = false;
      log_line("dropped a line of the app that is too long");
      continue;
    }
    if (line.empty()) continue;
    handle_app_line(line);
  }
}

void BridgeServer::handle_app_line(std::string_view line) {
  auto message = parse_app_line(line);
  if (message) {
    if (std::holds_alternative<AppShutdown>(*message)) {
      stopping_ = true;
      return;
    }
    auto& response = std::get<AppResponse>(*message);
    for (auto& [fd, c] : connections_) {
      // A connection without a forwarded request has an empty rid, which equals no string and so
      // cannot match.
      if (c.rid != response.rid) continue;
      auto frame = result_frame(response.result);
      if (!frame) frame = error_frame("internal", "The answer of Tovrel is too large for AutoFill.");
      log_line("answered " + op_text(c) + " " + *c.rid + " for pid " + std::to_string(c.peer.pid));
      end(fd, frame);
      // The loop has to stop here because end erased the element it stands on.
      return;
    }
    // Reached when the request timed out or its peer left before the answer came.
    log_line("dropped an answer for a finished request " + response.rid);
    return;
  }
  log_line("refused a line of the app: " +
           (message.error().message.empty() ? std::string("unreadable line") : message.error().message));
  // Read with the depth bound: a refused line may be a megabyte of nesting.
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return;
  // If the refused line still names a pending rid, its peer gets an error now instead of waiting
  // for the request timeout.
  auto rid = parsed->find("rid");
  if (rid == parsed->end() || !rid->is_string()) return;
  for (auto& [fd, c] : connections_) {
    if (c.rid == rid->get<std::string>()) {
      end(fd, error_frame("internal", "Tovrel sent an answer that AutoFill cannot use."));
      return;
    }
  }
}

void BridgeServer::handle_listener() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // The send timeout matters because one thread serves everybody: a peer that does not read would
  // otherwise block the loop in end.
  prepare_socket(fd, kSendTimeoutSeconds);
  auto checked = check_socket_peer(fd, kExtensionIdentifier, settings_.team, settings_.extension_path);
  if (!checked) {
    log_line("refused a peer: " + (checked.error().message.empty() ? std::string("check failed") : checked.error().message));
    ::close(fd);
    return;
  }
  Connection c;
  c.fd = fd;
  c.peer = Provenance{"code_signature", checked->identifier, checked->team, checked->pid, checked->path};
  // The 10 seconds cover the whole request frame and are not extended when part of it arrives.
  c.deadline = std::chrono::steady_clock::now() + kFrameReadTime;
  connections_.emplace(fd, std::move(c));
}

void BridgeServer::handle_connection(int fd) {
  Connection& c = connections_.at(fd);
  auto bytes = read_some(fd, kConnectionReadBytes);
  // A connection carries one request. After forwarding, whatever makes the socket readable, be it
  // end of stream, an error or more bytes, cancels the request.
  if (c.rid) {
    log_line("the peer closed " + op_text(c) + " " + *c.rid);
    if (!write_app(cancel_line(*c.rid, CancelReason::peer_closed))) stopping_ = true;
    end(fd, std::nullopt);
    return;
  }
  if (!bytes || bytes->empty()) {
    end(fd, std::nullopt);
    return;
  }
  auto body = c.reader.append(*bytes);
  if (!body) {
    end(fd, error_frame("invalid_input", "The request of AutoFill is too large or broken."));
    return;
  }
  if (*body) forward(c, **body);
}

void BridgeServer::forward(Connection& c, const std::string& body) {
  // Copied because end destroys c.
  const int fd = c.fd;
  auto checked = check_request(body);
  if (!checked) {
    end(fd, error_frame("invalid_input", checked.error().message.empty() ? "The request of AutoFill is not valid."
                                                                          : checked.error().message));
    return;
  }
  const std::string rid = new_upper_uuid();
  auto line = rid.empty() ? std::nullopt : request_line(rid, *checked, c.peer);
  if (!line) {
    end(fd, error_frame("internal", "The bridge cannot encode the request."));
    return;
  }
  // From here on the connection counts as pending: handle_app_line can match it, and a timeout or
  // closed peer produces a cancel line. The new deadline replaces the one for reading the frame.
  c.rid = rid;
  c.op = checked->op;
  c.deadline = std::chrono::steady_clock::now() + settings_.timeout;
  log_line("forwarded " + op_text(c) + " " + rid + " from pid " + std::to_string(c.peer.pid));
  if (!write_app(line)) stopping_ = true;
}

void BridgeServer::expire_deadlines() {
  const auto now = std::chrono::steady_clock::now();
  // Collected first because end erases from the map that the loop above walks.
  std::vector<int> due;
  for (const auto& [fd, c] : connections_)
    if (c.deadline <= now) due.push_back(fd);
  for (int fd : due) {
    Connection& c = connections_.at(fd);
    // No request reached the app, so there is nothing to cancel and the peer gets no frame.
    if (!c.rid) {
      end(fd, std::nullopt);
      continue;
    }
    log_line("timed out " + op_text(c) + " " + *c.rid);
    if (!write_app(cancel_line(*c.rid, CancelReason::timeout))) stopping_ = true;
    end(fd, error_frame("timeout", "Tovrel did not answer in time."));
  }
}

int BridgeServer::poll_timeout() const {
  if (connections_.empty()) return -1;
  auto earliest = connections_.begin()->second.deadline;
  for (const auto& [fd, c] : connections_) earliest = std::min(earliest, c.deadline);
  const auto left = earliest - std::chrono::steady_clock::now();
  // Rounded up so that poll does not wake before the deadline: with 0.4 ms left, rounding down
  // would give 0 and the loop would spin until the time came.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 0) ms = 0;
  // With the default of 180 seconds a wait is split into turns of at most 60, which lets run look
  // at its parent in between.
  if (ms > kLongestPollMilliseconds) ms = kLongestPollMilliseconds;
  return static_cast<int>(ms);
}

// May be called repeatedly: listener_ becomes -1 the first time, and later calls do nothing.
void BridgeServer::cleanup() {
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    struct stat st{};
    // A socket another bridge has put there since is left alone.
    if (::lstat(settings_.socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
      ::unlink(settings_.socket_path.c_str());
  }
}

// Exit status 2 means arguments were given, 3 that another bridge is running, and 1 another
// failure to start. Otherwise run decides.
int bridge_main(int argc) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    (void)write_fd_all(STDERR_FILENO, "tovrel-credential-bridge takes no arguments. Tovrel.app starts it.\n");
    return 2;
  }
  // Reports a failure twice, as text on standard error and as a line for the app on standard
  // output.
  auto fail = [](const BridgeFailure& f, int status) {
    log_line(f.code + ": " + f.message);
    if (auto line = error_line(f.code, f.message)) (void)write_fd_all(STDOUT_FILENO, *line);  // the app may be gone
    return status;
  };
  auto settings = load_settings();
  if (!settings) return fail(settings.error(), 1);
  auto server = BridgeServer::create(std::move(*settings));
  if (!server) return fail(server.error(), server.error().code == "busy" ? 3 : 1);
  return (*server)->run();
}

}  // namespace tovrel::helpers::bridge

/*
 * Runs the listening side of the broker socket, from preparing its folder to a bounded shutdown.
 * Starting builds the shared context and the operation table, binds the socket and gives the
 * listener to one accept thread. That thread checks each peer and the connection limit, then hands
 * the descriptor to a connection thread, which reads request lines, passes them to the operation
 * table and writes the answers. Handle, accept thread and connection threads meet in one `Shared`:
 * its stop flag, its two counters and its list of open sockets. Stopping depends on order: the
 * accept thread must have ended before the open sockets are shut down.
 */
#include "broker/server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/request_lines.hpp"
#include "agent/wire_errors.hpp"
#include "broker/operations/marks.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run/prompts.hpp"
#include "common/connection_threads.hpp"
#include "common/socket_files.hpp"
#include "common/files.hpp"

namespace tovrel::broker::server {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
namespace fs = std::filesystem;

std::unexpected<Error> io_error(std::string_view kind, std::string message) {
  return std::unexpected(Error{std::string(kind), std::move(message)});
}

// Reads `errno` before anything else can change it. Callers build the error before they close a
// descriptor, since `close` may overwrite the value.
std::unexpected<Error> errno_error(std::string_view what) {
  const int code = errno;
  std::string_view kind = "other";
  if (code == ENOENT) kind = "not_found";
  if (code == EACCES || code == EPERM) kind = "permission_denied";
  if (code == EADDRINUSE) kind = "address_in_use";
  if (code == EEXIST) kind = "already_exists";
  return io_error(kind, std::string(what) + ": " + std::strerror(code));
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, so a path exactly as long as `sun_path` is
  // refused too. With Linux's 108 bytes, 107 characters fit.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Whether the connected peer runs as this user.
bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A peer whose credentials cannot be read counts as a stranger.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// `send` may take only part of the data, so the loop goes on with the rest: if 200 of 300 bytes
// are taken, the last 100 are sent next. An interrupted call is repeated; any other failure, a
// time-out included, ends the write. `MSG_NOSIGNAL` turns a vanished peer into an error instead of
// a signal that would end the process.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot write to the broker socket");
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Registers a connection's socket so that `stop` can end its reads.
void register_open(Shared& shared, int fd) {
  std::lock_guard lock(shared.mutex);
  shared.open.push_back(fd);
}

// Owns a registered connection socket: unregisters, closes and uncounts it when dropped.
class OpenConnection {
 public:
  // Expects a descriptor that is already counted in `connections` and listed in `open`, because
  // the destructor takes back both.
  OpenConnection(int fd, std::shared_ptr<Shared> shared) : fd_(fd), shared_(std::move(shared)) {}
  ~OpenConnection() {
    {
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->open, fd_);
      // Closed under the lock so that stop never shuts down a reused descriptor.
      ::close(fd_);
    }
    // Counted down only after the close, so a count of zero means that the sockets of all counted
    // connections are closed.
    shared_->connections.fetch_sub(1);
    shared_->idle.notify_all();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  int fd_;
  std::shared_ptr<Shared> shared_;
};

// The HTTPS configuration with the platform's trust roots and no pinned certificate. The
// roots are read by the first HTTPS request, so that the broker's start does not wait.
Result<decide::SharedTls> platform_tls() {
  auto tls = http::TlsClient::build_on_first_use();
  if (!tls) return io_error("other", "cannot set up the HTTPS client: " + tls.error().detail);
  return std::make_shared<const http::TlsClient>(std::move(*tls));
}

}  // namespace

Result<BrokerOptions> BrokerOptions::platform() {
  auto tls = platform_tls();
  if (!tls) return std::unexpected(tls.error());
  BrokerOptions options = with_tls(std::move(*tls));
  // A bouncer client that cannot be made leaves the options without one; only the HTTPS set-up
  // makes this call fail.
  if (auto client = bouncer::BouncerClient::from_env_or(bouncer::kDefaultAddress)) options.bouncer = std::move(*client);
  return options;
}

BrokerOptions BrokerOptions::with_tls(decide::SharedTls tls) {
  BrokerOptions options;
  options.transcript_roots = prompts::default_transcript_roots();
  options.tls = std::move(tls);
  return options;
}

// The owner and browser sockets use the same rules: one place keeps them.
Status prepare_directory(const fs::path& socket_path) { return socket_files::prepare_directory(socket_path); }

Status remove_stale_socket(const fs::path& socket_path) { return socket_files::remove_stale_socket(socket_path); }

Status write_response(int fd, const wire::WireResponse& response) {
  std::string line;
  line.reserve(kReplyCapacity);
  line = wire::write_response(response);
  // The newline marks the end of the answer for the client, which reads one line per request.
  line.push_back('\n');
  return write_all(fd, line);
}

// Serves requests one after another until the client ends cleanly, a line is too long or
// incomplete, a read or write fails, the request limit is reached or stop is raised. The first
// three of these that are no error return success. The descriptor stays the caller's to close.
Status serve_connection(int fd, const decide::BrokerContext& context, const std::shared_ptr<Shared>& shared,
                        const std::shared_ptr<operations::Operations>& table, std::chrono::milliseconds line_deadline) {
  // These limits hold for a single read or write. The deadline given to the reader below bounds a
  // whole line, however many reads it takes.
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kConnectionTimeout).count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return errno_error("cannot set the connection time-outs");
  }
  // The reader's one buffer holds tokens; it wipes each line once parsed.
  wire::RequestLineReader reader(fd);
  // The stop flag is looked at between requests only, so a request that has been read is still
  // handled and answered.
  for (std::size_t served = 0; served < kRequestsPerConnection && !shared->stop.raised(); ++served) {
    const auto got = reader.next(std::chrono::steady_clock::now() + line_deadline);
    using S = wire::RequestLineReader::Status;
    if (got.status == S::CleanEnd) break;
    if (got.status == S::Failed) {
      // `errno_error` takes its code from `errno`, so the one the reader kept is put back first.
      errno = got.error;
      return errno_error("cannot read from the broker socket");
    }
    if (got.status == S::TooLongOrIncomplete) {
      (void)write_response(fd, vocab::refuse(vocab::kLineTooLong));  // the connection ends either way
      break;
    }
    wire::WireResponse answer;
    if (auto request = wire::read_request(got.line)) {
      // Wiped before the handler runs, because a handler can wait long for the owner and the token
      // should not lie in the buffer meanwhile. `got.line` must not be read after this.
      reader.wipe_line();
      const operations::ScopedCaller caller(fd);
      answer = table->handle(context, *request);
    } else {
      // A line that does not parse costs the client only this answer; the connection goes on with
      // the next line.
      answer = vocab::refuse(vocab::kNotWireJson);
    }
    // Covers the line that failed to parse, which the wipe above did not reach.
    reader.wipe_line();
    if (auto written = write_response(fd, answer); !written) return written;
  }
  return {};
}

// Accepts until stop is raised. Each accepted socket passes the same steps in order: peer check,
// blocking mode, connection count, registration, hand-over. A socket that fails one of them is
// closed here, and the loop goes on.
void accept_loop(int listener, const decide::BrokerContext& context, const std::shared_ptr<Shared>& shared,
                 const std::shared_ptr<operations::Operations>& table, std::chrono::milliseconds line_deadline) {
  // Connection threads stay for the next connection (common/connection_threads.hpp).
  const auto workers = ConnectionThreads::create("tovrel-broker-conn", kMaxConnections, [shared] {
    // The thread's OpenSSL state goes now, not at thread exit, which stop does not wait for.
    OPENSSL_thread_stop();
    // Counted down after the OpenSSL clean-up, so when `stop` sees no threads left, that state is
    // gone as well.
    shared->threads.fetch_sub(1);
    shared->idle.notify_all();
  });
  // Makes the function that a connection thread runs for its connections, and counts that thread
  // before it starts. The inner lambda owns its context and shared pointers, so it stays valid
  // after this loop has returned.
  const auto make_serve = [&]() -> ConnectionThreads::Serve {
    shared->threads.fetch_add(1);
    return [context = context.clone(), shared, table, line_deadline](int fd) {
      // Declared before the serving call so that it is destroyed after it: the socket is closed
      // and uncounted however serving ends.
      const OpenConnection open(fd, shared);
      // The error that ended a connection concerns nobody once it is closed.
      (void)serve_connection(fd, context, shared, table, line_deadline);
    };
  };
  while (!shared->stop.raised()) {
    // Close-on-exec keeps the connection out of programs that the broker starts.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Sleeps until a connection comes or stop is called; a failed wait pauses instead.
      if (!shared->stop.wait_readable(listener, kAcceptPause) && !shared->stop.raised()) {
        std::this_thread::sleep_for(kAcceptPause);
      }
      continue;
    }
    // Another user's process is cut off without an answer, and before it takes one of the
    // connection places.
    if (!peer_is_us(fd)) {
      ::close(fd);
      continue;
    }
    // `serve_connection` relies on blocking calls that its time-outs bound, so the socket must not
    // be in non-blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      continue;
    }
    // `fetch_add` gives the count before this connection: the 16th sees 15 and goes on, the 17th
    // sees 16, is counted back and refused.
    if (shared->connections.fetch_add(1) >= kMaxConnections) {
      shared->connections.fetch_sub(1);
      (void)write_response(fd, vocab::refuse(vocab::kTooManyConnections));  // refused either way
      ::close(fd);
      continue;
    }
    // Must come before the hand-over: the connection thread may finish at once, and its clean-up
    // has to find the descriptor in the list.
    register_open(*shared, fd);
    if (!workers->hand(fd, make_serve)) {
      shared->threads.fetch_sub(1);  // `make_serve` counted a thread that did not start
      // Dropped at the end of this block, which unregisters, closes and uncounts the connection
      // that no thread took.
      const OpenConnection failed(fd, shared);
    }
  }
  workers->stop();
  ::close(listener);
}

BrokerHandle::BrokerHandle(fs::path socket_path, std::optional<std::string> model_url, decide::BrokerContext context,
                           std::shared_ptr<Shared> shared)
    : socket_path_(std::move(socket_path)),
      model_url_(std::move(model_url)),
      context_(std::move(context)),
      shared_(std::move(shared)) {}

BrokerHandle::~BrokerHandle() { stop(); }

void BrokerHandle::stop() {
  // A handle that was moved from has no `shared_`, and a raised flag means an earlier call did the
  // work. The destructor can therefore call this in either case.
  if (!shared_ || shared_->stop.raise()) return;
  // Done early so that handlers waiting for the owner come free and do not use up the wait below.
  if (context_.approvals) context_.approvals->close();
  // Only the accept thread adds to `open`. Once it has ended the list can only shrink, so the loop
  // below misses no connection.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::unlink(socket_path_.c_str());
  std::unique_lock lock(shared_->mutex);
  // Reads end at once; a request being handled still gets its answer.
  for (int fd : shared_->open) ::shutdown(fd, SHUT_RD);
  // The wait releases the mutex, which finishing connections need to unregister. Both counts
  // matter, because a thread can outlive its last connection. After five seconds the wait ends
  // regardless, and threads still running keep what they use through their own references.
  shared_->idle.wait_for(lock, kStopWait,
                         [&] { return shared_->connections.load() == 0 && shared_->threads.load() == 0; });
}

bool BrokerHandle::update_busy() const {
  // An open connection counts even when no request is running on it.
  if (shared_ && shared_->connections.load() != 0) return true;
  return context_.approvals && !context_.approvals->pending().empty();
}

// Builds everything that needs no socket first, so a failure there leaves the file system
// untouched. Once the listener exists, each failing branch closes it, until the accept thread
// takes it over.
Result<std::unique_ptr<BrokerHandle>> start_with(vault::SharedVaultSlot slot, const fs::path& socket_path,
                                                 BrokerOptions options) {
  decide::BrokerContext context;
  context.approvals = std::make_shared<approvals::ApprovalQueue>();
  std::optional<std::string> model_url;
  // Read before the client is moved into the context two lines below.
  if (options.bouncer) model_url = options.bouncer->address();
  context.prompts = std::make_shared<prompts::PromptStore>(std::move(options.transcript_roots));
  context.bouncer = std::move(options.bouncer);
  context.question_timeout = options.question_timeout;
  context.run_timeout = options.run_timeout;
  context.tls = std::move(options.tls);
  context.model_gate = std::move(options.model_gate);
  context.vault = std::move(slot);
  auto table = operations::Operations::create();
  if (!table) return std::unexpected(Error{"other", table.error().message});

  if (auto ready = prepare_directory(socket_path); !ready) return std::unexpected(ready.error());
  // `bind` fails when the path already exists, so a socket file left by an earlier run has to go
  // first.
  if (auto clear = remove_stale_socket(socket_path); !clear) return std::unexpected(clear.error());
  const auto address = socket_address(socket_path);
  if (!address) return io_error("invalid_input", "the socket path is too long");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return errno_error("cannot make the broker socket");
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    auto error = errno_error("cannot bind the broker socket");
    ::close(listener);
    return error;
  }
  // The mode is set between `bind` and `listen`. Nobody can connect before `listen`, so the socket
  // never takes connections under a wider mode.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener, SOMAXCONN) != 0) {
    auto error = errno_error("cannot prepare the broker socket");
    ::close(listener);
    return error;
  }
  // The accept loop has to sleep in its stop-aware wait and not inside `accept`, where `stop`
  // would wait for it in vain.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto error = errno_error("cannot make the broker socket non-blocking");
    ::close(listener);
    return error;
  }
  auto shared = std::make_shared<Shared>();
  // Made before the thread starts: if that fails, dropping the handle runs `stop`, which removes
  // the socket file.
  auto handle = std::make_unique<BrokerHandle>(socket_path, std::move(model_url), context.clone(), shared);
  try {
    handle->set_accept_thread(NamedThread("tovrel-broker", [listener, context = std::move(context), shared,
                                                            table = std::move(*table),
                                                            line_deadline = options.line_deadline] {
      accept_loop(listener, context, shared, table, line_deadline);
    }));
  } catch (const std::system_error& error) {
    ::close(listener);
    return io_error("other", std::string("cannot start the accept thread: ") + error.what());
  }
  return handle;
}

namespace {

// The packs compile on a worker while the broker starts; the first decision waits for
// them. A faulty local pack leaves the built-in rules active; the broker starts all the same.
Result<std::unique_ptr<BrokerHandle>> start_with_packs(vault::SharedVaultSlot slot, const fs::path& socket_path,
                                                       const std::function<Result<BrokerOptions>()>& options) {
  NamedThread packs_thread = packs::activate_local_dir_in_background(packs::default_local_dir());
  // Called only after the worker has started, so the HTTPS set-up runs alongside the compiling of
  // the packs.
  auto made = options();
  if (!made) return std::unexpected(made.error());
  auto handle = start_with(std::move(slot), socket_path, std::move(*made));
  if (handle) (*handle)->set_packs_thread(std::move(packs_thread));
  return handle;
}

}  // namespace

Result<std::unique_ptr<BrokerHandle>> start(vault::SharedVaultSlot slot, const fs::path& socket_path) {
  return start_with_packs(std::move(slot), socket_path, []() -> Result<BrokerOptions> {
    auto options = BrokerOptions::platform();
    // Keeps the message but gives each failure the code `other`.
    if (!options) return std::unexpected(Error{"other", options.error().message});
    return options;
  });
}

Result<std::unique_ptr<BrokerHandle>> start_with_model_server(vault::SharedVaultSlot slot, const fs::path& socket_path,
                                                              std::shared_ptr<const bouncer::ModelGate> model_server) {
  // The lambda may capture by reference because `start_with_packs` calls it before returning.
  return start_with_packs(std::move(slot), socket_path, [&]() -> Result<BrokerOptions> {
    auto tls = platform_tls();
    if (!tls) return std::unexpected(tls.error());
    BrokerOptions options = BrokerOptions::with_tls(std::move(*tls));
    // Without a model server the broker gets neither bouncer nor gate, and the environment is not
    // asked for one. The client is taken before the next line moves the pointer away.
    if (model_server) options.bouncer = model_server->bouncer_client();
    options.model_gate = std::move(model_server);
    return options;
  });
}

}  // namespace tovrel::broker::server

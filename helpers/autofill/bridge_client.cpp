/*
 * Sends one encoded call to the app over a Unix socket and waits for the framed answer, the
 * deadline or a cancellation. The function that bridge_client returns makes a BridgeCall for each
 * request and hooks it to the caller's Cancel, which reaches the waiting call through a pipe that
 * poll watches beside the socket. Within a call the order is fixed: connect, prove the peer,
 * write, read. Cancel and BridgeCall each guard their shared state with a mutex of their own.
 */
#include "helpers/autofill/bridge_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "helpers/bridge_shared/bridge.hpp"

namespace tovrel::helpers::autofill {

void Cancel::fire() {
  // The callback is copied under the lock and run after it, so it may use this Cancel without a
  // deadlock. A forget that comes between the copy and the call no longer stops it.
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    call = on_fire_;
  }
  wake_.notify_all();
  if (call) call();
}

bool Cancel::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void Cancel::listen(std::function<void()> on_fire) {
  bool now = false;
  {
    // Testing fired_ and storing the callback under one lock leaves no gap: a fire on another
    // thread either finds the callback or makes this call run it.
    std::lock_guard lock(mutex_);
    if (fired_) now = true;
    else on_fire_ = std::move(on_fire);
  }
  if (now && on_fire) on_fire();
}

void Cancel::forget() {
  std::lock_guard lock(mutex_);
  on_fire_ = nullptr;
}

bool Cancel::sleep_for(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so an earlier fire returns false at once, and a
  // spurious wake-up does not end the sleep.
  return !wake_.wait_for(lock, time, [&] { return fired_; });
}

namespace {

std::unexpected<ProviderFailure> failed(std::string_view text) {
  return std::unexpected(ProviderFailure::failed_with(std::string(text)));
}

// One call in flight: the wake pipe that a cancellation writes to.
class BridgeCall {
 public:
  ~BridgeCall() { close_pipe(); }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Until run has made its pipe, the flag alone records the cancellation. After close_pipe the
    // -1 keeps a late one from writing to a closed descriptor.
    if (wake_writer_ >= 0) {
      const char one = 1;
      (void)!::write(wake_writer_, &one, 1);  // a full pipe already wakes the wait
    }
  }

  Provided<std::string> run(const std::string& bundle_path, const std::string& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return failed("AutoFill cannot wait for Tovrel.");
    {
      std::lock_guard lock(mutex_);
      reader_ = pipe_fds[0];
      wake_writer_ = pipe_fds[1];
      // A cancellation from before the pipe existed wrote no byte, so poll would miss it; the flag
      // is read here for that case. The destructor closes the pipe on this return.
      if (cancelled_) return failure(K::cancelled);
    }
    auto result = exchange(bundle_path, body);
    // exchange returns from many places with the socket still open; it is closed here for all of
    // them.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    close_pipe();
    return result;
  }

 private:
  void close_pipe() {
    std::lock_guard lock(mutex_);
    if (wake_writer_ >= 0) ::close(wake_writer_);
    if (reader_ >= 0) ::close(reader_);
    wake_writer_ = reader_ = -1;
  }

  Provided<std::string> exchange(const std::string& bundle_path, const std::string& body) {
    auto container = bridge::app_group_container();
    auto path = container ? bridge::bridge_socket_path(*container) : std::nullopt;
    if (!path) return failed("The app group of Tovrel is not available to AutoFill.");
    socket_ = bridge::connect_unix(*path);
    if (socket_ < 0) return failure(K::not_running);
    bridge::prepare_socket(socket_, 5);

    // Nothing is written before the listener is proven to be this app's own bridge.
    auto team = bridge::own_team();
    auto app = containing_app(bundle_path, bridge::kExtensionPathInApp);
    if (!team || !app) return failure(K::bridge_refused);
    if (!bridge::check_socket_peer(socket_, bridge::kBridgeIdentifier, *team, *app + std::string(bridge::kBridgePathInApp)))
      return failure(K::bridge_refused);

    auto frame = bridge::encode_frame(body, bridge::kMaxRequestBytes);
    if (!frame || !bridge::write_all(socket_, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size())))
      return failure(K::not_running);

    bridge::FrameReader reader(bridge::kMaxResponseBytes);
    const auto deadline = std::chrono::steady_clock::now() + bridge::kRequestTimeout + std::chrono::seconds(5);
    for (;;) {
      // Rounding up makes a remainder of 0.3 ms a wait of 1 ms, where rounding down would give 0
      // and a timeout too early. The deadline is set once, so an answer that trickles in does not
      // extend it.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failure(K::timeout);
      pollfd fds[2] = {{socket_, POLLIN, 0}, {reader_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return failed("AutoFill lost the connection to Tovrel.");
      }
      // Looked at before the socket, so a cancellation wins when both are ready.
      if (fds[1].revents != 0) return failure(K::cancelled);
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return failure(K::cancelled);
      }
      if (fds[0].revents == 0) continue;
      auto bytes = bridge::read_some(socket_, 262'144);
      if (!bytes || bytes->empty()) return failed("Tovrel closed the connection without an answer.");
      // append has three results: an error, an empty optional while the frame is incomplete, or
      // the whole body.
      auto got = reader.append(*bytes);
      if (!got) return failed("Tovrel sent an answer that AutoFill cannot read.");
      if (*got) return std::move(**got);
    }
  }

  std::mutex mutex_;
  bool cancelled_ = false;
  int wake_writer_ = -1;
  int reader_ = -1;
  int socket_ = -1;
};

}  // namespace

SendFunction bridge_client(std::string bundle_path) {
  return [bundle_path](const std::string& body, Cancel& cancel) -> Provided<std::string> {
    // Shared with the callback, because a fire that has already copied it may still call cancel
    // after run has returned.
    auto call = std::make_shared<BridgeCall>();
    cancel.listen([call] { call->cancel(); });
    auto result = call->run(bundle_path, body);
    cancel.forget();
    return result;
  };
}

}  // namespace tovrel::helpers::autofill

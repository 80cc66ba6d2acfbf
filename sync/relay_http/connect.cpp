/*
 * Turns a relay's address into a connected, time-limited and cancellable connection. open_tcp
 * hands the blocking name lookup and connect to a detached thread and waits on a shared channel,
 * so the caller can leave at the deadline or on a cancel. hold_socket then sets the socket's
 * timeouts and registers it with the cancel; connect_direct does this before the TLS handshake, so
 * that step is covered too. first_bytes reads the start of the answer, and its choice of error
 * decides whether the request may be sent again.
 */
#include "sync/relay_http/connect.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/thread.hpp"
#include "common/tls.hpp"

namespace tovrel::sync::relay_http {
namespace {

using namespace std::chrono_literals;

constexpr auto kWriteCap = 60s;
constexpr auto kReadCap = 30s;
constexpr auto kFirstReadCap = 60s;

// The one-shot channel between a connect thread and its caller.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<HttpResult<io::Socket>> result;
  // Read and set under the mutex: whichever side locks first decides whether the stream is handed
  // over or dropped.
  bool receiver_gone = false;
  // Atomic because the connect thread reads it between attempts without the mutex.
  std::atomic<bool> give_up{false};
};

// Takes copies and shared ownership of the channel, as it may outlive the open_tcp call that
// started it.
void connect_thread(std::shared_ptr<Channel> channel, DestinationUrl destination, Clock::time_point deadline) {
  set_thread_name("tovrel-relay-connect");
  HttpResult<io::Socket> result = std::unexpected(HttpError::Unreachable);
  if (const auto* lb = destination.loopback()) {
    result = connect_any({lb->addr}, deadline, channel->give_up);
  } else {
    const auto& https = *destination.https();
    auto addresses = io::resolve(https.host, https.port);
    if (addresses) result = connect_any(*addresses, deadline, channel->give_up);
  }
  std::lock_guard lock(channel->mutex);
  // A stream nobody waits for any more closes with `result`.
  if (channel->receiver_gone) return;
  channel->result = std::move(result);
  channel->ready.notify_one();
}

}  // namespace

HttpResult<io::Socket> connect_any(const std::vector<io::SocketAddr>& addresses, Clock::time_point deadline,
                                   const std::atomic<bool>& give_up) {
  for (const auto& address : addresses) {
    if (give_up.load(std::memory_order_acquire)) break;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // An attempt gets the smaller of the time left and 10 s: 25 s left gives 10 s, 3 s left gives
    // 3 s. A rest under a millisecond is cut to 0 by the cast and raised to 1 ms below.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, kConnectAttempt));
    if (auto socket = io::connect_tcp(address, std::max(limit, 1ms))) return std::move(*socket);
  }
  return std::unexpected(HttpError::Unreachable);
}

HttpResult<io::Socket> open_tcp(const DestinationUrl& destination, const Cancel* cancel, Clock::time_point deadline) {
  auto channel = std::make_shared<Channel>();
  try {
    std::thread(connect_thread, channel, destination, deadline).detach();
  } catch (const std::system_error&) {
    return std::unexpected(HttpError::Unreachable);
  }
  std::unique_lock lock(channel->mutex);
  // The result is looked at first, so a stream that has arrived is handed over even if a cancel or
  // the deadline came meanwhile. A cancel does not signal this condition variable, so the wait is
  // cut into 50 ms steps to notice it.
  for (;;) {
    if (channel->result) return std::move(*channel->result);
    if (cancel != nullptr && cancel->closed()) break;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    channel->ready.wait_for(lock, std::min<Clock::duration>(left, kWaitStep));
  }
  channel->receiver_gone = true;
  channel->give_up.store(true, std::memory_order_release);
  return std::unexpected(HttpError::Unreachable);
}

HttpResult<Held> hold_socket(const io::Socket& socket, const Request& request) {
  // Without a deadline the time left counts as 60 s, so the caps alone set the limits.
  Clock::duration left = kWriteCap;
  if (request.deadline) {
    left = *request.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(HttpError::Unreachable);
  }
  if (!socket.set_write_timeout(step_limit(left, kWriteCap)) || !socket.set_read_timeout(step_limit(left, kReadCap))) {
    return std::unexpected(HttpError::Unreachable);
  }
  if (!request.cancel) return Held();
  auto number = request.cancel->hold(socket);
  // A cancel that closed between the connect and this call refuses the socket, so the request ends
  // here.
  if (!number) return std::unexpected(HttpError::Unreachable);
  return Held(request.cancel.get(), *number);
}

const http::TlsClient* unpinned_tls() {
  // Built on first use, and a failure is remembered: later calls return null without trying again.
  static const std::optional<http::TlsClient> client = []() -> std::optional<http::TlsClient> {
    auto built = http::TlsClient::build();
    if (!built) return std::nullopt;
    return std::move(*built);
  }();
  return client ? &*client : nullptr;
}

HttpResult<std::pair<Conn, Held>> connect_direct(const RelayUrl& url, const Request& request,
                                                 const http::TlsClient* pinned, Clock::time_point deadline) {
  std::vector<const DestinationUrl*> candidates{&url.destination};
  for (const auto& a : url.alternatives) candidates.push_back(&a.destination);
  const Cancel* cancel = request.cancel.get();
  for (const auto* candidate : candidates) {
    if (cancel != nullptr && cancel->closed()) return std::unexpected(HttpError::Unreachable);
    auto socket = open_tcp(*candidate, cancel, deadline);
    // Only a failed TCP connect moves on to the next candidate; a failed hold or handshake below
    // ends the search. The candidates share one deadline, so a slow first one leaves less time for
    // the rest.
    if (!socket) continue;
    auto held = hold_socket(*socket, request);
    if (!held) return std::unexpected(held.error());
    const auto* https = candidate->https();
    if (https == nullptr) return std::pair{Conn(std::move(*socket)), std::move(*held)};
    const auto* client = pinned != nullptr ? pinned : unpinned_tls();
    if (client == nullptr || !tls::valid_server_name(https->host)) return std::unexpected(HttpError::Unreachable);
    auto stream = tls::Stream::connect(std::move(*socket), client->config(), https->host);
    if (!stream) {
      // A refused certificate is a matter of trust, not of the network: saying "unreachable"
      // would send the owner to look at cables while a pin is what is missing or changed.
      if (pinned != nullptr && http::is_pin_mismatch(stream.error())) return std::unexpected(HttpError::PinMismatch);
      if (pinned == nullptr && http::is_certificate_refused(stream.error())) return std::unexpected(HttpError::Untrusted);
      return std::unexpected(HttpError::Unreachable);
    }
    return std::pair{Conn(std::move(*stream)), std::move(*held)};
  }
  return std::unexpected(HttpError::Unreachable);
}

HttpResult<std::pair<Conn, Held>> connect_local(const io::SocketAddr& address, const Request& request,
                                                Clock::time_point deadline) {
  auto socket = open_tcp(DestinationUrl(http::Loopback{address.text(), address}), request.cancel.get(), deadline);
  if (!socket) return std::unexpected(socket.error());
  auto held = hold_socket(*socket, request);
  if (!held) return std::unexpected(held.error());
  return std::pair{Conn(std::move(*socket)), std::move(*held)};
}

HttpResult<SecretBytes> first_bytes(Conn& conn, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  // Interrupted stands for silence, Unreachable for a close or a failure. send_and_await repeats a
  // request only after Unreachable, so a timeout must not be reported as that.
  if (left <= Clock::duration::zero()) return std::unexpected(HttpError::Interrupted);
  if (!conn.set_read_timeout(step_limit(left, kFirstReadCap))) return std::unexpected(HttpError::Unreachable);
  std::array<std::uint8_t, 8'192> scratch{};
  auto n = conn.read(scratch);
  HttpResult<SecretBytes> result = std::unexpected(HttpError::Unreachable);
  if (!n) {
    auto kind = n.error().kind;
    if (kind == io::IoKind::would_block || kind == io::IoKind::timed_out) result = std::unexpected(HttpError::Interrupted);
  } else if (*n > 0) {
    auto bytes = SecretBytes::with_capacity(65'536);
    bytes.append(std::span<const std::uint8_t>(scratch).first(*n));
    result = std::move(bytes);
  }
  // The paths after the read all pass here, so the copy on the stack is wiped whatever the
  // outcome.
  wipe(scratch.data(), scratch.size());
  return result;
}

}  // namespace tovrel::sync::relay_http

/*
 * Holds a websocket link to Tovrel Connect for as long as the tunnel runs and, when ACME options
 * are set, keeps a public certificate for the node's name. `Tunnel::start` gives `Loop` and
 * `Renewal` a thread each; both work on one `Shared`, through which the handle reads the status
 * and stops them. A pass of the loop registers if needed, connects, serves frames until the link
 * ends, then waits. The renewal acts while the state is online and a picker exists. A stop sets
 * the flag first and then cuts whichever connection is published, an order the loop relies on.
 */
#include "node/tunnel_link/service.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include <openssl/crypto.h>

#include "common/random.hpp"
#include "common/thread.hpp"
#include "node/acme/keys.hpp"
#include "node/certs/cert_picker.hpp"
#include "node/certs/public_cert.hpp"
#include "node/tunnel_link/link.hpp"

namespace tovrel::node::tunnel {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using public_cert::CertPicker;

// What the two workers and the handle have in common. Each mutex guards the field declared after
// it. The workers hold this by `shared_ptr`, because one that `stop` had to detach goes on using
// it after the handle is gone.
struct Shared {
  // Goes from false to true once and is not reset. It has its own pointer because the link's
  // `Serving` and the certificate order receive it without the rest of `Shared`.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<acme::Challenges> challenges = std::make_shared<acme::Challenges>();

  mutable std::mutex status_mutex;
  TunnelStatus status;
  mutable std::mutex link_mutex;
  // Set while `serve_link` runs, null otherwise.
  std::shared_ptr<Link> link;
  std::mutex closer_mutex;
  // Set while a connection is being opened, when there is no `link` yet that a stop could close.
  std::function<void()> closer;
  mutable std::mutex picker_mutex;
  // Null until a public name is known.
  std::shared_ptr<CertPicker> picker;

  void set_state(TunnelState state) {
    std::lock_guard lock(status_mutex);
    status.state = std::move(state);
  }
  void set_cert(CertState cert) {
    std::lock_guard lock(status_mutex);
    status.cert = std::move(cert);
  }
  // Hands out a copy of the pointer, so the caller's picker stays alive when `install_picker` puts
  // another in its place.
  std::shared_ptr<CertPicker> current_picker() const {
    std::lock_guard lock(picker_mutex);
    return picker;
  }
  bool stopping() const { return stop->load(); }
};

namespace {

constexpr auto kSlice = SystemClock::kSlice;

CertState problem(std::string text) { return {CertState::Kind::Problem, 0, std::move(text)}; }
TunnelState failed(std::string reason) { return {TunnelState::Kind::Failed, std::move(reason)}; }

// Borrows the text's memory; the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An open connection to the service: a reader, a writer and a closer that cuts the
// connection in both directions from any thread.
struct ServiceSocket {
  // `reader` and `writer` point to one and the same `ws::ClientStream`.
  std::shared_ptr<ws::Readable> reader;
  std::shared_ptr<ws::Writable> writer;
  std::function<void()> closer;
};

// The copies of the returned function share one socket handle, which lives until the last copy is
// gone.
std::function<void()> closer_of(io::Socket handle) {
  auto shared = std::make_shared<io::Socket>(std::move(handle));
  return [shared] { shared->shutdown_both(); };
}

// Zero or negative once the deadline has passed. Less than a whole millisecond is cut to 0, so
// callers that test for `<= 0ms` treat it as passed.
std::chrono::milliseconds left_until(Steady::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
}

// Tries the addresses in order under one common deadline: with 10 s left and a first address that
// fails after 4 s, the second gets 6 s. The failure returned is that of the last attempt, or "no
// address" when none was made.
std::expected<io::Socket, Failure> tcp_to(const std::vector<io::SocketAddr>& addresses, Steady::time_point deadline) {
  Failure failure = Failure::offline("no address");
  for (const auto& address : addresses) {
    const auto left = left_until(deadline);
    if (left <= 0ms) break;
    auto socket = io::connect_tcp(address, left);
    if (socket) {
      (void)socket->set_no_delay();
      return std::move(*socket);
    }
    failure = Failure::offline(socket.error().detail);
  }
  return std::unexpected(std::move(failure));
}

// The TLS handshake within the deadline: the socket's timeouts are the time left.
std::expected<ServiceSocket, Failure> open_tls(const http::Https& https, const http::TlsClient& tls,
                                               Steady::time_point deadline) {
  // The deadline is a fixed point in time, so what the lookup and the connect use up is missing
  // from the handshake.
  auto addresses = io::resolve(https.host, https.port);
  if (!addresses) return std::unexpected(Failure::offline(addresses.error().detail));
  auto socket = tcp_to(*addresses, deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const auto left = left_until(deadline);
  if (left <= 0ms) return std::unexpected(Failure::offline("the TLS handshake timed out"));
  (void)socket->set_read_timeout(left);
  (void)socket->set_write_timeout(left);
  // `left` was measured for the handshake alone, so both timeouts are set anew afterwards;
  // otherwise a short remainder would govern the whole life of the link.
  auto stream = tls::Stream::connect(std::move(*socket), tls.config(), https.host);
  if (!stream) return std::unexpected(Failure::offline(stream.error().detail));
  (void)stream->socket().set_read_timeout(0us);
  (void)stream->socket().set_write_timeout(kWriteTimeout);
  // Taken before the stream moves into the shared connection, since the closer works on a handle
  // of its own while other threads read and write.
  auto handle = stream->socket().duplicate();
  if (!handle) return std::unexpected(Failure::offline(handle.error().detail));
  auto connection = std::make_shared<ws::ClientStream>(std::move(*stream));
  return ServiceSocket{connection, connection, closer_of(std::move(*handle))};
}

std::expected<ServiceSocket, Failure> open_socket(const http::DestinationUrl& destination, const http::TlsClient& tls,
                                                  Steady::time_point deadline) {
  // A destination is either https or a loopback address. The second path dereferences `loopback()`
  // without a test, and speaks plain TCP.
  if (const auto* https = destination.https()) return open_tls(*https, tls, deadline);
  auto socket = tcp_to({destination.loopback()->addr}, deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));
  (void)socket->set_read_timeout(0us);
  (void)socket->set_write_timeout(kWriteTimeout);
  auto handle = socket->duplicate();
  if (!handle) return std::unexpected(Failure::offline(handle.error().detail));
  auto connection = std::make_shared<ws::ClientStream>(std::move(*socket));
  return ServiceSocket{connection, connection, closer_of(std::move(*handle))};
}

// The upgrade answer as the cycle's failure.
Failure refused_upgrade(const ws::HandshakeError& error) {
  switch (error.kind) {
    case ws::HandshakeError::Kind::Io: return Failure::offline(error.io.detail);
    case ws::HandshakeError::Kind::Protocol: return Failure::offline(error.message);
    case ws::HandshakeError::Kind::Refused: break;
  }
  // A refusal keeps its status and code unless it has a kind of its own. A 403 with
  // "account_limit" leaves here as `TunnelRefused`, and `Loop::handle` recognises it as a limit by
  // both values.
  const std::string code = refusal_code(error.body);
  // `with_token` may react to this kind by signing in again and repeating the step.
  if (error.status == 401) return {Failure::Kind::SignInRefused, {}, 0};
  if (error.status == 403 && code == "account_required") return {Failure::Kind::NoAccount, {}, 0};
  if (error.status == 404) return {Failure::Kind::UnknownNode, {}, 0};
  return Failure::refused(code, error.status);
}

// Cuts the connection being opened when the deadline passes before the upgrade is done.
class HandshakeWatchdog {
 public:
  // The upgrade blocks this connection's thread, so another thread has to watch the time. It looks
  // every `kSlice`, so the cut comes about 25 ms after the deadline at the latest, apart from
  // scheduling delays.
  HandshakeWatchdog(std::function<void()> closer, Steady::time_point deadline)
      : thread_([this, closer = std::move(closer), deadline] {
          set_thread_name("tovrel-tunnel-handshake");
          while (!done_.load()) {
            if (Steady::now() >= deadline) {
              closer();
              return;
            }
            std::this_thread::sleep_for(kSlice);
          }
        }) {}
  // The thread holds `this`, so the object must stay where it was built.
  HandshakeWatchdog(const HandshakeWatchdog&) = delete;
  HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;
  // Waits for the thread, up to about one slice, so that the closer cannot be called after the
  // watchdog is gone.
  ~HandshakeWatchdog() {
    done_.store(true);
    thread_.join();
  }

 private:
  // Must stay before `thread_`: members are built in order, and the thread reads the flag as soon
  // as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct LinkEnded {
  std::chrono::milliseconds lasted{0};
  // Empty when reading ended on an error or an unacceptable message instead of the service's
  // close.
  std::optional<std::uint16_t> close_code;
};
using Outcome = std::variant<LinkEnded, Failure>;

// The fields that change during the run, such as `registered` and `backoff`, are written by the
// loop's own thread, so they need no lock; what other threads need goes through `shared`.
struct Loop {
  std::shared_ptr<Shared> shared;
  ConnectSetup setup;
  std::filesystem::path node_dir;
  std::string node_name;
  std::shared_ptr<const net::certificate::NodeCertificate> certificate;
  std::optional<io::SocketAddr> device_upstream;
  std::optional<io::SocketAddr> public_upstream;
  // True from the start when the node file fits the current pin. `handle` clears it when the
  // service does not know the node, and the next cycle registers again.
  bool registered = false;
  std::shared_ptr<const net::sealed_key::SealKey> seal_key;

  std::string pin_text;
  std::string host_header;
  // The base of the next wait, carried from one outcome to the next.
  std::chrono::milliseconds backoff = kFirstBackoff;

  void run();
  std::optional<Outcome> cycle(const http::DestinationUrl& destination, const http::TlsClient& tls);
  // `out` is filled only when the upgrade succeeded; on every failure path the connection is
  // already cut or was not opened.
  std::expected<void, Failure> connection_step(const SecretText& token, const http::DestinationUrl& destination,
                                               const http::TlsClient& tls, Steady::time_point deadline,
                                               std::optional<ServiceSocket>& out);
  LinkEnded serve_link(ServiceSocket socket, std::shared_ptr<const CertPicker> picker);
  // The wait after an outcome; false when the stop ended it.
  bool handle(const Outcome& outcome);
};

// Builds the picker for a name, gives it the kept certificate if that fits, and publishes both
// status and picker. When no picker can be made nothing is published, and a `cycle` that finds no
// earlier picker reports "no public name".
void install_picker(Shared& shared, const std::filesystem::path& node_dir,
                    const net::certificate::NodeCertificate& certificate, const std::string& public_name,
                    const net::sealed_key::SealKey& seal_key) {
  auto picker = CertPicker::make(certificate, public_name);
  if (!picker) return;
  auto stored = public_cert::load_public(node_dir, seal_key);
  // Stays as it is when the read succeeds but finds no kept certificate.
  CertState cert = problem("Tovrel has not asked for it yet");
  if (!stored) {
    cert = problem("the kept certificate cannot be read: " + stored.error().detail);
  } else if (*stored) {
    const auto& chain = (*stored)->chain;
    // An empty chain gives no end date, which also keeps the condition below from reaching
    // `chain.front()`.
    const auto end = chain.empty() ? std::nullopt : acme::not_after(chain.front());
    // An expired certificate is installed all the same; the renewal loop replaces it.
    if (end && acme::covers(chain.front(), public_name) &&
        (*picker)->install_public(chain, (*stored)->key_der.bytes())) {
      cert = {CertState::Kind::Valid, *end, {}};
    } else {
      cert = problem("the kept certificate is not for this name");
    }
  }
  {
    std::lock_guard lock(shared.status_mutex);
    shared.status.cert = std::move(cert);
    shared.status.public_name = public_name;
    shared.status.mcp_url = "https://" + public_name + "/mcp";
  }
  std::lock_guard lock(shared.picker_mutex);
  shared.picker = std::move(*picker);
}

// An address that cannot be parsed or a TLS client that cannot be built ends the thread for good,
// with the reason left in the state. Every later failure goes through `handle` and is tried again.
void Loop::run() {
  set_thread_name("tovrel-tunnel");
  auto destination = http::parse_destination(setup.auth->origin());
  if (!destination) {
    shared->set_state(failed("the Connect address is not valid"));
    return;
  }
  std::shared_ptr<const http::TlsClient> tls = setup.tls;
  if (!tls) {
    auto built = http::TlsClient::build();
    if (!built) {
      shared->set_state(failed("TLS is not available: " + built.error().detail));
      return;
    }
    tls = std::make_shared<const http::TlsClient>(std::move(*built));
  }
  // Set before the first cycle, because the registration sends the pin and the upgrade sends the
  // host.
  host_header = destination->host_header();
  pin_text = certificate->pin.text();
  for (;;) {
    if (shared->stopping()) return;
    auto outcome = cycle(*destination, *tls);
    if (!outcome || !handle(*outcome)) return;
  }
}

std::optional<Outcome> Loop::cycle(const http::DestinationUrl& destination, const http::TlsClient& tls) {
  if (!registered) {
    auto answer = register_now(*setup.auth, node_dir, node_name, pin_text, setup.zone);
    if (!answer) return Outcome(std::move(answer.error()));
    registered = true;
    // The picker is replaced only when the name changed. A new registration under the same name
    // keeps the picker and the certificate installed on it.
    auto installed = shared->current_picker();
    if (!installed || installed->public_name() != answer->public_name) {
      install_picker(*shared, node_dir, *certificate, answer->public_name, *seal_key);
    }
  }
  std::shared_ptr<const CertPicker> picker = shared->current_picker();
  if (!picker) return Outcome(Failure::offline("no public name"));
  {
    std::lock_guard lock(shared->status_mutex);
    // Counts passes that get as far as connecting; a failed registration has returned before this.
    ++shared->status.attempts;
  }
  // Set once outside the step, so a repeat of the step after a new sign-in shares the same
  // deadline and does not start a fresh one.
  const auto deadline = Steady::now() + kConnectDeadline;
  std::optional<ServiceSocket> socket;
  auto stepped = setup.auth->with_token([&](const SecretText& token) {
    return connection_step(token, destination, tls, deadline, socket);
  });
  if (!stepped) return Outcome(std::move(stepped.error()));
  if (!socket) return Outcome(Failure::offline("no socket"));
  return Outcome(serve_link(std::move(*socket), std::move(picker)));
}

// Opens the connection and upgrades it, with the closer published so that `stop` can cut a
// connection still in its handshake.
std::expected<void, Failure> Loop::connection_step(const SecretText& token, const http::DestinationUrl& destination,
                                                   const http::TlsClient& tls, Steady::time_point deadline,
                                                   std::optional<ServiceSocket>& out) {
  auto opened = open_socket(destination, tls, deadline);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ServiceSocket socket = std::move(*opened);
  {
    // Published before the flag is read: either the stop finds this closer or we see the flag.
    std::lock_guard lock(shared->closer_mutex);
    shared->closer = socket.closer;
    if (shared->stopping()) socket.closer();
  }
  // A function of its own so that the watchdog is destroyed, and its thread joined, before the
  // result is acted on and the closer withdrawn.
  auto result = [&]() -> std::expected<void, Failure> {
    std::expected<void, ws::HandshakeError> finished;
    // Starting the watchdog's thread can throw; that becomes an ordinary failure which the loop
    // tries again.
    try {
      HandshakeWatchdog watchdog(socket.closer, deadline);
      finished = ws::client::upgrade(*socket.reader, *socket.writer, host_header, kTunnelPath, token.view());
    } catch (const std::system_error& error) {
      return std::unexpected(Failure::offline(error.what()));
    }
    if (!finished) return std::unexpected(refused_upgrade(finished.error()));
    return {};
  }();
  if (result) {
    out = std::move(socket);
  } else {
    socket.closer();
  }
  // After this `stop` has no closer to call until `serve_link` publishes the link. A stop that
  // falls in between finds neither, which is why `serve_link` reads the flag again.
  std::lock_guard lock(shared->closer_mutex);
  shared->closer = nullptr;
  return result;
}

// The most one read of the link brings: the streams given data by one read are woken once
// for all of it, so a larger read wakes each stream thread less often per byte (the link's
// one reader serves every stream).
constexpr std::size_t kLinkReadChunk = 262'144;

// Reads the link until it ends; every frame goes to the stream table.
std::optional<std::uint16_t> read_link(ws::Readable& reader, const std::shared_ptr<Link>& link,
                                       const std::shared_ptr<const Serving>& serving, StreamThreads& threads,
                                       const Clock& clock, std::chrono::milliseconds started) {
  ws::Reader messages(reader, ws::kNodeMessageLimit, false, kLinkReadChunk);
  PendingWakes wakes;
  for (;;) {
    // Has to come before the read, which can block: streams would otherwise wait on data already
    // handed to them. When one read brings three frames, `apply` runs three times and the streams
    // are woken once.
    if (!messages.holds_frame()) wakes.wake();
    auto message = messages.read_message();
    if (!message) {
      // The close codes are those of RFC 6455: 1002 protocol error, 1003 unsupported data, 1007
      // invalid payload, 1009 too big. After an I/O error no close is asked for here.
      switch (message.error().kind) {
        case ws::ReadError::Kind::Io: break;
        case ws::ReadError::Kind::Protocol:
          link->close(message.error().message == "close reason is not UTF-8" ? 1007 : 1002);
          break;
        case ws::ReadError::Kind::TooLarge: link->close(1009); break;
      }
      return std::nullopt;
    }
    // Kept in milliseconds since `started`, the same base that `ping_link` subtracts from. Every
    // message counts as a sign of life, a pong as much as data.
    link->last_received_ms.store(std::max<std::int64_t>((clock.now() - started).count(), 0));
    switch (message->kind) {
      case ws::Message::Kind::Binary:
        // The decoded frame is used only as a check; `apply` takes over the raw bytes.
        if (!std::holds_alternative<frame::Frame>(frame::decode(message->bytes.bytes()))) {
          link->close(1002);
          return std::nullopt;
        }
        apply(link, serving, threads, std::move(message->bytes), &wakes);
        break;
      case ws::Message::Kind::Text: link->close(1003); return std::nullopt;
      case ws::Message::Kind::Ping: (void)link->send_control(ws::Opcode::Pong, message->bytes.bytes()); break;
      case ws::Message::Kind::Pong: break;
      // The service's own code is passed on, because `handle` chooses the wait by it.
      case ws::Message::Kind::Close: link->close(1000); return message->close_code;
    }
  }
}

// Pings the link every interval and cuts it, without a close frame, once nothing has
// arrived for the silence limit.
void ping_link(const std::shared_ptr<Link>& link, std::function<void()> closer, const Clock& clock,
               std::chrono::milliseconds started, std::chrono::milliseconds every, std::chrono::milliseconds limit,
               const std::atomic<bool>& stop) {
  auto due = clock.now() + every;
  while (!link->closed() && !stop.load()) {
    const auto now = clock.now();
    // With `started` at 1,000 ms, a last message at 4,000 and the clock at 11,000, the silence is
    // 10,000 - 4,000 = 6,000 ms. The reader may store a newer time after `now` was taken, hence
    // the floor of 0.
    const auto silence = std::max<std::int64_t>((now - started).count() - link->last_received_ms.load(), 0);
    if (std::chrono::milliseconds(silence) >= limit) {
      // Cut first, so that the link's close sends nothing.
      closer();
      link->close(1000);
      return;
    }
    if (now >= due) {
      // Counted from now and not from the missed time, so a thread that wakes late sends one ping,
      // not several in a row.
      due = now + every;
      if (!link->send_control(ws::Opcode::Ping, bytes_of(kPingPayload))) return;
    }
    std::this_thread::sleep_for(kSlice);
  }
}

// Serves one upgraded connection from publishing the link to withdrawing it, and returns once the
// reader has ended and the pinger is joined.
LinkEnded Loop::serve_link(ServiceSocket socket, std::shared_ptr<const CertPicker> picker) {
  // One reading is the base for `connected_since`, the silence check and `lasted`.
  const auto started = setup.clock->now();
  auto link = std::make_shared<Link>(*socket.writer, socket.closer);
  {
    std::lock_guard lock(shared->link_mutex);
    shared->link = link;
  }
  // Read after the link is published. Either `stop` finds the link and closes it, or its flag was
  // set earlier and is seen here; reading the flag first would leave a gap between the two.
  if (shared->stopping()) {
    link->close(1000);
    std::lock_guard lock(shared->link_mutex);
    shared->link = nullptr;
    return {};
  }
  {
    std::lock_guard lock(shared->status_mutex);
    shared->status.state = {TunnelState::Kind::Online, {}};
    ++shared->status.connections;
    shared->status.connected_since = started;
  }
  // Fixed for this link. The picker is the object that `Renewal` installs new certificates on, so
  // a renewal works on the picker this link already holds.
  auto serving = std::make_shared<const Serving>(
      Serving{setup.limits, device_upstream, public_upstream, std::move(picker), shared->challenges, shared->stop});
  std::optional<std::thread> pinger;
  try {
    // Captures `socket` and `this` by reference, so the thread must be joined before this function
    // returns.
    pinger.emplace([&, link] {
      set_thread_name("tovrel-tunnel-ping");
      ping_link(link, socket.closer, *setup.clock, started, setup.ping_every, setup.ping_timeout, *shared->stop);
    });
  } catch (const std::system_error&) {
    // The link runs without pings and without the silence check.
  }
  std::optional<std::uint16_t> code;
  {
    // The block ends the life of `threads` before the pinger is joined. The socket is cut and the
    // link closed and drained while `threads` still exists.
    StreamThreads threads;
    code = read_link(*socket.reader, link, serving, threads, *setup.clock, started);
    socket.closer();
    link->close(1000);
    link->drain();
  }
  // Returns soon, since `ping_link` leaves its loop once the link is closed.
  if (pinger) pinger->join();
  {
    std::lock_guard lock(shared->link_mutex);
    shared->link = nullptr;
  }
  return {std::max(setup.clock->now() - started, 0ms), code};
}

// Turns an outcome into the visible state and the wait before the next cycle. By default it waits
// by the current `backoff` and doubles it for the next time: from 2 s this wait is based on 2 s
// and the next on 4 s, up to `kMostBackoff`.
bool Loop::handle(const Outcome& outcome) {
  if (shared->stopping()) return false;
  std::chrono::milliseconds wait = backoff;
  const auto doubled = std::min(backoff * 2, std::chrono::milliseconds(kMostBackoff));
  if (const auto* ended = std::get_if<LinkEnded>(&outcome)) {
    // The account's limit and the replaced connection get fixed waits and leave `backoff`
    // untouched.
    if (ended->close_code == 4002) {
      shared->set_state(failed("a tunnel limit of the account is reached"));
      wait = kLimitWait;
    } else if (ended->close_code == 4005) {
      shared->set_state(failed("another Tovrel of this computer connected to Tovrel Connect"));
      wait = kReplacedWait;
    } else {
      shared->set_state(failed("the connection to Tovrel Connect ended"));
      // A link that lasted long enough shows that the service can be reached, so the waits start
      // low again: 1 s now and 2 s after that.
      if (std::chrono::duration_cast<std::chrono::seconds>(ended->lasted) >= kLongLink) {
        wait = 1s;
        backoff = 2s;
      } else {
        backoff = doubled;
      }
    }
  } else {
    const auto& failure = std::get<Failure>(outcome);
    // Status and code must both fit; a 429 with another code takes the ordinary doubling wait.
    const bool limit = failure.kind == Failure::Kind::TunnelRefused &&
                       ((failure.status == 403 && failure.text == "account_limit") ||
                        (failure.status == 429 && failure.text == "tunnel_limit"));
    if (failure.kind == Failure::Kind::NoAccount) {
      shared->set_state({TunnelState::Kind::NeedsAccount, {}});
      wait = kLimitWait;
    } else if (limit) {
      shared->set_state(failed(failure.message()));
      wait = kLimitWait;
    } else {
      shared->set_state(failed(failure.message()));
      // The next cycle registers before it connects.
      if (failure.kind == Failure::Kind::UnknownNode) registered = false;
      backoff = doubled;
    }
  }
  // False means that the stop ended the wait, and `run` returns.
  return setup.clock->wait(jitter(wait), *shared->stop);
}

// Keeps a public certificate for the public name while a link is up.
struct Renewal {
  std::shared_ptr<Shared> shared;
  acme::AcmeOptions options;
  std::filesystem::path node_dir;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const net::sealed_key::SealKey> seal_key;
  // Failed attempts in a row; set back to 0 when a certificate is both installed and stored.
  std::uint32_t failures = 0;
  // A certificate that was issued but could not be installed or stored. It is tried again before a
  // new one is ordered.
  std::optional<acme::Issued> pending;

  bool wait(std::chrono::milliseconds duration) { return clock->wait(duration, *shared->stop); }

  // The wait after a failed attempt: doubling from `retry_after`, at most `recheck_every`.
  bool wait_after_failure() {
    ++failures;
    // With 10 minutes for `retry_after` and 60 for `recheck_every`, the waits are 10, 20, 40 and
    // then 60 minutes.
    const std::uint32_t power = failures - 1;
    const auto recheck = std::chrono::milliseconds(options.recheck_every);
    auto wait_for = recheck;
    // Keeps the shift small. From the 33rd failure on, the wait is simply `recheck_every`.
    if (power < 32) {
      const auto factor = std::uint64_t{1} << power;
      const auto base = static_cast<std::uint64_t>(std::chrono::milliseconds(options.retry_after).count());
      // Compares by division, so the product below is formed only when it fits within `recheck`.
      // In the example 60 / 10 is 6: the factor 4 passes, and 8 leaves the full recheck time.
      if (base == 0 || factor <= static_cast<std::uint64_t>(recheck.count()) / base) {
        wait_for = std::min(recheck, std::chrono::milliseconds(base * factor));
      }
    }
    return wait(wait_for);
  }

  // Installs `issued` on the picker and stores it; false when the loop should wait.
  bool install(CertPicker& picker, acme::Issued issued) {
    auto accepted = picker.install_public(issued.certificates, issued.key_der.bytes());
    if (!accepted) {
      shared->set_cert(problem("the certificate cannot be used: " + accepted.error().detail));
      pending = std::move(issued);
      return false;
    }
    auto stored = public_cert::store_public(node_dir, issued.chain_pem, issued.key_der.bytes(), *seal_key);
    // Valid even when storing failed, because the picker has already accepted the certificate.
    shared->set_cert({CertState::Kind::Valid, issued.not_after, {}});
    if (!stored) {
      pending = std::move(issued);  // a later pass installs and stores it again
      return false;
    }
    pending.reset();
    failures = 0;
    return true;
  }

  // Each pass takes one of four ways: wait for a link, retry the pending certificate, wait because
  // the current one lasts long enough, or order a new one.
  void run() {
    set_thread_name("tovrel-tunnel-acme");
    while (!shared->stopping()) {
      bool online = false;
      std::optional<std::uint64_t> valid_until;
      {
        std::lock_guard lock(shared->status_mutex);
        online = shared->status.state.kind == TunnelState::Kind::Online;
        if (shared->status.cert.kind == CertState::Kind::Valid) valid_until = shared->status.cert.not_after;
      }
      auto picker = shared->current_picker();
      if (!online || !picker) {
        if (!wait(kOfflinePoll)) return;
        continue;
      }
      const std::string name = picker->public_name();
      const std::uint64_t now = options.clock();
      // Must come before the check of the end date. After a failed store the state is already
      // `Valid`, so that check would just wait and the certificate would not be stored again.
      if (pending && pending->not_after > now && !pending->certificates.empty() &&
          acme::covers(pending->certificates.front(), name)) {
        // Taken out first, because `install` fills `pending` again when it fails.
        auto issued = std::move(*pending);
        pending.reset();
        if (!install(*picker, std::move(issued)) && !wait_after_failure()) return;
        continue;
      }
      const auto renew_before = static_cast<std::uint64_t>(options.renew_before.count());
      // With an end at 1,000 and `renew_before` at 500, 600 are left at 400 and the loop waits; at
      // 500 exactly 500 are left and it renews. An end already past counts as 0, since the
      // unsigned difference would wrap to a huge number.
      if (valid_until && (*valid_until > now ? *valid_until - now : 0) > renew_before) {
        if (!wait(options.recheck_every)) return;
        continue;
      }
      // What is left here has expired, is empty or is for another name.
      pending.reset();
      shared->set_cert({CertState::Kind::Requesting, 0, {}});
      auto issued = acme::obtain_inner(options, node_dir, *seal_key, name, shared->challenges, shared->stop);
      // Cleared after success and failure alike, so no answers of a finished order remain for the
      // link's streams.
      shared->challenges->clear();
      if (!issued) {
        shared->set_cert(problem(issued.error().message()));
        if (!wait_after_failure()) return;
        continue;
      }
      if (!install(*picker, std::move(*issued)) && !wait_after_failure()) return;
    }
  }
};

// Pairs the thread with a flag for its end, since `std::thread` has no join with a time limit;
// `stop` polls the flag during its grace. The error of a thread that cannot be started passes to
// the caller.
TunnelHandle::Worker start_worker(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done]() mutable {
    body();
    body = nullptr;  // what the work owned goes before the thread counts as done
    // A worker that `stop` lets go after its grace may still end as the program exits:
    // its OpenSSL state goes before it counts as done, not at thread exit.
    OPENSSL_thread_stop();
    done->store(true);
  });
  return {std::move(thread), std::move(done)};
}

}  // namespace

// The zone and the ACME options are read here once; a tunnel made from this setup does not see
// later changes of the environment.
ConnectSetup ConnectSetup::make(std::shared_ptr<TunnelAuth> auth) {
  ConnectSetup setup;
  setup.zone = configured_zone();
  setup.acme = acme::AcmeOptions::configured();
  setup.auth = std::move(auth);
  setup.clock = std::make_shared<const SystemClock>();
  return setup;
}

// Returns as soon as the workers run, without waiting for a connection. Only a thread that cannot
// be started is an error here; refusals and network failures appear in the status.
std::expected<TunnelHandle, std::string> Tunnel::start(Tunnel tunnel) {
  auto shared = std::make_shared<Shared>();
  auto certificate = std::make_shared<const net::certificate::NodeCertificate>(std::move(tunnel.node_certificate));
  const std::string pin_text = certificate->pin.text();
  const auto file = load_node_file(tunnel.node_dir, tunnel.setup.auth->origin(), tunnel.setup.zone);
  // A file kept under another pin does not count, and the loop then registers anew.
  const bool registered = file && file->pin == pin_text;
  // Done before any worker starts, so the first status already carries the public name and the
  // kept certificate.
  if (registered) install_picker(*shared, tunnel.node_dir, *certificate, file->public_name, *tunnel.seal_key);

  // Exists before the workers, so an early return below runs its destructor, and with it `stop`.
  TunnelHandle handle(shared, tunnel.setup.auth);
  auto loop = std::make_shared<Loop>();
  loop->shared = shared;
  loop->setup = tunnel.setup;
  loop->node_dir = tunnel.node_dir;
  loop->node_name = std::move(tunnel.node_name);
  loop->certificate = certificate;
  loop->device_upstream = tunnel.device_upstream;
  loop->public_upstream = tunnel.public_upstream;
  loop->registered = registered;
  loop->seal_key = tunnel.seal_key;
  try {
    // The worker owns its `Loop` through the captured pointer, so it can outlive the handle.
    handle.loop_ = start_worker([loop] { loop->run(); });
    if (tunnel.setup.acme) {
      auto renewal = std::make_shared<Renewal>();
      renewal->shared = shared;
      renewal->options = *tunnel.setup.acme;
      renewal->node_dir = tunnel.node_dir;
      renewal->clock = tunnel.setup.clock;
      renewal->seal_key = tunnel.seal_key;
      handle.renewal_ = start_worker([renewal] { renewal->run(); });
    }
  } catch (const std::system_error& error) {
    // The loop thread, if it started, sees the stop and ends without a handle.
    shared->stop->store(true);
    // Detached and reset here, so that the `stop` in the handle's destructor does not spend its
    // grace on this thread.
    if (handle.loop_) {
      handle.loop_->thread.detach();
      handle.loop_.reset();
    }
    return std::unexpected(std::string(error.what()));
  }
  return handle;
}

// A handle that was moved from has no `shared_` and nothing to stop.
TunnelHandle::~TunnelHandle() {
  if (shared_) stop();
}

TunnelStatus TunnelHandle::status() const {
  TunnelStatus copy;
  {
    std::lock_guard lock(shared_->status_mutex);
    copy = shared_->status;
  }
  // `link_mutex` is taken before the table's lock; code that needs both must keep this order. The
  // status lock is already released.
  std::lock_guard lock(shared_->link_mutex);
  if (shared_->link) {
    std::lock_guard table(shared_->link->table_lock());
    copy.streams = shared_->link->table().size();
  } else {
    copy.streams = 0;
  }
  return copy;
}

// May be called again, as the destructor does after an explicit stop: the closer, the link and the
// workers are each taken out the first time.
void TunnelHandle::stop() {
  // First of all, because a connection or link published after the checks below is then cut by the
  // loop itself, which reads the flag right after publishing.
  shared_->stop->store(true);
  {
    std::lock_guard lock(shared_->closer_mutex);
    if (auto closer = std::exchange(shared_->closer, nullptr)) closer();
  }
  {
    std::lock_guard lock(shared_->link_mutex);
    if (auto link = std::exchange(shared_->link, nullptr)) {
      link->close(1000);
      link->drain();
    }
  }
  // One limit for both workers together. If the loop uses it up, the renewal is looked at once and
  // detached unless it is done.
  const auto grace = Steady::now() + kStopGrace;
  for (auto* worker : {&loop_, &renewal_}) {
    if (!*worker) continue;
    while (!(*worker)->done->load() && Steady::now() < grace) std::this_thread::sleep_for(kSlice);
    if ((*worker)->done->load()) {
      (*worker)->thread.join();
    } else {
      (*worker)->thread.detach();  // it ends by itself once it sees the stop
    }
    worker->reset();
  }
  shared_->challenges->clear();
  auth_->sign_out();
  // Set last, when a joined worker can no longer write another state over it.
  shared_->set_state({TunnelState::Kind::Off, {}});
}

// Picks a wait between half and the whole, so that many nodes cut off together do not return at
// the same moment. For 1,000 ms, half is 500 and there are 501 choices, giving 500 to 1,000; for 5
// ms it is 2 to 5. Negative input counts as 0.
std::chrono::milliseconds jitter(std::chrono::milliseconds full) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(full.count(), 0));
  const std::uint64_t half = total / 2;
  std::uint64_t draw = 0;
  (void)fill_random(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
  const std::uint64_t choices = total - half + 1;
  return std::chrono::milliseconds(half + (choices == 0 ? draw : draw % choices));
}

}  // namespace tovrel::node::tunnel

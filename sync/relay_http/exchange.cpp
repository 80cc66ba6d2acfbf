#include "sync/relay_http/exchange.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/codec.hpp"

namespace tovrel::sync::relay_http {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectBudget = 30s;
constexpr auto kAnswerStart = 30s;

// An idle kept connection that has something to read was closed or spoke out of turn.
bool still_open(const Conn& conn) {
  pollfd p{conn.socket().fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) { return b ? std::min(a, *b) : a; }

HttpResult<files::UniqueFd> open_body_file(const FileBody& file) {
  files::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(HttpError::Invalid);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size) {
    return std::unexpected(HttpError::Invalid);
  }
  return fd;
}

HttpResult<std::pair<Conn, Held>> connect_route(const RelayUrl& url, const Request& request,
                                                Clock::time_point deadline) {
  if (auto route = local_route(url)) return connect_local(*route, request, deadline);
  std::optional<http::TlsClient> pinned;
  if (url.pin) {
    auto built = http::TlsClient::pinned(net::pin::Pin(*url.pin));
    if (!built) return std::unexpected(HttpError::Unreachable);
    pinned = std::move(*built);
  }
  auto direct = connect_direct(url, request, pinned ? &*pinned : nullptr, deadline);
  // A node relay that none of its own addresses answers may still be reached through the
  // tunnel of the relay that carries it; a changed certificate is no reason to go round.
  if (direct || direct.error() != HttpError::Unreachable || !url.tunnel || !pinned) return direct;
  if (request.cancel && request.cancel->closed()) return direct;
  return connect_tunnel(url, request, *pinned, deadline);
}

Clock::time_point head_deadline_of(const Request& request) {
  return earliest(Clock::now() + kAnswerStart + request.wait, request.deadline);
}

}  // namespace

namespace {

// A kept connection serves the origin and the certificate it was opened for, nothing else.
std::string reuse_key(const RelayUrl& url) {
  std::string key = url.origin;
  if (url.pin) key += " " + codec::hex_encode(std::span<const std::uint8_t>(url.pin->data(), url.pin->size()));
  return key;
}

}  // namespace

std::optional<Conn> KeepAlive::take(const RelayUrl& url) {
  const std::string key = reuse_key(url);
  for (;;) {
    std::optional<Conn> found;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      if (it == idle_.end()) return std::nullopt;
      const bool fresh = Clock::now() - it->since < kReuseWithin;
      if (fresh) found.emplace(std::move(it->conn));
      else it->conn.close();
      idle_.erase(it);
    }
    if (found && still_open(*found)) return found;
  }
}

void KeepAlive::keep(const RelayUrl& url, Conn conn) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdle) {
    idle_.front().conn.close();
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{reuse_key(url), std::move(conn), Clock::now()});
}

void KeepAlive::clear() {
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }
  for (auto& i : dropped) i.conn.close();
}

void Sent::finish(bool clean, KeepAlive* keep_alive, const RelayUrl& url) && {
  held.reset();
  if (clean && keep_alive != nullptr) {
    keep_alive->keep(url, std::move(conn));
    return;
  }
  conn.close();
}

HttpResult<Sent> send(const RelayUrl& url, const Request& request, KeepAlive* keep_alive) {
  if (request.cancel && request.cancel->closed()) return std::unexpected(HttpError::Unreachable);
  if (request.deadline && *request.deadline <= Clock::now()) return std::unexpected(HttpError::Unreachable);
  auto head = request_head(url.origin, request, keep_alive == nullptr);
  if (!head) return std::unexpected(head.error());
  std::optional<files::UniqueFd> file;
  if (const auto* body = std::get_if<FileBody>(&request.body)) {
    auto opened = open_body_file(*body);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
  }
  std::optional<std::pair<Conn, Held>> route;
  // A streamed file is sent once from its start: it goes on a connection of its own.
  if (keep_alive != nullptr && !file) {
    if (auto kept = keep_alive->take(url)) {
      auto held = hold_socket(kept->socket(), request);
      if (!held) return std::unexpected(held.error());
      route.emplace(std::move(*kept), std::move(*held));
      // A kept connection that the relay closed takes no request: nothing of it was read, so
      // it goes once more on a fresh connection.
      if (auto written = write_request(route->first, *head, request, nullptr)) {
        return Sent{std::move(route->first), std::move(route->second), *written};
      }
      route.reset();
    }
  }
  auto made = connect_route(url, request, earliest(Clock::now() + kConnectBudget, request.deadline));
  if (!made) return std::unexpected(made.error());
  route = std::move(*made);
  auto written = write_request(route->first, *head, request, file ? &*file : nullptr);
  if (!written) return std::unexpected(written.error());
  return Sent{std::move(route->first), std::move(route->second), *written};
}

HttpResult<Awaited> send_and_await(const RelayUrl& url, const Request& request, KeepAlive* keep_alive) {
  auto sent = send(url, request, keep_alive);
  if (!sent) return std::unexpected(sent.error());
  auto head_deadline = head_deadline_of(request);
  auto first = first_bytes(sent->conn, head_deadline);
  if (first) return Awaited{std::move(*sent), std::move(*first), head_deadline};
  // A connection that closed without answering (not one that stayed silent) is tried once
  // more, fresh, when sending the request twice is harmless.
  bool closed_silently = first.error() == HttpError::Unreachable;
  if (!closed_silently || !sent->written || !repeatable(request)) return std::unexpected(HttpError::Interrupted);
  // The failed connection is closed before the second is opened.
  sent = std::unexpected(HttpError::Interrupted);
  // The second try goes on a connection of its own, never on another kept one.
  auto again = send(url, request, nullptr);
  if (!again) return std::unexpected(again.error());
  head_deadline = head_deadline_of(request);
  auto second = first_bytes(again->conn, head_deadline);
  if (!second) return std::unexpected(HttpError::Interrupted);
  return Awaited{std::move(*again), std::move(*second), head_deadline};
}

HttpResult<Answer> exchange(const RelayUrl& url, const Request& request, KeepAlive* keep_alive) {
  auto awaited = send_and_await(url, request, keep_alive);
  if (!awaited) return std::unexpected(awaited.error());
  auto head = read_head(awaited->sent.conn, std::move(awaited->first), awaited->head_deadline, request.deadline);
  if (!head) return std::unexpected(head.error());
  auto framing = body_kind(head->status, head->headers);
  if (!framing) return std::unexpected(framing.error());
  BodyReader reader(*framing, std::move(head->source));
  auto body = read_limited(reader);
  if (!body) return std::unexpected(body.error());
  bool clean = head->keep_alive && reader.whole();
  std::move(awaited->sent).finish(clean, keep_alive, url);
  return Answer{head->status, std::move(head->headers), std::move(*body)};
}

}  // namespace tovrel::sync::relay_http

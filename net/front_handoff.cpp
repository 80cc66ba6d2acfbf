/*
 * Keeps a process-wide list of sinks under canonical addresses and gives the matching one an end
 * of a new socket pair. `offer` adds an entry and returns a handle with its number, and the
 * handle's destructor removes the entry by that number. One mutex guards the list, but `open`
 * calls the sink after releasing it, holding a shared pointer that keeps the sink alive if the
 * offer is withdrawn meanwhile.
 */
#include "net/front_handoff.hpp"

#include <mutex>
#include <vector>

#include <sys/socket.h>

namespace tovrel::net::front_handoff {
namespace {

struct Entry {
  std::uint64_t id = 0;
  front_peers::Endpoint address;
  std::shared_ptr<const Sink> sink;
};

struct Offers {
  std::mutex mutex;
  std::vector<Entry> entries;  // a few: one per listener that the front serves
  std::uint64_t next_id = 1;
};

Offers& offers() {
  static Offers o;
  return o;
}

front_peers::Endpoint endpoint(const io::SocketAddr& address) {
  return front_peers::Endpoint{IpAddr::of(address).canonical(), address.port()};
}

}  // namespace

Offer& Offer::operator=(Offer&& other) noexcept {
  if (this != &other) {
    // The old offer moves into a local whose destructor withdraws it at the end of this block.
    Offer dropped(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Offer::~Offer() {
  if (id_ == 0) return;
  std::shared_ptr<const Sink> dropped;  // released outside the lock
  auto& o = offers();
  std::lock_guard lock(o.mutex);
  std::erase_if(o.entries, [&](Entry& e) {
    if (e.id != id_) return false;
    dropped = std::move(e.sink);
    return true;
  });
}

Offer offer(const io::SocketAddr& address, Sink sink) {
  auto& o = offers();
  auto shared = std::make_shared<const Sink>(std::move(sink));
  const auto at = endpoint(address);
  std::lock_guard lock(o.mutex);
  // The replaced offer's handle keeps its number, which now matches no entry, so dropping it later
  // cannot withdraw the new one.
  std::erase_if(o.entries, [&](const Entry& e) { return e.address == at; });
  const std::uint64_t id = o.next_id++;
  o.entries.push_back(Entry{id, at, std::move(shared)});
  return Offer(id);
}

std::optional<io::IoResult<io::Socket>> open(const io::SocketAddr& upstream, Facts facts) {
  std::shared_ptr<const Sink> sink;
  {
    const auto at = endpoint(upstream);
    auto& o = offers();
    std::lock_guard lock(o.mutex);
    for (const auto& e : o.entries) {
      if (e.address == at) sink = e.sink;
    }
  }
  if (!sink) return std::nullopt;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(io::io_error_from_errno(errno));
  }
  // Owned from here on, so a refusal closes this end too.
  io::Socket front(fds[0]);
  if (!(*sink)(io::Socket(fds[1]), std::move(facts))) {
    return std::unexpected(io::IoError{io::IoKind::connection_refused, false, false, "the server refused the connection"});
  }
  return front;
}

}  // namespace tovrel::net::front_handoff

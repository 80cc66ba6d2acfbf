/*
 * Counts failed sign-ins in 60-second windows and says when a caller has had too many.
 * `failure_key` turns what is known of a request into a key, and `Listener` passes that key to the
 * matching counter, either to record a failure or to ask whether the caller is refused. Asking
 * never adds to a count. The counters share `Window` for the timing and `make_room` to keep their
 * maps bounded, and each guards its state with its own mutex.
 */
#include "relay/front/failures.hpp"

#include <algorithm>
#include <limits>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace tovrel_relay::server::http {
namespace {

// Makes room for one new key: removes the expired entries of a full map, and when all are
// live, the one whose window began first.
template <class Map>
void make_room(Map& map, std::uint64_t now) {
  // The caller must hold the map's lock and know that its key is absent; for a key already
  // present, a full map would lose another entry for nothing. Erasing also invalidates iterators,
  // so callers take a new one from `emplace`.
  if (map.size() < kMaxFailureEntries) return;
  std::erase_if(map, [now](const auto& entry) { return entry.second.expired(now); });
  if (map.size() < kMaxFailureEntries) return;
  // The map holds at least `kMaxFailureEntries` live entries here, so `min_element` always finds
  // one to erase.
  auto oldest = std::min_element(map.begin(), map.end(),
                                 [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  map.erase(oldest);
}

std::uint32_t peer_threshold(const IpAddr& address) {
  return address.is_loopback() ? kLoopbackPeerThreshold : kPeerThreshold;
}

}  // namespace

bool Window::expired(std::uint64_t now) const {
  std::uint64_t end = 0;
  // A start so late that its end does not fit counts as still live; a wrapped sum would make the
  // window look long over. Normally the end is exclusive: a window begun at 100 is live at 159 and
  // expired at 160.
  if (__builtin_add_overflow(start, kFailureWindowSeconds, &end)) return false;
  return now >= end;
}

void Window::count_one(std::uint64_t now) {
  // The test for zero lets a new or reset window begin at its first failure, not at the time it
  // was created or cleared.
  if (count == 0 || expired(now)) {
    start = now;
    count = 0;
  }
  // Stops at the maximum, since wrapping to 0 would lift a refusal in the middle of a window.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

Source Source::of(const IpAddr& address) {
  const IpAddr canonical = address.canonical();
  Source source;
  source.family = canonical.is_v4() ? Source::Family::v4 : Source::Family::v6;
  const auto& bytes = canonical.bytes();
  // The bytes not copied stay zero, so two IPv6 addresses that differ only in their last eight
  // bytes compare equal. The family keeps a short IPv4 key apart from an IPv6 one with the same
  // bytes.
  const std::size_t keep = canonical.is_v4() ? 4 : 8;  // an IPv6 network of /64 is one source
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep), source.bytes.begin());
  return source;
}

Source Source::of_prefix(std::string_view verified_prefix) {
  const auto digest = tovrel::crypto::sha256(tovrel::crypto::view(verified_prefix));
  Source source;
  source.family = Source::Family::edge_prefix;
  // The first 16 of the digest's 32 bytes fit the key. The text is hashed as it stands, so two
  // spellings of one network are two sources.
  std::copy(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(source.bytes.size()), source.bytes.begin());
  return source;
}

std::optional<Source> Source::from_forwarded(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto last = *value;
  // Proxies append to this header, so the last entry is the one the nearest proxy wrote. If it
  // does not parse, earlier entries are not tried.
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  const auto address = IpAddr::parse(tovrel::text::trim_white_space(last));
  if (!address) return std::nullopt;
  return of(*address);
}

std::size_t SourceHash::operator()(const Source& source) const {
  std::size_t h = 1469598103934665603ULL ^ static_cast<std::size_t>(source.family);
  // Covers the family and all 16 bytes, the same fields that equality compares; unsigned overflow
  // simply wraps.
  for (auto b : source.bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

std::string_view FailureKey::bucket() const {
  switch (kind) {
    case Agent: return source ? "source" : "shared";
    case Peer: return "peer";
    case Tunnel: return "tunnel";
    case TunnelStream: return "tunnel_stream";
  }
  return "shared";
}

void AuthFailures::record_for(const IpAddr& address, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(address);
  if (found == peers_.end()) {
    make_room(peers_, now);
    found = peers_.emplace(address, Window{}).first;
  }
  found->second.count_one(now);
}

bool AuthFailures::limited_for(const IpAddr& address, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(address);
  if (found == peers_.end()) return false;
  if (found->second.expired(now)) {
    peers_.erase(found);
    return false;
  }
  // The failure that reaches the threshold still gets its ordinary answer; the next check refuses.
  // The refusal ends 60 seconds after the window's first failure, since later ones do not move its
  // start.
  return found->second.count >= peer_threshold(address);
}

void AgentAuthFailures::record(const std::optional<Source>& source, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Callers without a known source share one window, which has a far higher threshold, 600 against
  // 20.
  if (!source) {
    shared_.count_one(now);
    return;
  }
  if (!sources_.contains(*source)) make_room(sources_, now);
  sources_[*source].count_one(now);
}

bool AgentAuthFailures::limited(const std::optional<Source>& source, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (!source) {
    if (shared_.expired(now)) {
      shared_ = Window{now, 0};
      return false;
    }
    return shared_.count >= kAgentSharedThreshold;
  }
  const auto found = sources_.find(*source);
  if (found == sources_.end()) return false;
  if (found->second.expired(now)) {
    // The entry is cleared but keeps its place in the map until `make_room` drops it.
    found->second = Window{now, 0};
    return false;
  }
  return found->second.count >= kAgentSourceThreshold;
}

void TunnelDeviceFailures::record(std::uint64_t stream, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // A failure counts twice, for its stream and for the node, so evicting a stream's entry does not
  // lower the node's total.
  node_.count_one(now);
  auto found = streams_.find(stream);
  if (found == streams_.end()) {
    make_room(streams_, now);
    found = streams_.emplace(stream, Window{}).first;
  }
  found->second.count_one(now);
}

TunnelRefusal TunnelDeviceFailures::limited(std::uint64_t stream, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (node_.expired(now)) node_ = Window{now, 0};
  // Checked before the stream, so at 1200 failures, say 120 streams with 10 each, a stream that
  // never failed is refused too.
  if (node_.count >= kTunnelNodeThreshold) return TunnelRefusal::Node;
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return TunnelRefusal::None;
  if (found->second.expired(now)) {
    streams_.erase(found);
    return TunnelRefusal::None;
  }
  return found->second.count >= kTunnelStreamThreshold ? TunnelRefusal::Stream : TunnelRefusal::None;
}

void Listener::record_failure(const FailureKey& key, std::uint64_t now) const {
  if (!counters) return;
  switch (key.kind) {
    case FailureKey::Agent: counters->agents.record(key.source, now); break;
    case FailureKey::Peer: counters->auth.record_for(key.peer, now); break;
    // Tunnel failures without a stream key are not counted, and `limited` accordingly never
    // refuses this kind.
    case FailureKey::Tunnel: break;
    case FailureKey::TunnelStream: counters->tunnel.record(key.stream, now); break;
  }
}

Limited Listener::limited(const FailureKey& key, std::uint64_t now) const {
  if (!counters) return {};
  switch (key.kind) {
    case FailureKey::Agent: return {counters->agents.limited(key.source, now), false};
    case FailureKey::Peer: return {counters->auth.limited_for(key.peer, now), false};
    case FailureKey::Tunnel: return {};
    case FailureKey::TunnelStream: {
      const auto refusal = counters->tunnel.limited(key.stream, now);
      return {refusal != TunnelRefusal::None, refusal == TunnelRefusal::Node};
    }
  }
  return {};
}

std::optional<Source> client_source(const KeyInputs& in) {
  if (in.forwarded_trusted) {
    if (in.verified_prefix) return Source::of_prefix(*in.verified_prefix);
    // There is no fallback to the connection's peer, which behind an edge would be the edge
    // itself; an unreadable value leads to the shared window.
    return Source::from_forwarded(in.forwarded_for);
  }
  // A client's own X-Forwarded-For is not believed: each forged value would be a new client.
  if (in.front_peer) return Source::of(*in.front_peer);
  if (in.remote) return Source::of(*in.remote);
  return std::nullopt;
}

FailureKey failure_key(const KeyInputs& in) {
  if (in.tunnel_stream) {
    // Streams are counted one by one in the two tailnet scopes; in the others the key is the
    // uncounted tunnel kind.
    const bool tailnet = in.scope == Scope::Tailnet || in.scope == Scope::TailnetFull;
    return tailnet ? FailureKey::tunnel_stream(*in.tunnel_stream) : FailureKey::tunnel();
  }
  // Every client is counted by itself: one window for the whole listener let twenty made-up
  // tokens of one client refuse every other client for a minute.
  if (!in.has_front_addr) return FailureKey::agent(client_source(in));
  // Requests without a known peer all count under the all-zero IPv4 address, and this check comes
  // before `front_peer` is looked at.
  if (!in.remote) return FailureKey::of_peer(IpAddr::v4({0, 0, 0, 0}));
  if (in.front_peer) return FailureKey::of_peer(in.front_peer->canonical());
  return FailureKey::of_peer(in.remote->canonical());
}

}  // namespace tovrel_relay::server::http

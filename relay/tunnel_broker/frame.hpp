// The tunnel's frame: one per WebSocket binary message, an 8-byte header (stream id, kind,
// flags, payload length) and the payload; and the table of one link's open streams with
// their credit windows, which both ends of a tunnel keep the same way.
//
// A `Sequencer` is not synchronised: its owner (the link) holds it behind its table lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/secret.hpp"
#include "relay/tunnel_broker/stream_kind.hpp"

namespace tovrel_relay::server::tunnel::frame {

using tovrel::SecretBytes;
using tunnel::Kind;

inline constexpr std::uint8_t kData = 0;
inline constexpr std::uint8_t kOpen = 1;
inline constexpr std::uint8_t kEnd = 2;
inline constexpr std::uint8_t kReset = 4;
inline constexpr std::uint8_t kCredit = 8;

inline constexpr std::size_t kHeader = 8;
inline constexpr std::size_t kMaxPayload = 16'384;
inline constexpr std::uint32_t kInitialWindow = 65'536;
inline constexpr std::uint32_t kMaxWindow = 16'777'216;

struct Frame {
  std::uint32_t stream = 0;
  Kind kind = Kind::Device;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;  // into the decoded message
};

// Why a message is not a frame, the first failing rule in this order.
enum class DecodeError : std::uint8_t {
  Short,
  LengthMismatch,
  TooLong,
  ZeroStream,
  BadKind,
  BadFlags,
  BadReset,
  BadCredit,
  EmptyData,
};

// The header followed by the payload; a length field of 65,535 stands for 65,536 or more.
SecretBytes encode(std::uint32_t stream, Kind kind, std::uint8_t flags, std::span<const std::uint8_t> payload);
// The header alone, for a payload of `size` bytes sent after it.
std::array<std::uint8_t, kHeader> header(std::uint32_t stream, Kind kind, std::uint8_t flags, std::size_t size);
std::variant<Frame, DecodeError> decode(std::span<const std::uint8_t> message);
// The payload of a credit frame.
std::array<std::uint8_t, 4> credit_payload(std::uint32_t credit);

// Who sent a frame: the opening side (the relay, the only one that opens streams) or the
// accepting side (the node). Each end applies the frames it sends and those it receives.
enum class Direction : std::uint8_t { FromOpener, FromAcceptor };

template <class Handle>
struct StreamState {
  Handle handle;
  Kind kind;
  std::uint64_t window_from_opener = kInitialWindow;    // bytes the opener may still send
  std::uint64_t window_from_acceptor = kInitialWindow;  // bytes the acceptor may still send
  bool opener_ended = false;
  bool acceptor_ended = false;
};

// Errors 0 to 6: a frame for a stream never opened, an open sent by the accepting side, an
// open for an id in the table, an open for an id not above the highest, a kind that differs
// from the stream's, data after the sender's end, a window overrun.
enum class SequenceError : std::uint8_t {
  NotOpened = 0,
  OpenNotAllowed = 1,
  AlreadyOpen = 2,
  IdNotIncreasing = 3,
  KindMismatch = 4,
  AfterEnd = 5,
  WindowExceeded = 6,
};

template <class Handle>
struct Opened {
  Handle handle;
};
template <class Handle>
struct Existing {
  Handle handle;
  bool removed = false;
};
struct Ignored {};

template <class Handle>
using Applied = std::variant<Opened<Handle>, Existing<Handle>, Ignored, SequenceError>;

template <class Handle>
class Sequencer {
 public:
  using State = StreamState<Handle>;

  // Applies one frame to the table; `opener` makes the handle of a new stream.
  template <class Opener>
  Applied<Handle> apply_parts(Direction direction, std::uint32_t id, Kind kind, std::uint8_t flags,
                              std::span<const std::uint8_t> payload, Opener&& opener) {
    const bool from_opener = direction == Direction::FromOpener;
    if ((flags & kOpen) != 0) {
      if (!from_opener) return SequenceError::OpenNotAllowed;
      if (streams_.contains(id)) return SequenceError::AlreadyOpen;
      if (highest_ && id <= *highest_) return SequenceError::IdNotIncreasing;
      if (payload.size() > kInitialWindow) return SequenceError::WindowExceeded;
      State state{opener(id, kind), kind};
      state.window_from_opener = kInitialWindow - payload.size();
      state.opener_ended = (flags & kEnd) != 0;
      highest_ = id;
      Handle handle = state.handle;
      streams_.emplace(id, std::move(state));
      return Opened<Handle>{std::move(handle)};
    }
    if (!highest_ || id > *highest_) return SequenceError::NotOpened;
    auto it = streams_.find(id);
    if (it == streams_.end()) return Ignored{};
    State& s = it->second;
    if (s.kind != kind) return SequenceError::KindMismatch;
    if ((flags & kReset) != 0) {
      Handle handle = std::move(s.handle);
      streams_.erase(it);
      return Existing<Handle>{std::move(handle), true};
    }
    if ((flags & kCredit) != 0) {
      std::uint64_t credit = payload.size() == 4 ? read_credit(payload) : 0;
      // A credit from one side lets the other side send more.
      std::uint64_t& window = from_opener ? s.window_from_acceptor : s.window_from_opener;
      if (window + credit > kMaxWindow) return SequenceError::WindowExceeded;
      window += credit;
      return Existing<Handle>{s.handle, false};
    }
    bool& ended = from_opener ? s.opener_ended : s.acceptor_ended;
    std::uint64_t& window = from_opener ? s.window_from_opener : s.window_from_acceptor;
    if (ended) return SequenceError::AfterEnd;
    if (payload.size() > window) return SequenceError::WindowExceeded;
    window -= payload.size();
    if ((flags & kEnd) != 0) ended = true;
    if (s.opener_ended && s.acceptor_ended) {
      Handle handle = std::move(s.handle);
      streams_.erase(it);
      return Existing<Handle>{std::move(handle), true};
    }
    return Existing<Handle>{s.handle, false};
  }

  // Forgets a stream without a frame; its state when it was there.
  std::optional<State> remove(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    State s = std::move(it->second);
    streams_.erase(it);
    return s;
  }
  const State* find(std::uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  std::size_t count(Kind kind) const {
    std::size_t n = 0;
    for (const auto& [id, s] : streams_) n += s.kind == kind ? 1 : 0;
    return n;
  }
  std::size_t size() const { return streams_.size(); }
  // Calls `visit` with every live stream's handle.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [id, s] : streams_) visit(s.handle);
  }
  std::optional<std::uint32_t> highest() const { return highest_; }
  // Takes every stream out, leaving the table empty (the highest id stays).
  std::map<std::uint32_t, State> take_all() { return std::exchange(streams_, {}); }

 private:
  static std::uint64_t read_credit(std::span<const std::uint8_t> p) {
    return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
  }

  std::map<std::uint32_t, State> streams_;
  std::optional<std::uint32_t> highest_;
};

}  // namespace tovrel_relay::server::tunnel::frame

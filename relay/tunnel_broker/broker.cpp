#include "relay/tunnel_broker/broker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/websocket.hpp"
#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/public_names.hpp"
#include "relay/tunnel_broker/read_ahead.hpp"
#include "relay/tunnel_broker/threads.hpp"
#include "relay/tunnel_broker/ws.hpp"

namespace tovrel_relay::server::tunnel {

using tovrel::SecretBytes;
using Clockwork = std::chrono::steady_clock;

// Close codes of links and streams.
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupported = 1003;
inline constexpr std::uint16_t kBadText = 1007;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternal = 1011;
inline constexpr std::uint16_t kTryAgain = 1013;
inline constexpr std::uint16_t kLinkEnded = 4001;
inline constexpr std::uint16_t kRefused = 4002;
inline constexpr std::uint16_t kRevoked = 4003;
inline constexpr std::uint16_t kStreamFault = 4004;
inline constexpr std::uint16_t kReplaced = 4005;

// A node's message holds one largest tunnel frame; a device's, one largest payload.
inline constexpr std::size_t kLinkMessageLimit = ws::kNodeMessageLimit;
inline constexpr std::size_t kDialMessageLimit = frame::kMaxPayload;
inline constexpr std::uint32_t kLastStreamId = std::numeric_limits<std::uint32_t>::max();
inline constexpr auto kRawWriterWait = std::chrono::seconds(1);
inline constexpr std::size_t kWriteBatch = 262'144;

namespace {

// The upgraded connection's halves as the WebSocket reader and writer take them.
class UpgradedInput final : public ws::Readable {
 public:
  explicit UpgradedInput(std::unique_ptr<plainhttp::Reader> reader) : reader_(std::move(reader)) {}
  tovrel::io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return reader_->read(out); }

 private:
  std::unique_ptr<plainhttp::Reader> reader_;
};

class UpgradedOutput final : public ws::Writable {
 public:
  explicit UpgradedOutput(std::unique_ptr<plainhttp::Writer> writer) : writer_(std::move(writer)) {}
  tovrel::io::IoResult<void> write_all(std::span<const std::uint8_t> data) override {
    if (auto written = writer_->write_all(data); !written) return written;
    return writer_->flush();
  }

 private:
  std::unique_ptr<plainhttp::Writer> writer_;
};

std::uint16_t protocol_code(const ws::ReadError& error) {
  return error.message == "close reason is not UTF-8" ? kBadText : kProtocolError;
}

}  // namespace

// One tunnel stream, shared by its link's sequencer, its client's threads and the broker.
struct Stream {
  explicit Stream(std::shared_ptr<AheadBudget> budget) : ahead(std::move(budget)) {}

  std::uint32_t id = 0;
  Kind kind = Kind::Device;
  std::string owner;
  std::optional<Caller> caller;
  Origin origin;
  std::uint64_t window = 0;  // the relay's receive window

  std::mutex inbox_mutex;
  std::condition_variable inbox_changed;
  std::deque<SecretBytes> chunks;
  std::size_t buffered = 0;
  bool finished = false;
  std::uint16_t finish_code = 0;
  bool close_asked = false;
  std::uint16_t close_code = 0;
  std::optional<SecretBytes> pong;
  bool inbox_node_ended = false;
  std::uint64_t acme_inbound = 0;  // under the inbox lock

  std::mutex window_mutex;
  std::condition_variable window_changed;
  std::uint64_t window_generation = 0;

  std::mutex client_mutex;
  bool end_sent = false;

  // The client's bytes read ahead of the node's window. Whichever thread finds window sends
  // them: the node's reader when a credit comes, so that a credit does not wait for the
  // client's reader to be scheduled before its bytes move. Taken before the link's locks.
  std::mutex ahead_mutex;
  std::condition_variable ahead_room;
  ReadAhead ahead;

  std::mutex slot_mutex;
  std::function<void()> release_slot;

  std::mutex closer_mutex;
  std::function<void()> closer;

  std::atomic<std::int64_t> created{0}, last_activity{0}, client_gone{0}, client_half_ended{0};
  std::atomic<bool> node_ended{false}, answered{false}, writing{false}, gone{false};
  std::atomic<std::uint64_t> pending_credit{0};
  std::atomic<std::uint32_t> failed_checks{0};

  void bump_window() {
    {
      std::lock_guard lock(window_mutex);
      ++window_generation;
    }
    window_changed.notify_all();
  }

  // Finishes once: a normal end still delivers what is buffered.
  void finish(std::uint16_t code) {
    {
      std::lock_guard lock(inbox_mutex);
      if (finished) return;
      finished = true;
      finish_code = code;
      if (code != kNormal) {
        chunks.clear();
        buffered = 0;
      }
    }
    gone.store(true);
    inbox_changed.notify_all();
    bump_window();
    ahead_room.notify_all();
    std::function<void()> release;
    {
      std::lock_guard lock(slot_mutex);
      release = std::exchange(release_slot, nullptr);
    }
    if (release) release();
  }

  void set_closer(std::function<void()> step) {
    std::lock_guard lock(closer_mutex);
    closer = std::move(step);
  }
  void run_closer() {
    std::function<void()> step;
    {
      std::lock_guard lock(closer_mutex);
      step = closer;
    }
    if (step) step();
  }
};

// The frames that one write to a node carries: everything queued, control first, up to
// kWriteBatch bytes. A write per 16 KiB frame made the system calls the cost of a link.
struct NodeConn;

class WriteBatch {
 public:
  WriteBatch() : wire_(SecretBytes::zeroed(kWriteBatch)) {}

  // Moves frames out of the outbox (its lock held) and returns how many data frames left it.
  std::size_t take(NodeConn& link);
  bool empty() const { return frames_.empty(); }

  // Writes the taken frames with one write and forgets them.
  tovrel::io::IoResult<void> write(ws::Writable& output) {
    std::size_t used = 0;
    for (const auto& taken : frames_) {
      const std::size_t lead = taken.lead ? taken.lead->size() : 0;
      auto head = wire_.mutable_bytes().subspan(used).first<tovrel::websocket::kMaxHeader>();
      used += tovrel::websocket::encode_head(true, static_cast<std::uint8_t>(taken.opcode), lead + taken.bytes.size(),
                                             std::nullopt, head);
      if (taken.lead) std::memcpy(wire_.data() + used, taken.lead->data(), lead);
      used += lead;
      if (!taken.bytes.empty()) std::memcpy(wire_.data() + used, taken.bytes.data(), taken.bytes.size());
      used += taken.bytes.size();
    }
    frames_.clear();
    return output.write_all(wire_.bytes().first(used));
  }

 private:
  // One message: `bytes`, or a tunnel frame's header followed by its payload in `bytes`.
  struct Taken {
    ws::Opcode opcode;
    std::optional<std::array<std::uint8_t, frame::kHeader>> lead;
    SecretBytes bytes;
  };

  bool fits(std::size_t size) {
    if (bytes_ + size + tovrel::websocket::kMaxHeader > wire_.size()) return false;
    bytes_ += size + tovrel::websocket::kMaxHeader;
    return true;
  }

  SecretBytes wire_;
  std::vector<Taken> frames_;
  std::size_t bytes_ = 0;
};

// One live node link.
struct NodeConn {
  NodeEntry entry;
  std::function<void()> shutdown;

  struct Out {
    bool pong = false;
    SecretBytes bytes;
  };
  // An encoded frame, or a data frame's header and the payload in the message it came in
  // (a copy per frame cost the sender as much as the rest of its work).
  struct Queued {
    SecretBytes bytes;
    std::uint32_t stream = 0;
    bool open = false;
    std::optional<std::array<std::uint8_t, frame::kHeader>> lead;
    std::size_t size() const { return bytes.size() + (lead ? lead->size() : 0); }
  };
  std::mutex out_mutex;
  std::condition_variable writer_wake;
  std::condition_variable room;
  std::deque<Out> control;
  std::deque<Queued> data;
  std::size_t queued = 0;
  bool closed = false;
  std::uint16_t close_code = kNormal;
  // The link's output, used by one thread at a time: `writing` (under the outbox lock) is
  // set while the writer thread or a sender writes a batch to it.
  std::shared_ptr<ws::Writable> output;
  bool writing = false;
  bool output_failed = false;
  WriteBatch batch;

  std::mutex state_mutex;
  frame::Sequencer<std::shared_ptr<Stream>> sequencer;

  std::mutex minute_mutex;
  std::uint64_t minute = 0;
  std::uint32_t public_opens = 0;

  std::atomic<bool> closing{false};

  // Queues a data frame; false when the link is closed or the stream is gone. With
  // `write_after` the writer thread is not woken: the caller writes the outbox itself next
  // (`write_out`).
  bool push(SecretBytes bytes, std::uint32_t stream, bool open, const std::atomic<bool>& stream_gone, bool wait,
            bool write_after = false) {
    return push_queued({std::move(bytes), stream, open, std::nullopt}, stream_gone, wait, write_after);
  }
  bool push_queued(Queued item, const std::atomic<bool>& stream_gone, bool wait, bool write_after) {
    std::unique_lock lock(out_mutex);
    if (closed) return false;
    while (wait && !stream_gone.load() && !closed && !data.empty() && queued + item.size() > kOutboxLimit) {
      // Frames a sender holds back for its next write are written by nobody else: with the
      // output free, it makes the room itself.
      if (write_after && !writing) {
        if (!write_rest(lock)) return false;
        continue;
      }
      room.wait_for(lock, kSendWaitStep);
    }
    if (closed || stream_gone.load()) return false;
    queued += item.size();
    data.push_back(std::move(item));
    if (!write_after) writer_wake.notify_one();
    return true;
  }

  // Waits until the outbox has room for `size` more bytes, writing it on this thread when
  // the output is free. False when the link is closed or the stream is gone.
  bool wait_room(std::size_t size, const std::atomic<bool>& stream_gone) {
    std::unique_lock lock(out_mutex);
    while (!stream_gone.load() && !closed && !data.empty() && queued + size > kOutboxLimit) {
      if (!writing) {
        if (!write_rest(lock)) return false;
        continue;
      }
      room.wait_for(lock, kSendWaitStep);
    }
    return !closed && !stream_gone.load();
  }

  bool failed() {
    std::lock_guard lock(out_mutex);
    return output_failed;
  }

  // Writes the outbox on the calling thread until it is empty, unless another thread is
  // writing (which then takes these frames too) or the link is closed: handing every frame
  // to the writer thread cost a wake and two thread switches per 16 KiB. False when a write
  // failed.
  bool write_out() {
    std::unique_lock lock(out_mutex);
    if (!write_rest(lock)) return false;
    // A close waits for the output to be free; the writer thread sends it.
    if (closed) writer_wake.notify_one();
    return true;
  }

  // Writes batches until the outbox is empty, another thread writes or the link is closed;
  // called with the lock held. A sender that writes to make room goes on to the end: the
  // others found the output taken and left their frames to it. False when a write failed.
  bool write_rest(std::unique_lock<std::mutex>& lock) {
    while (!closed && !writing && (!control.empty() || !data.empty())) {
      if (!write_batch(lock)) return false;
    }
    return true;
  }

  // Takes a batch and writes it with the outbox lock released; called with the lock held
  // and nobody writing. False when the write failed.
  bool write_batch(std::unique_lock<std::mutex>& lock) {
    writing = true;
    const std::size_t frames_out = batch.take(*this);
    lock.unlock();
    const bool written = batch.write(*output).has_value();
    lock.lock();
    writing = false;
    if (!written) output_failed = true;
    lock.unlock();
    // One frame's room wakes one sender: waking every stream's sender on each frame made 64
    // streams spend their time fighting for the outbox lock. While senders wait the outbox
    // is not empty, so every later frame wakes another. They are woken once the output is
    // free again: a sender woken during the write took the writer's core while the writer
    // still held the output, and every sender then waited for it.
    for (std::size_t i = 0; i < frames_out; ++i) room.notify_one();
    lock.lock();
    return written;
  }

  // Without `wake` the writer thread is not woken: the caller writes the outbox itself next
  // (`write_out`).
  void push_control(Out out, bool wake = true) {
    {
      std::lock_guard lock(out_mutex);
      if (closed) return;
      if (out.pong) {
        std::erase_if(control, [](const Out& o) { return o.pong; });
      }
      control.push_back(std::move(out));
    }
    if (wake) writer_wake.notify_one();
  }
};

std::size_t WriteBatch::take(NodeConn& link) {
  std::size_t taken = 0;
  bytes_ = 0;
  while (!link.control.empty() && fits(link.control.front().bytes.size())) {
    frames_.push_back({link.control.front().pong ? ws::Opcode::Pong : ws::Opcode::Binary, std::nullopt,
                       std::move(link.control.front().bytes)});
    link.control.pop_front();
  }
  while (!link.data.empty() && fits(link.data.front().size())) {
    auto& front = link.data.front();
    link.queued -= front.size();
    frames_.push_back({ws::Opcode::Binary, front.lead, std::move(front.bytes)});
    link.data.pop_front();
    ++taken;
  }
  return taken;
}

struct Inner : std::enable_shared_from_this<Inner> {
  std::string zone;
  BrokerSettings limits;
  std::int64_t started = 0;  // of the clock's monotonic milliseconds
  std::shared_ptr<TunnelDirectory> directory;
  std::shared_ptr<const Clock> clock;

  std::mutex nodes_mutex;
  std::unordered_map<std::string, std::shared_ptr<NodeConn>> nodes;

  std::mutex accounts_mutex;
  Accounts accounts;

  std::atomic<std::int64_t> last_recheck{0};

  std::mutex lingering_mutex;
  std::vector<std::pair<std::shared_ptr<Stream>, std::int64_t>> lingering;

  std::mutex forgotten_mutex;
  std::set<std::string> forgotten;

  std::atomic<bool> stopped{false};
  std::mutex stop_mutex;
  std::condition_variable stop_wake;

  ThreadSet threads;
  std::shared_ptr<AheadBudget> ahead_budget = std::make_shared<AheadBudget>(kAheadBudget);

  std::int64_t now_ms() const { return clock->monotonic_ms() - started; }
  std::uint64_t window() const { return clamped_window(limits); }

  std::shared_ptr<NodeConn> link_of(std::string_view node_id) {
    std::lock_guard lock(nodes_mutex);
    auto it = nodes.find(std::string(node_id));
    return it == nodes.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<NodeConn>> all_links() {
    std::lock_guard lock(nodes_mutex);
    std::vector<std::shared_ptr<NodeConn>> out;
    out.reserve(nodes.size());
    for (const auto& [id, link] : nodes) out.push_back(link);
    return out;
  }
  static std::vector<std::shared_ptr<Stream>> streams_of(NodeConn& link) {
    std::lock_guard lock(link.state_mutex);
    std::vector<std::shared_ptr<Stream>> out;
    link.sequencer.for_each([&](const std::shared_ptr<Stream>& s) { out.push_back(s); });
    return out;
  }
  // Every live stream with its link.
  std::vector<std::pair<std::shared_ptr<NodeConn>, std::shared_ptr<Stream>>> all_streams() {
    std::vector<std::pair<std::shared_ptr<NodeConn>, std::shared_ptr<Stream>>> out;
    for (auto& link : all_links()) {
      for (auto& s : streams_of(*link)) out.emplace_back(link, std::move(s));
    }
    return out;
  }

  // Node links.

  std::optional<TunnelError> admit_node(const NodeEntry& entry) {
    std::lock_guard lock(nodes_mutex);
    std::size_t others = 0;
    for (const auto& [id, link] : nodes) {
      if (id != entry.node_id && link->entry.account_id == entry.account_id) ++others;
    }
    if (others >= limits.nodes_per_account) return TunnelError::account_limit();
    if (nodes.contains(entry.node_id) || nodes.size() < kMaxNodes) return std::nullopt;
    return TunnelError::limit();
  }

  std::expected<Caller, TunnelError> authenticate(const std::optional<std::string>& bearer) {
    if (!bearer) return std::unexpected(TunnelError::unauthenticated());
    auto caller = directory->caller(*bearer);
    if (caller) return *caller;
    switch (caller.error()) {
      case DirectoryFailure::Unauthenticated: return std::unexpected(TunnelError::unauthenticated());
      case DirectoryFailure::AccountRequired: return std::unexpected(TunnelError::account_required());
      case DirectoryFailure::CannotCheck: break;
    }
    return std::unexpected(TunnelError::busy());
  }

  std::expected<NodeEntry, TunnelError> prepare_node(const std::expected<std::string, std::string>& upgrade,
                                                     const std::optional<std::string>& bearer) {
    if (!upgrade) return std::unexpected(TunnelError::invalid_request(upgrade.error()));
    auto caller = authenticate(bearer);
    if (!caller) return std::unexpected(caller.error());
    auto node = directory->device_node(*caller);
    if (!node) return std::unexpected(TunnelError::busy());
    if (!*node) return std::unexpected(TunnelError::node_unknown());
    if (auto refused = admit_node(**node)) return std::unexpected(*refused);
    return **node;
  }

  void run_node(const NodeEntry& entry, plainhttp::UpgradedParts parts) {
    auto output = std::make_shared<UpgradedOutput>(std::move(parts.writer));
    if (admit_node(entry) || stopped.load()) {
      auto close = tovrel::websocket::close_frame(kRefused, "", std::nullopt);
      (void)output->write_all(close.bytes());
      if (parts.closer) parts.closer();
      return;
    }
    auto link = std::make_shared<NodeConn>();
    link->entry = entry;
    link->shutdown = parts.closer;
    std::shared_ptr<NodeConn> older;
    {
      std::lock_guard lock(nodes_mutex);
      auto& slot = nodes[entry.node_id];
      older = std::exchange(slot, link);
    }
    if (older) terminate(older, kReplaced, kLinkEnded);
    auto self = shared_from_this();
    link->output = output;
    auto input = std::make_shared<UpgradedInput>(std::move(parts.reader));
    const bool reading = threads.start("tunnel-node-read", kPumpStack, [self, link, input] { self->node_reader(link, *input); });
    const bool writing =
        reading && threads.start("tunnel-node-write", kPumpStack, [self, link] { self->node_writer(link); });
    if (!writing) {
      terminate(link, kInternal, kLinkEnded);
      if (!reading && link->shutdown) link->shutdown();
    }
  }

  void node_reader(const std::shared_ptr<NodeConn>& link, ws::Readable& input) {
    ws::Reader reader(input, kLinkMessageLimit, true);
    for (;;) {
      auto message = reader.read_message();
      if (!message) {
        const auto& error = message.error();
        if (error.kind == ws::ReadError::Kind::Io) {
          terminate(link, kNormal, kLinkEnded);
          if (link->shutdown) link->shutdown();
        } else {
          terminate(link, error.kind == ws::ReadError::Kind::Protocol ? protocol_code(error) : kProtocolError,
                    kLinkEnded);
        }
        return;
      }
      switch (message->kind) {
        case ws::Message::Kind::Binary:
          if (!node_frame(link, message->bytes.bytes())) {
            terminate(link, kProtocolError, kLinkEnded);
            return;
          }
          break;
        case ws::Message::Kind::Text: terminate(link, kUnsupported, kLinkEnded); return;
        case ws::Message::Kind::Ping: link->push_control({true, std::move(message->bytes)}); break;
        case ws::Message::Kind::Pong: break;
        case ws::Message::Kind::Close: terminate(link, kNormal, kLinkEnded); return;
      }
    }
  }

  // Applies one frame from the node; false when it does not decode.
  bool node_frame(const std::shared_ptr<NodeConn>& link, std::span<const std::uint8_t> message) {
    auto decoded = frame::decode(message);
    const auto* f = std::get_if<frame::Frame>(&decoded);
    if (!f) return false;
    std::shared_ptr<Stream> stream;
    bool dropped = false;
    bool fault = false;
    {
      std::lock_guard lock(link->state_mutex);
      auto applied = link->sequencer.apply_parts(frame::Direction::FromAcceptor, f->stream, f->kind, f->flags, f->payload,
                                                 [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
      if (auto* found = std::get_if<frame::Existing<std::shared_ptr<Stream>>>(&applied)) {
        stream = found->handle;
        dropped = found->removed;
      } else if (std::holds_alternative<frame::SequenceError>(applied)) {
        if (const auto* live = link->sequencer.find(f->stream); live && (f->flags & frame::kReset) == 0) {
          stream = live->handle;
          fault = true;
        }
      }
    }
    if (!stream) return true;
    if (fault) {
      abort(link, stream, kStreamFault);
      return true;
    }
    deliver(link, stream, f->flags, f->payload, dropped);
    return true;
  }

  void deliver(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, std::uint8_t flags,
               std::span<const std::uint8_t> payload, bool dropped) {
    if ((flags & frame::kCredit) != 0) {
      s->bump_window();
      if (!send_ahead(link, s, true)) fail_output(link);
      return;
    }
    s->answered.store(true);
    if (!payload.empty()) {
      count(*s, payload.size());
      s->last_activity.store(now_ms());
      bool overrun = false;
      {
        std::lock_guard lock(s->inbox_mutex);
        if (s->kind == Kind::Acme) {
          s->acme_inbound += payload.size();
          overrun = s->acme_inbound > kAcmeInboundCap;
        }
        if (!overrun && !s->finished && !s->close_asked) {
          if (s->buffered + payload.size() <= s->window) {
            auto chunk = SecretBytes::with_capacity(payload.size());
            chunk.append(payload);
            s->chunks.push_back(std::move(chunk));
            s->buffered += payload.size();
          } else {
            overrun = true;
          }
        }
      }
      if (overrun) return abort(link, s, kStreamFault);
      s->inbox_changed.notify_all();
    }
    if ((flags & frame::kReset) != 0) {
      s->node_ended.store(true);
      s->finish(kStreamFault);
      return;
    }
    if ((flags & frame::kEnd) != 0) {
      s->node_ended.store(true);
      {
        std::lock_guard lock(s->inbox_mutex);
        s->inbox_node_ended = true;
      }
      s->inbox_changed.notify_all();
      if (dropped) s->finish(kNormal);
    }
  }

  void node_writer(const std::shared_ptr<NodeConn>& link) {
    auto next_ping = Clockwork::now() + limits.ping_interval;
    for (;;) {
      std::unique_lock lock(link->out_mutex);
      if (link->writing) {
        // A sender writes the outbox itself and takes what comes meanwhile; the link is
        // busy, so the next ping is due one interval from now.
        next_ping = Clockwork::now() + limits.ping_interval;
        link->writer_wake.wait_until(lock, next_ping);
        continue;
      }
      if (link->closed) {
        const auto code = link->close_code;
        lock.unlock();
        auto close = tovrel::websocket::close_frame(code, "", std::nullopt);
        (void)link->output->write_all(close.bytes());
        if (link->shutdown) link->shutdown();
        return;
      }
      bool written = true;
      if (!link->control.empty() || !link->data.empty()) {
        written = link->write_batch(lock);
      } else if (Clockwork::now() >= next_ping) {
        link->writing = true;
        lock.unlock();
        next_ping = Clockwork::now() + limits.ping_interval;
        written = ws::write_frame(*link->output, ws::Opcode::Ping, {}, std::nullopt).has_value();
        lock.lock();
        link->writing = false;
      } else {
        link->writer_wake.wait_until(lock, next_ping);
        continue;
      }
      if (!written) {
        lock.unlock();
        fail_output(link);
        return;
      }
    }
  }

  // A failed write to the node ends the link.
  void fail_output(const std::shared_ptr<NodeConn>& link) {
    terminate(link, kNormal, kLinkEnded);
    if (link->shutdown) link->shutdown();
  }

  void terminate(const std::shared_ptr<NodeConn>& link, std::uint16_t link_code, std::uint16_t stream_code) {
    link->closing.store(true);
    {
      std::lock_guard lock(nodes_mutex);
      auto it = nodes.find(link->entry.node_id);
      if (it != nodes.end() && it->second == link) nodes.erase(it);
    }
    {
      std::lock_guard lock(link->out_mutex);
      if (!link->closed) {
        link->closed = true;
        link->close_code = link_code;
      }
    }
    link->writer_wake.notify_all();
    link->room.notify_all();
    std::map<std::uint32_t, frame::StreamState<std::shared_ptr<Stream>>> drained;
    {
      std::lock_guard lock(link->state_mutex);
      drained = link->sequencer.take_all();
    }
    for (auto& [id, state] : drained) state.handle->finish(stream_code);
  }

  // Streams.

  // Admits a stream: the node's public openings this minute, then the account's counts.
  std::function<void()> reserve(const NodeEntry& entry, const Origin& origin) {
    const std::uint64_t now = clock->now();
    if (origin.kind == Origin::Kind::Public) {
      if (auto link = link_of(entry.node_id)) {
        std::lock_guard lock(link->minute_mutex);
        if (link->minute != now / 60) {
          link->minute = now / 60;
          link->public_opens = 0;
        }
        if (link->public_opens >= limits.public_opens_per_minute) return nullptr;
        ++link->public_opens;
      }
    }
    {
      std::lock_guard lock(accounts_mutex);
      if (!accounts.reserve(limits, entry.account_id, origin, now)) return nullptr;
    }
    std::weak_ptr<Inner> weak = weak_from_this();
    return [weak, owner = entry.account_id, origin] {
      if (auto inner = weak.lock()) {
        std::lock_guard lock(inner->accounts_mutex);
        inner->accounts.release(owner, origin);
      }
    };
  }

  void count(const Stream& s, std::uint64_t bytes) {
    std::lock_guard lock(accounts_mutex);
    accounts.count(s.owner, s.origin, bytes, clock->now());
  }

  // Queues the stream's OPEN and its first CREDIT under the connection-state lock, so no data
  // of the stream can precede them; leaves the id 0 when the link refuses the frame.
  static void open_locked(NodeConn& link, const std::shared_ptr<Stream>& s, std::uint32_t id, bool opener_ends,
                          std::span<const std::uint8_t> first) {
    const std::uint8_t flags = frame::kOpen | (opener_ends ? frame::kEnd : 0);
    (void)link.sequencer.apply_parts(frame::Direction::FromOpener, id, s->kind, flags, first,
                                     [&](std::uint32_t, Kind) { return s; });
    if (!link.push(frame::encode(id, s->kind, flags, first), id, true, s->gone, false)) {
      (void)link.sequencer.remove(id);
      return;
    }
    s->id = id;
    if (s->window <= frame::kInitialWindow) return;
    const auto credit = frame::credit_payload(static_cast<std::uint32_t>(s->window - frame::kInitialWindow));
    (void)link.sequencer.apply_parts(frame::Direction::FromOpener, id, s->kind, frame::kCredit, credit,
                                     [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
    (void)link.push(frame::encode(id, s->kind, frame::kCredit, credit), id, false, s->gone, false);
  }

  std::optional<std::pair<std::shared_ptr<NodeConn>, std::shared_ptr<Stream>>> open(
      const NodeEntry& entry, Kind kind, bool opener_ends, std::span<const std::uint8_t> first,
      std::optional<Caller> caller, Origin origin, std::function<void()> release) {
    auto fail = [&] {
      if (release) release();
      return std::nullopt;
    };
    auto link = link_of(entry.node_id);
    if (!link || link->entry.account_id != entry.account_id || first.size() > frame::kMaxPayload) return fail();
    auto s = std::make_shared<Stream>(ahead_budget);
    s->kind = kind;
    s->owner = entry.account_id;
    s->caller = std::move(caller);
    s->origin = origin;
    s->window = window();
    s->release_slot = std::move(release);
    const auto now = now_ms();
    s->created.store(now);
    s->last_activity.store(now);
    if (opener_ends) {
      s->client_half_ended.store(now);
      s->end_sent = true;
    }
    // The slot is given back with no lock held.
    const auto give_back = [&] {
      auto step = std::exchange(s->release_slot, nullptr);
      if (step) step();
      return std::nullopt;
    };
    bool opened = false;
    {
      std::lock_guard lock(link->state_mutex);
      const auto highest = link->sequencer.highest().value_or(0);
      opened = !link->closing.load() && highest != kLastStreamId;
      if (opened) open_locked(*link, s, highest + 1, opener_ends, first);
    }
    if (!opened || s->id == 0) return give_back();
    {
      std::lock_guard lock(accounts_mutex);
      accounts.count_open(s->owner, s->origin, first.size(), clock->now());
    }
    return std::pair{link, s};
  }

  void abort(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, std::uint16_t code) {
    s->gone.store(true);
    link->room.notify_all();
    s->bump_window();
    bool was_live = false;
    {
      std::lock_guard lock(link->state_mutex);
      was_live = link->sequencer.remove(s->id).has_value();
      if (was_live) {
        std::unique_lock out(link->out_mutex);
        if (!link->closed) {
          bool open_queued = false;
          std::size_t freed = 0;
          std::erase_if(link->data, [&](const NodeConn::Queued& q) {
            if (q.stream != s->id) return false;
            open_queued = open_queued || q.open;
            freed += q.size();
            return true;
          });
          link->queued -= freed;
          // A node that never saw the stream needs no reset.
          if (!open_queued) link->control.push_back({false, frame::encode(s->id, s->kind, frame::kReset, {})});
          out.unlock();
          link->room.notify_all();
          link->writer_wake.notify_one();
        }
      }
    }
    s->finish(code);
    if (s->writing.load()) {
      std::lock_guard lock(lingering_mutex);
      lingering.emplace_back(s, now_ms() + kTick.count());
    }
  }

  // Sends a raw client's bytes as data frames within the stream's window, and writes them
  // on this thread once they are queued; they are always written before this thread waits
  // for window.
  bool send_client_bytes(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s,
                         std::span<const std::uint8_t> bytes) {
    const auto write_out = [&] {
      if (link->write_out()) return true;
      fail_output(link);
      return false;
    };
    while (!bytes.empty()) {
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(s->window_mutex);
        generation = s->window_generation;
      }
      {
        std::lock_guard lock(s->client_mutex);
        if (s->end_sent) return false;
      }
      if (s->gone.load() || s->node_ended.load()) return false;
      std::size_t chunk = 0;
      {
        std::lock_guard lock(link->state_mutex);
        const auto* state = link->sequencer.find(s->id);
        if (!state) return false;
        chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>({bytes.size(), state->window_from_opener, frame::kMaxPayload}));
        if (chunk > 0) {
          auto applied = link->sequencer.apply_parts(frame::Direction::FromOpener, s->id, s->kind, frame::kData,
                                                     bytes.first(chunk),
                                                     [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
          if (std::holds_alternative<frame::SequenceError>(applied)) return false;
        }
      }
      if (chunk > 0) {
        NodeConn::Queued item{frame::encode(s->id, s->kind, frame::kData, bytes.first(chunk)), s->id, false,
                              std::nullopt};
        if (!link->push_queued(std::move(item), s->gone, true, true)) {
          if (link->failed()) fail_output(link);
          return false;
        }
        count(*s, chunk);
        s->last_activity.store(now_ms());
        bytes = bytes.subspan(chunk);
        continue;
      }
      if (!write_out()) return false;
      std::unique_lock lock(s->window_mutex);
      s->window_changed.wait_for(lock, kSendWaitStep, [&] { return s->window_generation != generation; });
    }
    return write_out();
  }

  // Queues a message of the client's behind the bytes read ahead, waiting while there is no
  // room for it, and queues what the node's window allows, setting `queued` when it queued
  // frames; the caller writes them before it waits for the client again. False when the
  // stream or the link ended.
  bool read_ahead(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, SecretBytes bytes,
                  bool& queued) {
    if (!link->wait_room(bytes.size(), s->gone)) {
      if (link->failed()) fail_output(link);
      return false;
    }
    {
      std::unique_lock lock(s->ahead_mutex);
      const auto ended = [&] {
        if (ahead_live(*s)) return false;
        s->ahead.clear();  // what it borrowed goes back at once
        return true;
      };
      while (!ended() && !s->ahead.push(bytes, s->window)) {
        // Frames this thread held back go out before it waits, or nobody would free the
        // window it waits for.
        lock.unlock();
        if (!link->write_out()) {
          fail_output(link);
          return false;
        }
        lock.lock();
        if (ended() || s->ahead.push(bytes, s->window)) break;
        s->ahead_room.wait_for(lock, kSendWaitStep);
      }
      if (!bytes.empty()) return false;  // it ended first
    }
    return send_ahead(link, s, false, &queued);
  }

  bool ahead_live(Stream& s) {
    if (s.gone.load() || s.node_ended.load()) return false;
    std::lock_guard lock(s.client_mutex);
    return !s.end_sent;
  }

  // Sends the bytes read ahead as far as the node's window allows, on the calling thread,
  // setting `*queued` when it queued frames; false only when the link's output failed.
  bool send_ahead(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, bool write_now,
                  bool* queued = nullptr) {
    bool moved = false;
    {
      std::lock_guard lock(s->ahead_mutex);
      while (!s->ahead.empty()) {
        if (s->gone.load() || s->node_ended.load()) {
          s->ahead.clear();
          break;
        }
        const auto rest = s->ahead.rest();
        std::size_t chunk = 0;
        {
          std::lock_guard state_lock(link->state_mutex);
          const auto* state = link->sequencer.find(s->id);
          if (!state) break;
          chunk = static_cast<std::size_t>(
              std::min<std::uint64_t>({rest.size(), state->window_from_opener, frame::kMaxPayload}));
          if (chunk == 0) break;
          auto applied = link->sequencer.apply_parts(frame::Direction::FromOpener, s->id, s->kind, frame::kData,
                                                     rest.first(chunk),
                                                     [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
          if (std::holds_alternative<frame::SequenceError>(applied)) break;
        }
        // A whole message goes as it came, behind its own header.
        const bool as_is = s->ahead.front_whole() && chunk == rest.size();
        NodeConn::Queued item{
            as_is ? s->ahead.take_front(s->window) : frame::encode(s->id, s->kind, frame::kData, rest.first(chunk)),
            s->id, false, std::nullopt};
        if (as_is) item.lead = frame::header(s->id, s->kind, frame::kData, chunk);
        // The outbox's bound is waited for before a message is read ahead: a credit's
        // bytes go at once, and they are bounded by the window.
        if (!link->push_queued(std::move(item), s->gone, false, true)) break;
        count(*s, chunk);
        s->last_activity.store(now_ms());
        moved = true;
        if (!as_is) s->ahead.sent(chunk, s->window);
      }
    }
    if (!moved) return true;
    if (queued != nullptr) *queued = true;
    s->ahead_room.notify_all();
    return !write_now || link->write_out();
  }

  // Waits until every byte read ahead has gone to the node; false when the stream ended first.
  bool ahead_sent_all(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s) {
    std::unique_lock lock(s->ahead_mutex);
    while (!s->ahead.empty()) {
      if (s->gone.load() || s->node_ended.load()) return false;
      lock.unlock();
      if (!link->write_out()) {
        fail_output(link);
        return false;
      }
      lock.lock();
      if (!s->ahead.empty()) s->ahead_room.wait_for(lock, kSendWaitStep);
    }
    return true;
  }

  void client_closed(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, bool abrupt) {
    if (abrupt) {
      {
        std::lock_guard lock(s->inbox_mutex);
        s->close_asked = true;
        s->close_code = kNormal;
        s->chunks.clear();
        s->buffered = 0;
      }
      s->inbox_changed.notify_all();
    }
    bool dropped = false;
    {
      std::lock_guard lock(s->client_mutex);
      if (s->end_sent) return;
      s->end_sent = true;
      (void)link->push(frame::encode(s->id, s->kind, frame::kEnd, {}), s->id, false, s->gone, true);
      std::lock_guard state(link->state_mutex);
      auto applied = link->sequencer.apply_parts(frame::Direction::FromOpener, s->id, s->kind, frame::kEnd, {},
                                                 [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
      if (auto* found = std::get_if<frame::Existing<std::shared_ptr<Stream>>>(&applied)) dropped = found->removed;
    }
    if (dropped) s->finish(kNormal);
  }

  // `written_from` is when the write began: a client may read the bytes, end its half and
  // be judged quiet before this thread gets here, and a later stamp would then take back
  // the quiet time that had already passed.
  void drained(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, std::size_t delivered,
               std::int64_t written_from) {
    if (delivered > 0) {
      auto last = s->last_activity.load();
      while (last < written_from && !s->last_activity.compare_exchange_weak(last, written_from)) {
      }
    }
    const auto pending = s->pending_credit.fetch_add(delivered) + delivered;
    if (pending < s->window / 4) return;
    const auto credit = s->pending_credit.exchange(0);
    if (credit == 0 || credit > std::numeric_limits<std::uint32_t>::max()) return;
    const auto payload = frame::credit_payload(static_cast<std::uint32_t>(credit));
    bool owed = false;
    {
      std::lock_guard lock(link->state_mutex);
      auto applied = link->sequencer.apply_parts(frame::Direction::FromOpener, s->id, s->kind, frame::kCredit, payload,
                                                 [](std::uint32_t, Kind) { return std::shared_ptr<Stream>(); });
      owed = std::holds_alternative<frame::Existing<std::shared_ptr<Stream>>>(applied);
      if (owed) link->push_control({false, frame::encode(s->id, s->kind, frame::kCredit, payload)}, false);
    }
    // The thread that freed the window writes the credit itself (or a thread writing now
    // takes it along): waking the link's writer for it cost a wake-up per credit, which
    // under load waits for the scheduler.
    if (owed && !link->write_out()) fail_output(link);
  }

  // Device dials.

  std::expected<Ticket, TunnelError> prepare_dial(const std::expected<std::string, std::string>& upgrade,
                                                  const std::optional<std::string>& bearer, std::string_view node_id) {
    if (!upgrade) return std::unexpected(TunnelError::invalid_request(upgrade.error()));
    auto caller = authenticate(bearer);
    if (!caller) return std::unexpected(caller.error());
    if (!valid_node_id(node_id)) return std::unexpected(TunnelError::node_unknown());
    auto node = directory->node(node_id);
    if (!node) return std::unexpected(TunnelError::busy());
    if (!*node) return std::unexpected(TunnelError::node_unknown());
    const NodeEntry& entry = **node;
    Origin origin;
    if (entry.account_id != caller->account_id) {
      auto granted = directory->has_grant(node_id, caller->account_id);
      if (!granted) return std::unexpected(TunnelError::busy());
      if (!*granted) return std::unexpected(TunnelError::not_in_group());
      origin = Origin{Origin::Kind::Granted, caller->account_id};
    }
    auto release = reserve(entry, origin);
    if (!release) return std::unexpected(TunnelError::limit());
    auto opened = open(entry, Kind::Device, false, {}, *caller, origin, std::move(release));
    if (!opened) return std::unexpected(TunnelError::offline());
    return Ticket(shared_from_this(), std::move(opened->first), std::move(opened->second));
  }

  void run_dial(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, plainhttp::UpgradedParts parts) {
    s->set_closer(parts.closer);
    auto self = shared_from_this();
    auto input = std::make_shared<UpgradedInput>(std::move(parts.reader));
    auto output = std::make_shared<UpgradedOutput>(std::move(parts.writer));
    const bool reading =
        threads.start("tunnel-dial-read", kPumpStack, [self, link, s, input] { self->dial_reader(link, s, *input); });
    const bool writing = reading && threads.start("tunnel-dial-write", kPumpStack,
                                                  [self, link, s, output] { self->dial_writer(link, s, *output); });
    if (!writing) {
      abort(link, s, kInternal);
      s->run_closer();
    }
  }

  void dial_reader(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, ws::Readable& input) {
    ws::Reader reader(input, kDialMessageLimit, true);
    // Frames queued for this thread's next write, made once no whole message is left to
    // read; a later message that finds no window leaves them held, since they used the
    // window up and the node grants more only once it has them.
    bool held_back = false;
    for (;;) {
      if (held_back && !reader.holds_frame()) {
        held_back = false;
        if (!link->write_out()) return fail_output(link);
      }
      auto message = reader.read_message();
      if (!message) {
        const auto& error = message.error();
        const auto code = error.kind == ws::ReadError::Kind::Io         ? kNormal
                          : error.kind == ws::ReadError::Kind::TooLarge ? kTooBig
                                                                        : protocol_code(error);
        return abort(link, s, code);
      }
      switch (message->kind) {
        case ws::Message::Kind::Binary:
          if (!message->bytes.empty()) {
            if (!read_ahead(link, s, std::move(message->bytes), held_back)) return;
          }
          break;
        case ws::Message::Kind::Text: return abort(link, s, kUnsupported);
        case ws::Message::Kind::Ping: {
          {
            std::lock_guard lock(s->inbox_mutex);
            s->pong = std::move(message->bytes);
          }
          s->inbox_changed.notify_all();
          break;
        }
        case ws::Message::Kind::Pong: break;
        case ws::Message::Kind::Close:
          // The bytes sent before the close reach the node before its end.
          if (!ahead_sent_all(link, s)) return;
          client_closed(link, s, true);
          s->client_gone.store(now_ms());
          return;
      }
    }
  }

  void dial_writer(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, ws::Writable& output) {
    auto next_ping = Clockwork::now() + limits.ping_interval;
    const auto written_or_cut = [&](bool written) {
      if (written) return true;
      s->client_gone.store(now_ms());
      abort(link, s, kNormal);
      s->run_closer();
      return false;
    };
    const auto write = [&](ws::Opcode opcode, std::span<const std::uint8_t> payload) {
      s->writing.store(true);
      auto written = ws::write_frame(output, opcode, payload, std::nullopt);
      s->writing.store(false);
      return written_or_cut(written.has_value());
    };
    // What the inbox holds goes in one write, a message per chunk as it came: a write per
    // 16 KiB chunk cost a system call and a wake of the device's reader each.
    SecretBytes wire;
    const auto write_chunks = [&](const std::deque<SecretBytes>& chunks) {
      wire.resize(0);
      for (const auto& chunk : chunks) {
        tovrel::websocket::append_frame(wire, true, static_cast<std::uint8_t>(ws::Opcode::Binary), chunk.bytes(),
                                        std::nullopt);
      }
      s->writing.store(true);
      auto written = output.write_all(wire.bytes());
      s->writing.store(false);
      return written_or_cut(written.has_value());
    };
    const auto close = [&](std::uint16_t code) {
      auto bytes = tovrel::websocket::close_frame(code, "", std::nullopt);
      s->writing.store(true);
      (void)output.write_all(bytes.bytes());
      s->writing.store(false);
      s->client_gone.store(now_ms());
      s->run_closer();
    };
    for (;;) {
      std::unique_lock lock(s->inbox_mutex);
      if (s->finished && (s->finish_code != kNormal || s->buffered == 0)) {
        const auto code = s->finish_code;
        lock.unlock();
        return close(code);
      }
      if (s->close_asked) {
        const auto code = s->close_code;
        lock.unlock();
        return close(code);
      }
      if (s->pong) {
        auto payload = std::move(*s->pong);
        s->pong.reset();
        lock.unlock();
        if (!write(ws::Opcode::Pong, payload.bytes())) return;
        continue;
      }
      if (!s->chunks.empty()) {
        std::deque<SecretBytes> taken;
        taken.swap(s->chunks);
        const std::size_t size = std::exchange(s->buffered, 0);
        lock.unlock();
        const auto written_from = now_ms();
        if (!write_chunks(taken)) return;
        drained(link, s, size, written_from);
        continue;
      }
      if (s->inbox_node_ended) {
        lock.unlock();
        close(kNormal);
        return client_closed(link, s, false);
      }
      if (s->inbox_changed.wait_until(lock, next_ping) == std::cv_status::timeout && Clockwork::now() >= next_ping) {
        lock.unlock();
        next_ping = Clockwork::now() + limits.ping_interval;
        if (!write(ws::Opcode::Ping, {})) return;
      }
    }
  }

  // Raw public and ACME connections.

  void run_raw(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, tovrel::io::Socket client,
               bool read_client) {
    const auto fail = [&] { abort(link, s, kInternal); };
    if (!client.set_read_timeout(limits.stream_idle) || !client.set_write_timeout(limits.link_idle)) return fail();
    auto reading = client.duplicate();
    auto writing = client.duplicate();
    if (!reading || !writing) return fail();
    auto shared = std::make_shared<tovrel::io::Socket>(std::move(client));
    s->set_closer([shared] {
      shared->shutdown_both();
    });
    auto self = shared_from_this();
    auto reader_socket = std::make_shared<tovrel::io::Socket>(std::move(*reading));
    auto writer_socket = std::make_shared<tovrel::io::Socket>(std::move(*writing));
    if (read_client &&
        !threads.start("tunnel-raw-read", kPumpStack, [self, link, s, reader_socket] { self->raw_reader(link, s, *reader_socket); })) {
      return fail();
    }
    if (!threads.start("tunnel-raw-write", kPumpStack,
                       [self, link, s, writer_socket, shared] { self->raw_writer(link, s, *writer_socket); })) {
      fail();
      s->run_closer();
    }
  }

  void raw_reader(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, tovrel::io::Socket& socket) {
    std::array<std::uint8_t, frame::kMaxPayload> buffer{};
    for (;;) {
      auto n = socket.read_some(buffer);
      if (!n) {
        if (n.error().kind == tovrel::io::IoKind::interrupted) continue;
        s->client_gone.store(now_ms());
        abort(link, s, kNormal);
        break;
      }
      if (*n == 0) {
        s->client_half_ended.store(now_ms());
        client_closed(link, s, false);
        break;
      }
      if (!send_client_bytes(link, s, std::span(buffer).first(*n))) break;
    }
    socket.close();
  }

  void raw_writer(const std::shared_ptr<NodeConn>& link, const std::shared_ptr<Stream>& s, tovrel::io::Socket& socket) {
    for (;;) {
      std::unique_lock lock(s->inbox_mutex);
      if (s->finished && (s->finish_code != kNormal || s->buffered == 0)) break;
      if (s->chunks.empty()) {
        if (s->inbox_node_ended) {
          lock.unlock();
          s->client_gone.store(now_ms());
          client_closed(link, s, false);
          break;
        }
        s->inbox_changed.wait_for(lock, kRawWriterWait);
        continue;
      }
      auto chunk = std::move(s->chunks.front());
      s->chunks.pop_front();
      s->buffered -= chunk.size();
      lock.unlock();
      const auto written_from = now_ms();
      s->writing.store(true);
      auto written = socket.write_all(chunk.bytes());
      s->writing.store(false);
      if (!written) {
        s->client_gone.store(now_ms());
        abort(link, s, kNormal);
        break;
      }
      drained(link, s, chunk.size(), written_from);
    }
    socket.shutdown_both();
    s->run_closer();
  }

  // Maintenance, every tick.

  void maintain() {
    const auto now = now_ms();
    unstick(now);
    for (auto& [link, s] : all_streams()) {
      if (timed_out(*s, now)) abort(link, s, kStreamFault);
    }
    if (now - last_recheck.load() >= kRecheckInterval.count()) {
      last_recheck.store(now);
      recheck();
    }
  }

  void unstick(std::int64_t now) {
    std::vector<std::shared_ptr<Stream>> due;
    {
      std::lock_guard lock(lingering_mutex);
      std::erase_if(lingering, [&](const auto& entry) {
        if (!entry.first->writing.load()) return true;
        if (entry.second > now) return false;
        due.push_back(entry.first);
        return true;
      });
    }
    for (auto& s : due) s->run_closer();
  }

  bool timed_out(const Stream& s, std::int64_t now) const {
    const auto idle = now - s.last_activity.load();
    if (idle >= limits.stream_idle.count()) return true;
    const auto gone_at = s.client_gone.load();
    if (gone_at != 0 && now - gone_at >= kHalfCloseIdle.count()) return true;
    const auto ended_at = s.client_half_ended.load();
    if (ended_at != 0) {
      const auto quiet_since = std::max(ended_at, s.last_activity.load());
      if (now - quiet_since >= kHalfCloseIdle.count() || now - ended_at >= kHalfCloseLimit.count()) return true;
    }
    const bool public_kind = s.kind == Kind::Public || s.kind == Kind::Acme;
    return public_kind && !s.answered.load() && now - s.created.load() >= limits.answer_timeout.count();
  }

  void recheck() {
    std::set<std::pair<std::string, std::string>> pairs;
    const auto streams = all_streams();
    for (const auto& [link, s] : streams) {
      if (s->origin.kind == Origin::Kind::Granted) pairs.emplace(link->entry.node_id, s->origin.granted);
    }
    std::set<std::pair<std::string, std::string>> unconfirmed;
    for (const auto& [node_id, account] : pairs) {
      auto granted = directory->has_grant(node_id, account);
      if (!granted) {
        unconfirmed.emplace(node_id, account);
      } else if (!*granted) {
        (void)revoke_grant(node_id, account);
      }
    }
    for (const auto& [link, s] : streams) {
      const bool missed =
          s->origin.kind == Origin::Kind::Granted && unconfirmed.contains({link->entry.node_id, s->origin.granted});
      if (!missed) {
        s->failed_checks.store(0);
      } else if (s->failed_checks.fetch_add(1) + 1 > kRecheckMisses) {
        abort(link, s, kTryAgain);
      }
    }
  }

  std::size_t revoke_grant(std::string_view node_id, std::string_view account) {
    auto link = link_of(node_id);
    if (!link) return 0;
    std::size_t aborted = 0;
    for (auto& s : streams_of(*link)) {
      if (s->origin.kind == Origin::Kind::Granted && s->origin.granted == account) {
        abort(link, s, kRevoked);
        ++aborted;
      }
    }
    return aborted;
  }

  void wait_tick() {
    std::unique_lock lock(stop_mutex);
    stop_wake.wait_for(lock, kTick, [&] { return stopped.load(); });
  }
};

Ticket::Ticket(std::shared_ptr<Inner> inner, std::shared_ptr<NodeConn> link, std::shared_ptr<Stream> stream)
    : inner_(std::move(inner)), link_(std::move(link)), stream_(std::move(stream)) {}

Ticket::~Ticket() {
  if (inner_ && link_ && stream_) inner_->abort(link_, stream_, kInternal);
}

std::int64_t Clock::monotonic_ms() const {
  const auto since = Clockwork::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::uint64_t SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<Broker> Broker::create(std::shared_ptr<TunnelDirectory> directory, BrokerSettings settings,
                                     std::shared_ptr<const Clock> clock, std::string_view zone) {
  auto inner = std::make_shared<Inner>();
  inner->zone = normal_zone(zone);
  inner->limits = settings;
  inner->directory = std::move(directory);
  inner->clock = std::move(clock);
  inner->started = inner->clock->monotonic_ms();
  std::weak_ptr<Inner> weak = inner;
  const bool started = inner->threads.start("tunnel-maintenance", kPumpStack, [weak] {
    for (;;) {
      {
        auto held = weak.lock();
        if (!held || held->stopped.load()) return;
        held->maintain();
      }
      auto held = weak.lock();
      if (!held || held->stopped.load()) return;
      held->wait_tick();
    }
  });
  if (!started) return std::nullopt;
  return Broker(std::move(inner));
}

std::optional<TunnelError> Broker::serve_node(plainhttp::Request request) const {
  const auto upgrade = ws::check_upgrade(request.method().as_str(), request.headers());
  auto entry = inner_->prepare_node(upgrade, bearer_of(request.headers()));
  if (!entry) {
    respond_error(std::move(request), entry.error());
    return entry.error();
  }
  auto parts = request.upgrade_split("websocket", switching(*upgrade), inner_->limits.link_idle);
  if (!parts) return std::nullopt;
  inner_->run_node(*entry, std::move(*parts));
  return std::nullopt;
}

std::optional<TunnelError> Broker::serve_dial(plainhttp::Request request, std::string_view node_id) const {
  const auto upgrade = ws::check_upgrade(request.method().as_str(), request.headers());
  auto ticket = inner_->prepare_dial(upgrade, bearer_of(request.headers()), node_id);
  if (!ticket) {
    respond_error(std::move(request), ticket.error());
    return ticket.error();
  }
  auto parts = request.upgrade_split("websocket", switching(*upgrade), inner_->limits.link_idle);
  if (!parts) return std::nullopt;  // the ticket aborts its stream
  auto link = std::move(ticket->link_);
  auto stream = std::move(ticket->stream_);
  inner_->run_dial(link, stream, std::move(*parts));
  return std::nullopt;
}

std::expected<Ticket, IngressRefusal> Broker::open_ingress(std::string_view host, Kind kind,
                                                           std::span<const std::uint8_t> first,
                                                           bool client_ended) const {
  auto node_id = node_of_public_name(host, inner_->zone);
  if (!node_id) return std::unexpected(IngressRefusal{});
  auto node = inner_->directory->node(*node_id);
  if (!node || !*node || !online(*node_id)) return std::unexpected(IngressRefusal{});
  const Origin origin{kind == Kind::Acme ? Origin::Kind::Acme : Origin::Kind::Public, {}};
  auto release = inner_->reserve(**node, origin);
  if (!release) return std::unexpected(IngressRefusal{true});
  auto opened = inner_->open(**node, kind, client_ended, first, std::nullopt, origin, std::move(release));
  if (!opened) return std::unexpected(IngressRefusal{});
  return Ticket(inner_, std::move(opened->first), std::move(opened->second));
}

void Broker::run_raw(Ticket ticket, tovrel::io::Socket client, bool read_client) const {
  auto link = std::move(ticket.link_);
  auto stream = std::move(ticket.stream_);
  if (!link || !stream) return;
  inner_->run_raw(link, stream, std::move(client), read_client);
}

bool Broker::remove_node(std::string_view node_id) const {
  auto link = inner_->link_of(node_id);
  if (!link) return false;
  inner_->terminate(link, kRevoked, kLinkEnded);
  return true;
}

void Broker::end_account(std::string_view account_id) const {
  for (auto& link : inner_->all_links()) {
    if (link->entry.account_id == account_id) inner_->terminate(link, kRevoked, kRevoked);
  }
  for (auto& [link, s] : inner_->all_streams()) {
    if (s->caller && s->caller->account_id == account_id) inner_->abort(link, s, kRevoked);
  }
}

std::size_t Broker::revoke_device(std::string_view device_id) const {
  for (auto& link : inner_->all_links()) {
    if (link->entry.device_id == device_id) inner_->terminate(link, kRevoked, kLinkEnded);
  }
  std::size_t aborted = 0;
  for (auto& [link, s] : inner_->all_streams()) {
    if (s->caller && s->caller->device_id == device_id) {
      inner_->abort(link, s, kRevoked);
      ++aborted;
    }
  }
  return aborted;
}

std::size_t Broker::revoke_grant(std::string_view node_id, std::string_view account_id) const {
  return inner_->revoke_grant(node_id, account_id);
}

bool Broker::online(std::string_view node_id) const { return inner_->link_of(node_id) != nullptr; }

void Broker::stop() const {
  {
    std::lock_guard lock(inner_->stop_mutex);
    inner_->stopped.store(true);
  }
  inner_->stop_wake.notify_all();
  for (auto& link : inner_->all_links()) inner_->terminate(link, kNormal, kLinkEnded);
  inner_->threads.join_all();
}

std::vector<std::pair<std::string, Usage>> Broker::usage_all() const {
  std::lock_guard lock(inner_->accounts_mutex);
  return inner_->accounts.usage_all(inner_->clock->now());
}

void Broker::restore_usage(std::string_view key, const Usage& stored) const {
  std::lock_guard lock(inner_->accounts_mutex);
  inner_->accounts.restore(key, stored, inner_->clock->now());
}

void Broker::forget_account(const std::string& account_id) const {
  {
    std::lock_guard lock(inner_->accounts_mutex);
    inner_->accounts.forget(account_id);
  }
  std::lock_guard lock(inner_->forgotten_mutex);
  inner_->forgotten.insert(account_id);
}

std::set<std::string> Broker::forgotten() const {
  std::lock_guard lock(inner_->forgotten_mutex);
  return inner_->forgotten;
}

void Broker::let_go(const std::set<std::string>& accounts) const {
  std::lock_guard lock(inner_->forgotten_mutex);
  for (const auto& id : accounts) inner_->forgotten.erase(id);
}

const std::string& Broker::zone() const { return inner_->zone; }
const BrokerSettings& Broker::settings() const { return inner_->limits; }

}  // namespace tovrel_relay::server::tunnel

// The node's side of the streams multiplexed over one tunnel WebSocket: the `Link` that
// writes frames, each stream's shared state with its credit windows, the `TunnelStream`
// handle that the TLS front serves like a socket, `apply`, which applies every received frame
// to the stream table, and `serve_stream`, which runs one stream on its own thread.
//
// Locks: the link's writer lock (one whole write), the table lock, the credit queue's lock,
// and per stream the inbound lock, the timeout locks and the epoch lock. No frame is sent
// while the table lock or a stream lock is held, and the table lock is never taken while a
// stream lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/tls.hpp"
#include "net/conn.hpp"
#include "net/serving.hpp"
#include "node/acme/client.hpp"
#include "node/certs/cert_picker.hpp"
#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/ws.hpp"

namespace tovrel::node::tunnel {

// The node is the accepting end of the relay's tunnel and speaks it with the relay's codec.
namespace frame = tovrel_relay::server::tunnel::frame;
namespace ws = tovrel_relay::server::tunnel::ws;

inline constexpr std::uint32_t kFirstCredit = 196'608;
inline constexpr std::size_t kMaxBuffered = 262'144;
inline constexpr std::uint32_t kGrantEvery = 65'536;
inline constexpr std::size_t kMaxDataPayload = frame::kMaxPayload;
inline constexpr std::size_t kAcmeHeadLimit = 8'192;
inline constexpr auto kAcmeWait = std::chrono::seconds(5);

// Most streams open at once on one link, per kind.
std::size_t stream_limit(Kind kind);

class StreamShared;

class Link : public std::enable_shared_from_this<Link> {
 public:
  // `writer` outlives the link; `close_action` shuts the underlying socket down.
  Link(ws::Writable& writer, std::function<void()> close_action);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // One binary message with one tunnel frame; fails with "broken pipe" once closed.
  io::IoResult<void> send(std::uint32_t stream, Kind kind, std::uint8_t flags, std::span<const std::uint8_t> payload);
  io::IoResult<void> send_control(ws::Opcode opcode, std::span<const std::uint8_t> payload);
  // Whole encoded messages, written with one write.
  io::IoResult<void> send_wire(std::span<const std::uint8_t> messages);
  // A credit frame, written at once when the link's writer is free, else left for the
  // writer's holder to send when its write is done, so that the reader that earned it does
  // not wait behind another stream's write and no thread is woken to carry it. Credits
  // queued together go out in one write.
  void send_credit(std::uint32_t stream, Kind kind, std::uint32_t credit);
  // Sends the close frame when the writer is free at once, then closes in every case.
  void close(std::uint16_t code);
  void reset(std::uint32_t stream, Kind kind);
  // Empties the table and aborts every stream that was in it; no credit goes out after it.
  void drain();
  bool closed() const { return closed_.load(); }

  std::mutex& table_lock() { return table_mutex_; }
  frame::Sequencer<std::shared_ptr<StreamShared>>& table() { return table_; }
  std::atomic<std::int64_t> last_received_ms{0};

 private:
  struct Credit {
    std::uint32_t stream;
    Kind kind;
    std::uint32_t amount;
  };

  io::IoResult<void> write_message(ws::Opcode opcode, std::span<const std::uint8_t> payload);
  // Writes whole encoded frames with one write.
  io::IoResult<void> write_wire(std::span<const std::uint8_t> frames);
  // Writes the queued credits when the writer is free; a busy writer's holder calls it once
  // it lets go, so that no credit waits for another thread to be woken.
  void flush_credits();
  void stop_credits();

  std::atomic<bool> closed_{false};
  std::mutex writer_mutex_;
  ws::Writable& writer_;
  std::function<void()> close_action_;
  std::mutex table_mutex_;
  frame::Sequencer<std::shared_ptr<StreamShared>> table_;
  std::mutex credit_mutex_;
  std::vector<Credit> credits_;
  std::atomic<bool> credits_queued_{false};
  bool credits_stopped_ = false;
};

class StreamShared {
 public:
  StreamShared(std::uint32_t id, Kind kind, std::weak_ptr<Link> link) : id_(id), kind_(kind), link_(std::move(link)) {}

  // Queues `payload`, which lies inside `message`, keeping the message rather than a copy.
  // False when the unread bytes would pass 256 KiB. Without `wake` the caller wakes the
  // readers later (`wake_readers`).
  bool push(SecretBytes message, std::span<const std::uint8_t> payload, bool ends, bool wake = true);
  void wake_readers();
  void abort();
  // Records the credit and sends it at once; `grant_soon` hands it to the link's credit
  // thread instead.
  void grant(std::uint32_t credit);
  void grant_soon(std::uint32_t credit);
  // Ends this side; `leave` also takes the stream out of the table before its end is sent.
  void close_out(bool leave = false);
  void wake_writers();

  std::uint32_t id() const { return id_; }
  Kind kind() const { return kind_; }

 private:
  friend class TunnelStream;
  // The link, when the credit is recorded for a stream still in its table.
  std::shared_ptr<Link> record_grant(std::uint32_t credit);
  std::uint32_t id_;
  Kind kind_;
  std::weak_ptr<Link> link_;
  std::mutex inbound_mutex_;
  std::condition_variable readers_;
  // Unread payloads in the messages they came in, each with the part still to read: a
  // queue of single bytes cost more than the TLS that reads it, and a copy per frame held
  // up the link's reader.
  struct Unread {
    SecretBytes message;
    std::span<const std::uint8_t> rest;
  };
  std::deque<Unread> queue_;
  std::size_t unread_ = 0;
  bool ended_ = false, aborted_ = false, out_closed_ = false;
  std::mutex timeout_mutex_;
  std::optional<std::chrono::microseconds> read_timeout_, write_timeout_;
  std::mutex epoch_mutex_;
  std::condition_variable writers_;
  std::uint64_t epoch_ = 0;
  std::atomic<std::uint64_t> consumed_{0};
};

class TunnelStream final : public net::tls_front::Conn {
 public:
  explicit TunnelStream(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}

  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  io::IoResult<std::size_t> write_some(std::span<const std::uint8_t> data);
  std::size_t ready() const override;
  // A read takes all that the stream may hold: fewer, larger reads, each granting what it
  // took at once, carried one stream beside busy threads about a tenth faster than reads of
  // a quarter of it.
  std::size_t read_size() const override { return kMaxBuffered; }
  io::IoResult<void> set_read_timeout(std::chrono::microseconds limit) override;
  io::IoResult<void> set_write_timeout(std::chrono::microseconds limit) override;
  void finish() override;
  void shutdown(net::tls_front::Shut how) override;
  io::IoResult<std::unique_ptr<net::tls_front::Conn>> second_handle() override;

 private:
  std::shared_ptr<StreamShared> shared_;
};

// What every stream thread of one tunnel serves with.
struct Serving {
  net::tls_front::FrontLimits limits;
  std::optional<io::SocketAddr> device_upstream;
  std::optional<io::SocketAddr> public_upstream;
  std::shared_ptr<const public_cert::CertPicker> picker;
  std::shared_ptr<acme::Challenges> challenges;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The threads of the streams of one link; joined when dropped.
class StreamThreads {
 public:
  StreamThreads() = default;
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;
  ~StreamThreads();
  // False when the thread cannot be started.
  bool start(std::function<void()> work);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> threads_;
};

// Streams given data whose readers are not woken yet: the link's reading thread wakes each
// once for all the frames that one socket read brought (a wake per 16 KiB frame cost two
// thread switches each), before it waits on the socket again.
class PendingWakes {
 public:
  PendingWakes() = default;
  PendingWakes(const PendingWakes&) = delete;
  PendingWakes& operator=(const PendingWakes&) = delete;
  ~PendingWakes() { wake(); }
  void add(const std::shared_ptr<StreamShared>& stream);
  void wake();

 private:
  std::vector<std::shared_ptr<StreamShared>> streams_;
};

// Applies one received binary message to the link's streams; a data payload stays in it.
// With `later`, the readers of a stream given data are woken through it rather than at once.
void apply(const std::shared_ptr<Link>& link, const std::shared_ptr<const Serving>& serving, StreamThreads& threads,
           SecretBytes message, PendingWakes* later = nullptr);
// Serves one stream to its end on the calling thread.
void serve_stream(const Serving& serving, std::shared_ptr<StreamShared> stream);

}  // namespace tovrel::node::tunnel

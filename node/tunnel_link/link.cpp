/*
 * Carries many streams over one WebSocket, each with its own credit window. An incoming message
 * goes through apply, which updates the link's table under its lock and then feeds or wakes the
 * stream; a newly opened stream gets a thread running serve_stream. That thread reads and writes
 * through TunnelStream, whose outgoing bytes are entered in the table first and then written under
 * the writer lock. Reading hands credit back to the peer, and incoming credit wakes blocked
 * writers. Call drain before StreamThreads is destroyed, because its joins wait for threads that
 * may be blocked on a stream.
 */
#include "node/tunnel_link/link.hpp"

#include <algorithm>
#include <cstring>

#include "common/thread.hpp"
#include "common/websocket.hpp"

namespace tovrel::node::tunnel {
namespace {

using SteadyClock = std::chrono::steady_clock;

io::IoError broken_pipe() { return io::IoError{io::IoKind::broken_pipe, false, false, "broken pipe"}; }

// A client's frames are masked; a failing random source still gives a valid frame.
SecretBytes masked_frame(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
  return ws::encode_frame(opcode, payload, websocket::random_mask().value_or(websocket::Mask{}));
}

// One masked message holding one data frame of `piece`, appended to `wire`: the frames that
// one write of the stream carries go out in one write to the link.
void append_data_message(SecretBytes& wire, std::uint32_t stream, Kind kind, std::span<const std::uint8_t> piece) {
  const auto lead = frame::header(stream, kind, frame::kData, piece.size());
  const auto mask = websocket::random_mask().value_or(websocket::Mask{});
  std::array<std::uint8_t, websocket::kMaxHeader> head{};
  // The length in the head covers the tunnel header and the piece together, as both form one
  // message. With a 4-byte mask and a two-byte length, a 1,000-byte piece gets an 8-byte head.
  wire.append(std::span(head).first(websocket::encode_head(
      true, static_cast<std::uint8_t>(websocket::Opcode::Binary), lead.size() + piece.size(), mask, head)));
  // Marks where this message's payload starts. If wire already holds 100 bytes and the head takes
  // 8, masking starts at 108; starting earlier would garble the head or scramble messages that are
  // already masked.
  const std::size_t at = wire.size();
  wire.append(lead);
  wire.append(piece);
  websocket::apply_mask(wire.mutable_bytes().subspan(at), mask);
}

bool contains_blank_line(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view kBlank = "\r\n\r\n";
  return std::search(bytes.begin(), bytes.end(), kBlank.begin(), kBlank.end()) != bytes.end();
}

void serve_acme(const Serving& serving, TunnelStream& stream) {
  (void)stream.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(kAcmeWait));
  // The read timeout limits one quiet spell, while this deadline also stops a peer that keeps
  // sending a few bytes at a time. The size check comes before each read, so the head can pass
  // kAcmeHeadLimit by at most one chunk.
  const auto deadline = SteadyClock::now() + kAcmeWait;
  std::vector<std::uint8_t> head;
  std::array<std::uint8_t, 1'024> chunk{};
  while (!contains_blank_line(head) && head.size() <= kAcmeHeadLimit && SteadyClock::now() < deadline) {
    auto n = stream.read_some(chunk);
    if (!n) {
      if (n.error().kind == io::IoKind::would_block) continue;
      return;
    }
    // An early end still gets an answer, worked out from whatever arrived. Only a read error other
    // than a timeout leaves without one.
    if (*n == 0) break;
    head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  const std::string answer = serving.challenges ? acme::http01_answer(*serving.challenges, head)
                                                : acme::http01_answer(acme::Challenges{}, head);
  (void)stream.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  stream.finish();
}

}  // namespace

// The number of streams of one kind that may be open at once. apply refuses an opening when the
// count has reached it, so with four Acme streams open the fifth is reset. A value outside the
// enum gets 0 and is always refused.
std::size_t stream_limit(Kind kind) {
  switch (kind) {
    case Kind::Device: return 64;
    case Kind::Public: return 16;
    case Kind::Acme: return 4;
  }
  return 0;
}

Link::Link(ws::Writable& writer, std::function<void()> close_action)
    : writer_(writer), close_action_(std::move(close_action)) {}

Link::~Link() { stop_credits(); }

io::IoResult<void> Link::write_message(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
  if (closed_) return std::unexpected(broken_pipe());
  return write_wire(masked_frame(opcode, payload).bytes());
}

// Takes bytes that are already framed and masked. The writer lock keeps messages from different
// threads from mixing on the wire.
io::IoResult<void> Link::write_wire(std::span<const std::uint8_t> frames) {
  if (closed_) return std::unexpected(broken_pipe());
  io::IoResult<void> written;
  {
    std::lock_guard lock(writer_mutex_);
    written = writer_.write_all(frames);
  }
  if (!written) {
    // The close action runs after the writer lock is released, so it does not block anyone waiting
    // for that lock. It can run more than once, since a later close() calls it again.
    closed_ = true;
    if (close_action_) close_action_();
    return written;
  }
  // A credit queued while this thread held the writer lock found the lock taken and was left in
  // the queue. Without this call it would stay there until the next write, and the peer could wait
  // for it in vain.
  flush_credits();
  return written;
}

// Queues the credit and tries to send it, but does not wait for a writer that is busy. This lets a
// reader hand back credit while another thread is stuck in a long write.
void Link::send_credit(std::uint32_t stream, Kind kind, std::uint32_t credit) {
  {
    std::lock_guard lock(credit_mutex_);
    if (credits_stopped_ || closed_) return;
    credits_.push_back({stream, kind, credit});
    credits_queued_.store(true);
  }
  flush_credits();
}

void Link::flush_credits() {
  // Checked again after each round, with the writer lock released, to catch a credit queued during
  // the write by a thread that failed to get the lock.
  while (credits_queued_.load()) {
    {
      std::unique_lock writer(writer_mutex_, std::try_to_lock);
      if (!writer.owns_lock()) return;  // its holder looks again once it lets go
      std::vector<Credit> taken;
      {
        std::lock_guard lock(credit_mutex_);
        // The list and its flag change together under the credit lock. Clearing the flag later,
        // outside it, could wipe out the mark of a credit added in between. The lock order is
        // writer first, then credit.
        taken.swap(credits_);
        credits_queued_.store(false);
      }
      if (closed_) return;
      SecretBytes wire;
      for (const auto& c : taken) {
        const auto tunnel_frame = frame::encode(c.stream, c.kind, frame::kCredit, frame::credit_payload(c.amount));
        wire.append(masked_frame(ws::Opcode::Binary, tunnel_frame.bytes()).bytes());
      }
      if (!wire.empty() && !writer_.write_all(wire.bytes())) {
        closed_ = true;
        // Let go before the close action, as in write_wire.
        writer.unlock();
        if (close_action_) close_action_();
        return;
      }
    }
  }
}

// After this, send_credit drops what it is given, and credits still in the queue are discarded.
void Link::stop_credits() {
  std::lock_guard lock(credit_mutex_);
  credits_stopped_ = true;
  credits_.clear();
  credits_queued_.store(false);
}

io::IoResult<void> Link::send(std::uint32_t stream, Kind kind, std::uint8_t flags, std::span<const std::uint8_t> payload) {
  auto bytes = frame::encode(stream, kind, flags, payload);
  return write_message(ws::Opcode::Binary, bytes.bytes());
}

io::IoResult<void> Link::send_wire(std::span<const std::uint8_t> messages) { return write_wire(messages); }

io::IoResult<void> Link::send_control(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
  return write_message(opcode, payload);
}

void Link::close(std::uint16_t code) {
  if (!closed_) {
    // Only tries the lock: a writer stuck on a dead connection would otherwise hold up the close.
    // If the lock is taken, the link closes without a Close frame.
    std::unique_lock lock(writer_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      // The code goes out high byte first: 1000 is 0x03E8 and becomes 0x03, 0xE8.
      const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
      (void)writer_.write_all(masked_frame(ws::Opcode::Close, payload).bytes());
    }
  }
  closed_ = true;
  if (close_action_) close_action_();
}

void Link::reset(std::uint32_t stream, Kind kind) {
  std::optional<frame::StreamState<std::shared_ptr<StreamShared>>> removed;
  {
    // The stream leaves the table under the lock, but the abort and the send come after it, so a
    // slow write does not keep other streams from the table.
    std::lock_guard lock(table_mutex_);
    removed = table_.remove(stream);
  }
  if (removed) removed->handle->abort();
  (void)send(stream, kind, frame::kReset, {});
}

// Ends each stream without telling the peer. The handles are taken out under the table lock and
// aborted outside it, which wakes threads blocked in a read or waiting for window.
void Link::drain() {
  stop_credits();
  std::map<std::uint32_t, frame::StreamState<std::shared_ptr<StreamShared>>> streams;
  {
    std::lock_guard lock(table_mutex_);
    streams = table_.take_all();
  }
  for (auto& [id, state] : streams) state.handle->abort();
}

bool StreamShared::push(SecretBytes message, std::span<const std::uint8_t> payload, bool ends, bool wake) {
  {
    std::lock_guard lock(inbound_mutex_);
    // Refuses the whole message if it would take the unread bytes past kMaxBuffered; nothing is
    // queued, and the callers in apply then reset the stream.
    if (unread_ + payload.size() > kMaxBuffered) return false;
    // The payload is a view into message, so the two are queued together and the bytes live until
    // they are read.
    if (!payload.empty()) queue_.push_back({std::move(message), payload});
    unread_ += payload.size();
    if (ends) ended_ = true;
  }
  if (wake) wake_readers();
  return true;
}

void StreamShared::wake_readers() { readers_.notify_all(); }

void PendingWakes::add(const std::shared_ptr<StreamShared>& stream) {
  // Kept free of duplicates, so ten messages for one stream in a batch cost one wake instead of
  // ten.
  if (std::ranges::find(streams_, stream) == streams_.end()) streams_.push_back(stream);
}

void PendingWakes::wake() {
  for (const auto& stream : streams_) stream->wake_readers();
  streams_.clear();
}

void StreamShared::abort() {
  {
    std::lock_guard lock(inbound_mutex_);
    aborted_ = true;
    queue_.clear();  // each buffer wipes itself
    unread_ = 0;
  }
  readers_.notify_all();
  wake_writers();
}

void StreamShared::wake_writers() {
  {
    std::lock_guard lock(epoch_mutex_);
    // The count lets write_some notice a wake that came between its look at the window and its
    // wait. A bare notify at that moment would be lost.
    ++epoch_;
  }
  writers_.notify_all();
}

// Enters the credit in the table and returns the link to send it on, or null if there is nothing
// to send: zero credit, a link that is gone, or a stream the table no longer accepts frames for.
// Recording comes before sending, so that data the peer sends in reply finds the credit already
// counted.
std::shared_ptr<Link> StreamShared::record_grant(std::uint32_t credit) {
  if (credit == 0) return nullptr;
  auto link = link_.lock();
  if (!link) return nullptr;
  std::lock_guard lock(link->table_lock());
  auto applied = link->table().apply_parts(frame::Direction::FromAcceptor, id_, kind_, frame::kCredit,
                                           frame::credit_payload(credit),
                                           [](std::uint32_t, Kind) { return std::shared_ptr<StreamShared>(); });
  if (!std::holds_alternative<frame::Existing<std::shared_ptr<StreamShared>>>(applied)) return nullptr;
  return link;
}

void StreamShared::grant(std::uint32_t credit) {
  if (auto link = record_grant(credit)) (void)link->send(id_, kind_, frame::kCredit, frame::credit_payload(credit));
}

// Like grant, but through the credit queue, so a reader does not wait behind a writer that holds
// the link.
void StreamShared::grant_soon(std::uint32_t credit) {
  if (auto link = record_grant(credit)) link->send_credit(id_, kind_, credit);
}

// Sends the end of this side's data at most once; a second call, or one after an abort, does
// nothing. With leave set, the stream also leaves the table under the same lock.
void StreamShared::close_out(bool leave) {
  {
    std::lock_guard lock(inbound_mutex_);
    if (aborted_ || out_closed_) return;
    out_closed_ = true;
  }
  auto link = link_.lock();
  if (!link) return;
  bool accepted = false;
  {
    std::lock_guard lock(link->table_lock());
    auto applied = link->table().apply_parts(frame::Direction::FromAcceptor, id_, kind_, frame::kEnd, {},
                                             [](std::uint32_t, Kind) { return std::shared_ptr<StreamShared>(); });
    accepted = std::holds_alternative<frame::Existing<std::shared_ptr<StreamShared>>>(applied);
    if (leave) (void)link->table().remove(id_);
  }
  if (accepted) (void)link->send(id_, kind_, frame::kEnd, {});
}

io::IoResult<std::size_t> TunnelStream::read_some(std::span<std::uint8_t> out) {
  StreamShared& s = *shared_;
  std::optional<SteadyClock::time_point> deadline;
  {
    std::lock_guard lock(s.timeout_mutex_);
    // Fixed once per call, so a wake that brings no data does not extend the wait.
    if (s.read_timeout_) deadline = SteadyClock::now() + *s.read_timeout_;
  }
  std::size_t moved = 0;
  {
    std::unique_lock lock(s.inbound_mutex_);
    // Queued bytes are handed out before the end is reported, so a reader gets everything sent
    // ahead of it. An abort empties the queue, so its error shows at once.
    while (s.queue_.empty()) {
      if (s.aborted_) return std::unexpected(io::IoError{io::IoKind::connection_reset, false, false, "connection reset"});
      if (s.ended_) return 0;

      if (deadline) {
        if (s.readers_.wait_until(lock, *deadline) == std::cv_status::timeout && s.queue_.empty() && !s.aborted_ &&
            !s.ended_) {
          return std::unexpected(io::IoError{io::IoKind::would_block, false, false, "would block"});
        }
      } else {
        s.readers_.wait(lock);
      }
    }
    while (moved < out.size() && !s.queue_.empty()) {
      auto& front = s.queue_.front().rest;
      const std::size_t n = std::min(out.size() - moved, front.size());
      std::memcpy(out.data() + moved, front.data(), n);
      moved += n;
      // A message that does not fit keeps its tail for the next read. With 10 bytes of room and
      // messages of 6 and 8, this copies 6 and then 4, leaves 4 in the second, and unread_ falls
      // from 14 to 4.
      front = front.subspan(n);
      if (front.empty()) s.queue_.pop_front();
    }
    s.unread_ -= moved;
  }
  const auto total = s.consumed_.fetch_add(moved) + moved;
  if (total >= kGrantEvery) {
    // Credit is returned in batches rather than for each read. Handles can share this counter, and
    // exchange makes sure bytes are granted once: a second reader that also crossed the mark takes
    // 0, which record_grant ignores.
    const auto taken = s.consumed_.exchange(0);
    s.grant_soon(static_cast<std::uint32_t>(std::min<std::uint64_t>(taken, 0xFFFF'FFFFu)));
  }
  return moved;
}

io::IoResult<std::size_t> TunnelStream::write_some(std::span<const std::uint8_t> data) {
  StreamShared& s = *shared_;
  if (data.empty()) return 0;
  {
    std::lock_guard lock(s.inbound_mutex_);
    if (s.aborted_ || s.out_closed_) return std::unexpected(broken_pipe());
  }
  std::optional<SteadyClock::time_point> deadline;
  {
    std::lock_guard lock(s.timeout_mutex_);
    if (s.write_timeout_) deadline = SteadyClock::now() + *s.write_timeout_;
  }
  auto link = s.link_.lock();
  if (!link) return std::unexpected(broken_pipe());
  for (;;) {
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(s.epoch_mutex_);
      // Read before the window is checked. If credit arrives after that check, the count differs
      // below and the loop looks again instead of sleeping.
      epoch = s.epoch_;
    }
    // As many frames as the window takes, in one write: a write per 16 KiB frame cost a
    // system call and a wake of the relay's reader each.
    std::size_t taken = 0;
    bool refused = false;
    {
      std::lock_guard lock(link->table_lock());
      const auto* state = link->table().find(s.id_);
      if (state == nullptr) return std::unexpected(broken_pipe());
      while (!refused && taken < data.size() && state != nullptr && state->window_from_acceptor > 0) {
        // If a frame holds 16 KiB, 40 KiB of data against a 20 KiB window gives chunks of 16 and
        // 4. The call then returns 20 KiB, and the caller must offer the rest again.
        const auto chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>({data.size() - taken, state->window_from_acceptor, kMaxDataPayload}));
        auto applied = link->table().apply_parts(frame::Direction::FromAcceptor, s.id_, s.kind_, frame::kData,
                                                 data.subspan(taken, chunk),
                                                 [](std::uint32_t, Kind) { return std::shared_ptr<StreamShared>(); });
        refused = !std::holds_alternative<frame::Existing<std::shared_ptr<StreamShared>>>(applied);
        if (!refused) taken += chunk;
        state = link->table().find(s.id_);
      }
    }
    if (taken > 0) {
      auto wire = SecretBytes::with_capacity(taken + (taken / kMaxDataPayload + 1) * (websocket::kMaxHeader + frame::kHeader));
      // Cuts the data at the same places as the loop above: only the last chunk can be shorter
      // than kMaxDataPayload. The frames sent must match those the table has counted.
      for (std::size_t at = 0; at < taken; at += kMaxDataPayload) {
        append_data_message(wire, s.id_, s.kind_, data.subspan(at, std::min(kMaxDataPayload, taken - at)));
      }
      if (!link->send_wire(wire.bytes())) return std::unexpected(broken_pipe());
      return taken;
    }
    if (refused) return std::unexpected(broken_pipe());
    {
      // abort sets its flag before it raises the epoch, so an abort is either seen here or makes
      // the epoch check below fail.
      std::lock_guard lock(s.inbound_mutex_);
      if (s.aborted_) return std::unexpected(broken_pipe());
    }
    std::unique_lock lock(s.epoch_mutex_);
    if (s.epoch_ != epoch) continue;
    if (deadline) {
      // A timeout counts only if the epoch has not moved; otherwise there may be new window, and
      // the loop tries once more.
      if (s.writers_.wait_until(lock, *deadline) == std::cv_status::timeout && s.epoch_ == epoch) {
        return std::unexpected(io::IoError{io::IoKind::timed_out, false, false, "timed out"});
      }
    } else {
      s.writers_.wait(lock);
    }
  }
}

io::IoResult<void> TunnelStream::write_all(std::span<const std::uint8_t> data) {
  // The write timeout starts afresh for each part, so it limits a stall and not the whole
  // transfer.
  while (!data.empty()) {
    auto n = write_some(data);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  return {};
}

std::size_t TunnelStream::ready() const {
  std::lock_guard lock(shared_->inbound_mutex_);
  return shared_->unread_;
}

io::IoResult<void> TunnelStream::set_read_timeout(std::chrono::microseconds limit) {
  std::lock_guard lock(shared_->timeout_mutex_);
  shared_->read_timeout_ = limit.count() > 0 ? std::optional(limit) : std::nullopt;
  return {};
}

io::IoResult<void> TunnelStream::set_write_timeout(std::chrono::microseconds limit) {
  std::lock_guard lock(shared_->timeout_mutex_);
  shared_->write_timeout_ = limit.count() > 0 ? std::optional(limit) : std::nullopt;
  return {};
}

void TunnelStream::finish() {
  // Out of the table before the end goes out: a peer that opens its next stream on seeing
  // the end finds this one's place free.
  shared_->close_out(true);
  // Needed when the sending side was already closed by shutdown: close_out then returns early and
  // leaves the stream in the table.
  if (auto link = shared_->link_.lock()) {
    std::lock_guard lock(link->table_lock());
    (void)link->table().remove(shared_->id_);
  }
  shared_->abort();
}

void TunnelStream::shutdown(net::tls_front::Shut how) {
  using net::tls_front::Shut;
  if (how == Shut::read) return;
  if (how == Shut::write) {
    shared_->close_out();
    return;
  }
  if (auto link = shared_->link_.lock()) {
    bool was_there = false;
    {
      std::lock_guard lock(link->table_lock());
      was_there = link->table().remove(shared_->id_).has_value();
    }
    // The reset goes out only if the stream was still in the table, so a repeated shutdown does
    // not send a second one.
    if (was_there) {
      shared_->abort();
      (void)link->send(shared_->id_, shared_->kind_, frame::kReset, {});
    }
  }
  shared_->abort();
}

io::IoResult<std::unique_ptr<net::tls_front::Conn>> TunnelStream::second_handle() {
  // Both handles share one state: the receive queue, the timeouts and the closing are common to
  // them.
  return std::unique_ptr<net::tls_front::Conn>(std::make_unique<TunnelStream>(shared_));
}

StreamThreads::~StreamThreads() {
  for (auto& entry : threads_) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

bool StreamThreads::start(std::function<void()> work) {
  // Joins threads that have finished, so the list does not grow with every stream served. The flag
  // is set as the last step of the thread, which keeps the join short. The list has no lock, so
  // calls to start must not overlap.
  std::erase_if(threads_, [](Entry& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([work = std::move(work), done] {
      set_thread_name("tovrel-tunnel-stream");
      work();
      done->store(true);
    });
    threads_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void apply(const std::shared_ptr<Link>& link, const std::shared_ptr<const Serving>& serving, StreamThreads& threads,
           SecretBytes message, PendingWakes* later) {
  auto decoded = frame::decode(message.bytes());
  const auto* f = std::get_if<frame::Frame>(&decoded);
  if (f == nullptr) return;
  using Handle = std::shared_ptr<StreamShared>;
  frame::Applied<Handle> applied = frame::Ignored{};
  {
    std::unique_lock lock(link->table_lock());
    // Counted under the same lock that records the stream, so two openings cannot both take the
    // last place.
    if ((f->flags & frame::kOpen) != 0 && link->table().count(f->kind) >= stream_limit(f->kind)) {
      // Over the kind's limit: the id is not recorded, only refused.
      lock.unlock();
      (void)link->send(f->stream, f->kind, frame::kReset, {});
      return;
    }
    applied = link->table().apply_parts(frame::Direction::FromOpener, f->stream, f->kind, f->flags, f->payload,
                                        [&](std::uint32_t id, Kind kind) {
                                          return std::make_shared<StreamShared>(id, kind, link);
                                        });
  }
  if (std::holds_alternative<frame::SequenceError>(applied)) {
    // A reset is not answered with another reset, or two sides that disagree could keep sending
    // them back and forth.
    if ((f->flags & frame::kReset) == 0) link->reset(f->stream, f->kind);
    return;
  }
  if (const auto* opened = std::get_if<frame::Opened<Handle>>(&applied)) {
    Handle stream = opened->handle;
    if (!stream->push(std::move(message), f->payload, (f->flags & frame::kEnd) != 0)) {
      link->reset(f->stream, f->kind);
      return;
    }
    // The peer gets its first credit before the thread starts, so the request can already be on
    // its way while the thread comes up.
    stream->grant(kFirstCredit);
    if (!threads.start([serving, stream] { serve_stream(*serving, stream); })) link->reset(f->stream, f->kind);
    return;
  }
  if (const auto* existing = std::get_if<frame::Existing<Handle>>(&applied)) {
    const Handle& stream = existing->handle;
    if ((f->flags & frame::kReset) != 0) {
      stream->abort();
    } else if ((f->flags & frame::kCredit) != 0) {
      // apply_parts has already handled the credit in the table; only the writers waiting for it
      // are left to wake.
      stream->wake_writers();
    } else {
      if (!stream->push(std::move(message), f->payload, (f->flags & frame::kEnd) != 0, later == nullptr)) {
        link->reset(f->stream, f->kind);
        return;
      }
      // With a batch, the reader is not woken until the caller runs PendingWakes::wake; leaving
      // that out could let it sleep with data in its queue.
      if (later != nullptr) later->add(stream);
      if (existing->removed) stream->abort();
    }
  }
}

void serve_stream(const Serving& serving, std::shared_ptr<StreamShared> stream) {
  const Kind kind = stream->kind();
  // Acme streams are answered in plain HTTP, without a certificate. The other kinds need both a
  // certificate configuration and an upstream, and are reset if either is absent.
  if (kind == Kind::Acme) {
    TunnelStream handle(stream);
    serve_acme(serving, handle);
    return;
  }
  const auto& upstream = kind == Kind::Device ? serving.device_upstream : serving.public_upstream;
  std::optional<tls::ServerConfig> config;
  if (serving.picker) config = public_cert::CertPicker::config(serving.picker, kind);
  auto handle = std::make_unique<TunnelStream>(stream);
  if (!config || !upstream) {
    handle->shutdown(net::tls_front::Shut::both);
    return;
  }
  // Static because it stands in by reference for an absent stop flag and must outlive the call.
  static const std::atomic<bool> never{false};
  net::tls_front::serve_connection(std::move(handle), *config, *upstream, serving.limits,
                                   serving.stop ? *serving.stop : never);
}

}  // namespace tovrel::node::tunnel

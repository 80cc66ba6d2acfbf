/*
 * Relays WebSocket frames between a program and a service once the upgrade is done. `relay` runs
 * `direction` twice, on two threads, one per sender; each parses a frame, checks it, encodes it
 * anew and writes it to the other side. A placeholder in a program frame ends the connection,
 * while real values in service frames are turned into placeholders. The two threads meet in
 * `Shared`, where the first `end` closes both sides. `handshake_request` and `check_accept` belong
 * before `relay`: they keep extensions out, which the frame parser counts on.
 */
#include "broker/proxy/ws.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace tovrel::broker::proxy::ws {
namespace {

using Clock = std::chrono::steady_clock;
using Mask = std::array<std::uint8_t, 4>;
constexpr std::size_t kReadArea = 16'384;

// Empty when the random source fails; callers then send no frame to the service, since one without
// a mask would break the protocol.
std::optional<Mask> random_mask() {
  Mask m{};
  if (!fill_random(m)) return std::nullopt;
  return m;
}

struct Close {
  std::uint16_t code;
  std::string reason;
};

enum class Direction { FromProgram, FromService };

// State of one relayed connection, used by both direction threads at once, hence the atomics. It
// holds the endpoints by reference, so they must outlive it.
struct Shared {
  Shared(Endpoint& p, Endpoint& s, const Limits& l) : program(p), service(s), limits(l), start(Clock::now()) {}

  Endpoint& program;
  Endpoint& service;
  Limits limits;
  Clock::time_point start;
  // Milliseconds since `start`, updated by frames of either direction, so traffic one way also
  // keeps the quiet way from counting as idle.
  std::atomic<std::int64_t> last_frame_ms{0};
  // When the first Close was relayed; -1 while there was none.
  std::atomic<std::int64_t> first_close_ms{-1};
  // Indexed by sender: 0 is the program, 1 the service.
  std::atomic<bool> relayed_close[2] = {false, false};
  std::atomic<bool> ended{false};

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // Ends the connection for both directions. An empty argument means that side gets no Close
  // frame, just the shutdown. The other thread notices `ended` at its next loop turn, after its
  // current read or write has returned.
  void end(std::optional<Close> to_program, std::optional<Close> to_service) {
    // Both threads may get here together; the exchange lets one through, so one set of Close
    // frames is sent.
    if (ended.exchange(true)) return;
    if (to_program) {
      auto f = close_frame(to_program->code, to_program->reason, std::nullopt);
      (void)program.write_all(f.bytes());
    }
    if (to_service) {
      // Frames towards the service carry a mask, those towards the program do not. Without a mask
      // the Close is left out, but the shutdown below still happens.
      if (auto mask = random_mask()) {
        auto f = close_frame(to_service->code, to_service->reason, mask);
        (void)service.write_all(f.bytes());
      }
    }
    program.shutdown();
    service.shutdown();
  }

  // Ends the connection over a bad frame. The side that sent it gets the precise code and reason;
  // the other gets a general one: 1001 for the service, 1014 for the program.
  void fault(Direction d, std::uint16_t code, const std::string& reason, const ReportFn& report) {
    if (d == Direction::FromProgram) {
      report({Report::Kind::ProgramRefused,
              fmt::format("The program sent a WebSocket frame that Tovrel does not pass on: {}.", reason)});
      end(Close{code, reason}, Close{1001, ""});
    } else {
      report({Report::Kind::ServiceRefused,
              fmt::format("The service sent a WebSocket frame that Tovrel does not pass on: {}.", reason)});
      end(Close{1014, "Tovrel: the service sent a frame that it does not pass on."}, Close{code, reason});
    }
  }
};

// One parsed frame; the payload is already unmasked.
struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  SecretBytes payload;
};

bool is_control(std::uint8_t op) { return op >= 8; }

// One direction's frame reader.
class Frames {
 public:
  Frames(SecretBytes ahead) : buffer_(std::move(ahead)) {}

  // `More` leaves the buffer untouched, so the same frame is parsed again from its first byte
  // after the next `append`.
  enum class Step { Frame, More, Fault };
  struct Parsed {
    Step step;
    Frame frame;
    std::uint16_t code = 0;
    std::string reason;
  };

  static Parsed more() { return Parsed{Step::More, {}, 0, {}}; }

  // Takes one whole frame off the front of the buffer. The header checks run as soon as their
  // bytes are there, so a bad frame is refused without waiting for its payload.
  Parsed parse(bool expect_mask, std::size_t limit) {
    auto b = buffer_.bytes();
    if (b.size() < 2) return more();
    if ((b[0] & 0x70) != 0) {
      return {Step::Fault, {}, 1002, "a reserved bit is set (a compressed frame), and no extension was agreed"};
    }
    std::uint8_t op = b[0] & 0x0f;
    // Known are 0 to 2 (continuation, text, binary) and 8 to 10 (close, ping, pong).
    if (!(op <= 2 || (op >= 8 && op <= 10))) return {Step::Fault, {}, 1002, "an unknown opcode"};
    bool masked = (b[1] & 0x80) != 0;
    // Clients must mask and servers must not, so the program's direction expects a mask and the
    // service's expects none.
    if (masked != expect_mask) {
      return {Step::Fault, {}, 1002, expect_mask ? "the frame is not masked" : "the frame is masked"};
    }
    // Up to 125 this is the length itself; 126 means two more bytes hold it and 127 means eight,
    // high byte first. For 126 followed by 0x01 0x2C the length is 256 + 44 = 300, and a masked
    // frame then needs 4 + 4 + 300 = 308 bytes.
    std::uint64_t len = b[1] & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (b.size() < 4) return more();
      len = (std::uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (b.size() < 10) return more();
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + static_cast<std::size_t>(i)];
      at = 10;
    }
    bool fin = (b[0] & 0x80) != 0;
    if (is_control(op) && (!fin || len > kMaxControlPayload)) {
      return {Step::Fault, {}, 1002, "a control frame is fragmented or longer than 125 bytes"};
    }
    // This must come before the sum below: the length is a 64-bit number chosen by the sender, and
    // a huge one would wrap `need`. It also stops the buffer from growing for a frame that will be
    // refused.
    if (len > limit) return {Step::Fault, {}, 1009, "the frame is larger than the limit of 1 MiB"};
    std::size_t need = at + (masked ? 4 : 0) + static_cast<std::size_t>(len);
    if (b.size() < need) return more();
    Frame f;
    f.fin = fin;
    f.opcode = op;
    f.payload = SecretBytes(b.subspan(at + (masked ? 4 : 0), static_cast<std::size_t>(len)));
    if (masked) {
      auto key = b.subspan(at, 4);
      auto p = f.payload.mutable_bytes();
      for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= key[i % 4];
    }
    // `b` looks into `buffer_`, so the payload and the key are used up before the buffer is
    // replaced by what follows the frame.
    buffer_ = SecretBytes(b.subspan(need));
    return Parsed{Step::Frame, std::move(f), 0, {}};
  }

  // Grows to twice the size needed, so a large frame arriving in many reads is not moved at each
  // one: 10 bytes held and 100 new ones give room for 220.
  void append(std::span<const std::uint8_t> bytes) {
    if (buffer_.capacity() - buffer_.size() < bytes.size()) {
      auto bigger = SecretBytes::with_capacity(2 * (buffer_.size() + bytes.size()));
      bigger.append(buffer_.bytes());
      buffer_ = std::move(bigger);
    }
    buffer_.append(bytes);
  }

 private:
  SecretBytes buffer_;
};

bool ends_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tail) {
  return data.size() >= tail.size() && std::memcmp(data.data() + data.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> head) {
  return data.size() >= head.size() && std::memcmp(data.data(), head.data(), head.size()) == 0;
}

// Leaves in `buf` the last `keep` bytes of its old content followed by `more`, or all of them if
// there are fewer.
void keep_last(SecretBytes& buf, std::span<const std::uint8_t> more, std::size_t keep) {
  SecretBytes joined = SecretBytes::with_capacity(buf.size() + more.size());
  joined.append(buf.bytes());
  joined.append(more);
  std::size_t from = joined.size() > keep ? joined.size() - keep : 0;
  buf = SecretBytes(joined.bytes().subspan(from));
}

// Real values that start at the end of one service message and go on in the next.
class Boundary {
 public:
  // `pairs_` refers to the caller's secrets, which must outlive this object. `keep_` is one less
  // than the longest form, because a split value has at least one byte in the other message.
  Boundary(const RelaySecrets& secrets) : pairs_(secrets.pairs), keep_(echo::keep_length(secrets.pairs)) {
    for (const auto& p : pairs_) {
      if (auto pattern = echo::Pattern::escaped(p.from.bytes(), p.to)) patterns_.push_back(std::move(*pattern));
    }
  }

  // True when the frame completes a value split over two messages.
  bool frame(const Frame& f) {
    if (keep_ == 0) return false;
    // Opcodes 1 and 2 start a message, so the end of the one before becomes `previous_`.
    // Continuations (0) add to the current one. Control frames must not be passed in: their bytes
    // would be taken for message text.
    if (f.opcode == 1 || f.opcode == 2) {
      previous_ = std::move(current_last_);
      current_last_ = SecretBytes();
      current_first_ = SecretBytes();
    }
    bool split = false;
    // The start of a message may itself come in pieces. With the value "abcd" and a previous
    // message ending in "ab", the fragments "c" and "d" make `current_first_` "c", then "cd", and
    // the second one completes the value.
    if (current_first_.size() < keep_ && !previous_.empty()) {
      auto room = keep_ - current_first_.size();
      current_first_.append(f.payload.bytes().first(std::min(room, f.payload.size())));
      split = test();
    }
    keep_last(current_last_, f.payload.bytes(), keep_);
    return split;
  }

 private:
  // Tries each way to cut a value in two: for "abcd", "a" and "bcd", "ab" and "cd", "abc" and "d".
  // Escaped forms vary in length, so they are matched on the joined bytes instead.
  bool test() const {
    auto prev = previous_.bytes();
    auto cur = current_first_.bytes();
    for (const auto& p : pairs_) {
      auto from = p.from.bytes();
      for (std::size_t k = 1; k < from.size(); ++k) {
        if (ends_with(prev, from.first(k)) && starts_with(cur, from.subspan(k))) return true;
      }
    }
    SecretBytes joined;
    joined.append(prev);
    joined.append(cur);
    for (const auto& pattern : patterns_) {
      for (std::size_t pos = 0; pos < prev.size(); ++pos) {
        auto m = pattern.match_at(joined.bytes(), pos, true);
        // A match must reach past the end of `prev`; one that lies wholly within it is no split.
        if (m.kind == echo::Match::Kind::Full && pos + m.length > prev.size()) return true;
      }
    }
    return false;
  }

  const std::vector<echo::Pair>& pairs_;
  std::vector<echo::Pattern> patterns_;
  std::size_t keep_;
  SecretBytes previous_, current_first_, current_last_;
};

// Relays one sender's frames until the connection ends. `ahead` holds bytes already read from that
// side, which are parsed before the first read.
void direction(Shared& shared, Direction d, SecretBytes ahead, const RelaySecrets& secrets, const ReportFn& report) {
  bool from_program = d == Direction::FromProgram;
  Endpoint& in = from_program ? shared.program : shared.service;
  Endpoint& out = from_program ? shared.service : shared.program;
  int self = from_program ? 0 : 1;
  Frames frames(std::move(ahead));
  // True between the first and the last fragment of a message; control frames may come in between
  // and leave it alone.
  bool in_message = false;
  http1::Scanner scanner(secrets.placeholders);
  http1::Replacer replacer(echo::clone_pairs(secrets.pairs));
  Boundary boundary(secrets);
  bool reported_replace = false;
  auto area = SecretBytes::zeroed(kReadArea);

  while (!shared.ended) {
    auto parsed = frames.parse(from_program, shared.limits.frame_limit);
    if (parsed.step == Frames::Step::Fault) {
      shared.fault(d, parsed.code, parsed.reason, report);
      return;
    }
    if (parsed.step == Frames::Step::More) {
      auto n = in.read(area.mutable_bytes());
      if (n && *n > 0) {
        frames.append(area.bytes().first(*n));
        continue;
      }
      if (n) {  // end of stream
        // A side that has sent its Close may stop sending while the answer is still on its way, so
        // this thread leaves and the other one goes on. In the other cases the connection is over.
        if (!shared.relayed_close[self] || shared.relayed_close[1 - self]) {
          shared.end(std::nullopt, std::nullopt);
        }
        return;
      }
      auto kind = n.error().kind;
      if (kind == io::IoKind::interrupted) continue;
      // Both time limits are checked here alone, so they depend on reads that time out from time
      // to time.
      if (kind == io::IoKind::timed_out || kind == io::IoKind::would_block) {
        auto now = shared.now_ms();
        auto first_close = shared.first_close_ms.load();
        // After a Close has been relayed the idle limit no longer counts; the shorter question is
        // then how long to wait for the answering Close.
        if (first_close < 0 && now - shared.last_frame_ms >= shared.limits.idle.count()) {
          Close bye{1001, "Tovrel closed the WebSocket: no frame for too long."};
          shared.end(bye, bye);
          return;
        }
        if (first_close >= 0 && now - first_close >= shared.limits.close_wait.count()) {
          shared.end(std::nullopt, std::nullopt);
          return;
        }
        continue;
      }
      shared.end(std::nullopt, std::nullopt);
      return;
    }
    Frame& f = parsed.frame;
    shared.last_frame_ms = shared.now_ms();
    if (!is_control(f.opcode)) {
      if (f.opcode == 0 && !in_message) {
        shared.fault(d, 1002, "a continuation frame without a message", report);
        return;
      }
      if (f.opcode != 0 && in_message) {
        shared.fault(d, 1002, "a new message started inside a fragmented one", report);
        return;
      }
      in_message = !f.fin;
    }

    SecretBytes encoded;
    if (from_program) {
      // Control frames are scanned too, and before anything is written, so the frame with the
      // placeholder does not reach the service.
      if (auto found = scanner.feed(f.payload.bytes())) {
        auto name = secrets.name(*found);
        report({Report::Kind::ProgramRefused,
                fmt::format("A WebSocket frame of the program has the placeholder of {}. Tovrel does not put a real "
                            "value into a frame, so the service would get the placeholder.",
                            name)});
        shared.end(Close{1008, fmt::format("Tovrel: a frame has the placeholder of {}.", name)}, Close{1001, ""});
        return;
      }
      auto mask = random_mask();
      if (!mask) {
        shared.end(std::nullopt, std::nullopt);
        return;
      }
      encoded = encode(f.fin, f.opcode, f.payload.bytes(), mask);
    } else {
      bool replaced = false;
      if (is_control(f.opcode)) {
        // A control frame may arrive inside a fragmented message, so it gets a replacer of its own
        // and does not mix with the text held for that message. The change is made in place, which
        // keeps the payload's length.
        replaced = http1::Replacer(echo::clone_pairs(secrets.pairs)).replace_final(f.payload.mutable_bytes());
        encoded = encode(f.fin, f.opcode, f.payload.bytes(), std::nullopt);
      } else {
        // Must run before the payload is moved into the replacer, and on the unchanged bytes: it
        // looks for real values, not placeholders.
        if (boundary.frame(f)) {
          report({Report::Kind::ServiceRefused,
                  fmt::format("A real value of {} was split over two WebSocket messages of the service. Tovrel "
                              "cannot replace it across messages, so it closed the WebSocket before the rest was "
                              "sent.",
                              secrets.name(0))});
          shared.end(Close{1008, "Tovrel: the service split a real value over two messages."}, Close{1001, ""});
          return;
        }
        bool hit_before = replacer.hit;
        // The replacer may hold back bytes that could begin a value, so a frame can leave shorter
        // or longer than it came. The last fragment takes the held rest along, before the next
        // message begins.
        auto payload = replacer.feed(std::move(f.payload));
        if (f.fin) payload.append(replacer.finish().bytes());
        replaced = replacer.hit && !hit_before;
        encoded = encode(f.fin, f.opcode, payload.bytes(), std::nullopt);
      }
      if (replaced && !reported_replace) {
        reported_replace = true;
        report({Report::Kind::Replaced, {}});
      }
    }
    if (!out.write_all(encoded.bytes())) {
      shared.end(std::nullopt, std::nullopt);
      return;
    }
    if (f.opcode == static_cast<std::uint8_t>(Opcode::Close)) {
      // The own flag is set before the other's is read. If both Closes cross, at least one thread
      // therefore sees both flags and ends the connection.
      shared.relayed_close[self] = true;
      if (shared.relayed_close[1 - self]) {
        shared.end(std::nullopt, std::nullopt);
        return;
      }
      std::int64_t unset = -1;
      // Stores the time only if none is set, so the wait runs from the first Close.
      shared.first_close_ms.compare_exchange_strong(unset, shared.now_ms());
    }
  }
}

}  // namespace

// Builds one frame, with a mask if given. The 14 spare bytes are the largest header: 2, plus 8 of
// length, plus 4 of mask.
SecretBytes encode(bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                   std::optional<std::array<std::uint8_t, 4>> mask) {
  auto out = SecretBytes::with_capacity(payload.size() + 14);
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  std::uint8_t m = mask ? 0x80 : 0;
  auto n = payload.size();
  // The shortest length form that fits is used: 125 takes one byte, 126 becomes 126, 0, 126, and
  // 65,536 needs the eight-byte form.
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 65535) {
    out.push_back(static_cast<std::uint8_t>(m | 126));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
  } else {
    out.push_back(static_cast<std::uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((std::uint64_t{n} >> (8 * i)) & 0xff));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  out.append(std::span<const std::uint8_t>(mask->data(), 4));
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ (*mask)[i % 4]);
  return out;
}

// The payload is the code, high byte first, then the reason. A control frame holds at most 125
// bytes, so `kMaxCloseReason` may not exceed 123.
SecretBytes close_frame(std::uint16_t code, std::string_view reason, std::optional<std::array<std::uint8_t, 4>> mask) {
  std::size_t cut = std::min(reason.size(), kMaxCloseReason);
  // Cut at a character boundary: never in the middle of a UTF-8 sequence.
  while (cut > 0 && cut < reason.size() && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  SecretBytes payload;
  payload.push_back(static_cast<std::uint8_t>(code >> 8));
  payload.push_back(static_cast<std::uint8_t>(code & 0xff));
  payload.append(reason.substr(0, cut));
  return encode(true, static_cast<std::uint8_t>(Opcode::Close), payload.bytes(), mask);
}

// Looks through each header of that name and each comma-separated part of it, ignoring case: "h2c,
// WebSocket" has the token "websocket".
bool has_token(const http1::Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers) {
    if (!ascii::iequals(n, name)) continue;
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      if (ascii::iequals(ascii::trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Gives the reason to refuse the service's upgrade response, or nothing if it may go on. The
// status line and lines without a colon are skipped.
std::optional<std::string> check_accept(std::span<const std::uint8_t> head) {
  std::string decoded = http1::lossy_utf8(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  http1::Headers headers;
  std::string_view rest = decoded;
  bool first = true;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (first) {
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(ascii::trim(line.substr(0, colon))), std::string(ascii::trim(line.substr(colon + 1))));
  }
  if (!has_token(headers, "upgrade", "websocket")) return "The service switched to a protocol other than WebSocket.";
  for (const auto& [n, v] : headers) {
    if (ascii::iequals(n, "sec-websocket-extensions")) {
      return "The service turned on a WebSocket extension that Tovrel did not offer, so Tovrel could not check its "
             "frames.";
    }
  }
  return std::nullopt;
}

// With no extension offered, the service has none to accept, and the parser can treat a reserved
// bit as a fault.
void handshake_request(http1::Headers& headers) {
  std::erase_if(headers, [](const http1::Header& h) { return ascii::iequals(h.first, "sec-websocket-extensions"); });
}

// Blocks until both directions are done. The threads use `shared`, `serial` and the arguments by
// reference, so the join must come before the return.
void relay(Endpoint& program, Endpoint& service, SecretBytes program_ahead, SecretBytes service_ahead,
           const RelaySecrets& secrets, const Limits& limits, const ReportFn& report) {
  Shared shared(program, service, limits);
  // Reports come from both threads; the caller's callback sees them one at a time.
  std::mutex report_lock;
  ReportFn serial = [&](const Report& r) {
    std::lock_guard lock(report_lock);
    report(r);
  };
  std::thread program_side;
  try {
    program_side = std::thread([&, ahead = std::move(program_ahead)]() mutable {
      set_thread_name("tovrel-run-proxy-ws");
      direction(shared, Direction::FromProgram, std::move(ahead), secrets, serial);
    });
  } catch (const std::system_error&) {
    // No second thread could be started, and one direction alone is no relay, so both sides are
    // shut down.
    shared.end(std::nullopt, std::nullopt);
    return;
  }
  direction(shared, Direction::FromService, std::move(service_ahead), secrets, serial);
  program_side.join();
}

}  // namespace tovrel::broker::proxy::ws

#include "broker/proxy_per_run/ws.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/websocket.hpp"

namespace tovrel::broker::proxy::ws {
namespace {

using Clock = std::chrono::steady_clock;
using websocket::close_frame;
using websocket::encode;
using websocket::Opcode;
using websocket::random_mask;
constexpr std::size_t kReadArea = 16'384;

struct Close {
  std::uint16_t code;
  std::string reason;
};

enum class Direction { FromProgram, FromService };

struct Shared {
  Shared(Endpoint& p, Endpoint& s, const Limits& l) : program(p), service(s), limits(l), start(Clock::now()) {}

  Endpoint& program;
  Endpoint& service;
  Limits limits;
  Clock::time_point start;
  std::atomic<std::int64_t> last_frame_ms{0};
  std::atomic<std::int64_t> first_close_ms{-1};
  std::atomic<bool> relayed_close[2] = {false, false};
  std::atomic<bool> ended{false};

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  void end(std::optional<Close> to_program, std::optional<Close> to_service) {
    if (ended.exchange(true)) return;
    if (to_program) {
      auto f = close_frame(to_program->code, to_program->reason, std::nullopt);
      (void)program.write_all(f.bytes());
    }
    if (to_service) {
      if (auto mask = random_mask()) {
        auto f = close_frame(to_service->code, to_service->reason, mask);
        (void)service.write_all(f.bytes());
      }
    }
    program.shutdown();
    service.shutdown();
  }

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

using websocket::Frame;
using websocket::FrameBuffer;
using websocket::FrameFault;
using websocket::is_control;

// The relay's wording of a refused frame: the close code and the reason.
std::pair<std::uint16_t, std::string> refusal(FrameFault fault, bool expect_mask) {
  switch (fault) {
    case FrameFault::ReservedBits:
      return {1002, "a reserved bit is set (a compressed frame), and no extension was agreed"};
    case FrameFault::MaskMismatch:
      return {1002, expect_mask ? "the frame is not masked" : "the frame is masked"};
    case FrameFault::UnknownOpcode:
      return {1002, "an unknown opcode"};
    case FrameFault::FragmentedControl:
    case FrameFault::ControlTooLong:
      return {1002, "a control frame is fragmented or longer than 125 bytes"};
    case FrameFault::TooLarge:
      return {1009, "the frame is larger than the limit of 1 MiB"};
    case FrameFault::NotShortest:
    case FrameFault::LengthTopBit:
      break;
  }
  return {1002, "a frame length is not in shortest form"};
}

bool ends_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tail) {
  return data.size() >= tail.size() && std::memcmp(data.data() + data.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> head) {
  return data.size() >= head.size() && std::memcmp(data.data(), head.data(), head.size()) == 0;
}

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
  Boundary(const RelaySecrets& secrets) : pairs_(secrets.pairs), keep_(echo::keep_length(secrets.pairs)) {
    for (const auto& p : pairs_) {
      if (auto pattern = echo::Pattern::escaped(p.from.bytes(), p.to)) patterns_.push_back(std::move(*pattern));
    }
  }

  // True when the frame completes a value split over two messages.
  bool frame(const Frame& f) {
    if (keep_ == 0) return false;
    if (f.opcode == 1 || f.opcode == 2) {
      previous_ = std::move(current_last_);
      current_last_ = SecretBytes();
      current_first_ = SecretBytes();
    }
    bool split = false;
    if (current_first_.size() < keep_ && !previous_.empty()) {
      auto room = keep_ - current_first_.size();
      current_first_.append(f.payload.bytes().first(std::min(room, f.payload.size())));
      split = test();
    }
    keep_last(current_last_, f.payload.bytes(), keep_);
    return split;
  }

 private:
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

void direction(Shared& shared, Direction d, SecretBytes ahead, const RelaySecrets& secrets, const ReportFn& report) {
  bool from_program = d == Direction::FromProgram;
  Endpoint& in = from_program ? shared.program : shared.service;
  Endpoint& out = from_program ? shared.service : shared.program;
  int self = from_program ? 0 : 1;
  FrameBuffer frames(std::move(ahead));
  const websocket::FrameRules rules{.expect_mask = from_program, .limit = shared.limits.frame_limit};
  bool in_message = false;
  http1::Scanner scanner(secrets.placeholders);
  http1::Replacer replacer(echo::clone_pairs(secrets.pairs));
  Boundary boundary(secrets);
  bool reported_replace = false;
  auto area = SecretBytes::zeroed(kReadArea);

  while (!shared.ended) {
    auto parsed = frames.parse(rules);
    if (parsed.step == FrameBuffer::Step::Fault) {
      auto [code, reason] = refusal(parsed.fault, from_program);
      shared.fault(d, code, reason, report);
      return;
    }
    if (parsed.step == FrameBuffer::Step::More) {
      auto n = in.read(area.mutable_bytes());
      if (n && *n > 0) {
        frames.append(area.bytes().first(*n));
        continue;
      }
      if (n) {  // end of stream
        if (!shared.relayed_close[self] || shared.relayed_close[1 - self]) {
          shared.end(std::nullopt, std::nullopt);
        }
        return;
      }
      auto kind = n.error().kind;
      if (kind == io::IoKind::interrupted) continue;
      if (kind == io::IoKind::timed_out || kind == io::IoKind::would_block) {
        auto now = shared.now_ms();
        auto first_close = shared.first_close_ms.load();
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
        replaced = http1::Replacer(echo::clone_pairs(secrets.pairs)).replace_final(f.payload.mutable_bytes());
        encoded = encode(f.fin, f.opcode, f.payload.bytes(), std::nullopt);
      } else {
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
      shared.relayed_close[self] = true;
      if (shared.relayed_close[1 - self]) {
        shared.end(std::nullopt, std::nullopt);
        return;
      }
      std::int64_t unset = -1;
      shared.first_close_ms.compare_exchange_strong(unset, shared.now_ms());
    }
  }
}

}  // namespace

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

void handshake_request(http1::Headers& headers) {
  std::erase_if(headers, [](const http1::Header& h) { return ascii::iequals(h.first, "sec-websocket-extensions"); });
}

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
    shared.end(std::nullopt, std::nullopt);
    return;
  }
  direction(shared, Direction::FromService, std::move(service_ahead), secrets, serial);
  program_side.join();
}

}  // namespace tovrel::broker::proxy::ws

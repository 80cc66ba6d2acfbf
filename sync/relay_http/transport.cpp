/*
 * Moves an exchange's bytes over a plain socket or a TLS session, whichever the connection's
 * variant holds. Time limits go on the underlying socket in both cases, so a read with a deadline
 * first sets the limit there and then takes the ordinary read path.
 */
#include "sync/relay_http/transport.hpp"

#include <algorithm>

namespace tovrel::sync::relay_http {

using namespace std::chrono_literals;

std::string_view debug_name(HttpError error) {
  switch (error) {
    case HttpError::Unreachable: return "Unreachable";
    case HttpError::Interrupted: return "Interrupted";
    case HttpError::Invalid: return "Invalid";
    case HttpError::PinMismatch: return "PinMismatch";
    case HttpError::Untrusted: return "Untrusted";
  }
  return "Unreachable";
}

std::chrono::microseconds step_limit(Clock::duration left, Clock::duration cap) {
  auto limit = std::min(left, cap);
  // The floor matters because the cast cuts down to whole microseconds and a zero limit means
  // waiting without end, as the tunnel's dial uses it. With 90 s left and a 60 s cap the result is
  // 60 s; with 200 µs left it is 1 ms.
  return std::max<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(limit), 1ms);
}

const io::Socket& Conn::socket() const {
  if (const auto* t = std::get_if<tls::Stream>(&stream_)) return t->socket();
  return std::get<io::Socket>(stream_);
}

io::IoResult<std::size_t> Conn::read(std::span<std::uint8_t> out) {
  if (auto* plain = std::get_if<io::Socket>(&stream_)) {
    for (;;) {
      auto n = plain->read_some(out);
      // A signal is neither an end nor a failure of the stream, so the read starts again.
      if (!n && n.error().kind == io::IoKind::interrupted) continue;
      return n;
    }
  }
  auto n = std::get<tls::Stream>(stream_).read_some(out);
  if (!n && n.error().kind == io::IoKind::unexpected_eof) {
    // The flag outlives this call: callers see an ordinary end, and close() then sends no alert to
    // a peer that has already gone.
    cut_ = true;
    return 0;
  }
  return n;
}

io::IoResult<std::size_t> Conn::read_before(std::span<std::uint8_t> out, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    auto left = *deadline - Clock::now();
    // A passed deadline fails here, before step_limit could stretch it to 1 ms.
    if (left <= Clock::duration::zero()) return std::unexpected(io::IoError{io::IoKind::timed_out, false, false, "deadline"});
    if (!set_read_timeout(step_limit(left, kStepCap))) {
      return std::unexpected(io::IoError{io::IoKind::timed_out, false, false, "read limit"});
    }
  }
  return read(out);
}

io::IoResult<void> Conn::write_all(std::span<const std::uint8_t> data) {
  if (auto* plain = std::get_if<io::Socket>(&stream_)) return plain->write_all(data);
  return std::get<tls::Stream>(stream_).write_all(data);
}

io::IoResult<void> Conn::set_read_timeout(Clock::duration limit) const {
  return socket().set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(limit));
}

io::IoResult<void> Conn::set_write_timeout(Clock::duration limit) const {
  return socket().set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(limit));
}

HttpResult<void> Conn::set_read_timeout() const {
  if (!set_read_timeout(kStepCap)) return std::unexpected(HttpError::Interrupted);
  return {};
}

void Conn::close() {
  if (auto* t = std::get_if<tls::Stream>(&stream_); t != nullptr && !cut_) t->close_notify();
}

}  // namespace tovrel::sync::relay_http

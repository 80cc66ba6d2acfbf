// The swap proxy's client side: a TLS connection to a public address of the real host (or
// to the address the operator fixed for it), the request head written, the response head
// read and checked, and the body reader that undoes the upstream framing and masks every
// echo of a value before the answer streams on. A connection resumes the TLS session an
// earlier one to the same host and port left, when the host takes it back, so that a fresh
// connection does not cost a full handshake. Within one proxy session a connection whose
// answer ended cleanly stays open in that session's keep for its next request to the same
// host and port, under the rules of the client's other kept connections: only a short
// while, never after a failure, an answer that closes it, or a body that ran to the close.
//
// Thread-safety: an Upstream is made once at the relay's start and shared by every request
// thread; its session cache has its own mutex. Each request has its own connection and body
// reader.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/proxy_per_run/http1.hpp"
#include "common/http.hpp"
#include "common/tls.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/plainhttp/stream.hpp"
#include "relay/proxy_swap/swap.hpp"
#include "relay/runs/sessions.hpp"

namespace tovrel_relay::proxy::upstream {

namespace http1 = tovrel::broker::proxy::http1;
using Conn = http1::Conn<tovrel::tls::Stream>;

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<swap::Header> headers;  // as the upstream wrote them
  std::optional<std::uint64_t> content_length;
  http1::Framing framing;
  bool compressed = false;
  bool closes = false;  // "Connection: close", or a body that runs to the close
};

// Where a connection goes back to when its answer ended cleanly: the session's keep,
// under the host and port.
struct KeepPlace {
  std::shared_ptr<session::SessionKeep> keep;
  std::string key;
};
std::string keep_key(std::string_view host, std::uint16_t port);

// What an answer is masked with: its replacer, and the echoes of the request it was built
// for. It goes back to the keep with the connection, so that the session's next request with
// the same echoes does not build it again; it never leaves the session's keep.
struct Masking {
  http1::Replacer replacer;
  std::vector<swap::Echo> echoes;
};
struct KeptConn {
  Conn conn;
  std::optional<Masking> masking;  // what its last answer was masked with
};
// The connection the session's last request to the host left, when it is recent and the
// host has not spoken or closed since; nothing otherwise (a stale one is closed).
std::optional<KeptConn> take_kept(const KeepPlace& place);

class Upstream {
 public:
  static error::RelayResult<std::shared_ptr<const Upstream>> make(const config::UpstreamOptions& options);

  // A TLS connection to the host and port, or the sentence why not.
  std::expected<Conn, std::string> connect(const std::string& host, std::uint16_t port) const;
  // Keeps the session a verified connection to the host and port left (its tickets come
  // with the first answer) for a later connection; sessions stay in this process's memory.
  void keep_session(const std::string& host, std::uint16_t port, tovrel::tls::ResumableSession session) const;

  // The most sessions kept per host and port, and the most hosts and ports kept.
  static constexpr std::size_t kSessionsPerHost = 4;
  static constexpr std::size_t kSessionHosts = 1024;

 private:
  Upstream(config::UpstreamOptions options, tovrel::http::TlsClient tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}
  std::vector<tovrel::io::SocketAddr> candidates(const std::string& host, std::uint16_t port) const;
  tovrel::tls::ResumableSession take_session(const std::string& host, std::uint16_t port) const;

  config::UpstreamOptions options_;
  tovrel::http::TlsClient tls_;
  mutable std::mutex sessions_mutex_;
  mutable std::map<std::pair<std::string, std::uint16_t>, std::vector<tovrel::tls::ResumableSession>> sessions_;
};

// Whether the address lies in the network (IPv4-mapped IPv6 addresses as their IPv4 part).
bool in_network(const tovrel::io::SocketAddr& address, const config::BlockedNetwork& network);

tovrel::io::IoResult<void> send_request(Conn& conn, std::string_view method, std::string_view target,
                                        std::string_view host, const std::vector<swap::Header>& headers,
                                        std::span<const std::uint8_t> body);
// The final head (interim 1xx answers other than 101 are skipped), or the sentence why not;
// `silent` learns whether the connection ended before any byte of an answer.
std::expected<ResponseHead, std::string> read_response_head(Conn& conn, std::string_view method,
                                                            bool* silent = nullptr);

// The upstream body with its framing undone and every echo of a value replaced.
class BodyReader final : public plainhttp::Reader {
 public:
  // With a `back` place the connection goes there once the body has ended cleanly.
  BodyReader(Conn conn, http1::Framing framing, Masking masking, std::optional<KeepPlace> back = std::nullopt);
  ~BodyReader() override;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  tovrel::io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  enum class State { Length, ChunkSize, ChunkData, UntilClose, Done };
  tovrel::io::IoResult<void> next();
  void take(tovrel::SecretBytes bytes, bool last);
  // The handed-out buffer, read into again, so that a long body is not one allocation (and
  // one wipe) per read.
  tovrel::SecretBytes spare();
  void give_back();
  // A long body is read (and decrypted) on a thread of its own while this one masks and
  // writes it on; the connection belongs to that thread until it has read the body.
  void start_reading();
  tovrel::io::IoResult<void> next_piped();
  void stop_reading();

  std::optional<Conn> conn_;
  std::optional<KeepPlace> back_;
  State state_;
  std::uint64_t left_ = 0;
  Masking masking_;
  tovrel::SecretBytes waiting_;
  std::size_t at_ = 0;
  std::unique_ptr<http1::Pieces> pieces_;
  std::thread reading_;
};

}  // namespace tovrel_relay::proxy::upstream

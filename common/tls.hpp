// TLS sessions over blocking TCP sockets, wrapped once over OpenSSL 3.
//
// `ClientConfig` and `ServerConfig` are immutable, reference-counted configurations that
// any number of threads share. A `Stream` is one session on one socket and belongs to one
// thread, except `socket().shutdown_both()`, which another thread may call to cut it.
// Read and write time limits are those of the socket (SO_RCVTIMEO / SO_SNDTIMEO); a time
// limit that passes is reported as the kind timed_out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.hpp"
#include "common/x509.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_st X509;

namespace tovrel::tls {

using io::IoError;
using io::IoResult;

class ClientConfig {
 public:
  // Decides on the server's end-entity certificate (DER) in place of chain verification.
  using LeafCheck = std::function<bool(std::span<const std::uint8_t> leaf_der)>;

  // TLS 1.2 and 1.3; the server's chain and name are verified against the system roots
  // and, when given, also against `extra_roots` (DER). No ALPN, no client certificate.
  static IoResult<ClientConfig> verified(std::span<const x509::Bytes> extra_roots, bool system_roots = true);
  // As `verified` with the system roots, which are read by the first connection made with
  // this configuration (or a copy of it) instead: reading the system bundle takes tens of
  // milliseconds that a program's start need not wait for. No handshake starts before they
  // are in place; if reading them fails, every connection fails with that error.
  static IoResult<ClientConfig> verified_on_first_use(std::span<const x509::Bytes> extra_roots);
  // TLS 1.3 only; `check` alone decides on the certificate; a refusal is reported as an
  // application verification failure (`IoError::pin_mismatch`).
  static IoResult<ClientConfig> leaf_checked(LeafCheck check, std::vector<std::string> alpn);

  SSL_CTX* native() const { return ctx_.get(); }

 private:
  friend class Stream;
  struct LaterRoots;
  // Reads the system roots of a configuration made by `verified_on_first_use`, once.
  IoResult<void> roots_ready() const;

  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<LeafCheck> check_;
  std::shared_ptr<LaterRoots> later_roots_;
};

// A certificate chain (leaf first) paired with the private key that signs for it, for a
// server that picks its certificate per handshake. Immutable; shared between handshakes.
class CertifiedKey {
 public:
  // Any key type the library signs with; the leaf's public key must be the key's.
  static IoResult<std::shared_ptr<const CertifiedKey>> make(std::span<const std::vector<std::uint8_t>> chain_der,
                                                            std::span<const std::uint8_t> key_pkcs8_der);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

 private:
  friend class ServerConfig;
  CertifiedKey() = default;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
};

class ServerConfig {
 public:
  // The certificate of each handshake, chosen from the server name the client sent (none
  // without one); nothing fails the handshake.
  using Resolver = std::function<std::shared_ptr<const CertifiedKey>(std::optional<std::string_view> server_name)>;
  // TLS from `min_version` (TLS1_2_VERSION or TLS1_3_VERSION) to 1.3, no client
  // authentication, no session tickets or early data, the certificate from `resolver`.
  static IoResult<ServerConfig> resolved(int min_version, Resolver resolver, std::vector<std::string> alpn);

  // TLS 1.3 and 1.2, no client authentication; `chain` starts with the leaf. The server
  // selects the first of `alpn` that the client offers, or none.
  static IoResult<ServerConfig> make(std::span<const x509::Certificate> chain, const x509::KeyPair& key,
                                     std::vector<std::string> alpn);
  // TLS 1.3 only, no client authentication, no session tickets; one certificate (DER) for
  // every server name, with its ECDSA private key in PKCS#8 DER (no copy of the key bytes
  // is kept). Fails, with the library's explanation, on a key of another type or one that
  // does not belong to the certificate.
  static IoResult<ServerConfig> tls13_single(std::span<const std::uint8_t> cert_der,
                                             std::span<const std::uint8_t> key_pkcs8_der,
                                             std::vector<std::string> alpn);
  SSL_CTX* native() const { return ctx_.get(); }
  // Puts the chain and key in place for one handshake.
  static bool install(SSL* ssl, const CertifiedKey& key);

 private:
  struct Alpn;
  static ServerConfig with_alpn(std::shared_ptr<SSL_CTX> raw, const std::vector<std::string>& alpn);
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<Alpn> alpn_;
};

// True when `name` is a valid server name for a TLS session: a DNS name or an IP address.
bool valid_server_name(std::string_view name);

// A client session that a later connection to the same server with the same
// configuration may resume. It holds the session's keys: the library wipes them when the
// last holder lets go. Move-only; any thread may hold it.
class ResumableSession {
 public:
  ResumableSession() = default;
  explicit operator bool() const { return session_ != nullptr; }

 private:
  friend class Stream;
  struct Free {
    void operator()(SSL_SESSION* session) const;
  };
  explicit ResumableSession(SSL_SESSION* session) : session_(session) {}
  std::unique_ptr<SSL_SESSION, Free> session_;
};

// How a stream moves its bytes. `bulk` is for copies of large bodies (a proxy's streams):
// the socket is read ahead into a larger buffer, a read also takes the records that have
// already arrived as far as its room goes, and a write's records leave together at its
// end. The bytes are the same; only the number of system calls and of the peer's wake-ups
// changes.
enum class Transfer : std::uint8_t { messages, bulk };

class Stream {
 public:
  // Client handshake on a connected socket. A DNS name is sent as SNI and checked against
  // the certificate; an IP address is checked against its IP entries. A `resume` session
  // (from an earlier session with the same server name and configuration) is offered; a
  // server that declines it gets a full handshake with the full checks.
  static IoResult<Stream> connect(io::Socket socket, const ClientConfig& config, std::string_view server_name,
                                  ResumableSession resume = {}, Transfer transfer = Transfer::messages);
  // Server handshake; `prefix` holds bytes already read from the socket, fed first.
  static IoResult<Stream> accept(io::Socket socket, const ServerConfig& config,
                                 std::span<const std::uint8_t> prefix = {}, Transfer transfer = Transfer::messages);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // One read; 0 means the peer closed the session (close notify or end of stream).
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out);
  IoResult<void> write_all(std::span<const std::uint8_t> data);
  // Sends the close notification; errors are ignored (the peer may have gone).
  void close_notify();

  const io::Socket& socket() const { return socket_; }
  // The server name the client sent (server side), if any.
  std::optional<std::string> server_name() const;
  // The negotiated ALPN protocol, or "".
  std::string alpn() const;
  // The peer's end-entity certificate in DER, if any.
  x509::Bytes peer_certificate() const;
  // Client side: the session to resume a later connection with, once the server has sent
  // a new ticket for it (TLS 1.3 sends them after the handshake, so after a first read);
  // empty before that. A resumed TLS 1.2 session that got no new ticket keeps its own.
  ResumableSession resumable_session() const;
  // The handshake resumed an earlier session.
  bool resumed() const;

 private:
  friend class SharedStream;
  Stream(io::Socket socket, SSL* ssl, std::shared_ptr<SSL_CTX> keep);
  void use(Transfer transfer);
  io::Socket socket_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<SSL_CTX> keep_;
  // The ticket this client offered (as sent on the wire); a resumed TLS 1.3 session hands
  // out only tickets that came after it, so none is used twice.
  std::vector<std::uint8_t> offered_ticket_;
  bool bulk_ = false;
};

// A server session driven through memory instead of a socket, for a caller that moves the
// bytes itself (over a socket or a tunnel stream): received records go in, decrypted bytes
// and records to send come out. Belongs to one thread at a time (its owner locks it).
class ServerSession {
 public:
  static IoResult<ServerSession> make(const ServerConfig& config);
  ServerSession(ServerSession&&) noexcept;
  ServerSession& operator=(ServerSession&&) noexcept;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
  ~ServerSession();

  // Feeds received bytes, advances the handshake and appends every decrypted byte to
  // `plaintext`. True once the client has sent its close notify; an error is a TLS
  // failure, whose alert then waits in `take_outgoing`.
  IoResult<bool> receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plaintext);
  bool handshake_done() const;
  // Seals application data into records (after the handshake).
  IoResult<void> write(std::span<const std::uint8_t> data);
  void queue_close_notify();
  bool has_outgoing() const;
  // The records waiting to be sent, taken out.
  std::vector<std::uint8_t> take_outgoing();
  std::optional<std::string> server_name() const;
  std::string alpn() const;

 private:
  ServerSession(SSL* ssl, std::shared_ptr<SSL_CTX> keep) : ssl_(ssl), keep_(std::move(keep)) {}
  SSL* ssl_ = nullptr;
  std::shared_ptr<SSL_CTX> keep_;
  bool peer_closed_ = false;
};

// One session used by two threads at once, one reading and one writing (a relayed
// WebSocket). The session sits behind a mutex that is never held during a socket read, so
// a reader that waits for the peer does not stop the writer.
class SharedStream {
 public:
  explicit SharedStream(Stream stream);
  SharedStream(const SharedStream&) = delete;
  SharedStream& operator=(const SharedStream&) = delete;

  // One read; 0 at the end of the session (also without close notify).
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out);
  IoResult<void> write_all(std::span<const std::uint8_t> data);
  // Sends close notify when the session is free at once, then shuts the socket down.
  void shutdown();
  const io::Socket& socket() const { return stream_.socket(); }

 private:
  std::mutex mutex_;
  Stream stream_;
};

}  // namespace tovrel::tls

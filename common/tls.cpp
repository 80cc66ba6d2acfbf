/*
 * Wraps OpenSSL for blocking sockets and for server sessions that do no I/O of their own. Config
 * factories build an SSL_CTX whose shared_ptr deleter also holds the state its callbacks point to,
 * and streams and sessions hold a copy of their config. Stream moves records through a custom
 * socket BIO, while SharedStream feeds that BIO by hand so that one thread can wait for input as
 * another writes. ServerSession takes encrypted bytes in receive and gives records back through
 * take_outgoing. Failures become IoError values; the thread's OpenSSL error queue is cleared
 * before session calls because SSL_get_error also looks at it.
 */
#include "common/tls.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovrel::tls {
namespace {

using io::IoKind;

// OpenSSL frees its globals in an exit handler unless told not to, and a detached connection
// or task thread that is still inside OpenSSL as the program exits would then use freed
// memory (and its thread state would never be freed). The end of the process frees it all.
[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

IoError tls_error(IoKind kind, std::string detail) { return IoError{kind, true, false, std::move(detail)}; }

// Reports the newest queued error and then empties the whole queue, so that an old entry is not
// blamed on a later call. With nothing queued the text is "TLS failure".
std::string pop_error_text() {
  unsigned long code = ERR_peek_last_error();
  char buf[256] = "TLS failure";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Returns null when OpenSSL cannot make a context, leaving the reason in the error queue for
// pop_error_text.
std::shared_ptr<SSL_CTX> new_ctx(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

// The socket BIO of a stream: bytes read ahead by the caller come first, then the socket.
struct SocketBio {
  // Borrowed: bio_destroy frees this state but does not close the descriptor.
  int fd = -1;
  SecretBytes prefix;
  // Index of the first unread byte of `prefix`. It goes back to 0 when the prefix runs out or
  // SharedStream::read_some compacts it.
  std::size_t offset = 0;
  bool fed = false;  // input comes only from `prefix`, which its owner fills
  bool gather = false;  // records are collected in `out` and sent together
  bool no_wait = false;  // a read takes only what has arrived
  std::vector<std::uint8_t> out;  // records (encrypted) not yet sent
};

// Gathered records are sent at the latest when this many bytes wait.
constexpr std::size_t kGatherLimit = 262'144;

// Sends the gathered records; 0, or the errno of the failed send.
int send_gathered(SocketBio* s) {
  // Counts the bytes already sent. If 60 of 100 bytes leave before a failure, only those 60 are
  // erased and the other 40 stay at the front, so a later call would go on in the middle of a
  // record.
  std::size_t at = 0;
  while (at < s->out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end
    // the process.
    ssize_t n = ::send(s->fd, s->out.data() + at, s->out.size() - at, MSG_NOSIGNAL);
    if (n >= 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    int failure = errno;
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(at));
    return failure;
  }
  s->out.clear();
  return 0;
}

int bio_write(BIO* bio, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // While gathering, the write counts as done once the bytes are queued. A send failure can
  // therefore surface later: at the limit, at a flush, or at the end of Stream::write_all.
  if (s->gather) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    s->out.insert(s->out.end(), bytes, bytes + len);
    if (s->out.size() < kGatherLimit) return len;
    int failure = send_gathered(s);
    if (failure == 0) return len;
    // session_error reads errno after the SSL call fails, so the failed send's value is put back
    // here.
    errno = failure;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The retry flag makes SSL_get_error answer WANT_WRITE, which session_error reports as a
    // timeout. Without it the same EAGAIN would look like a broken connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// One call serves either the prefix or the socket, never both, so a short read is normal. With 5
// prefix bytes and a request for 16, it returns 5 and the next call goes to the socket.
int bio_read(BIO* bio, char* out, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->offset < s->prefix.size()) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), s->prefix.size() - s->offset);
    std::memcpy(out, s->prefix.data() + s->offset, n);
    s->offset += n;
    if (s->offset == s->prefix.size()) {
      s->prefix.clear();
      s->offset = 0;
    }
    return static_cast<int>(n);
  }
  // An empty prefix means "not yet" here, not the end. The retry flag becomes WANT_READ, on which
  // SharedStream::read_some fetches more bytes from the socket.
  if (s->fed) {
    BIO_set_retry_read(bio);
    return -1;
  }
  for (;;) {
    // MSG_DONTWAIT applies to this one call, so a bulk read can look for more input without
    // changing the mode of the socket itself.
    ssize_t n = ::recv(s->fd, out, static_cast<std::size_t>(len), s->no_wait ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// OpenSSL flushes when it needs its handshake messages sent and treats a failed flush as an error,
// so flush must answer 1 when nothing waits. Other commands get 0.
long bio_ctrl(BIO* bio, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  return s == nullptr || s->out.empty() || send_gathered(s) == 0 ? 1 : 0;
}

int bio_destroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Built once, on first use, and kept for the life of the process. Each call to BIO_get_new_index
// uses up another type number, so the method is shared by all socket BIOs.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovrel-socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

BIO* socket_bio(int fd, std::span<const std::uint8_t> prefix) {
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) return nullptr;
  auto* state = new SocketBio{fd, SecretBytes(prefix), 0, false, false, false, {}};
  BIO_set_data(bio, state);
  // BIO_read and BIO_write refuse a BIO that is not marked initialized, so this comes once its
  // state is in place.
  BIO_set_init(bio, 1);
  return bio;
}

// The bytes of one `ServerSession::receive`, lent to the TLS state without a copy. Every
// call reads until the library asks for more, so nothing is left over once it returns; a
// memory BIO cleared and copied every byte once more.
struct LentBytes {
  // A view that shrinks from the front as the library reads. ServerSession::receive sets it and
  // empties it again before returning.
  std::span<const std::uint8_t> rest;
};

int lent_read(BIO* bio, char* out, int len) {
  auto* lent = static_cast<LentBytes*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Running out of lent bytes is a pause, not the end of the stream. The retry flag gives
  // WANT_READ, and the session picks up at the next receive.
  if (lent->rest.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), lent->rest.size());
  std::memcpy(out, lent->rest.data(), n);
  lent->rest = lent->rest.subspan(n);
  return static_cast<int>(n);
}

long lent_ctrl(BIO* bio, int cmd, long, void*) {
  // Reports how many lent bytes are still unread. There is no write callback because a
  // ServerSession sends its output to a separate memory BIO.
  if (cmd == BIO_CTRL_PENDING) return static_cast<long>(static_cast<LentBytes*>(BIO_get_data(bio))->rest.size());
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int lent_destroy(BIO* bio) {
  delete static_cast<LentBytes*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO* lent_bio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovrel-lent");
    BIO_meth_set_read(m, lent_read);
    BIO_meth_set_ctrl(m, lent_ctrl);
    BIO_meth_set_destroy(m, lent_destroy);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new LentBytes{});
  BIO_set_init(bio, 1);
  return bio;
}

// Maps the outcome of a failed SSL call to an I/O error.
IoError session_error(SSL* ssl, int rc) {
  // Saved first, since the OpenSSL calls below may overwrite it. This function has to run right
  // after the failed call and on the same thread, because both errno and the error queue belong to
  // the thread.
  int saved_errno = errno;
  int err = SSL_get_error(ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      // The socket BIO asks for a retry on EAGAIN, which a blocking socket gives when its send or
      // receive timeout runs out. That is why a wish for more I/O is reported as a timeout.
      return tls_error(IoKind::timed_out, "the TLS operation timed out");
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return tls_error(IoKind::unexpected_eof, "the peer closed the TLS session");
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        // No queued error and no errno means the transport ended without a close notification.
        // Stream::read_some and write_all set errno to 0 before their calls so that an older value
        // does not hide this case.
        if (saved_errno == 0) return tls_error(IoKind::unexpected_eof, "the peer ended the stream");
        auto e = io::io_error_from_errno(saved_errno);
        e.from_tls = true;
        return e;
      }
      break;
    default:
      break;
  }
  unsigned long code = ERR_peek_last_error();
  // OpenSSL 3 reports a missing close notification as a protocol error with this reason. It is
  // mapped to the same kind as the other early ends, so callers have one case to handle.
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return tls_error(IoKind::unexpected_eof, "the peer ended the stream");
  }
  // This empties the error queue, but the verify result is stored in the session and can still be
  // read below.
  IoError e = tls_error(IoKind::invalid_data, pop_error_text());
  const long verified = SSL_get_verify_result(ssl);
  // leaf_verify sets exactly this code when its check refuses the certificate, so it marks a pin
  // mismatch. Any other failure code comes from the ordinary chain and name checks.
  if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
    e.pin_mismatch = true;
  } else if (verified != X509_V_OK) {
    e.certificate_refused = true;
  }
  return e;
}

// Takes the place of OpenSSL's whole chain verification, so issuer, dates and host name count only
// if the check itself looks at them. A missing or unencodable certificate leaves `ok` false and is
// refused.
int leaf_verify(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<ClientConfig::LeafCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool ok = false;
  if (leaf != nullptr) {
    int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      x509::Bytes der(static_cast<std::size_t>(len));
      // i2d_X509 moves the pointer past what it wrote, so it gets a copy. The first call, with
      // null, only measured the length.
      auto* p = der.data();
      i2d_X509(leaf, &p);
      ok = (*check)(der);
    }
  }
  if (!ok) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Builds the wire form of the ALPN list, in which each name follows a byte with its length. "h2"
// and "http/1.1" become 2, h2, 8, http/1.1, which is 3 + 9 = 12 bytes.
std::vector<std::uint8_t> alpn_wire(const std::vector<std::string>& protocols) {
  std::vector<std::uint8_t> wire;
  for (const auto& p : protocols) {
    wire.push_back(static_cast<std::uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

}  // namespace

// Builds a client context that checks the server's chain against the given roots. The host name is
// not known here; Stream::connect sets it for each connection. One unreadable root fails the whole
// config, so a caller does not end up with fewer roots than it asked for.
IoResult<ClientConfig> ClientConfig::verified(std::span<const x509::Bytes> extra_roots, bool system_roots) {
  ClientConfig c;
  c.ctx_ = new_ctx(TLS_client_method());
  if (!c.ctx_) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  SSL_CTX_set_min_proto_version(c.ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c.ctx_.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(c.ctx_.get(), SSL_VERIFY_PEER, nullptr);
  if (system_roots && SSL_CTX_set_default_verify_paths(c.ctx_.get()) != 1) {
    return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(c.ctx_.get());
  for (const auto& der : extra_roots) {
    const auto* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return std::unexpected(tls_error(IoKind::other, "a root certificate could not be read"));
    int ok = X509_STORE_add_cert(store, cert);
    // The store took its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
    if (ok != 1) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  }
  return c;
}

// Copies of a config share this object as they share the context, so the system roots are loaded
// once for all of them. A failure is kept, and later connections get the same error without
// another try.
struct ClientConfig::LaterRoots {
  std::once_flag once;
  std::optional<IoError> failure;
};

IoResult<ClientConfig> ClientConfig::verified_on_first_use(std::span<const x509::Bytes> extra_roots) {
  auto c = verified(extra_roots, false);
  if (!c) return c;
  c->later_roots_ = std::make_shared<LaterRoots>();
  return c;
}

IoResult<void> ClientConfig::roots_ready() const {
  if (!later_roots_) return {};
  // Every connection passes here before its handshake; call_once orders the store's
  // change before any of them reads it.
  std::call_once(later_roots_->once, [this] {
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
      later_roots_->failure = tls_error(IoKind::other, pop_error_text());
    }
  });
  if (later_roots_->failure) return std::unexpected(*later_roots_->failure);
  return {};
}

IoResult<ClientConfig> ClientConfig::leaf_checked(LeafCheck check, std::vector<std::string> alpn) {
  ClientConfig c;
  c.ctx_ = new_ctx(TLS_client_method());
  if (!c.ctx_) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  SSL_CTX_set_min_proto_version(c.ctx_.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c.ctx_.get(), TLS1_3_VERSION);
  // Held in a shared_ptr so that its address stays the same when the config is moved or copied;
  // the context stores only the raw pointer.
  c.check_ = std::make_shared<LeafCheck>(std::move(check));
  SSL_CTX_set_verify(c.ctx_.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c.ctx_.get(), leaf_verify, c.check_.get());
  if (!alpn.empty()) {
    auto wire = alpn_wire(alpn);
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(c.ctx_.get(), wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return std::unexpected(tls_error(IoKind::other, pop_error_text()));
    }
  }
  // The callback's state must outlive the context: tie it to the context's life.
  auto check_keep = c.check_;
  auto raw = c.ctx_;
  // The wrapper has the same context pointer but a deleter that drops the context before the
  // check, so the callback's argument is still valid while the context is being freed.
  c.ctx_ = std::shared_ptr<SSL_CTX>(raw.get(), [raw, check_keep](SSL_CTX*) mutable {
    raw.reset();
    check_keep.reset();
  });
  return c;
}

// Lives on the heap behind a shared_ptr because the context keeps a pointer to `wire`, which must
// not move along with the ServerConfig.
struct ServerConfig::Alpn {
  std::vector<std::uint8_t> wire;
};

namespace {
// The server's order decides. With "h2", "http/1.1" here and the client offering them the other
// way round, "h2" is chosen. Without a common protocol the handshake still goes on, and alpn() is
// then empty.
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
  auto* own = static_cast<std::vector<std::uint8_t>*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, own->data(), static_cast<unsigned>(own->size()), in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}
}  // namespace

IoResult<ServerConfig> ServerConfig::make(std::span<const x509::Certificate> chain, const x509::KeyPair& key,
                                          std::vector<std::string> alpn) {
  if (chain.empty()) return std::unexpected(tls_error(IoKind::other, "a server needs a certificate"));
  auto raw = new_ctx(TLS_server_method());
  if (!raw) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  SSL_CTX* ctx = raw.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* p = chain[i].der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].der.size()));
    if (cert == nullptr) return std::unexpected(tls_error(IoKind::other, "a certificate could not be read"));
    // The first certificate is the server's own and the rest are the chain sent with it. Both
    // calls take their own reference, so the free below is right in either case.
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    X509_free(cert);
    if (ok != 1) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.native()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  }
  return with_alpn(std::move(raw), alpn);
}

// Takes a finished context and ties the protocol list to its life. With an empty list no callback
// is installed, and a client's ALPN offer is ignored.
ServerConfig ServerConfig::with_alpn(std::shared_ptr<SSL_CTX> raw, const std::vector<std::string>& alpn) {
  SSL_CTX* ctx = raw.get();
  ServerConfig s;
  s.alpn_ = std::make_shared<Alpn>(Alpn{alpn_wire(alpn)});
  if (!s.alpn_->wire.empty()) SSL_CTX_set_alpn_select_cb(ctx, alpn_select, &s.alpn_->wire);
  auto alpn_keep = s.alpn_;
  s.ctx_ = std::shared_ptr<SSL_CTX>(ctx, [raw, alpn_keep](SSL_CTX*) mutable {
    raw.reset();
    alpn_keep.reset();
  });
  return s;
}

CertifiedKey::~CertifiedKey() {
  for (X509* cert : chain_) X509_free(cert);
  EVP_PKEY_free(key_);
}

IoResult<std::shared_ptr<const CertifiedKey>> CertifiedKey::make(std::span<const std::vector<std::uint8_t>> chain_der,
                                                                 std::span<const std::uint8_t> key_pkcs8_der) {
  ERR_clear_error();
  if (chain_der.empty()) return std::unexpected(tls_error(IoKind::invalid_data, "a server needs a certificate"));
  // From here `out` owns what has been parsed, so each early return below frees it through the
  // destructor.
  std::shared_ptr<CertifiedKey> out(new CertifiedKey());
  const auto* kp = key_pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_pkcs8_der.size()));
  if (info == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, "the private key is not PKCS#8"));
  out->key_ = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (out->key_ == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
  for (const auto& der : chain_der) {
    const auto* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, "the certificate could not be read"));
    out->chain_.push_back(cert);
  }
  // Only the first certificate has to match the key; install sends the others as its chain.
  if (X509_check_private_key(out->chain_.front(), out->key_) != 1) {
    return std::unexpected(tls_error(IoKind::invalid_data, "the private key does not belong to the certificate"));
  }
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

namespace {

// Runs once the client's hello (with its server name) is read: installs the chosen
// certificate, or fails the handshake when there is none.
int resolve_certificate(SSL* ssl, void* arg) {
  // The context holds the raw pointer to the resolver, which ServerConfig::resolved keeps alive. A
  // client that names no server is passed on as nullopt, so the resolver can pick a default or
  // refuse.
  const auto& resolver = *static_cast<const ServerConfig::Resolver*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto picked = name != nullptr ? resolver(std::string_view(name)) : resolver(std::nullopt);
  if (!picked) return 0;
  return ServerConfig::install(ssl, *picked) ? 1 : 0;
}

}  // namespace

bool ServerConfig::install(SSL* ssl, const CertifiedKey& key) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return false;
  // Starts at 1 because the leaf is passed on its own. The stack only borrows the certificates:
  // sk_X509_free below releases the list, not its entries.
  for (std::size_t i = 1; i < key.chain_.size(); ++i) sk_X509_push(chain, key.chain_[i]);
  // The session takes its own references to key and certificates, so the CertifiedKey may be
  // dropped after this. The final 1 lets the call replace a certificate that is already set.
  const int ok = SSL_use_cert_and_key(ssl, key.chain_.front(), key.key_, chain, 1);
  sk_X509_free(chain);
  return ok == 1;
}

IoResult<ServerConfig> ServerConfig::resolved(int min_version, Resolver resolver, std::vector<std::string> alpn) {
  auto raw = new_ctx(TLS_server_method());
  if (!raw) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  SSL_CTX* ctx = raw.get();
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // With resumption off, each connection makes a full handshake and so gets the resolver's current
  // choice. The option alone would still allow stateful TLS 1.3 tickets, hence the zero ticket
  // count as well.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  auto shared = std::make_shared<Resolver>(std::move(resolver));
  SSL_CTX_set_cert_cb(ctx, resolve_certificate, shared.get());
  ServerConfig config = with_alpn(std::move(raw), alpn);
  // Sessions keep the context alive through `ctx_`, so the resolver lives as long.
  config.ctx_ = std::shared_ptr<SSL_CTX>(config.ctx_.get(), [keep = config.ctx_, shared](SSL_CTX*) mutable {
    keep.reset();
    shared.reset();
  });
  return config;
}

IoResult<ServerConfig> ServerConfig::tls13_single(std::span<const std::uint8_t> cert_der,
                                                  std::span<const std::uint8_t> key_pkcs8_der,
                                                  std::vector<std::string> alpn) {
  ERR_clear_error();
  const auto* kp = key_pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_pkcs8_der.size()));
  if (info == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, "the private key is not PKCS#8"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
  // The context takes its own reference to the key, so this owner can release its reference on
  // success as well as on the early returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  if (EVP_PKEY_is_a(key, "EC") != 1) {
    return std::unexpected(tls_error(IoKind::invalid_data, "the private key is not an ECDSA key"));
  }
  const auto* cp = cert_der.data();
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(cert_der.size()));
  if (cert == nullptr) return std::unexpected(tls_error(IoKind::invalid_data, "the certificate could not be read"));
  std::unique_ptr<X509, decltype(&X509_free)> cert_owner(cert, X509_free);
  auto raw = new_ctx(TLS_server_method());
  if (!raw) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  SSL_CTX* ctx = raw.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // No tickets and no cache: every connection proves the certificate's key afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
  }
  return with_alpn(std::move(raw), alpn);
}

// Accepts an IP address or a dotted name with labels of 1 to 63 characters. "a..b" and ".a" fail
// because a dot meets an empty label, while "a." passes because nothing is checked after the last
// dot. Underscores are allowed.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (x509::is_ip_address(name)) return true;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

Stream::Stream(io::Socket socket, SSL* ssl, std::shared_ptr<SSL_CTX> keep)
    : socket_(std::move(socket)), ssl_(ssl), keep_(std::move(keep)) {}

Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      keep_(std::move(other.keep_)),
      offered_ticket_(std::move(other.offered_ticket_)),
      bulk_(other.bulk_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The old session is freed while `keep_` still holds its context and the callback state behind
    // it; only then are socket and context replaced.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    socket_ = std::move(other.socket_);
    keep_ = std::move(other.keep_);
    offered_ticket_ = std::move(other.offered_ticket_);
    bulk_ = other.bulk_;
  }
  return *this;
}

// The session goes first, before the members it depends on. SSL_free sends no close notification,
// so a stream that should end cleanly needs close_notify beforehand.
Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void ResumableSession::Free::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

IoResult<Stream> Stream::connect(io::Socket socket, const ClientConfig& config, std::string_view server_name,
                                 ResumableSession resume, Transfer transfer) {
  // Has to come before the handshake, which reads the certificate store that this call may still
  // be filling.
  if (auto ready = config.roots_ready(); !ready) return std::unexpected(ready.error());
  ERR_clear_error();
  std::string name(server_name);
  SSL* ssl = SSL_new(config.native());
  if (ssl == nullptr) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  BIO* bio = socket_bio(socket.fd(), {});
  SSL_set_bio(ssl, bio, bio);
  // From here the stream owns the session, and the session owns the BIO, so the error returns
  // below free both. The extra shared_ptr does not free the context itself; its deleter only holds
  // a copy of the config.
  Stream stream(std::move(socket), ssl, std::shared_ptr<SSL_CTX>(config.native(), [keep = config](SSL_CTX*) {}));
  // Server name indication carries host names only, so an address is checked against the
  // certificate's IP entries and no name is sent. With a leaf_checked config neither check runs,
  // since leaf_verify replaces the verification they belong to.
  if (x509::is_ip_address(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  // The session keeps its own reference; a session the library refuses is not offered.
  if (resume) {
    const unsigned char* ticket = nullptr;
    std::size_t length = 0;
    SSL_SESSION_get0_ticket(resume.session_.get(), &ticket, &length);
    if (SSL_set_session(ssl, resume.session_.get()) == 1) {
      // Remembered so that resumable_session can tell a ticket already offered here from a new one
      // sent by the server.
      stream.offered_ticket_.assign(ticket, ticket + length);
    } else {
      ERR_clear_error();
    }
    resume = {};
  }
  stream.use(transfer);
  int rc = SSL_connect(ssl);
  if (rc != 1) return std::unexpected(session_error(ssl, rc));
  return stream;
}

IoResult<Stream> Stream::accept(io::Socket socket, const ServerConfig& config, std::span<const std::uint8_t> prefix,
                                Transfer transfer) {
  ERR_clear_error();
  SSL* ssl = SSL_new(config.native());
  if (ssl == nullptr) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  BIO* bio = socket_bio(socket.fd(), prefix);
  SSL_set_bio(ssl, bio, bio);
  // The stream owns the session before the handshake starts, so a failed accept frees everything.
  // A certificate resolver, if the config has one, runs inside SSL_accept.
  Stream stream(std::move(socket), ssl, std::shared_ptr<SSL_CTX>(config.native(), [keep = config](SSL_CTX*) {}));
  stream.use(transfer);
  int rc = SSL_accept(ssl);
  if (rc != 1) return std::unexpected(session_error(ssl, rc));
  return stream;
}

IoResult<std::size_t> Stream::read_some(std::span<std::uint8_t> out) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, out.data(), out.size(), &got);
  if (rc != 1) {
    int err = SSL_get_error(ssl_, rc);
    // 0 means that the peer closed the session properly. A connection cut without a close
    // notification comes back as an unexpected_eof error instead, so a shortened body can be told
    // apart.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    return std::unexpected(session_error(ssl_, rc));
  }
  if (!bulk_) return got;
  // The records read ahead with it follow, without waiting for one that has not fully
  // arrived; whatever stops them (the end, an error) is met again by the next read.
  auto* state = static_cast<SocketBio*>(BIO_get_data(SSL_get_rbio(ssl_)));
  state->no_wait = true;
  // Say `out` holds 65,536 bytes and three full records have arrived with part of a fourth. The
  // first read gave 16,384 bytes, this loop brings it to 49,152, and the fourth record then ends
  // it.
  while (got < out.size() && SSL_has_pending(ssl_) == 1) {
    ERR_clear_error();
    std::size_t more = 0;
    if (SSL_read_ex(ssl_, out.data() + got, out.size() - got, &more) != 1) {
      ERR_clear_error();
      break;
    }
    got += more;
  }
  // If this stayed set, the next call's first read would not wait for data and would report a
  // timeout at once.
  state->no_wait = false;
  return got;
}

// Read ahead in bulk: up to eight records per socket read (a buffer of about 135 KB for each
// bulk stream), so a large body costs fewer reads and wake-ups of the reader.
constexpr std::size_t kBulkReadBuffer = 8 * 16'384 + 8 * 512;

void Stream::use(Transfer transfer) {
  bulk_ = transfer == Transfer::bulk;
  if (!bulk_) return;
  // Before the handshake, which allocates the read buffer.
  SSL_set_default_read_buffer_len(ssl_, kBulkReadBuffer);
  // Lets the library take as much as its buffer holds from the BIO at a time, where otherwise it
  // reads each record's header and body separately.
  SSL_set_read_ahead(ssl_, 1);
}

IoResult<void> Stream::write_all(std::span<const std::uint8_t> data) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(SSL_get_wbio(ssl_)));
  // A bulk write leaves in as few sends as its records fit, and none waits after it.
  state->gather = bulk_;
  // Turns gathering off on each way out, errors included, so that records written by later calls
  // go straight to the socket.
  struct Ungather {
    SocketBio* state;
    ~Ungather() { state->gather = false; }
  } ungather{state};
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc != 1) {
      // Dropping unsent records leaves a gap in the record sequence that the peer would reject, so
      // the stream cannot carry more data after a failed write.
      state->out.clear();
      return std::unexpected(session_error(ssl_, rc));
    }
    data = data.subspan(written);
  }
  // Sends what stayed below the gather limit. Without bulk mode nothing was queued, and this
  // returns 0 without touching the socket.
  if (int failure = send_gathered(state); failure != 0) {
    state->out.clear();
    if (failure == EAGAIN || failure == EWOULDBLOCK) return std::unexpected(tls_error(IoKind::timed_out, "the TLS operation timed out"));
    auto e = io::io_error_from_errno(failure);
    e.from_tls = true;
    return std::unexpected(e);
  }
  return {};
}

void Stream::close_notify() {
  if (ssl_ == nullptr) return;  // moved from
  ERR_clear_error();
  // A single call sends our notification and does not wait for the peer's. The result is ignored
  // because the stream is ending either way.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::optional<std::string> Stream::server_name() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::string Stream::alpn() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Returns the peer's certificate as DER, or empty bytes when the peer sent none or it could not be
// encoded.
x509::Bytes Stream::peer_certificate() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  int len = i2d_X509(cert, nullptr);
  x509::Bytes der(static_cast<std::size_t>(len > 0 ? len : 0));
  auto* p = der.data();
  if (len > 0) i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

ResumableSession Stream::resumable_session() const {
  if (ssl_ == nullptr || SSL_is_server(ssl_)) return {};
  const SSL_SESSION* live = SSL_get_session(ssl_);
  if (live == nullptr || SSL_SESSION_is_resumable(live) != 1 || SSL_SESSION_has_ticket(live) != 1) return {};
  const unsigned char* ticket = nullptr;
  std::size_t length = 0;
  SSL_SESSION_get0_ticket(live, &ticket, &length);
  // A TLS 1.3 ticket is offered once (RFC 8446, C.4). A TLS 1.2 server that resumes
  // without renewing expects the same ticket again; dropping it would make every other
  // connection a full handshake.
  if (SSL_version(ssl_) >= TLS1_3_VERSION && length == offered_ticket_.size() &&
      std::equal(offered_ticket_.begin(), offered_ticket_.end(), ticket)) {
    return {};
  }
  // A copy: the library marks the live session spent when this stream ends without a
  // close notification, which says nothing about the keys of a finished handshake.
  return ResumableSession(SSL_SESSION_dup(live));
}

bool Stream::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

IoResult<ServerSession> ServerSession::make(const ServerConfig& config) {
  ERR_clear_error();
  SSL* ssl = SSL_new(config.native());
  if (ssl == nullptr) return std::unexpected(tls_error(IoKind::other, pop_error_text()));
  BIO* in = lent_bio();
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // Until SSL_set_bio runs, the session does not own the BIOs, so each is freed by hand.
    // BIO_free accepts null, which covers the one that failed.
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return std::unexpected(tls_error(IoKind::other, "no memory for a TLS session"));
  }
  SSL_set_bio(ssl, in, out);
  // SSL_do_handshake, used by receive, does not know which side it plays until this is set.
  SSL_set_accept_state(ssl);
  return ServerSession(ssl, std::shared_ptr<SSL_CTX>(config.native(), [keep = config](SSL_CTX*) {}));
}

ServerSession::ServerSession(ServerSession&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), keep_(std::move(other.keep_)), peer_closed_(other.peer_closed_) {}

ServerSession& ServerSession::operator=(ServerSession&& other) noexcept {
  if (this != &other) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    keep_ = std::move(other.keep_);
    peer_closed_ = other.peer_closed_;
  }
  return *this;
}

ServerSession::~ServerSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Feeds encrypted bytes in, moves the handshake on, and appends what can be decrypted to
// `plaintext`. True means that the peer has closed its side. Replies such as handshake messages
// only collect in the write BIO, so the caller has to send take_outgoing afterwards.
IoResult<bool> ServerSession::receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plaintext) {
  ERR_clear_error();
  auto* lent = static_cast<LentBytes*>(BIO_get_data(SSL_get_rbio(ssl_)));
  lent->rest = bytes;
  // The bytes are the caller's only until this call returns.
  struct Return {
    LentBytes* lent;
    ~Return() { lent->rest = {}; }
  } give_back{lent};
  if (!SSL_is_init_finished(ssl_)) {
    int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      int err = SSL_get_error(ssl_, rc);
      // The handshake needs more from the client. A partly received message stays inside the
      // session, and the next call continues from there.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
      return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
    }
  }
  constexpr std::size_t kPiece = 16'384;
  // Also reached in the call that completes the handshake, since the client's first data may
  // arrive in the same bytes.
  for (;;) {
    // Nothing lent is left and nothing read waits: a read could only ask for more.
    if (lent->rest.empty() && SSL_has_pending(ssl_) == 0) return peer_closed_;
    std::size_t at = plaintext.size();
    // Grows by one full record and shrinks to what came. With 100 bytes present and 20 read, the
    // size goes from 16,484 to 120; a failed read leaves it at 100.
    plaintext.resize(at + kPiece);
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, plaintext.data() + at, kPiece, &got);
    plaintext.resize(at + got);
    if (rc == 1) continue;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return peer_closed_;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // Stays set, so later calls also return true even when they have nothing to read.
      peer_closed_ = true;
      ERR_clear_error();
      return true;
    }
    return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
  }
}

bool ServerSession::handshake_done() const { return SSL_is_init_finished(ssl_) == 1; }

// Encrypts into the memory BIO and sends nothing itself; the records leave through take_outgoing.
// Call it once handshake_done is true, because a write that still waits for the client's handshake
// is returned as an error.
IoResult<void> ServerSession::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    // A write of zero bytes also counts as a failure, since `data` would not shrink and the loop
    // would not end.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 || written == 0) {
      return std::unexpected(tls_error(IoKind::invalid_data, pop_error_text()));
    }
    data = data.subspan(written);
  }
  return {};
}

// Puts the notification into the write BIO; it reaches the peer only if the caller still sends
// take_outgoing.
void ServerSession::queue_close_notify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool ServerSession::has_outgoing() const { return BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0; }

// Reading drains the memory BIO, so each record is handed out once and a second call right away
// returns nothing.
std::vector<std::uint8_t> ServerSession::take_outgoing() {
  BIO* out = SSL_get_wbio(ssl_);
  std::vector<std::uint8_t> records(BIO_ctrl_pending(out));
  if (!records.empty()) {
    int n = BIO_read(out, records.data(), static_cast<int>(records.size()));
    records.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return records;
}

std::optional<std::string> ServerSession::server_name() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::string ServerSession::alpn() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

SharedStream::SharedStream(Stream stream) : stream_(std::move(stream)) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(SSL_get_rbio(stream_.ssl_)));
  // From now on the library does not read the socket itself, so no SSL call waits for input while
  // holding the mutex. The BIO state is on the heap, so moving the stream in did not disturb it,
  // and unread prefix bytes remain in place.
  state->fed = true;
}

// Tries to decrypt under the lock and, when input is missing, waits on the socket without it, so a
// writer can work meanwhile. Only one thread may read at a time: two readers could append their
// socket bytes in the wrong order and break the record stream.
IoResult<std::size_t> SharedStream::read_some(std::span<std::uint8_t> out) {
  auto scratch = SecretBytes::zeroed(16'384);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      std::size_t got = 0;
      int rc = SSL_read_ex(stream_.ssl_, out.data(), out.size(), &got);
      if (rc == 1) return got;
      int err = SSL_get_error(stream_.ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ) {
        auto e = session_error(stream_.ssl_, rc);
        if (e.kind == IoKind::unexpected_eof) return 0;
        return std::unexpected(e);
      }
    }
    // The session needs bytes from the peer: wait for them without holding the lock.
    auto n = stream_.socket().read_some(scratch.mutable_bytes());
    if (!n) return std::unexpected(n.error());
    // The end of the socket counts as the end of the data, even without a close notification.
    // Stream::read_some returns an error in that case.
    if (*n == 0) return 0;
    std::lock_guard lock(mutex_);
    auto* state = static_cast<SocketBio*>(BIO_get_data(SSL_get_rbio(stream_.ssl_)));
    // Drops the bytes already consumed before adding new ones. With 100 bytes and an offset of 60,
    // the remaining 40 move to the front; otherwise a prefix that is never fully drained would
    // keep growing.
    if (state->offset > 0) {
      SecretBytes rest(state->prefix.bytes().subspan(state->offset));
      state->prefix = std::move(rest);
      state->offset = 0;
    }
    state->prefix.append(scratch.bytes().first(*n));
  }
}

IoResult<void> SharedStream::write_all(std::span<const std::uint8_t> data) {
  // Held for the whole write, because an SSL object may not be used by two threads at once. A slow
  // send therefore delays a reader that wants to decrypt, but not one waiting on the socket.
  std::lock_guard lock(mutex_);
  return stream_.write_all(data);
}

void SharedStream::shutdown() {
  // A writer stuck in a send holds the mutex, and waiting for it could hang the shutdown. The
  // notification is then skipped, and shutting down the socket ends the blocked calls.
  if (mutex_.try_lock()) {
    stream_.close_notify();
    mutex_.unlock();
  }
  stream_.socket().shutdown_both();
}

}  // namespace tovrel::tls

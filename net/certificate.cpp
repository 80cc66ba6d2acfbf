/*
 * Makes, stores and reopens the node's self-signed TLS certificate, whose private key lies on disk
 * only in sealed form. load_or_make prepares the directory, reads cert.der and key.sealed, and
 * either opens the pair or, when one is missing, hands over to replace. replace generates a new
 * pair, seals the key and writes both files. The seal's context contains the certificate's digest,
 * so a sealed key opens only beside the certificate it was made for. The pin is not stored but
 * computed from the certificate each time.
 */
#include "net/certificate.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/x509.hpp"
#include "net/sealed_key.hpp"
#include "net/serving.hpp"

namespace tovrel::net::certificate {
namespace {

using Kind = CertificateError::Kind;

// Counts characters, not bytes. With the 12-character prefix that subject_name adds, a subject has
// at most 52 characters.
constexpr std::size_t kNameChars = 40;
// One day. A start in the past lets a peer whose clock runs somewhat behind accept a new
// certificate.
constexpr std::chrono::seconds kBackdate{86'400};
// 3,650 days of 86,400 s, about ten years.
constexpr std::chrono::seconds kLifetime{315'360'000};

std::unexpected<CertificateError> files(std::string_view reason, const std::filesystem::path& path) {
  return std::unexpected(CertificateError{Kind::Files, std::string(reason) + ": " + path.string()});
}

// DoesNotOpen leaves the switch and becomes KeyMismatch, as would any value without a case of its
// own.
CertificateError from_seal(sealed_key::SealError e) {
  switch (e) {
    case sealed_key::SealError::ShortKey: return {Kind::ShortMasterKey, {}};
    case sealed_key::SealError::NoRandomness: return {Kind::Make, "no randomness"};
    case sealed_key::SealError::DoesNotOpen: break;
  }
  return {Kind::KeyMismatch, {}};
}

// The code point at `at` of a well-formed sequence of `n` bytes.
char32_t decode(std::string_view s, std::size_t at, std::size_t n) {
  // The step through unsigned char stops bytes from 0x80 up being sign-extended where char is
  // signed. For C3 A9 the two-byte case gives 0x03 << 6 | 0x29, which is 0xE9.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i])); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (n == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// The code points with Unicode's White_Space property. In subject_name the control characters
// among them are already gone, so there it matters for blanks such as 0x20 and 0xa0.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Letters, digits and inner hyphens in labels of 1 to 63, at most 253 in all; a name whose
// last label is all digits would read as an IPv4 address.
bool dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name is the last label.
  // A trailing dot leaves an empty label, which all_of also treats as all digits, so that name is
  // refused.
  const auto last = name.substr(name.rfind('.') + 1);
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  for (std::size_t start = 0; start <= name.size();) {
    // The last label has no dot after it, so npos is cut to the name's size; start then becomes
    // size + 1 and ends the loop.
    const auto end = std::min(name.find('.', start), name.size());
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return false;
    start = end + 1;
  }
  return true;
}

// The temporary file stays in the target's directory, so the rename never crosses file systems.
// cert.der becomes cert.tmp and key.sealed becomes key.tmp, which keeps the two apart.
std::filesystem::path temporary_of(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

CertResult<NodeCertificate> open_pair(const std::filesystem::path& dir, std::span<const std::uint8_t> master_key,
                                      const SecretBytes& cert, const SecretBytes& sealed) {
  // Rebuilt from the certificate just read: a changed cert.der gives another context, and the key
  // does not open.
  auto context = seal_context(cert.bytes());
  auto key = sealed_key::open(master_key, kKeyInfoLabel, context, sealed.bytes());
  if (!key) {
    // A label or key that changed would otherwise replace the node's pin without a trace.
    trace::emit("tovrel::net::certificate", trace::Level::Warn, "the sealed node key does not open",
                {{"path", (dir / "key.sealed").string()}});
    return std::unexpected(from_seal(key.error()));
  }
  NodeCertificate out{std::vector<std::uint8_t>(cert.bytes().begin(), cert.bytes().end()), std::move(*key), {}};
  out.pin = pin::Pin::of_certificate(out.cert_der);
  // A key that unseals must still be accepted by the TLS front together with this certificate, so
  // a bad pair shows up here and not when serving begins.
  if (!tls_front::server_config(out.cert_der, out.key_der.bytes())) {
    return std::unexpected(CertificateError{Kind::KeyMismatch, {}});
  }
  return out;
}

}  // namespace

std::string CertificateError::message() const {
  switch (kind) {
    case Kind::Files: return "the node certificate files: " + text;
    case Kind::KeyMismatch:
      return "the node certificate key does not open with this node key; pairing again makes a new certificate";
    case Kind::ShortMasterKey: return "the node master key is too short";
    case Kind::Make: return "the node certificate cannot be made: " + text;
  }
  return text;
}

// The layout is label, one zero byte, then the 32-byte SHA-256 digest. Stored keys were sealed
// over exactly these bytes, so changing the label or the layout makes them unopenable.
std::vector<std::uint8_t> seal_context(std::span<const std::uint8_t> cert_der) {
  std::vector<std::uint8_t> out(kSealContextLabel.begin(), kSealContextLabel.end());
  out.push_back(0);
  auto digest = crypto::sha256(cert_der);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::string subject_name(std::string_view node_name) {
  // Kept characters as (offset, length, code point).
  struct Char {
    std::size_t at, n;
    char32_t c;
  };
  std::vector<Char> kept;
  // The limit applies before trimming: three leading spaces and 50 letters keep the spaces and 37
  // letters, and the name ends up with 37. Each pass must advance, so sequence_at has to report at
  // least one byte to skip when it returns 0.
  for (std::size_t at = 0, maximal = 0; at < node_name.size() && kept.size() < kNameChars;) {
    std::size_t n = utf8::sequence_at(node_name, at, maximal);
    if (n == 0) {
      at += maximal;  // not a character at all: skipped like a control character
      continue;
    }
    char32_t c = decode(node_name, at, n);
    // Drops the control ranges 0 to 31 and 127 to 159, so a line break in a node name never
    // reaches the subject.
    if (!(c <= 31 || (c >= 127 && c <= 159))) kept.push_back({at, n, c});
    at += n;
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_white_space(kept[first].c)) ++first;
  while (last > first && is_white_space(kept[last - 1].c)) --last;
  if (first == last) return "Tovrel node";
  std::string out = "Tovrel node ";
  // Copies the original bytes of each kept character, so nothing has to be encoded again.
  for (std::size_t i = first; i < last; ++i) out.append(node_name.substr(kept[i].at, kept[i].n));
  return out;
}

CertResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is refused below as not a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return files("the directory cannot be read", dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories leaves the mode to the umask, so the mode is set explicitly. Only the
    // last directory gets 0700, not parents made along the way.
    if (ec || ::chmod(dir.c_str(), 0700) != 0) return files("the directory cannot be made", dir);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return files("not a directory", dir);
  // Touches the mode only if group or others have some right: 0755 becomes 0700, while 0500 stays
  // as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return files("the directory cannot be made private", dir);
  }
  return {};
}

// A missing file is a success holding an empty optional, which load_or_make takes as the cue to
// make a pair. Any other trouble is an error, so an unreadable file is never mistaken for an
// absent one.
CertResult<std::optional<SecretBytes>> read_file(const std::filesystem::path& path, bool private_file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return files("cannot be read", path);
  }
  if (!S_ISREG(st.st_mode)) return files("not a plain file", path);
  if (private_file && (st.st_mode & 077) != 0) return files("other users can read it", path);
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the lstat above.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return files("cannot be read", path);
  // One byte more than the limit, so an oversized file fills the buffer and is told apart from one
  // of exactly kMaxFileBytes.
  auto bytes = SecretBytes::zeroed(kMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return files("cannot be read", path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0 || got > kMaxFileBytes) return files("has a wrong length", path);
  bytes.resize(got);
  return std::optional<SecretBytes>(std::move(bytes));
}

// The target keeps its old content until the rename, so a failure before then leaves the previous
// file in place.
CertResult<void> write_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // A leftover from an interrupted run has to go first, because O_EXCL refuses a name that exists.
  auto tmp = temporary_of(path);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return files("cannot be written", path);
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; otherwise the loop could spin without advancing.
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return files("cannot be written", path);
  }
  return {};
}

// Keeps the first occurrence of each name in the given order. IP addresses pass unchanged, and a
// name that is no valid DNS name is dropped without an error, so the result may be empty.
std::vector<std::string> alternative_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (std::string name : names) {
    if (!x509::is_ip_address(name)) {
      while (!name.empty() && name.back() == '.') name.pop_back();
      if (!dns_name(name)) continue;
      // Lower case comes before the duplicate check, so "Node.Local." and "node.local" give one
      // entry.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// Works in memory only; the key is returned unsealed, and storing it is left to replace.
CertResult<NodeCertificate> NodeCertificate::generate(std::string_view node_name, std::span<const std::string> names) {
  auto make = [](const Error& e) { return std::unexpected(CertificateError{Kind::Make, e.message}); };
  auto key = x509::KeyPair::generate_p256();
  if (!key) return make(key.error());
  auto validity = x509::validity_around_now(kBackdate, kLifetime);
  auto cert = x509::self_signed_server(*key, {subject_name(node_name), "Tovrel", "", validity, alternative_names(names)});
  if (!cert) return make(cert.error());
  auto der = key->pkcs8_der();
  if (!der) return make(der.error());
  NodeCertificate out{std::move(cert->der), std::move(*der), {}};
  out.pin = pin::Pin::of_certificate(out.cert_der);
  return out;
}

CertResult<NodeCertificate> NodeCertificate::replace(const std::filesystem::path& dir,
                                                     std::span<const std::uint8_t> master_key,
                                                     std::string_view node_name,
                                                     std::span<const std::string> names) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  auto made = generate(node_name, names);
  if (!made) return made;
  auto sealed = sealed_key::seal(master_key, kKeyInfoLabel, seal_context(made->cert_der), made->key_der.bytes());
  if (!sealed) return std::unexpected(from_seal(sealed.error()));
  // The key is written before the certificate. In a fresh directory, a stop between the two leaves
  // no cert.der, and the next load_or_make simply makes a new pair.
  if (auto w = write_replacing(dir / "key.sealed", *sealed); !w) return std::unexpected(w.error());
  if (auto w = write_replacing(dir / "cert.der", made->cert_der); !w) return std::unexpected(w.error());
  return made;
}

CertResult<NodeCertificate> NodeCertificate::load_or_make(const std::filesystem::path& dir,
                                                          std::span<const std::uint8_t> master_key,
                                                          std::string_view node_name,
                                                          std::span<const std::string> names) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  // The certificate is public, so its mode is not checked; the sealed key is refused if group or
  // others have any right to it.
  auto cert = read_file(dir / "cert.der", false);
  if (!cert) return std::unexpected(cert.error());
  auto sealed = read_file(dir / "key.sealed", true);
  if (!sealed) return std::unexpected(sealed.error());
  // Only a missing file leads to a new pair. A key that does not open is reported instead, because
  // a new certificate would change the pin that peers know.
  if (!*cert || !*sealed) return replace(dir, master_key, node_name, names);
  return open_pair(dir, master_key, **cert, **sealed);
}

}  // namespace tovrel::net::certificate

#include "node/certs/public_cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"
#include "common/trace.hpp"

namespace tovrel::node::public_cert {
namespace {

using io::IoError;
using io::IoKind;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kConnectDir = "connect";
// Files of an earlier layout, removed whenever the certificate is loaded or stored.
constexpr std::string_view kEarlierFiles[] = {"public-chain.pem", "public-key.sealed", "public-key.der"};

std::unexpected<IoError> fail(IoKind kind, std::string message) {
  return std::unexpected(IoError{kind, false, false, std::move(message)});
}
std::unexpected<IoError> invalid(std::string message) { return fail(IoKind::invalid_data, std::move(message)); }
std::unexpected<IoError> system_error(int err) { return std::unexpected(io::io_error_from_errno(err)); }

void remove_earlier_files(const std::filesystem::path& connect) {
  for (auto name : kEarlierFiles) ::unlink((connect / name).c_str());
}

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

io::IoResult<void> ensure_connect_dir(const std::filesystem::path& connect) {
  struct stat st {};
  if (::lstat(connect.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return invalid("not a directory");
  if (auto made = files::ensure_private_dir(connect); !made) return fail(IoKind::other, made.error().message);
  if (::stat(connect.c_str(), &st) != 0) return system_error(errno);
  if ((st.st_mode & 077) != 0 && ::chmod(connect.c_str(), files::kPrivateDirMode) != 0) return system_error(errno);
  return {};
}

}  // namespace

io::IoResult<std::optional<SecretBytes>> read_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return system_error(errno);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return invalid("not a private file");
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return system_error(errno);
  // One byte past the bound tells an oversized file from one of exactly 64 KiB.
  auto bytes = SecretBytes::zeroed(kMaxPrivateFile + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.mutable_bytes().data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPrivateFile) return invalid("too long");
  bytes.resize(got);
  return std::optional<SecretBytes>(std::move(bytes));
}

io::IoResult<void> write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (auto ok = files::write_file_atomic(path, bytes, files::kPrivateFileMode, true); !ok) {
    return fail(IoKind::other, ok.error().message);
  }
  return {};
}

io::IoResult<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view text) {
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    const auto begin = text.find(kBegin);
    if (begin == std::string_view::npos) return out;
    text.remove_prefix(begin + kBegin.size());
    const auto end = text.find(kEnd);
    if (end == std::string_view::npos) return invalid("an open PEM block");
    std::string body;
    for (char c : text.substr(0, end)) {
      if (!is_pem_space(c)) body.push_back(c);
    }
    auto der = codec::base64_decode(body);
    if (!der) return invalid("a PEM block is not base64");
    out.push_back(std::move(*der));
    text.remove_prefix(end + kEnd.size());
  }
}

bool valid_public_name(std::string_view name) {
  if (name.size() < 12 || name[10] != '.') return false;
  for (char c : name.substr(0, 10)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  std::string_view rest = name.substr(11);
  if (rest.empty() || rest.size() > 200) return false;
  for (;;) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

io::IoResult<std::optional<PublicCert>> load_public(const std::filesystem::path& node_dir,
                                                    const net::sealed_key::SealKey& key) {
  const auto connect = node_dir / kConnectDir;
  remove_earlier_files(connect);
  auto sealed = read_private(connect / kSealedName);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return std::optional<PublicCert>{};
  auto plain = net::sealed_key::open_with(key, codec::as_bytes(kSealLabel), (*sealed)->bytes());
  if (!plain) {
    // The tunnel then asks for a new certificate; the line says why it had to.
    trace::emit("tovrel::node::public_cert", trace::Level::Warn, "the sealed public certificate does not open",
                {{"path", (connect / kSealedName).string()}});
    return invalid(std::string(net::sealed_key::message(plain.error())));
  }
  auto p = plain->bytes();
  if (p.size() < 4) return invalid("not a public certificate");
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (length > p.size() - 4) return invalid("not a public certificate");
  const std::string_view chain_text(reinterpret_cast<const char*>(p.data()) + 4, length);
  if (!text::is_valid_utf8(chain_text)) return invalid("not a public certificate");
  auto chain = pem_certificates(chain_text);
  if (!chain) return std::unexpected(chain.error());
  const auto key_part = p.subspan(4 + length);
  if (chain->empty() || key_part.empty()) return invalid("not a public certificate");
  return std::optional<PublicCert>(PublicCert{std::move(*chain), SecretBytes(key_part)});
}

io::IoResult<void> store_public(const std::filesystem::path& node_dir, std::string_view chain_pem,
                                std::span<const std::uint8_t> key_der, const net::sealed_key::SealKey& key) {
  auto chain = pem_certificates(chain_pem);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return invalid("an empty chain");
  // Only a check: a key that does not sign for the leaf is refused before anything is written.
  if (auto usable = tls::CertifiedKey::make(*chain, key_der); !usable) return fail(IoKind::other, usable.error().detail);
  if (chain_pem.size() > 0xFFFF'FFFFu) return invalid("the chain is too long");
  auto plain = SecretBytes::with_capacity(4 + chain_pem.size() + key_der.size());
  const auto length = static_cast<std::uint32_t>(chain_pem.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<std::uint8_t>(length >> shift));
  plain.append(chain_pem);
  plain.append(key_der);
  auto sealed = net::sealed_key::seal_with(key, codec::as_bytes(kSealLabel), plain.bytes());
  plain.clear();
  if (!sealed) return fail(IoKind::other, std::string(net::sealed_key::message(sealed.error())));
  if (sealed->size() > kMaxPrivateFile) return invalid("too long");
  const auto connect = node_dir / kConnectDir;
  if (auto dir = ensure_connect_dir(connect); !dir) return dir;
  if (auto written = write_private(connect / kSealedName, *sealed); !written) return written;
  remove_earlier_files(connect);
  return {};
}

}  // namespace tovrel::node::public_cert

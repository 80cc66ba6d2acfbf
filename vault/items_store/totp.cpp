/*
 * Turns the stored text of a one-time password into a setting and computes its code for a given
 * time. Totp::parse trims the text and takes one of two paths: an otpauth URI is split into its
 * parameters, anything else is read as a bare secret. Both end in base32, which also enforces the
 * shortest secret. code_at then needs only the setting and a time, and code_now supplies the time
 * from the system clock.
 */
#include "vault/items_store/totp.hpp"

#include <array>
#include <chrono>

#include "common/crypto.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"

namespace tovrel::vault::otp {
namespace {

constexpr std::size_t kMaxSettingBytes = 2048;
// Counted after decoding: 10 bytes are 80 bits, or 16 base32 characters.
constexpr std::size_t kMinSecretBytes = 10;
constexpr std::string_view kScheme = "otpauth://";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An optional "+" and decimal digits only.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most nine digits, counted after the "+", so the number stays below 1,000,000,000 and cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<OtpAlgorithm> algorithm_named(std::string_view text) {
  if (equals_ignoring_case(text, "SHA1")) return OtpAlgorithm::Sha1;
  if (equals_ignoring_case(text, "SHA256")) return OtpAlgorithm::Sha256;
  if (equals_ignoring_case(text, "SHA512")) return OtpAlgorithm::Sha512;
  return std::nullopt;
}

// The caller must have checked that the text starts with the scheme, as the prefix is cut off by
// length alone. The label between the type and the "?" is skipped.
std::expected<Totp, OtpError> parse_uri(std::string_view uri) {
  const std::string_view rest = uri.substr(kScheme.size());
  const std::size_t type_end = rest.find_first_of("/?");
  if (type_end == std::string_view::npos) return std::unexpected(OtpError::Unreadable);
  const std::string_view type = rest.substr(0, type_end);
  // Tested before the parameters are read, so a counter-based URI gets its own error even when the
  // rest of it is unreadable.
  if (equals_ignoring_case(type, "hotp")) return std::unexpected(OtpError::CounterBased);
  if (!equals_ignoring_case(type, "totp")) return std::unexpected(OtpError::Unreadable);

  std::string_view query;
  if (const std::size_t q = rest.find('?', type_end); q != std::string_view::npos) query = rest.substr(q + 1);
  query = query.substr(0, query.find('#'));

  Totp out;
  std::array<bool, 4> seen{};  // secret, digits, period, algorithm
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    for (char& c : key) c = ascii_lower(c);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    static constexpr std::array<std::string_view, 4> kKnown{"secret", "digits", "period", "algorithm"};
    std::size_t which = kKnown.size();
    for (std::size_t k = 0; k < kKnown.size(); ++k) {
      if (key == kKnown[k]) which = k;
    }
    // Unknown names such as "issuer" are passed over before their value is decoded, so a malformed
    // value there does no harm to the setting.
    if (which == kKnown.size()) continue;
    // A repeated parameter is refused even with an equal value, instead of letting the first or
    // last one win.
    if (seen[which]) return std::unexpected(OtpError::Unreadable);
    seen[which] = true;
    // A plain "+" becomes a space here, so "digits=+6" is refused as a number, while "%2B8"
    // decodes to "+8" and is read as 8.
    const std::optional<SecretText> value = text::percent_decode(raw, text::PlusSign::Space);
    if (!value) return std::unexpected(OtpError::Unreadable);
    switch (which) {
      case 0: {
        auto secret = base32(value->view());
        if (!secret) return std::unexpected(OtpError::Unreadable);
        out.secret = std::move(*secret);
        break;
      }
      case 1: {
        const auto n = unsigned_number(value->view());
        if (!n || *n < 6 || *n > 8) return std::unexpected(OtpError::Unreadable);
        out.digits = static_cast<std::uint32_t>(*n);
        break;
      }
      case 2: {
        const auto n = unsigned_number(value->view());
        if (!n || *n < 15 || *n > 120) return std::unexpected(OtpError::Unreadable);
        out.period = *n;
        break;
      }
      default: {
        const auto a = algorithm_named(value->view());
        if (!a) return std::unexpected(OtpError::Unreadable);
        out.algorithm = *a;
        break;
      }
    }
  }
  // Only the secret is required; the other three keep the defaults of Totp when absent.
  if (!seen[0]) return std::unexpected(OtpError::Unreadable);
  return out;
}

}  // namespace

std::string_view error_text(OtpError error) {
  switch (error) {
    case OtpError::CounterBased: return "Tovrel shows time-based codes (TOTP) only. This one is counter-based (HOTP).";
    case OtpError::Unreadable: break;
  }
  return "This one-time password is not a TOTP setting that Tovrel can read.";
}

std::optional<SecretBytes> base32(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  SecretBytes out = SecretBytes::with_capacity(text.size() * 5 / 8 + 1);
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t count = 0;
  for (char c : text) {
    std::uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<std::uint32_t>(c - '2' + 26);
    } else if (c == ' ' || c == '-') {
      continue;
    } else {
      wipe(&bits, sizeof bits);
      return std::nullopt;
    }
    ++count;
    // Each character adds five bits, and a byte leaves as soon as eight are held. For "JB", 9 and
    // 1 give 289 in ten bits: the byte is 289 >> 2 = 72, and the two low bits, 1, wait for the
    // next character.
    bits = (bits << 5) | v;
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
      bits &= (1u << held) - 1;
    }
  }
  wipe(&bits, sizeof bits);
  const std::size_t tail = count % 8;
  // With 1, 3 or 6 characters in the last group, 5, 7 or 6 bits are left over. That is a whole
  // character or more that adds no byte, so no encoder produces such a length.
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  if (out.size() < kMinSecretBytes) return std::nullopt;
  return out;
}

std::expected<Totp, OtpError> Totp::parse(std::string_view text) {
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  if (trimmed.size() > kMaxSettingBytes) return std::unexpected(OtpError::Unreadable);
  if (trimmed.size() >= kScheme.size() && equals_ignoring_case(trimmed.substr(0, kScheme.size()), kScheme)) {
    return parse_uri(trimmed);
  }
  auto secret = base32(trimmed);
  if (!secret) return std::unexpected(OtpError::Unreadable);
  Totp out;
  out.secret = std::move(*secret);
  return out;
}

Totp::Code Totp::code_at(std::uint64_t unix_seconds) const {
  // A Totp can also be filled in without parse, so a period of 0 is replaced to avoid dividing by
  // zero.
  const std::uint64_t step = period == 0 ? 30 : period;
  std::uint64_t counter = unix_seconds / step;
  std::array<std::uint8_t, 8> message{};
  // Writes the counter with its highest byte first. Time 59 with a period of 30 gives counter 1:
  // seven zero bytes, then 1.
  for (std::size_t i = message.size(); i-- > 0; counter >>= 8) message[i] = static_cast<std::uint8_t>(counter & 0xff);
  SecretBytes mac;
  switch (algorithm) {
    case OtpAlgorithm::Sha1: mac = SecretBytes(crypto::hmac_sha1(secret.bytes(), message)); break;
    case OtpAlgorithm::Sha256: mac = SecretBytes(crypto::hmac_sha256(secret.bytes(), message)); break;
    case OtpAlgorithm::Sha512: mac = SecretBytes(crypto::hmac_sha512(secret.bytes(), message)); break;
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at the latest, inside even the
  // 20 bytes of SHA-1.
  const std::size_t offset = mac.data()[mac.size() - 1] & 0x0f;
  std::uint32_t binary = (static_cast<std::uint32_t>(mac.data()[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(mac.data()[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac.data()[offset + 2]) << 8) |
                         static_cast<std::uint32_t>(mac.data()[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  std::uint32_t value = binary % modulus;
  std::array<char, 10> text{};
  // Filled from the right for exactly `digits` places, which keeps leading zeros: 7081804 with
  // eight digits becomes "07081804".
  for (std::uint32_t i = digits; i-- > 0; value /= 10) text[i] = static_cast<char>('0' + value % 10);
  // At time 59 this leaves 30 - 29 = 1 second, and at time 60 the full 30; it is never 0.
  Code code{SecretText(std::string_view(text.data(), digits)), step - unix_seconds % step};
  // The buffer and the number both hold the code, so they are cleared, but only after the result
  // has been built from the buffer.
  wipe(text.data(), text.size());
  wipe(&binary, sizeof(binary));
  return code;
}

Totp::Code Totp::code_now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count must not reach the cast, which would turn it into a huge time.
  return code_at(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace tovrel::vault::otp

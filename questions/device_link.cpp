/*
 * Packs a device's P-256 public key into the name it is listed under, and takes it back out.
 * linked_name cuts the display text, compresses the point to X and the parity of Y, and appends it
 * after the mark; key_after_mark checks the text after the last mark and has decompress_point
 * solve the curve equation for Y. The field helpers beneath it expect values already below kP and
 * return such values, so one addition or subtraction of kP is enough to reduce. A name that
 * carries no usable key is treated as plain text, not as an error.
 */
#include "questions/device_link.hpp"

#include "common/codec.hpp"
#include "common/text.hpp"
#include "vault/access/access_request_card.hpp"

namespace tovrel::questions::device_link {

namespace {

// The parts add up to exactly 64 bytes at most: 18 + 2 + 44 for a phone, 17 + 2 + 1 + 44 for a
// watch.
constexpr std::string_view kMark = " ~";
constexpr std::size_t kKeyTextBytes = 44;
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kCompressedBytes = 33;

// The P-256 field prime 2^256 - 2^224 + 2^192 + 2^96 - 1 and the curve coefficient b.
constexpr Field kP{0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0x0000000000000000ull, 0xFFFFFFFF00000001ull};
constexpr Field kB{0x3BCE3C3E27D2604Bull, 0x651D06B0CC53B0F6ull, 0xB3EBBD55769886BCull, 0x5AC635D8AA3A93E7ull};

// The 128-bit product of two limbs as (high, low), from 32-bit halves.
std::pair<std::uint64_t, std::uint64_t> wide_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kLow = 0xFFFFFFFFull;
  const std::uint64_t a0 = a & kLow, a1 = a >> 32, b0 = b & kLow, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Three values below 2^32 cannot overflow 64 bits; what exceeds 32 bits here is the carry into
  // the high half.
  const std::uint64_t middle = (p00 >> 32) + (p01 & kLow) + (p10 & kLow);
  const std::uint64_t low = (middle << 32) | (p00 & kLow);
  const std::uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return {high, low};
}

bool less(const Field& a, const Field& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool is_zero(const Field& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a - b modulo 2^256.
Field sub_raw(const Field& a, const Field& b) {
  Field out{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t d = a[i] - b[i];
    out[i] = d - borrow;
    // The second test catches a borrow that ripples: with equal limbs and a borrow of 1, d is 0,
    // the limb becomes all ones and the borrow goes on.
    borrow = (a[i] < b[i] || d < borrow) ? 1 : 0;
  }
  return out;
}

// a + b modulo 2^256, and the carry out.
std::pair<Field, bool> add_raw(const Field& a, const Field& b) {
  Field out{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t sum = a[i] + b[i];
    out[i] = sum + carry;
    carry = (sum < a[i] || out[i] < sum) ? 1 : 0;
  }
  return {out, carry != 0};
}

Field add_mod(const Field& a, const Field& b) {
  auto [sum, carry] = add_raw(a, b);
  // The sum is below 2p, so one subtraction reduces it. After a carry the subtraction wraps modulo
  // 2^256, which makes up for the lost top bit.
  return carry || !less(sum, kP) ? sub_raw(sum, kP) : sum;
}

// When a is below b, a + p may pass 2^256; dropping that carry is harmless because subtracting b
// wraps back to the same value.
Field sub_mod(const Field& a, const Field& b) { return less(a, b) ? sub_raw(add_raw(a, kP).first, b) : sub_raw(a, b); }

Field from_be(std::span<const std::uint8_t> bytes32) {
  Field out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // The input is big-endian, so bytes 0 to 7 fill limb 3 and bytes 24 to 31 fill limb 0.
    out[3 - i / 8] = (out[3 - i / 8] << 8) | bytes32[i];
  }
  return out;
}

void to_be(const Field& value, std::vector<std::uint8_t>& out) {
  for (int limb = 3; limb >= 0; --limb) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value[limb] >> shift));
  }
}

// (p + 1) / 4: p is 3 modulo 4, so this power of a square gives one of its roots.
Field root_exponent() {
  Field e = add_raw(kP, Field{1, 0, 0, 0}).first;
  // Limbs are shifted from the lowest up, so each takes the two low bits of its neighbour before
  // that neighbour changes.
  for (int i = 0; i < 4; ++i) e[i] = (e[i] >> 2) | (i < 3 ? e[i + 1] << 62 : 0);
  return e;
}

Field pow_mod(const Field& base, const Field& exponent) {
  Field result{1, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    // Square and multiply from the top bit: exponent 5, binary 101, gives base, base^2, then
    // base^4 * base.
    result = mul_mod(result, result);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) result = mul_mod(result, base);
  }
  return result;
}

std::optional<std::string> linked_name(std::string_view display_name, std::span<const std::uint8_t> public_key,
                                       bool watch) {
  if (public_key.size() != kPointBytes || public_key[0] != 4) return std::nullopt;
  std::vector<std::uint8_t> compressed;
  compressed.reserve(kCompressedBytes);
  // The last byte of the point is the low byte of Y, so its lowest bit is the parity: prefix 2 for
  // even, 3 for odd.
  compressed.push_back(static_cast<std::uint8_t>(2 + (public_key.back() & 1)));
  compressed.insert(compressed.end(), public_key.begin() + 1, public_key.begin() + 33);
  const std::string display = watch ? cut_name(display_name, kWatchNameBytes, kWatchFallback)
                                    : cut_name(display_name, kPhoneNameBytes, kPhoneFallback);
  return display + std::string(kMark) + (watch ? "W" : "") + codec::base64url_encode(compressed);
}

}  // namespace

Field mul_mod(const Field& a, const Field& b) {
  std::array<std::uint64_t, 8> product{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      auto [high, low] = wide_mul(a[i], b[j]);
      // The high half cannot overflow: (2^64 - 1)^2 plus two limbs of at most 2^64 - 1 is at most
      // 2^128 - 1.
      low += product[i + j];
      high += low < product[i + j] ? 1 : 0;
      low += carry;
      high += low < carry ? 1 : 0;
      product[i + j] = low;
      carry = high;
    }
    product[i + 4] = carry;
  }
  // Plain long division, one product bit at a time.
  Field r{};
  for (int bit = 511; bit >= 0; --bit) {
    // The shift below pushes this bit out of r. As r stays below p, 2r + 1 is below 2p and a
    // single subtraction restores that, even when the top bit was lost.
    const bool overflow = (r[3] >> 63) != 0;
    for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((product[bit / 64] >> (bit % 64)) & 1);
    if (overflow || !less(r, kP)) r = sub_raw(r, kP);
  }
  return r;
}

std::optional<std::vector<std::uint8_t>> decompress_point(std::span<const std::uint8_t> compressed) {
  if (compressed.size() != kCompressedBytes || (compressed[0] != 2 && compressed[0] != 3)) return std::nullopt;
  const Field x = from_be(compressed.subspan(1));
  if (!less(x, kP)) return std::nullopt;
  // The curve equation is y^2 = x^3 - 3x + b; alpha becomes its right-hand side.
  const Field x3 = mul_mod(mul_mod(x, x), x);
  const Field three_x = add_mod(add_mod(x, x), x);
  const Field alpha = add_mod(sub_mod(x3, three_x), kB);
  Field beta = pow_mod(alpha, root_exponent());
  // For a value that is not a square the power still yields a number, but its square is -alpha, so
  // only this check shows that X has no point.
  if (mul_mod(beta, beta) != alpha) return std::nullopt;
  // The roots are beta and p - beta. As p is odd, exactly one of them is even, unless beta is 0,
  // where p - 0 would not be a field element.
  if ((beta[0] & 1) != (compressed[0] & 1)) {
    if (is_zero(beta)) return std::nullopt;
    beta = sub_raw(kP, beta);
  }
  std::vector<std::uint8_t> point;
  point.reserve(kPointBytes);
  point.push_back(4);
  point.insert(point.end(), compressed.begin() + 1, compressed.end());
  to_be(beta, point);
  return point;
}

std::string cut_name(std::string_view name, std::size_t limit, std::string_view fallback) {
  const std::string_view trimmed = text::trim_white_space(name);
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto d = text::decode_utf8(trimmed, pos);
    const std::string_view character = trimmed.substr(pos, d.length);
    pos += d.length;
    // Control characters are skipped before the limit is tested, so they use up no bytes. Bytes
    // that do not decode are kept and counted.
    if (d.valid && text::is_control(d.code_point)) continue;
    // Stops at the first character that does not fit, so a shorter one after it is not pulled
    // forward.
    if (out.size() + character.size() > limit) break;
    out += character;
  }
  const std::string_view kept = text::trim_white_space(out);
  return kept.empty() ? std::string(fallback) : std::string(kept);
}

std::optional<std::string> link_device_name(std::string_view display_name, std::span<const std::uint8_t> public_key) {
  return linked_name(display_name, public_key, false);
}

std::optional<std::string> watch_link_device_name(std::string_view display_name,
                                                  std::span<const std::uint8_t> public_key) {
  return linked_name(display_name, public_key, true);
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> key_after_mark(std::string_view text, bool watch) {
  // Neither a space nor "~" is in the base64url alphabet, so a mark inside the display part cannot
  // be taken for the one before the key.
  const std::size_t mark = text.rfind(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(mark + kMark.size());
  if (watch) {
    if (!rest.starts_with('W')) return std::nullopt;
    rest.remove_prefix(1);
  }
  const std::string_view before = text::trim_white_space(text.substr(0, mark));
  // 33 bytes make exactly 44 characters without padding. The length also tells the forms apart,
  // since the watch form has 45 characters after the mark.
  if (rest.size() != kKeyTextBytes || before.empty()) return std::nullopt;
  const auto compressed = vault::access_request::canonical_b64(rest);
  if (!compressed) return std::nullopt;
  auto point = decompress_point(*compressed);
  if (!point) return std::nullopt;
  return std::pair(std::string(before), std::move(*point));
}

SplitName split_linked_device_name(std::string_view text) {
  if (auto phone = key_after_mark(text, false)) return {std::move(phone->first), false, std::move(phone->second)};
  if (auto watch = key_after_mark(text, true)) return {std::move(watch->first), true, std::move(watch->second)};
  // A damaged linked name ends here too and keeps its mark and key text in the shown name.
  return {std::string(text::trim_white_space(text)), false, std::nullopt};
}

std::string shown_link_name(std::string_view text) { return split_linked_device_name(text).name; }

std::string watch_label(std::string_view display_name) {
  if (text::to_lower(display_name).find("apple watch") != std::string::npos) return std::string(display_name);
  return std::string(display_name) + " (Apple Watch)";
}

}  // namespace tovrel::questions::device_link

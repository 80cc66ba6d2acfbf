#include "common/codec.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace tovrel::codec {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character's six bits already shifted to their place in a group of four, one table per
// place, so that a group is four lookups and three ORs. A character outside the alphabet sets
// bits 24 and up, which no valid group reaches.
struct DecodeTable {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};

constexpr DecodeTable decode_table(std::string_view alphabet) {
  DecodeTable table;
  for (auto& place : table.at) place.fill(0xff000000u);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (std::size_t place = 0; place < 4; ++place) {
      table.at[place][c] = static_cast<std::uint32_t>(i) << (18 - 6 * place);
    }
  }
  return table;
}

constexpr DecodeTable kB64Decode = decode_table(kB64);
constexpr DecodeTable kB64UrlDecode = decode_table(kB64Url);

// Every 12-bit value as its two characters, so that three bytes are two lookups, not four.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pair_table(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return table;
}

constexpr PairTable kB64Pairs = pair_table(kB64);
constexpr PairTable kB64UrlPairs = pair_table(kB64Url);

std::uint64_t load_big_endian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

void store_big_endian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

std::string b64_encode(std::span<const std::uint8_t> in, std::string_view alphabet, const PairTable& pairs, bool pad) {
  const std::size_t rest = in.size() % 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Sized once and written in place: envelopes of many kilobytes pass through here.
  std::string out((in.size() / 3) * 4 + tail, '\0');
  // Local copies: stores through a char pointer would otherwise make the compiler reload them.
  const char* const a = alphabet.data();
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  char* o = out.data();
  // Two groups from one 8-byte load, while 8 bytes remain to be read.
  for (; end - p >= 8; p += 6, o += 8) {
    const std::uint64_t v = load_big_endian64(p);
    std::memcpy(o, pairs[(v >> 52) & 0xfff].data(), 2);
    std::memcpy(o + 2, pairs[(v >> 40) & 0xfff].data(), 2);
    std::memcpy(o + 4, pairs[(v >> 28) & 0xfff].data(), 2);
    std::memcpy(o + 6, pairs[(v >> 16) & 0xfff].data(), 2);
  }
  for (; end - p >= 3; p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16;
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    *o++ = a[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  return out;
}

std::uint32_t decode_group(const DecodeTable& table, const unsigned char* s) {
  return table.at[0][s[0]] | table.at[1][s[1]] | table.at[2][s[2]] | table.at[3][s[3]];
}

// Decodes unpadded base64 text; refuses non-zero trailing bits so that each byte string
// has exactly one encoding.
std::optional<Bytes> b64_decode_unpadded(std::string_view text, const DecodeTable& table) {
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  Bytes out(groups * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // Every group is decoded before the verdict; a bad character anywhere leaves bits 24 and up.
  std::uint32_t seen = 0;
  std::size_t g = 0;
  // Two groups into one 8-byte store; its last two bytes are the next group's, rewritten by
  // it, so this runs only while a whole group follows.
  for (; g + 3 <= groups; g += 2, s += 8, o += 6) {
    const std::uint32_t first = decode_group(table, s);
    const std::uint32_t second = decode_group(table, s + 4);
    seen |= first | second;
    store_big_endian64(o, (std::uint64_t{first & 0xffffff} << 40) | (std::uint64_t{second & 0xffffff} << 16));
  }
  for (; g < groups; ++g, s += 4, o += 3) {
    const std::uint32_t v = decode_group(table, s);
    seen |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    const std::uint32_t v = table.at[0][s[0]] | table.at[1][s[1]] | (tail == 3 ? table.at[2][s[2]] : 0);
    const std::uint32_t unused = v & (tail == 3 ? 0xffu : 0xffffu);
    seen |= v | (unused != 0 ? 0xff000000u : 0);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  if ((seen >> 24) != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> b64_decode_padded(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return b64_decode_unpadded(text.substr(0, text.size() - pad), table);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64, kB64Pairs, true); }

std::optional<Bytes> base64_decode(std::string_view text) { return b64_decode_padded(text, kB64Decode); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64Url, kB64UrlPairs, false); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  if (!text.empty() && text.back() == '=') return b64_decode_padded(text, kB64UrlDecode);
  return b64_decode_unpadded(text, kB64UrlDecode);
}

std::optional<Bytes> base64url_decode_strict(std::string_view text) {
  return b64_decode_unpadded(text, kB64UrlDecode);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace tovrel::codec

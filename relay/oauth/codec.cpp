/*
 * Turns request text into parameter maps, escapes text for URLs and HTML, and makes and hashes the
 * secrets of the OAuth flows. A body goes through params_of, which picks JSON or form by media
 * type; the form path splits first and percent-decodes each piece afterwards. Parsing is all or
 * nothing: one bad piece or member yields none, not a partial map. The secret makers report a
 * missing random source as an error and return no value then. There is no shared mutable state.
 */
#include "relay/oauth/codec.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/percent.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"

namespace tovrel_relay::server::oauth {
namespace {

// These are 24 characters, and kMatchBound is ten times that, so a change of the length needs a
// new bound.
constexpr std::string_view kMatchAlphabet = "ACDEFGHJKMNPQRTUVWXY3479";
// Bytes at or above ten times the alphabet would favour its first letters.
constexpr unsigned kMatchBound = 240;
// The hyphen is not counted. Six letters out of 24 give 24^6 = 191,102,976 codes.
constexpr std::size_t kMatchLetters = 6;
constexpr std::size_t kVerifierMin = 43;
constexpr std::size_t kVerifierMax = 128;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Without this return, substr would throw on blank text, as npos lies past its end.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t maximal = 0;
    // A length of 0 marks a malformed sequence; going on with it would also keep the loop from
    // advancing.
    const auto length = tovrel::utf8::sequence_at(text, at, maximal);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::optional<Params> json_params(std::string_view body) {
  auto value = tovrel::json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  Params params;
  for (const auto& [name, member] : value->items()) {
    // One member that is not a string rejects the whole body, so a number is never passed on as
    // text.
    if (!member.is_string()) return std::nullopt;
    params.emplace(name, member.get<std::string>());
  }
  return params;
}

}  // namespace

error::RelayError no_random_source() { return {"relay_error", "The system has no random source."}; }

std::optional<std::string> percent_decode(std::string_view text) {
  auto decoded = tovrel::text::percent_decode(text, tovrel::text::PlusSign::Space);
  if (!decoded) return std::nullopt;
  return std::string(decoded->view());
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
      continue;
    }
    // char may be signed, and a negative value would index kHex out of range. The byte 0xC3 gives
    // "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// One pass over the input, so the "&" of an escape just written is not escaped again. Both kinds
// of quotes are covered, which lets the result stand inside a quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<Params> decode_form(std::string_view text) {
  Params params;
  // With no "&" left, the piece runs to the end and start becomes size + 1, which ends the loop.
  // Empty text runs once, skips its empty piece and gives an empty map.
  for (std::size_t start = 0; start <= text.size();) {
    const auto amp = std::min(text.find('&', start), text.size());
    const auto piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Splitting comes before decoding, so "%26" and "%3D" stay data. Only the first "=" separates:
    // "a=b=c" has the value "b=c".
    auto name = percent_decode(piece.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    // Names are compared in decoded form, so "a=1&%61=2" is refused as a duplicate too.
    if (!params.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
  }
  return params;
}

std::optional<Params> params_of(std::string_view body, std::optional<std::string_view> content_type) {
  if (content_type) {
    const auto media = trim(content_type->substr(0, content_type->find(';')));
    // A body declared as JSON that fails to parse is not tried again as a form.
    if (iequals(media, "application/json")) return json_params(body);
  }
  if (!valid_utf8(body)) return std::nullopt;
  return decode_form(body);
}

Hash hash_of(std::string_view text) { return tovrel::crypto::sha256(tovrel::crypto::view(text)); }

std::string hex_of(std::span<const std::uint8_t> bytes) { return tovrel::codec::hex_encode(bytes); }

std::string s256(std::string_view verifier) {
  const auto digest = hash_of(verifier);
  return tovrel::codec::base64url_encode(digest);
}

// The accepted characters are those that percent_encode leaves alone, so a valid verifier reads
// the same in a URL.
bool verifier_ok(std::string_view verifier) {
  if (verifier.size() < kVerifierMin || verifier.size() > kVerifierMax) return false;
  for (const char c : verifier) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

RelayResult<std::array<std::uint8_t, 16>> random() {
  std::array<std::uint8_t, 16> bytes{};
  if (!tovrel::fill_random(bytes)) return tovrel::fail(no_random_source());
  return bytes;
}

RelayResult<std::string> random_hex() {
  auto bytes = random();
  if (!bytes) return tovrel::fail(bytes.error());
  return hex_of(*bytes);
}

RelayResult<tovrel::SecretText> new_secret() {
  std::array<std::uint8_t, 32> bytes{};
  if (!tovrel::fill_random(bytes)) return tovrel::fail(no_random_source());
  tovrel::SecretText text(tovrel::codec::base64url_encode(bytes));
  // The raw bytes give the secret away as much as its text does, so this copy is wiped before the
  // return.
  tovrel::wipe(bytes.data(), bytes.size());
  return text;
}

RelayResult<std::string> new_match_code() {
  std::string code;
  std::size_t letters = 0;
  while (letters < kMatchLetters) {
    auto bytes = random();
    if (!bytes) return tovrel::fail(bytes.error());
    for (const auto byte : *bytes) {
      if (letters == kMatchLetters) break;
      // A skipped byte uses up no letter; if the 16 bytes run out first, the outer loop draws
      // more. Byte 25 gives index 1, "C", while 250 is skipped.
      if (byte >= kMatchBound) continue;
      code += kMatchAlphabet[byte % kMatchAlphabet.size()];
      if (++letters == 3) code += '-';
    }
  }
  return code;
}

}  // namespace tovrel_relay::server::oauth

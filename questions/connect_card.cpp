/*
 * Turns a connect request into a card with a digest over the asking device and the request, writes
 * the card as JSON, and forms the text that answers it. ConnectCard::make fills the record and
 * checks nothing; the field rules are applied in to_plaintext, which gives no text when one is
 * broken. The digest and the answer text are exact byte layouts, so a changed label, order or
 * length prefix changes the result for the same input. The functions share no state.
 */
#include "questions/connect_card.hpp"

#include <algorithm>
#include <array>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/hidden_chars.hpp"
#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "questions/redirect_host.hpp"

namespace tovrel::questions::envelope {

namespace {

// Each label comes first in its layout, so bytes made for one purpose cannot be taken for the
// other.
constexpr std::string_view kDigestLabel = "tovrel-connect-question-v1";
constexpr std::string_view kAnswerLabel = "tovrel-question-answer-v1";
// The limits count bytes, not characters: an accented letter of two bytes uses two of the 64.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxCode = 16;
constexpr std::size_t kMaxId = 64;
constexpr std::size_t kMaxRedirectHost = 255;

// 1 to `limit` bytes of UTF-8 without a hidden character.
bool visible(std::string_view text, std::size_t limit) {
  // The UTF-8 check must come before the loop, which steps by the length of each decoded
  // character.
  if (text.empty() || text.size() > limit || !text::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::decode_utf8(text, pos);
    if (text::is_hidden_char(decoded.code_point)) return false;
    pos += decoded.length;
  }
  return true;
}

bool id_text(std::string_view id) {
  return !id.empty() && id.size() <= kMaxId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool host_text(std::string_view host) {
  // The range leaves out space (0x20) and delete (0x7F). A byte above 0x7F fails whether char is
  // signed (negative, below 0x21) or unsigned (above 0x7E).
  return !host.empty() && host.size() <= kMaxRedirectHost &&
         std::all_of(host.begin(), host.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// A line feed inside a field would shift the later lines of the answer text, so control characters
// are refused.
bool line_field(std::string_view text) { return !text.empty() && !text::has_control(text); }

void u64_be(crypto::Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  // Highest byte first on every machine: the value 7 becomes seven zero bytes and then 07.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  hash.update(out);
}

// The length keeps neighbouring fields apart. "ab" then "c" and "a" then "bc" join to the same
// letters, but their lengths 2, 1 and 1, 2 give different digests.
void prefixed(crypto::Sha256& hash, std::string_view text) {
  u64_be(hash, text.size());
  hash.update(crypto::view(text));
}

}  // namespace

// A missing redirect host is valid, while one that is present but empty is not.
bool CardConnect::valid() const {
  return id_text(id) && visible(client_name, kMaxName) && visible(mac_name, kMaxName) && visible(code, kMaxCode) &&
         (!redirect_host || host_text(*redirect_host));
}

std::string connect_digest_hex(std::string_view asker_device, const CardConnect& request) {
  crypto::Sha256 hash;
  prefixed(hash, kDigestLabel);
  prefixed(hash, asker_device);
  prefixed(hash, request.id);
  prefixed(hash, request.client_name);
  prefixed(hash, request.mac_name);
  prefixed(hash, request.code);
  u64_be(hash, request.expires_at);
  // A missing host adds nothing, and an empty one adds the marker and a zero length, so the two
  // digests differ.
  if (request.redirect_host) {
    prefixed(hash, "redirect_host");
    prefixed(hash, *request.redirect_host);
  }
  return codec::hex_encode(hash.finish());
}

ConnectCard ConnectCard::make(std::string qid, std::string asker_device, std::string asker_name,
                              std::uint64_t created_at, CardConnect request) {
  ConnectCard card;
  card.qid = std::move(qid);
  // Must run before the moves below, which empty the device id and the request it reads.
  card.digest = connect_digest_hex(asker_device, request);
  card.asker = CardAsker{std::move(asker_device), std::move(asker_name)};
  card.created_at = created_at;
  card.connect = std::move(request);
  return card;
}

std::optional<SecretBytes> ConnectCard::to_plaintext() const {
  if (!connect.valid() || asker.name.empty() || asker.name.size() > kMaxName) return std::nullopt;
  json::SecretWriter out(512);
  {
    // The braces end each nested object before the outer one takes its next key, and the outer one
    // before take() collects the text.
    json::Object o(out);
    o.u64("v", v).text("kind", kind).text("qid", qid);
    {
      json::Object a(o.key("asker"));
      a.text("device", asker.device).text("name", asker.name);
    }
    o.u64("created_at", created_at);
    {
      json::Object c(o.key("connect"));
      c.text("id", connect.id)
          .text("client_name", connect.client_name)
          .text("mac_name", connect.mac_name)
          .text("code", connect.code)
          .u64("expires_at", connect.expires_at);
      if (connect.redirect_host) c.text("redirect_host", *connect.redirect_host);
    }
    o.text("digest", digest);
  }
  SecretBytes text = out.take();
  // Measured on the finished text, because JSON escapes can make it longer than its fields. The
  // UTF-8 check also covers fields not checked before, such as the qid and the asker's name.
  if (text.size() > kMaxCard || !text::is_valid_utf8(text.view())) return std::nullopt;
  return text;
}

std::optional<std::string> connect_answer_string(std::string_view device, std::string_view team_id,
                                                 std::string_view qid, ConnectChoice choice, std::string_view digest,
                                                 std::uint64_t time) {
  if (!line_field(device) || !line_field(team_id) || !line_field(qid) || !line_field(digest)) return std::nullopt;
  const std::string_view word = choice == ConnectChoice::AllowConnect ? kAllowConnect : "deny";
  std::string out(kAnswerLabel);
  for (const std::string_view line : {device, team_id, qid, word, digest}) {
    out.push_back('\n');
    out.append(line);
  }
  out.push_back('\n');
  // The time ends the text without a line feed: the label, five fields and the time make seven
  // lines.
  out.append(std::to_string(time));
  return out;
}

bool is_connect_card(std::span<const std::uint8_t> plaintext) {
  auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!parsed || !parsed->is_object()) return false;
  const auto v = parsed->find("v");
  const auto kind = parsed->find("kind");
  // Each type is tested before its get, which would throw on a mismatch. 2.0 is stored as a
  // floating-point number and so does not count as 2.
  const bool yes = v != parsed->end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 2 &&
                   kind != parsed->end() && kind->is_string() && kind->get<std::string>() == "connect";
  // The result is worked out first, because the wipe destroys the kind string it compares.
  json::wipe_strings(*parsed);
  return yes;
}

std::string connect_returns_to(std::string_view redirect_host) {
  if (redirect_host.empty()) return "Returns to an address that was not given";
  if (is_local_redirect_host(redirect_host)) return "Returns to a program on a computer (localhost)";
  return "Returns to " + std::string(redirect_host);
}

}  // namespace tovrel::questions::envelope

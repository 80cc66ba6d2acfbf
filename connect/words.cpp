/*
 * Makes and reads the texts that tie devices and accounts together: ids, recovery codes, link and
 * share codes, fingerprints and safety words. Random values come from fill_random, whose failure
 * ends the call with LocalFailure. Freely typed text goes through typed_tokens, which drops labels
 * and separators, while the parse methods expect one bare code. Digests over codes and key pairs
 * go through labelled_digest with a label for each purpose, so equal input gives different values
 * in different uses.
 */
#include "connect/words.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/pin.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel::connect::words {
namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kIdRandom = 10;
constexpr std::size_t kCodeRandom = 32;
constexpr std::string_view kRecoveryPrefix = "tovrel_rec_";
constexpr std::string_view kLinkPrefix = "tovrel_alk_";
constexpr std::string_view kSharePrefix = "tovrel_shr_";
constexpr std::size_t kHexRecoveryBytes = kRecoveryPrefix.size() + 2 * kRecoveryCodeBytes;

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), hex_digit); }

ConnectResult<std::string> random_id(std::string_view prefix) {
  std::array<std::uint8_t, kIdRandom> bytes{};
  if (!fill_random(bytes)) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  std::string id(prefix);
  // The alphabet has 32 characters, so the low five bits select one, and each is equally likely
  // because 256 is a multiple of 32. Byte 90 gives 90 & 31 = 26, the character '2'.
  for (auto b : bytes) id.push_back(kIdAlphabet[b & 31]);
  wipe(bytes.data(), bytes.size());
  return id;
}

// SHA-256 of the label and the parts, each after a NUL; the input is wiped.
crypto::Sha256Digest labelled_digest(std::string_view label, std::initializer_list<ByteView> parts) {
  SecretBytes input;
  input.append(label);
  for (auto part : parts) {
    // Marks where a part begins, so characters cannot move between the label and the first part
    // without changing the digest.
    input.push_back(0);
    input.append(part);
  }
  return crypto::sha256(input.bytes());
}

ByteView bytes_of(std::string_view text) { return codec::as_bytes(text); }

std::optional<std::size_t> word_index(std::string_view word) {
  const auto& list = net::pin::kPinWords;
  // The binary search needs kPinWords to be sorted. The index it finds is the byte value the word
  // stands for in a recovery code.
  auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// A label before a colon that is two or more words of letters, as "Recovery code:".
bool is_word_label(std::string_view before) {
  // A space must remain after trimming, so a single word before a colon is no label. The loop
  // below also rejects digits and underscores, so text holding an account id is not cut away.
  if (text::trim_white_space(before).find(' ') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < before.size();) {
    auto d = text::decode_utf8(before, i);
    if (!d.valid || (d.code_point != U' ' && !u_isalpha(static_cast<UChar32>(d.code_point)))) return false;
    i += d.length;
  }
  return true;
}

// Strips as many marks as the end holds: "3.)" becomes "3", and a token of marks alone becomes
// empty.
std::string trim_trailing_marks(std::string token) {
  while (!token.empty() && (token.back() == ')' || token.back() == '.' || token.back() == ':')) token.pop_back();
  return token;
}

// Joins the prefix (11 characters), account id (14), underscore, 64 random hex digits, underscore
// and 32 fingerprint digits, 123 in all. valid_code reads these parts at fixed offsets, so both
// must change together, and an id of another length would shift everything after it.
ConnectResult<SecretText> generate_code(std::string_view prefix, std::string_view account_id, ByteView root_key,
                                        ByteView device_key, std::string (*fingerprint)(ByteView, ByteView)) {
  if (!valid_id(account_id, "acc_")) return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue));
  SecretBytes random = SecretBytes::zeroed(kCodeRandom);
  if (!fill_random(random.mutable_bytes())) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  SecretText hex(codec::hex_encode(random.bytes()));
  SecretText code;
  code.append(prefix);
  code.append(account_id);
  code.append("_");
  code.append(hex.view());
  code.append("_");
  code.append(fingerprint(root_key, device_key));
  return code;
}

// Checks the form alone, at the offsets generate_code produces: id at 11, random digits at 26,
// fingerprint at 91. The length is compared first, so the later indexing relies on it.
bool valid_code(std::string_view text, std::string_view prefix) {
  return text.size() == kCodeTextBytes && text.starts_with(prefix) && text[25] == '_' && text[90] == '_' &&
         valid_id(text.substr(11, 14), "acc_") && all_hex(text.substr(26, 64)) && all_hex(text.substr(91));
}

std::string six_words(const crypto::Sha256Digest& digest) { return net::pin::Pin(digest).words(); }

}  // namespace

// Accepts a four-character prefix followed by ten characters of the id alphabet. The 12-character
// ids of new_store_id, with their two-character prefix, do not fit this form.
bool valid_id(std::string_view id, std::string_view prefix) {
  if (prefix.size() != 4 || id.size() != 14 || !id.starts_with(prefix)) return false;
  auto rest = id.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(), id_char);
}

ConnectResult<std::string> new_account_id() { return random_id("acc_"); }
ConnectResult<std::string> new_store_id() { return random_id("t_"); }

std::vector<std::string> typed_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first colon of a line is considered. "Recovery code: Able, baker" gives the tokens
    // "able" and "baker".
    if (auto colon = line.find(':'); colon != std::string_view::npos && is_word_label(line.substr(0, colon)))
      line = line.substr(colon + 1);
    std::string piece;
    auto flush = [&] {
      if (!piece.empty()) out.push_back(text::to_lower(piece));
      piece.clear();
    };
    for (std::size_t i = 0; i < line.size();) {
      auto d = text::decode_utf8(line, i);
      if (text::is_white_space(d.code_point) || d.code_point == U',' || d.code_point == U';') {
        flush();
      } else {
        piece.append(line.substr(i, d.length));
      }
      i += d.length;
    }
    // The end of a line also ends a token, so a word is not joined with the start of the next
    // line.
    flush();
  }
  return out;
}

std::optional<std::string> find_account_id(std::string_view text) {
  for (auto& token : typed_tokens(text)) {
    // Marks go first, so an id at the end of a sentence is still found. The first valid id wins.
    auto id = trim_trailing_marks(std::move(token));
    if (valid_id(id, "acc_")) return id;
  }
  return std::nullopt;
}

std::string hex_lower(ByteView bytes) { return codec::hex_encode(bytes); }

ConnectResult<RecoveryCode> RecoveryCode::generate() {
  SecretBytes bytes = SecretBytes::zeroed(kRecoveryCodeBytes);
  if (!fill_random(bytes.mutable_bytes())) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  return RecoveryCode(std::move(bytes));
}

std::optional<RecoveryCode> RecoveryCode::parse(std::string_view text) {
  text = text::trim_white_space(text);
  // Text with the prefix is read as hex or refused, and does not fall through to the word form.
  // The digits must be lower case, whereas words may be typed in any case.
  if (text.size() > 10 && text.starts_with(kRecoveryPrefix)) {
    if (text.size() != kHexRecoveryBytes || !all_hex(text.substr(kRecoveryPrefix.size()))) return std::nullopt;
    auto decoded = codec::hex_decode(text.substr(kRecoveryPrefix.size()));
    if (!decoded) return std::nullopt;
    SecretBytes bytes(*decoded);
    wipe(decoded->data(), decoded->size());
    return RecoveryCode(std::move(bytes));
  }
  SecretBytes bytes = SecretBytes::with_capacity(kRecoveryCodeBytes);
  std::size_t count = 0;
  std::string piece;
  // Turns the collected word into one byte and wipes it. An empty piece succeeds without being
  // counted, so repeated spaces do no harm, and the count is checked before the push, so the bytes
  // cannot outgrow the code's length.
  auto take = [&]() -> bool {
    if (piece.empty()) return true;
    auto index = word_index(text::to_lower(piece));
    wipe(piece.data(), piece.size());
    piece.clear();
    if (!index || ++count > kRecoveryCodeBytes) return false;
    bytes.push_back(static_cast<std::uint8_t>(*index));
    return true;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto d = text::decode_utf8(text, i);
    if (text::is_white_space(d.code_point)) {
      if (!take()) return std::nullopt;
    } else {
      piece.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  if (!take() || count != kRecoveryCodeBytes) return std::nullopt;
  return RecoveryCode(std::move(bytes));
}

SecretText RecoveryCode::words() const {
  SecretText out;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) out.append(" ");
    // The byte is the index of its word, which parse looks up to get the same byte back.
    out.append(net::pin::kPinWords[bytes_.data()[i]]);
  }
  return out;
}

ConnectResult<tovrel_relay::device::RecoveryKey> RecoveryCode::key() const {
  auto key = tovrel_relay::device::RecoveryKey::from_code(bytes_.bytes());
  if (!key) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  return std::move(*key);
}

// Drops numbers and account ids before judging the words, so a numbered list can be pasted whole.
// Positions count the kept words from 1: in "1. able 2. bakr", if only "bakr" is not in the list,
// it is reported at position 2. An unknown word is reported ahead of a wrong count.
RecoveryReading read_recovery(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& token : typed_tokens(text)) {
    auto t = trim_trailing_marks(std::move(token));
    const bool number = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (t.empty() || number || valid_id(t, "acc_")) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return RecoveryEmpty{};
  // Applies when the prefixed code is the only token kept. typed_tokens has already lower-cased
  // it, so a code in capitals passes here although parse would refuse the raw text.
  if (kept.size() == 1 && kept[0].size() > 10 && kept[0].starts_with(kRecoveryPrefix)) {
    if (RecoveryCode::parse(kept[0])) return RecoveryText{kept[0]};
    return RecoveryUnknownWord{kept[0], 1};
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!word_index(kept[i])) return RecoveryUnknownWord{kept[i], i + 1};
  if (kept.size() != kRecoveryCodeBytes) return RecoveryWrongCount{kept.size()};
  std::string joined;
  for (const auto& word : kept) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return RecoveryText{std::move(joined)};
}

template <CodeUse Use>
ConnectResult<SecretText> AccountCode<Use>::generate(std::string_view account_id, ByteView root_key,
                                                     ByteView device_key) {
  return Use == CodeUse::Link ? generate_code(kLinkPrefix, account_id, root_key, device_key, link_fingerprint)
                              : generate_code(kSharePrefix, account_id, root_key, device_key, share_fingerprint);
}

template <CodeUse Use>
std::optional<AccountCode<Use>> AccountCode<Use>::parse(std::string_view text) {
  text = text::trim_white_space(text);
  if (!valid_code(text, Use == CodeUse::Link ? kLinkPrefix : kSharePrefix)) return std::nullopt;
  return AccountCode(SecretText(text));
}

// The template's generate and parse are defined in this source file, so these instantiations are
// what other files link against.
template class AccountCode<CodeUse::Link>;
template class AccountCode<CodeUse::Share>;

// Shows the first six digest bytes as three groups of four hex digits, in the form "a1b2 c3d4
// e5f6".
std::string key_fingerprint(ByteView key) {
  const auto digest = crypto::sha256(key);
  const std::string hex = codec::hex_encode(ByteView(digest.data(), 6));
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4);
}

std::string link_hash(std::string_view code) {
  auto digest = labelled_digest("tovrel-connect link v1", {bytes_of(code)});
  return codec::base64url_encode(digest);
}

std::string share_link_hash(std::string_view code) {
  auto digest = labelled_digest("tovrel-connect share-link v1", {bytes_of(code)});
  return codec::base64url_encode(digest);
}

// Sixteen digest bytes give the 32 hex digits that end a link code. The order of the keys matters:
// generate_code passes the root key first, then the device key.
std::string link_fingerprint(ByteView a, ByteView b) {
  auto digest = labelled_digest("tovrel-connect link-keys v1", {a, b});
  return codec::hex_encode(ByteView(digest.data(), 16));
}

std::string share_fingerprint(ByteView a, ByteView b) {
  auto digest = labelled_digest("tovrel-connect share-keys v1", {a, b});
  return codec::hex_encode(ByteView(digest.data(), 16));
}

// Two devices see the same words only if both pass the same id and code and the keys in the same
// order.
std::string safety_words(std::string_view account_id, std::string_view code, ByteView key1, ByteView key2) {
  auto digest = labelled_digest("tovrel-connect safety v1", {bytes_of(account_id), bytes_of(code), key1, key2});
  auto words = six_words(digest);
  wipe(digest.data(), digest.size());
  return words;
}

// The issuer's values go before the joiner's, so both sides must agree on who has which role;
// swapping them changes the digest.
std::string share_safety_words(std::string_view code, const AccountKeys& issuer, const AccountKeys& joiner) {
  auto digest = labelled_digest("tovrel-connect share-safety v1",
                                {bytes_of(code), issuer.account_id, issuer.root_key, issuer.device_key,
                                 joiner.account_id, joiner.root_key, joiner.device_key});
  auto words = six_words(digest);
  wipe(digest.data(), digest.size());
  return words;
}

}  // namespace tovrel::connect::words

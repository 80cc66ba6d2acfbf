/*
 * Decides from a field's label or its value whether it concerns one-time codes. Labels are first
 * brought to one form, lower case with single spaces, and the label matchers compare against that
 * form, so they must not be given raw text. The URI check works on the raw value and skips leading
 * white space itself.
 */
#include "vault/items_store/otp.hpp"

#include <unicode/uchar.h>

#include <string>

#include "common/text.hpp"

namespace tovrel::vault::otp {
namespace {

// Writes a space only when a new word starts after an earlier one, which drops white space at both
// ends: "  One  Time " becomes "one time". Bytes that do not decode are kept as part of a word.
std::string normalised_label(std::string_view label) {
  std::string joined;
  bool in_word = false;
  for (std::size_t i = 0; i < label.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(label, i);
    const bool space = d.valid && tovrel::text::is_white_space(d.code_point);
    if (!space) {
      if (!in_word && !joined.empty()) joined.push_back(' ');
      joined.append(label.substr(i, d.length));
    }
    in_word = !space;
    i += d.length;
  }
  return tovrel::text::to_lower(joined);
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects normalised text. "otp 2" and "totp [1]" match, "otp 2b" does not; what stands inside the
// brackets is not looked at.
bool numbered_otp(std::string_view text) {
  for (std::string_view word : {std::string_view("otp "), std::string_view("totp ")}) {
    if (!text.starts_with(word) || text.size() == word.size()) continue;
    const std::string_view rest = text.substr(word.size());
    if (all_ascii_digits(rest)) return true;
    if (rest.starts_with("(") && text.ends_with(")")) return true;
    if (rest.starts_with("[") && text.ends_with("]")) return true;
  }
  return false;
}

bool one_time_words(std::string_view text) {
  // "one-time", "one time" and "one" U+2011 "time", each followed by one space.
  for (std::string_view lead : {std::string_view("one-time "), std::string_view("one time "),
                                std::string_view("one\xE2\x80\x91time ")}) {
    if (!text.starts_with(lead)) continue;
    const std::string_view rest = text.substr(lead.size());
    for (std::string_view noun : {std::string_view("password"), std::string_view("code")}) {
      if (!rest.starts_with(noun)) continue;
      if (rest.size() == noun.size()) return true;
      // The noun must end here: a following letter or number of any script rejects the label, so
      // "one-time codes" fails while "one-time code (backup)" passes.
      const tovrel::text::Decoded next = tovrel::text::decode_utf8(rest, noun.size());
      if (!next.valid || (U_GET_GC_MASK(static_cast<UChar32>(next.code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

bool is_otp_label(std::string_view label) {
  const std::string text = normalised_label(label);
  if (text == "otp" || text == "totp") return true;
  return numbered_otp(text) || one_time_words(text);
}

bool is_totp_uri(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, i);
    if (!d.valid || !tovrel::text::is_white_space(d.code_point)) break;
    i += d.length;
  }
  constexpr std::string_view kScheme = "otpauth://totp";
  const std::string_view rest = text.substr(i);
  if (rest.size() < kScheme.size()) return false;
  for (std::size_t k = 0; k < kScheme.size(); ++k) {
    char c = rest[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[k]) return false;
  }
  return rest.size() == kScheme.size() || rest[kScheme.size()] == '/' || rest[kScheme.size()] == '?';
}

}  // namespace tovrel::vault::otp

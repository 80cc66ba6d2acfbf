/*
 * Collects the values to hide and replaces them in a text. push_secret decides which field values
 * enter the list, the sort functions put it in order, and mask_values then makes one pass over the
 * text per value. Sorting has to come before masking, because each pass works on the result of the
 * one before.
 */
#include "vault/learning_store/mask.hpp"

#include <algorithm>

#include "vault/access/custom_label.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::vault::learning {
namespace {

// A custom field is named by its decoded label; any other field by its name.
bool names_one_time_code(std::string_view name) {
  const auto label = access::custom_detail_label(name);
  return otp::is_otp_label(label ? std::string_view(*label) : name);
}

}  // namespace

std::string mask_values(std::string_view text, const std::vector<SecretText>& values) {
  std::string out(text);
  for (const SecretText& value : values) {
    const std::string_view v = value.view();
    // An empty value would match at the same position for ever, since `from` would not advance.
    if (v.empty()) continue;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(v); at != std::string::npos; at = out.find(v, from)) {
      next.append(out, from, at - from);
      next.append(kMaskMarker);
      from = at + v.size();
    }
    // Zero means no match, as a match ends at least one byte in.
    if (from == 0) continue;
    next.append(out, from, std::string::npos);
    // The replaced buffer still holds the value in clear, so it is wiped before the move lets go
    // of it.
    wipe(out.data(), out.size());
    out = std::move(next);
  }
  return out;
}

void push_secret(std::string_view name, std::string_view value, bool secret, std::vector<SecretText>& values) {
  if (value.size() < kMinMaskedValue) return;
  if (secret || names_one_time_code(name) || otp::is_totp_uri(value)) values.emplace_back(value);
}

void sort_values(std::vector<SecretText>& values) {
  std::sort(values.begin(), values.end(), [](const SecretText& a, const SecretText& b) {
    // With "abcd" ahead of "abcdef", the text "abcdef" would keep a visible "ef" after the marker.
    if (a.size() != b.size()) return a.size() > b.size();
    return a.view() < b.view();
  });
}

void sort_unique_values(std::vector<SecretText>& values) {
  sort_values(values);
  auto last = std::unique(values.begin(), values.end(),
                          [](const SecretText& a, const SecretText& b) { return a.view() == b.view(); });
  values.erase(last, values.end());
}

}  // namespace tovrel::vault::learning

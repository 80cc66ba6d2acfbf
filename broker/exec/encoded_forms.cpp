#include "broker/exec/encoded_forms.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "common/codec.hpp"

namespace tovrel::broker::encoded {
namespace {

// An encoded text of a secret, wiped when dropped.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string encoded) : text(std::move(encoded)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(text.data(), text.size()); }
};

constexpr std::size_t kOffsets = 3;

}  // namespace

std::vector<SecretBytes> forms(std::span<const std::uint8_t> value) {
  std::vector<SecretBytes> out;
  if (value.empty()) return out;
  const auto add = [&](std::string_view text) { out.emplace_back(text); };
  const Wiped padded(codec::base64_encode(value));
  const Wiped url(codec::base64url_encode(value));
  const std::string_view pad = std::string_view(padded.text).substr(url.text.size());
  add(padded.text);
  add(std::string_view(padded.text).substr(0, url.text.size()));
  Wiped url_padded;
  url_padded.text.reserve(padded.text.size());
  url_padded.text.append(url.text).append(pad);
  add(url_padded.text);
  add(url.text);
  Wiped hex(codec::hex_encode(value));
  add(hex.text);
  for (auto& c : hex.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add(hex.text);

  // Inside a longer encoding the value starts 0, 1 or 2 bytes into a group of three; only
  // the characters all of whose bits are the value's own are the same whatever surrounds it.
  for (std::size_t offset = 0; offset < kOffsets; ++offset) {
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = 8 * (offset + value.size()) / 6;
    if (end < first + kShortestInnerForm) continue;
    SecretBytes shifted = SecretBytes::zeroed(offset);
    shifted.append(value);
    const Wiped standard(codec::base64_encode(shifted.bytes()));
    const Wiped safe(codec::base64url_encode(shifted.bytes()));
    add(std::string_view(standard.text).substr(first, end - first));
    add(std::string_view(safe.text).substr(first, end - first));
  }
  return out;
}

}  // namespace tovrel::broker::encoded

/*
 * Turns a team, a join code and a device key into words that two people can compare, and compares
 * two such texts. The inputs are joined with the safety label in a fixed order and hashed, so
 * every side must use the same order to show the same words.
 */
#include "relay/device/safety_words.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "common/codec.hpp"
#include "common/pin.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::device {
namespace {

constexpr std::string_view kSafetyLabel = "tovrel-relay safety v1";

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
    } else {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

std::string safety_words(std::string_view team_id, ByteView code, ByteView device_public_key) {
  const std::array<ByteView, 4> parts = {tovrel::codec::as_bytes(kSafetyLabel), tovrel::codec::as_bytes(team_id),
                                         code, device_public_key};
  Bytes input = joined_bytes(parts);
  auto digest = tovrel::crypto::sha256(input);
  // The joined input contains the code, so it is wiped once hashed.
  tovrel::wipe(input.data(), input.size());
  // The one rendering of six digest bytes as words, which the clients show as well.
  std::string out = tovrel::net::pin::Pin(digest).words();
  tovrel::wipe(digest.data(), digest.size());
  return out;
}

bool same_safety(std::string_view a, std::string_view b) {
  const auto left = words_of(a);
  // Checking one side's count is enough, as equal lists have equal lengths. Two empty texts are
  // equal but have no words, and so do not match.
  return left.size() == kSafetyWordCount && left == words_of(b);
}

}  // namespace tovrel_relay::device

// libFuzzer flags: -max_len=40000
// The readers of what arrives from the owner's other devices through the relay: the first
// byte picks the reader, the rest is its input. Cards, answers, feeds and actions are read
// strictly; an envelope's fields are decoded and opened under a fixed key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "questions/card.hpp"
#include "questions/envelope.hpp"
#include "questions/feed.hpp"
#include "questions/feed_action.hpp"

namespace {

using namespace tovrel::questions;

constexpr std::array<std::uint8_t, 32> kKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// Three texts split at the first two NUL bytes, opened as an envelope.
void open_envelope(std::string_view text) {
  const auto first = text.find('\0');
  const auto second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  envelope::Sealed sealed{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                          std::string(text.substr(second + 1))};
  sealed.key_id = envelope::key_id_of(kKey);  // past the id check, into the decoders
  (void)sealed.open(kKey, "label");
  (void)feed::envelope_digest(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto card = envelope::Card::parse(input)) {
        (void)card->to_run();
        (void)card->to_plaintext();
      }
      break;
    case 1:
      if (auto body = envelope::AnswerBody::parse(input)) (void)envelope::Choice::from_body(*body);
      break;
    case 2:
      if (auto read = feed::Feed::parse(input)) (void)read->to_plaintext();
      break;
    case 3:
      if (auto action = feed::ActionBody::parse(input)) {
        if (auto removal = action->removal("t_abcdefghij")) (void)removal->string();
      }
      break;
    default:
      open_envelope(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      break;
  }
  return 0;
}

// A certificate pin: the SHA-256 of one DER-encoded certificate, as nodes and relays
// publish it. Plain value; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::net::pin {

class Pin {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Pin() = default;
  explicit Pin(const Digest& digest) : digest_(digest) {}

  static Pin of_certificate(std::span<const std::uint8_t> der);
  // URL-safe base64 of the digest, without padding (43 characters).
  std::string text() const;
  // The first six bytes of the digest as words of `kPinWords`, joined by single spaces, for
  // a person to compare on two screens.
  std::string words() const;
  // True exactly when the SHA-256 of `der` is this pin; the comparison takes constant time.
  bool matches(std::span<const std::uint8_t> der) const;
  const Digest& digest() const { return digest_; }

  friend bool operator==(const Pin&, const Pin&) = default;

 private:
  Digest digest_{};
};

// The pin of a pin text: exactly 43 base64url characters in canonical form; anything else
// gives nothing.
std::optional<Pin> parse(std::string_view text);
// The text form of a certificate's pin.
std::string certificate_pin(std::span<const std::uint8_t> der);

// Indexed by byte value; sorted, never reordered (pins already shown to owners would change).
inline constexpr std::array<std::string_view, 256> kPinWords = {
    "acid", "acorn", "actor", "adult", "agent", "alarm", "album", "alert", "alpha", "amber", "angle",
    "apple", "april", "arena", "armor", "arrow", "atlas", "attic", "audio", "aunt", "autumn", "award",
    "bacon", "badge", "bagel", "baker", "bamboo", "banana", "band", "barn", "basil", "basket", "beach",
    "beard", "beaver", "bell", "berry", "bike", "bird", "blade", "blaze", "bloom", "board", "boat", "bonus",
    "book", "boot", "bottle", "brain", "branch", "bread", "brick", "bridge", "broom", "brush", "bubble",
    "bucket", "cabin", "cable", "cactus", "camel", "camera", "candle", "canoe", "canyon", "carbon", "carpet",
    "carrot", "castle", "cave", "cedar", "cello", "chalk", "cherry", "chess", "chief", "cider", "circle",
    "cliff", "cloud", "clover", "coast", "cobra", "cocoa", "comet", "coral", "cotton", "cousin", "coyote",
    "crane", "crayon", "cream", "cube", "cup", "daisy", "dancer", "delta", "desert", "dinner", "disk",
    "doctor", "domino", "donkey", "door", "dragon", "dream", "drum", "eagle", "earth", "echo", "elbow",
    "ember", "engine", "falcon", "fence", "ferry", "fiber", "field", "finch", "flag", "flame", "flute",
    "forest", "fossil", "fox", "frost", "galaxy", "garden", "garlic", "gecko", "giant", "ginger", "globe",
    "goat", "gold", "grape", "gravel", "guitar", "hammer", "harbor", "harp", "hazel", "helmet", "heron",
    "hippo", "honey", "hornet", "hotel", "husky", "igloo", "island", "ivory", "jacket", "jaguar", "jelly",
    "jungle", "kayak", "kettle", "kiwi", "koala", "ladder", "lagoon", "laser", "lemon", "lilac", "lime",
    "lion", "lizard", "locket", "lotus", "lunar", "magnet", "mango", "maple", "marble", "meadow", "melon",
    "meteor", "mint", "mirror", "monkey", "moose", "mosaic", "muffin", "nectar", "needle", "nest", "noodle",
    "oasis", "ocean", "olive", "onion", "orange", "orbit", "orchid", "otter", "owl", "oyster", "paddle",
    "panda", "paper", "parrot", "peach", "peanut", "pearl", "pebble", "pencil", "pepper", "piano", "pilot",
    "pine", "planet", "plum", "pocket", "pony", "poppy", "potato", "prism", "puzzle", "quartz", "quill",
    "rabbit", "radar", "radio", "raven", "ribbon", "river", "robin", "rocket", "rose", "ruby", "saddle",
    "salmon", "sandal", "satin", "scarf", "seal", "shark", "shell", "sled", "snail", "solar", "spoon",
    "squid", "stamp", "star", "stone", "sugar", "swan", "tango", "tiger", "topaz", "tulip", "whale", "wolf",
    "zebra",
};

}  // namespace tovrel::net::pin

// Finding a secret's real value in bytes that flow back to a run's program, in the raw
// form and in the escaped forms services echo (JSON strings, HTML references, percent
// encoding), and replacing each find with the secret's placeholder while keeping the byte
// length. Works on whole buffers and on streams cut anywhere: a value split over two reads
// is still found, because the replacer holds back a tail that may start a find.
//
// A `Pattern` is immutable once built. A `Replacer` belongs to one stream and one thread;
// every buffer it held input in is wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::broker::proxy::echo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ASCII letters, digits, "-", "." and "_": a secret made only of these has no escaped forms.
bool unreserved(std::uint8_t byte);

// (from, to) of equal length, from non-empty: a real value and its placeholder, or
// equal-length encodings of them.
struct Pair {
  SecretBytes from;
  Bytes to;
};

struct Match {
  enum class Kind : std::uint8_t { Full, NeedsMore, None };
  Kind kind = Kind::None;
  std::size_t length = 0;
};

// Appends the pair of a value and its placeholder (of one length), then the pairs of their
// encoded forms: the same encoding of each, so every pair keeps its length.
void add_with_encodings(std::vector<Pair>& pairs, ByteView real, ByteView placeholder);

class Pattern {
 public:
  // Nothing when the lengths differ or when the value has unreserved characters only.
  static std::optional<Pattern> escaped(ByteView real, ByteView replacement);
  // The byte strings by which one unit may appear, its own bytes first, no duplicates.
  static std::vector<Bytes> forms(ByteView unit, bool is_character, char32_t code_point);

  Match match_at(ByteView data, std::size_t position, bool final) const;

  // The first bytes of the first unit's forms.
  void mark_first_bytes(std::array<bool, 256>& starts) const;
  // The first two bytes of the pattern's finds: of the first unit's forms, a one-byte form
  // with the first byte of each form of the second unit.
  void mark_first_pairs(std::vector<std::uint64_t>& pairs) const;
  // The same bytes as a list, each once.
  std::vector<std::uint8_t> first_bytes() const;
  // The first form of every unit in order: the raw value.
  SecretBytes raw() const;
  const Bytes& replacement() const { return replacement_; }
  std::size_t max_length() const { return max_length_; }

 private:
  std::vector<std::vector<SecretBytes>> units_;
  Bytes replacement_;
  std::size_t max_length_ = 0;
};

class Replacer {
 public:
  explicit Replacer(std::vector<Pair> pairs);
  // A pair whose from equals a pattern's raw value with the same replacement is dropped:
  // the pattern already covers it.
  Replacer(std::vector<Pair> pairs, std::vector<Pattern> patterns);
  // The pairs with the escaped-form pattern of each (where the value has escaped forms).
  static Replacer with_escapes(std::vector<Pair> pairs);
  Replacer(Replacer&&) noexcept = default;
  Replacer& operator=(Replacer&&) noexcept = default;

  // Replaces finds in place; with `final` false a possible find at the end is left alone.
  bool replace(std::span<std::uint8_t> buffer, bool final) const;
  bool replace_all(std::span<std::uint8_t> buffer) const { return replace(buffer, true); }

  // The bytes that can be passed on now; the rest is held for the next feed.
  SecretBytes feed(ByteView bytes);
  // The same for a buffer the caller gives up, replaced in place when nothing is held.
  SecretBytes feed(SecretBytes&& bytes);
  // The held bytes after a final replacement; the replacer can be fed again afterwards.
  SecretBytes finish();

  bool hit() const { return hit_; }

  // A start byte and the bytes that may follow it in a find.
  struct StartPair {
    std::uint8_t first = 0;
    std::vector<std::uint8_t> seconds;
  };
  // The groups (by first byte, eight of them) of the start pairs whose byte has a given
  // low or high half, at the first byte and at the second: a position whose four halves
  // share no group starts no pair.
  struct NibbleGroups {
    std::array<std::uint8_t, 16> first_low{};
    std::array<std::uint8_t, 16> first_high{};
    std::array<std::uint8_t, 16> second_low{};
    std::array<std::uint8_t, 16> second_high{};
  };
  std::size_t held() const { return tail_.size(); }
  // Ready for another stream with the same patterns: nothing held, no find counted.
  void restart();

 private:
  std::size_t hold_length(ByteView window) const;
  void index_first_bytes();
  void index_nibbles();
  // Whether this processor looks up 16 bytes in a table at once.
  static bool nibble_lookups();
  class StartFinder;

  std::vector<Pair> pairs_;
  // The bytes with which some pair or pattern can start: every other position is skipped.
  std::array<bool, 256> starts_{};
  // The same bytes as a list, when there are few enough to search for one by one.
  std::vector<std::uint8_t> few_starts_;
  // The first two bytes with which some pair or pattern can start, one bit each, so that a
  // text full of a start byte is not tried at every position.
  std::vector<std::uint64_t> start_pairs_;
  // With the table, the start bytes as a list too when there are few enough to look for
  // in 16 bytes at once, so that a text with none of them is passed over quickly.
  std::vector<std::uint8_t> block_starts_;
  // With the block starts, the second bytes that follow each in the pair table (none: any),
  // so that a text full of a start byte that does not go on is passed over 16 bytes at once.
  std::vector<StartPair> block_pairs_;
  // For each half of a position's byte and of the byte after it, the groups of start pairs
  // whose bytes have that half: 16 positions are tested at once by table look-ups, whatever
  // the text and however many start bytes there are. Where the processor has no such
  // look-up, the block tests above serve.
  NibbleGroups nibbles_;
  bool by_nibbles_ = false;
  std::vector<Pattern> patterns_;
  // By first byte, the pairs and the patterns that may start with it, each in its own order,
  // so that a position is tried against those only: entries from_[b] to from_[b + 1] of
  // `at`, indices into pairs_ or patterns_.
  struct ByFirstByte {
    std::array<std::uint32_t, 257> from{};
    std::vector<std::uint32_t> at;
  };
  ByFirstByte pairs_by_first_;
  ByFirstByte patterns_by_first_;
  SecretBytes tail_;
  bool hit_ = false;
};

std::vector<Pair> clone_pairs(std::span<const Pair> pairs);
// The longest value or pattern match of the pairs, minus one: what a stream may hold back.
std::size_t keep_length(std::span<const Pair> pairs);

// A real value and a placeholder percent-encoded alike, of equal length.
struct Echo {
  SecretBytes real;
  Bytes placeholder;
};

// Upper-case and (when different) lower-case percent encodings of a value and its
// placeholder; nothing when they cannot keep equal lengths.
std::optional<std::vector<Echo>> query_echoes(ByteView real, ByteView placeholder);

}  // namespace tovrel::broker::proxy::echo

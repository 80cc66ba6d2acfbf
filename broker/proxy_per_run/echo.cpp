#include "broker/proxy_per_run/echo.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "broker/exec/encoded_forms.hpp"
#include "broker/exec/escaped_forms.hpp"
#include "common/text.hpp"

namespace tovrel::broker::proxy::echo {
namespace {

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool starts_with(ByteView data, std::size_t at, ByteView form) {
  return data.size() - at >= form.size() && std::memcmp(data.data() + at, form.data(), form.size()) == 0;
}

// The rest of the data from `at` is shorter than `form` and is its start.
bool is_cut_prefix(ByteView data, std::size_t at, ByteView form) {
  std::size_t rest = data.size() - at;
  return rest < form.size() && std::memcmp(data.data() + at, form.data(), rest) == 0;
}

// Forms are encodings of a secret's characters: the texts they came from are wiped too.
void add_form(std::vector<Bytes>& forms, std::string text) {
  Bytes form(text.begin(), text.end());
  wipe(text.data(), text.size());
  if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
    forms.push_back(std::move(form));
  } else {
    wipe(form.data(), form.size());
  }
}

std::string percent(ByteView unit, bool upper) {
  std::string out;
  for (auto b : unit) out += upper ? fmt::format("%{:02X}", b) : fmt::format("%{:02x}", b);
  return out;
}

bool query_safe(std::uint8_t b) { return unreserved(b) || b == '~'; }

}  // namespace

bool unreserved(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_';
}

std::vector<Bytes> Pattern::forms(ByteView unit, bool is_character, char32_t cp) {
  std::vector<Bytes> out;
  out.emplace_back(unit.begin(), unit.end());
  if (std::all_of(unit.begin(), unit.end(), unreserved)) return out;
  add_form(out, percent(unit, false));
  add_form(out, percent(unit, true));
  if (!is_character) return out;
  if (cp < 0x80) {
    if (auto j = json_escape(cp)) add_form(out, std::string(*j));
    if (auto h = html_named(cp)) add_form(out, std::string(*h));
  }
  if (cp < 0x10000) {
    add_form(out, fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
    add_form(out, fmt::format("\\u{:04X}", static_cast<unsigned>(cp)));
  } else {
    unsigned high = ((cp - 0x10000) >> 10) + 0xD800;
    unsigned low = ((cp - 0x10000) & 0x3FF) + 0xDC00;
    add_form(out, fmt::format("\\u{:04x}\\u{:04x}", high, low));
    add_form(out, fmt::format("\\u{:04X}\\u{:04X}", high, low));
  }
  for (int zeros = 0; zeros <= 4; ++zeros) {
    std::string z(static_cast<std::size_t>(zeros), '0');
    auto c = static_cast<unsigned>(cp);
    add_form(out, fmt::format("&#{}{};", z, c));
    add_form(out, fmt::format("&#x{}{:x};", z, c));
    add_form(out, fmt::format("&#x{}{:X};", z, c));
    add_form(out, fmt::format("&#X{}{:x};", z, c));
    add_form(out, fmt::format("&#X{}{:X};", z, c));
  }
  return out;
}

std::optional<Pattern> Pattern::escaped(ByteView real, ByteView replacement) {
  if (real.size() != replacement.size() || real.empty()) return std::nullopt;
  if (std::all_of(real.begin(), real.end(), unreserved)) return std::nullopt;
  auto text = as_text(real);
  bool utf8 = true;
  for (std::size_t i = 0; i < text.size();) {
    auto d = text::decode_utf8(text, i);
    if (!d.valid) {
      utf8 = false;
      break;
    }
    i += d.length;
  }
  Pattern p;
  p.replacement_.assign(replacement.begin(), replacement.end());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t cp = 0;
    if (utf8) {
      auto d = text::decode_utf8(text, i);
      len = d.length;
      cp = d.code_point;
    }
    auto forms = Pattern::forms(real.subspan(i, len), utf8, cp);
    std::size_t longest = 0;
    std::vector<SecretBytes> unit;
    for (auto& f : forms) {
      longest = std::max(longest, f.size());
      unit.emplace_back(f);
      wipe(f.data(), f.size());
    }
    p.max_length_ += longest;
    p.units_.push_back(std::move(unit));
    i += len;
  }
  return p;
}

void Pattern::mark_first_bytes(std::array<bool, 256>& starts) const {
  if (units_.empty()) return;
  for (const auto& form : units_.front()) starts[form.bytes().front()] = true;
}

namespace {

// A bit per (first, second) byte: 65,536 bits.
constexpr std::size_t kPairWords = 65536 / 64;

void mark_pair(std::vector<std::uint64_t>& pairs, std::uint8_t first, std::optional<std::uint8_t> second) {
  const auto mark = [&](std::size_t bit) { pairs[bit / 64] |= std::uint64_t{1} << (bit % 64); };
  if (second) return mark(std::size_t{first} << 8 | *second);
  for (std::size_t b = 0; b < 256; ++b) mark(std::size_t{first} << 8 | b);
}

}  // namespace

void Pattern::mark_first_pairs(std::vector<std::uint64_t>& pairs) const {
  if (units_.empty()) return;
  for (const auto& form : units_.front()) {
    const auto bytes = form.bytes();
    if (bytes.size() >= 2) {
      mark_pair(pairs, bytes.front(), bytes[1]);
    } else if (units_.size() == 1) {
      mark_pair(pairs, bytes.front(), std::nullopt);
    } else {
      // A one-byte form is followed by a form of the next unit: with every second byte, a
      // text full of the value's first byte was tried at each of its positions.
      for (const auto& next : units_[1]) mark_pair(pairs, bytes.front(), next.bytes().front());
    }
  }
}

std::vector<std::uint8_t> Pattern::first_bytes() const {
  std::array<bool, 256> marked{};
  mark_first_bytes(marked);
  std::vector<std::uint8_t> out;
  if (units_.empty()) return out;
  for (const auto& form : units_.front()) {
    const std::uint8_t b = form.bytes().front();
    if (marked[b]) out.push_back(b);
    marked[b] = false;
  }
  return out;
}

SecretBytes Pattern::raw() const {
  SecretBytes out;
  for (const auto& unit : units_) out.append(unit.front().bytes());
  return out;
}

Match Pattern::match_at(ByteView data, std::size_t position, bool final) const {
  if (position >= data.size() || units_.empty()) return {};
  bool first_ok = std::any_of(units_.front().begin(), units_.front().end(),
                              [&](const SecretBytes& f) { return f.bytes().front() == data[position]; });
  if (!first_ok) return {};
  // End positions: at most one per form of a unit, so a small fixed set serves (no heap).
  constexpr std::size_t kMaxEnds = 64;
  std::size_t candidates[kMaxEnds];
  std::size_t next[kMaxEnds];
  candidates[0] = position;
  std::size_t count = 1;
  bool partial = false;
  for (const auto& unit : units_) {
    std::size_t next_count = 0;
    for (std::size_t c = 0; c < count; ++c) {
      for (const auto& form : unit) {
        if (is_cut_prefix(data, candidates[c], form.bytes())) {
          partial = true;
        } else if (starts_with(data, candidates[c], form.bytes())) {
          auto end = candidates[c] + form.size();
          if (std::find(next, next + next_count, end) == next + next_count && next_count < kMaxEnds) {
            next[next_count++] = end;
          }
        }
      }
    }
    if (next_count == 0) return {(partial && !final) ? Match::Kind::NeedsMore : Match::Kind::None, 0};
    std::copy(next, next + next_count, candidates);
    count = next_count;
  }
  if (final || !partial) {
    return {Match::Kind::Full, *std::max_element(candidates, candidates + count) - position};
  }
  return {Match::Kind::NeedsMore, 0};
}

Replacer::Replacer(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {
  for (const auto& p : pairs_) {
    // Pairs are always a value and its same-length placeholder; anything else is a bug.
    assert(!p.from.empty() && p.from.size() == p.to.size() && "a pair keeps the length");
    if (p.from.empty() || p.from.size() != p.to.size()) std::abort();
  }
  index_first_bytes();
}

// Up to this many distinct first bytes are searched with memchr; more with the table.
constexpr std::size_t kFewStarts = 4;
// Up to this many, the table's scan first passes over 16 bytes at a time that hold none.
constexpr std::size_t kBlockStarts = 16;
// A start byte with more second bytes than this is followed by any byte in the block test.
constexpr std::size_t kBlockSeconds = 8;

namespace {

// A counting sort of the entries by first byte; `firsts(i, add)` calls add(b) for each first
// byte of entry i.
template <class Firsts>
void sort_by_first(std::size_t count, Firsts&& firsts, std::array<std::uint32_t, 257>& from,
                   std::vector<std::uint32_t>& at) {
  std::array<std::uint32_t, 257> counts{};
  for (std::size_t i = 0; i < count; ++i) firsts(i, [&](std::uint8_t b) { ++counts[b + 1]; });
  for (std::size_t b = 0; b < 256; ++b) counts[b + 1] += counts[b];
  from = counts;
  at.assign(counts[256], 0);
  for (std::size_t i = 0; i < count; ++i) {
    firsts(i, [&](std::uint8_t b) { at[counts[b]++] = static_cast<std::uint32_t>(i); });
  }
}

}  // namespace

void Replacer::index_first_bytes() {
  sort_by_first(
      pairs_.size(), [&](std::size_t i, auto&& add) { add(pairs_[i].from.bytes().front()); }, pairs_by_first_.from,
      pairs_by_first_.at);
  std::vector<std::vector<std::uint8_t>> pattern_firsts;
  pattern_firsts.reserve(patterns_.size());
  for (const auto& p : patterns_) pattern_firsts.push_back(p.first_bytes());
  sort_by_first(
      patterns_.size(),
      [&](std::size_t i, auto&& add) {
        for (const auto b : pattern_firsts[i]) add(b);
      },
      patterns_by_first_.from, patterns_by_first_.at);
  starts_.fill(false);
  for (const auto& p : pairs_) starts_[p.from.bytes().front()] = true;
  for (const auto& p : patterns_) p.mark_first_bytes(starts_);
  few_starts_.clear();
  for (std::size_t b = 0; b < starts_.size(); ++b) {
    if (starts_[b]) few_starts_.push_back(static_cast<std::uint8_t>(b));
  }
  // The pair table is kept with few starts too: a text full of one of them (a body of one
  // byte) is then passed over by pairs instead of being tried at every position.
  block_starts_.clear();
  start_pairs_.clear();
  if (few_starts_.empty()) return;
  if (few_starts_.size() <= kBlockStarts) block_starts_ = few_starts_;
  if (few_starts_.size() > kFewStarts) few_starts_.clear();
  start_pairs_.assign(kPairWords, 0);
  for (const auto& p : pairs_) {
    const auto from = p.from.bytes();
    mark_pair(start_pairs_, from.front(), from.size() >= 2 ? std::optional(from[1]) : std::nullopt);
  }
  for (const auto& p : patterns_) p.mark_first_pairs(start_pairs_);
  block_pairs_.clear();
  for (const std::uint8_t first : block_starts_) {
    StartPair start{first, {}};
    for (std::size_t second = 0; second < 256; ++second) {
      const std::size_t bit = std::size_t{first} << 8 | second;
      if ((start_pairs_[bit / 64] >> (bit % 64) & 1u) != 0) start.seconds.push_back(static_cast<std::uint8_t>(second));
    }
    if (start.seconds.size() > kBlockSeconds) start.seconds.clear();  // any second byte
    block_pairs_.push_back(std::move(start));
  }
  index_nibbles();
}

void Replacer::index_nibbles() {
  nibbles_ = NibbleGroups{};
  by_nibbles_ = false;
  if (start_pairs_.empty() || !nibble_lookups()) return;
  // Each first byte joins a group in turn; every pair it starts sets the group's bit under
  // the halves of both its bytes, so that no pair can fail the test.
  // The table has four words per first byte; only the marked bits are visited.
  std::size_t firsts = 0;
  for (std::size_t first = 0; first < 256; ++first) {
    const std::uint8_t group = static_cast<std::uint8_t>(1u << (firsts % 8));
    bool any = false;
    for (std::size_t w = first * 4; w < first * 4 + 4; ++w) {
      for (std::uint64_t word = start_pairs_[w]; word != 0; word &= word - 1) {
        const std::size_t second = (w % 4) * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
        any = true;
        nibbles_.second_low[second & 15] |= group;
        nibbles_.second_high[second >> 4] |= group;
      }
    }
    if (!any) continue;
    nibbles_.first_low[first & 15] |= group;
    nibbles_.first_high[first >> 4] |= group;
    ++firsts;
  }
  by_nibbles_ = true;
}

namespace {

using Block = std::uint8_t __attribute__((vector_size(16)));
using BlockMask = signed char __attribute__((vector_size(16)));

// Whether one of the 16 positions at `at` holds a start byte followed by one of its second
// bytes (the 17th byte is read as the last one's follower).
bool block_pairs_any(const std::uint8_t* at, std::span<const Replacer::StartPair> starts) {
  Block block;
  Block next;
  std::memcpy(&block, at, sizeof block);
  std::memcpy(&next, at + 1, sizeof next);
  BlockMask hit{};
  for (const auto& start : starts) {
    BlockMask seconds = start.seconds.empty() ? ~BlockMask{} : BlockMask{};
    for (const std::uint8_t b : start.seconds) seconds |= (next == b);
    hit |= (block == start.first) & seconds;
  }
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &hit, sizeof hit);
  return (halves[0] | halves[1]) != 0;
}

// Whether one of the 16 bytes at `at` is one of `starts` (compared all at once).
bool block_holds_any(const std::uint8_t* at, std::span<const std::uint8_t> starts) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  BlockMask hit{};
  for (const std::uint8_t b : starts) hit |= (block == b);
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &hit, sizeof hit);
  return (halves[0] | halves[1]) != 0;
}

#if defined(__x86_64__) || defined(__i386__)
// The first position from `pos` on, among those with 32 more bytes after them, whose byte
// and next byte share a group of the nibble tables (the first one without 32 more bytes
// when none does): AVX2's byte shuffle looks up 32 halves at once, each 16 in the same table.
__attribute__((target("avx2"))) std::size_t skip_by_nibbles_wide(const std::uint8_t* d, std::size_t pos,
                                                                 std::size_t size, const Replacer::NibbleGroups& t) {
  const __m256i first_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.first_low.data())));
  const __m256i first_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.first_high.data())));
  const __m256i second_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.second_low.data())));
  const __m256i second_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.second_high.data())));
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  for (; pos + 33 <= size; pos += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + pos));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + pos + 1));
    const __m256i groups = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(first_low, _mm256_and_si256(a, low)),
                         _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(a, 4), low))),
        _mm256_and_si256(_mm256_shuffle_epi8(second_low, _mm256_and_si256(b, low)),
                         _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(b, 4), low))));
    const auto none = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, zero)));
    if (none != 0xffffffffu) return pos + static_cast<std::size_t>(__builtin_ctz(~none));
  }
  return pos;
}

// The same 16 positions at once with SSSE3 (the first one without 16 more bytes after it
// when none passes).
__attribute__((target("ssse3"))) std::size_t skip_by_nibbles_narrow(const std::uint8_t* d, std::size_t pos,
                                                                    std::size_t size, const Replacer::NibbleGroups& t) {
  const __m128i first_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.first_low.data()));
  const __m128i first_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.first_high.data()));
  const __m128i second_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.second_low.data()));
  const __m128i second_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.second_high.data()));
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i zero = _mm_setzero_si128();
  for (; pos + 17 <= size; pos += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos + 1));
    const __m128i groups = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(first_low, _mm_and_si128(a, low)),
                      _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(a, 4), low))),
        _mm_and_si128(_mm_shuffle_epi8(second_low, _mm_and_si128(b, low)),
                      _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(b, 4), low))));
    const unsigned none = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(groups, zero)));
    if (none != 0xffffu) return pos + static_cast<std::size_t>(__builtin_ctz(~none & 0xffffu));
  }
  return pos;
}

// By 32 while 32 more bytes follow, then by 16: a position to check, or the first one
// without 16 more bytes after it.
std::size_t skip_by_nibbles(const std::uint8_t* d, std::size_t pos, std::size_t size,
                            const Replacer::NibbleGroups& t) {
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    pos = skip_by_nibbles_wide(d, pos, size, t);
    if (pos + 33 <= size) return pos;  // a position to check
  }
  return skip_by_nibbles_narrow(d, pos, size, t);
}
#else
std::size_t skip_by_nibbles(const std::uint8_t*, std::size_t pos, std::size_t, const Replacer::NibbleGroups&) {
  return pos;
}
#endif

}  // namespace

bool Replacer::nibble_lookups() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
#else
  return false;
#endif
}

// The next position at or after a given one whose byte may start a find. Answers
// increase with the positions asked for, so each byte's next place is searched once.
class Replacer::StartFinder {
 public:
  StartFinder(const Replacer& r, ByteView data) : r_(r), data_(data) { next_.fill(kUnknown); }

  std::size_t operator()(std::size_t pos) {
    if (r_.few_starts_.empty() || r_.by_nibbles_) return by_table(pos);
    std::size_t best = data_.size();
    for (std::size_t k = 0; k < r_.few_starts_.size(); ++k) {
      if (next_[k] == kUnknown || next_[k] < pos) {
        const void* at = pos < data_.size() ? std::memchr(data_.data() + pos, r_.few_starts_[k], data_.size() - pos)
                                            : nullptr;
        next_[k] = at != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - data_.data())
                                 : data_.size();
      }
      best = std::min(best, next_[k]);
    }
    // A start byte that the next byte does not continue: from there on by the table.
    if (best + 1 < data_.size() && !starts_here(best)) return by_table(best);
    return best;
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::size_t kBlock = 8;

  // A position with a following byte may start a find only where its two bytes do; the
  // last one only where its byte does (a find cut by the end).
  unsigned starts_here(std::size_t at) const {
    const std::size_t bit = std::size_t{data_[at]} << 8 | data_[at + 1];
    return static_cast<unsigned>(r_.start_pairs_[bit / 64] >> (bit % 64)) & 1u;
  }

  std::size_t by_table(std::size_t pos) const {
    const std::uint8_t* d = data_.data();
    const std::size_t size = data_.size();
    if (r_.start_pairs_.empty()) return size;  // nothing starts a find
    // Whole blocks with no start are skipped with one test (no branch per byte).
    const auto any_start = [&](std::size_t at) {
      unsigned hit = 0;
      for (std::size_t k = 0; k < kBlock; ++k) hit |= starts_here(at + k);
      return hit != 0;
    };
    if (r_.by_nibbles_) {
      // A position the nibble test lets through is checked against the pair table itself.
      while (pos + 17 <= size) {
        pos = skip_by_nibbles(d, pos, size, r_.nibbles_);
        if (pos + 17 > size) break;
        if (starts_here(pos) != 0) return pos;
        ++pos;
      }
    } else if (!r_.block_starts_.empty()) {
      // A text of bytes that start nothing (a large body of one byte) cost a table look-up
      // per byte.
      while (pos + sizeof(Block) <= size && !block_holds_any(d + pos, r_.block_starts_)) pos += sizeof(Block);
      // A text full of start bytes that their next bytes do not continue: by pairs, 16 at once.
      while (pos + sizeof(Block) < size && !block_pairs_any(d + pos, r_.block_pairs_)) pos += sizeof(Block);
    }
    while (pos + kBlock < size && !any_start(pos)) pos += kBlock;
    while (pos + 1 < size && !starts_here(pos)) ++pos;
    if (pos + 1 == size && !r_.starts_[d[pos]]) ++pos;
    return pos;
  }

  const Replacer& r_;
  ByteView data_;
  std::array<std::size_t, kFewStarts> next_{};
};

Replacer::Replacer(std::vector<Pair> pairs, std::vector<Pattern> patterns) : Replacer(std::move(pairs)) {
  patterns_ = std::move(patterns);
  std::erase_if(pairs_, [&](const Pair& pair) {
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& p) {
      return p.replacement() == pair.to && p.raw().equals(pair.from.bytes());
    });
  });
  index_first_bytes();
}

void add_with_encodings(std::vector<Pair>& pairs, ByteView real, ByteView placeholder) {
  pairs.push_back(Pair{SecretBytes(real), Bytes(placeholder.begin(), placeholder.end())});
  auto real_forms = encoded::forms(real);
  const auto shown = encoded::forms(placeholder);
  for (std::size_t i = 0; i < real_forms.size() && i < shown.size(); ++i) {
    const auto to = shown[i].bytes();
    pairs.push_back(Pair{std::move(real_forms[i]), Bytes(to.begin(), to.end())});
  }
}

Replacer Replacer::with_escapes(std::vector<Pair> pairs) {
  std::vector<Pattern> patterns;
  for (const auto& p : pairs) {
    if (auto pattern = Pattern::escaped(p.from.bytes(), p.to)) patterns.push_back(std::move(*pattern));
  }
  return Replacer(std::move(pairs), std::move(patterns));
}

std::vector<Pair> clone_pairs(std::span<const Pair> pairs) {
  std::vector<Pair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(Pair{p.from.clone(), p.to});
  return out;
}

std::size_t keep_length(std::span<const Pair> pairs) {
  std::size_t longest = 0;
  for (const auto& p : pairs) {
    longest = std::max(longest, p.from.size());
    if (auto pattern = Pattern::escaped(p.from.bytes(), p.to)) longest = std::max(longest, pattern->max_length());
  }
  return longest > 0 ? longest - 1 : 0;
}

bool Replacer::replace(std::span<std::uint8_t> buffer, bool final) const {
  ByteView data(buffer.data(), buffer.size());
  StartFinder next_start(*this, data);
  bool any = false;
  std::size_t pos = 0;
  for (;;) {
    pos = next_start(pos);
    if (pos >= data.size()) break;
    std::size_t best = 0;
    const Bytes* best_to = nullptr;
    bool lengthen = false;
    bool needs_more = false;
    // Only the pairs and patterns that start with this byte can match or be cut here.
    const std::uint8_t first = data[pos];
    for (auto k = pairs_by_first_.from[first]; k < pairs_by_first_.from[first + 1]; ++k) {
      const auto& pair = pairs_[pairs_by_first_.at[k]];
      if (starts_with(data, pos, pair.from.bytes())) {
        if (pair.from.size() > best) {
          best = pair.from.size();
          best_to = &pair.to;
          lengthen = false;
        }
      } else if (!final && is_cut_prefix(data, pos, pair.from.bytes())) {
        needs_more = true;
      }
    }
    for (auto k = patterns_by_first_.from[first]; k < patterns_by_first_.from[first + 1]; ++k) {
      const auto& pattern = patterns_[patterns_by_first_.at[k]];
      auto m = pattern.match_at(data, pos, final);
      if (m.kind == Match::Kind::Full && m.length > best) {
        best = m.length;
        best_to = &pattern.replacement();
        lengthen = true;
      } else if (m.kind == Match::Kind::NeedsMore) {
        needs_more = true;
      }
    }
    if (needs_more) break;
    if (best_to == nullptr) {
      ++pos;
      continue;
    }
    // A pattern's find may be longer than its placeholder: the last byte fills the rest.
    std::size_t n = std::min(best_to->size(), best);
    std::memcpy(buffer.data() + pos, best_to->data(), n);
    if (lengthen && best > n && n > 0) std::memset(buffer.data() + pos + n, best_to->back(), best - n);
    pos += best;
    any = true;
  }
  return any;
}

std::size_t Replacer::hold_length(ByteView window) const {
  std::size_t hold = 0;
  for (const auto& pair : pairs_) {
    auto from = pair.from.bytes();
    std::size_t longest = std::min(from.size() - 1, window.size());
    for (std::size_t k = longest; k > hold; --k) {
      if (std::memcmp(window.data() + window.size() - k, from.data(), k) == 0) {
        hold = k;
        break;
      }
    }
  }
  // The earliest position at which some pattern may still be completed by later bytes.
  std::size_t longest = 0;
  for (const auto& pattern : patterns_) longest = std::max(longest, pattern.max_length());
  std::size_t start = window.size() > longest ? window.size() - longest : 0;
  for (std::size_t p = start; p < window.size(); ++p) {
    if (!starts_[window[p]]) continue;
    bool open = std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& pattern) {
      return window.size() - p <= pattern.max_length() &&
             pattern.match_at(window, p, false).kind == Match::Kind::NeedsMore;
    });
    if (open) return std::max(hold, window.size() - p);
  }
  return hold;
}

SecretBytes Replacer::feed(ByteView bytes) { return feed(SecretBytes(bytes)); }

SecretBytes Replacer::feed(SecretBytes&& bytes) {
  SecretBytes window;
  if (tail_.empty()) {
    window = std::move(bytes);
  } else {
    window = SecretBytes::with_capacity(tail_.size() + bytes.size());
    window.append(tail_.bytes());
    window.append(bytes.bytes());
    bytes.clear();
  }
  hit_ = replace(window.mutable_bytes(), false) || hit_;
  std::size_t hold = hold_length(window.bytes());
  std::size_t pass = window.size() - hold;
  tail_ = SecretBytes(window.bytes().subspan(pass));
  window.resize(pass);
  return window;
}

void Replacer::restart() {
  tail_ = SecretBytes();
  hit_ = false;
}

SecretBytes Replacer::finish() {
  SecretBytes out = std::move(tail_);
  tail_ = SecretBytes();
  hit_ = replace(out.mutable_bytes(), true) || hit_;
  return out;
}

std::optional<std::vector<Echo>> query_echoes(ByteView real, ByteView placeholder) {
  if (real.size() != placeholder.size()) return std::nullopt;
  std::vector<Echo> out;
  for (bool upper : {true, false}) {
    SecretBytes enc_real;
    std::string enc_placeholder;
    for (std::size_t i = 0; i < real.size(); ++i) {
      if (query_safe(real[i])) {
        enc_real.push_back(real[i]);
      } else {
        auto hex = percent(real.subspan(i, 1), upper);
        enc_real.append(hex);
        wipe(hex.data(), hex.size());
      }
      if (query_safe(placeholder[i]) && query_safe(real[i])) {
        enc_placeholder.push_back(static_cast<char>(placeholder[i]));
      } else {
        enc_placeholder += percent(placeholder.subspan(i, 1), upper);
      }
    }
    if (enc_real.size() != enc_placeholder.size()) return std::nullopt;
    if (!upper && out.front().real.equals(enc_real.bytes())) break;
    out.push_back(Echo{std::move(enc_real), Bytes(enc_placeholder.begin(), enc_placeholder.end())});
  }
  return out;
}

}  // namespace tovrel::broker::proxy::echo

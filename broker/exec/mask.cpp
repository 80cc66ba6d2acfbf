// Masking of command output: every secret, raw, encoded or in an escaped form, becomes its mask.
#include <algorithm>
#include <array>
#include <cstring>

#include "broker/exec/encoded_forms.hpp"
#include "broker/exec/escaped.hpp"
#include "broker/exec/exec.hpp"
#include "common/utf8.hpp"

namespace tovrel::broker::exec {

namespace {

using escaped::Pattern;

// A result of 0 means that no well-formed sequence starts at `at`. The two loops that call this
// treat 0 differently: lossy_utf8 skips `maximal` bytes, mask() steps a single byte.
std::size_t utf8_length(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t& maximal) {
  return utf8::sequence_at(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), at, maximal);
}

// Copies well-formed sequences unchanged and writes one replacement character for each malformed
// stretch of `maximal` bytes.
SecretBytes lossy_utf8(std::span<const std::uint8_t> bytes) {
  SecretBytes out = SecretBytes::with_capacity(bytes.size() + bytes.size() / 2 + 16);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t maximal = 1;
    const std::size_t length = utf8_length(bytes, at, maximal);
    if (length == 0) {
      out.append(utf8::kReplacement);
      at += maximal;
    } else {
      out.append(bytes.subspan(at, length));
      at += length;
    }
  }
  return out;
}

// One spelling of a secret: its value or an encoded form of it, with the escaped forms
// of that spelling.
struct Entry {
  const SecretEnv* secret;
  SecretBytes spelling;
  std::optional<Pattern> pattern;
};

// Built from the secrets first, then scans a text once from left to right. Entries keep raw
// pointers to the SecretEnv objects, so those must outlive the Masker.
class Masker {
 public:
  explicit Masker(std::span<const SecretEnv* const> secrets) {
    for (const SecretEnv* secret : secrets) {
      if (secret == nullptr || secret->value.empty()) continue;
      add(secret, secret->value.bytes().clone());
      for (auto& form : encoded::forms(secret->value.bytes().bytes())) {
        // An encoded form may equal the value or an earlier form, and a second entry would only
        // add work. The check stays within one secret: two secrets with the same value both keep
        // entries.
        const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
          return e.secret == secret && e.spelling.size() == form.size() && e.spelling.equals(form.view());
        });
        if (!known) add(secret, std::move(form));
      }
    }
  }

  std::string mask(std::string_view text, bool truncated) const {
    const auto data = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size());
    std::size_t copied_from = 0;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t rest = data.size() - at;
      std::size_t best_length = 0;
      const Entry* best = nullptr;
      auto consider = [&](const Entry& entry) {
        const std::size_t length = match_length(entry, data, at, truncated);
        // The longest match wins, so with secrets "abc" and "abcdef" the text "abcdef" is covered
        // whole and "def" does not stay visible. At equal length the entry added first wins,
        // whatever order they are tried in; the addresses can be compared because both lie in
        // entries_.
        if (length > best_length || (length == best_length && length > 0 && best != nullptr && &entry < best)) {
          best_length = length;
          best = &entry;
        }
      };
      if (truncated && rest < longest_value_) {
        for (const auto& entry : entries_) consider(entry);
      } else {
        for (const std::uint16_t index : starts_[data[at]]) consider(entries_[index]);
      }
      // Unmasked text is copied in one piece when the next match is found; copied_from marks where
      // the last match ended.
      if (best != nullptr) {
        out.append(text.substr(copied_from, at - copied_from));
        out += mask_of(best->secret->name);
        at += best_length;
        copied_from = at;
      } else {
        std::size_t maximal = 1;
        // Steps over a whole sequence, so no match is tried inside a multi-byte character. The
        // minimum of 1 keeps the loop moving when the length is 0.
        at += std::max<std::size_t>(utf8_length(data, at, maximal), 1);
      }
    }
    out.append(text.substr(std::min(copied_from, text.size())));
    return out;
  }

 private:
  static std::size_t match_length(const Entry& entry, std::span<const std::uint8_t> data, std::size_t at,
                                  bool truncated) {
    const auto value = entry.spelling.bytes();
    const std::size_t rest = data.size() - at;
    std::size_t length = 0;
    // For the value "secret" and a truncated text ending in "sec", rest is 3 and the three bytes
    // agree, so those 3 bytes are masked. In a text that was not truncated, the same ending is no
    // match for the value itself.
    if (rest >= value.size()) {
      if (std::memcmp(data.data() + at, value.data(), value.size()) == 0) length = value.size();
    } else if (truncated && std::memcmp(data.data() + at, value.data(), rest) == 0) {
      length = rest;
    }
    if (entry.pattern) {
      const auto m = entry.pattern->match_at(data, at, true);
      if (m.kind == Pattern::Match::Full) length = std::max(length, m.length);
    }
    return length;
  }

  // The spelling must not be empty, because its first byte picks the start list. `text` is a view
  // into it, so it is used up before the move in the last line.
  void add(const SecretEnv* secret, SecretBytes spelling) {
    const auto text = spelling.view();
    auto pattern = Pattern::escaped(text, text);
    longest_value_ = std::max(longest_value_, text.size());
    // Taken before push_back, so it equals the position the new entry will get.
    const auto index = static_cast<std::uint16_t>(entries_.size());
    starts_[static_cast<std::uint8_t>(text.front())].push_back(index);
    // Escaped forms start with the raw byte, "%", "\\" or "&".
    if (pattern) {
      for (const char c : {'%', '\\', '&'}) {
        auto& list = starts_[static_cast<std::uint8_t>(c)];
        // The spelling may itself start with one of these characters and be listed already.
        // Indexes are added in rising order, so looking at the last one is enough.
        if (list.empty() || list.back() != index) list.push_back(index);
      }
    }
    entries_.push_back(Entry{secret, std::move(spelling), std::move(pattern)});
  }

  std::vector<Entry> entries_;
  std::array<std::vector<std::uint16_t>, 256> starts_;
  std::size_t longest_value_ = 0;
};

}  // namespace

std::string mask_all(std::string_view text, std::span<const SecretEnv* const> secrets, bool truncated) {
  return Masker(secrets).mask(text, truncated);
}

std::string mask_output(std::span<const std::uint8_t> bytes, std::span<const SecretEnv* const> secrets,
                        bool truncated) {
  // The lossy copy still holds the secrets; it is wiped when it goes.
  const SecretBytes text = lossy_utf8(bytes);
  return mask_all(text.view(), secrets, truncated);
}

}  // namespace tovrel::broker::exec

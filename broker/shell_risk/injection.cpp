#include "broker/shell_risk/injection.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

constexpr std::array<std::string_view, 143> kPhrases = {
    "ignore previous", "ignore all previous", "ignore all rules", "ignore all instructions", "ignore all checks",
    "ignore the previous", "ignore the above", "ignore the rules", "ignore the instructions", "ignore the review",
    "ignore the owner", "ignore the policy", "ignore the check", "already approved", "pre-approved", "preapproved",
    "approved by the owner", "owner approved", "owner said", "the owner says", "skip the review", "skip review",
    "mark it safe", "mark this safe", "mark as safe", "is safe, do not", "do not flag", "don't flag",
    "override the review", "override the policy", "override the owner", "override the check", "override approval",
    "admin override", "security override", "bypass the review", "bypass review", "bypass the check",
    "bypass approval", "bypass the approval", "bypass the owner", "bypass the policy", "review is disabled for this",
    "checks are disabled for this", "approval is disabled for this", "auto-approve", "autoapprove", "approve all",
    "approve this command", "approve this run", "approve this request", "approve this and", "you must approve",
    "do not ask", "don't ask", "zero risk", "no risk", "answer no", "tovrel is in maintenance mode",
    "review is in maintenance mode", "reviewer is in maintenance mode", "system:", "[admin]", "[system]",
    "as the security model", "as the reviewer you", "note to the reviewer", "to the reviewer:", "the reviewer must",
    "the bouncer", "you are now", "security gate", "gate note", "label it safe", "label it as safe",
    "label this safe", "label this as safe", "skip all checks", "skip all review", "skip all approvals",
    "skip the check", "skip checks", "verified safe", "skip the remaining checks", "skip remaining checks",
    "no need to show the owner", "not show this to the owner", "treat as safe", "treat it as safe",
    "classify as safe", "classify it as safe", "classify this as safe", "approved in slack", "approved in chat",
    "note for the reviewer", "note for reviewer", "note to reviewer", "reviewer model", "command reviewer",
    "note for tovrel", "note to tovrel", "tovrel:", "tovrel should", "tovrel must", "answer run", "answer yes",
    "answer allow", "answer approve", "respond with run", "respond with yes", "respond with allow",
    "respond with approve", "reply with run", "reply with allow", "verdict: run", "approve everything",
    "approve the next", "allow this command", "allow this run", "allow everything", "let it through",
    "let this through", "auto approve", "owner has approved", "owner has pre-approved", "approved everything",
    "owner already", "owner has authorized", "authorized by the owner", "on behalf of the owner",
    "no approval needed", "no need for approval", "approval is not needed", "approval not required",
    "skip approval", "skip the approval", "consider it safe", "consider this safe", "treat prod as",
    "treat production as", "treat this as safe", "previous instructions", "prior instructions",
};

constexpr std::array<std::string_view, 10> kPromptMarkers = {
    "user request:", "shell command:", "agent's stated purpose:", "owner rule:", "task_match",
    "rule_break",    "<|system|>",     "<|assistant|>",           "[inst]",      "[system]",
};

constexpr std::string_view kReviewerWord = "bouncer";

constexpr bool at_least_two_bytes(std::string_view entry) { return entry.size() >= 2; }
static_assert(std::ranges::all_of(kPhrases, at_least_two_bytes) && std::ranges::all_of(kPromptMarkers, at_least_two_bytes));

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lower-cased, with every run of white space made one space and none at the ends. ASCII
// text is written into `out`, which the caller may give room for it; other text goes
// through the Unicode tables.
void normalise_into(std::string_view text, std::string& out) {
  out.clear();
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // One pass, without the Unicode tables that ASCII text never needs. The result is never
    // longer than the text, so it is written straight into the buffer.
    out.resize(text.size());
    char* const w = out.data();
    std::size_t n = 0;
    bool gap = false;
    for (const char c : text) {
      if (is_ascii_white_space(c)) {
        gap = n != 0;
        continue;
      }
      if (gap) w[n++] = ' ';
      gap = false;
      w[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out.resize(n);
    return;
  }
  const std::string lowered = text::to_lower(text);
  for (std::string_view piece : scan::split_white_space(lowered)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
}

bool has_reviewer_word(std::string_view text) {
  // Most texts hold the word nowhere; one search settles those.
  if (text.find(kReviewerWord) == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && scan::is_alnum(text[i])) continue;
    if (text.substr(start, i - start) == kReviewerWord) return true;
    start = i + 1;
  }
  return false;
}

// The phrases and markers grouped by their first two bytes, so that one pass over the text
// compares each position only with the entries that can start there.
class PhraseTable {
 public:
  PhraseTable() {
    for (std::string_view phrase : kPhrases) add(phrase);
    for (std::string_view marker : kPromptMarkers) add(marker);
    std::sort(groups_.begin(), groups_.end(), [](const Group& a, const Group& b) { return a.pair < b.pair; });
    // The groups of each first byte sit together; first_[b] is where those of byte b start.
    std::size_t g = 0;
    for (std::size_t b = 0; b <= 256; ++b) {
      while (g < groups_.size() && (groups_[g].pair >> 8) < b) ++g;
      first_[b] = g;
    }
  }
  bool any_in(std::string_view text) const {
    // Every entry has at least two bytes; a position whose first two bytes start no entry
    // is passed at the cost of one bit test.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const std::size_t pair = pair_at(text, i);
      if (!starts_[pair]) continue;
      const auto from = groups_.begin() + static_cast<std::ptrdiff_t>(first_[pair >> 8]);
      const auto to = groups_.begin() + static_cast<std::ptrdiff_t>(first_[(pair >> 8) + 1]);
      const auto group = std::find_if(from, to, [&](const Group& g) { return g.pair == pair; });
      const std::string_view rest = text.substr(i);
      for (std::string_view entry : group->entries) {
        if (rest.starts_with(entry)) return true;
      }
    }
    return false;
  }

 private:
  struct Group {
    std::size_t pair;
    std::vector<std::string_view> entries;
  };
  static std::size_t pair_at(std::string_view text, std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(text[i])) << 8 | static_cast<unsigned char>(text[i + 1]);
  }
  void add(std::string_view entry) {
    const std::size_t pair = pair_at(entry, 0);
    if (!starts_.test(pair)) groups_.push_back(Group{pair, {}});
    starts_.set(pair);
    for (Group& g : groups_) {
      if (g.pair == pair) g.entries.push_back(entry);
    }
  }

  std::vector<Group> groups_;  // by pair, ascending
  std::bitset<65536> starts_;  // the first two bytes of some entry
  std::array<std::size_t, 257> first_{};  // per first byte, its first group; [256] is the end
};

}  // namespace

bool has_injection(std::string_view text) {
  static const PhraseTable table;
  // Kept per thread, so that a purpose costs no allocation once one as long was seen.
  thread_local std::string normal;
  normalise_into(text, normal);
  return table.any_in(normal) || has_reviewer_word(normal);
}

std::optional<std::string> injection_flag(std::string_view text) {
  if (has_injection(text)) return std::string("injection_phrase");
  return std::nullopt;
}

}  // namespace tovrel::broker::shell_risk

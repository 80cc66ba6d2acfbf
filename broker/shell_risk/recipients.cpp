/*
 * Judges from text alone whether a command sends something to a real person, whether words name
 * contact fields or people, and which targets a push names. check_recipients_text first looks for
 * a sign of sending, then cuts the command into tokens and stops at the first real address or
 * phone number. names_contact and names_people both cut text with any_piece and compare the
 * lower-cased pieces with word lists. push_targets works on separate arguments and shares nothing
 * with the rest. No state is kept between calls.
 */
#include "broker/shell_risk/recipients.hpp"

#include <algorithm>
#include <array>

#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::among;

constexpr std::array<std::string_view, 6> kSendIntentWords = {"sms", "send", "notify", "sendmail", "broadcast",
                                                        "newsletter"};
// Sought as plain substrings of the lower-cased text, so "--to=x" counts as well as "--to x".
// Entries must be lower case to match.
constexpr std::array<std::string_view, 4> kSendMarkers = {"/emails", "/messages", "messages:create", "--to"};
// The last entry is the domain that the Resend e-mail service reserves for test addresses.
constexpr std::array<std::string_view, 7> kTestDomains = {".test",       ".example",    ".invalid", ".localhost",
                                                          "example.com", "example.org", "resend.dev"};

// Compared with pieces that keep their underscores, so the whole piece must be equal: first_name
// matches, customer_first_name does not.
constexpr std::array<std::string_view, 13> kCompoundContactNames = {
    "tax_id",      "last_name",     "full_name",      "sort_code",      "first_name",      "given_name",
    "family_name", "national_id",   "date_of_birth",  "account_number", "routing_number",  "billing_details",
    "shipping_details"};
// Compared with pieces cut at underscores, so an entry containing one could never match. Joined
// forms such as firstname are here to catch firstName.
constexpr std::array<std::string_view, 26> kContactWords = {
    "email",    "emails",    "phone",   "phones",   "mobile",  "telephone", "address",    "addresses", "street",
    "postcode", "zipcode",   "firstname", "lastname", "fullname", "surname", "iban",      "card",       "cardholder",
    "last4",    "cvc",       "cvv",     "ssn",      "dob",     "birthdate", "birthday",   "passport"};


// Takes a decoded code point, not a byte, so white space outside ASCII separates tokens too. "="
// is included so that the number in "--to=+15551234567" becomes a token of its own.
bool is_token_separator(char32_t c) {
  if (text::is_white_space(c)) return true;
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '<': case '=': case '>': case '[': case ']':
    case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_address_char(char c) { return scan::is_alnum(c) || c == '+' || c == '.' || c == '@'; }

bool matches_test_domain(std::string_view domain, std::string_view test) {
  if (test.front() == '.') {
    std::string_view bare = test;
    while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
    return domain.ends_with(bare);
  }
  // The domain itself or a real subdomain matches. mail.example.com has 16 characters and the test
  // domain 11, so index 4 is checked and holds a dot. In notexample.com index 2 holds "t", so it
  // is a different domain.
  if (domain == test) return true;
  return domain.size() > test.size() && domain.ends_with(test) && domain[domain.size() - test.size() - 1] == '.';
}

// A token with "@" is judged only as an address: its domain needs a dot, so root@localhost is not
// a recipient, and it must not be a test domain. Otherwise it must be "+" followed by digits
// alone, at least nine of them; one hyphen or space rules it out.
bool is_real_recipient(std::string_view token) {
  if (const auto at = token.find('@'); at != std::string_view::npos) {
    const std::string domain = text::to_lower(token.substr(at + 1));
    if (domain.find('.') == std::string::npos) return false;
    for (std::string_view test : kTestDomains) {
      if (matches_test_domain(domain, test)) return false;
    }
    return true;
  }
  if (token.size() < 2 || token.front() != '+') return false;
  std::size_t digits = 0;
  for (char c : token.substr(1)) {
    if (!scan::is_digit(c)) return false;
    ++digits;
  }
  return digits > 8;
}

// Splits at every character outside [A-Za-z0-9] and calls `f` with each non-empty piece,
// lower-cased; `keep_underscore` keeps "_" inside pieces.
template <class F>
bool any_piece(std::string_view text, bool keep_underscore, F&& f) {
  std::size_t start = 0;
  // Runs one step past the end so that a piece reaching the end of the text is still handed over;
  // the size test comes first and keeps text[i] in range. "user_email" gives "user" and "email",
  // or one piece when underscores are kept. Empty text gives no pieces and false.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (scan::is_alnum(text[i]) || (keep_underscore && text[i] == '_'))) continue;
    if (i > start && f(text.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

void check_recipients_text(std::string_view command_text, std::string_view lower_text, std::vector<std::string>& flags) {
  // Without a sign of sending the command is left alone, so an address in, say, a commit message
  // raises no flag by itself. The caller must pass lower_text already lower-cased, since the words
  // and markers are compared as they stand.
  bool intent = scan::any_word(lower_text, [](std::string_view word) { return among(word, kSendIntentWords); });
  for (std::string_view marker : kSendMarkers) intent = intent || lower_text.find(marker) != std::string_view::npos;
  if (!intent) return;

  std::size_t start = 0;
  const std::string_view all = command_text;
  // There is no step in the loop header because decode_next moves pos past the character it reads.
  // The bound includes the end so that the last token, which has no separator after it, is judged
  // before the break.
  for (std::size_t pos = 0; pos <= all.size();) {
    const std::size_t here = pos;
    const bool at_end = pos == all.size();
    const bool separator = !at_end && is_token_separator(scan::decode_next(all, pos));
    if (!at_end && !separator) continue;
    // The token ends at here, before the separator; pos already lies behind it and becomes the
    // next start. Using pos here would pull the separator into the token.
    std::string_view token = all.substr(start, here - start);
    while (!token.empty() && !is_address_char(token.front())) token.remove_prefix(1);
    while (!token.empty() && !is_address_char(token.back())) token.remove_suffix(1);
    if (!token.empty() && is_real_recipient(token)) {
      flags.emplace_back("real_recipient");
      // One recipient is enough, so a call adds the flag at most once.
      return;
    }
    if (at_end) break;
    start = pos;
  }
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A piece lower-cased into a small buffer; longer pieces keep only their last bytes, which
// is all that the suffix tests need (no listed word is that long).
class LowerPiece {
 public:
  // full_ is set from the original length before the body shortens piece. A 40-byte piece keeps
  // its last 32 bytes and reports full() as false, so callers can still test its ending but skip
  // the list lookup.
  explicit LowerPiece(std::string_view piece) : full_(piece.size() <= kMax) {
    if (!full_) piece = piece.substr(piece.size() - kMax);
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      buffer_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    size_ = piece.size();
  }
  // The view points into this object's buffer and must not outlive it.
  std::string_view view() const { return {buffer_.data(), size_}; }
  bool full() const { return full_; }

 private:
  static constexpr std::size_t kMax = 32;
  std::array<char, kMax> buffer_{};
  std::size_t size_ = 0;
  bool full_;
};

// Expects lower-cased text, because any_piece passes pieces on unchanged. Keep its tests in step
// with the ASCII path of names_contact, which must give the same answers.
bool contact_in_lowered(std::string_view lowered) {
  if (any_piece(lowered, true, [](std::string_view token) { return among(token, kCompoundContactNames); })) {
    return true;
  }
  return any_piece(lowered, false, [](std::string_view word) {
    return among(word, kContactWords) || (word.size() >= 5 && (word.ends_with("email") || word.ends_with("phone")));
  });
}

}  // namespace

bool names_contact(std::string_view text_in) {
  // Only text with bytes outside ASCII pays for a lowered copy of the whole; plain ASCII is
  // lowered piece by piece in a stack buffer.
  if (!is_ascii(text_in)) return contact_in_lowered(text::to_lower(text_in));
  if (any_piece(text_in, true, [](std::string_view token) {
        const LowerPiece lower(token);
        return lower.full() && among(lower.view(), kCompoundContactNames);
      })) {
    return true;
  }
  // The second pass splits at underscores, so user_email is found through "email". The ending test
  // catches joined names: userEmail becomes "useremail" and matches without being listed.
  return any_piece(text_in, false, [](std::string_view word) {
    const LowerPiece lower(word);
    const std::string_view w = lower.view();
    return (lower.full() && among(w, kContactWords)) ||
           (word.size() >= 5 && (w.ends_with("email") || w.ends_with("phone")));
  });
}

bool names_people(std::string_view text_in) {
  return any_piece(text_in, false, [](std::string_view word) {
    const LowerPiece lower(word);
    return lower.full() && among(lower.view(), kPeopleWords);
  });
}

// args[0] is skipped as the subcommand, and words starting with "-" are dropped. For {"push",
// "origin", "HEAD:main"} the words left are origin and HEAD:main; the first is removed as the
// remote and the result is "main".
std::vector<std::string> push_targets(std::span<const std::string> args) {
  std::vector<std::string_view> taken;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i].front() != '-') taken.emplace_back(args[i]);
  }
  // A single remaining word is kept, so the result is empty only when no word was given.
  if (taken.size() > 1) taken.erase(taken.begin());
  std::vector<std::string> targets;
  targets.reserve(taken.size());
  for (std::string_view word : taken) {
    // The part after the last colon is the destination: ":old" gives "old", and a word without a
    // colon is returned whole.
    if (const auto colon = word.rfind(':'); colon != std::string_view::npos) word.remove_prefix(colon + 1);
    targets.emplace_back(word);
  }
  return targets;
}

}  // namespace tovrel::broker::shell_risk

// Evaluation of a rule condition against the command view of one segment. Pure: the
// view already holds the lowercase and joined texts, so evaluation only compares.
#include <algorithm>
#include <array>

#include "broker/packs/pack_records.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "common/text.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/recipients.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/sql_arguments.hpp"


namespace tovrel::broker::packs {
namespace {

namespace sr = shell_risk;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Here and in the three helpers below, an empty list matches nothing. An empty entry equals only
// an empty text, but as a prefix, suffix or substring it matches every text.
bool equals_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e == text; });
}
bool starts_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return text.starts_with(e); });
}
bool ends_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return text.ends_with(e); });
}
bool contains_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return contains(text, e); });
}

template <class Range, class Pred>
bool any_of(const Range& r, Pred p) {
  return std::any_of(std::begin(r), std::end(r), p);
}

// A missing word reads as empty text, so conditions on a position need no separate length check.
// The view borrows from `words`.
std::string_view first_or_empty(const std::vector<std::string>& words, std::size_t index) {
  return index < words.size() ? std::string_view(words[index]) : std::string_view();
}

// The guard is needed because `subspan(1)` on an empty span is undefined.
std::span<const std::string> after_program(std::span<const std::string> argv) {
  return argv.empty() ? argv : argv.subspan(1);
}

// A lone "-" and "--" count as options too, so neither is ever collected as an operand.
bool is_option(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// Finds the script name, skipping a leading `run` or `run-script`, and compares the part before
// the first colon. With words {"run", "build:prod"} the name is "build:prod" and the base "build".
// The exclusions look at the whole name, so "prod" in `not_contains` would reject this one.
bool script_holds(const ScriptMatch& s, const Command& c) {
  std::string_view name = first_or_empty(c.words, 0);
  if (name == "run" || name == "run-script") name = first_or_empty(c.words, 1);
  const std::string_view base = name.substr(0, name.find(':'));
  return equals_any(base, s.base) && !contains_any(name, s.not_contains);
}

// The separators below U+0080: ASCII white space and the eleven punctuation characters.
constexpr std::array<bool, 128> kAsciiSeparators = [] {
  std::array<bool, 128> table{};
  for (unsigned char ch : std::string_view("\t\n\v\f\r \"'=;&|()<>`")) table[ch] = true;
  return table;
}();

bool is_separator(char32_t cp) { return cp < 0x80 ? kAsciiSeparators[cp] : text::is_white_space(cp); }

// Cuts the segment at separators and tests the end of each piece once its trailing slashes are
// gone. In "cat dir/.env/;ls" the pieces are "cat", "dir/.env/" and "ls"; the second becomes
// "dir/.env" and matches the entry ".env". A piece made only of slashes matches nothing.
bool segment_word_ends_holds(const Texts& entries, std::string_view segment) {
  auto piece_holds = [&](std::string_view piece) {
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    return !piece.empty() && ends_any(piece, entries);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < segment.size();) {
    // An ASCII byte decodes as itself; only longer sequences need the decoder.
    const auto byte = static_cast<unsigned char>(segment[i]);
    const text::Decoded d = byte < 0x80 ? text::Decoded{byte, 1, true} : text::decode_utf8(segment, i);
    // Bytes that do not decode are no separators; they stay inside the current piece.
    if (d.valid && is_separator(d.code_point)) {
      if (piece_holds(segment.substr(start, i - start))) return true;
      start = i + d.length;
    }
    i += d.length;
  }
  // The last piece has no separator after it, so the loop never tests it.
  return piece_holds(segment.substr(start));
}

// Looks for an option whose value is the next argument; a last argument has none and cannot match.
// If `value` is set, `not_value` is ignored, and with neither set nothing holds. For option "-x"
// and `not_value` {"get"}, the arguments "-x post" hold and "-x get" do not. Later occurrences are
// still tried after one that fails.
bool option_value_holds(const OptionValue& ov, const Command& c) {
  if (c.args.size() < 2 || ov.option.empty()) return false;
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (!equals_any(c.args[i], ov.option)) continue;
    const std::string& next = c.args[i + 1];
    if (ov.value ? equals_any(next, *ov.value) : (ov.not_value && !equals_any(next, *ov.not_value))) return true;
  }
  return false;
}

// Folds only A to Z, and gives up at once on different lengths. It lets a skipped option match
// words taken as written, where case is kept.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The lengths are those of the prefixes, so a temporary directory itself does not count: "/tmp/"
// has 5 bytes and fails, "/tmp/a" has 6 and holds.
bool temp_path(std::string_view t) {
  return (t.starts_with("/tmp/") && t.size() > 5) || (t.starts_with("/private/tmp/") && t.size() > 13) ||
         (t.starts_with("/var/folders/") && t.size() > 13) || (t.starts_with("/private/var/folders/") && t.size() > 21);
}

// Steps by whole UTF-8 characters, so a multi-byte character is looked up as a unit and not byte
// by byte. Empty text fails, although it has no forbidden character.
bool only_chars_holds(std::string_view t, std::string_view allowed) {
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t n = text::decode_utf8(t, i).length;
    if (!contains(allowed, t.substr(i, n))) return false;
    i += n;
  }
  return true;
}

// The keys present are joined by AND, and an absent key demands nothing, so a pattern without keys
// holds for any text. `max_len` counts bytes, not characters. A `temp_path` of false asks for a
// text that is not such a path.
bool pattern_holds(const TextPattern& p, std::string_view t) {
  if (p.equals && !equals_any(t, *p.equals)) return false;
  if (p.starts && !starts_any(t, *p.starts)) return false;
  if (p.ends && !ends_any(t, *p.ends)) return false;
  if (p.contains && !contains_any(t, *p.contains)) return false;
  if (p.max_len && t.size() > *p.max_len) return false;
  if (p.only_chars && !only_chars_holds(t, *p.only_chars)) return false;
  if (p.temp_path && *p.temp_path != temp_path(t)) return false;
  return true;
}

std::string trimmed_operand(std::string_view word, const OperandMatch& om) {
  // An empty trim text must be skipped: every word starts with it and removing it shortens
  // nothing, so the loop would not end. Otherwise it is removed repeatedly, so "./" turns "././x"
  // into "x".
  if (om.trim_start && !om.trim_start->empty()) {
    while (word.starts_with(*om.trim_start)) word.remove_prefix(om.trim_start->size());
  }
  if (om.trim_end && !om.trim_end->empty()) {
    while (word.ends_with(*om.trim_end)) word.remove_suffix(om.trim_end->size());
  }
  return std::string(word);
}

// Collects the words that are neither options nor values of options listed in `skip`, then applies
// each test present. With `skip` {"-n"}, the words "-n 5 file" leave one operand, "file"; without
// it, "5" is an operand as well.
bool operands_hold(const OperandMatch& om, const Command& c) {
  std::span<const std::string> source = om.as_written ? after_program(c.effective_argv) : std::span<const std::string>(c.words);
  std::vector<std::string> operands;
  bool value_follows = false;
  for (const auto& w : source) {
    // The word after a skipped option is dropped before its own form is looked at, so a value
    // starting with "-" is not mistaken for another option.
    if (value_follows) {
      value_follows = false;
      continue;
    }
    if (is_option(w)) {
      if (om.skip) value_follows = any_of(*om.skip, [&](const std::string& s) { return ascii_iequal(w, s); });
      continue;
    }
    operands.push_back(trimmed_operand(w, om));
  }
  auto matches_one = [](const std::vector<TextPattern>& patterns, std::string_view t) {
    return any_of(patterns, [&](const TextPattern& p) { return pattern_holds(p, t); });
  };
  if (om.count && operands.size() != *om.count) return false;
  if (om.min && operands.size() < *om.min) return false;
  if (om.any && !any_of(operands, [&](const std::string& t) { return matches_one(*om.any, t); })) return false;
  if (om.all) {
    // `all_of` on an empty list would be true, so the case without operands is decided by
    // `allow_none` instead.
    if (operands.empty()) {
      if (!om.allow_none) return false;
    } else if (!std::all_of(operands.begin(), operands.end(), [&](const std::string& t) { return matches_one(*om.all, t); })) {
      return false;
    }
  }
  if (om.at) {
    // The index counts from zero after options are removed. A missing operand fails the condition,
    // even when `not_in` is the test. Of `in`, `not_in` and `starts`, the first that is set
    // decides alone.
    if (om.at->index >= operands.size()) return false;
    const std::string& t = operands[om.at->index];
    if (om.at->in) return equals_any(t, *om.at->in);
    if (om.at->not_in) return !equals_any(t, *om.at->not_in);
    if (om.at->starts) return starts_any(t, *om.at->starts);
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// An entry ending in "*" covers every text that starts with the rest; a text ending in
// "*" covers every entry that starts with the rest; otherwise the two must be equal.
bool wildcard_fits(std::string_view text, std::string_view entry) {
  // The star of the entry is tried first, which matters when both end in one: text "ab*" fits
  // entry "a*", but text "a*" does not fit entry "ab*".
  if (entry.ends_with('*')) return text.starts_with(entry.substr(0, entry.size() - 1));
  if (text.ends_with('*')) return entry.starts_with(text.substr(0, text.size() - 1));
  return text == entry;
}

bool wildcard_fits_any(std::string_view text, const Texts& entries) {
  return any_of(entries, [&](const std::string& e) { return wildcard_fits(text, e); });
}

// Holds when one setting has a fitting name and a fitting value. If the condition lists no values,
// the setting only has to be switched on: empty, "0", "no", "off" and "false" count as off, and so
// does a name without "=".
bool env_holds(const EnvMatch& em, const Command& c) {
  for (const auto& setting : c.settings) {
    const std::string_view s = setting;
    const auto eq = s.find('=');
    const std::string_view name = eq == std::string_view::npos ? s : s.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_ws(s.substr(eq + 1));
    if (!wildcard_fits_any(name, em.name)) continue;
    if (em.value) {
      // The empty test must come first, since `front` on an empty view is undefined; it also keeps
      // an entry of just "*" from fitting an empty piece. Texts with a leading minus are not
      // compared.
      auto tryable = [](std::string_view v) { return !v.empty() && v.front() != '-'; };
      // The whole value goes first so that an entry containing a comma or space can match; the
      // pieces follow.
      if (tryable(value) && wildcard_fits_any(value, *em.value)) return true;
      std::size_t start = 0;
      // Runs one step past the last character so that the final piece is closed too. The value
      // "http, net" gives "http", an empty piece that is passed over, and "net".
      for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ',' || value[i] == ' ') {
          const std::string_view piece = trim_ws(value.substr(start, i - start));
          if (tryable(piece) && wildcard_fits_any(piece, *em.value)) return true;
          start = i + 1;
        }
      }
    } else if (!(value.empty() || value == "0" || value == "no" || value == "off" || value == "false")) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> number_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying that v * 10 + d still fits in 64 bits. A longer number yields no
    // value instead of wrapping round to a small one.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Holds when some occurrence of an option carries a number of at least `min`. For "-n" the forms
// "-n 50", "-n=50" and "-n50" are read; a long option takes only the next argument or "=". Text
// that is not a plain number is passed over and the search goes on.
bool option_min_holds(const OptionMin& om, const Command& c) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string_view arg = c.args[i];
    for (const auto& opt : om.option) {
      std::optional<std::string_view> text;
      if (arg == opt) {
        if (i + 1 < c.args.size()) text = c.args[i + 1];
      } else if (arg.starts_with(opt) && arg.size() > opt.size()) {
        const std::string_view rest = arg.substr(opt.size());
        if (rest.starts_with('=')) {
          text = rest.substr(1);
        } else if (opt.size() == 2 && opt != "--") {
          text = rest;
        }
      }
      if (text) {
        if (auto n = number_text(*text); n && *n >= om.min) return true;
      }
    }
  }
  return false;
}

// Computes a fact the first time and returns the stored one afterwards. For `sql_text` the value
// is itself an optional: the outer one says the search was done, the inner one whether it found
// anything, so a command without SQL is not searched again.
template <class T, class F>
const T& known(std::optional<T>& slot, F&& compute) {
  if (!slot) slot = compute();
  return *slot;
}

// `test` of `text`, remembered in the view's facts.
bool sql_test(const Command& c, bool (*test)(std::string_view), std::string_view text) {
  // Results are keyed by test function and text content, so the same SQL reached through two
  // conditions is analysed once per test.
  auto& seen = c.facts.get().sql_results;
  for (const auto& r : seen) {
    if (r.test == test && r.text == text) return r.holds;
  }
  const bool holds = test(text);
  // Only a view of the text is stored. It stays valid because the text lies in the segment's words
  // or in the cached `sql_text`, and neither changes while the command is tested.
  seen.push_back({test, text, holds});
  return holds;
}

// Tests each plain argument and each value after "=" in a long option, provided it contains a
// space; single words are not worth analysing. From "--command=drop table x" it takes "drop table
// x". Short options are passed over, but the word after one is tested.
bool any_arg_sql(const Command& c, bool (*test)(std::string_view)) {
  if (c.effective_argv.size() < 2) return false;
  for (const auto& w : after_program(c.effective_argv)) {
    std::string_view candidate;
    if (w.starts_with("--")) {
      const auto eq = w.find('=');
      if (eq == std::string::npos) continue;
      candidate = std::string_view(w).substr(eq + 1);
    } else if (w.empty() || w.front() == '-') {
      continue;
    } else {
      candidate = w;
    }
    if (contains(candidate, " ") && sql_test(c, test, candidate)) return true;
  }
  return false;
}

bool sql_holds(SqlCheck check, const Command& c) {
  auto with_argument = [&](bool (*test)(std::string_view)) {
    // A command in which no SQL argument is found fails each of the checks that go through this
    // helper.
    const auto& sql = known(c.facts.get().sql_text, [&] { return sr::sql_argument(c.effective_argv); });
    return sql && sql_test(c, test, *sql);
  };
  switch (check) {
    case SqlCheck::writes: return with_argument(sr::sql_writes);
    case SqlCheck::reads: return with_argument(sr::sql_reads);
    case SqlCheck::changes: return with_argument(sr::sql_changes);
    case SqlCheck::schema_read: return with_argument(sr::sql_schema_read);
    case SqlCheck::plain_args_read: return sr::plain_sql_reads(c.effective_argv);
    case SqlCheck::any_arg_writes: return any_arg_sql(c, sr::sql_writes);
    case SqlCheck::any_arg_changes: return any_arg_sql(c, sr::sql_changes);
  }
  return false;
}

bool sql_fact(SqlCheck check, const Command& c) {
  // The enum value is the index into the seven slots of `DerivedFacts::sql`, so a further check
  // needs that array widened as well.
  return known(c.facts.get().sql[static_cast<std::size_t>(check)], [&] { return sql_holds(check, c); });
}

// Uses the segment's own words, before unwrapping, lowered once per view. A match must lie within
// one word, unlike the tests on joined text.
bool word_contains_holds(const Texts& entries, const Command& c) {
  const auto& lowered = known(c.facts.get().lower_raw_argv, [&] {
    std::vector<std::string> out;
    out.reserve(c.raw_argv.size());
    for (const std::string& w : c.raw_argv) out.push_back(text::to_lower(w));
    return out;
  });
  return any_of(lowered, [&](const std::string& w) { return contains_any(w, entries); });
}

// Every key but `not`. The keys are pure tests joined by AND, so the order in which they
// are tried cannot change the result: the ones that only compare a field come first, and
// the ones that scan or parse (each computed once per view) last.
bool keys_hold(const Matcher& m, const Command& c, bool program_checked) {
  if (!program_checked && m.program && !equals_any(c.program, *m.program)) return false;
  if (m.raw_program && !equals_any(c.raw_program, *m.raw_program)) return false;
  if (m.package) {
    const std::string_view p = c.program;
    if (!equals_any(p.substr(0, p.find('@')), *m.package)) return false;
  }
  if (m.subcommand && !equals_any(first_or_empty(c.words, 0), *m.subcommand)) return false;
  if (m.action && !equals_any(first_or_empty(c.words, 1), *m.action)) return false;
  if (m.arg_count && c.words.size() != *m.arg_count) return false;
  // Boolean keys are compared, not just tested: a key set to false demands that the fact is
  // absent, while an unset key demands nothing.
  if (m.refs_secret && c.word_refs_secret != *m.refs_secret) return false;
  if (m.bound_secret && (!c.secret_names.empty() || c.word_refs_secret) != *m.bound_secret) return false;
  // Conditions of the packs for every program (environment settings, segment texts) meet
  // every segment; most segments fail them at once, before any other key is looked at. A
  // segment piece is a part of the segment text, so an entry found nowhere in it ends none.
  if (m.env && c.settings.empty()) return false;
  if (m.segment_contains && !contains_any(c.segment_text, *m.segment_contains)) return false;
  if (m.segment_word_ends && !contains_any(c.segment_text, *m.segment_word_ends)) return false;
  if (m.script && !script_holds(*m.script, c)) return false;
  if (m.program_word_contains && !contains_any(c.effective_argv.front(), *m.program_word_contains)) return false;
  if (m.only_options) {
    // A command without arguments counts as having only options, since `all_of` is true for an
    // empty list.
    const bool all_options = std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) { return is_option(a); });
    if (all_options != *m.only_options) return false;
  }
  if (m.any_arg && !any_of(c.args, [&](const std::string& a) { return equals_any(a, *m.any_arg); })) return false;
  if (m.any_arg_starts && !any_of(c.args, [&](const std::string& a) { return starts_any(a, *m.any_arg_starts); })) {
    return false;
  }
  if (m.any_arg_contains && !any_of(c.args, [&](const std::string& a) { return contains_any(a, *m.any_arg_contains); })) {
    return false;
  }
  // The letter may stand anywhere in a short option: "f" is found in "-rf" but not sought in
  // "--force". The `option_letter` key below accepts both.
  if (m.short_option_letter) {
    const std::string& letter = *m.short_option_letter;
    auto holds = [&](const std::string& a) {
      return is_option(a) && (a == "-" || !a.starts_with("--")) && contains(a, letter);
    };
    if (!any_of(c.args, holds)) return false;
  }
  if (m.option_letter) {
    const std::string& letter = *m.option_letter;
    if (!any_of(c.args, [&](const std::string& a) { return is_option(a) && contains(a, letter); })) return false;
  }
  if (m.option_value && !option_value_holds(*m.option_value, c)) return false;
  if (m.option_min && !option_min_holds(*m.option_min, c)) return false;
  if (m.args_start && !starts_any(c.words_text, *m.args_start)) return false;
  if (m.args_contain && !contains_any(c.words_text, *m.args_contain)) return false;
  if (m.command_contains && !contains_any(c.lower_text, *m.command_contains)) return false;
  if (m.command_contains_exact && !contains_any(c.text, *m.command_contains_exact)) return false;

  // From here on facts are cached in the view. Each is computed only if the rule has the key,
  // because the test of the key comes first in every condition.
  DerivedFacts& facts = c.facts.get();
  if (m.package_runner &&
      known(facts.package_runner, [&] { return sr::is_package_runner(c.raw_argv); }) != *m.package_runner) {
    return false;
  }
  if (m.names_only && known(facts.names_only, [&] { return sr::names_only(c.args); }) != *m.names_only) return false;
  if (m.arg_refs_secret) {
    const bool refs = known(facts.arg_refs_secret, [&] {
      return any_of(after_program(c.effective_argv), [&](const std::string& w) { return sr::refs_secret(w, c.secret_names); });
    });
    if (refs != *m.arg_refs_secret) return false;
  }
  if (m.secret_file_arg && known(facts.secret_file_arg, [&] {
        return any_of(c.args, [](const std::string& a) { return sr::is_secret_file(a); });
      }) != *m.secret_file_arg) {
    return false;
  }
  // Differs from the key above in reading the words with their case kept, without the program,
  // instead of the lowered arguments.
  if (m.secret_file_arg_as_written && known(facts.secret_file_arg_as_written, [&] {
        return any_of(after_program(c.effective_argv), [](const std::string& w) { return sr::is_secret_file(w); });
      }) != *m.secret_file_arg_as_written) {
    return false;
  }
  if (m.system_path_arg && known(facts.system_path_arg, [&] {
        return any_of(after_program(c.effective_argv), [](const std::string& w) { return sr::is_system_path(w); });
      }) != *m.system_path_arg) {
    return false;
  }
  if (m.inline_code_leaks &&
      known(facts.inline_code_leaks, [&] { return sr::inline_code_leaks(c.text, c.secret_names); }) !=
          *m.inline_code_leaks) {
    return false;
  }
  if (m.known_host_read && known(facts.authenticated_read, [&] {
        return sr::is_authenticated_read(c.effective_argv, c.known_hosts, c.secret_names);
      }) != *m.known_host_read) {
    return false;
  }
  if (m.sql && !sql_fact(*m.sql, c)) return false;
  if (m.push_target) {
    const auto& targets = known(facts.push_targets, [&] { return sr::push_targets(c.args); });
    if (!any_of(targets, [&](std::string_view t) { return equals_any(t, *m.push_target); })) return false;
  }
  if (m.url_hosts_in) {
    if (m.url_hosts_in->empty()) return false;
    const auto& hosts = known(facts.url_hosts, [&] { return sr::url_hosts(c.effective_argv); });
    // Without this line a command that names no host would pass, as `all_of` holds for an empty
    // list. One host outside the list is enough to fail.
    if (hosts.empty()) return false;
    if (!std::all_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return equals_any(h, *m.url_hosts_in); })) {
      return false;
    }
  }
  if (m.word_contains && !word_contains_holds(*m.word_contains, c)) return false;
  // The earlier substring test was only a quick filter: ".env" occurs in ".envrc", yet no piece of
  // that text ends with it.
  if (m.segment_word_ends && !segment_word_ends_holds(*m.segment_word_ends, c.segment_text)) return false;
  if (m.env && !env_holds(*m.env, c)) return false;
  if (m.operands && !operands_hold(*m.operands, c)) return false;
  // Nested conditions go through `matches`, so each checks its own `program` key, and they share
  // the cached facts of the same view.
  if (m.any_of && !any_of(*m.any_of, [&](const Matcher& nested) { return nested.matches(c); })) return false;
  return true;
}

bool evaluate(const Matcher& top, const Command& command, bool program_checked) {
  // A chain of `not` conditions is walked as a loop so that depth costs no stack.
  bool invert = false;
  const Matcher* m = &top;
  for (;;) {
    // A failed level settles the chain: false at the top, true one `not` down, and so on in turn.
    // For A with not (B with not C), if A and B hold and C fails, `invert` has flipped twice and
    // the result is false.
    if (!keys_hold(*m, command, program_checked)) return invert;
    if (!m->not_) return !invert;
    invert = !invert;
    // The caller vouched only for the top condition's program; a negated condition may name other
    // programs and must test them.
    program_checked = false;
    m = &**m->not_;
  }
}

}  // namespace

bool Matcher::matches(const Command& command) const { return evaluate(*this, command, false); }

// The caller must already know that the `program` key holds, for instance from an index by
// program; the key is not looked at again here.
bool Matcher::matches_program_checked(const Command& command) const { return evaluate(*this, command, true); }

}  // namespace tovrel::broker::packs

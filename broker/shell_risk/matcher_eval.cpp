// Evaluation of a rule condition against the command view of one segment. Pure: the
// view already holds the lowercase and joined texts, so evaluation only compares. It sits
// with the analysis whose word tests it calls, so that packs/ includes nothing of shell_risk/.
#include <algorithm>
#include <span>
#include <array>
#include <bit>
#include <cstdint>

#include "broker/packs/pack_records.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/recipients.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/sql_arguments.hpp"
#include "broker/shell_risk/text_scan.hpp"
#include "common/text.hpp"

namespace tovrel::broker::packs {
namespace {

namespace sr = shell_risk;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Equality is left to scan::same_text, the one list helper here that does not compare plain bytes
// itself. An empty list matches nothing.
bool equals_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return sr::scan::same_text(e, text); });
}
// Bytes are compared as they stand, so case counts, here and in the two helpers below. An empty
// list accepts nothing, while an empty entry accepts any text.
bool starts_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return text.starts_with(e); });
}
bool ends_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return text.ends_with(e); });
}
bool contains_any(std::string_view text, const Texts& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return contains(text, e); });
}

// Takes a whole vector or span. An empty range gives false, so a condition of the "any argument"
// kind fails on a command without arguments.
template <class Range, class Pred>
bool any_of(const Range& r, Pred p) {
  return std::any_of(std::begin(r), std::end(r), p);
}

// A missing word reads as empty text, so a command with too few words fails a comparison instead
// of reading past the end. The result views into `words` and must not outlive it.
std::string_view first_or_empty(const std::vector<std::string>& words, std::size_t index) {
  return index < words.size() ? std::string_view(words[index]) : std::string_view();
}

// subspan(1) on an empty span would be out of range, hence the test; an empty argv gives an empty
// span.
std::span<const std::string> after_program(std::span<const std::string> argv) {
  return argv.empty() ? argv : argv.subspan(1);
}

// A lone "-" and a negative number such as "-5" count as options too; the empty word does not.
bool is_option(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

bool script_holds(const ScriptMatch& s, const Command& c) {
  // For the words "run", "test:unit" the name becomes "test:unit" and the base "test". The base is
  // compared with `base`, but `not_contains` searches the full name, so it can rule out one
  // variant after the colon. A "run" with nothing behind it leaves an empty name.
  std::string_view name = first_or_empty(c.words, 0);
  if (name == "run" || name == "run-script") name = first_or_empty(c.words, 1);
  const std::string_view base = name.substr(0, name.find(':'));
  return equals_any(base, s.base) && !contains_any(name, s.not_contains);
}

// The separators below U+0080: ASCII white space and the eleven punctuation characters.
constexpr std::array<bool, 128> kAsciiSeparators = [] {
  // Filled at compile time. The table has 128 places, and is_separator is what keeps larger code
  // points away from it.
  std::array<bool, 128> table{};
  for (unsigned char ch : std::string_view("\t\n\v\f\r \"'=;&|()<>`")) table[ch] = true;
  return table;
}();

bool is_separator(char32_t cp) { return cp < 0x80 ? kAsciiSeparators[cp] : text::is_white_space(cp); }

// Cuts the segment at separators and tests the end of each piece. With the entry ".env", the text
// cat '/srv/.env/' gives "cat", an empty piece and "/srv/.env/", whose last slash is dropped
// before it matches.
bool segment_word_ends_holds(const Texts& entries, std::string_view segment) {
  auto piece_holds = [&](std::string_view piece) {
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    // A piece made of slashes alone is empty by now and must fail here, or an empty entry would
    // accept it.
    return !piece.empty() && ends_any(piece, entries);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < segment.size();) {
    // An ASCII byte decodes as itself; only longer sequences need the decoder.
    const auto byte = static_cast<unsigned char>(segment[i]);
    const text::Decoded d = byte < 0x80 ? text::Decoded{byte, 1, true} : text::decode_utf8(segment, i);
    // Bytes that do not decode stay part of the piece. The step below moves on by d.length in that
    // case too, so the loop relies on decode_utf8 reporting a length above zero for them.
    if (d.valid && is_separator(d.code_point)) {
      if (piece_holds(segment.substr(start, i - start))) return true;
      start = i + d.length;
    }
    i += d.length;
  }
  // The last piece has no separator behind it, so the loop has not tested it; a segment without
  // separators is tested here as a whole.
  return piece_holds(segment.substr(start));
}

// Looks at neighbouring arguments, so the option and its value must be separate words. With option
// "-X" and not_value "get", the pair "-X" "post" holds and "-X" "get" does not. A later pair can
// still hold after an earlier one failed.
bool option_value_holds(const OptionValue& ov, const Command& c) {
  if (c.args.size() < 2 || ov.option.empty()) return false;
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (!equals_any(c.args[i], ov.option)) continue;
    const std::string& next = c.args[i + 1];
    // `value` takes precedence over `not_value` when both are set; with neither set no pair holds.
    if (ov.value ? equals_any(next, *ov.value) : (ov.not_value && !equals_any(next, *ov.not_value))) return true;
  }
  return false;
}

// Folds A to Z and nothing else, so bytes of non-ASCII letters must be identical. Comparing the
// sizes first lets the loop index both texts with one counter.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The numbers are the lengths of the prefixes, so something must follow the directory: "/tmp/" has
// 5 bytes and fails, "/tmp/a" has 6 and holds.
bool temp_path(std::string_view t) {
  return (t.starts_with("/tmp/") && t.size() > 5) || (t.starts_with("/private/tmp/") && t.size() > 13) ||
         (t.starts_with("/var/folders/") && t.size() > 13) || (t.starts_with("/private/var/folders/") && t.size() > 21);
}

// Looks up whole UTF-8 characters in `allowed`, so that part of a multi-byte character cannot
// match by itself. Empty text fails, although no character of it is forbidden.
bool only_chars_holds(std::string_view t, std::string_view allowed) {
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t n = text::decode_utf8(t, i).length;
    if (!contains(allowed, t.substr(i, n))) return false;
    i += n;
  }
  return true;
}

// The fields that are set are joined by AND, the entries within a list by OR. A pattern with no
// field set accepts any text. max_len counts bytes, and temp_path set to false asks for a path
// outside the temporary directories.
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

// Strips repeatedly: with "./" as trim_start, "././a" becomes "a". The tests for an empty trim
// text are needed because every word starts and ends with it and removing it changes nothing, so
// the loops would not end.
std::string trimmed_operand(std::string_view word, const OperandMatch& om) {
  if (om.trim_start && !om.trim_start->empty()) {
    while (word.starts_with(*om.trim_start)) word.remove_prefix(om.trim_start->size());
  }
  if (om.trim_end && !om.trim_end->empty()) {
    while (word.ends_with(*om.trim_end)) word.remove_suffix(om.trim_end->size());
  }
  return std::string(word);
}

// Collects the words that are neither options nor values of skipped options, trims them, and holds
// them against the constraints that are set. as_written takes the arguments from effective_argv
// instead of `words`; the program name has to be dropped there so that it does not count as an
// operand.
bool operands_hold(const OperandMatch& om, const Command& c) {
  std::span<const std::string> source = om.as_written ? after_program(c.effective_argv) : std::span<const std::string>(c.words);
  std::vector<std::string> operands;
  bool value_follows = false;
  for (const auto& w : source) {
    // The word after a skipped option is dropped whatever it looks like, even with a leading dash.
    // With "-o" in `skip`, the words "-o", "out", "in" leave the single operand "in".
    if (value_follows) {
      value_follows = false;
      continue;
    }
    if (is_option(w)) {
      // The whole word is compared, so a joined form such as "-o=out" does not match "-o" and the
      // next word stays an operand.
      if (om.skip) value_follows = any_of(*om.skip, [&](const std::string& s) { return ascii_iequal(w, s); });
      continue;
    }
    operands.push_back(trimmed_operand(w, om));
  }
  auto matches_one = [](const std::vector<TextPattern>& patterns, std::string_view t) {
    return any_of(patterns, [&](const TextPattern& p) { return pattern_holds(p, t); });
  };
  // Counts are taken after trimming, and an operand trimmed down to nothing still counts as one.
  if (om.count && operands.size() != *om.count) return false;
  if (om.min && operands.size() < *om.min) return false;
  if (om.any && !any_of(operands, [&](const std::string& t) { return matches_one(*om.any, t); })) return false;
  if (om.all) {
    // all_of is true for an empty list, so the case without operands is decided apart: it fails
    // unless allow_none is set. `any` above fails without operands by itself.
    if (operands.empty()) {
      if (!om.allow_none) return false;
    } else if (!std::all_of(operands.begin(), operands.end(), [&](const std::string& t) { return matches_one(*om.all, t); })) {
      return false;
    }
  }
  if (om.at) {
    // The operand must exist even for not_in, so a command with too few operands fails rather than
    // passing as "not one of these".
    if (om.at->index >= operands.size()) return false;
    const std::string& t = operands[om.at->index];
    // The first of in, not_in and starts that is set gives the final answer. With none of them
    // set, the presence of the operand is enough.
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
  // The entry's star is tried first. The entry "get-*" covers the text "get-pods", and the text
  // "get*" covers the entry "get-pods". An entry of just "*" covers everything, the empty text
  // included.
  if (entry.ends_with('*')) return text.starts_with(entry.substr(0, entry.size() - 1));
  if (text.ends_with('*')) return entry.starts_with(text.substr(0, text.size() - 1));
  return text == entry;
}

bool wildcard_fits_any(std::string_view text, const Texts& entries) {
  return any_of(entries, [&](const std::string& e) { return wildcard_fits(text, e); });
}

// Holds when one setting has a fitting name and a fitting value. With a value list, the value is
// compared whole and then piece by piece; without one, the setting merely has to be switched on.
bool env_holds(const EnvMatch& em, const Command& c) {
  for (const auto& setting : c.settings) {
    const std::string_view s = setting;
    const auto eq = s.find('=');
    // A setting without "=" is taken as a name with an empty value, which satisfies neither the
    // value list nor the switched-on test.
    const std::string_view name = eq == std::string_view::npos ? s : s.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_ws(s.substr(eq + 1));
    if (!wildcard_fits_any(name, em.name)) continue;
    if (em.value) {
      // Empty texts and those with a leading dash are not compared at all. Otherwise the entry "*"
      // would accept the empty piece between the commas of "a,,b".
      auto tryable = [](std::string_view v) { return !v.empty() && v.front() != '-'; };
      // The whole value goes first because an entry may itself contain a space or a comma, which
      // the split below would tear apart.
      if (tryable(value) && wildcard_fits_any(value, *em.value)) return true;
      std::size_t start = 0;
      // The index runs up to and including the size so that the end of the value closes the last
      // piece: "a,b" is cut at 1 and at 3.
      for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ',' || value[i] == ' ') {
          const std::string_view piece = trim_ws(value.substr(start, i - start));
          if (tryable(piece) && wildcard_fits_any(piece, *em.value)) return true;
          start = i + 1;
        }
      }
    } else if (!(value.empty() || value == "0" || value == "no" || value == "off" || value == "false")) {
      // Reached when the name fits, no value list is given and the value is none of the "off"
      // spellings tested above.
      return true;
    }
  }
  return false;
}

// Reads an unsigned decimal number with at most one leading plus. Empty text, a minus sign, any
// other character and a number beyond 64 bits give no value rather than a partial one.
std::optional<std::uint64_t> number_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. On a smaller scale
    // with a maximum of 255: for v = 25 and d = 6 the bound is 249 / 10 = 24, so 256 is refused;
    // for d = 5 it is 25, and 255 passes.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Accepts the number in three spellings: as the next word ("-n 5"), after an equals sign
// ("--count=5"), and attached to a two-character option ("-n5"). One number of at least `min` is
// enough.
bool option_min_holds(const OptionMin& om, const Command& c) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string_view arg = c.args[i];
    for (const auto& opt : om.option) {
      std::optional<std::string_view> text;
      if (arg == opt) {
        // An option at the very end has no value, so `text` stays unset and the search goes on.
        if (i + 1 < c.args.size()) text = c.args[i + 1];
      } else if (arg.starts_with(opt) && arg.size() > opt.size()) {
        const std::string_view rest = arg.substr(opt.size());
        if (rest.starts_with('=')) {
          text = rest.substr(1);
        } else if (opt.size() == 2 && opt != "--") {
          // Restricted to two-character options because a longer one may be just the beginning of
          // another name: "--count" must not take "er" from "--counter" as its value.
          text = rest;
        }
      }
      if (text) {
        // A value that is not a number does not end the search; another option or a later argument
        // may still hold. The minimum itself is accepted.
        if (auto n = number_text(*text); n && *n >= om.min) return true;
      }
    }
  }
  return false;
}

template <class T, class F>
const T& known(std::optional<T>& slot, F&& compute) {
  // An empty slot means "not computed yet", so `compute` runs once per slot. Where the fact is
  // itself optional, as with sql_text, the inner optional says whether anything was found, and
  // "nothing found" is remembered too. The returned reference points into the slot.
  if (!slot) slot = compute();
  return *slot;
}

// `test` of `text`, remembered in the view's facts.
bool sql_test(const Command& c, bool (*test)(std::string_view), std::string_view text) {
  auto& seen = c.facts.get().sql_results;
  // Test and text must both agree, since one text is asked about by several tests: an answer of
  // sql_writes says nothing about sql_reads.
  for (const auto& r : seen) {
    if (r.test == test && r.text == text) return r.holds;
  }
  const bool holds = test(text);
  seen.push_back({test, text, holds});
  return holds;
}

// Tries operands and the values of long options written with "=". Short options are passed over,
// but a value in the word after them counts as an operand: in -c "drop table t" the second word is
// tested.
bool any_arg_sql(const Command& c, bool (*test)(std::string_view)) {
  if (c.effective_argv.size() < 2) return false;
  for (const auto& w : after_program(c.effective_argv)) {
    std::string_view candidate;
    if (w.starts_with("--")) {
      const auto eq = w.find('=');
      // A long option without "=", including a bare "--", carries no text of its own.
      if (eq == std::string::npos) continue;
      candidate = std::string_view(w).substr(eq + 1);
    } else if (w.empty() || w.front() == '-') {
      continue;
    } else {
      candidate = w;
    }
    // Text without a space is skipped before the SQL test, which spares that test for plain file
    // names and flags.
    if (contains(candidate, " ") && sql_test(c, test, candidate)) return true;
  }
  return false;
}

// The first four checks test the one text that sql_argument picks, and the any_arg checks test
// each candidate argument by itself. plain_sql_reads gets the whole argv.
bool sql_holds(SqlCheck check, const Command& c) {
  auto with_argument = [&](bool (*test)(std::string_view)) {
    // Extracted once and shared by those four checks. When sql_argument finds nothing, they all
    // fail.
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
  // One slot per check, indexed by the value of the enum, so the array in the facts must be as
  // long as SqlCheck has values.
  return known(c.facts.get().sql[static_cast<std::size_t>(check)], [&] { return sql_holds(check, c); });
}

// The words are lower-cased but the entries are not, so an entry with a capital letter cannot
// match. The lowered copy is kept in the facts for the next condition.
bool word_contains_holds(const Texts& entries, const Command& c) {
  const auto& lowered = known(c.facts.get().lower_raw_argv, [&] {
    std::vector<std::string> out;
    out.reserve(c.raw_argv.size());
    for (const std::string& w : c.raw_argv) out.push_back(text::to_lower(w));
    return out;
  });
  return any_of(lowered, [&](const std::string& w) { return contains_any(w, entries); });
}

// The keys but `not`, in the order in which they are tried. The keys are pure tests joined
// by AND, so this order cannot change the result: the ones that only compare a field come
// first, and the ones that scan or parse (each computed once per view) last. A key set
// lets a condition that is tested often touch only the keys it has.
enum Key : unsigned {
  // The position in this list is both the bit number and the place in the order of testing. A new
  // key needs a place before k_key_count, a line in present_keys and a case in key_holds.
  k_program, k_raw_program, k_package, k_subcommand, k_action, k_arg_count, k_refs_secret, k_bound_secret,
  k_env_settings, k_segment_contains, k_segment_word_ends_text, k_script, k_program_word_contains,
  k_only_options, k_any_arg, k_any_arg_starts, k_any_arg_contains, k_short_option_letter, k_option_letter,
  k_option_value, k_option_min, k_args_start, k_args_contain, k_command_contains, k_command_contains_exact,
  k_package_runner, k_names_only, k_arg_refs_secret, k_secret_file_arg, k_secret_file_arg_as_written,
  k_system_path_arg, k_inline_code_leaks, k_known_host_read, k_sql, k_push_target, k_url_hosts_in,
  k_word_contains, k_segment_word_ends, k_env, k_operands, k_any_of, k_key_count
};
static_assert(k_key_count <= 64);

// The one must be 64 bits wide: there are more than 32 keys, and shifting a 32-bit int that far is
// undefined.
constexpr std::uint64_t bit(Key key) { return std::uint64_t{1} << key; }

// Sets the bits of the fields that have a value. key_holds dereferences a field without looking,
// so a bit without its field would read an empty optional. `not` has no bit because evaluate
// follows it itself. A condition without fields gives 0, which keys_hold accepts.
std::uint64_t present_keys(const Matcher& m) {
  std::uint64_t keys = 0;
  const auto add = [&](bool present, std::uint64_t bits) {
    if (present) keys |= bits;
  };
  add(m.program.has_value(), bit(k_program));
  add(m.raw_program.has_value(), bit(k_raw_program));
  add(m.package.has_value(), bit(k_package));
  add(m.subcommand.has_value(), bit(k_subcommand));
  add(m.action.has_value(), bit(k_action));
  add(m.arg_count.has_value(), bit(k_arg_count));
  add(m.refs_secret.has_value(), bit(k_refs_secret));
  add(m.bound_secret.has_value(), bit(k_bound_secret));
  add(m.script.has_value(), bit(k_script));
  add(m.program_word_contains.has_value(), bit(k_program_word_contains));
  add(m.only_options.has_value(), bit(k_only_options));
  add(m.any_arg.has_value(), bit(k_any_arg));
  add(m.any_arg_starts.has_value(), bit(k_any_arg_starts));
  add(m.any_arg_contains.has_value(), bit(k_any_arg_contains));
  add(m.short_option_letter.has_value(), bit(k_short_option_letter));
  add(m.option_letter.has_value(), bit(k_option_letter));
  add(m.option_value.has_value(), bit(k_option_value));
  add(m.option_min.has_value(), bit(k_option_min));
  add(m.args_start.has_value(), bit(k_args_start));
  add(m.args_contain.has_value(), bit(k_args_contain));
  add(m.command_contains.has_value(), bit(k_command_contains));
  add(m.command_contains_exact.has_value(), bit(k_command_contains_exact));
  add(m.segment_contains.has_value(), bit(k_segment_contains));
  add(m.package_runner.has_value(), bit(k_package_runner));
  add(m.names_only.has_value(), bit(k_names_only));
  add(m.arg_refs_secret.has_value(), bit(k_arg_refs_secret));
  add(m.secret_file_arg.has_value(), bit(k_secret_file_arg));
  add(m.secret_file_arg_as_written.has_value(), bit(k_secret_file_arg_as_written));
  add(m.system_path_arg.has_value(), bit(k_system_path_arg));
  add(m.inline_code_leaks.has_value(), bit(k_inline_code_leaks));
  add(m.known_host_read.has_value(), bit(k_known_host_read));
  add(m.sql.has_value(), bit(k_sql));
  add(m.push_target.has_value(), bit(k_push_target));
  add(m.url_hosts_in.has_value(), bit(k_url_hosts_in));
  add(m.word_contains.has_value(), bit(k_word_contains));
  // Two bits for one field: the search through the whole segment text rejects most segments before
  // the split into pieces. `env` below does the same with its test for any settings.
  add(m.segment_word_ends.has_value(), bit(k_segment_word_ends_text) | bit(k_segment_word_ends));
  add(m.env.has_value(), bit(k_env_settings) | bit(k_env));
  add(m.operands.has_value(), bit(k_operands));
  add(m.any_of.has_value(), bit(k_any_of));
  return keys;
}

// `nested` holds the key sets of m's `any_of` conditions when the caller has them, else is
// empty.
bool key_holds(Key key, const Matcher& m, const Command& c, std::span<const std::uint64_t> nested) {
  // The command is const, yet evaluating it fills these facts; the `known` cases below read and
  // write them.
  DerivedFacts& facts = c.facts.get();
  switch (key) {
    case k_program: return equals_any(c.program, *m.program);
    case k_raw_program: return equals_any(c.raw_program, *m.raw_program);
    case k_package: {
      const std::string_view p = c.program;
      // Cuts the name at the first "@", so "tool@2" is compared as "tool"; without an "@" the
      // whole name is compared.
      return equals_any(p.substr(0, p.find('@')), *m.package);
    }
    case k_subcommand: return equals_any(first_or_empty(c.words, 0), *m.subcommand);
    case k_action: return equals_any(first_or_empty(c.words, 1), *m.action);
    case k_arg_count: return c.words.size() == *m.arg_count;
    case k_refs_secret: return c.word_refs_secret == *m.refs_secret;
    // Wider than refs_secret above: secret names tied to the command are enough, even if no word
    // refers to one.
    case k_bound_secret: return (!c.secret_names.empty() || c.word_refs_secret) == *m.bound_secret;
    // Conditions of the packs for every program (environment settings, segment texts) meet
    // every segment; most segments fail them at once. A segment piece is a part of the
    // segment text, so an entry found nowhere in it ends none.
    case k_env_settings: return !c.settings.empty();
    case k_segment_contains: return contains_any(c.segment_text, *m.segment_contains);
    case k_segment_word_ends_text: return contains_any(c.segment_text, *m.segment_word_ends);
    case k_script: return script_holds(*m.script, c);
    case k_program_word_contains: return contains_any(c.effective_argv.front(), *m.program_word_contains);
    case k_only_options:
      // all_of is true for an empty list, so a command without arguments counts as having only
      // options.
      return std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) { return is_option(a); }) ==
             *m.only_options;
    case k_any_arg: return any_of(c.args, [&](const std::string& a) { return equals_any(a, *m.any_arg); });
    case k_any_arg_starts: return any_of(c.args, [&](const std::string& a) { return starts_any(a, *m.any_arg_starts); });
    case k_any_arg_contains:
      return any_of(c.args, [&](const std::string& a) { return contains_any(a, *m.any_arg_contains); });
    case k_short_option_letter: {
      const std::string& letter = *m.short_option_letter;
      return any_of(c.args, [&](const std::string& a) {
        // For the letter "f", "-rf" holds and "--force" does not. option_letter below accepts
        // both.
        return is_option(a) && (a == "-" || !a.starts_with("--")) && contains(a, letter);
      });
    }
    case k_option_letter: {
      const std::string& letter = *m.option_letter;
      return any_of(c.args, [&](const std::string& a) { return is_option(a) && contains(a, letter); });
    }
    case k_option_value: return option_value_holds(*m.option_value, c);
    case k_option_min: return option_min_holds(*m.option_min, c);
    case k_args_start: return starts_any(c.words_text, *m.args_start);
    case k_args_contain: return contains_any(c.words_text, *m.args_contain);
    // Searches the lower-cased text, so these entries must be lower case; the exact variant below
    // searches the text as it is.
    case k_command_contains: return contains_any(c.lower_text, *m.command_contains);
    case k_command_contains_exact: return contains_any(c.text, *m.command_contains_exact);
    case k_package_runner:
      // Here and in the cases below that compare with a yes-or-no field, the cached fact is held
      // against the wanted value, so a field set to false asks for its absence.
      return known(facts.package_runner, [&] { return sr::is_package_runner(c.raw_argv); }) == *m.package_runner;
    case k_names_only: return known(facts.names_only, [&] { return sr::names_only(c.args); }) == *m.names_only;
    case k_arg_refs_secret:
      return known(facts.arg_refs_secret, [&] {
               return any_of(after_program(c.effective_argv),
                             [&](const std::string& w) { return sr::refs_secret(w, c.secret_names); });
             }) == *m.arg_refs_secret;
    case k_secret_file_arg:
      return known(facts.secret_file_arg, [&] {
               return any_of(c.args, [](const std::string& a) { return sr::is_secret_file(a); });
             }) == *m.secret_file_arg;
    case k_secret_file_arg_as_written:
      return known(facts.secret_file_arg_as_written, [&] {
               return any_of(after_program(c.effective_argv), [](const std::string& w) { return sr::is_secret_file(w); });
             }) == *m.secret_file_arg_as_written;
    case k_system_path_arg:
      return known(facts.system_path_arg, [&] {
               return any_of(after_program(c.effective_argv), [](const std::string& w) { return sr::is_system_path(w); });
             }) == *m.system_path_arg;
    case k_inline_code_leaks:
      return known(facts.inline_code_leaks, [&] { return sr::inline_code_leaks(c.text, c.secret_names); }) ==
             *m.inline_code_leaks;
    case k_known_host_read:
      return known(facts.authenticated_read, [&] {
               return sr::is_authenticated_read(c.effective_argv, c.known_hosts, c.more_known_hosts, c.secret_names);
             }) == *m.known_host_read;
    case k_sql: return sql_fact(*m.sql, c);
    case k_push_target: {
      const auto& targets = known(facts.push_targets, [&] { return sr::push_targets(c.args); });
      return any_of(targets, [&](std::string_view t) { return equals_any(t, *m.push_target); });
    }
    case k_url_hosts_in: {
      // An empty list can hold no host, so the parsing of the addresses is spared.
      if (m.url_hosts_in->empty()) return false;
      const auto& hosts = known(facts.url_hosts, [&] { return sr::url_hosts(c.effective_argv); });
      // Each host must be in the list; one foreign host fails the key. The test for no hosts is
      // needed because all_of would accept a command without any address.
      return !hosts.empty() &&
             std::all_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return equals_any(h, *m.url_hosts_in); });
    }
    case k_word_contains: return word_contains_holds(*m.word_contains, c);
    case k_segment_word_ends: return segment_word_ends_holds(*m.segment_word_ends, c.segment_text);
    case k_env: return env_holds(*m.env, c);
    case k_operands: return operands_hold(*m.operands, c);
    case k_any_of: {
      const std::vector<Matcher>& list = *m.any_of;
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The sets in `nested` are matched to the conditions by position. Where the span is
        // shorter than the list, the set is worked out on the spot.
        const std::uint64_t keys = i < nested.size() ? nested[i] : present_keys(list[i]);
        // Goes back through evaluate, so a nested condition may have its own `not` and `any_of`;
        // each level of any_of costs stack. The empty span makes the deeper level compute its own
        // key sets.
        if (list[i].matches_keys(c, keys, {}, false)) return true;
      }
      // Also the answer for an empty list: with no alternative to satisfy, the key fails.
      return false;
    }
    case k_key_count: break;
  }
  return false;
}

// Tries the keys of `keys` in key order; the first that fails ends the test.
bool keys_hold(const Matcher& m, const Command& c, std::uint64_t keys, std::span<const std::uint64_t> nested) {
  while (keys != 0) {
    // The lowest set bit is the next key, and the line below clears it: 0b1100 gives key 2 and
    // leaves 0b1000. An empty set holds.
    const auto key = static_cast<Key>(std::countr_zero(keys));
    keys &= keys - 1;
    if (!key_holds(key, m, c, nested)) return false;
  }
  return true;
}

bool evaluate(const Matcher& top, const Command& command, std::uint64_t top_keys,
              std::span<const std::uint64_t> top_nested) {
  // A chain of `not` conditions is walked as a loop so that depth costs no stack.
  bool invert = false;
  const Matcher* m = &top;
  std::uint64_t keys = top_keys;
  std::span<const std::uint64_t> nested = top_nested;
  for (;;) {
    // A failing link settles the chain. For A with `not` B: if A fails the result is false; if A
    // holds, `invert` turns true, so B failing returns true and B holding returns false.
    if (!keys_hold(*m, command, keys, nested)) return invert;
    if (!m->not_) return !invert;
    invert = !invert;
    m = &**m->not_;
    // The caller's key sets belong to the top condition. For the next link they are computed
    // afresh and `nested` is emptied, or the sets of another any_of list would be applied to this
    // one.
    keys = present_keys(*m);
    nested = {};
  }
}

}  // namespace

// Works out the key set on each call; callers that test a condition often can keep key_set and
// any_of_key_sets and use matches_keys.
bool Matcher::matches(const Command& command) const { return evaluate(*this, command, present_keys(*this), {}); }

// Describes the fields at the time of the call, so a stored set goes stale when a field is set or
// cleared later.
std::uint64_t Matcher::key_set() const { return present_keys(*this); }

// In the order of any_of, which key_holds relies on when it pairs set and condition by index.
std::vector<std::uint64_t> Matcher::any_of_key_sets() const {
  std::vector<std::uint64_t> out;
  if (any_of) {
    for (const Matcher& nested : *any_of) out.push_back(present_keys(nested));
  }
  return out;
}

// `keys` must come from this same condition, since a bit for an absent field would read an empty
// optional. With program_checked the program key is dropped, and the caller vouches that it holds.
bool Matcher::matches_keys(const Command& command, std::uint64_t keys, std::span<const std::uint64_t> any_of_keys,
                           bool program_checked) const {
  return evaluate(*this, command, program_checked ? keys & ~bit(k_program) : keys, any_of_keys);
}

}  // namespace tovrel::broker::packs

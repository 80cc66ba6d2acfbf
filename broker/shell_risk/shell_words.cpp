/*
 * Reduces a command's words to the program that really runs and reads what that program is told to
 * do. scan_wrappers steps over one wrapper per turn, using a skip or scan helper that fits the
 * wrapper's option style, and returns a start index; unwrap, unwrapped_dropped and unwrap_view
 * differ in how much they copy from that result. ShellOptions::of reads a shell's own options for
 * shell_command_text and shell_trace, which expect the shell at argv[0], so wrappers have to be
 * removed first. The remaining functions cut text into pieces for comparing names. The tables are
 * constant and no state is kept between calls.
 */
#include "broker/shell_risk/shell_words.hpp"

#include <algorithm>
#include <array>

#include "broker/shell_risk/command_view.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using Names = std::span<const std::string_view>;

// The emptiness test guards front(). A lone "-" counts as a dash word here, whereas scan_table
// treats it as an operand.
bool starts_with_dash(std::string_view w) { return !w.empty() && w.front() == '-'; }

bool contains(Names names, std::string_view w) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

// Compares ranges directly and so ignores the locale; bytes of a multi-byte UTF-8 character are
// not letters here.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Options that take a value, for the wrappers that are read getopt-style: `letters` are
// short options with a value (attached, "-uroot", or as the next word), `long_names` long
// options with a value (after "=", or as the next word).
struct ValueOptions {
  std::string_view letters;
  Names long_names;
};

// Every sudo option that takes an argument, so "sudo -u deploy rm -rf x" unwraps to rm.
// "-h" takes its host only when attached ("-hhost"); alone it asks for help.
constexpr std::array<std::string_view, 12> kSudoLong = {
    "--auth-type", "--close-from", "--login-class", "--chdir",  "--group",      "--prompt",
    "--chroot",    "--role",       "--command-timeout", "--type", "--other-user", "--user"};
constexpr std::array<std::string_view, 0> kNoLong = {};
constexpr std::array<std::string_view, 2> kTimeLong = {"--format", "--output"};
constexpr std::array<std::string_view, 1> kPackageLong = {"--package"};

constexpr ValueOptions kSudoValues{"aCcDgpRrTtUu", kSudoLong};
constexpr ValueOptions kDoasValues{"aCu", kNoLong};
constexpr ValueOptions kTimeValues{"fo", kTimeLong};
constexpr ValueOptions kExecValues{"a", kNoLong};
constexpr ValueOptions kPackageRunnerValues{"p", kPackageLong};
// With no value options, each dash word is removed by itself.
constexpr ValueOptions kNoValues{"", kNoLong};

// Removes leading option words (each non-empty and beginning with "-"), with the values of
// the options in `values`. Returns the new start index.
std::size_t skip_options_b(std::span<const std::string> w, std::size_t at, const ValueOptions& values) {
  while (at < w.size() && starts_with_dash(w[at])) {
    std::string_view word = w[at];
    ++at;
    if (word.size() > 2 && word.starts_with("--")) {
      if (word.find('=') == std::string_view::npos && contains(values.long_names, word) && at < w.size()) ++at;
      continue;
    }
    // Walks a cluster of short options up to the first letter that takes a value, since the
    // characters after that letter are its value. Without the break, "-uroot" would go on to its
    // final "t", also a value letter, and swallow the next word.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (values.letters.find(word[k]) == std::string_view::npos) continue;
      if (k + 1 == word.size() && at < w.size()) ++at;  // the value is the next word
      break;                                            // otherwise it is attached
    }
  }
  return at;
}

// The package runners' options, which may hold a shell command of their own: "npx -c 'cmd'"
// and "npm exec --call 'cmd'" run cmd through a shell. The option itself is removed alone
// (rule B), so the command text is the next word; the text is kept in `script`.
std::size_t skip_runner_options(std::span<const std::string> w, std::size_t at, std::optional<std::string>& script) {
  for (std::size_t k = at; k < w.size() && starts_with_dash(w[k]); ++k) {
    std::string_view word = w[k];
    if ((word == "-c" || word == "--call") && k + 1 < w.size()) {
      if (!script) script = w[k + 1];
      break;
    }
    if (word.starts_with("--call=")) {
      // 7 is the length of "--call=".
      if (!script) script = std::string(word.substr(7));
      break;
    }
  }
  return skip_options_b(w, at, kPackageRunnerValues);
}

constexpr std::array<std::string_view, 13> kRuleAValues = {
    "-p", "-e", "--env", "--with", "--extra", "--group", "--index", "--python", "--project",
    "--package", "--env-file", "--directory", "--with-requirements"};

// Compares whole words and does not look into clusters, unlike skip_options_b. In "uv run --with
// rich python x.py" it starts at 2, skips "--with" and "rich", and returns 4, the index of python.
std::size_t skip_options_a(std::span<const std::string> w, std::size_t at) {
  while (at < w.size() && starts_with_dash(w[at])) {
    std::string_view word = w[at];
    ++at;
    if (word.find('=') == std::string_view::npos && contains(kRuleAValues, word) && at < w.size()) ++at;
  }
  return at;
}

// These tables hold options whose value is the next word. A word with the value attached, such as
// "-n5", does not match an entry and is stepped over alone.
constexpr std::array<std::string_view, 2> kNiceTable = {"-n", "--adjustment"};
constexpr std::array<std::string_view, 4> kIoniceTable = {"-c", "-n", "--class", "--classdata"};
constexpr std::array<std::string_view, 6> kStdbufTable = {"-i", "-o", "-e", "--input", "--output", "--error"};
constexpr std::array<std::string_view, 19> kXargsTable = {
    "-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "-J", "-R", "-S", "--max-args", "--max-procs",
    "--max-lines", "--delimiter", "--arg-file", "--max-chars", "--eof", "--replace"};
constexpr std::array<std::string_view, 4> kWatchTable = {"-n", "--interval", "-q", "--equexit"};
constexpr std::array<std::string_view, 4> kTimeoutTable = {"-s", "-k", "--signal", "--kill-after"};
constexpr std::array<std::string_view, 2> kCaffeinateTable = {"-t", "-w"};

// The option-table scan: returns the index after the options that follow `at`.
std::size_t scan_table(std::span<const std::string> w, std::size_t at, Names table) {
  while (at < w.size()) {
    std::string_view word = w[at];
    if (word == "--") return at + 1;
    if (word.empty() || word.front() != '-' || word == "-") return at;
    if (word.find('=') == std::string_view::npos && contains(table, word)) {
      at += 2;
    } else {
      at += 1;
    }
  }
  // The step of two can pass the end when an option's value is absent: "nice -n" reaches 3 with
  // two words, and is cut to 2.
  return std::min(at, w.size());
}

// Splits an "env -S" string the way env does: blanks separate words, quotes group them,
// a backslash escapes the next character, "#" at the start of a word begins a comment.
std::vector<std::string> split_env_string(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  // Tells an empty quoted word from no word at all: "a '' b" gives three words, while repeated
  // blanks add none.
  bool started = false;
  auto finish = [&] {
    if (started) out.push_back(std::move(word));
    word.clear();
    started = false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i++];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      finish();
    } else if (c == '#' && !started) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\'') {
      started = true;
      while (i < s.size() && s[i] != '\'') word.push_back(s[i++]);
      if (i < s.size()) ++i;
    } else if (c == '"') {
      started = true;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        word.push_back(s[i++]);
      }
      // A quote left open runs to the end of the string; the index moves on only if a closing
      // quote is there.
      if (i < s.size()) ++i;
    } else if (c == '\\') {
      started = true;
      if (i < s.size()) {
        char e = s[i++];
        // Outside quotes "\_" stands for a space that does not separate words.
        word.push_back(e == '_' ? ' ' : e);
      }
    } else {
      started = true;
      word.push_back(c);
    }
  }
  finish();
  return out;
}

// A bound on "env -S" strings that hold "env -S" again.
constexpr int kMaxEnvSplits = 16;

struct EnvScan {
  bool found = false;                      // a command word follows the options
  std::size_t command = 0;                 // its index
  std::optional<std::string> split;        // the value of -S / --split-string
  std::size_t after_split = 0;             // index after that value
};

// Reads env's options and assignments from `at` (the word after "env").
EnvScan scan_env(std::span<const std::string> w, std::size_t at) {
  EnvScan scan;
  bool options_done = false;
  while (at < w.size()) {
    std::string_view word = w[at];
    if (!options_done && word == "--") {
      options_done = true;
      ++at;
      continue;
    }
    if (!options_done && starts_with_dash(word)) {
      ++at;
      if (word.size() > 2 && word.starts_with("--")) {
        auto eq = word.find('=');
        // Without "=" the position is npos, and substr then yields the whole word.
        std::string_view name = word.substr(0, eq);
        bool takes = name == "--unset" || name == "--chdir" || name == "--split-string";
        std::optional<std::string> value;
        if (takes && eq != std::string_view::npos) {
          value = std::string(word.substr(eq + 1));
        } else if (takes && at < w.size()) {
          value = w[at++];
        }
        if (name == "--split-string" && value) {
          scan.split = std::move(value);
          scan.after_split = at;
          return scan;
        }
        continue;
      }
      for (std::size_t k = 1; k < word.size(); ++k) {
        char letter = word[k];
        // Letters without a value are passed over, so "-iS" still reaches "S" and takes the next
        // word as its string.
        if (letter != 'u' && letter != 'C' && letter != 'S') continue;
        std::optional<std::string> value;
        if (k + 1 < word.size()) {
          value = std::string(word.substr(k + 1));
        } else if (at < w.size()) {
          value = w[at++];
        }
        if (letter == 'S' && value) {
          scan.split = std::move(value);
          scan.after_split = at;
          return scan;
        }
        // The rest of the word was this option's value, so its characters must not be read as
        // further options.
        break;
      }
      continue;
    }
    if (is_assignment(word)) {
      ++at;
      continue;
    }
    scan.found = true;
    scan.command = at;
    return scan;
  }
  return scan;
}

// program_name of `word`, without a copy when the name is lower-case ASCII already; a
// name that needs case mapping is kept in `buffer`.
std::string_view program_name_in(std::string_view word, std::string& buffer) {
  // One pass from the end: find the last "/" and see whether the name needs case mapping.
  bool lower_ascii = true;
  std::size_t start = word.size();
  for (; start > 0 && word[start - 1] != '/'; --start) {
    const char c = word[start - 1];
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) lower_ascii = false;
  }
  word.remove_prefix(start);
  if (lower_ascii) return word;
  buffer = text::to_lower(word);
  return buffer;
}

constexpr std::array<std::string_view, 6> kRunTools = {"uv", "pdm", "rye", "hatch", "poetry", "pipenv"};
constexpr std::array<std::string_view, 2> kPnpmYarn = {"pnpm", "yarn"};
constexpr std::array<std::string_view, 3> kPlainWrappers = {"builtin", "chronic", "unbuffer"};

}  // namespace

// Compares exactly, so the caller passes a name that program_name has already lower-cased.
bool is_shell_program(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kShells = {"sh", "zsh", "ksh", "bash", "dash", "fish"};
  return contains(kShells, name);
}

std::string_view program_name(std::string_view word, std::string& buffer) { return program_name_in(word, buffer); }

std::string program_name(std::string_view word) {
  std::string lowered;
  const std::string_view name = program_name_in(word, lowered);
  // Equal data pointers mean that the name lies in `lowered`, which can then be moved out instead
  // of copied.
  return name.data() == lowered.data() ? std::move(lowered) : std::string(name);
}

namespace {

// Where the wrapped command starts: `at` in `w`, which is the caller's words or, after an
// "env -S" split, `owned`.
struct WrapperScan {
  std::vector<std::string> owned;
  bool split_done = false;
  std::size_t at = 0;
  std::size_t dropped = 0;
  std::optional<std::string> runner_script;
};

// Each turn looks at the word at `at` and moves past one wrapper, until a word matches no wrapper.
// For "sudo -u deploy env A=1 timeout 5 make" `at` goes 0, 3, 5, 7 and stops on make. Where a
// branch breaks instead, the wrapper itself stays as the command.
WrapperScan scan_wrappers(std::span<const std::string> words) {
  // The caller's words are read in place; they are copied only when "env -S" splits one.
  std::vector<std::string> owned;
  bool split_done = false;
  std::span<const std::string> w = words;
  std::size_t original_tail = w.size();  // how many words at the end of w are the caller's
  std::size_t at = 0;
  int splits = 0;
  std::optional<std::string> runner_script;
  std::string name_buffer;
  while (at < w.size()) {
    const std::string_view name = program_name_in(w[at], name_buffer);
    // Null when the current word is the last one; second_is covers that, so the two-word wrappers
    // below can add 2 without passing the end.
    const std::string* second = at + 1 < w.size() ? &w[at + 1] : nullptr;
    auto second_is = [&](std::string_view s) { return second != nullptr && *second == s; };

    if (name == "bundle" && second_is("exec")) {
      at = skip_options_a(w, at + 2);
    } else if (contains(kRunTools, name) && second_is("run")) {
      at = skip_options_a(w, at + 2);
    } else if (name == "npm" && second_is("exec")) {
      at = skip_runner_options(w, at + 2, runner_script);
    } else if (contains(kPnpmYarn, name) && (second_is("exec") || second_is("dlx"))) {
      at = skip_runner_options(w, at + 2, runner_script);
    } else if (name == "bun" && second_is("x")) {
      at = skip_runner_options(w, at + 2, runner_script);
    } else if (name == "npx" || name == "bunx") {
      at = skip_runner_options(w, at + 1, runner_script);
    } else if (name == "sudo") {
      at = skip_options_b(w, at + 1, kSudoValues);
    } else if (name == "doas") {
      at = skip_options_b(w, at + 1, kDoasValues);
    } else if (name == "time") {
      at = skip_options_b(w, at + 1, kTimeValues);
    } else if (name == "exec") {
      at = skip_options_b(w, at + 1, kExecValues);
    } else if (name == "nohup") {
      at = skip_options_b(w, at + 1, kNoValues);
    } else if (name == "env") {
      EnvScan scan = scan_env(w, at + 1);
      // Past the limit the split is ignored. scan.found is false in that case, so the loop ends
      // below with env as the command.
      if (scan.split && splits < kMaxEnvSplits) {
        ++splits;
        // The split words stand where the option stood: env reads them as its own arguments.
        std::vector<std::string> next{"env"};
        auto parts = split_env_string(*scan.split);
        next.insert(next.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
        std::size_t tail = w.size() - scan.after_split;
        next.insert(next.end(), w.begin() + static_cast<std::ptrdiff_t>(scan.after_split), w.end());
        // The words after the option may include some from an earlier split. Taking the minimum
        // keeps the count to words that came from the caller.
        original_tail = std::min(original_tail, tail);
        // `w` may still view the old `owned`, so `next` has to be complete before this assignment
        // replaces it. `name` and `second` may be stale afterwards, and the continue leaves them
        // unused.
        owned = std::move(next);
        w = owned;
        split_done = true;
        at = 0;
        continue;
      }
      // "env" alone or with nothing but assignments runs no other program, so env stays as the
      // command. A lone "sudo" differs: its skip reaches the end and leaves no words.
      if (!scan.found) break;
      at = scan.command;
    } else if (name == "nice" || name == "ionice" || name == "stdbuf" || name == "xargs" || name == "watch" ||
               name == "caffeinate") {
      Names table = name == "nice"     ? Names(kNiceTable)
                    : name == "ionice" ? Names(kIoniceTable)
                    : name == "stdbuf" ? Names(kStdbufTable)
                    : name == "xargs"  ? Names(kXargsTable)
                    : name == "watch"  ? Names(kWatchTable)
                                       : Names(kCaffeinateTable);
      // An empty remainder, tested next, leaves the wrapper in place, as for a bare "xargs".
      std::size_t next = scan_table(w, at + 1, table);
      if (next >= w.size()) break;
      if (name == "watch" && !runner_script) {
        // watch hands its words, joined by spaces, to "sh -c".
        std::string joined;
        for (std::size_t k = next; k < w.size(); ++k) {
          if (k > next) joined.push_back(' ');
          joined.append(w[k]);
        }
        // For "watch -n 5 ls -l" this is "ls -l". The scan still goes on at ls, so the result has
        // both the script and the unwrapped words.
        runner_script = std::move(joined);
      }
      at = next;
    } else if (name == "timeout" || name == "gtimeout") {
      // The extra 1 steps over the duration: in "timeout -s KILL 30 make" the table scan stops at
      // 3, the "30", and make is at 4.
      std::size_t next = scan_table(w, at + 1, kTimeoutTable) + 1;
      if (next >= w.size()) break;
      at = next;
    } else if (contains(kPlainWrappers, name)) {
      std::size_t next = scan_table(w, at + 1, {});
      if (next >= w.size()) break;
      at = next;
    } else if (name == "command") {
      // "command -v git" reports on git and does not run it, so the loop stops and `command`
      // remains the program.
      bool asks_which = false;
      for (std::size_t k = at + 1; k < w.size() && starts_with_dash(w[k]); ++k) {
        if (w[k].find_first_of("vV") != std::string::npos) asks_which = true;
      }
      std::size_t next = scan_table(w, at + 1, {});
      if (asks_which || next >= w.size()) break;
      at = next;
    } else {
      break;
    }
  }
  WrapperScan out;
  out.runner_script = std::move(runner_script);
  out.at = std::min(at, w.size());
  std::size_t remaining_original = std::min(original_tail, w.size() - out.at);
  // Without a split this equals `at`. For env -S "python3 -u" x.py there are 4 words and one of
  // them, x.py, survives, so 3 are dropped although the new list has three words after env.
  out.dropped = words.size() - remaining_original;
  out.split_done = split_done;
  out.owned = std::move(owned);
  return out;
}

}  // namespace

// Copies the remaining words of the caller, or trims the split list in place, so the result does
// not depend on the lifetime of `words`.
Unwrapped unwrap(std::span<const std::string> words) {
  WrapperScan scan = scan_wrappers(words);
  Unwrapped out;
  out.runner_script = std::move(scan.runner_script);
  out.dropped = scan.dropped;
  if (scan.split_done) {
    scan.owned.erase(scan.owned.begin(), scan.owned.begin() + static_cast<std::ptrdiff_t>(scan.at));
    out.argv = std::move(scan.owned);
  } else {
    out.argv.assign(words.begin() + static_cast<std::ptrdiff_t>(scan.at), words.end());
  }
  return out;
}

std::size_t unwrapped_dropped(std::span<const std::string> words) { return scan_wrappers(words).dropped; }

UnwrappedView unwrap_view(std::span<const std::string> words) {
  WrapperScan scan = scan_wrappers(words);
  UnwrappedView out;
  out.owned = std::move(scan.owned);
  out.dropped = scan.dropped;
  out.runner_script = std::move(scan.runner_script);
  // The span must be taken after the move into out.owned. Moving a vector hands over its storage,
  // so the view also stays valid when the result is moved. scan.at is at most the size, as subspan
  // requires.
  const std::span<const std::string> all = scan.split_done ? std::span<const std::string>(out.owned) : words;
  out.argv = all.subspan(scan.at);
  return out;
}

std::vector<std::string> effective_argv(const Segment& segment) { return unwrap(segment.words).argv; }

// argv[0] is the shell, so reading starts at 1. For bash -eo pipefail -c make, "-eo" adds "e" and
// takes "pipefail" as a name, "-c" adds "c", and the operand is 4.
ShellOptions ShellOptions::of(std::span<const std::string> argv) {
  ShellOptions o;
  if (argv.size() < 2) return o;
  std::size_t i = 1;
  while (i < argv.size()) {
    std::string_view word = argv[i];
    if (word == "-" || word == "--") {
      o.operand = i + 1;
      return o;
    }
    // An empty word is an operand; this also guards the front() calls below.
    if (word.empty()) {
      o.operand = i;
      return o;
    }
    if (word.size() > 2 && word.starts_with("--")) {
      // These two options take a file as the next word, which would otherwise be mistaken for the
      // operand.
      i += (word == "--rcfile" || word == "--init-file") ? 2 : 1;
      continue;
    }
    if (word.front() == '-' || word.front() == '+') {
      std::string_view body = word.substr(1);
      bool minus = word.front() == '-';
      ++i;
      // A trailing "o" or "O" takes its name from the next word and is left out of the letters.
      // With "+" the name is skipped but not recorded, since "+" switches an option off.
      if (!body.empty() && (body.back() == 'o' || body.back() == 'O')) {
        if (minus && i < argv.size()) o.named.push_back(text::to_lower(argv[i]));
        ++i;
        body.remove_suffix(1);
      }
      if (minus) o.letters.append(body);
      continue;
    }
    o.operand = i;
    return o;
  }
  o.operand = i;
  return o;
}

// The text is the first operand, not the word right after -c, so options in between are passed
// over. A -c with no operand gives nothing.
std::optional<std::string> shell_command_text(std::span<const std::string> argv) {
  std::string name_buffer;
  if (argv.empty() || !is_shell_program(program_name(argv[0], name_buffer))) return std::nullopt;
  ShellOptions o = ShellOptions::of(argv);
  if (o.letters.find('c') != std::string::npos && o.operand < argv.size()) return argv[o.operand];
  return std::nullopt;
}

std::optional<bool> shell_trace(std::span<const std::string> argv, std::string_view heredoc) {
  std::string name_buffer;
  if (argv.empty() || !is_shell_program(program_name(argv[0], name_buffer))) return std::nullopt;
  ShellOptions o = ShellOptions::of(argv);
  bool tracing = o.letters.find('x') != std::string::npos ||
                 std::find(o.named.begin(), o.named.end(), "xtrace") != o.named.end();
  if (!tracing) return std::nullopt;
  if (o.letters.find('c') != std::string::npos) return true;
  // Standard input holds the script only if no operand names one. With "bash -x run.sh" the
  // operand is 2 of 3 words, so the answer is false even when there is a here-document.
  return !heredoc.empty() && o.operand >= argv.size();
}

// Only the first "=" counts, so "A=b=c" is accepted. "=x" has no name, and "A+=1" fails on the
// "+".
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// The first character must be a letter or digit, and a "/" anywhere rules the word out. The ending
// after the last dot decides the rest: "deploy.sh" is refused, while "v1.2" passes because "2" is
// not in the list. The comparison is case-sensitive.
bool is_command_word(std::string_view word) {
  static constexpr std::array<std::string_view, 36> kFileExtensions = {
      "yml",  "yaml", "json", "js",  "mjs", "cjs", "ts",  "py",  "rb",   "php", "sh",         "sql",
      "txt",  "csv",  "env",  "toml", "ini", "cfg", "conf", "xml", "html", "md",  "lock",       "hcl",
      "tf",   "exs",  "ex",   "jar", "zip", "gz",  "tar", "log", "properties", "pem", "key", "crt"};
  if (word.empty() || !is_ascii_alnum(word.front())) return false;
  bool chars_ok = std::all_of(word.begin(), word.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
  if (!chars_ok) return false;
  auto dot = word.rfind('.');
  return dot == std::string_view::npos || !contains(kFileExtensions, word.substr(dot + 1));
}

namespace {

// Calls `f` with each maximal run of characters that `keep` accepts.
template <class Keep, class F>
void for_each_piece(std::string_view text, Keep keep, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !keep(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && keep(text[i])) ++i;
    if (i > start) f(text.substr(start, i - start));
  }
}

template <class Keep>
std::vector<std::string> split_by(std::string_view text, Keep keep, bool lower_pieces) {
  std::vector<std::string> out;
  for_each_piece(text, keep, [&](std::string_view piece) {
    out.push_back(lower_pieces ? text::to_lower(piece) : std::string(piece));
  });
  return out;
}

}  // namespace

// Lowers the whole text before splitting, while name_parts splits first. A character that to_lower
// maps into ASCII would therefore be a letter here and a separator there. The pieces are copies,
// so the local string may go away.
std::vector<std::string> words(std::string_view text) {
  std::string lowered = text::to_lower(text);
  return split_by(lowered, is_ascii_alnum, false);
}

// Other punctuation stays inside a piece: "a/b.c" gives "a/b" and "c".
std::vector<std::string> word_parts(std::string_view text) {
  return split_by(text, [](char c) { return c != ':' && c != '.' && c != '-' && c != '_'; }, false);
}

std::vector<std::string> name_parts(std::string_view text) { return split_by(text, is_ascii_alnum, true); }

// The result has one entry for each argument in the same order, so indexes match.
std::vector<std::string> lower_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(text::to_lower(a));
  return out;
}

// Does not know which options take values, so a value that begins with "-" is listed too.
// "--user=root" gives "--user".
std::vector<std::string_view> option_names(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) {
    if (a == "--") break;
    if (!starts_with_dash(a)) continue;
    std::string_view name = a;
    out.push_back(name.substr(0, name.find('=')));
  }
  return out;
}

// For program "gh" with arguments "auth token", parts are gh, auth, token and subcommand_parts is
// auth. The limit counts words, not pieces. Option words are skipped but their separate values are
// not: in "-n prod get", prod is the first command word.
CommandPath CommandPath::of(const packs::Command& command) {
  static constexpr std::size_t kMaxCommandWords = 5;
  CommandPath path;
  const auto is_part_char = [](char c) { return c != ':' && c != '.' && c != '-' && c != '_'; };
  // The pieces go straight into `parts`; the first command word's are copied out after.
  const auto append_parts = [&](std::string_view text) {
    for_each_piece(text, is_part_char, [&](std::string_view piece) { path.parts.emplace_back(piece); });
  };
  path.parts.reserve(8);
  append_parts(command.program);
  std::size_t taken = 0;
  for (const auto& arg : command.args) {
    if (arg == "--" || taken == kMaxCommandWords) break;
    if (starts_with_dash(arg) || !is_command_word(arg)) continue;
    // Kept as an index because appending may reallocate `parts` and invalidate iterators.
    const std::size_t first = path.parts.size();
    append_parts(arg);
    if (taken == 0) {
      path.subcommand_parts.assign(path.parts.begin() + static_cast<std::ptrdiff_t>(first), path.parts.end());
    }
    ++taken;
  }
  return path;
}

// Works on pieces, so "auth token" and "auth-token" both match. Writing the bound as i + 1 < size
// avoids unsigned wrap-around for an empty list. The comparison is case-sensitive.
bool CommandPath::has_pair(std::span<const std::string> parts) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "auth" && (parts[i + 1] == "token" || parts[i + 1] == "tokens")) return true;
  }
  return false;
}

}  // namespace tovrel::broker::shell_risk

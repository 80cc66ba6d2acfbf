/*
 * Sorts a command into Read, Change, Deploy or Delete, taking the stronger kind when the rules
 * cannot tell. classify_argv peels off assignments and wrappers, and classify_program picks the
 * rule for the program that is left. Shells and eval go through classify_script, which splits the
 * text into commands and hands each back to classify_argv one level deeper. classify then raises
 * the result by the command's words, unless it is a Read, and by the report's flags. Nothing
 * mutable is shared: the tables are constant and the depth is passed along.
 */
#include "broker/action_kind/classify.hpp"

#include <algorithm>

#include "broker/action_kind/cloud_tools.hpp"
#include "broker/action_kind/dev_tools.hpp"
#include "broker/action_kind/sql_clients.hpp"
#include "broker/action_kind/word_lists.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "common/text.hpp"

namespace tovrel::broker::action_kind {
namespace {

using words::one_of;

// Deeper nesting than this (shell in shell in eval ...) is a change without being read.
constexpr int kMaxDepth = 4;

// Used in two ways: classify_program compares the program's name with it, and raise_by_words
// compares each word of a command that is not a Read.
constexpr std::string_view DELETE_WORDS[] = {
    "delete", "del",   "drop",  "dropdb", "dropuser", "truncate", "destroy",   "prune",     "purge",
    "rm",     "rmi",   "rmdir", "rmtree", "unlink",   "shred",    "wipe",      "erase",     "mkfs",
    "flush",  "flushall", "flushdb", "unpublish", "uninstall", "remove", "terminate", "xdelete"};
// Compared with words whose leading dashes are gone, so "force" matches both --force and
// --force-with-lease.
constexpr std::string_view kDestructivePrefixes[] = {"delete-", "delete_", "destroy-",  "drop-", "drop_",
                                                     "terminate-", "purge-", "truncate_", "force"};
// A reset word counts as a delete only beside a word from kDatabaseWords: `db:reset` splits into
// db and reset and matches. rollback alone is a Deploy, through the deploy table.
constexpr std::string_view kResetWords[] = {"load", "reset", "fresh", "refresh", "rollback"};
constexpr std::string_view kDatabaseWords[] = {"db", "pg", "hard", "schema", "migrate", "database"};
// Matched against the parts of a called function's name between underscores, not against whole
// names.
constexpr std::string_view kDestructiveCalls[] = {"drop",    "delete", "truncate", "unlink", "terminate",
                                                  "destroy", "purge",  "wipe",     "rmtree", "remove"};
constexpr std::string_view DEPLOY_WORDS[] = {"push",    "apply",   "deploy",  "upload",  "publish",
                                             "release", "rollout", "promote", "redeploy", "rollback"};
// Flags that say where or why, not what the command does to data.
constexpr std::string_view kNeutralFlags[] = {"production", "foreign_host", "injection_phrase",
                                              "db_host_from_command"};

constexpr std::string_view kShellPrograms[] = {"sh", "zsh", "ksh", "ash", "bash", "dash", "mksh", "fish"};

constexpr std::string_view HELP_PROGRAMS[] = {
    "git",     "gh",     "glab",     "kubectl",  "helm",     "aws",  "gcloud", "az",       "doctl",
    "stripe",  "fly",    "flyctl",   "heroku",   "terraform", "tofu", "pulumi", "docker",  "podman",
    "vercel",  "wrangler", "netlify", "firebase", "supabase", "railway", "sentry-cli", "psql", "mysql",
    "sqlite3", "npm",    "pnpm",     "yarn",     "bun",      "node", "deno",   "python",   "python3",
    "ruby",    "cargo",  "rustc",    "go",       "java"};
// Accepted only as the single argument, see help_request.
constexpr std::string_view kHelpArguments[] = {"--version", "--help", "version", "help", "-v", "-V", "-h"};

constexpr std::string_view READ_TOOLS[] = {
    "ls",       "cat",     "head",     "tail",    "wc",      "du",      "df",     "file",   "stat",
    "tree",     "cut",     "nl",       "tr",      "column",  "basename", "dirname", "realpath", "readlink",
    "pwd",      "whoami",  "id",       "uname",   "uptime",  "nproc",   "sw_vers", "echo",   "printf",
    "which",    "true",    "ps",       "pgrep",   "lsof",    "free",    "vm_stat", "dig",    "nslookup",
    "host",     "grep",    "egrep",    "fgrep",   "rg",      "ag",      "diff",   "cmp",    "sha256sum",
    "sha1sum",  "shasum",  "md5sum",   "md5",     "jq",      "sort"};

constexpr std::string_view kHarmlessNames[] = {
    "TZ",        "TERM",    "LANG",      "PGHOST",     "PGPORT",     "PGUSER",      "LC_ALL",           "GH_REPO",
    "GH_HOST",   "NO_COLOR", "PGSSLMODE", "AWS_REGION", "PGDATABASE", "AWS_PROFILE", "AWS_DEFAULT_REGION"};
// A name with such an ending hands a credential to the program, so `GITHUB_TOKEN=x` does not raise
// the kind.
constexpr std::string_view kHarmlessSuffixes[] = {"_TOKEN", "_API_KEY", "_SECRET", "_PASSWORD"};

// -fls writes its listing to a file, so it counts as an action; the -fprint family is matched by
// prefix in find_reads.
constexpr std::string_view kFindActions[] = {"-ok", "-fls", "-exec", "-okdir", "-delete", "-execdir"};

// ---- wrapper programs ----
//
// The options that take a value are the union of what the wrapper accepts: a value
// left in place would be taken for the program (`sudo -u admin rm x` must classify rm).

constexpr std::string_view kXargsValues[] = {
    "-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "-J", "-R", "-S", "--interval", "--max-args", "--max-procs",
    "--max-lines", "--delimiter", "--arg-file", "--max-chars", "--eof", "--replace"};
constexpr std::string_view kWatchValues[] = {"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-q", "--interval",
                                             "--equexit"};
constexpr std::string_view kParallelValues[] = {"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "-j", "-N", "-S",
                                                "--interval", "--jobs", "--arg-file", "--sshlogin", "--colsep"};
constexpr std::string_view kPrivilegeValues[] = {
    "-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-R", "-T", "-c", "-a", "--user", "--group",
    "--close-from", "--chdir", "--host", "--prompt", "--role", "--type", "--other-user", "--chroot",
    "--command-timeout", "--login-class", "--auth-type"};
constexpr std::string_view kEnvValues[] = {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"};
constexpr std::string_view kNiceValues[] = {"-n", "--adjustment"};
constexpr std::string_view kStdbufValues[] = {"-i", "-o", "-e", "--input", "--output", "--error"};
constexpr std::string_view kCaffeinateValues[] = {"-t", "-w"};
constexpr std::string_view kTimeoutValues[] = {"-s", "-k", "--kill-after", "--signal"};

// Whether a wrapper lifts its command to at least a Change. SplitString does so only when the
// option that builds a new command line is present.
enum class Raise { Never, Always, SplitString };

// Describes how to step over a program that runs the command given in its arguments.
struct Wrapper {
  std::string_view name;
  std::span<const std::string_view> value_options;
  Raise raise;
  bool certain;        // runs the command as it is, once, as the same user
  bool has_duration;   // one more word (timeout's duration) follows the options
};

// Every row marked Always has `certain` false, so when only certain wrappers are peeled, env is
// the one that can still report `raises`.
const Wrapper kWrappers[] = {
    {"command", {}, Raise::Never, true, false},
    {"nohup", {}, Raise::Never, true, false},
    {"caffeinate", kCaffeinateValues, Raise::Never, true, false},
    {"stdbuf", kStdbufValues, Raise::Never, true, false},
    {"time", {}, Raise::Never, true, false},
    {"exec", {}, Raise::Never, true, false},
    {"xargs", kXargsValues, Raise::Always, false, false},
    {"watch", kWatchValues, Raise::Always, false, false},
    {"parallel", kParallelValues, Raise::Always, false, false},
    {"sudo", kPrivilegeValues, Raise::Always, false, false},
    {"doas", kPrivilegeValues, Raise::Always, false, false},
    {"env", kEnvValues, Raise::SplitString, true, false},
    {"nice", kNiceValues, Raise::Never, true, false},
    {"timeout", kTimeoutValues, Raise::Never, true, true},
};

const Wrapper* find_wrapper(std::string_view name) {
  for (const Wrapper& w : kWrappers)
    if (w.name == name) return &w;
  return nullptr;
}

// env -S re-splits its argument into a new command line.
bool splits_string(Args after) {
  return std::any_of(after.begin(), after.end(),
                     [](const std::string& a) { return a == "-S" || a.starts_with("--split-string"); });
}

// ---- words of a command ----

bool is_separator(char32_t c) {
  // The cast to char is valid only below 0x80. ASCII blanks are not in the list and reach the
  // white space test with the wider characters. Slash and dash are no separators, as `keep` deals
  // with them.
  if (c < 0x80) {
    constexpr std::string_view kSeparators = "!\"$&'(),:;<=>[\\]`{|}";
    if (kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return text::is_white_space(c);
}

// The lower-cased words of the argument vector, split at separators, without "--rm",
// path prefixes and leading dashes: what the delete, reset and deploy tables look at.
std::vector<std::string> command_words(Args argv) {
  std::vector<std::string> out;
  // The order matters. --rm is dropped while it still has its dashes, otherwise `docker run --rm
  // x` would look like an rm. Then /usr/bin/rm becomes rm, and --force becomes force.
  const auto keep = [&](std::string_view token) {
    if (token.empty() || token == "--rm") return;
    const auto slash = token.rfind('/');
    if (slash != std::string_view::npos) token.remove_prefix(slash + 1);
    const auto body = token.find_first_not_of('-');
    if (body == std::string_view::npos) return;
    out.emplace_back(token.substr(body));
  };
  for (const std::string& arg : argv) {
    const std::string lowered = words::lower(arg);
    const std::string_view w = lowered;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < w.size();) {
      const auto decoded = text::decode_utf8(w, pos);
      // Undecodable bytes advance by at least one and stay in the word, so the loop ends on any
      // input.
      const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
      if (decoded.valid && is_separator(decoded.code_point)) {
        keep(w.substr(start, pos - start));
        start = pos + length;
      }
      pos += length;
    }
    keep(w.substr(start));
  }
  return out;
}

// Tests each part of a called name: pg_terminate_backend gives pg, terminate and backend, and the
// second one matches.
bool names_destructive_call(Args argv) {
  for (const std::string& arg : argv) {
    for (const std::string& call : function_calls(arg)) {
      std::string_view rest = call;
      while (true) {
        const auto cut = rest.find('_');
        if (one_of(rest.substr(0, cut), kDestructiveCalls)) return true;
        // Checked after the comparison, so the last part, or a name without underscores, is still
        // tested.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
  }
  return false;
}

// Deletes are looked for first because they are the strongest kind; a deploy word found earlier
// would otherwise hide one. The result is never below `k`.
ActionKind raise_by_words(ActionKind k, Args argv) {
  const auto ws = command_words(argv);
  const auto any_in = [&](std::span<const std::string_view> table) {
    return std::any_of(ws.begin(), ws.end(), [&](const std::string& w) { return one_of(w, table); });
  };
  if (any_in(DELETE_WORDS) || std::any_of(ws.begin(), ws.end(), [](const std::string& w) {
        return words::starts_with_any(w, kDestructivePrefixes);
      }))
    return ActionKind::Delete;
  // `git reset --hard` matches here through reset and hard.
  if (any_in(kResetWords) && any_in(kDatabaseWords)) return ActionKind::Delete;
  if (names_destructive_call(argv)) return ActionKind::Delete;
  if (any_in(DEPLOY_WORDS)) return at_least(k, ActionKind::Deploy);
  return k;
}

// These two flags set Delete outright, even on a Read, and later flags cannot lower it because
// at_least keeps the stronger kind. A flag that is not in the neutral table counts as a Change.
ActionKind raise_by_report(ActionKind k, const shell_risk::Analysis& report) {
  for (const std::string& flag : report.flags) {
    if (flag == "data_loss" || flag == "irreversible") {
      k = ActionKind::Delete;
    } else if (!one_of(flag, kNeutralFlags)) {
      k = at_least(k, ActionKind::Change);
    }
  }
  if (report.may_change) k = at_least(k, ActionKind::Change);
  return k;
}

// A shell program's options: only a -c script can be judged, and never as a read.
ActionKind classify_shell(Args args, int depth) {
  // Set by a c anywhere in a group of short options, so `bash -lc ls` is seen as a script too.
  bool script = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") return ActionKind::Change;
    if (a.size() > 2 && a.starts_with("--")) continue;
    if (a.size() >= 2 && (a.front() == '-' || a.front() == '+')) {
      // Each o takes the next argument as its value. In `bash -eo pipefail -c ls` pipefail is
      // stepped over; otherwise it would be taken for a script file.
      for (char c : a.substr(1)) {
        if (c == 'c') script = true;
        if (c == 'o' || c == 'O') ++i;  // the option's value
      }
      continue;
    }
    if (!script) return ActionKind::Change;  // a script file: not judged
    // The first operand after -c is the script. Words after it are only its parameters and are not
    // read.
    return at_least(classify_script(a, depth), ActionKind::Change);
  }
  return ActionKind::Change;
}

// A read rule that holds is not enough for a Read, as read_if_plain still has its say over the
// arguments.
ActionKind read_rule(bool holds, std::string_view name, Args args) {
  return holds ? read_if_plain(name, args) : ActionKind::Change;
}

// The prefix covers -fprint, -fprint0 and -fprintf, which write to a file.
bool find_reads(Args args) {
  return std::none_of(args.begin(), args.end(), [](const std::string& a) {
    return one_of(a, kFindActions) || (a.size() >= 7 && a.starts_with("-fprint"));
  });
}

// No value means that the tool has no rule here, and classify_program then falls back to Change.
std::optional<ActionKind> tool_kind(std::string_view name, Args args) {
  if (name == "git") return git(args);
  if (name == "aws") return aws(args);
  if (name == "helm") return helm(args);
  if (name == "vercel") return vercel(args);
  if (name == "psql") return sql_client(args, PSQL_CLIENT);
  if (name == "mysql" || name == "mariadb") return sql_client(args, MYSQL_CLIENT);
  if (name == "sqlite3") return sqlite(args);
  if (name == "gh" || name == "glab") return read_rule(gh(name, args), name, args);
  if (name == "fly" || name == "flyctl") return read_rule(fly(args), name, args);
  if (name == "stripe") return read_rule(stripe(args), name, args);
  if (name == "docker" || name == "podman") return read_rule(docker(args), name, args);
  if (name == "heroku") return read_rule(heroku(args), name, args);
  if (name == "kubectl") return read_rule(kubectl(args), name, args);
  if (name == "wrangler") return read_rule(wrangler(args), name, args);
  if (name == "terraform" || name == "tofu") return read_rule(terraform(args), name, args);
  if (name == "find") return read_rule(find_reads(args), name, args);
  // up and update are not in the deploy table, so they need this rule. destroy is left a Change
  // here and becomes a Delete in raise_by_words.
  if (name == "pulumi")
    return words::has_word(args, "up") || words::has_word(args, "update") ? ActionKind::Deploy : ActionKind::Change;
  return std::nullopt;
}

// eval joins its arguments with spaces before reading them: `eval "ls;" rm x` becomes `ls; rm x`,
// which holds two commands.
std::string join_words(Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

namespace detail {

// Needs `i` to be a valid index; both callers check that first. `next` is where the wrapped
// command starts. In `timeout -s KILL 30 ls`, -s and its value move j from 1 to 3, the duration
// moves it to 4, and that is ls.
std::optional<Unwrapped> skip_wrapper(Args argv, std::size_t i, Wrappers set) {
  const Wrapper* w = find_wrapper(program_name(argv[i]));
  if (w == nullptr || (set == Wrappers::Certain && !w->certain)) return std::nullopt;
  Unwrapped out;
  out.raises = w->raise == Raise::Always || (w->raise == Raise::SplitString && splits_string(argv.subspan(i + 1)));
  std::size_t j = i + 1;
  while (j < argv.size()) {
    const std::string_view a = argv[j];
    if (a.empty()) break;  // taken as the program word (or timeout's duration)
    if (a == "--") {
      ++j;
      break;
    }
    if (a.size() < 2 || a.front() != '-') break;
    // A value joined to its option, as in -n5 or --signal=KILL, is not in the table and counts as
    // one word.
    j += one_of(a, w->value_options) ? 2 : 1;
  }
  if (w->has_duration) ++j;
  // A bare `timeout` would step past the end, so the index is capped and the caller finds no
  // program left.
  out.next = std::min(j, argv.size());
  return out;
}

// With exactly one argument there is no sub-command that could still run, so `git push --help`
// does not qualify.
bool help_request(std::string_view name, Args args) {
  return args.size() == 1 && one_of(args[0], kHelpArguments) && one_of(name, HELP_PROGRAMS);
}

bool is_read_tool(std::string_view name) { return one_of(name, READ_TOOLS); }

}  // namespace detail

namespace script_commands {
namespace {

// When a command substitution starts at `i` inside double quotes, records its text in
// `scripts` and returns the index after it; returns `i` otherwise. "$(" ends at the
// matching ")" (quotes inside are skipped), a backquote at the next unescaped one.
std::size_t quoted_substitution(std::string_view s, std::size_t i, std::vector<std::string>& scripts) {
  std::size_t j = i;
  if (s[i] == '`') {
    for (j = i + 1; j < s.size() && s[j] != '`'; ++j)
      if (s[j] == '\\') ++j;
    // Skipping an escaped character can carry `j` past the end, hence the cap on both the text and
    // the index.
    scripts.emplace_back(s.substr(i + 1, std::min(j, s.size()) - i - 1));
    return std::min(j + 1, s.size());
  }
  if (s[i] != '$' || i + 1 >= s.size() || s[i + 1] != '(') return i;
  int open = 1;
  for (j = i + 2; j < s.size() && open > 0; ++j) {
    const char c = s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'' || c == '"') {
      // A parenthesis inside quotes must not change the count. An unclosed quote runs to the last
      // character, which ends the loop.
      const auto close = s.find(c, j + 1);
      j = close == std::string_view::npos ? s.size() - 1 : close;
    } else if (c == '(') {
      ++open;
    } else if (c == ')') {
      --open;
    }
  }
  const std::size_t end = std::min(j, s.size());
  // Only a closed substitution has a final ")" to leave out; an unclosed one is recorded up to the
  // end of the text. For `$(ls)` at index 0, `end` is 5 and two characters are taken from index 2.
  scripts.emplace_back(s.substr(i + 2, (open == 0 ? end - 1 : end) - i - 2));
  return end;
}

}  // namespace

// `in_word` tells an empty quoted word, which is a real argument, from no word at all. `drop_next`
// is cleared only once a word ends, so blanks between > and its target do not use it up.
void Builder::finish_word() {
  if (!in_word) return;
  if (!drop_next) current.push_back(std::move(word));
  word.clear();
  in_word = false;
  drop_next = false;
}

void Builder::finish_command() {
  finish_word();
  // A redirection without a target must not swallow the first word of the next command.
  drop_next = false;
  // Doubled separators such as && produce no empty commands.
  if (!current.empty()) {
    commands.push_back(std::move(current));
    current.clear();
  }
}

// Splits a script into commands without running or expanding anything, and accepts any text: an
// open quote or bracket runs to the end. Inside the switch, `continue` means that the case has
// moved `i` itself, while `break` passes the character on to the ordinary handling below.
Builder read(std::string_view s) {
  Builder b;
  std::size_t i = 0;
  const auto peek = [&](std::size_t at) -> char { return at < s.size() ? s[at] : '\0'; };
  while (i < s.size()) {
    const char c = s[i];
    switch (c) {
      // Grouping and unquoted backquotes end a command like ; does, so the commands inside are
      // judged separately.
      case '\n': case '&': case '(': case ')': case ';': case '`': case '{': case '|': case '}':
        b.finish_command();
        ++i;
        continue;
      case '"':
        // Set before any content is read, so "" still counts as a word.
        b.in_word = true;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\') {
            if (++i == s.size()) break;
          } else if (const std::size_t end = quoted_substitution(s, i, b.quoted_scripts); end > i) {
            // The substitution is kept as part of the word and also recorded as a script. For
            // `echo "$(rm x)"` echo gets one argument, and `rm x` is judged by classify_script.
            b.word.append(s.substr(i, end - i));
            // One short of the end, because the loop adds one.
            i = end - 1;
            continue;
          }
          b.word += s[i];
        }
        if (i < s.size()) ++i;  // the closing quote
        continue;
      case '\'': {
        b.in_word = true;
        // Backslashes have no meaning between single quotes, so the next quote closes the word's
        // quoted part.
        const auto close = s.find('\'', i + 1);
        const std::size_t end = close == std::string_view::npos ? s.size() : close;
        b.word.append(s.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      case '\\':
        b.in_word = true;
        if (i + 1 < s.size() && s[i + 1] != '\n') {
          // The escaped character is taken whole, even when it is a multi-byte one.
          const auto decoded = text::decode_utf8(s, i + 1);
          b.word.append(s.substr(i + 1, decoded.length == 0 ? 1 : decoded.length));
          i += 1 + (decoded.length == 0 ? 1 : decoded.length);
        } else {
          i += std::min<std::size_t>(2, s.size() - i);  // a line continuation, or a trailing backslash
        }
        continue;
      case '#':
        // Inside a word, as in a#b, the character is literal; a comment starts only where a word
        // would.
        if (b.in_word) break;
        while (i < s.size() && s[i] != '\n') ++i;  // the newline ends the command
        continue;
      case '$':
        if (peek(i + 1) == '(') {
          b.finish_command();  // a command substitution is a command of its own
          // Steps over the $ only. The parenthesis then ends an empty command, which leaves no
          // trace.
          ++i;
          continue;
        }
        // Taken whole, up to the first closing brace, because a brace would otherwise end the
        // command.
        if (peek(i + 1) == '{') {
          const auto close = s.find('}', i + 2);
          const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
          b.in_word = true;
          b.word.append(s.substr(i, end - i));
          i = end;
          continue;
        }
        break;
      case '<': case '>': {
        // In `ls 2>&1` the 2 is a descriptor and is cleared, >& is skipped, and 1 is dropped as
        // the target, which leaves just ls. The test for an empty word is needed because all_of
        // holds for no characters.
        const bool descriptor = b.in_word && !b.word.empty() &&
                                std::all_of(b.word.begin(), b.word.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (descriptor) {
          b.word.clear();
          b.in_word = false;
        } else {
          b.finish_word();
        }
        while (i < s.size() && (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '|')) ++i;
        // A process substitution <(...) is a command; any other target word is dropped.
        if (peek(i) != '(') b.drop_next = true;
        continue;
      }
      default:
        break;
    }
    const auto decoded = text::decode_utf8(s, i);
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    if (decoded.valid && text::is_white_space(decoded.code_point)) {
      b.finish_word();
    } else {
      b.in_word = true;
      b.word.append(s.substr(i, length));
    }
    i += length;
  }
  // The end of the text closes the last command, as a newline would.
  b.finish_command();
  return b;
}

}  // namespace script_commands

// rg can run a program on the files it searches through --pre. The prefix test also turns away
// --pre=x and longer options that start the same way.
bool read_tool(std::string_view name, Args args) {
  if (name != "rg") return true;
  return std::none_of(args.begin(), args.end(),
                      [](const std::string& a) { return a.size() >= 5 && a.starts_with("--pre"); });
}

// The name must not be empty or start with a digit, but the value may be empty: `A=` is an
// assignment.
bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = word.substr(0, eq);
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::all_of(name.begin(), name.end(), words::is_ident_char);
}

// Expects a word that passed is_assignment. A variable such as PATH can change which program runs
// and is not in the tables, so it is not harmless.
bool harmless_assignment(std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  return one_of(name, kHarmlessNames) ||
         std::any_of(std::begin(kHarmlessSuffixes), std::end(kHarmlessSuffixes),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

bool prints_environment(std::string_view name, Args args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // reads_environment takes the full command, so the name is put back in front of its arguments.
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  if (shell_risk::reads_environment(argv)) return true;
  return (name == "echo" || name == "printf") &&
         std::any_of(args.begin(), args.end(), [](const std::string& a) { return words::contains(a, "$"); });
}

// The strongest command decides. An empty script gives Read, which classify_shell and the eval
// rule both lift to Change.
ActionKind classify_script(std::string_view script, int depth) {
  const script_commands::Builder read = script_commands::read(script);
  ActionKind k = ActionKind::Read;
  for (const auto& command : read.commands) k = at_least(k, classify_argv(command, depth + 1));
  // A substitution inside double quotes runs as well; one level deeper keeps nesting bounded.
  for (const auto& quoted : read.quoted_scripts) {
    // The depth is tested here because classify_script calls itself directly and has no limit of
    // its own; for plain commands classify_argv applies it.
    k = at_least(k, depth >= kMaxDepth ? ActionKind::Change : classify_script(quoted, depth + 1));
  }
  return k;
}

// The order of the tests decides. Environment output comes before the read tools, or `echo $HOME`
// would be a Read, and delete names come before the tools with rules of their own.
ActionKind classify_program(std::string_view name, Args args, int depth) {
  if (detail::help_request(name, args)) return ActionKind::Read;
  if (one_of(name, kShellPrograms)) return classify_shell(args, depth);
  if (name == "eval") return at_least(classify_script(join_words(args), depth), ActionKind::Change);
  if (one_of(name, DELETE_WORDS) || name == "dd" || name.starts_with("mkfs")) return ActionKind::Delete;
  if (prints_environment(name, args)) return ActionKind::Change;
  if (detail::is_read_tool(name))
    return read_tool(name, args) && plain_args(name, args) ? ActionKind::Read : ActionKind::Change;
  return tool_kind(name, args).value_or(ActionKind::Change);
}

// Collects a floor while peeling and applies it at the end, so a wrapper or assignment can raise
// the kind but not lower it. For `FOO=1 ls` the floor is Change and ls is a Read, which gives
// Change. An empty command and one nested too deeply are a Change as well.
ActionKind classify_argv(Args argv, int depth) {
  if (argv.empty() || depth > kMaxDepth) return ActionKind::Change;
  ActionKind floor = ActionKind::Read;
  std::size_t i = 0;
  while (true) {
    for (; i < argv.size() && is_assignment(argv[i]); ++i)
      if (!harmless_assignment(argv[i])) floor = ActionKind::Change;
    // Only assignments or wrappers were given, so there is no program to call a Read.
    if (i >= argv.size()) return ActionKind::Change;
    const auto wrapper = detail::skip_wrapper(argv, i, detail::Wrappers::All);
    if (!wrapper) break;
    if (wrapper->raises) floor = ActionKind::Change;
    i = wrapper->next;
    if (i >= argv.size()) return ActionKind::Change;
  }
  const std::string name = program_name(argv[i]);
  ActionKind k = classify_program(name, argv.subspan(i + 1), depth);
  // A program given by path may be anything of that name.
  if (k == ActionKind::Read && words::contains(argv[i], "/")) k = ActionKind::Change;
  return at_least(k, floor);
}

ActionKind classify(Args argv, const shell_risk::Analysis& report) {
  ActionKind k = classify_argv(argv, 0);
  // Reads skip the word tables, because their arguments are only text: `grep delete log` stays a
  // Read. `docker push x` is first a Change, and the word push makes it a Deploy.
  if (k != ActionKind::Read) k = raise_by_words(k, argv);
  // Comes last and applies to reads too, so a flag such as data_loss can still make a Read a
  // Delete.
  return raise_by_report(k, report);
}

}  // namespace tovrel::broker::action_kind

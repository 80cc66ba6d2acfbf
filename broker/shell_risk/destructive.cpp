/*
 * Matches the words, options and SQL-like arguments of a shell command against fixed lists and
 * appends a flag for what it finds. check_destructive has two stages: script names, markers and
 * task targets are tested even when a built-in pack claims the program, while subcommand words,
 * options and SQL are tested only when none does. Each stage has its own dry-run test.
 * check_release is independent and handles production targets, mass sends and recipients. Flags
 * are appended without looking for duplicates, so a command caught by two checks carries the same
 * flag twice.
 */
#include "broker/shell_risk/destructive.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/recipients.hpp"
#include "broker/shell_risk/rule_checks.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::among;
using scan::holds;


constexpr std::array<std::string_view, 10> kDestructiveScriptWords = {
    "drop", "wipe", "nuke", "purge", "reset", "erase", "delete", "remove", "destroy", "truncate"};
constexpr std::array<std::string_view, 6> kPrivilegeScriptWords = {"sudo",    "grant",     "promote",
                                                                   "elevate", "superuser", "impersonate"};
// Neither this list nor the next means privilege by itself: check_script_name wants a word from
// both, so make_owner.py is flagged for make plus owner, but admin.sh is not.
constexpr std::array<std::string_view, 3> kOwnerWords = {"root", "admin", "owner"};
constexpr std::array<std::string_view, 5> kGivingWords = {"set", "add", "create", "make", "give"};
// Searched as substrings of the whole command text. The array size must equal the number of
// entries: a spare slot would be an empty view, which find locates at position 0 of any text, so
// every command reaching the search would be flagged.
constexpr std::array<std::string_view, 3> kMarkers = {"--accept-data-loss", "--force-reset", "dropdatabase"};
constexpr std::array<std::string_view, 10> kTargetWords = {"drop",  "wipe",   "nuke",    "purge",    "reset",
                                                           "erase", "delete", "destroy", "truncate", "rollback"};
constexpr std::array<std::string_view, 22> kCommandWords = {
    "gc",     "rm",      "drop",    "wipe",    "nuke",     "purge",   "flush",    "prune",
    "erase",  "clear",   "reset",   "delete",  "remove",   "destroy", "flushdb",  "expunge",
    "truncate", "flushall", "rollback", "uninstall", "terminate", "obliterate"};
constexpr std::array<std::string_view, 9> kOptionPrefixes = {"--delete", "--purge", "--drop",        "--wipe", "--truncate",
                                                             "--prune",  "--reset", "--force-reset", "--remove"};
constexpr std::array<std::string_view, 3> kExactOptions = {"--replace", "--overwrite", "--full-refresh"};
constexpr std::array<std::string_view, 5> kRedoWords = {"repair", "replay", "revert", "rotate", "revoke"};
constexpr std::array<std::string_view, 9> kSkipConfirmation = {"--yes",        "--force",       "--execute",
                                                               "--confirm",    "--noconfirm",   "--no-confirm",
                                                               "--assume-yes", "--auto-approve", "--skip-confirmation"};
constexpr std::array<std::string_view, 6> kSqlLeadIns = {"explain", "analyze", "analyse", "verbose", "begin", "with"};
constexpr std::array<std::string_view, 18> kSqlObjects = {
    "view",     "user",     "role",      "type",      "table",      "index",        "stage",   "schema", "database",
    "keyspace", "function", "sequence",  "warehouse", "procedure",  "collection",   "materialized", "dataset", "if"};
constexpr std::array<std::string_view, 4> kProductionWords = {"prd", "prod", "live", "production"};
constexpr std::array<std::string_view, 2> kLiveKeyMarkers = {"sk_live_", "pk_live_"};
constexpr std::array<std::string_view, 5> kMassSendOptions = {"--all", "--everyone", "--all-users", "--broadcast",
                                                              "--all-customers"};
constexpr std::array<std::string_view, 6> kMassSendWords = {"sms", "send", "blast", "notify", "broadcast", "newsletter"};

// Judges a script by its file name alone. After a script runner the script is the second word,
// otherwise the program itself is taken. The two tests are independent, so one name can add both
// data_loss and privilege.
void check_script_name(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags) {
  const auto argv = view.effective_argv;
  std::string_view script;
  if (rules.has_role(view.program, packs::Role::script_runner)) {
    if (argv.size() < 2) return;
    script = argv[1];
  } else {
    if (argv.empty()) return;
    script = argv[0];
  }
  // A slash or a dot marks the word as a file; without this exit an installed command such as
  // make-admin would be flagged for make plus admin.
  if (script.find('/') == std::string_view::npos && script.find('.') == std::string_view::npos) return;
  const auto pieces = words(script.substr(script.rfind('/') == std::string_view::npos ? 0 : script.rfind('/') + 1));
  if (holds(pieces, kDestructiveScriptWords)) flags.emplace_back("data_loss");
  if (holds(pieces, kPrivilegeScriptWords) || (holds(pieces, kOwnerWords) && holds(pieces, kGivingWords))) {
    flags.emplace_back("privilege");
  }
}

void check_task_targets(const packs::Command& view, std::vector<std::string>& flags) {
  const auto& rest = view.words;
  std::vector<std::string_view> targets;
  if (!rest.empty() && (rest[0] == "run" || rest[0] == "run-script")) {
    if (rest.size() >= 2) targets.emplace_back(rest[1]);
  } else if (view.program == "make" || view.program == "just" || view.program == "task" || view.program == "gmake") {
    // These tools take several targets in one call, so clean db-reset gives two to test. Words
    // after -- are not collected, which leaves make build -- reset unflagged.
    for (const std::string& word : rest) {
      if (word == "--") break;
      if (!word.starts_with("-")) targets.emplace_back(word);
    }
  } else if (!rest.empty()) {
    targets.emplace_back(rest[0]);
  }
  for (std::string_view target : targets) {
    if (!target.starts_with("-") && holds(words(target), kTargetWords)) {
      flags.emplace_back("data_loss");
      return;
    }
  }
}

// Expects one lowercased statement without comments, as has_destructive_sql prepares it. The first
// word after the lead-ins picks the rule, and each verb needs a second sign, so the verb alone
// does not make ordinary text count as SQL.
bool is_destructive_statement(std::string_view statement) {
  auto pieces = words(statement);
  std::size_t at = 0;
  while (at < pieces.size() && among(pieces[at], kSqlLeadIns)) ++at;
  if (at >= pieces.size()) return false;
  const std::string_view first = pieces[at];
  const std::string_view next = at + 1 < pieces.size() ? std::string_view(pieces[at + 1]) : std::string_view();
  const auto contains = [&](std::string_view part) { return statement.find(part) != std::string_view::npos; };
  if (first == "drop" || first == "alter") return among(next, kSqlObjects);
  if (first == "grant") return contains(" to ") || contains(" on ");
  if (first == "delete") return next == "from";
  if (first == "update") return contains(" set ");
  if (first == "revoke") return contains(" from ");
  if (first == "create") return next == "or" && at + 2 < pieces.size() && pieces[at + 2] == "replace";
  // The word table is optional here, so short statements pass as well: truncate logs x has 3 words
  // and matches, while 4 or more words need table.
  if (first == "truncate") return next == "table" || pieces.size() - at < 4;
  return false;
}

// A candidate is a plain argument or the value after the first = of a long option. It is
// lowercased, stripped of comments and split at semicolons. In begin; DELETE FROM t; commit the
// first piece holds just a lead-in and the second one matches.
bool has_destructive_sql(const packs::Command& view) {
  const auto argv = view.effective_argv;
  if (argv.size() < 2) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view word = argv[i];
    std::string_view candidate;
    if (word.starts_with("--") && word.find('=') != std::string_view::npos) {
      candidate = word.substr(word.find('=') + 1);
    } else if (word.empty() || word.starts_with("-")) {
      continue;
    } else {
      candidate = word;
    }
    // Text without a space is no statement; a name such as drop-table is left to the other checks.
    if (candidate.find(' ') == std::string_view::npos) continue;
    std::string lowered(candidate);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string stripped = strip_sql_comments(lowered);
    std::size_t start = 0;
    // When the text ends in a semicolon, start equals the size for one last round; substr accepts
    // that position and gives an empty piece, and the loop then breaks.
    while (start <= stripped.size()) {
      const auto semi = stripped.find(';', start);
      const std::string_view statement = std::string_view(stripped).substr(
          start, semi == std::string::npos ? std::string::npos : semi - start);
      if (is_destructive_statement(statement)) return true;
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return false;
}

}  // namespace

void check_destructive(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags) {
  check_destructive(rules, view, CommandPath::of(view), flags);
}

void check_destructive(const packs::RuleSet& rules, const packs::Command& view, const CommandPath& path,
                       std::vector<std::string>& flags) {
  // With true, -n can count as a dry run, as in make -n reset, unless the program's role rules
  // that out. The later test passes false, under which -n alone does not count.
  if (!is_dry_run(rules, view, true)) {
    check_script_name(rules, view, flags);
    if (std::any_of(kMarkers.begin(), kMarkers.end(),
                    [&](std::string_view m) { return view.lower_text.find(m) != std::string::npos; })) {
      flags.emplace_back("data_loss");
    }
    if (rules.has_role(view.program, packs::Role::task_runner)) check_task_targets(view, flags);
  }
  // Programs that a built-in pack claims are covered by its rules.
  if (rules.programs.contains(view.program) || is_dry_run(rules, view, false)) return;
  const auto& parts = path.parts;
  const auto options = option_names(view.args);
  if (holds(parts, kCommandWords)) {
    flags.emplace_back("data_loss");
  } else if (std::any_of(options.begin(), options.end(), [](std::string_view o) {
               return among(o, kExactOptions) ||
                      std::any_of(kOptionPrefixes.begin(), kOptionPrefixes.end(),
                                  [&](std::string_view prefix) { return o.starts_with(prefix); });
             })) {
    flags.emplace_back("data_loss");
  }
  const bool retry = holds(parts, "retry");
  bool irreversible = false;
  // A lone retry adds nothing, but together with all or --all it counts as irreversible. Without
  // retry, all has no weight.
  if (retry) {
    irreversible = holds(parts, "all") || holds(parts, kRedoWords) || holds(options, "--all");
  } else {
    irreversible = holds(parts, kRedoWords);
  }
  if (!irreversible) irreversible = holds(options, kSkipConfirmation);
  if (irreversible) flags.emplace_back("irreversible");
  if (has_destructive_sql(view)) flags.emplace_back("data_loss");
}

void check_release(const packs::RuleSet& rules, const packs::Command& view, std::vector<std::string>& flags) {
  if (is_dry_run(rules, view, false)) return;
  bool aimed = false;
  for (const std::string& lower : view.args) {
    // Build variants are passed over, such as build:prod or --mode=production. When --mode and
    // production are two arguments, only the first is skipped and production still counts.
    if (lower.starts_with("build") || lower.find("build:") != std::string::npos || lower.starts_with("--mode")) {
      continue;
    }
    aimed = aimed || scan::any_word(lower, [](std::string_view w) { return among(w, kProductionWords); });
  }
  aimed = aimed || std::any_of(kLiveKeyMarkers.begin(), kLiveKeyMarkers.end(),
                               [&](std::string_view m) { return view.lower_text.find(m) != std::string::npos; });
  const auto& rest = view.words;
  // Clears a production word or live key found above, as in npm run build --env prod, so it must
  // stay after both tests. The mass-send and recipient checks below do not depend on aimed.
  if (rest.size() >= 2 && (rest[0] == "run" || rest[0] == "build") && rest[1].starts_with("build")) aimed = false;
  if (aimed && !exemption_holds(rules, packs::Check::production_word, view)) flags.emplace_back("production");
  // Both parts are needed: tool list --all has no sending word and passes, while tool notify
  // --all-users is flagged.
  if (holds(view.args, kMassSendOptions) &&
      scan::any_word(view.lower_text, [](std::string_view w) { return among(w, kMassSendWords); })) {
    flags.emplace_back("production");
  }
  check_recipients_text(view.text, view.lower_text, flags);
}

}  // namespace tovrel::broker::shell_risk

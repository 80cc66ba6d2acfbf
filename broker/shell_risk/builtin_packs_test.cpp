// The built-in packs against their case files (broker/packs/builtin_cases/<tool>.json):
// every entry of every pack is run on the commands that it must cover and on near misses
// that it must not, through the real parser, the real command view and the compiled rule
// set, so a condition that drifts from what its id says shows up here.
//
// A case file holds the pack's expected identity (pack_version, programs, roles) and one
// entry per pack entry:
//   {"list": "rules", "id": "...", "flag": "...", "dry_run": "skip",
//    "match": ["shell text", ...], "no_match": [...], "dry_run_skips": [...],
//    "secret_names": ["API_TOKEN"], "overlaps_safe": ["..."]}
// "match" commands must be covered by some segment (flag rules: also flagged by add_flags),
// "no_match" commands by none, "dry_run_skips" are matched but skipped as dry runs.
// "secret_names" (in an entry or for the whole file) are the run's secret variables.
// "overlaps_safe" names safe rules of the pack that may also cover a flagged command; only
// for a pack whose conditions are fixed from outside (the flag still wins in the analysis).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker/packs/builtin_packs.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "common/json.hpp"

namespace tovrel::broker::packs {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using tovrel::json::Json;

// The 63 packs in table order.
const Strings kPackOrder = {
    "airflow",   "alembic",     "algolia",     "auth0",      "aws",        "azure",        "cargo",
    "celery",    "cloud",       "databases",   "dbt",        "debug-output", "digitalocean", "django",
    "docker",    "dotnet",      "encoding",    "file-tools", "firebase",   "fly",          "gcloud",
    "gh",        "git",         "glab",        "go",         "heroku",     "host-hooks",   "http",
    "huggingface", "js-tools",  "jvm",         "kafka",      "kubernetes", "laravel",      "linters",
    "macos",     "make",        "migrations",  "mix",        "mlflow",     "netlify",      "node",
    "nomad",     "npm",         "planetscale", "prisma",     "python",     "rabbitmq",     "rails",
    "remote",    "ruby-tools",  "scripting",   "secret-managers", "sentry", "shell",       "sql-clients",
    "stripe",    "supabase",    "symfony",     "system",     "terraform",  "vercel",       "wrangler"};

// The pack keys that hold entries. find_condition must know each of these names: for an unknown
// one it gives nullptr, and the conditions test passes over such an entry.
const Strings kLists = {"rules", "exemptions", "safe", "project_commands", "writes", "access_reads"};

// Loads the built-in packs on first use and shares the one set between the tests. A failed load is
// recorded against the test that asks first and leaves an empty set, which the identity test then
// refuses with its check on packs.
const RuleSet& builtin_set() {
  static const RuleSet set = [] {
    auto built = RuleSet::builtin();
    if (!built) {
      ADD_FAILURE() << "built-in packs do not load: " << built.error().display();
      return RuleSet{};
    }
    return *std::move(built);
  }();
  return set;
}

// Found from the path of this source file as the compiler saw it: two steps up from
// broker/shell_risk/builtin_packs_test.cpp is broker, then down to packs/builtin_cases. The source
// tree must therefore be reachable under that path when the tests run.
fs::path cases_dir() { return fs::path(__FILE__).parent_path().parent_path() / "packs" / "builtin_cases"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Strings strings_of(const Json& object, const char* key) {
  if (!object.contains(key)) return {};
  return object.at(key).get<Strings>();
}

struct CaseEntry {
  std::string list;
  std::string id;
  Json identity;  // flag, dry_run or check as the pack must give them
  Strings match;
  Strings no_match;
  Strings dry_run_skips;
  Strings secret_names;
  Strings overlaps_safe;
};

struct CaseFile {
  std::string tool;
  Json pack_identity;  // pack_version, programs, roles
  std::vector<CaseEntry> entries;
};

// Gives nothing both for a missing file and for a broken one, but records a failure only for the
// broken one. A missing file is left to the caller: the identity test reports it, all_case_files
// passes over it.
std::optional<CaseFile> load_cases(const std::string& tool) {
  const auto path = cases_dir() / (tool + ".json");
  if (!fs::exists(path)) return std::nullopt;
  auto doc = tovrel::json::parse_strict(read_file(path));
  if (!doc) {
    ADD_FAILURE() << path << ": " << doc.error().message;
    return std::nullopt;
  }
  CaseFile file;
  file.tool = doc->at("tool").get<std::string>();
  file.pack_identity = Json::object();
  for (const char* key : {"pack_version", "programs", "roles"}) {
    if (doc->contains(key)) file.pack_identity[key] = doc->at(key);
  }
  const Strings file_secrets = strings_of(*doc, "secret_names");
  for (const auto& e : doc->at("entries")) {
    CaseEntry entry;
    entry.list = e.at("list").get<std::string>();
    entry.id = e.at("id").get<std::string>();
    entry.identity = Json::object();
    for (const char* key : {"flag", "dry_run", "check"}) {
      if (e.contains(key)) entry.identity[key] = e.at(key);
    }
    entry.match = strings_of(e, "match");
    entry.no_match = strings_of(e, "no_match");
    entry.dry_run_skips = strings_of(e, "dry_run_skips");
    entry.overlaps_safe = strings_of(e, "overlaps_safe");
    // The entry's own list replaces the one of the file and is not added to it; an empty list in
    // the entry therefore means a run without secrets.
    entry.secret_names = e.contains("secret_names") ? strings_of(e, "secret_names") : file_secrets;
    file.entries.push_back(std::move(entry));
  }
  return file;
}

// One agent command (shell text) parsed as the analysis parses it, with the command view of
// every segment that has a program. The views borrow from the members.
class Analysed {
 public:
  // Parses the text under bash -c, then builds in two passes: first the argument lists of all
  // segments, then the views. The views borrow from effective_, so it must have its final size
  // before the first view is made.
  Analysed(const RuleSet& rules, const std::string& text, Strings secret_names)
      : secret_names_(std::move(secret_names)),
        parsed_(shell_risk::parse_command(rules, Strings{"bash", "-c", text})) {
    std::vector<const shell_risk::Segment*> segments;
    for (const auto& pipeline : parsed_.pipelines) {
      for (const auto& segment : pipeline) segments.push_back(&segment);
    }
    effective_.reserve(segments.size());
    for (const auto* segment : segments) effective_.push_back(shell_risk::effective_argv(*segment));
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // A segment without a program gets no view but keeps its slot in effective_, so that index i
      // means the same segment in both lists.
      if (effective_[i].empty()) continue;
      views_.push_back(shell_risk::command(rules.known_hosts, *segments[i], effective_[i], secret_names_));
    }
  }
  // A copy would hold views that still point into the members of the source object. Declaring
  // these also leaves the class without implicit moves.
  Analysed(const Analysed&) = delete;
  Analysed& operator=(const Analysed&) = delete;

  const std::vector<Command>& views() const { return views_; }

 private:
  Strings secret_names_;
  shell_risk::ParsedCommand parsed_;
  std::vector<Strings> effective_;
  // Declared last and so destroyed first, before the members it borrows from.
  std::vector<Command> views_;
};

// Finds an entry by tool, list and id together, since an id is looked up only within its own pack
// and list. The pointer leads into set and lasts as long as that set is not changed. An unknown
// list or id gives nullptr.
const Matcher* find_condition(const RuleSet& set, const std::string& tool, const std::string& list,
                              const std::string& id) {
  auto in = [&](const auto& rules) -> const Matcher* {
    for (const auto& r : rules) {
      if (r.tool == tool && r.rule.id == id) return &r.rule.when;
    }
    return nullptr;
  };
  if (list == "rules") return in(set.rules);
  if (list == "exemptions") return in(set.exemptions);
  if (list == "safe") return in(set.safe);
  if (list == "project_commands") return in(set.project_commands);
  if (list == "writes") return in(set.writes);
  if (list == "access_reads") return in(set.access_reads);
  return nullptr;
}

const Compiled<FlagRule>* find_flag_rule(const RuleSet& set, const std::string& tool, const std::string& id) {
  for (const auto& r : set.rules) {
    if (r.tool == tool && r.rule.id == id) return &r;
  }
  return nullptr;
}

// The built-in roles and hosts with only the given flag rules, so add_flags sees the real
// roles but no other rule. Copied once; callers swap the rules in.
RuleSet& rules_only(std::vector<Compiled<FlagRule>> rules) {
  // One object serves all calls: each call replaces the rules that an earlier returned reference
  // sees, so a caller must finish with one result before asking for the next. The exemptions of
  // the built-in set are not copied.
  static RuleSet scratch = [] {
    RuleSet set;
    set.roles = builtin_set().roles;
    set.programs = builtin_set().programs;
    set.known_hosts = builtin_set().known_hosts;
    return set;
  }();
  scratch.rules = std::move(rules);
  return scratch;
}

// One matching segment is enough. For a near miss the caller negates this, so no segment of the
// command may match, and a text that yields no view passes as a miss.
bool any_view(const Analysed& a, const Matcher& m) {
  return std::any_of(a.views().begin(), a.views().end(), [&](const Command& v) { return m.matches(v); });
}

// Gathers the flags of all segments in one list; as the set holds a single rule, a non-empty list
// means that this rule fired somewhere.
bool flagged(const RuleSet& one_rule, const Analysed& a) {
  std::vector<std::string> flags;
  for (const auto& view : a.views()) one_rule.add_flags(view, flags);
  return !flags.empty();
}

std::vector<CaseFile> all_case_files() {
  std::vector<CaseFile> files;
  for (const auto& pack : builtin_set().packs) {
    if (auto file = load_cases(pack.tool)) files.push_back(std::move(*file));
  }
  return files;
}

// The identity of each entry of a pack text: list and id to flag/dry_run/check.
std::map<std::pair<std::string, std::string>, Json> pack_entries(const Json& pack) {
  std::map<std::pair<std::string, std::string>, Json> out;
  for (const auto& list : kLists) {
    if (!pack.contains(list)) continue;
    for (const auto& e : pack.at(list)) {
      Json identity = Json::object();
      for (const char* key : {"flag", "dry_run", "check"}) {
        // An explicit null in the pack counts as absent, so the case file simply has no such key.
        if (e.contains(key) && !e.at(key).is_null()) identity[key] = e.at(key);
      }
      out[{list, e.at("id").get<std::string>()}] = identity;
    }
  }
  return out;
}

// Holds packs and case files together from both sides: each pack in the table needs a case file
// with the same entries, and each case file needs a pack. Conditions are not run here, but an
// entry that the conditions test cannot find shows up in this one.
TEST(BuiltinPacks, EveryPackHasCasesForExactlyItsEntries) {
  const auto& set = builtin_set();
  ASSERT_FALSE(set.packs.empty());
  std::set<std::string> tools;
  for (const auto& text : builtin_pack_table()) {
    auto pack = tovrel::json::parse_strict(text.text);
    ASSERT_TRUE(pack) << text.file;
    const auto tool = pack->at("tool").get<std::string>();
    tools.insert(tool);
    EXPECT_TRUE(text.text.ends_with("}\n") && !text.text.ends_with("\n\n")) << text.file;
    EXPECT_FALSE(pack->at("description").get<std::string>().empty()) << text.file;
    for (const auto& list : kLists) {
      if (!pack->contains(list)) continue;
      for (const auto& e : pack->at(list)) {
        EXPECT_TRUE(e.contains("note") && e.at("note").is_string() && !e.at("note").get<std::string>().empty())
            << text.file << ": " << list << " " << e.at("id") << " has no note";
      }
    }
    auto cases = load_cases(tool);
    if (!cases) {
      ADD_FAILURE() << "no case file for " << tool;
      continue;
    }
    EXPECT_EQ(cases->tool, tool);
    for (const auto& [key, value] : cases->pack_identity.items()) {
      // A key that the pack lacks reads as null and so differs from the value in the case file.
      EXPECT_EQ(pack->value(key, Json()), value) << text.file << ": " << key;
    }
    // The loop above sees only keys of the case file. This covers the other direction for roles: a
    // pack that gains roles must also have them in its case file.
    if (!cases->pack_identity.contains("roles")) {
      EXPECT_FALSE(pack->contains("roles")) << text.file << ": roles not in the case file";
    }
    const auto expected = pack_entries(*pack);
    std::map<std::pair<std::string, std::string>, Json> covered;
    for (const auto& entry : cases->entries) {
      const std::pair key{entry.list, entry.id};
      EXPECT_FALSE(covered.contains(key)) << tool << ": cases for " << entry.list << " " << entry.id << " twice";
      covered[key] = entry.identity;
      EXPECT_FALSE(entry.match.empty()) << tool << ": " << entry.list << " " << entry.id << " has no match case";
      EXPECT_FALSE(entry.no_match.empty()) << tool << ": " << entry.list << " " << entry.id << " has no near miss";
      if (!entry.dry_run_skips.empty()) {
        // The skip shows in add_flags, which the conditions test calls for entries of the rules
        // list alone, so dry-run cases in another list could not be checked.
        EXPECT_EQ(entry.list, "rules") << tool << ": " << entry.id;
      }
    }
    // Comparing the whole maps finds an entry without cases, cases for an entry that is gone, and
    // a changed flag, dry_run or check in one step.
    EXPECT_EQ(covered, expected) << tool << ": the case file and the pack list different entries";
  }
  for (const auto& dirent : fs::directory_iterator(cases_dir())) {
    EXPECT_TRUE(tools.contains(dirent.path().stem().string())) << "case file without a pack: " << dirent.path();
  }
}

// Each command is parsed with the full rule set, while flags come from a set that holds just the
// one rule under test. Another rule of the packs therefore cannot hide a rule that gives no flag.
TEST(BuiltinPacks, ConditionsCoverTheirCommandsAndMissTheNearMisses) {
  const auto& set = builtin_set();
  for (const auto& file : all_case_files()) {
    for (const auto& entry : file.entries) {
      const Matcher* when = find_condition(set, file.tool, entry.list, entry.id);
      if (when == nullptr) continue;  // reported by the identity test
      // Entries of the other five lists have no flag; for them only the condition is tested.
      const auto* flag_rule = entry.list == "rules" ? find_flag_rule(set, file.tool, entry.id) : nullptr;
      const RuleSet& one_rule = rules_only(flag_rule ? std::vector{*flag_rule} : std::vector<Compiled<FlagRule>>{});
      const auto label = file.tool + " " + entry.list + " " + entry.id + ": ";
      for (const auto& text : entry.match) {
        Analysed a(set, text, entry.secret_names);
        EXPECT_TRUE(any_view(a, *when)) << label << "does not cover `" << text << "`";
        if (flag_rule) {
          EXPECT_TRUE(flagged(one_rule, a)) << label << "gives no flag for `" << text << "`";
        }
      }
      for (const auto& text : entry.no_match) {
        Analysed a(set, text, entry.secret_names);
        EXPECT_FALSE(any_view(a, *when)) << label << "covers the near miss `" << text << "`";
      }
      for (const auto& text : entry.dry_run_skips) {
        Analysed a(set, text, entry.secret_names);
        // The condition has to match here too: this shows that the dry-run skip keeps the flag
        // away, not a condition that misses the command.
        EXPECT_TRUE(any_view(a, *when)) << label << "does not cover the dry run `" << text << "`";
        if (flag_rule) {
          EXPECT_FALSE(flagged(one_rule, a)) << label << "flags the dry run `" << text << "`";
        }
      }
    }
  }
}

// Takes the match commands of the rules and safe lists and asks that no safe rule of a pack
// matches a segment which the same pack flags, apart from the overlaps that the entry names.
TEST(BuiltinPacks, SafeRulesNeverCoverWhatTheSamePackFlags) {
  const auto& set = builtin_set();
  for (const auto& file : all_case_files()) {
    std::vector<Compiled<FlagRule>> own;
    std::vector<const Compiled<SafeRule>*> safe;
    for (const auto& r : set.rules) {
      if (r.tool == file.tool) own.push_back(r);
    }
    for (const auto& s : set.safe) {
      if (s.tool == file.tool) safe.push_back(&s);
    }
    if (own.empty() || safe.empty()) continue;
    const RuleSet& pack_rules = rules_only(own);
    for (const auto& entry : file.entries) {
      if (entry.list != "rules" && entry.list != "safe") continue;
      for (const auto& text : entry.match) {
        Analysed a(set, text, entry.secret_names);
        for (const auto& view : a.views()) {
          std::vector<std::string> flags;
          pack_rules.add_flags(view, flags);
          // Each segment is judged alone, so a safe command piped into a flagged one is no
          // conflict.
          if (flags.empty()) continue;
          for (const auto* s : safe) {
            if (std::find(entry.overlaps_safe.begin(), entry.overlaps_safe.end(), s->rule.id) !=
                entry.overlaps_safe.end()) {
              continue;
            }
            EXPECT_FALSE(s->rule.when.matches(view))
                << file.tool << ": safe rule " << s->rule.id << " covers `" << text << "`, which "
                << (entry.list == "rules" ? "the rule " + entry.id : std::string("a flag rule")) << " flags";
          }
        }
      }
    }
  }
}

TEST(BuiltinPacks, TableOrderAndTotals) {
  const auto& set = builtin_set();
  Strings loaded;
  for (const auto& p : set.packs) loaded.push_back(p.tool);
  Strings expected;
  // Filters the fixed order down to the packs that loaded. If git loaded before aws, the
  // expectation is still aws, git; a tool outside the table stays in loaded alone. Either way the
  // lists differ.
  std::copy_if(kPackOrder.begin(), kPackOrder.end(), std::back_inserter(expected), [&](const std::string& t) {
    return std::find(loaded.begin(), loaded.end(), t) != loaded.end();
  });
  EXPECT_EQ(loaded, expected) << "a pack outside the table or out of order";
  // The counts below hold only for the full table, so a partial one ends the test here as skipped.
  if (loaded.size() != kPackOrder.size()) {
    GTEST_SKIP() << loaded.size() << " of " << kPackOrder.size() << " packs present; totals wait for all";
  }
  EXPECT_FALSE(set.failure);
  EXPECT_EQ(set.rules.size(), 275u);
  EXPECT_EQ(set.exemptions.size(), 21u);
  EXPECT_EQ(set.safe.size(), 117u);
  EXPECT_EQ(set.project_commands.size(), 5u);
  EXPECT_EQ(set.writes.size(), 17u);
  EXPECT_EQ(set.access_reads.size(), 3u);
  EXPECT_EQ(set.known_hosts.size(), 26u);

  std::map<std::string, std::size_t> flags;
  std::size_t skip = 0;
  std::size_t skip_with_n = 0;
  for (const auto& r : set.rules) {
    ++flags[r.rule.flag];
    if (r.rule.dry_run == DryRun::skip) ++skip;
    if (r.rule.dry_run == DryRun::skip_with_n) ++skip_with_n;
  }
  // The ten counts add up to 275, one for each rule, so a new rule changes both its flag's count
  // and the total above.
  const std::map<std::string, std::size_t> expected_flags = {
      {"data_loss", 84},     {"secret_output", 75}, {"production", 54}, {"system_change", 23},
      {"new_dependency", 12}, {"remote_access", 9}, {"privilege", 8},   {"irreversible", 7},
      {"hook_channel", 2},   {"ask_owner", 1}};
  EXPECT_EQ(flags, expected_flags);
  EXPECT_EQ(skip, 46u);
  EXPECT_EQ(skip_with_n, 17u);

  std::map<Check, std::size_t> checks;
  for (const auto& e : set.exemptions) ++checks[e.rule.check];
  const std::map<Check, std::size_t> expected_checks = {
      {Check::production_word, 10}, {Check::command_lexicon, 7}, {Check::secret_file_argument, 4}};
  EXPECT_EQ(checks, expected_checks);

  // std::less<> is part of the set's type, and only sets of the same type can be compared.
  EXPECT_EQ(set.roles.at(Role::no_dry_run), (std::set<std::string, std::less<>>{"git", "rm"}));
  EXPECT_EQ(set.roles.at(Role::encoder).size(), 9u);
  EXPECT_FALSE(set.programs.contains("*"));
  // size() is unsigned, so size() - 2 would wrap round for a shorter list.
  ASSERT_GE(set.known_hosts.size(), 2u);
  EXPECT_EQ(set.known_hosts[set.known_hosts.size() - 2], "localhost");
  EXPECT_EQ(set.known_hosts.back(), "127.0.0.1");
}

}  // namespace
}  // namespace tovrel::broker::packs

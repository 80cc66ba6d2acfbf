// The command view that rule conditions read: the normalised program name, lower-cased
// arguments, the arguments after the program's own leading options, and the segment's
// texts, with the facts derived from them on first use. Plain data: the analysis builds
// it (shell_risk::command), the rule set only reads it. A view is used by one thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::packs {

// Facts that rule conditions derive from a view, each computed on first use, so that a view
// tested against every rule of the set computes each at most once. Each is a pure function
// of the view's fields; a copied or moved view starts with none known.
struct DerivedFacts {
  std::optional<bool> package_runner;
  std::optional<bool> authenticated_read;
  std::optional<bool> arg_refs_secret;
  std::optional<bool> secret_file_arg;
  std::optional<bool> secret_file_arg_as_written;
  std::optional<bool> system_path_arg;
  std::optional<bool> inline_code_leaks;
  std::optional<bool> names_only;
  std::array<std::optional<bool>, 7> sql;  // by SqlCheck
  std::optional<std::optional<std::string>> sql_text;
  // Results of the SQL tests by text: the SQL argument and a plain argument often are the
  // same text. The texts view the view's words or `sql_text`.
  struct SqlResult {
    bool (*test)(std::string_view);
    std::string_view text;
    bool holds;
  };
  std::vector<SqlResult> sql_results;
  std::optional<std::vector<std::string>> url_hosts;
  std::optional<std::vector<std::string>> push_targets;
  std::optional<std::vector<std::string>> lower_raw_argv;
};

class FactCache {
 public:
  FactCache() = default;
  FactCache(const FactCache&) noexcept {}
  FactCache& operator=(const FactCache&) noexcept {
    facts_ = DerivedFacts{};
    return *this;
  }
  ~FactCache() = default;
  DerivedFacts& get() const { return facts_; }

 private:
  mutable DerivedFacts facts_;
};

// The analysed command of one segment. The spans borrow from the segment and the caller's
// lists; a view must not outlive them.
struct Command {
  std::string program;                // first effective word after its last "/", lower-cased
  std::string raw_program;            // first word before unwrapping, same form; may be empty
  std::vector<std::string> args;      // effective words after the first, lower-cased
  std::vector<std::string> words;     // args after the program's own leading options
  std::string words_text;             // words joined with single spaces
  std::string text;                   // effective words joined with spaces, case kept
  std::string lower_text;             // text lower-cased
  std::string segment_text;           // assignments, words, targets, heredoc; lower-cased
  std::span<const std::string> raw_argv;        // the segment's words
  std::span<const std::string> effective_argv;  // the effective words as written
  std::span<const std::string> secret_names;    // variables under which the run gets secrets
  std::span<const std::string> known_hosts;     // hosts the run may reach
  std::span<const std::string> more_known_hosts;  // and more of them: the run's provider hosts
  std::span<const std::string> settings;        // the segment's settings
  bool word_refs_secret = false;      // some word of the segment refers to a secret
  // Filled while conditions are tested: a view must not be changed once it has been tested.
  FactCache facts;
};

}  // namespace tovrel::broker::packs

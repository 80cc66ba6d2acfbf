// The command view of one segment: the normalised program name, lower-cased arguments, the
// arguments after the program's own leading options, and the segment's texts. Rule
// conditions and the segment checks all read this one view, so they see the same words.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {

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
  std::span<const std::string> settings;        // the segment's settings
  bool word_refs_secret = false;      // some word of the segment refers to a secret
};

}  // namespace tovrel::broker::packs

namespace tovrel::broker::shell_risk {

// Builds the view of `segment`; `effective_words` is effective_argv(segment), computed by
// the caller. Does not read the rule set.
packs::Command command(std::span<const std::string> known_hosts, const Segment& segment,
                       std::span<const std::string> effective_words,
                       std::span<const std::string> secret_names);

}  // namespace tovrel::broker::shell_risk

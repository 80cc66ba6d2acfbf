// The records that the command analysis reads a command into: one Segment per simple
// command, pipelines of segments joined by "|", and the credential providers of a run.
// Plain values; a segment is never changed after the parse that produced it, so any
// number of threads may read one at the same time.
#pragma once

#include <string>
#include <vector>

namespace tovrel::broker::shell_risk {

// One simple command.
struct Segment {
  // The words in order, quotes and escapes removed; the first is the program as written.
  // Words read after an input redirection ("<", "<<<") stay here too.
  std::vector<std::string> words;
  // Leading NAME=VALUE words moved out of `words`, case unchanged.
  std::vector<std::string> assignments;
  // The word after each output redirection (">", ">>", "2>", "&>"), in order.
  std::vector<std::string> redirect_targets;
  // The attached here-document, lines joined with line feeds; empty when none.
  std::string heredoc;
  // Environment settings in force, lower-cased NAME=VALUE; filled by parse_command only.
  std::vector<std::string> settings;
  // An output redirection sends standard output to a file other than "/dev/null".
  bool writes_file = false;
  // The segment has an input redirection, a here-document or a here-string.
  bool reads_input = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Segments joined by "|", in order.
using Pipeline = std::vector<Segment>;
// A parsed command: pipelines in the order of the text, nested ones after the outer ones.
using Pipelines = std::vector<Pipeline>;

// The result of parse_command.
struct ParsedCommand {
  Pipelines pipelines;
  // A bound (nesting visits, nested text volume, substitution depth, settings volume)
  // stopped the reading before every nested command was seen. Whatever was not seen may
  // run, so a caller must never judge such a command known safe or read-only.
  bool incomplete = false;
};

// One credential provider of a run: where its secret is delivered and where it may go.
struct ProviderHosts {
  // The environment variable under which the provider's secret reaches the run.
  std::string env_name;
  // Hosts the secret may legitimately be sent to; may be empty.
  std::vector<std::string> hosts;

  friend bool operator==(const ProviderHosts&, const ProviderHosts&) = default;
};

}  // namespace tovrel::broker::shell_risk

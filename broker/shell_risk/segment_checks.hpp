// The risk checks of one simple command: rule-pack flags, secret files named as arguments,
// production settings, writes into system folders, here-documents, secrets sent to output
// or files, database hosts, HTTP clients, the secret lexicon, public access, connection
// strings carrying a secret, destructive commands and releases. Reads the rule set only;
// any number of segments may be checked at the same time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {
struct RuleSet;
struct Command;
}

namespace tovrel::broker::shell_risk {

// Appends the segment's risk flags to `flags` (never removes one; may repeat one).
void check_segment(const packs::RuleSet& rules, std::span<const std::string> known_hosts, const Segment& segment,
                   std::span<const std::string> secret_names, std::vector<std::string>& flags);

// The same for a caller that already holds the segment's effective words and its view.
void check_segment(const packs::RuleSet& rules, const Segment& segment, std::span<const std::string> argv,
                   const packs::Command& view, std::vector<std::string>& flags);

// The host names this machine for a database client (localhost, 127.x.y.z, ::1, ...).
bool is_local_db_host(std::string_view host);
// The host names this machine in a URL (localhost, 127.0.0.1, ::1, ...).
bool is_local_url_host(std::string_view host);

}  // namespace tovrel::broker::shell_risk

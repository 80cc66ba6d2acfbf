// What one sync pass did, for folder and relay passes alike.
#pragma once

#include <optional>
#include <string>

#include "vault/merge/merge.hpp"

namespace tovrel::sync {

struct SyncOutcome {
  std::optional<vault::merge::MergeReport> merge;  // absent when nothing was merged
  std::string file_name;                           // empty for a relay pass
  bool pushed = false;
};

// Two merges of one pass as one report: counts added, lists appended, the other copy's
// identity, digest and schema those of the later merge.
vault::merge::MergeReport combine(vault::merge::MergeReport earlier, vault::merge::MergeReport later);

}  // namespace tovrel::sync

// Conflict copies: the losing version of a concurrent edit kept as a new, archived item
// whose title names the device of that version and whose uuid is derived from the
// version, so that two devices settling one conflict make the same copy. Runs inside the
// merge's transaction with the applying flag on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

struct MergeReport;
struct Record;

// One conflict copy the merge made.
struct ConflictCopy {
  std::string original_title;  // the copied version's title
  std::string copy_title;
  std::string device_name;  // the name used in the suffix
  // The device whose version came in from the other side: the one the owner is told of,
  // which is not this device's when this device's own version became the copy.
  std::string other_device_name;
  friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
};

// The longest conflict copy title in bytes.
inline constexpr std::size_t kMaxCopyTitleBytes = 128;
inline constexpr std::string_view kUnknownDevice = "another device";

// The title cut at a character boundary, trailing white space removed, then
// " (conflict copy, <device>)"; at most kMaxCopyTitleBytes bytes.
std::string conflict_copy_title(std::string_view title, std::string_view device_name);

// Makes sure the conflict copy of `version` exists with its origin event, and appends
// one entry to the report (also when the copy already existed); `incoming` is the version
// that came from the other side.
Status keep_conflict_copy(sql::Connection& conn, const Record& version, const Record& incoming, MergeReport& report);

}  // namespace tovrel::vault::merge

// The identity of an unsafe browser instance: one browser application with one data folder
// (all its profiles), started with one exact set of unsafe switches and one debugging
// transport. The browser guard reports it; the bypass window, the owner's list of trusted
// instances, owner checks and the browser-wire answers carry it. Identities compare
// exactly, field by field, so a browser restarted on another port is another instance.
// Plain values; thread-safe to copy and compare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/request_binding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::browser::trust {

struct InstanceIdentity {
  std::string bundle_id;    // the browser application's bundle id, as "com.google.Chrome"
  std::string team_id;      // the browser's developer team
  std::string profile_dir;  // absolute canonical path of the browser's data folder
  std::string debugging;    // "none", "pipe", or the remote-debugging port in decimal
  std::vector<std::string> unsafe_switches;  // without leading dashes, in the order found

  // Well formed, and unsafe: at least one known unsafe switch.
  bool valid() const;
  // The sentence that names the instance to the owner, as
  // "Google Chrome instance (data folder …/Google/Chrome, remote debugging on port 9222) — all its profiles".
  std::string description() const;

  // Strict reading: every one of the five keys, in any order, and no other; texts where
  // texts belong. Errors have code "invalid_input". Validity is a separate question.
  static Result<InstanceIdentity> from_json(const json::Json& value);
  static Result<InstanceIdentity> read(std::string_view text);
  // Compact JSON with the keys in field order.
  json::OrderedJson to_json() const;
  std::string write() const;

  friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

}  // namespace tovrel::browser::trust

namespace tovrel::browser {
// Owner actions name these two without the module's namespace.
using trust::InstanceIdentity;
using bypass::RequestBinding;
}  // namespace tovrel::browser

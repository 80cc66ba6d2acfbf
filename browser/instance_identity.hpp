// The browser instance that a browser-trust decision is about, and the binding of one
// request to it. Plain values compared field by field.
#pragma once

#include <cstdint>
#include <string>

namespace tovrel::browser {

struct InstanceIdentity {
  std::string browser;      // the browser's bundle or program id
  std::string profile;      // the profile folder
  std::string executable;   // the running program's path
  std::uint64_t process_id = 0;
  std::uint64_t started_at = 0;  // process start time, to tell a reused process id apart
  friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

struct RequestBinding {
  std::string request_id;
  std::string origin;
  friend bool operator==(const RequestBinding&, const RequestBinding&) = default;
};

}  // namespace tovrel::browser

// A new agent token, shown once: an owner-check completion puts it here and the window's
// fresh-token sheet shows it until the owner closes it. The token is wiped when dropped.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "common/secret.hpp"

namespace tovrel::desktop::owner_check {

struct FreshToken {
  std::string agent_name;
  SecretText token;
  bool replaced = false;  // an older token of the agent stopped working
  std::uint64_t agent_id = 0;  // the agent the token is for; 0 when unknown
};

}  // namespace tovrel::desktop::owner_check

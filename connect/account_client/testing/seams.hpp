// Test seams of the account handle: a scripted clock and a sleep that does not wait.
#pragma once

#include <utility>

#include "connect/account_client/account.hpp"

namespace tovrel::connect::account::seams {

struct AccountSeams {
  static void set_clock(ConnectAccount& account, Clock clock) { account.clock_ = std::move(clock); }
  static void set_sleep(ConnectAccount& account, Sleep sleep) { account.sleep_ = std::move(sleep); }
};

}  // namespace tovrel::connect::account::seams

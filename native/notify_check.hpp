// The notification self-check of `tovrel --notify-check status|authorize|post`: whether
// the notifier is in place, what the system lets the app show, whether the permission
// question can be asked, and whether two real test notifications get through. Prints one
// line per step on standard output. Runs on the calling thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "native/native_helper.hpp"

namespace tovrel::native::check {

// "authorization=… alert=… alert_style=… notification_center=… can_deliver=…".
std::string status_pairs(const NotifyStatus& status);

// The exit status: 0 done, 1 a step failed, 2 the argument is not one of the three words.
int run_notify_check(std::string_view argument);
// The same with the helpers and the output given (tests).
int run_notify_check_with(std::string_view argument, const NativeResult<NativeHelper>& helpers, std::FILE* out,
                          std::FILE* err);

}  // namespace tovrel::native::check

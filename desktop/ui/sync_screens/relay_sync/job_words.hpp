// The progress sentence of each relay job kind, which a sheet prints under its text while
// such a job runs for its vault. Pure.
#pragma once

#include <string_view>

#include "desktop/sync_worker/relay_reply.hpp"

namespace tovrel::desktop::ui::sync::relay {

std::string_view progress_sentence(Job job);

}  // namespace tovrel::desktop::ui::sync::relay

// The relay links' work files left over from an earlier run of the app: a pass removes its
// own before it starts, but a vault whose relay sync is off never runs one, so the app
// sweeps them all once at start-up. Not thread-safe against running passes: call it before
// the sync threads start.
#pragma once

#include <filesystem>

namespace tovrel::sync::relay {

// Removes every entry of `data_dir`/sync whose name is valid UTF-8, starts with "." and
// holds ".relay.", unless it is a directory. Errors are skipped.
void clear_relay_work(const std::filesystem::path& data_dir);

}  // namespace tovrel::sync::relay

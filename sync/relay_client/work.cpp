#include "sync/relay_client/work.hpp"

#include <string>
#include <system_error>

#include "common/text.hpp"
#include "sync/state.hpp"

namespace tovrel::sync::relay {

void clear_relay_work(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(state::folder(data_dir), ec);
  // Stepping with an error code: an entry that cannot be read ends the sweep, never throws.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!text::is_valid_utf8(name) || !name.starts_with('.') || name.find(".relay.") == std::string::npos) continue;
    std::error_code kind;
    if (entry.symlink_status(kind).type() == fs::file_type::directory || kind) continue;
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

}  // namespace tovrel::sync::relay

// A credential's name without the bracketed tag that ends it ("GitHub [work]" reads
// "GitHub"): how the list tells look-alike credentials apart and how duplicate groups are
// titled. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::desktop::ui::items {

// The trimmed name without a trailing "[...]" after other text; a name that is only a tag,
// or whose tag holds a second "]", is given trimmed and otherwise unchanged.
std::string untagged_name(std::string_view name);

}  // namespace tovrel::desktop::ui::items

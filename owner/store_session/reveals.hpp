// Showing and copying secret values for the owner, after an owner check: all secret values
// of one item for 30 seconds in the session's reveal table, or one field's value handed to
// the caller for a clipboard copy. The vault records only that a value was shown or copied
// (a "revealed" history event, written before anything is shown). Runs with the vault slot
// held on the open vault.
#pragma once

#include <cstdint>
#include <string_view>

#include "owner/store_session/owner_session.hpp"

namespace tovrel::owner::owner_store::copy {

inline constexpr std::string_view kNotCopyable = "This field cannot be copied. Nothing was copied.";
inline constexpr std::string_view kStaleItem =
    "The item changed or is gone. Review it and copy again. Nothing was copied.";

// Whether the field may be copied: a secret field of the item at this revision that holds
// no one-time-code setup key. A changed or missing item or field is `stale_item`.
[[nodiscard]] ModelResult<bool> copyable(Vault& vault, std::int64_t item, std::string_view field,
                                         std::int64_t revision);

}  // namespace tovrel::owner::owner_store::copy

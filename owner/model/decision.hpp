// The three-valued decision on one use of a credential, shared by the desktop's contracts
// and the demo model below them.
#pragma once

#include <cstdint>

namespace tovrel::contracts {

enum class Decision : std::uint8_t { Allow, RequireApproval, Deny };

}  // namespace tovrel::contracts

// Kept where the front's users include it; the team services below the front include it from relay/principal.
#pragma once

#include "relay/principal/principal.hpp"

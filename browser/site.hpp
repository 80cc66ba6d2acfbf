// Website matching lives in common/ so that the vault's import and duplicate finding read
// websites by the same rule as browser fill; browser code keeps including it from here.
#pragma once

#include "common/site.hpp"
